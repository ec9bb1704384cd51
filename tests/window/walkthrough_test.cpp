// The program used as a new user would, in the real window with the real back end under a virtual
// display: the demo directory, a first read, one normalisation group, the review, the apply, the
// run's details and its rollback. Every step acts on the page as a user does (clicks, typing,
// Ctrl+click) and waits for what the user would see. Screenshots of the grouping page, the review
// page and the run details page are kept in the folder given by VEXA_WALKTHROUGH_SHOTS.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "app/hooks.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/command_channel.hpp"
#include "shell/gtk/main_loop_queue.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/window_host.hpp"
#include "page_user.hpp"
#include "view_script.hpp"

namespace vexa::shell::gtk {
namespace {

namespace fs = std::filesystem;
using test::window::spin_until;

struct Walkthrough {
  MainLoopQueue queue;
  WindowHost host{queue};
  AppHooks hooks = app::app_hooks();
  CommandChannel channel{host, hooks};
  AppContext context;
  MainWindow window;
  bool loaded = false;
};

Walkthrough* walk = nullptr;

// The user of the walkthrough's window.
const test::window::UserOnPage& user() {
  static const test::window::UserOnPage on_page(walk->window.view);
  return on_page;
}

GdkPixbuf* capture_window() {
  while (gtk_events_pending()) gtk_main_iteration();
  GdkWindow* gdk = gtk_widget_get_window(walk->window.window);
  return gdk != nullptr
             ? gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk))
             : nullptr;
}

bool same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
  if (a == nullptr || b == nullptr) return false;
  gsize a_length = 0;
  gsize b_length = 0;
  const guint8* a_pixels = gdk_pixbuf_read_pixels(a);
  const guint8* b_pixels = gdk_pixbuf_read_pixels(b);
  a_length = gdk_pixbuf_get_byte_length(a);
  b_length = gdk_pixbuf_get_byte_length(b);
  return a_length == b_length && std::equal(a_pixels, a_pixels + a_length, b_pixels);
}

// A screenshot of the window as it is on the screen, once the page has drawn its last change:
// the web process paints on its own, so the window is captured until two captures a moment
// apart agree.
void screenshot(const std::string& name) {
  const char* folder = std::getenv("VEXA_WALKTHROUGH_SHOTS");
  if (folder == nullptr) return;
  user().page("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  GdkPixbuf* shot = capture_window();
  for (int attempt = 0; attempt < 50; ++attempt) {
    bool waited = false;
    g_timeout_add(100, [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &waited);
    spin_until([&] { return waited; });
    GdkPixbuf* next = capture_window();
    const bool settled = same_pixels(shot, next);
    if (shot != nullptr) g_object_unref(shot);
    shot = next;
    if (settled) break;
  }
  ASSERT_NE(shot, nullptr);
  GError* error = nullptr;
  const std::string path = (fs::path(folder) / name).string();
  const gboolean saved = gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr);
  g_object_unref(shot);
  ASSERT_TRUE(saved) << (error != nullptr ? error->message : "");
}

class WalkthroughTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char folder[] = "/tmp/vexa-walkthrough-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    data_folder_ = folder;
    setenv("XDG_DATA_HOME", folder, 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";

    walk = new Walkthrough();
    auto context = make_window_context(VEXA_BUILT_PROGRAM_FOLDER);
    ASSERT_TRUE(context) << context.error();
    walk->context = std::move(*context);
    const auto ready = walk->hooks.setup(walk->host);
    ASSERT_TRUE(ready) << ready.error();
    walk->window = create_main_window(walk->context, walk->channel);
    walk->host.attach_view(walk->window.view);
    g_signal_connect(walk->window.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_FINISHED) walk->loaded = true;
                     }),
                     nullptr);
    ASSERT_TRUE(spin_until([] { return walk->loaded; }));
  }

  static void TearDownTestSuite() {
    walk->host.detach_view();
    gtk_widget_destroy(walk->window.window);
    std::filesystem::remove_all(data_folder_);
  }

  static inline std::string data_folder_;
};

