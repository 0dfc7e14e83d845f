# The Debian package of the application (scripts/package): the executable, its desktop module,
# the manual page, the desktop entry that registers torvi:// links, the icons and the copyright,
# with the libraries' packages found by dpkg-shlibdeps and the programs and services below. Only
# the installed targets are built for it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(GNUInstallDirs)
# A Debian package's changelog is compressed, without a time stamp, so that it stays the same.
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/cmake/package/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/package-changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/package-changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME changelog.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Team workspace desktop application")
set(CPACK_PACKAGE_DESCRIPTION "Connects this computer to a team workspace: tasks, feedback with
images, code review of published checkpoints, task groups with release
plans, and local coding agents.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Torvi developers <dev@torvi.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries dpkg-shlibdeps finds: git, which repository discovery, checkpoints and
# review run as a program; a Secret Service (org.freedesktop.secrets) to keep the device
# credential in, which a desktop session usually has; and xdg-utils, whose xdg-open hands a
# torvi:// link to the desktop entry.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "git")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/package/postinst
    ${PROJECT_SOURCE_DIR}/cmake/package/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
