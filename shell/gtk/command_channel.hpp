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
// own at idle priority, once the window has drawn its view after they came (or after a short
// bound, for a window that draws nothing): a page that has drawn its frame and its loading state
// before it asks for a command that runs on the main thread for a while gets that frame on the
// screen first, instead of a window that stands still until the reply.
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
  // Waits for the next draw of the view, then dispatches the waiting calls.
  void schedule();
  void stop_waiting_for_paint();
  static void painted(GdkFrameClock* clock, gpointer self);
  static gboolean paint_bound_passed(gpointer self);

  WindowHost& host_;
  const AppHooks& hooks_;
  std::deque<CommandCall> waiting_;  // read, not yet dispatched; oldest first
  guint dispatch_source_ = 0;        // the idle source that dispatches them, while there are any
  bool scheduled_ = false;           // a wait for a draw or the dispatch is under way
  GdkFrameClock* paint_clock_ = nullptr;  // the view's frame clock, while a draw is awaited
  gulong paint_handler_ = 0;
  guint paint_bound_source_ = 0;
};

}  // namespace vexa::shell::gtk
