// SHA-1, from the system's cryptography library, for the WebSocket handshake's accept token (RFC
// 6455, 4.2.2), which is where the protocol fixes it; nothing here relies on it for security.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace velmo {

inline constexpr std::size_t SHA1_DIGEST_SIZE = 20;

// The SHA-1 digest of `input`: all zero in the one case that the system's library fails, which
// only a broken installation does.
std::array<unsigned char, SHA1_DIGEST_SIZE> sha1_digest(std::string_view input) noexcept;

}  // namespace velmo
