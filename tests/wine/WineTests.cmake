# tests/wine/WineTests.cmake - the Windows build's tests, run under Wine: the child
# runner's own test, the emulator and tools for the end-to-end scripts, and one Wine
# session (a fresh prefix and one persistent wineserver) around the whole ctest run. Included by
# tests/CMakeLists.txt, so that it sees and sets that folder's tests.
add_executable(test_childhost ${CMAKE_CURRENT_SOURCE_DIR}/win32/ChildHostTest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/win32/ChildHost.cpp)
target_include_directories(test_childhost PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
target_link_libraries(test_childhost PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
add_test(NAME childhost COMMAND test_childhost)

# Two tools of the end-to-end scripts under Wine: one starts the program as a Windows
# parent does (with a command line that Wine cannot build from a Unix argument list, and
# standard handles on files that Windows opened), the other holds a file as a run of
# the program holds it.
foreach(tool WindowsParent FileHolder)
  string(TOLOWER ${tool} exe)
  add_executable(${exe} ${CMAKE_CURRENT_SOURCE_DIR}/win32/${tool}.cpp)
  target_link_options(${exe} PRIVATE -municode)
endforeach()

# The Windows manual's EXAMPLES, typed into cmd.exe under Wine, with the build installed
# where the README puts the ZIP's files.
find_program(VURN_MANDOC mandoc)
if(VURN_MANDOC AND VURN_WINEPREFIX)
  add_test(NAME manual_examples_windows COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/wine/manual.py
    ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}/doc/vurn-windows.1)
  set_tests_properties(manual_examples_windows PROPERTIES
    ENVIRONMENT "WINEPREFIX=${VURN_WINEPREFIX};VURN_WINE=${VURN_WINE}")
endif()

# ctest runs the test programs through the emulator itself; the scripts put it before
# every binary they start (tests/e2e/vurn_e2e.py), the second form for runs as the
# unprivileged user, whose prefix the session makes beside the first.
get_property(vurn_tests DIRECTORY PROPERTY TESTS)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " vurn_emulator)
set(vurn_tools "VURN_WINDOWS_PARENT=$<TARGET_FILE:windowsparent>;VURN_FILE_HOLDER=$<TARGET_FILE:fileholder>")
if(VURN_WINEPREFIX)
  list(JOIN VURN_WINE_FIXED_LAYOUT " " vurn_fixed_layout)
  list(APPEND vurn_tools "VURN_NOBODY_EMULATOR=/usr/bin/env WINEPREFIX=${VURN_WINEPREFIX}-nobody WINEDEBUG=-all ${vurn_fixed_layout} ${VURN_WINE}")
endif()
foreach(test ${vurn_tests})
  if(test MATCHES "^e2e_")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "VURN_EMULATOR=${vurn_emulator}" ${vurn_tools})
  endif()
endforeach()

if(VURN_WINEPREFIX)
  set(vurn_session ${CMAKE_CURRENT_SOURCE_DIR}/wine/session.sh)
  add_test(NAME wine_session_start COMMAND ${vurn_session} start ${VURN_WINEPREFIX})
  add_test(NAME wine_session_stop COMMAND ${vurn_session} stop ${VURN_WINEPREFIX})
  set_tests_properties(wine_session_start wine_session_stop PROPERTIES ENVIRONMENT "VURN_WINE=${VURN_WINE}")
  set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine)
  set_tests_properties(${vurn_tests} PROPERTIES FIXTURES_REQUIRED wine)
endif()
