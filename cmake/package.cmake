# Install rules and the Debian package: the program, its manual page, a menu
# entry that starts it in a terminal, the page's icon as the application
# icon, and the README and licence notices. `cmake --install` places them
# under the prefix; `cpack` wraps the same files into a .deb.
include(GNUInstallDirs)

# The newest entry of packaging/changelog names the package's version and
# its maintainer. It must agree with the project's version, which the program
# prints, or the package would lie about its contents.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog QUIRELLE_CHANGELOG)
list(GET QUIRELLE_CHANGELOG 0 _entry)
if(NOT _entry MATCHES "^quirelle \\(([^()-]+)-([^()-]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: unreadable first line: ${_entry}")
endif()
set(QUIRELLE_DEB_VERSION ${CMAKE_MATCH_1})
set(QUIRELLE_DEB_RELEASE ${CMAKE_MATCH_2})
foreach(_line IN LISTS QUIRELLE_CHANGELOG)
  if(_line MATCHES "^ -- (.+>)  ")
    set(QUIRELLE_MAINTAINER ${CMAKE_MATCH_1})
    break()
  endif()
endforeach()
if(NOT QUIRELLE_DEB_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR
    "Versions disagree: project ${PROJECT_VERSION}, packaging/changelog "
    "${QUIRELLE_DEB_VERSION}")
endif()

# Debian wants manual pages and changelogs compressed with gzip at its
# strongest, without a name or time inside (-n) so that builds repeat.
find_program(GZIP gzip REQUIRED)
set(_gen ${CMAKE_BINARY_DIR}/packaging)
add_custom_command(
  OUTPUT ${_gen}/quirelle.1.gz ${_gen}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/quirelle.1
          ${_gen}/quirelle.1
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/changelog
          ${_gen}/changelog.Debian
  COMMAND ${GZIP} -9nf ${_gen}/quirelle.1 ${_gen}/changelog.Debian
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/quirelle.1
          ${CMAKE_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the manual page and the changelog"
  VERBATIM)
add_custom_target(quirelle_docs ALL
  DEPENDS ${_gen}/quirelle.1.gz ${_gen}/changelog.Debian.gz)

install(TARGETS quirelle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_gen}/quirelle.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quirelle.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/web/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME quirelle.svg)
# The copyright file holds Quirelle's licence and the notices of the
# libraries compiled into the program.
install(FILES ${CMAKE_SOURCE_DIR}/README.md
              ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${_gen}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Lintian warnings that are kept on purpose, each with its reason.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME quirelle)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quirelle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUIRELLE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUIRELLE_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUIRELLE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION editors)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies: whatever the shared libraries linked into the program need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program asks xdg-open to show the page; without it the user copies
# the printed address by hand.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "personal notes in Markdown files, used through the web browser")
# CPack puts the summary above this, as the Description's first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Quirelle keeps every note as one Markdown file in one notes folder, with
no database beside the files. It starts a small web server on the loopback
address only, protected by a key made for each run, and opens its page in
the browser: a note list, search with a small query language, tags, wiki
links between notes with backlinks, and an editor with a live preview that
saves by itself. Notes export to and import from ZIP archives, as Markdown
or as linked HTML pages.")
include(CPack)
