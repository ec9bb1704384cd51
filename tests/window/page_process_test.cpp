// The window's page process (WebKit's web process, with the program's extension in it) in the real
// window with the real back end, under a virtual display: answers that the page never takes stay
// bounded, answers to a document that is gone are dropped with their files, and a page process
// that is killed is replaced by a new one that draws the start page again while the back end's
// work goes on.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/hooks.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/command_channel.hpp"
#include "shell/gtk/main_loop_queue.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/reply_carriage.hpp"
#include "shell/gtk/window_host.hpp"
#include "page_user.hpp"
#include "view_script.hpp"

namespace vexa::shell::gtk {
namespace {

namespace fs = std::filesystem;
using test::window::run_script;
using test::window::spin_until;

// The answers of the next calls of one command, kept from the page until the test lets them go,
// as a slow command keeps them: the command itself runs to its end at once. The answers come on
// the commands' tasks; hold() and release() are called on the main thread.
class HeldAnswers {
 public:
  void hold(std::string command, int calls) {
    command_ = std::move(command);
    remaining_ = calls;
  }

  bool dispatch(Host& host, CommandCall& call) {
    if (remaining_ == 0 || call.name != command_) return app::dispatch_command(host, call);
    --remaining_;
    auto page = std::make_shared<Responder>(std::move(call.responder));
    CommandCall aside{call.name, std::move(call.args), call.bytes_payload,
                      Responder([this, page](bool ok, std::string json) {
                        const std::lock_guard lock(mutex_);
                        held_.push_back(Held{page, ok, std::move(json)});
                      }),
                      call.repeated_keys};
    return app::dispatch_command(host, aside);
  }

  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
  }

  void release() {
    std::vector<Held> taken;
    {
      const std::lock_guard lock(mutex_);
      taken.swap(held_);
    }
    for (Held& held : taken) held.ok ? held.page->resolve(std::move(held.json)) : held.page->reject(std::move(held.json));
  }

 private:
  struct Held {
    std::shared_ptr<Responder> page;
    bool ok;
    std::string json;
  };
  std::string command_;
  int remaining_ = 0;
  mutable std::mutex mutex_;
  std::vector<Held> held_;
};

struct Window {
  MainLoopQueue queue;
  WindowHost host{queue};
  HeldAnswers held;
  AppHooks hooks{[this](Host& h, CommandCall& call) { return held.dispatch(h, call); }, app::setup_app_state};
  CommandChannel channel{host, hooks};
  AppContext context;
  MainWindow window;
  int loads_finished = 0;
};

Window* win = nullptr;

const test::window::UserOnPage& user() {
  static const test::window::UserOnPage on_page(win->window.view);
  return on_page;
}

// The first line of a file of /proc, or nothing when it cannot be read (its process has ended).
std::string first_line(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return {};
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  std::string text = read ? line : "";
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Every process below this one, by its parent in /proc.
std::vector<pid_t> descendants() {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = first_line("/proc/" + name + "/stat");
    // pid (name) state parent ...; the name may hold blanks and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> open{getpid()};
  while (!open.empty()) {
    const pid_t pid = open.back();
    open.pop_back();
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) {
      found.push_back(it->second);
      open.push_back(it->second);
    }
  }
  return found;
}

// The window's page process: WebKit's web process below this one (its name cut to 15 characters)
// that shows the window's page, or 0 while there is none.
pid_t page_process() {
  for (const pid_t pid : descendants()) {
    if (first_line("/proc/" + std::to_string(pid) + "/comm") == "WebKitWebProces") return pid;
  }
  return 0;
}

struct Descriptors {
  int open = 0;     // every open descriptor
  int answers = 0;  // the memory files of carried answers among them
};

Descriptors descriptors_of(pid_t pid) {
  Descriptors counted;
  std::error_code ec;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    ++counted.open;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with("/memfd:vexa-reply")) ++counted.answers;
  }
  return counted;
}

// Runs the main loop until everything that was posted to it so far has run: the answers that were
// handed over meanwhile have gone to the page process, and a script sent now reaches it after them.
void drain_main_loop_queue() {
  bool drained = false;
  win->queue.post([&drained] { drained = true; });
  ASSERT_TRUE(spin_until([&] { return drained; }));
}

