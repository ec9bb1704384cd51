#pragma once
// The content security policy of every HTML page of the program. Ten directives; script-src is
// extended by the page's own inline-script hashes and by the hashes of every script module, and
// no other directive is ever extended (a hash in style-src would switch off its 'unsafe-inline',
// on which the components' computed inline styles rely).
//
// The page reaches the back end through the web view's script-message channel, which no
// directive governs, so connect-src admits only the program's own origin: the page cannot
// connect to any network address, loopback included.

#include <span>
#include <string>
#include <string_view>

namespace vexa::shell::assets {

// The policy as the value of a Content-Security-Policy response header: directives separated by
// "; ", sources by single spaces, hashes in the order given (inline ones first).
std::string content_security_policy(std::span<const std::string_view> inline_script_hashes,
                                    std::span<const std::string_view> module_hashes);

}  // namespace vexa::shell::assets
