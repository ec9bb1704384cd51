// The program's extension of WebKit's page process: keeps the answers that the command channel
// carried to the page's current document (shell/gtk/reply_carriage.hpp), within their bounds,
// until the page's script takes them.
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
#include <deque>
#include <string>
#include <string_view>

#include "shell/gtk/own_origin.hpp"
#include "shell/gtk/reply_carriage.hpp"
#include "shell/gtk/unique_fd.hpp"

namespace vexa::shell::gtk::web_process {
namespace {

// The largest answer handed to the page, far beyond any reply of the program (the preview of
// 100,000 users is about 18 MB): a typed array of the page is no longer than this.
constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{1} << 31;

// One answer carried to the page's current document and not taken yet.
struct WaitingAnswer {
  std::string token;
  UniqueFd file;
  std::uint64_t bytes = 0;
};

// What one page holds: its main frame, the identifier of the document it shows, and the answers
// carried to that document that have not been taken, oldest first, within the bounds of
// reply_carriage.hpp.
class PageReplies {
 public:
  WebKitFrame* main_frame = nullptr;  // not owned; WebKit keeps it while the page lives

  const std::string& document() const { return document_; }

  // A new document in the main frame: what was carried to the one before is gone.
  void start_document(std::string document) {
    document_ = std::move(document);
    waiting_.clear();
    waiting_bytes_ = 0;
  }

  void keep(WaitingAnswer answer) {
    waiting_bytes_ += answer.bytes;
    waiting_.push_back(std::move(answer));
    while (waiting_.size() > kMaxWaitingAnswers || (waiting_bytes_ > kMaxWaitingBytes && waiting_.size() > 1)) {
      waiting_bytes_ -= waiting_.front().bytes;
      waiting_.pop_front();
    }
  }

  // The file of `token`, given up; none when no answer waits under it.
  UniqueFd take(std::string_view token) {
    const auto found = std::ranges::find(waiting_, token, &WaitingAnswer::token);
    if (found == waiting_.end()) return {};
    UniqueFd file = std::move(found->file);
    waiting_bytes_ -= found->bytes;
    waiting_.erase(found);
    return file;
  }

 private:
  std::string document_;
  std::deque<WaitingAnswer> waiting_;
  std::uint64_t waiting_bytes_ = 0;
};

constexpr const char* kRepliesKey = "vexa-replies";

PageReplies* replies_of(WebKitWebPage* page) {
  return static_cast<PageReplies*>(g_object_get_data(G_OBJECT(page), kRepliesKey));
}

// Whom a take function serves: one document of one page. The function of a document that is gone
// (its script may still run for a while) takes nothing.
struct TakeScope {
  guint64 page_id;
  std::string document;
};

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
JSCValue* take(JSCValue* token, JSCValue* into, gpointer scope_data) {
  JSCContext* context = jsc_context_get_current();
  const auto& scope = *static_cast<const TakeScope*>(scope_data);
  WebKitWebPage* page = webkit_web_extension_get_page(the_extension, scope.page_id);
  PageReplies* replies = page != nullptr ? replies_of(page) : nullptr;
  if (replies == nullptr || replies->document() != scope.document || !serves_answers(*replies) ||
      !jsc_value_is_string(token)) {
    return jsc_value_new_null(context);
  }

  char* text = jsc_value_to_string(token);
  const UniqueFd file = replies->take(text);
  g_free(text);
  if (!file) return jsc_value_new_null(context);
  return bytes_of(context, file, into);
}

// Defines `name` on the global object of `context` as `value`: neither writable nor configurable
// nor enumerable, so that no later script can replace it.
void define_fixed_global(JSCContext* context, const char* name, JSCValue* value) {
  JSCValue* window = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(window, name, static_cast<JSCValuePropertyFlags>(0), value);
  g_object_unref(window);
}

// A new document in a frame. In the main frame it gives the document its identifier and drops
// what was carried to the document before, and when the document is one of the program's own
// pages it gives it kTakeFunction and kDocumentGlobal, before any of its scripts runs (the page
// script takes both at document start).
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  PageReplies* replies = replies_of(page);
  if (replies == nullptr) return;
  replies->main_frame = frame;
  char* document = g_uuid_string_random();
  replies->start_document(document);
  g_free(document);
  if (!serves_answers(*replies)) return;

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* scope = new TakeScope{webkit_web_page_get_id(page), replies->document()};
  JSCValue* function = jsc_value_new_function(
      context, kTakeFunction, G_CALLBACK(&take), scope, [](gpointer data) { delete static_cast<TakeScope*>(data); },
      JSC_TYPE_VALUE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  define_fixed_global(context, kTakeFunction, function);
  g_object_unref(function);
  JSCValue* identifier = jsc_value_new_string(context, replies->document().c_str());
  define_fixed_global(context, kDocumentGlobal, identifier);
  g_object_unref(identifier);
  g_object_unref(context);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kReplyMessage) != 0) return FALSE;
  PageReplies* replies = replies_of(page);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* files = webkit_user_message_get_fd_list(message);
  if (replies == nullptr || parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)")) ||
      files == nullptr || g_unix_fd_list_get_length(files) != 1) {
    return TRUE;  // not the channel's: dropped
  }
  const char* token = nullptr;
  const char* document = nullptr;
  g_variant_get(parameters, "(&s&s)", &token, &document);
  // An answer for a document that is gone, or for none, has no one to take it: the message's
  // descriptor closes with the message.
  if (std::strlen(token) != kReplyTokenLength || document != replies->document() || !serves_answers(*replies)) {
    return TRUE;
  }
  // The message keeps its own descriptor; this is a second one for as long as the answer waits.
  UniqueFd file(g_unix_fd_list_get(files, 0, nullptr));
  struct stat status{};
  if (!file || ::fstat(file.get(), &status) != 0 || status.st_size <= 0) return TRUE;
  replies->keep(WaitingAnswer{token, std::move(file), static_cast<std::uint64_t>(status.st_size)});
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
