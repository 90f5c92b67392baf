#include "base/base64.h"

#include <string_view>

namespace velmo {
namespace {

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string encode_base64(std::span<const unsigned char> bytes) {
    std::string encoded;
    encoded.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    // Each three bytes become four characters of six bits each.
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) {
            encoded += BASE64_ALPHABET[group >> shift & 0x3f];
        }
    }
    // One or two bytes left: two or three characters, padded to four.
    if (const auto left = bytes.size() - i; left > 0) {
        const unsigned group = bytes[i] << 16 | (left == 2 ? bytes[i + 1] << 8 : 0);
        encoded += BASE64_ALPHABET[group >> 18 & 0x3f];
        encoded += BASE64_ALPHABET[group >> 12 & 0x3f];
        encoded += left == 2 ? BASE64_ALPHABET[group >> 6 & 0x3f] : '=';
        encoded += '=';
    }
    return encoded;
}

}  // namespace velmo
