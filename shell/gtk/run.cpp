#include "shell/gtk/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "core/storage/folder_lock.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/app_identity.hpp"
#include "shell/gtk/automation.hpp"
#include "shell/gtk/command_channel.hpp"
#include "shell/gtk/main_loop_queue.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/message_dialog.hpp"
#include "shell/gtk/running_copy.hpp"
#include "shell/gtk/window_host.hpp"

namespace vexa::shell::gtk {
namespace {

void print_error(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }

// Everything that lives as long as the main loop runs. Main thread only, except the queue and
// the host's thread-safe members.
struct Application {
  Application(AppHooks app_hooks, AppContext app_context)
      : hooks(std::move(app_hooks)), context(std::move(app_context)) {}

  const AppHooks hooks;
  AppContext context;
  MainLoopQueue queue;
  WindowHost host{queue};
  CommandChannel channel{host, hooks};
  MainWindow window;
  int exit_status = 0;
};

void on_window_destroyed(GtkWidget*, gpointer data) {
  static_cast<Application*>(data)->host.detach_view();
  gtk_main_quit();
}

// A second start on a data folder that a running copy holds, from a menu say, where no one sees
// standard error: the running copy's window comes to the front, where the desktop allows it, and
// the text shows in a dialog of this copy's own, which ends the start when it is closed.
void tell_already_running(const AppContext& context, const std::string& text) {
  if (const auto data_dir = resolve_app_data_dir()) raise_running_copy(*data_dir);
  show_message_dialog(context, text);
}

// The loop's first piece of work: the window, then the setup hook. Page messages can only be
// handled after this returns, so no command runs before the setup step has finished.
gboolean start(gpointer data) {
  auto& app = *static_cast<Application*>(data);
  app.window = create_main_window(app.context, app.channel);
  app.host.attach_view(app.window.view);
  g_signal_connect(app.window.window, "destroy", G_CALLBACK(&on_window_destroyed), &app);

  if (auto ready = app.hooks.setup(app.host); !ready) {
    print_error(fmt::format("Failed to setup app: error encountered during setup hook: {}", ready.error()));
    app.exit_status = EXIT_FAILURE;
    gtk_widget_destroy(app.window.window);
    if (ready.error() == core::storage::kAlreadyRunningText) tell_already_running(app.context, ready.error());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

int run(const AppHooks& hooks, std::span<char* const> arguments) {
  auto context = make_window_context();
  if (!context) {
    print_error(context.error());
    return EXIT_FAILURE;
  }
  context->automation = automation_requested(arguments);

  const std::string program(kProgramName);
  const std::string product(kProductName);
  g_set_prgname(program.c_str());
  g_set_application_name(product.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    print_error(fmt::format("error while running {}: cannot open display: {}", product,
                            display != nullptr ? display : "DISPLAY is not set"));
    return EXIT_FAILURE;
  }
  // The window's class is the program's name as it stands (GTK's start capitalises it): the name
  // that the desktop entry gives as StartupWMClass, and the same that the window carries on
  // Wayland as its app id (the program's name), so that a dock finds the window's entry either way.
  gdk_set_program_class(program.c_str());

  // Never destroyed: the process ends below while tasks may still hold the host.
  auto* app = new Application(hooks, std::move(*context));
  g_idle_add_full(G_PRIORITY_HIGH, &start, app, nullptr);
  gtk_main();

  // The program has no shut-down step: a task still running (a directory operation, a connect
  // waiting for its time limit) is cut off as if the process were killed; every change that it
  // had recorded is already committed.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(app->exit_status);
}

}  // namespace vexa::shell::gtk
