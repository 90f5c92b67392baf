# Cross-builds for macOS with Debian's clang-19, lld-19 and llvm-19 alone: no SDK, no Apple tool, nothing that
# runs a Mach-O program. scripts/setup-macos lays out what this file points at, and scripts/build-macos passes it:
#   VELMO_MACOS_ARCH      the architecture built (x86_64 or arm64); one per build tree, joined afterwards
#   VELMO_MACOS_SYSROOT   the macOS 12 C headers and the libSystem stub, with an SDKSettings.json of our own
#   VELMO_MACOS_RUNTIMES  libc++, libc++abi and the compiler-rt builtins built for that architecture; left empty
#                         only while those runtimes themselves are built
# Libraries are found through CMAKE_PREFIX_PATH, and only there or in the sysroot: nothing of the Linux system
# may leak in.
foreach(variable VELMO_MACOS_ARCH VELMO_MACOS_SYSROOT)
    if(NOT ${variable})
        message(FATAL_ERROR "cmake/macos.cmake needs ${variable} (scripts/build-macos passes it)")
    endif()
endforeach()
# try_compile projects read this file again and see only what is listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMO_MACOS_ARCH VELMO_MACOS_SYSROOT VELMO_MACOS_RUNTIMES)

set(CMAKE_SYSTEM_NAME Darwin)
# macOS 12.3 runs Darwin 21.4; 12.3 is the oldest macOS the program supports.
set(CMAKE_SYSTEM_VERSION 21.4)
set(CMAKE_SYSTEM_PROCESSOR ${VELMO_MACOS_ARCH})
set(CMAKE_OSX_ARCHITECTURES ${VELMO_MACOS_ARCH} CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET 12.3 CACHE STRING "")
set(CMAKE_OSX_SYSROOT ${VELMO_MACOS_SYSROOT} CACHE PATH "")

set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${VELMO_MACOS_ARCH}-apple-macos12.3)
set(CMAKE_CXX_COMPILER_TARGET ${VELMO_MACOS_ARCH}-apple-macos12.3)
# Assembly too, which compiler-rt's arm64 builtins have: without the target, clang would assemble for Linux.
set(CMAKE_ASM_COMPILER_TARGET ${VELMO_MACOS_ARCH}-apple-macos12.3)
set(CMAKE_AR llvm-ar-19 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-19 CACHE FILEPATH "")
set(CMAKE_NM llvm-nm-19 CACHE FILEPATH "")
set(CMAKE_OBJDUMP llvm-objdump-19 CACHE FILEPATH "")
set(CMAKE_STRIP llvm-strip-19 CACHE FILEPATH "")
set(CMAKE_LIPO llvm-lipo-19 CACHE FILEPATH "")
set(CMAKE_INSTALL_NAME_TOOL llvm-install-name-tool-19 CACHE FILEPATH "")
# Mach-O is linked by lld's ld64 flavour; the system's libc++ is not there to link against, so every program
# carries the static libc++ built for it, and loads nothing but libSystem.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib++")

if(VELMO_MACOS_RUNTIMES)
    set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${VELMO_MACOS_RUNTIMES}/include/c++/v1")
    # The builtins come after libSystem: placed before it, lld would take __divti3 and its kind from them
    # instead of from the system, which exports them.
    set(velmo_builtins ${VELMO_MACOS_RUNTIMES}/lib/darwin/libclang_rt.osx.a)
    set(CMAKE_C_STANDARD_LIBRARIES "-lSystem ${velmo_builtins}")
    set(CMAKE_CXX_STANDARD_LIBRARIES
        "${VELMO_MACOS_RUNTIMES}/lib/libc++.a ${VELMO_MACOS_RUNTIMES}/lib/libc++abi.a -lSystem ${velmo_builtins}")
else()
    # The runtimes' own build: static libraries only, so its checks compile without linking.
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
endif()

set(CMAKE_FIND_ROOT_PATH ${VELMO_MACOS_SYSROOT} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
