#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vexa::shell::assets
