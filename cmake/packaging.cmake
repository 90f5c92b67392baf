# A Debian package of the program: `cpack -G DEB` in the build directory makes velmo_<version>_amd64.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmo)
set(CPACK_PACKAGE_VENDOR "Velmo")
set(CPACK_PACKAGE_CONTACT "Velmo developers <bridge@velmo.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bridge between the Velmo web app and the local ADB server")
set(CPACK_PACKAGE_DESCRIPTION
    "A tray program that lets the Velmo web app, running in the browser, reach the Android Debug Bridge server
on this computer through a WebSocket on 127.0.0.1:15037, starting the ADB server when none runs.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velmo.dev")
# Library dependencies are read off the binary; adb is what the bridge launches, but a user may have their own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "adb")
set(CPACK_STRIP_FILES ON)
include(CPack)
