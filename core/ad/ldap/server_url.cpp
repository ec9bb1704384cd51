/*
 * Decides whether a server text is one plain host that can go into an LDAP URL, and strips the
 * parts of it that later steps must not see. check_server tries the three accepted forms in turn:
 * a dotted IPv4 address, a bracketed IPv6 address, and a host name split into labels. The helpers
 * keep no state.
 */
#include "core/ad/ldap/server_url.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

namespace vexa::core::ad::ldap {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// inet_pton needs a terminated string, hence the copy. It takes only four dotted decimal parts, so
// "10.1" is not an IPv4 address here.
bool is_ipv4(std::string_view text) {
  const std::string copy(text);
  in_addr address{};
  return inet_pton(AF_INET, copy.c_str(), &address) == 1;
}

bool is_bracketed_ipv6(std::string_view text) {
  // "[]" and shorter texts are refused before the inner part is parsed.
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  const std::string inner(text.substr(1, text.size() - 2));
  in6_addr address{};
  return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
}

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; });
}

// A fully qualified name may end with the root's empty label: "dc1.corp.example.test.". An
// internationalised name is taken in its ASCII form (labels such as "xn--mnchen-3ya").
bool is_host_name(std::string_view text) {
  // One root dot is dropped first, so "corp.test." is checked as "corp.test". "corp.test.." keeps
  // both dots and fails on its empty last label.
  text = without_trailing_dot(text);
  if (text.empty() || text.size() > 253) return false;
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_label(label)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "10.1" or "4294967295" would be read as an address by the resolver.
  return !std::all_of(last.begin(), last.end(), is_ascii_digit);
}

}  // namespace

std::string format_url(std::string_view scheme, std::string_view server, std::uint16_t port) {
  return fmt::format("{}://{}:{}", scheme, server, port);
}

std::optional<LdapFailure> check_server(std::string_view server) {
  if (is_ipv4(server) || is_bracketed_ipv6(server) || is_host_name(server)) return std::nullopt;
  return LdapFailure::url_parse("the server must be a host name, an IPv4 address or an IPv6 address in brackets");
}

std::string_view without_trailing_dot(std::string_view server) {
  // The size test keeps a lone "." as it is. A text ending in ".." is left whole so that the host
  // name check still refuses it.
  if (server.size() > 1 && server.ends_with('.') && !server.ends_with("..")) server.remove_suffix(1);
  return server;
}

std::string_view host_of(std::string_view server) {
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']') return server.substr(1, server.size() - 2);
  return server;
}

}  // namespace vexa::core::ad::ldap
