#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "shell/assets/base64.hpp"

namespace vexa::shell::assets {
namespace {

TEST(Base64Test, TestVectorsOfRfc4648) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},  // the two last letters of the alphabet
  };
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.in.data());
    EXPECT_EQ(base64_encode({bytes, c.in.size()}), c.out) << c.in;
  }
}

// `unit` written `times` times over, in a few doubling appends (appending byte by byte under the
// sanitizers takes seconds).
std::string repeated(std::string_view unit, std::size_t times) {
  std::string out(unit);
  out.reserve(unit.size() * times);
  while (out.size() * 2 <= unit.size() * times) out += out;
  out.append(out, 0, unit.size() * times - out.size());
  return out;
}

// Bodies of several megabytes are encoded in pieces: "foo" encodes to "Zm9v" whatever its place,
// so padding or a lost or doubled group where two pieces meet shows as a difference.
TEST(Base64Test, LongBodiesJoinTheirPiecesWithoutGaps) {
  struct Case {
    std::size_t groups;
    std::string_view tail;
    std::string_view tail_out;
  };
  const Case cases[] = {
      {std::size_t{1} << 20, "", ""},        // 3 MiB
      {(std::size_t{1} << 20) + 1, "", ""},  // 3 MiB and one group
      {std::size_t{5} << 20, "f", "Zg=="},   // 15 MiB and one byte
      {(std::size_t{5} << 20) - 1, "fo", "Zm8="},
  };
  for (const Case& c : cases) {
    const std::string in = repeated("foo", c.groups) + std::string(c.tail);
    const std::string expected = repeated("Zm9v", c.groups) + std::string(c.tail_out);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data());
    const std::string out = base64_encode({bytes, in.size()});
    ASSERT_EQ(out.size(), expected.size()) << in.size() << " bytes";
    EXPECT_TRUE(out == expected) << in.size() << " bytes: first difference at "
                                 << std::ranges::mismatch(out, expected).in1 - out.begin();
  }
}

}  // namespace
}  // namespace vexa::shell::assets