// The front end has mounted in the current document.
bool front_end_mounted() {
  const test::window::ScriptResult mounted =
      run_script(win->window.view, "return document.querySelector('#__nuxt')?.childElementCount > 0", 5);
  return mounted.finished && mounted.error.empty() && mounted.json == "true";
}

void reload_and_wait() {
  const int loads = win->loads_finished;
  webkit_web_view_reload(win->window.view);
  ASSERT_TRUE(spin_until([&] { return win->loads_finished > loads; }));
  ASSERT_TRUE(spin_until(front_end_mounted));
}

class PageProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char folder[] = "/tmp/vexa-page-process-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    data_folder_ = folder;
    setenv("XDG_DATA_HOME", folder, 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";

    win = new Window();
    auto context = make_window_context(VEXA_BUILT_PROGRAM_FOLDER);
    ASSERT_TRUE(context) << context.error();
    win->context = std::move(*context);
    const auto ready = win->hooks.setup(win->host);
    ASSERT_TRUE(ready) << ready.error();
    win->window = create_main_window(win->context, win->channel);
    win->host.attach_view(win->window.view);
    g_signal_connect(win->window.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_FINISHED) ++win->loads_finished;
                     }),
                     nullptr);
    ASSERT_TRUE(spin_until([] { return win->loads_finished > 0; }));
    ASSERT_TRUE(spin_until(front_end_mounted));
  }

  static void TearDownTestSuite() {
    win->host.detach_view();
    gtk_widget_destroy(win->window.window);
    std::filesystem::remove_all(data_folder_);
  }

  static inline std::string data_folder_;
};

// A page script that asks for answers and never takes them (the host's own script takes each one
// as soon as it is in): 21,000 answers, more than the page process may hold descriptors. The page
// process lives on with no more than the bound of them waiting, the newest ones; the oldest are
// gone, and taking them gives nothing, as the host's script then says the answer was lost.
TEST_F(PageProcessTest, AnswersThatThePageNeverTakesStayBounded) {
  const pid_t pid = page_process();
  ASSERT_GT(pid, 0);
  const Descriptors before = descriptors_of(pid);

  constexpr int kAnswers = 21'000;
  EXPECT_EQ(user().page(R"JS(
    const post = (m) => window.webkit.messageHandlers.vexa.postMessage(m);
    const message = { kind: 'version', document: window.__VEXA_HOST_DOCUMENT__ };
    window.__tokens = [];
    for (let sent = 0; sent < )JS" + std::to_string(kAnswers) + R"JS(; sent += 500) {
      const answers = await Promise.all(Array.from({ length: 500 }, () => post(message)));
      window.__tokens.push(...answers.map((answer) => JSON.parse(answer).carried));
    }
    return window.__tokens.length)JS"),
            std::to_string(kAnswers));

  EXPECT_EQ(page_process(), pid) << "the page process was replaced";
  const Descriptors flooded = descriptors_of(pid);
  std::printf("page process descriptors: %d open (%d answers) before, %d open (%d answers) after %d untaken answers\n",
              before.open, before.answers, flooded.open, flooded.answers, kAnswers);
  EXPECT_LE(flooded.answers, static_cast<int>(kMaxWaitingAnswers));
  EXPECT_LE(flooded.open, before.open + static_cast<int>(kMaxWaitingAnswers) + 32);

  // The newest answers wait; the oldest were dropped.
  const std::string bound = std::to_string(kMaxWaitingAnswers);
  EXPECT_EQ(user().page("const take = window.__VEXA_HOST_TAKE__; const t = window.__tokens;"
                        "const got = (token) => take(token) instanceof Uint8Array;"
                        "return [got(t[0]), got(t[t.length - " + bound + " - 1]), t.slice(-" + bound + ").every(got)]"),
            "[false,false,true]");
  EXPECT_EQ(descriptors_of(pid).answers, 0);
  // The host's own object goes on working.
  EXPECT_EQ(user().page("return await window.__VEXA_HOST__.version()"), R"("0.1.0")");
}

