# Included by the Linux build's tests when pointed at a macOS build (VELMO_MACOS_BUILD): nothing built for macOS
# can run here, so its programs (the program, every test program that builds for macOS, the toolchain's own
# checks) are checked by their load commands against the sysroot that build used, and the checker by programs
# that break its rules.
load_cache(${VELMO_MACOS_BUILD} READ_WITH_PREFIX macos_ VELMO_MACOS_SYSROOT VELMO_MACOS_ARCH)
if(NOT macos_VELMO_MACOS_SYSROOT OR NOT macos_VELMO_MACOS_ARCH)
    message(FATAL_ERROR "${VELMO_MACOS_BUILD} is not a macOS build made by scripts/build-macos")
endif()
set(check_macho ${CMAKE_CURRENT_LIST_DIR}/check-macho --tbd ${macos_VELMO_MACOS_SYSROOT}/usr/lib/libSystem.tbd)
add_test(NAME check_macho.macos COMMAND ${check_macho} --arch ${macos_VELMO_MACOS_ARCH} ${VELMO_MACOS_BUILD})
add_test(NAME check_macho_test.macos COMMAND ${CMAKE_CURRENT_LIST_DIR}/check-macho-test ${macos_VELMO_MACOS_SYSROOT})
set(tests check_macho.macos check_macho_test.macos)
# The Apple Silicon build and the program for every Mac, when scripts/build-macos built them too.
if(EXISTS ${VELMO_MACOS_BUILD}-arm64/CMakeCache.txt)
    add_test(NAME check_macho_arm64.macos COMMAND ${check_macho} --arch arm64 ${VELMO_MACOS_BUILD}-arm64)
    list(APPEND tests check_macho_arm64.macos)
endif()
if(EXISTS ${VELMO_MACOS_BUILD}-universal/velmo)
    add_test(NAME check_macho_universal.macos COMMAND ${check_macho} --arch x86_64 --arch arm64
                                                      ${VELMO_MACOS_BUILD}-universal/velmo)
    list(APPEND tests check_macho_universal.macos)
endif()
set_tests_properties(${tests} PROPERTIES LABELS macos TIMEOUT 120)
