/*
 * Serves the program's own URI scheme from the embedded front end. register_asset_scheme hooks
 * on_request into the WebKit context and marks the scheme secure and CORS-enabled. A request whose
 * URI is not the program's own origin fails with a not-found error. Otherwise its path goes to
 * serve_asset, and the status, body and headers that come back become WebKit's response.
 */
#include "shell/gtk/asset_scheme.hpp"

#include <string>
#include <vector>

#include "shell/assets/serve_asset.hpp"
#include "shell/gtk/handle.hpp"
#include "shell/gtk/own_origin.hpp"

namespace vexa::shell::gtk {
namespace {

// Statuses other than 200 and 404 get an empty reason phrase.
const char* reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "";
  }
}

// The response body as GBytes that own the decoded bytes, without a copy.
GBytesRef body_bytes(std::vector<std::uint8_t> body) {
  // The vector moves to the heap so that its buffer stays valid while GBytes uses it. The free
  // function deletes the vector when the last GBytes reference goes.
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  return GBytesRef(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                              owned));
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  // Another host on our scheme is another origin, which the program does not have.
  if (!is_own_uri(webkit_uri_scheme_request_get_uri(request))) {
    GErrorOwner error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such origin"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is served as the empty path.
  assets::AssetResponse served = assets::serve_asset(path != nullptr ? path : "");

  // The length is read here because the next line moves the body into the bytes.
  const auto length = static_cast<gint64>(served.body.size());
  const GBytesRef bytes = body_bytes(std::move(served.body));
  const GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GObjectRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), served.status, reason_phrase(served.status));

  SoupHeadersRef headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  for (const auto& [name, value] : served.headers) {
    // Content-Type also sets the response's own content type, besides going into the header list.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    soup_message_headers_append(headers.get(), name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace vexa::shell::gtk
