# tests/wine/WineTests.cmake - the Windows build's tests, run under Wine: the child
# runner's own test, the emulator for the end-to-end scripts, and one Wine session (a
# fresh prefix and one persistent wineserver) around the whole ctest run. Included by
# tests/CMakeLists.txt, so that it sees and sets that folder's tests.
add_executable(test_childhost ${CMAKE_CURRENT_SOURCE_DIR}/win32/ChildHostTest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/win32/ChildHost.cpp)
target_include_directories(test_childhost PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
target_link_libraries(test_childhost PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
add_test(NAME childhost COMMAND test_childhost)

# ctest runs the test programs through the emulator itself; the scripts put it before
# every binary they start (tests/e2e/vurn_e2e.py).
get_property(vurn_tests DIRECTORY PROPERTY TESTS)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " vurn_emulator)
foreach(test ${vurn_tests})
  if(test MATCHES "^e2e_")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "VURN_EMULATOR=${vurn_emulator}")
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
