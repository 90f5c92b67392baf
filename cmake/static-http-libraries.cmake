# Included by the cross builds' library files (windows-libraries.cmake, macos-libraries.cmake): nghttp2 and curl,
# static, from the prefixes their set-up built, under the names the Linux build's packages give them. curl's own
# package describes its static library with what it needs (the platform's TLS, zlib, nghttp2).
find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h REQUIRED)
find_library(NGHTTP2_LIBRARY NAMES libnghttp2.a REQUIRED)
add_library(PkgConfig::NGHTTP2 STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::NGHTTP2 PROPERTIES IMPORTED_LOCATION ${NGHTTP2_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${NGHTTP2_INCLUDE_DIR}
                      INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
find_package(CURL REQUIRED CONFIG)
add_library(velmo_curl INTERFACE)
target_link_libraries(velmo_curl INTERFACE CURL::libcurl PkgConfig::NGHTTP2)
target_compile_definitions(velmo_curl INTERFACE CURL_STATICLIB)
add_library(PkgConfig::CURL ALIAS velmo_curl)
