#include <CommonCrypto/CommonDigest.h>

#include <cstdint>

#include "base/sha1.h"

namespace velmo {

// CommonCrypto is part of libSystem, so the handshake's digest needs no library of its own.
// CC_SHA1 takes a 32-bit length: the accept token's input is a key of 24 characters and a GUID,
// far below it, but a longer input is refused as the other platforms' failures are, with zeros.
std::array<unsigned char, SHA1_DIGEST_SIZE> sha1_digest(std::string_view input) noexcept {
    std::array<unsigned char, SHA1_DIGEST_SIZE> digest{};
    static_assert(SHA1_DIGEST_SIZE == CC_SHA1_DIGEST_LENGTH);
    if (input.size() <= UINT32_MAX) {
        CC_SHA1(input.data(), static_cast<CC_LONG>(input.size()), digest.data());
    }
    return digest;
}

}  // namespace velmo
