# The libraries of the macOS build, under the target names that the Linux build's packages give them, every
# one static: zlib, libpng, mbedTLS, nghttp2, curl and GoogleTest from the prefixes that scripts/setup-macos
# fills (CMAKE_PREFIX_PATH, passed by scripts/build-macos), Boost's headers from Debian. The program then loads
# libSystem alone; a library that wanted a framework or another system library would fail its link here.
find_package(Threads REQUIRED)

# Boost: headers only, through a directory that holds nothing but a link to Debian's /usr/include/boost, so
# that /usr/include itself, glibc's headers, never reaches the compiler. Debian's Boost CMake packages
# describe Linux libraries and stay unused.
set(VELMO_MACOS_BOOST_ROOT ${CMAKE_BINARY_DIR}/macos-boost)
file(MAKE_DIRECTORY ${VELMO_MACOS_BOOST_ROOT}/include)
file(CREATE_LINK /usr/include/boost ${VELMO_MACOS_BOOST_ROOT}/include/boost SYMBOLIC)
list(APPEND CMAKE_FIND_ROOT_PATH ${VELMO_MACOS_BOOST_ROOT})
set(Boost_NO_BOOST_CMAKE ON)
set(BOOST_INCLUDEDIR ${VELMO_MACOS_BOOST_ROOT}/include)
find_package(Boost 1.81.0 EXACT REQUIRED)
# Boost.System is header-only since 1.69; Asio needs nothing beyond libSystem on macOS (kqueue, pthread).
add_library(velmo_boost_system INTERFACE)
target_link_libraries(velmo_boost_system INTERFACE Boost::headers)
add_library(Boost::system ALIAS velmo_boost_system)
# Boost.URL's compiled part, from its sources in one translation unit: Debian's library is Linux's.
add_library(velmo_boost_url STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_url.cpp)
target_link_libraries(velmo_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS velmo_boost_url)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
add_library(velmo_png INTERFACE)
target_link_libraries(velmo_png INTERFACE PNG::PNG)
add_library(PkgConfig::PNG ALIAS velmo_png)

include(${CMAKE_CURRENT_LIST_DIR}/static-http-libraries.cmake)
