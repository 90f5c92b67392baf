// The WebSocket handshake's accept token is base64 of a SHA-1 digest: both against their
// standards' own examples.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/sha1.h"

namespace velmo {
namespace {

std::string encode(std::string_view bytes) {
    const std::vector<unsigned char> input(bytes.begin(), bytes.end());
    return encode_base64(input);
}

std::string hex(std::span<const unsigned char> bytes) {
    constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0xf];
    }
    return text;
}

TEST(EncodeBase64, MatchesRfc4648AndPadsTheLastGroup) {
    const struct {
        std::string_view bytes;
        std::string_view encoded;
    } cases[] = {
        // RFC 4648, section 10: every length of the last group.
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // The last two letters of the alphabet, and bytes with the high bit set.
        {"\xfb\xff\xbf", "+/+/"},
        {"\xff", "/w=="},
        {std::string_view("\0\0", 2), "AAA="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.bytes), c.encoded)
            << "bytes: " << hex(std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()));
    }
}

TEST(Sha1Digest, MatchesFips180Examples) {
    const struct {
        std::string input;
        std::string_view digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // Two blocks: the padding spills into a second one.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(sha1_digest(c.input)), c.digest) << "input of " << c.input.size() << " bytes";
    }
}

TEST(Sha1Digest, GivesTheAcceptTokenOfRfc6455) {
    // RFC 6455, 1.3: the sample nonce with the protocol's GUID.
    const auto digest = sha1_digest("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    EXPECT_EQ(encode_base64(digest), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace velmo
