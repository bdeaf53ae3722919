# GoogleTest for a cross build, compiled for the target from Debian's sources (package
# googletest); find_package(GTest) in tests/ then takes it as on a native build.
set(VURN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built for a cross-built target")
if(EXISTS ${VURN_GOOGLETEST_SOURCE}/CMakeLists.txt)
  set(BUILD_GMOCK OFF)
  set(INSTALL_GTEST OFF)          # nothing of it goes into the package
  include(FetchContent)
  FetchContent_Declare(GTest SOURCE_DIR ${VURN_GOOGLETEST_SOURCE} OVERRIDE_FIND_PACKAGE)
  FetchContent_MakeAvailable(GTest)
else()
  message(STATUS "No GoogleTest sources in ${VURN_GOOGLETEST_SOURCE} (Debian: apt-get install googletest)")
endif()
