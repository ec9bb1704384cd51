#include "shell/assets/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace vexa::shell::assets {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock counts in int, so a large body goes in pieces. Every piece but the last is a
  // whole number of three-byte groups, so the pieces' texts join without padding between them.
  constexpr std::size_t kPiece = std::size_t{3} << 20;
  static_assert(kPiece % 3 == 0 && kPiece <= INT_MAX);
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  auto* text = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t piece = std::min(kPiece, bytes.size() - done);
    // The NUL written after the text falls into the next piece's room, or on the string's own
    // terminating NUL after the last piece.
    text += EVP_EncodeBlock(text, bytes.data() + done, static_cast<int>(piece));
    done += piece;
  }
  return out;
}

}  // namespace vexa::shell::assets
