# Packages of the program, from the install rules: `cpack -G DEB` in the build directory makes
# velmo_<version>_amd64.deb, `cpack -G RPM` velmo-<version>-1.x86_64.rpm with the same files.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmo)
set(CPACK_PACKAGE_VENDOR "Velmo")
set(CPACK_PACKAGE_CONTACT "Velmo developers <bridge@velmo.dev>")
# The summary leaves out the package's name, which both Debian's and rpm's tools read as a repetition.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bridge between a web app in the browser and the local ADB server")
# Lines of the extended description stay under 80 characters, as Debian's tools expect of a control file.
set(CPACK_PACKAGE_DESCRIPTION
    "A tray program that lets the Velmo web app, running in the browser, reach the
Android Debug Bridge server on this computer through a WebSocket on
127.0.0.1:15037, starting the ADB server when none runs.")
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

# What Debian asks of every package besides the program: the copyright in the machine-readable format and,
# for a native package, the changelog as changelog.gz, compressed without name or time stamp so that the same
# sources make the same package. The changelog's newest entry carries the version given to project().
include(GNUInstallDirs)
find_program(VELMO_GZIP gzip REQUIRED)
set(VELMO_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${VELMO_CHANGELOG_GZ}
                   COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
                           ${CMAKE_BINARY_DIR}/changelog
                   COMMAND ${VELMO_GZIP} -9nf ${CMAKE_BINARY_DIR}/changelog
                   DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog VERBATIM)
add_custom_target(velmo_changelog ALL DEPENDS ${VELMO_CHANGELOG_GZ})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${VELMO_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(${CMAKE_CURRENT_LIST_DIR}/rpm/rpm.cmake)
include(CPack)
