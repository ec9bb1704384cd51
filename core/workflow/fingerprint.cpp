#include "core/workflow/fingerprint.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace vexa::core::workflow {
namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// SHA-256 over bytes in memory fails only when libcrypto cannot allocate or is broken, an
// internal fault like any failed allocation: it ends the process.
void require(int ok) {
  if (ok != 1) std::abort();
}

// Feeds the digest in blocks: one update per field would cost more than the hashing itself on a
// preview of many short values.
class Feeder {
 public:
  explicit Feeder(EVP_MD_CTX* context) : context_(context) { buffer_.reserve(kBlock + 64); }

  void add_field(std::string_view field) {
    auto size = static_cast<std::uint64_t>(field.size());
    for (int i = 0; i < 8; ++i) {
      buffer_ += static_cast<char>(size & 0xFFU);
      size >>= 8U;
    }
    buffer_ += field;
    if (buffer_.size() >= kBlock) flush();
  }

  void flush() {
    require(EVP_DigestUpdate(context_, buffer_.data(), buffer_.size()));
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  EVP_MD_CTX* context_;
  std::string buffer_;
};

}  // namespace

std::string preview_fingerprint(std::span<const PlannedChange> changes) {
  const DigestContext context(EVP_MD_CTX_new());
  if (!context) std::abort();
  require(EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr));
  Feeder feeder(context.get());
  for (const PlannedChange& change : changes) {
    feeder.add_field(change.user_dn);
    feeder.add_field(change.attribute);
    feeder.add_field(change.old_value);
    feeder.add_field(change.new_value);
    feeder.add_field(change.group_id);
  }
  feeder.flush();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(context.get(), digest.data(), &length));

  constexpr std::string_view kHex = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * std::size_t{length});
  for (std::size_t i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4U];
    hex += kHex[digest[i] & 0x0FU];
  }
  return hex;
}

}  // namespace vexa::core::workflow
