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

include(${CMAKE_CURRENT_LIST_DIR}/static-http-libraries.cmake)
