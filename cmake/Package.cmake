# Install rules and the Debian package (cpack -G DEB in the build folder).
include(GNUInstallDirs)

include(${CMAKE_CURRENT_LIST_DIR}/Version.cmake)

# The package's version is the program's with a Debian revision: 1.1-1.
set(VURN_DEB_REVISION 1 CACHE STRING "Debian revision of the package")
set(VURN_DEB_VERSION ${VURN_VERSION}-${VURN_DEB_REVISION})

set(VURN_MAINTAINER "VURN maintainers <maintainers@users.noreply.c-seed-b4ca70f5.example>"
  CACHE STRING "Maintainer field of the Debian package and its changelog")

# Debian wants the manual page and the changelog compressed with gzip -9n; a package
# with a Debian revision keeps its changelog as changelog.Debian.
configure_file(${CMAKE_SOURCE_DIR}/doc/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog.Debian @ONLY)
set(vurn_gzipped)
foreach(pair "doc/vurn.1|${CMAKE_SOURCE_DIR}/doc/vurn.1"
    "doc/changelog.Debian|${CMAKE_BINARY_DIR}/doc/changelog.Debian")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${name}.gz
    COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${source} ${CMAKE_BINARY_DIR}/${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND vurn_gzipped ${CMAKE_BINARY_DIR}/${name}.gz)
endforeach()
add_custom_target(vurn_docs ALL DEPENDS ${vurn_gzipped})

install(FILES ${CMAKE_BINARY_DIR}/doc/vurn.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md doc/copyright ${CMAKE_BINARY_DIR}/doc/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# A stripped install (the package, cmake --install --strip) also drops the compiler's
# .comment and .note sections, as Debian's dh_strip does.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/vurn\" COMMAND_ERROR_IS_FATAL ANY)
endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vurn)
set(CPACK_PACKAGE_VERSION ${VURN_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VURN_DEB_REVISION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "${VURN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "line sorter for DOS text files in the manner of a DOS utility")
set(CPACK_PACKAGE_DESCRIPTION "VURN sorts the lines of a DOS text file (CR LF line ends) with a
recursive quicksort, on the whole line or from a given column, with letter
case kept or ignored, ascending or descending, optionally trimmed. It reads
a named file or standard input, writes a named file or standard output,
sorts a file onto itself safely, and reports the line counts, the sort time
and the memory left on the screen.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
