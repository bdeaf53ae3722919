# Cross-builds vurn.exe for 64-bit Windows with Debian's MinGW-w64 and runs its tests
# under Wine:
#   cmake -S . -B build-win --toolchain cmake/mingw-w64-x86_64.cmake
# The posix thread model: the default win32 one has no std::thread or std::mutex in
# GCC 12. The cache variables of the emulated machine are the same as on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VURN_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VURN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VURN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VURN_MINGW}-windres)

# Headers and libraries of the target only; programs of the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${VURN_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthreads linked in: the .exe runs on its own.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# ctest and the end-to-end scripts run the .exe files through Wine, in a prefix of the
# build's own (tests/wine/session.sh makes it and keeps one wineserver for the run).
# The loader itself, not the /usr/bin/wine script: it starts faster.
set(VURN_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine loader that runs the test programs")
set(VURN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the tests")
# Debian's Wine has no preloader to keep its fixed addresses free, and with address
# randomisation a start now and then finds the page of the shared user data taken:
# Wine then ends with 1 before the program runs (3 starts in 11200 here, silent under
# WINEDEBUG=-all; none in 22400 without randomisation). Wine starts without it where
# the host lets a process turn it off.
execute_process(COMMAND /usr/bin/setarch x86_64 -R /bin/true RESULT_VARIABLE vurn_fixed_layout
  OUTPUT_QUIET ERROR_QUIET)
if(vurn_fixed_layout STREQUAL "0")
  set(VURN_WINE_FIXED_LAYOUT /usr/bin/setarch x86_64 -R)
else()
  set(VURN_WINE_FIXED_LAYOUT "")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEPREFIX=${VURN_WINEPREFIX} WINEDEBUG=-all
  ${VURN_WINE_FIXED_LAYOUT} ${VURN_WINE})
