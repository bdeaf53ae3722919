# Install rules and the Windows package: a ZIP (cpack -G ZIP in the build folder) with
# vurn.exe, the README and the manual written for Windows users, the licence and the
# samples. It holds no folder around them: unpacked into C:\Tools\vurn, as the README
# says, it puts vurn.exe at C:\Tools\vurn\vurn.exe. Its text files have CR LF line
# ends, so that type and Notepad show them as they are.
include(${CMAKE_CURRENT_LIST_DIR}/Version.cmake)

install(TARGETS vurn RUNTIME DESTINATION .)
configure_file(${CMAKE_SOURCE_DIR}/doc/README-windows.txt ${CMAKE_BINARY_DIR}/doc/README.txt
  @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/doc/README.txt DESTINATION .)
if(EXISTS ${CMAKE_SOURCE_DIR}/LICENSE)
  configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/doc/LICENSE.txt
    @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/doc/LICENSE.txt DESTINATION .)
endif()
install(DIRECTORY examples/ DESTINATION examples)

# The Windows manual is made on the build host; without mandoc the ZIP goes without it,
# and its check (tests/wine/check_zip.py) fails.
find_program(VURN_MANDOC mandoc)
if(VURN_MANDOC)
  set(vurn_html ${CMAKE_BINARY_DIR}/doc/vurn.html)
  add_custom_command(OUTPUT ${vurn_html}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
    COMMAND sh -c "\"$0\" -Thtml \"$1\" > \"$2\"" ${VURN_MANDOC}
      ${CMAKE_SOURCE_DIR}/doc/vurn-windows.1 ${vurn_html}.lf
    COMMAND ${CMAKE_COMMAND} -DIN=${vurn_html}.lf -DOUT=${vurn_html}
      -P ${CMAKE_CURRENT_LIST_DIR}/CrLf.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/vurn-windows.1 ${CMAKE_CURRENT_LIST_DIR}/CrLf.cmake VERBATIM)
  add_custom_target(vurn_manual_html ALL DEPENDS ${vurn_html})
  install(FILES ${vurn_html} DESTINATION .)
else()
  message(WARNING "mandoc not found: the Windows package goes without its manual (vurn.html)")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME vurn)
set(CPACK_PACKAGE_VERSION ${VURN_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_FILE_NAME vurn-${VURN_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
