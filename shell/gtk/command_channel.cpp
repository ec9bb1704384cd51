#include "shell/gtk/command_channel.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/model/ids.hpp"
#include "core/model/json_message.hpp"
#include "core/model/json_wipe.hpp"
#include "core/model/secret_text.hpp"
#include "shell/gtk/fatal.hpp"
#include "shell/gtk/handle.hpp"
#include "shell/gtk/reply_carrier.hpp"

namespace vexa::shell::gtk {
namespace {

// A rejection by the shell itself: a plain JSON string, like the driver's.
std::string shell_rejection(std::string_view text) {
  return json_text(nlohmann::json(text));
}

// The answer of one message, kept until the call's responder answers. Created, used and
// destroyed on the main thread only: neither JavaScriptCore values nor WebKit's reply may leave
// it, so worker threads only ever hand over the answer's bytes, already written for the page.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, WindowHost& host)
      : reply_(webkit_script_message_reply_ref(reply)), context_(add_ref(context)), host_(host) {}

  // The page's document that sent the message, as the message names it; the answer is for it.
  void set_document(std::string document) { document_ = std::move(document); }

  void answer(std::expected<CarriedReply, std::string> carried) {
    if (!carried) {
      // The answer itself cannot reach the page; its call is still answered, with the reason.
      const std::string reason = shell_rejection("the answer could not reach the page: " + carried.error());
      return return_text(fmt::format(R"({{"ok":false,"error":{}}})", reason));
    }
    // The file goes first: the page asks for it as soon as it has the token.
    const std::string token = core::new_id();
    if (WebKitWebView* view = host_.view()) std::move(*carried).send(view, token, document_);
    return_text(fmt::format(R"({{"carried":"{}"}})", token));
  }

