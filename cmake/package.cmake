# What `cmake --install` puts on a Linux system (packaging/) and the Debian package CPack makes
# of it (scripts/package builds it in build-package/). Included last from the top-level
# CMakeLists.txt, so that every program it installs is already a target.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/debian_version.cmake)

# The GTK application id: the desktop file, the icon and the metainfo are named after it, as the
# desktop looks them up by it (a Wayland window's app id, GApplication's D-Bus name).
set(QUORVANE_APP_ID com.quorvane.Launcher)
set(QUORVANE_HOMEPAGE https://quorvane.com/)
quorvane_debian_version(QUORVANE_PACKAGE_VERSION "${QUORVANE_VERSION}" "${PROJECT_VERSION}")
# The version the metainfo names as released: the package's, without a pre-release mark.
string(REGEX REPLACE "~.*$" "" QUORVANE_RELEASE_VERSION "${QUORVANE_PACKAGE_VERSION}")

add_subdirectory(packaging)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane-launcher)
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_VERSION "${QUORVANE_PACKAGE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorvane game launcher")
# The long description; CPack puts the summary above it and indents each line as Debian wants.
# Lines stay under 80 characters with that indent, as Debian's package tools show them.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Installs, updates, repairs and starts the games of a Quorvane account. Games\n"
    "come from signed releases with resumable downloads checked with SHA-256, and\n"
    "start with a one-time ticket. The launcher is one window showing an embedded\n"
    "page (GTK 3 and WebKitGTK); quorvane-launcher-web serves the same page to a\n"
    "browser on this machine.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvane <launcher@quorvane.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUORVANE_HOMEPAGE}")
# Depends from the libraries the programs link (dpkg-shlibdeps, from dpkg-dev), so the list
# follows the build instead of being kept by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Games start through wine when their program is a Windows one; the launcher runs without it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wine")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
