#pragma once
// Standard Base64 (RFC 4648, with padding) of a byte sequence.

#include <cstdint>
#include <span>
#include <string>

namespace vexa::shell::assets {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace vexa::shell::assets
