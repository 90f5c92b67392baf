// Checks that the macOS build's libraries link into one program that loads libSystem alone: Asio
// and Beast (a WebSocket stream over TCP), Boost.URL's compiled part, curl with mbedTLS and HTTP/2
// through nghttp2, libpng and zlib, under GoogleTest. It cannot run here; its link and its load
// commands (tests/macos/check-macho) are the check. On a Mac, each case checks that the libraries
// are the ones this build made.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <png.h>
#include <zlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url.hpp>

#include <string_view>

namespace {

TEST(LibraryProbe, CurlHasTlsAndHttp2FromTheLibrariesBuiltHere) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    const auto* curl = curl_version_info(CURLVERSION_NOW);
    EXPECT_NE(curl->features & CURL_VERSION_HTTP2, 0);
    EXPECT_NE(curl->features & CURL_VERSION_SSL, 0);
    EXPECT_NE(std::string_view(curl->ssl_version).find("mbedTLS"), std::string_view::npos);
    EXPECT_STREQ(curl->nghttp2_version, NGHTTP2_VERSION);
    EXPECT_STREQ(curl->libz_version, ZLIB_VERSION);
    EXPECT_STREQ(curl->cainfo, "/etc/ssl/cert.pem");
    curl_global_cleanup();
}

TEST(LibraryProbe, PngAndZlibAreTheHeadersVersions) {
    EXPECT_STREQ(png_get_libpng_ver(nullptr), PNG_LIBPNG_VER_STRING);
    EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
}

TEST(LibraryProbe, AsioBeastAndUrlWork) {
    const auto url = boost::urls::parse_uri("ws://127.0.0.1:15037/bridge");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->port_number(), 15037);

    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::address_v4::loopback(), 0});
    boost::beast::websocket::stream<boost::beast::tcp_stream> client(ioc);
    client.next_layer().async_connect(acceptor.local_endpoint(),
                                      [&](boost::system::error_code ec) { EXPECT_FALSE(ec); });
    acceptor.async_accept(
        [](boost::system::error_code ec, boost::asio::ip::tcp::socket) { EXPECT_FALSE(ec); });
    ioc.run();
}

}  // namespace
