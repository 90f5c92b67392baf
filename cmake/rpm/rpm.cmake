# The RPM for Fedora and openSUSE: the files of the Debian package, from the same install rules. What rpm
# wants said differently from dpkg is said here; the name, summary, description and vendor are shared.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_GROUP "Development/Tools")
set(CPACK_RPM_PACKAGE_URL "${CPACK_DEBIAN_PACKAGE_HOMEPAGE}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The desktop entry, icons and manual page are found only under /usr, so the package is not relocatable.
set(CPACK_PACKAGE_RELOCATABLE OFF)

# The licence is read from the Debian copyright file, so that the two packages cannot state different ones.
set(VELMO_DEBIAN_COPYRIGHT ${CMAKE_CURRENT_LIST_DIR}/../debian/copyright)
file(STRINGS ${VELMO_DEBIAN_COPYRIGHT} VELMO_LICENSE REGEX "^License: " LIMIT_COUNT 1)
string(REGEX REPLACE "^License: " "" CPACK_RPM_PACKAGE_LICENSE "${VELMO_LICENSE}")

# rpmbuild reads the library dependencies off the binary; the URL opener is named, as in the .deb. adb comes
# in android-tools on both distributions; CMake 3.25 has no variable for a weak dependency, so the spec's
# line is given whole.
set(CPACK_RPM_PACKAGE_REQUIRES "xdg-utils")
# The Packager tag names who answers for the build, as the .deb's Maintainer field does. rpmbuild's links
# from build ids to files serve debugging-information packages, which a stripped program does not have:
# without them the package holds the files of the .deb and nothing else.
set(CPACK_RPM_SPEC_MORE_DEFINE "Recommends: android-tools
Packager: ${CPACK_PACKAGE_CONTACT}
%define _build_id_links none")
# rpm lists the licence and the changelog as such (rpm -qL, and --excludedocs leaves the changelog out).
set(CPACK_RPM_USER_FILELIST "%license /usr/share/doc/velmo/copyright" "%doc /usr/share/doc/velmo/changelog.gz")

# The package owns its files and its documentation directory only: the directories above them belong to
# the distribution's filesystem and hicolor-icon-theme packages, which set their modes; a second owner with
# other attributes makes the two packages conflict.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/applications /usr/share/man /usr/share/man/man1
                                                  /usr/share/metainfo /usr/share/icons /usr/share/icons/hicolor)
foreach(size 16 22 24 32 48 64 128 256 512)
    list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/icons/hicolor/${size}x${size}
         /usr/share/icons/hicolor/${size}x${size}/apps)
endforeach()

# rpm keeps its changelog in the spec, in a format of its own: the Debian changelog's entries are rewritten
# into it ("* Thu Dec 17 2026 Maintainer <address> - version-release", then the items), so that one file
# holds the history of both packages. The Debian package is native, so its versions carry no revision.
set(VELMO_DEBIAN_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMO_DEBIAN_CHANGELOG})
# A semicolon in the text is escaped first, or CMake's lists would split its line in two.
file(READ ${VELMO_DEBIAN_CHANGELOG} VELMO_CHANGELOG_LINES)
string(REPLACE ";" "\\;" VELMO_CHANGELOG_LINES "${VELMO_CHANGELOG_LINES}")
string(REPLACE "\n" ";" VELMO_CHANGELOG_LINES "${VELMO_CHANGELOG_LINES}")
set(VELMO_RPM_CHANGELOG "")
foreach(line IN LISTS VELMO_CHANGELOG_LINES)
    if(line MATCHES "^[a-z0-9][^ ]* \\(([^)]+)\\)")
        set(version "${CMAKE_MATCH_1}")
        set(items "")
    elseif(line MATCHES "^  \\* (.*)$")
        string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.*)$")
        string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.+)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
        string(APPEND VELMO_RPM_CHANGELOG "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} "
                      "${CMAKE_MATCH_1} - ${version}-${CPACK_RPM_PACKAGE_RELEASE}\n${items}\n")
    endif()
endforeach()
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/rpm-changelog)
file(WRITE ${CPACK_RPM_CHANGELOG_FILE} "${VELMO_RPM_CHANGELOG}")
