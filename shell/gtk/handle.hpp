#pragma once
// Small owners of GLib, GTK, WebKit and JavaScriptCore references: each holds one reference (or
// one allocation) and releases it exactly once with the function that its library names for it.
// Like the objects they own, they belong to the main thread unless a library documents otherwise.

#include <cstring>
#include <memory>
#include <utility>

#include <glib-object.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace vexa::shell::gtk {

template <class T, auto Release>
struct Releaser {
  void operator()(T* p) const noexcept { Release(p); }
};

// A reference to any GObject (g_object_unref).
template <class T>
struct GObjectReleaser {
  void operator()(T* p) const noexcept { g_object_unref(p); }
};
template <class T>
using GObjectRef = std::unique_ptr<T, GObjectReleaser<T>>;

// Takes a new reference to `object`, which the caller keeps owning too.
template <class T>
GObjectRef<T> add_ref(T* object) {
  return GObjectRef<T>(static_cast<T*>(g_object_ref(object)));
}

using GBytesRef = std::unique_ptr<GBytes, Releaser<GBytes, g_bytes_unref>>;
using GErrorOwner = std::unique_ptr<GError, Releaser<GError, g_error_free>>;
using GCharOwner = std::unique_ptr<char, Releaser<void, g_free>>;
using GUriRef = std::unique_ptr<GUri, Releaser<GUri, g_uri_unref>>;
using SoupHeadersRef = std::unique_ptr<SoupMessageHeaders, Releaser<SoupMessageHeaders, soup_message_headers_unref>>;
using UserScriptRef = std::unique_ptr<WebKitUserScript, Releaser<WebKitUserScript, webkit_user_script_unref>>;
using ScriptReplyRef =
    std::unique_ptr<WebKitScriptMessageReply, Releaser<WebKitScriptMessageReply, webkit_script_message_reply_unref>>;

// A text that GLib allocated and that may hold a secret: overwritten with zeros, then freed.
struct WipingGFreeReleaser {
  void operator()(char* p) const noexcept {
    explicit_bzero(p, std::strlen(p));
    g_free(p);
  }
};
using WipedGCharOwner = std::unique_ptr<char, WipingGFreeReleaser>;

}  // namespace vexa::shell::gtk
