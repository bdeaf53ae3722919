# Install rules and the Windows package: a ZIP (cpack -G ZIP in the build folder) with
# vurn.exe, the README, the manual page as HTML (a Windows user has no man) and the
# samples, all in one folder vurn-VERSION-win64.
include(${CMAKE_CURRENT_LIST_DIR}/Version.cmake)

install(TARGETS vurn RUNTIME DESTINATION .)
install(FILES README.md DESTINATION . RENAME README.txt)
if(EXISTS ${CMAKE_SOURCE_DIR}/LICENSE)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
endif()
install(DIRECTORY examples/ DESTINATION examples)

# The manual is made on the build host; without mandoc the ZIP goes without it, and its
# check (tests/wine/check_zip.py) fails.
find_program(VURN_MANDOC mandoc)
if(VURN_MANDOC)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/vurn.html
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
    COMMAND sh -c "\"$0\" -Thtml \"$1\" > \"$2\"" ${VURN_MANDOC} ${CMAKE_SOURCE_DIR}/doc/vurn.1
      ${CMAKE_BINARY_DIR}/doc/vurn.html
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/vurn.1 VERBATIM)
  add_custom_target(vurn_manual_html ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/vurn.html)
  install(FILES ${CMAKE_BINARY_DIR}/doc/vurn.html DESTINATION .)
else()
  message(WARNING "mandoc not found: the Windows package goes without its manual (vurn.html)")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME vurn)
set(CPACK_PACKAGE_VERSION ${VURN_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_FILE_NAME vurn-${VURN_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