// Answers on their way to a document while it is replaced (a reload) are dropped on arrival: ten
// reloads, each with twenty answers still to come to the earlier document, leave no file behind.
// The earlier document's calls are made on the channel itself, so that nothing of that document
// (its script lives on for a while after it is gone) asks for their answers.
TEST_F(PageProcessTest, AnswersToADocumentThatIsGoneAreDropped) {
  const pid_t pid = page_process();
  ASSERT_GT(pid, 0);
  for (int round = 0; round < 10; ++round) {
    win->held.hold("list_projects", 20);
    user().page("const message = { kind: 'invoke', cmd: 'list_projects', args: '{}', document: window.__VEXA_HOST_DOCUMENT__ };"
                "for (let i = 0; i < 20; i++) window.webkit.messageHandlers.vexa.postMessage(message)");
    ASSERT_TRUE(spin_until([] { return win->held.count() == 20; })) << "round " << round;
    reload_and_wait();
    win->held.release();
    drain_main_loop_queue();
    // The page process has had every answer once an answer sent after them has been taken.
    user().page("return await window.__VEXA_HOST__.version()");
  }
  EXPECT_EQ(page_process(), pid) << "the page process was replaced";
  EXPECT_EQ(descriptors_of(pid).answers, 0);
  EXPECT_EQ(user().page("return (await window.__VEXA_HOST__.invoke('list_projects')).length"), "0");
}

