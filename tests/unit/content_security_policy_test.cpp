/*
 * Checks the text that content_security_policy builds from two lists of hash sources, inline ones
 * first and module ones second. It yields ten directives in a fixed order, separated by "; ", and
 * the hashes appear only in script-src, after 'self'.
 */
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "shell/assets/content_security_policy.hpp"

namespace vexa::shell::assets {
namespace {

TEST(ContentSecurityPolicyTest, TenDirectivesWithScriptSrcExtendedInlineFirst) {
  // The inline hashes come before the module hashes, each list in the order it was given.
  constexpr std::array<std::string_view, 2> inline_hashes{"'sha256-AAA='", "'sha256-BBB='"};
  constexpr std::array<std::string_view, 2> module_hashes{"'sha256-MMM='", "'sha256-NNN='"};
  EXPECT_EQ(content_security_policy(inline_hashes, module_hashes),
            "default-src 'self'; "
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-MMM=' 'sha256-NNN='; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; "
            "font-src 'self'; "
            "connect-src 'self'; "
            "object-src 'none'; "
            "base-uri 'none'; "
            "form-action 'none'; "
            "frame-ancestors 'none'");
}

TEST(ContentSecurityPolicyTest, WithoutHashesScriptSrcIsSelfOnly) {
  // With two empty lists, script-src holds 'self' alone, with no trailing space.
  EXPECT_EQ(content_security_policy({}, {}),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
}

}  // namespace
}  // namespace vexa::shell::assets
