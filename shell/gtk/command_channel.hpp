#pragma once
// The page's command channel: the script-message handler "vexa" (with reply) of the view's
// content manager. Each message is an invoke of a command or the version query (see
// shell/page/host.js); every message gets exactly one answer, the JSON text of an envelope
// {"ok":true,"value":…} or {"ok":false,"error":…}, sent from the main thread whenever the
// command's responder answers, from whichever thread.
//
// All members are used on the main thread only.

#include <webkit2/webkit2.h>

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

  // Registers the handler on `manager`; the channel must outlive the manager's use of it.
  void attach(WebKitUserContentManager* manager);

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);

  WindowHost& host_;
  const AppHooks& hooks_;
};

}  // namespace vexa::shell::gtk