// `n` as the page shows counts: with en-US grouping.
std::string grouped(int n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

// Kills the page process (SIGKILL) and waits until a new one has drawn the start page again, with
// the sentence that tells the user what happened; prints how long that took from the kill.
::testing::AssertionResult kill_page_process_and_wait_for_start_page() {
  const pid_t pid = page_process();
  if (pid <= 0) return ::testing::AssertionFailure() << "no page process";
  const auto killed = std::chrono::steady_clock::now();
  if (kill(pid, SIGKILL) != 0) return ::testing::AssertionFailure() << "the page process could not be killed";
  const auto drawn_again = [] {
    const test::window::ScriptResult drawn = run_script(
        win->window.view,
        "if (!(document.querySelector('#__nuxt')?.childElementCount > 0)) return false;"
        "if (!document.body.innerText.includes('The page stopped and was loaded again')) return false;"
        "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));"
        "return true",
        5);
    return drawn.finished && drawn.error.empty() && drawn.json == "true";
  };
  // The 10 s are what a user waits before giving up on the window.
  if (!spin_until(drawn_again, 10)) return ::testing::AssertionFailure() << "the start page was not drawn again within 10 s";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("page process %d killed: the start page was drawn again after %.2f s\n", pid, seconds);
  const pid_t replaced = page_process();
  if (replaced <= 0 || replaced == pid) return ::testing::AssertionFailure() << "the page process was not replaced";
  return ::testing::AssertionSuccess();
}

// The page process killed (SIGKILL) on the connect page: the window loads the start page again in a
// new one, says so, and its commands work: the demo directory connects.
TEST_F(PageProcessTest, AKilledPageProcessIsReplacedAndItsPageWorks) {
  ASSERT_TRUE(user().at_path("/connect"));
  ASSERT_TRUE(user().shows("Connect to Active Directory"));
  ASSERT_TRUE(kill_page_process_and_wait_for_start_page());
  ASSERT_TRUE(user().shows("Connect to Active Directory"));
  // The mark of the start page loaded again is gone from the address once it has been said.
  EXPECT_TRUE(user().until("location.pathname === '/connect' && location.search === ''"));
  ASSERT_TRUE(user().click("Try with demo directory"));
  ASSERT_TRUE(user().shows("Connected to "));
  ASSERT_TRUE(user().click("Continue"));
  ASSERT_TRUE(user().at_path("/"));
}

// An apply of thousands of changes on the demo directory, the page process killed while it runs:
// the apply goes on; the run page of the new page shows it running with its progress, and then as
// applied, every change made.
TEST_F(PageProcessTest, AnApplyGoesOnWhenThePageProcessIsKilled) {
  // Every value of five attributes gathered into one group each: a change for nearly every user
  // and attribute.
  const std::string started = user().page(R"JS(
    const invoke = window.__VEXA_HOST__.invoke;
    await invoke('connect_demo');
    const project = await invoke('create_project', { name: 'MUSTER.TEST', connection:
        { server: '', port: null, transport: null, domain: 'MUSTER.TEST', username: '', baseDn: null } });
    const plan = await invoke('create_plan', { projectId: project.id, name: 'Normalization plan' });
    await invoke('read_directory', { projectId: project.id });
    for (const attribute of ['department', 'title', 'l', 'company', 'physicalDeliveryOfficeName']) {
      const overview = await invoke('attribute_overview', { projectId: project.id, planId: plan.id, attribute });
      await invoke('create_group', { planId: plan.id,
          draft: { attribute, sourceValues: overview.values.map((v) => v.value), targetValue: 'Normalised ' + attribute } });
    }
    const preview = await invoke('preview_plan', { planId: plan.id });
    localStorage.setItem('dql.projectId', project.id);
    localStorage.setItem('dql.planId', plan.id);
    window.__applying = invoke('apply_plan', { planId: plan.id, fingerprint: preview.fingerprint, confirmation: 'APPLY' });
    window.__applying.catch(() => {});
    return { projectId: project.id, total: preview.summary.totalChanges })JS");
  const std::string project = user().page("return " + started + ".projectId");
  const int total = std::stoi(user().page("return " + started + ".total"));
  ASSERT_GT(total, 4000);
  const std::string runs = "(await window.__VEXA_HOST__.invoke('list_runs', { projectId: " + project + " }))";

  // Under way: some changes made, most still to come.
  ASSERT_TRUE(user().until(runs + ".some((r) => r.status === 'inProgress' && r.counts.applied > 0)"));
  const std::string at_kill = user().page("return " + runs + "[0].counts.pending");
  ASSERT_TRUE(kill_page_process_and_wait_for_start_page());
  std::printf("the apply had %s of %d changes to go at the kill\n", at_kill.c_str(), total);
  ASSERT_GT(std::stoi(at_kill), 0);

  // Its run page, entered while it still runs: running, with its progress, and nothing offered.
  ASSERT_TRUE(user().until("location.pathname === '/' && location.search === ''"));
  ASSERT_TRUE(user().click("History & audit"));
  ASSERT_TRUE(user().until("__walk.row('#1')"));
  user().page("__walk.click(__walk.row('#1'))");
  ASSERT_TRUE(user().at_path("/history/1"));
  const std::string still_running = user().page("return " + runs + "[0].status === 'inProgress'");
  ASSERT_EQ(still_running, "true") << "the apply ended before its page was entered: too few changes to see it run";
  ASSERT_TRUE(user().shows("This run is being applied."));
  EXPECT_EQ(user().page("const offered = [...document.querySelectorAll('main header button')]"
                        "    .filter((b) => /^(Undo|Redo) run$/.test(__walk.text(b))).map((b) => !b.disabled);"
                        "return [__walk.hasText('This run is being applied.'), !!document.querySelector('main [role=\"progressbar\"]'),"
                        "        __walk.hasText('This run was cut off.'), offered]"),
            "[true,true,false,[false,false]]");

  // It finishes, every change made, and the page says so.
  ASSERT_TRUE(user().until(runs + "[0].status === 'applied'", 300));
  const std::string shown = "/Run #1\\s*Applied.*Changes\\s+" + grouped(total) + "\\s+Applied\\s+" + grouped(total) +
                            "\\s+Rolled back\\s+0\\s+Conflicts\\s+0\\s+Failed\\s+0/is"
                            ".test(document.querySelector('main')?.innerText ?? '')";
  EXPECT_TRUE(user().until(shown + " && !__walk.hasText('This run is being applied.')"));
  EXPECT_EQ(user().page("return __walk.hasText('This run was cut off.')"), "false");
  // Entered again, as applied.
  ASSERT_TRUE(user().click("History"));
  ASSERT_TRUE(user().at_path("/history"));
  ASSERT_TRUE(user().until("__walk.row('#1')"));
  user().page("__walk.click(__walk.row('#1'))");
  ASSERT_TRUE(user().at_path("/history/1"));
  EXPECT_TRUE(user().until(shown));
}

}  // namespace
}  // namespace vexa::shell::gtk
