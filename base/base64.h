// Base64 (RFC 4648, section 4: the standard alphabet, padded).
#pragma once

#include <span>
#include <string>

namespace velmo {

std::string encode_base64(std::span<const unsigned char> bytes);

}  // namespace velmo
