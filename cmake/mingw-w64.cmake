# Cross-builds for 64-bit Windows with Debian's mingw-w64 (GCC 12, posix threads, so std::jthread and
# std::mutex work) and runs what it builds (try_run, tests) under wine.
#
# The libraries are found through CMAKE_PREFIX_PATH (scripts/build-windows passes the cached nghttp2 and
# curl builds), and only there or in mingw-w64's own tree: nothing of the Linux system may leak in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELMO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMO_MINGW_TRIPLE}-windres)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# One self-contained .exe: the C and C++ runtimes and winpthreads are linked in, so no mingw DLL has to
# travel with the program or be found on wine's path.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# Every library of this build is static; zlib comes from libz-mingw-w64-dev, which also has an import library
# that FindZLIB would otherwise prefer.
set(ZLIB_USE_STATIC_LIBS ON)

# Boost is header-only for what we use, and Debian's /usr/include/boost serves every target. It is reached
# through a directory that holds nothing but a link to it: adding /usr/include itself would put glibc's
# headers in front of mingw-w64's. Debian's Boost CMake packages describe Linux libraries and stay unused.
set(VELMO_WINDOWS_SYSROOT ${CMAKE_BINARY_DIR}/windows-sysroot)
if(NOT CMAKE_IN_TRY_COMPILE)
    file(MAKE_DIRECTORY ${VELMO_WINDOWS_SYSROOT}/include)
    file(CREATE_LINK /usr/include/boost ${VELMO_WINDOWS_SYSROOT}/include/boost SYMBOLIC)
endif()
set(Boost_NO_BOOST_CMAKE ON)
set(BOOST_INCLUDEDIR ${VELMO_WINDOWS_SYSROOT}/include)

set(CMAKE_FIND_ROOT_PATH /usr/${VELMO_MINGW_TRIPLE} ${VELMO_WINDOWS_SYSROOT} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