 private:
  void return_text(const std::string& text) {
    GObjectRef<JSCValue> value(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
  }

  ScriptReplyRef reply_;
  GObjectRef<JSCContext> context_;
  WindowHost& host_;
  std::string document_;
};

// The member "document" of a message: the identifier that the page's process gave the document
// that sent it (a UUID text, reply_carriage.hpp), or the empty text when the message names none.
// Anything else names no document either, and the answer is then dropped by the page's process.
// Read from the message itself, so that a message that cannot be read as JSON gets its answer too.
std::string document_of(JSCValue* message) {
  if (!jsc_value_is_object(message)) return {};
  const GObjectRef<JSCValue> member(jsc_value_object_get_property(message, "document"));
  if (!member || !jsc_value_is_string(member.get())) return {};
  const GCharOwner text(jsc_value_to_string(member.get()));
  const std::string_view id(text ? text.get() : "");
  const bool identifier = id.size() == 36 && std::ranges::all_of(id, [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  return identifier ? std::string(id) : std::string();
}

Responder::Deliver deliver_on_main_loop(MainLoopQueue& queue, std::shared_ptr<PendingReply> pending) {
  return [&queue, pending = std::move(pending)](bool ok, std::string json) mutable {
    // The texts come from the back end's JSON writer or from the shell's json_text; the page
    // parses what arrives, and only the outline is checked here, which costs nothing at any size.
    if (!has_json_outline(json)) fatal("a command answered with a text that is not JSON");
    // Written on the answering thread, which may be a task's: the main thread only sends it.
    std::expected<CarriedReply, std::string> carried = CarriedReply::write(ok, json);
    json = std::string();
    // Moved out of the callback, so that the callback's own copy, which dies on the answering
    // thread, holds nothing: the last reference always goes on the main thread.
    queue.post([pending = std::move(pending), carried = std::move(carried)]() mutable {
      pending->answer(std::move(carried));
    });
  };
}

}  // namespace

void CommandChannel::attach(WebKitUserContentManager* manager) {
  // Connected before the registration, so that no message can arrive unhandled.
  g_signal_connect(manager, fmt::format("script-message-with-reply-received::{}", kChannelName).c_str(),
                   G_CALLBACK(&CommandChannel::on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannelName, nullptr)) {
    fatal("the command channel could not be registered");
  }
}

gboolean CommandChannel::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
  static_cast<CommandChannel*>(self)->handle(value, reply);
  // A message may have held a password; the frames of its handling are gone, not their bytes.
  core::model::wipe_stack_below();
  return TRUE;  // answered, now or later, by the responder
}

void CommandChannel::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), host_);
  pending->set_document(document_of(value));
  Responder responder(deliver_on_main_loop(host_.queue(), std::move(pending)));

  // A message may carry a password (connect_directory): its text is wiped before it is freed,
  // and the reader leaves no copy of its own.
  const WipedGCharOwner text(jsc_value_to_json(value, 0));
  core::model::JsonMessage parsed;
  if (text) parsed = core::model::read_json_message(text.get());
  nlohmann::json& message = parsed.value;
  const core::model::WipeJsonTextsOnExit wipe_message(message);
  if (parsed.problem == core::model::JsonMessage::Problem::TooDeep ||
      parsed.problem == core::model::JsonMessage::Problem::TooManyRepeats) {
    return responder.reject(shell_rejection(core::model::refusal_text(parsed.problem, "message")));
  }
  if (!message.is_object()) return responder.reject(shell_rejection("the message is not a JSON object"));

  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) {
    return responder.reject(shell_rejection("the message has no \"kind\" text"));
  }
  if (*kind == "version") return responder.resolve(nlohmann::json(kAppVersion).dump());
  if (*kind != "invoke") return responder.reject(shell_rejection("the message's \"kind\" is unknown"));

  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    return responder.reject(shell_rejection("the message has no \"cmd\" text"));
  }
  // The arguments come as the JSON text that the page script made of them (shell/page/host.js),
  // read here as the driver reads its lines; they may hold a password, as the message does.
  nlohmann::json args = nlohmann::json::object();
  std::vector<std::string> repeated_keys;
  if (const auto a = message.find("args"); a != message.end() && !a->is_null()) {
    if (!a->is_string()) return responder.reject(shell_rejection("\"args\" is not a JSON text"));
    // The message's own object counts as the first level of the nesting bound, as before.
    core::model::JsonMessage read =
        core::model::read_json_message(a->get_ref<const std::string&>(), core::model::kMaxJsonNesting - 1);
    const core::model::WipeJsonTextsOnExit wipe_read(read.value);
    if (read.problem == core::model::JsonMessage::Problem::NotJson) {
      return responder.reject(shell_rejection("\"args\" is not JSON"));
    }
    if (read.problem != core::model::JsonMessage::Problem::None) {
      return responder.reject(shell_rejection(core::model::refusal_text(read.problem, "message")));
    }
    if (!read.value.is_object()) return responder.reject(shell_rejection("\"args\" is not a JSON object"));
    args = std::move(read.value);
    repeated_keys = std::move(read.repeated_keys);
  }

  waiting_.push_back(
      CommandCall{cmd->get<std::string>(), std::move(args), false, std::move(responder), std::move(repeated_keys)});
  schedule();
}

void CommandChannel::schedule() {
  if (dispatch_source_ != 0) return;
  dispatch_source_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &CommandChannel::dispatch_next, this, nullptr);
}

gboolean CommandChannel::dispatch_next(gpointer self) {
  auto& channel = *static_cast<CommandChannel*>(self);
  CommandCall call = std::move(channel.waiting_.front());
  channel.waiting_.pop_front();
  const bool more = !channel.waiting_.empty();
  if (!more) channel.dispatch_source_ = 0;
  {
    const core::model::WipeJsonTextsOnExit wipe_args(call.args);
    if (!channel.hooks_.dispatch(channel.host_, call)) call.responder.reject(command_not_found(call.name));
  }
  // A call may have held a password; the frames of its dispatch are gone, not their bytes.
  core::model::wipe_stack_below();
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

CommandChannel::~CommandChannel() {
  if (dispatch_source_ != 0) g_source_remove(dispatch_source_);
  for (CommandCall& call : waiting_) {
    const core::model::WipeJsonTextsOnExit wipe_args(call.args);
    call.responder.reject(shell_rejection("the window was closed before the command ran"));
  }
}

}  // namespace vexa::shell::gtk
