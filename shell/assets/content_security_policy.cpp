/*
 * Assembles the header text by walking a fixed directive table in order, appending each name and
 * its sources, and adding the given hashes only to the one marked directive.
 */
#include "shell/assets/content_security_policy.hpp"

#include <array>

namespace vexa::shell::assets {
namespace {

struct Directive {
  std::string_view name;
  std::string_view sources;
  // Whether the page's script hashes are appended. Only script-src is.
  bool takes_script_hashes;
};

constexpr std::array<Directive, 10> kDirectives{{
    {"default-src", "'self'", false},
    {"script-src", "'self'", true},
    {"style-src", "'self' 'unsafe-inline'", false},
    {"img-src", "'self' data:", false},
    {"font-src", "'self'", false},
    {"connect-src", "'self'", false},
    {"object-src", "'none'", false},
    {"base-uri", "'none'", false},
    {"form-action", "'none'", false},
    {"frame-ancestors", "'none'", false},
}};

}  // namespace

std::string content_security_policy(std::span<const std::string_view> inline_script_hashes,
                                    std::span<const std::string_view> module_hashes) {
  std::string policy;
  for (const Directive& directive : kDirectives) {
    // A separator goes before every directive but the first, so the text neither starts nor ends
    // with one.
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    policy += ' ';
    policy += directive.sources;
    if (!directive.takes_script_hashes) continue;
    // Inline hashes come before module hashes: inline A and module B give "script-src 'self' A B".
    for (const auto hashes : {inline_script_hashes, module_hashes}) {
      for (const std::string_view hash : hashes) {
        policy += ' ';
        policy += hash;
      }
    }
  }
  return policy;
}

}  // namespace vexa::shell::assets
