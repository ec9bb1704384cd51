#pragma once
// The page's command channel: the script-message handler "vexa" (with reply) of the view's
// content manager. Each message is an invoke of a command or the version query (see
// shell/page/host.js); every message gets exactly one answer, an envelope {"ok":true,"value":…}
// or {"ok":false,"error":…}, sent from the main thread whenever the command's responder answers,
// from whichever thread. The envelope's bytes are carried to the page beside the script message's
// answer, which is only {"carried":"<token>"} (reply_carriage.hpp); an answer that cannot be
// carried is the rejection envelope itself, with the reason.
//
// Commands are dispatched in the order in which they came, each in a main-loop iteration of its
// own at idle priority, after the window's pending redraws. Dispatching only starts a command's
// task (no command body runs on this thread), so the window goes on drawing while it runs.
//
// All members are used on the main thread only.

#include <webkit2/webkit2.h>

#include <deque>

#include "shell/gtk/window_host.hpp"
#include "shell/host.hpp"

namespace vexa::shell::gtk {

inline constexpr const char* kChannelName = "vexa";

class CommandChannel {
 public:
  // `host` and `hooks` must outlive the channel.
  CommandChannel(WindowHost& host, const AppHooks& hooks) : host_(host), hooks_(hooks) {}
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;
  // Calls that have not been dispatched yet are rejected.
  ~CommandChannel();

  // Registers the handler on `manager`; the channel must outlive the manager's use of it.
  void attach(WebKitUserContentManager* manager);

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);
  static gboolean dispatch_next(gpointer self);
  // Dispatches the waiting calls from the main loop's idle time.
  void schedule();

  WindowHost& host_;
  const AppHooks& hooks_;
  std::deque<CommandCall> waiting_;  // read, not yet dispatched; oldest first
  guint dispatch_source_ = 0;        // the idle source that dispatches them, while there are any
};

}  // namespace vexa::shell::gtk
