// The checks every request head passes before any route sees it, case by case.
#include <gtest/gtest.h>

#include "server/request_framing.h"

namespace velmo {
namespace {

RequestFraming chunked(std::vector<std::string_view> codings) {
    return {.transfer_encoding = std::move(codings), .read_as_chunked = true, .host = {"x"}};
}

TEST(RefuseRequestFraming, TransferCodingsOtherThanChunkedAloneAreRefused) {
    const struct {
        const char* name;
        RequestFraming head;
        std::optional<unsigned> status;
    } cases[] = {
        {"no coding", {.host = {"x"}}, std::nullopt},
        {"a length", {.has_content_length = true, .host = {"x"}}, std::nullopt},
        {"chunked", chunked({"chunked"}), std::nullopt},
        {"chunked in capitals", chunked({"ChUnKeD"}), std::nullopt},
        {"chunked among empty elements", chunked({" , chunked ,"}), std::nullopt},
        {"chunked with a length",
         {.transfer_encoding = {"chunked"},
          .read_as_chunked = true,
          .has_content_length = true,
          .host = {"x"}},
         400},
        {"chunked the HTTP layer does not read as chunked",
         {.transfer_encoding = {"chunked"}, .host = {"x"}},
         400},
        {"chunked in HTTP/1.0",
         {.version = 10, .transfer_encoding = {"chunked"}, .read_as_chunked = true},
         400},
        {"an unknown coding", chunked({"xchunked"}), 501},
        {"identity", chunked({"identity"}), 501},
        {"gzip then chunked", chunked({"gzip, chunked"}), 501},
        {"gzip then chunked on two lines", chunked({"gzip", "chunked"}), 501},
        {"chunked with a parameter", chunked({"chunked;q=1"}), 501},
        {"an unknown coding with a length",
         {.transfer_encoding = {"xchunked"}, .has_content_length = true, .host = {"x"}},
         501},
        {"chunked then identity", chunked({"chunked, identity"}), 400},
        {"chunked then gzip on two lines", chunked({"chunked", "gzip"}), 400},
        {"chunked twice", chunked({"chunked, chunked"}), 400},
        {"chunked on two lines", chunked({"chunked", "chunked"}), 400},
        {"no coding in the field", chunked({""}), 400},
        {"only commas", chunked({" , ,"}), 400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refuse_request_framing(c.head), c.status) << c.name;
    }
}

TEST(RefuseRequestFraming, HostMustBeOneValidAuthorityAndIsOptionalInHttp10Only) {
    const struct {
        unsigned version;
        std::vector<std::string_view> host;
        std::optional<unsigned> status;
    } cases[] = {
        {11, {"127.0.0.1:15037"}, std::nullopt},
        {11, {"localhost"}, std::nullopt},
        {11, {"app.velmo.dev"}, std::nullopt},
        {11, {"[::1]:15037"}, std::nullopt},
        {11, {"x:"}, std::nullopt},
        {11, {"a%41b"}, std::nullopt},
        {10, {}, std::nullopt},
        {10, {"x"}, std::nullopt},
        {11, {}, 400},
        {11, {"x", "x"}, 400},
        {10, {"x", "x"}, 400},
        {11, {""}, 400},
        {11, {":15037"}, 400},
        {11, {"a b"}, 400},
        {11, {"a/b"}, 400},
        {11, {"a?b"}, 400},
        {11, {"u@a"}, 400},
        {11, {"a:8x"}, 400},
        {11, {"a:1:2"}, 400},
        {11, {"[::1"}, 400},
        {10, {"a b"}, 400},
    };
    for (const auto& c : cases) {
        const RequestFraming head{.version = c.version, .host = c.host};
        EXPECT_EQ(refuse_request_framing(head), c.status)
            << c.version << " " << (c.host.empty() ? "(none)" : c.host.front()) << " x"
            << c.host.size();
    }
}

TEST(HasFoldedLine, ALineStartingWithSpaceOrTabContinuesTheOneBefore) {
    const struct {
        std::string_view head;
        bool folded;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a b\t c\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", true},
        {"GET / HTTP/1.1\nHost: x\n X: y\r\n\r\n", true},
        {"", false},
        {"\r\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_folded_line(c.head), c.folded) << c.head;
    }
}

}  // namespace
}  // namespace velmo
