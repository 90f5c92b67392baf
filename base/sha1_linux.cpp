#include <openssl/evp.h>

#include "base/sha1.h"

namespace velmo {

std::array<unsigned char, SHA1_DIGEST_SIZE> sha1_digest(std::string_view input) noexcept {
    std::array<unsigned char, SHA1_DIGEST_SIZE> digest{};
    EVP_Digest(input.data(), input.size(), digest.data(), nullptr, EVP_sha1(), nullptr);
    return digest;
}

}  // namespace velmo
