#include <gtest/gtest.h>

#include <string_view>

#include "shell/gtk/own_origin.hpp"

namespace vexa::shell::gtk {
namespace {

TEST(OwnOriginTest, OnlyTheProgramsOwnOriginIsOwn) {
  struct Case {
    std::string_view uri;
    bool own;
  };
  const Case cases[] = {
      {"vexa://app", true},
      {"vexa://app/", true},
      {"vexa://app/connect/index.html", true},
      {"vexa://app/plans?tab=1", true},
      {"vexa://app?x", true},
      {"vexa://app#top", true},
      {"vexa://apple/", false},
      {"vexa://app.evil/", false},
      {"vexa://app:8080/", false},
      {"vexa://app@evil/", false},
      {"vexa://other/", false},
      {"vexa:/app/", false},
      {"vexa:app/", false},
      {"http://app/", false},
      {"about:blank", false},
      {"file:///etc/hostname", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_uri(c.uri), c.own) << c.uri;
  EXPECT_TRUE(is_own_uri(kStartUri));
}

}  // namespace
}  // namespace vexa::shell::gtk