TEST_F(WalkthroughTest, DemoReadGroupReviewApplyHistoryRollback) {
  ASSERT_TRUE(user().until("document.querySelector('#__nuxt')?.childElementCount > 0"));

  // A first start: the connect page; the demo directory; on to the dashboard.
  ASSERT_TRUE(user().at_path("/connect"));
  ASSERT_TRUE(user().shows("Connect to Active Directory"));
  ASSERT_TRUE(user().click("Try with demo directory"));
  ASSERT_TRUE(user().shows("Connected to "));
  ASSERT_TRUE(user().click("Continue"));
  ASSERT_TRUE(user().at_path("/"));

  // The first read.
  ASSERT_TRUE(user().click("Read directory"));
  ASSERT_TRUE(user().shows("1,200 users loaded. Nothing was changed."));
  ASSERT_TRUE(user().click("Read again"));  // the button has changed its label; reading again is harmless
  ASSERT_TRUE(user().shows("Directory read"));

  // The department values, one group of two misspellings.
  ASSERT_TRUE(user().click("Department"));
  ASSERT_TRUE(user().at_path("/attributes/department"));
  ASSERT_TRUE(user().until("__walk.row('Vertieb') || __walk.row('Verkauf')"));
  screenshot("window-grouping.png");
  ASSERT_TRUE(user().until("document.querySelector('input[placeholder^=\"Search values\"]')"));
  user().page("__walk.type(document.querySelector('input[placeholder^=\"Search values\"]'), 'Ver')");
  ASSERT_TRUE(user().until("__walk.row('Vertieb') && __walk.row('Verkauf')"));
  user().page("__walk.click(__walk.row('Vertieb'), { ctrlKey: true })");
  user().page("__walk.click(__walk.row('Verkauf'), { ctrlKey: true })");
  ASSERT_TRUE(user().shows("2 selected"));
  ASSERT_TRUE(user().click("Group selected"));
  ASSERT_TRUE(user().until("document.querySelector('#group-target')"));
  user().page("__walk.type(document.querySelector('#group-target'), 'Vertrieb')");
  ASSERT_TRUE(user().click("Create group", "__walk.dialog()"));
  ASSERT_TRUE(user().until("!__walk.dialog()"));
  ASSERT_TRUE(user().shows("Select values to group them."));

  // The review of the planned changes, then the apply.
  ASSERT_TRUE(user().click("Review & apply"));
  ASSERT_TRUE(user().at_path("/preview"));
  ASSERT_TRUE(user().shows("Normalization preview"));
  ASSERT_TRUE(user().until("__walk.row('Vertrieb')"));
  screenshot("window-review.png");
  ASSERT_TRUE(user().click("Apply "));
  ASSERT_TRUE(user().until("__walk.dialog()"));
  if (user().page("return !!document.querySelector('#apply-confirm')") == "true") {
    user().page("__walk.type(document.querySelector('#apply-confirm'), 'APPLY')");
  }
  ASSERT_TRUE(user().click("Apply ", "__walk.dialog()"));

  // The run's details: every change applied.
  ASSERT_TRUE(user().until("/^\\/history\\/\\d+$/.test(location.pathname)"));
  ASSERT_TRUE(user().shows("Run #1"));
  ASSERT_TRUE(user().until("__walk.row('Vertrieb')"));
  screenshot("window-run-details.png");
  ASSERT_TRUE(user().until("/Changes\\s+(\\d+)\\s+Applied\\s+\\1\\s+Rolled back\\s+0\\s+Conflicts\\s+0\\s+Failed\\s+0/i"
                    ".test(document.querySelector('main').innerText)"));
  // The run's count, as the page shows it.
  const std::string changes = user().page("return Number(/Changes\\s+(\\d+)/i.exec(document.querySelector('main').innerText)[1])");
  EXPECT_NE(changes, "0");

  // The history lists it; its rollback restores the old values.
  ASSERT_TRUE(user().click("History & audit"));
  ASSERT_TRUE(user().at_path("/history"));
  ASSERT_TRUE(user().until("__walk.row('#1')"));
  user().page("__walk.click(__walk.row('#1'))");
  ASSERT_TRUE(user().at_path("/history/1"));
  ASSERT_TRUE(user().click("Undo run"));
  ASSERT_TRUE(user().until("__walk.dialog()"));
  ASSERT_TRUE(user().click("Undo run", "__walk.dialog()"));
  ASSERT_TRUE(user().shows("Rollback run #1"));
  ASSERT_TRUE(user().until("!__walk.dialog()"));
  // Every change of the run is rolled back, and the re-read snapshot has the old spellings again.
  ASSERT_TRUE(user().until("/Changes\\s+(\\d+)\\s+Applied\\s+0\\s+Rolled back\\s+\\1\\s+Conflicts\\s+0\\s+Failed\\s+0/i"
                    ".test(document.querySelector('main').innerText)"));
  // (The re-read after the rollback runs on after the dialog has closed.)
  EXPECT_TRUE(user().until("(await window.__VEXA_HOST__.invoke('users_with_values', {projectId: "
                    "localStorage.getItem('dql.projectId'), attribute: 'department', values: ['Vertieb', 'Verkauf']}))"
                    ".length === " + changes));
}

}  // namespace
}  // namespace vexa::shell::gtk
