/*
 * Checks brotli_decode, given a stream and the decoded length announced for it. A stream made here
 * with the brotli encoder must decode to exactly its text. A wrong length, truncation, trailing
 * bytes or non-brotli input must each fail with a message naming the reason.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <string>
#include <string_view>
#include <vector>

#include "shell/assets/brotli_decoder.hpp"

namespace vexa::shell::assets {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> compress(std::string_view text) {
  // size goes in as the buffer's capacity and comes back as the compressed length, which resize
  // then keeps.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  const auto in = bytes_of(text);
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                                    in.data(), &size, out.data()));
  out.resize(size);
  return out;
}

// Two hundred copies of a 47-byte line give the 9400 bytes that the error texts below mention.
const std::string kText = [] {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "<p>Vexa Orrin normalises attribute values.</p>\n";
  return text;
}();

TEST(BrotliDecoderTest, CompleteStreamOfTheAnnouncedLength) {
  for (const std::string_view text : {std::string_view(kText), std::string_view("x"), std::string_view()}) {
    const auto decoded = brotli_decode(compress(text), text.size());
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(text));
  }
}

TEST(BrotliDecoderTest, EveryOtherStreamIsAnErrorWithItsReason) {
  const std::vector<std::uint8_t> good = compress(kText);
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = bytes_of("this is not brotli at all, not even close");

  struct Case {
    std::vector<std::uint8_t> stream;
    std::size_t announced;
    std::string_view reason;
  };
  // Announcing 10 is reported as "more than 10 bytes". A length one byte off in either direction
  // reports the full 9400. An empty stream counts as truncated.
  const Case cases[] = {
      {good, kText.size() - 1, "decodes to 9400 bytes, not 9399"},
      {good, 10, "decodes to more than 10 bytes"},
      {good, kText.size() + 1, "decodes to 9400 bytes, not 9401"},
      {truncated, kText.size(), "truncated"},
      {trailing, kText.size(), "follow the end"},
      {garbage, 10, "corrupt"},
      {{}, 0, "truncated"},
  };
  for (const Case& c : cases) {
    const auto decoded = brotli_decode(c.stream, c.announced);
    ASSERT_FALSE(decoded.has_value()) << c.reason;
    EXPECT_NE(decoded.error().find(c.reason), std::string::npos) << decoded.error();
  }
}

}  // namespace
}  // namespace vexa::shell::assets
