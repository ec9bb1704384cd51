#pragma once
// The origin of the program's own pages: the URI scheme on which the window serves the embedded
// front end. The view may show nothing else.

#include <string_view>

namespace vexa::shell::gtk {

inline constexpr std::string_view kScheme = "vexa";
inline constexpr std::string_view kOrigin = "vexa://app";
// The root of the origin, which is answered with /index.html; the front end's router reads the
// address, so the start page must be addressed as the route "/".
inline constexpr std::string_view kStartUri = "vexa://app/";
// The start page as the window loads it again after its page process has ended: the front end
// (ui/app/app.vue) then tells the user that the page stopped and was loaded again.
inline constexpr std::string_view kRecoveredStartUri = "vexa://app/?recovered";
// For the injection of the page script: its own pages only.
inline constexpr std::string_view kOwnPagesPattern = "vexa://app/*";

// Whether `uri` belongs to the program's own origin: exactly "vexa://app", or that followed by a
// path, query or fragment. Anything else after the host (a port, user information, a longer
// host name) makes it another origin. The web view hands over the scheme and the host in lower
// case, as compared here.
constexpr bool is_own_uri(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  const std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace vexa::shell::gtk
