# The libraries of the Windows build, under the target names that the Linux build's packages give them.
# Windows 10 is the oldest the program supports; Asio and the Windows headers pick their functions by it.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
find_package(Threads REQUIRED)

# Boost: headers only, through the directory that the toolchain file links (see cmake/mingw-w64.cmake).
find_package(Boost 1.81.0 EXACT REQUIRED)
# Boost.System is header-only since 1.69; Asio needs Winsock with its AcceptEx extension, and BCrypt for the
# random names of its pipes.
add_library(velmo_boost_system INTERFACE)
target_link_libraries(velmo_boost_system INTERFACE Boost::headers ws2_32 mswsock bcrypt)
add_library(Boost::system ALIAS velmo_boost_system)
# Boost.URL's compiled part, from its sources in one translation unit: Debian's library is Linux's.
add_library(velmo_boost_url STATIC ${CMAKE_SOURCE_DIR}/cmake/boost_url.cpp)
target_link_libraries(velmo_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS velmo_boost_url)

find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h REQUIRED)
find_library(NGHTTP2_LIBRARY NAMES libnghttp2.a REQUIRED)
add_library(PkgConfig::NGHTTP2 STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::NGHTTP2 PROPERTIES IMPORTED_LOCATION ${NGHTTP2_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${NGHTTP2_INCLUDE_DIR}
                      INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
# curl's own package describes its static library with what it needs (Schannel's libraries, zlib, nghttp2).
find_package(CURL REQUIRED CONFIG)
add_library(velmo_curl INTERFACE)
target_link_libraries(velmo_curl INTERFACE CURL::libcurl PkgConfig::NGHTTP2)
target_compile_definitions(velmo_curl INTERFACE CURL_STATICLIB)
add_library(PkgConfig::CURL ALIAS velmo_curl)
