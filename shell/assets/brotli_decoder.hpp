#pragma once
// Decoding of one complete Brotli stream whose decoded length is known in advance. Any thread;
// every call uses a decoder state of its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vexa::shell::assets {

// Decodes `stream`, which must be exactly one complete Brotli stream (no bytes after its end)
// that decodes to exactly `decoded_size` bytes. Any other input is an error with the reason.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(std::span<const std::uint8_t> stream,
                                                                    std::size_t decoded_size);

}  // namespace vexa::shell::assets
