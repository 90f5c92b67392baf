#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include "base/sha1.h"

namespace velmo {

std::array<unsigned char, SHA1_DIGEST_SIZE> sha1_digest(std::string_view input) noexcept {
    // Opened once: opening the provider costs more than hashing a handshake's key.
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(
                ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) {
            return BCRYPT_ALG_HANDLE{};
        }
        return handle;
    }();
    std::array<unsigned char, SHA1_DIGEST_SIZE> digest{};
    if (algorithm == nullptr ||
        !BCRYPT_SUCCESS(::BCryptHash(
            algorithm, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(input.data())),
            static_cast<ULONG>(input.size()), digest.data(), static_cast<ULONG>(digest.size())))) {
        return {};
    }
    return digest;
}

}  // namespace velmo
