// The program's extension of WebKit's page process: keeps the answers that the command channel
// carried to the page (shell/gtk/reply_carriage.hpp) until the page's script takes them.
//
// WebKit loads this module into every page process of the window's web context and calls
// webkit_web_extension_initialize once, on the process's main thread; everything here runs on
// that thread. The module is WebKit's guest: it is built without the sanitizers (the page
// process has no sanitizer runtime) and exports nothing but its entry point.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "shell/gtk/own_origin.hpp"
#include "shell/gtk/reply_carriage.hpp"
#include "shell/gtk/unique_fd.hpp"

namespace vexa::shell::gtk::web_process {
namespace {

// The largest answer handed to the page, far beyond any reply of the program (the preview of
// 100,000 users is about 18 MB): a typed array of the page is no longer than this.
constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{1} << 31;

// What one page holds: its main frame, and the answers carried to its current document that
// have not been taken.
struct PageReplies {
  WebKitFrame* main_frame = nullptr;  // not owned; WebKit keeps it while the page lives
  std::unordered_map<std::string, UniqueFd> waiting;
};

constexpr const char* kRepliesKey = "vexa-replies";

PageReplies* replies_of(WebKitWebPage* page) {
  return static_cast<PageReplies*>(g_object_get_data(G_OBJECT(page), kRepliesKey));
}

WebKitWebExtension* the_extension = nullptr;

// Only the program's own document in the main frame may have the answers.
bool serves_answers(const PageReplies& replies) {
  if (replies.main_frame == nullptr) return false;
  const char* uri = webkit_frame_get_uri(replies.main_frame);
  return uri != nullptr && is_own_uri(uri);
}

// Whether `value` is a Uint8Array that can take `length` bytes.
bool holds(JSCValue* value, std::size_t length) {
  return value != nullptr && jsc_value_is_typed_array(value) &&
         jsc_value_typed_array_get_type(value) == JSC_TYPED_ARRAY_UINT8 &&
         jsc_value_typed_array_get_length(value) >= length;
}

// Reads the first `length` bytes of `file` into `into`: one copy, straight from the file into the
// page's memory (a mapping of the file first would cost its page faults and a second copy).
bool read_whole(const UniqueFd& file, unsigned char* into, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(file.get(), into + done, length - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Whether every byte is ASCII, as in every answer that the channel writes: the page reads the
// bytes one character a byte, so a byte beyond ASCII would be read as some other text.
bool all_ascii(const unsigned char* bytes, std::size_t length) {
  unsigned char high = 0;
  for (std::size_t i = 0; i < length; ++i) high |= bytes[i];
  return high < 0x80;
}

// The bytes of the sealed file `file` as a Uint8Array of `context`: over the memory of `into` when
// that is a Uint8Array large enough, else over memory of its own; null when the file is not one
// that the channel made (unsealed, too large, not ASCII) or cannot be read.
JSCValue* bytes_of(JSCContext* context, const UniqueFd& file, JSCValue* into) {
  struct stat status{};
  if (::fstat(file.get(), &status) != 0 || status.st_size <= 0) return jsc_value_new_null(context);
  const int seals = ::fcntl(file.get(), F_GET_SEALS);
  constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_WRITE;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (seals < 0 || (seals & kNeeded) != kNeeded || size > kMaxAnswerBytes) return jsc_value_new_null(context);

  const auto length = static_cast<std::size_t>(size);
  // Copied into the script engine's own memory (an array over outside memory is refused in this
  // process). New memory of many megabytes costs more to come by than to fill, so the page can
  // hand in the array of an earlier answer to be filled again.
  JSCValue* array = nullptr;
  if (holds(into, length)) {
    JSCValue* buffer = jsc_value_typed_array_get_buffer(into);
    array = jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, jsc_value_typed_array_get_offset(into),
                                                  static_cast<gssize>(length));
    g_object_unref(buffer);
  } else {
    // With room to spare, so that the next answer of about the same size (the same command again,
    // a few values longer) fits into it.
    const std::size_t capacity = std::min<std::size_t>(length + length / 8, kMaxAnswerBytes);
    JSCValue* whole = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, capacity);
    JSCValue* buffer = whole != nullptr ? jsc_value_typed_array_get_buffer(whole) : nullptr;
    if (buffer != nullptr) {
      array = jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, 0, static_cast<gssize>(length));
      g_object_unref(buffer);
    }
    if (whole != nullptr) g_object_unref(whole);
  }
  gsize room = 0;
  void* data = array != nullptr ? jsc_value_typed_array_get_data(array, &room) : nullptr;
  auto* bytes = static_cast<unsigned char*>(data);
  if (bytes == nullptr || room != length || !read_whole(file, bytes, length) || !all_ascii(bytes, length)) {
    if (array != nullptr) g_object_unref(array);
    jsc_context_clear_exception(context);
    return jsc_value_new_null(context);
  }
  return array;
}

// kTakeFunction(token, into): the carried envelope's bytes, once, or null.
JSCValue* take(JSCValue* token, JSCValue* into, gpointer page_id) {
  JSCContext* context = jsc_context_get_current();
  WebKitWebPage* page =
      webkit_web_extension_get_page(the_extension, static_cast<guint64>(reinterpret_cast<std::uintptr_t>(page_id)));
  PageReplies* replies = page != nullptr ? replies_of(page) : nullptr;
  if (replies == nullptr || !serves_answers(*replies) || !jsc_value_is_string(token)) {
    return jsc_value_new_null(context);
  }

  char* text = jsc_value_to_string(token);
  const std::string key(text);
  g_free(text);
  auto found = replies->waiting.find(key);
  if (found == replies->waiting.end()) return jsc_value_new_null(context);
  const UniqueFd file = std::move(found->second);
  replies->waiting.erase(found);
  return bytes_of(context, file, into);
}

// A new document in a frame. In the main frame it drops what was carried to the document before
// and, when the document is one of the program's own pages, gives it kTakeFunction, before any of
// its scripts runs (the page script takes the function at document start).
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  PageReplies* replies = replies_of(page);
  if (replies == nullptr) return;
  replies->main_frame = frame;
  replies->waiting.clear();
  if (!serves_answers(*replies)) return;

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  const auto page_id = static_cast<std::uintptr_t>(webkit_web_page_get_id(page));
  JSCValue* function = jsc_value_new_function(context, kTakeFunction, G_CALLBACK(&take),
                                              reinterpret_cast<gpointer>(page_id), nullptr, JSC_TYPE_VALUE, 2,
                                              JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* window = jsc_context_get_global_object(context);
  // Neither writable nor configurable nor enumerable: no later script can replace it.
  jsc_value_object_define_property_data(window, kTakeFunction, static_cast<JSCValuePropertyFlags>(0), function);
  g_object_unref(window);
  g_object_unref(function);
  g_object_unref(context);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kReplyMessage) != 0) return FALSE;
  PageReplies* replies = replies_of(page);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* files = webkit_user_message_get_fd_list(message);
  if (replies == nullptr || parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING) ||
      files == nullptr || g_unix_fd_list_get_length(files) != 1) {
    return TRUE;  // not the channel's: dropped
  }
  const std::string token(g_variant_get_string(parameters, nullptr));
  // The message keeps its own descriptor; this is a second one for as long as the answer waits.
  UniqueFd file(g_unix_fd_list_get(files, 0, nullptr));
  if (token.size() != kReplyTokenLength || !file || !serves_answers(*replies)) return TRUE;
  replies->waiting.try_emplace(token, std::move(file));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_set_data_full(G_OBJECT(page), kRepliesKey, new PageReplies(),
                         [](gpointer replies) { delete static_cast<PageReplies*>(replies); });
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_user_message), nullptr);
}

}  // namespace
}  // namespace vexa::shell::gtk::web_process

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  using namespace vexa::shell::gtk::web_process;
  the_extension = extension;
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(&on_window_object_cleared),
                   nullptr);
}
