#pragma once
// The media type (Content-Type value) of a served file, chosen by the extension of its path.

#include <string_view>

namespace vexa::shell::assets {

// "text/html; charset=utf-8" for ".html", and so on; the letter case of the extension does not
// matter. A path without a known extension is "application/octet-stream".
std::string_view media_type_for(std::string_view path);

// True when the path names an HTML page (its responses carry the content security policy).
bool is_html_path(std::string_view path);

}  // namespace vexa::shell::assets
