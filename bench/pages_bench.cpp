// The pages at 100,000 users as a user meets them, in the real window (GTK + WebKitGTK, the real
// back end behind the window's own command channel) under the virtual display: from a click in the
// navigation to the first drawn rows of the review page (61,251 changes), of the department page
// (5,000 values) and of the details of a run of 5,000 changes; a keystroke in the review page's
// user filter and a click on its "User" header, each until the rows are drawn.
//
//   vexa-bench-pages SNAPSHOT_WORK WORK [ROUNDS]
//
// SNAPSHOT_WORK is the folder that `vexa-bench-snapshot prepare` filled; its data folder is copied
// to WORK, where a run of 5,000 changes is created and applied to the demo-like directory that the
// snapshot was read from. That directory stays connected while the window runs. (The sizes are the
// full scale's, scale.hpp; the snapshot must have been prepared at the same scale.)
//
// The window is the program's: its context is made as the program's start makes it, with the
// extension of the page process found beside the program in the build folder.
//
// The floor of a page is its command answered through the same window and host, its reply parsed
// in the page and nothing drawn; of the keystroke and the sort, the same filter or sort over the
// parsed reply in the page, nothing drawn. The review page is also set against preview_plan
// through vexa-orrin-driver (on a copy of the same data folder): its answer line read whole, plus
// the page's parse of that reply. The carriage of a reply is the time of its command through the
// window, less the time from its dispatch to the back end's answer and less the page's parse.
// Every time is taken in the page (performance.now()): a figure ends after the frame in which its
// rows are in the document has been drawn (the first task after that frame's animation callback). Beside each figure: the longest interval between two
// frames of the page after the click, and the longest stall of the window's main loop (the one
// thread that takes commands, runs the synchronous ones and puts the page's frames on screen).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/connection.hpp"
#include "app/hooks.hpp"
#include "app/state.hpp"
#include "bench/support/bench_host.hpp"
#include "bench/support/measure.hpp"
#include "bench/support/outcome.hpp"
#include "bench/support/report.hpp"
#include "bench/support/scale.hpp"
#include "bench/support/scaled_directory.hpp"
#include "bench/support/snapshot_facts.hpp"
#include "bench/support/spread_run.hpp"
#include "core/ad/mock/mock_directory.hpp"
#include "core/changes/database_access.hpp"
#include "core/changes/executor.hpp"
#include "core/changes/runs_store.hpp"
#include "core/model/try.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/command_channel.hpp"
#include "shell/gtk/main_loop_queue.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/window_host.hpp"
#include "tests/window/view_script.hpp"

namespace vexa::bench {
namespace {

namespace fs = std::filesystem;
namespace changes = core::changes;
using nlohmann::json;

constexpr std::size_t kDefaultRounds = 5;
constexpr double kPageGoal = 2.0;            // a page's first rows within this many floors
constexpr double kInteractionGoal = 0.100;   // a keystroke, a sort click: seconds to the drawn rows
constexpr double kFrameGoal = 0.100;         // no longer interval without a frame, no longer stall
constexpr double kFrameShownGoal = 0.100;    // the page frame and its loading state after the click
constexpr double kCarriageGoal = 0.150;      // a reply of the preview from the back end to the page

// Page-side helpers, defined once in the page. `measure(act, ready, early)` runs `act` and then
// looks at every frame until `ready()` holds in one; it resolves after that frame is drawn with the
// milliseconds since `act`, the longest interval between two frames, and when `early()` first held.
constexpr const char* kPageHelpers = R"JS(
window.__bench = {
  visible(el) { return !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length); },
  text(el) { return (el.innerText ?? el.textContent ?? '').replace(/\s+/g, ' ').trim(); },
  control(name) {
    const all = [...document.querySelectorAll('button, a, [role="tab"]')].filter((e) => this.visible(e));
    return all.find((e) => this.text(e) === name) ?? all.find((e) => this.text(e).startsWith(name)) ?? null;
  },
  click(el) {
    for (const type of ['mousedown', 'mouseup', 'click']) {
      el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window, button: 0 }));
    }
  },
  type(el, value) {
    el.focus();
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  },
  drawnRows() { return document.querySelectorAll('[role="rowgroup"] > div > [role="row"]').length; },
  firstCell() {
    const cell = document.querySelector('[role="rowgroup"] > div > [role="row"] [role="cell"]');
    return cell ? this.text(cell) : null;
  },
  hasText(text) { return document.body.innerText.includes(text); },
  // The review page's "Showing N of M changes" as [N, M], read from the document's text (without
  // the layout that reading the drawn text of the whole page takes), or null.
  shownCounts() {
    const found = /Showing ([\d,]+) of ([\d,]+) changes/.exec(document.querySelector('main')?.textContent ?? '');
    return found ? [Number(found[1].replaceAll(',', '')), Number(found[2].replaceAll(',', ''))] : null;
  },
  // Times are also given since the epoch (`…At`), to be set against the window's own draws.
  async measure(act, ready, early = () => true) {
    const epoch = (t) => performance.timeOrigin + t;
    const start = performance.now();
    let last = start;
    let gap = 0;
    let shown = null;
    act();
    await new Promise((resolve) => {
      const tick = () => {
        const now = performance.now();
        gap = Math.max(gap, now - last);
        last = now;
        if (shown === null && early()) setTimeout(() => { shown = performance.now(); }, 0);
        if (ready()) setTimeout(resolve, 0);
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const end = performance.now();
    shown = shown ?? end;
    return { ms: end - start, gap: Math.max(gap, end - last), shown: shown - start,
             startAt: epoch(start), shownAt: epoch(shown), endAt: epoch(end) };
  },
  // Until `ready()` holds in a frame, without measuring: the steps between the measured ones.
  async until(ready, bound = 120000) {
    const start = performance.now();
    while (!ready()) {
      if (performance.now() - start > bound) throw new Error('never held: ' + ready);
      await new Promise((r) => requestAnimationFrame(r));
    }
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  },
  // The review page's user filter, as filterPlannedChanges applies it.
  userFilter(changes, typed) {
    const needle = typed.trim().toLowerCase();
    return changes.filter((c) => `${c.displayName} ${c.accountName}`.toLowerCase().includes(needle));
  },
  // The "User" column sorted ascending, as the table library's text sorting compares.
  userSort(changes) {
    const key = (c) => c.displayName.toLowerCase();
    return changes.slice().sort((a, b) => { const x = key(a), y = key(b); return x === y ? 0 : x > y ? 1 : -1; });
  },
};
return true
)JS";

std::string js_text(const std::string& text) { return json(text).dump(); }

// How long the back end took for the last call of each command, from its dispatch by the
// window's channel to its responder's answer, and how many calls it has not answered yet: the
// hooks of the program, with every call's responder wrapped. Answers may come on any thread.
class AnswerTimes {
 public:
  shell::AppHooks wrap(shell::AppHooks hooks) {
    hooks.dispatch = [this, inner = std::move(hooks.dispatch)](shell::Host& host, shell::CommandCall& call) {
      const auto dispatched = std::chrono::steady_clock::now();
      auto answer = std::make_shared<shell::Responder>(std::move(call.responder));
      ++unanswered_;
      shell::Responder noted([this, name = call.name, dispatched, answer](bool ok, std::string text) {
        note(name, std::chrono::steady_clock::now() - dispatched);
        --unanswered_;
        ok ? answer->resolve(std::move(text)) : answer->reject(std::move(text));
      });
      shell::CommandCall timed{call.name, std::move(call.args), call.bytes_payload, std::move(noted),
                               std::move(call.repeated_keys)};
      if (!inner(host, timed)) timed.responder.reject(shell::command_not_found(timed.name));
      return true;
    };
    return hooks;
  }

  // Seconds of the last answered call of `command`.
  Outcome<double> last(const std::string& command) const {
    std::lock_guard lock(mutex_);
    const auto found = seconds_.find(command);
    if (found == seconds_.end()) return failure(fmt::format("{} was never answered", command));
    return found->second;
  }

  // No call is being worked on in the back end.
  bool idle() const { return unanswered_.load() == 0; }

 private:
  void note(const std::string& command, std::chrono::steady_clock::duration taken) {
    std::lock_guard lock(mutex_);
    seconds_[command] = std::chrono::duration<double>(taken).count();
  }

  mutable std::mutex mutex_;
  std::map<std::string, double> seconds_;
  std::atomic<int> unanswered_{0};
};

// The window with the real back end, as the program builds it; its context comes from
// make_window_context.
struct Window {
  shell::gtk::MainLoopQueue queue;
  shell::gtk::WindowHost host{queue};
  AnswerTimes answers;
  shell::AppHooks hooks = answers.wrap(app::app_hooks());
  shell::gtk::CommandChannel channel{host, hooks};
  shell::gtk::AppContext context;
  shell::gtk::MainWindow window;
  bool loaded = false;
};

// The longest stall of the window's main loop while it is watched: a timer that asks to run every
// millisecond notes the longest interval between its runs.
class StallWatch {
 public:
  StallWatch() : source_(g_timeout_add_full(G_PRIORITY_HIGH, 1, &StallWatch::tick, this, nullptr)) {}
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  ~StallWatch() { g_source_remove(source_); }

  void restart() {
    last_ = std::chrono::steady_clock::now();
    longest_ = 0.0;
  }
  double longest_seconds() const {
    const double open = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_).count();
    return std::max(longest_, open);
  }

 private:
  static gboolean tick(gpointer self) {
    auto& watch = *static_cast<StallWatch*>(self);
    const auto now = std::chrono::steady_clock::now();
    watch.longest_ = std::max(watch.longest_, std::chrono::duration<double>(now - watch.last_).count());
    watch.last_ = now;
    return G_SOURCE_CONTINUE;
  }

  guint source_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  double longest_ = 0.0;
};

// The times at which the window drew its web view, since the epoch in milliseconds: what reached
// the screen, as against what the page had drawn in its own process.
class DrawWatch {
 public:
  explicit DrawWatch(WebKitWebView* view)
      : view_(view), handler_(g_signal_connect_after(view, "draw", G_CALLBACK(&DrawWatch::drawn), this)) {}
  DrawWatch(const DrawWatch&) = delete;
  DrawWatch& operator=(const DrawWatch&) = delete;
  ~DrawWatch() { g_signal_handler_disconnect(view_, handler_); }

  void restart() { draws_.clear(); }
  const std::vector<double>& draws() const { return draws_; }
  std::size_t total() const { return total_; }

 private:
  static gboolean drawn(GtkWidget*, cairo_t*, gpointer self) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    auto& watch = *static_cast<DrawWatch*>(self);
    watch.draws_.push_back(std::chrono::duration<double, std::milli>(now).count());
    ++watch.total_;
    return FALSE;
  }

  WebKitWebView* view_;
  gulong handler_;
  std::vector<double> draws_;
  std::size_t total_ = 0;
};

// The first draw of the window at or after `at` (ms since the epoch), or `at` itself when none
// came (the frame was on the screen before the page noted it).
double first_draw_after(const std::vector<double>& draws, double at) {
  const auto found = std::ranges::find_if(draws, [&](double t) { return t >= at; });
  return found == draws.end() ? at : *found;
}

// The longest interval without a draw of the window from `from` to `to` (ms since the epoch).
double longest_without_draw(const std::vector<double>& draws, double from, double to) {
  double longest = 0.0;
  double last = from;
  for (const double t : draws) {
    if (t < from) continue;
    if (t > to) break;
    longest = std::max(longest, t - last);
    last = t;
  }
  return std::max(longest, to - last);
}

// One measured step in the page and what it gave.
struct Taken {
  double seconds = 0.0;        // to the drawn rows (the floors: to the parsed reply)
  double frame_gap = 0.0;      // the longest interval between two frames of the page
  double shown = 0.0;          // when the page frame and its loading state were first in a frame
  double stall = 0.0;          // the longest stall of the window's main loop
  double parse = 0.0;          // a floor: JSON.parse of its reply's text in the page
  double backend = 0.0;        // a floor: the command in the back end alone, on the same thread
  double carriage = 0.0;       // a floor: its time through the window less the back end's and the parse
  double on_screen = 0.0;      // to the window's first draw after the page drew its rows
  double shown_on_screen = 0.0;  // to the window's first draw after the page drew its frame
  double screen_gap = 0.0;     // the longest interval without a draw of the window until then
};

class Bench {
 public:
  Bench(Window& window, SnapshotFacts facts, std::int64_t run_id)
      : window_(window), facts_(std::move(facts)), run_id_(run_id) {}

  Outcome<json> page(const std::string& body) {
    const test::window::ScriptResult result = test::window::run_script(window_.window.view, body, 600);
    if (!result.finished) return failure("a page script did not finish in time: " + body.substr(0, 200));
    if (!result.error.empty()) return failure(fmt::format("a page script failed: {}\n{}", result.error, body.substr(0, 400)));
    json value = json::parse(result.json, nullptr, false);
    if (value.is_discarded()) return failure("a page script gave unreadable JSON");
    return value;
  }

  // Runs a measuring page script (one that resolves with measure()'s or a floor's object).
  Outcome<Taken> take(const std::string& body) {
    VEXA_CHECK(quiet());
    stalls_.restart();
    draws_.restart();
    VEXA_TRY(const json value, page(body));
    Taken taken;
    taken.stall = stalls_.longest_seconds();
    if (value.contains("startAt")) {
      // The window draws the page's last frame a moment after the page has drawn it.
      bool waited = false;
      g_timeout_add(150, [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &waited);
      test::window::spin_until([&] { return waited; });
      const double start = value["startAt"].get<double>();
      const double rows = first_draw_after(draws_.draws(), value["endAt"].get<double>());
      taken.on_screen = (rows - start) / 1000.0;
      taken.shown_on_screen = (first_draw_after(draws_.draws(), value["shownAt"].get<double>()) - start) / 1000.0;
      taken.screen_gap = longest_without_draw(draws_.draws(), start, rows) / 1000.0;
    }
    if (!value.is_object() || !value.contains("ms")) return failure("a measuring script gave no time");
    taken.seconds = value["ms"].get<double>() / 1000.0;
    taken.frame_gap = value.value("gap", 0.0) / 1000.0;
    taken.shown = value.value("shown", 0.0) / 1000.0;
    taken.parse = value.value("parse", 0.0) / 1000.0;
    return taken;
  }

  Outcome<void> start() {
    VEXA_CHECK(page(R"JS(
      const start = performance.now();
      while (!(document.querySelector('#__nuxt')?.childElementCount > 0 && location.pathname === '/')) {
        if (performance.now() - start > 120000) throw new Error('the dashboard never showed: ' + location.pathname);
        await new Promise((r) => setTimeout(r, 20));
      }
      return true)JS"));
    VEXA_CHECK(page(kPageHelpers));
    VEXA_CHECK(page("await __bench.until(() => __bench.control('Department')); return true"));
    return {};
  }

  // Back to the dashboard between the measured steps, so that each starts where a user starts:
  // on the dashboard with its figures shown (its pending changes and its newest run).
  Outcome<void> dashboard() {
    VEXA_CHECK(page(R"JS(
      __bench.click(__bench.control('Dashboard'));
      await __bench.until(() => location.pathname === '/' && __bench.control('Department') &&
        /Pending changes\s*\d/.test(document.querySelector('main')?.textContent ?? '') && __bench.hasText('Run #'));
      return true)JS"));
    return {};
  }

  // Until the back end has answered every call that the page made: a step starts on a page that
  // has settled, not while the back end still works for the page before. (The commands run beside
  // the window's loop, which no longer waits for them.)
  Outcome<void> quiet() {
    if (!test::window::spin_until([&] { return window_.answers.idle(); }, 600)) {
      return failure("the back end never answered every call");
    }
    return {};
  }

  // The command dispatched straight to the back end as the channel dispatches it, until its reply
  // text is there (timed on the thread that answers): no transport, no page.
  Outcome<double> backend(const std::string& command, const json& args) {
    VEXA_CHECK(quiet());
    struct Answer {
      bool ok = false;
      std::chrono::steady_clock::time_point at;
    };
    auto answer = std::make_shared<std::optional<Answer>>();
    auto mutex = std::make_shared<std::mutex>();
    const auto start = std::chrono::steady_clock::now();
    shell::CommandCall call{command, args, false, shell::Responder([answer, mutex](bool ok, std::string) {
                              const std::lock_guard lock(*mutex);
                              *answer = Answer{ok, std::chrono::steady_clock::now()};
                            })};
    if (!window_.hooks.dispatch(window_.host, call)) return failure(fmt::format("no command {}", command));
    const auto answered = [&] {
      const std::lock_guard lock(*mutex);
      return answer->has_value();
    };
    if (!test::window::spin_until(answered, 600) || !(*answer)->ok) {
      return failure(fmt::format("{} failed in the back end", command));
    }
    return std::chrono::duration<double>((*answer)->at - start).count();
  }

  Outcome<Taken> floor(const std::string& command, const json& args) {
    VEXA_TRY(const double alone, backend(command, args));
    VEXA_TRY(Taken taken, floor_in_page(command, args));
    VEXA_TRY(const double answered, window_.answers.last(command));
    taken.backend = alone;
    taken.carriage = taken.seconds - answered - taken.parse;
    return taken;
  }

  Outcome<Taken> floor_in_page(const std::string& command, const json& args) {
    return take(fmt::format(R"JS(
      let gap = 0;
      let last = performance.now();
      let watching = true;
      const tick = () => {{
        const now = performance.now();
        gap = Math.max(gap, now - last);
        last = now;
        if (watching) requestAnimationFrame(tick);
      }};
      requestAnimationFrame(tick);
      const start = performance.now();
      const reply = await window.__VEXA_HOST__.invoke({}, {});
      const ms = performance.now() - start;
      watching = false;
      gap = Math.max(gap, performance.now() - last);
      if (reply === null || typeof reply !== 'object') throw new Error('no reply');
      const text = JSON.stringify(reply);
      const parsing = performance.now();
      JSON.parse(text);
      return {{ ms, gap, parse: performance.now() - parsing }})JS",
                            js_text(command), args.dump()));
  }

  Outcome<Taken> review_page() {
    VEXA_CHECK(dashboard());
    return take(R"JS(
      return await __bench.measure(
        () => __bench.click(__bench.control('Review & apply')),
        () => location.pathname === '/preview' && __bench.drawnRows() > 0,
        () => location.pathname === '/preview' && __bench.hasText('Normalization preview') &&
              (__bench.drawnRows() > 0 || !!document.querySelector('.animate-spin')));)JS");
  }

  Outcome<Taken> department_page() {
    VEXA_CHECK(dashboard());
    return take(R"JS(
      return await __bench.measure(
        () => __bench.click(__bench.control('Department')),
        () => location.pathname === '/attributes/department' && __bench.drawnRows() > 0,
        () => location.pathname === '/attributes/department' && __bench.hasText('Department'));)JS");
  }

  Outcome<Taken> run_page() {
    VEXA_CHECK(dashboard());
    VEXA_CHECK(page(fmt::format(R"JS(
      __bench.click(__bench.control('History & audit'));
      await __bench.until(() => [...document.querySelectorAll('tbody tr')].some((r) => __bench.text(r).startsWith({})));
      return true)JS",
                                js_text(fmt::format("#{} ", run_id_)))));
    return take(fmt::format(R"JS(
      const row = [...document.querySelectorAll('tbody tr')].find((r) => __bench.text(r).startsWith({}));
      return await __bench.measure(
        () => __bench.click(row),
        () => location.pathname === {} && __bench.drawnRows() > 0,
        () => location.pathname === {} && __bench.hasText({}));)JS",
                            js_text(fmt::format("#{} ", run_id_)), js_text(fmt::format("/history/{}", run_id_)),
                            js_text(fmt::format("/history/{}", run_id_)), js_text(fmt::format("Run #{}", run_id_))));
  }

  // A user types or clicks once the page has settled, not in the instant its rows showed: the
  // steps start after a pause in which the page finishes the work it does after showing them.
  Outcome<void> settle() {
    VEXA_CHECK(page("await new Promise((r) => setTimeout(r, 1000)); return true"));
    return {};
  }

  // The review page is on show with every change: the keystroke in the page's user filter. What
  // the page then shows is kept for its floor, which comes after the steps: it parses a whole
  // reply in the page, and collecting that garbage would fall into a step measured after it.
  Outcome<Taken> keystroke() {
    VEXA_CHECK(settle());
    VEXA_TRY(const Taken typed, take(fmt::format(R"JS(
      const field = document.querySelector('input[aria-label="Search user"]');
      return await __bench.measure(
        () => __bench.type(field, {}),
        () => {{ const n = __bench.shownCounts(); return !!n && n[0] !== n[1] && __bench.drawnRows() > 0; }});)JS",
                                                 js_text(kFilterText))));
    // Back to every change for the sort.
    VEXA_CHECK(page(R"JS(
      window.__benchShown = __bench.shownCounts()[0];
      __bench.type(document.querySelector('input[aria-label="Search user"]'), '');
      await __bench.until(() => { const n = __bench.shownCounts(); return !!n && n[0] === n[1]; });
      return true)JS"));
    return typed;
  }

  // The click on the "User" header.
  Outcome<Taken> sort_click() {
    VEXA_CHECK(settle());
    VEXA_TRY(const Taken clicked, take(R"JS(
      const header = [...document.querySelectorAll('[role="columnheader"]')].find((h) => __bench.text(h) === 'User');
      // The arrow and the sorted rows are drawn by one update of the table.
      return await __bench.measure(() => __bench.click(header), () => !!header.querySelector('svg'));)JS"));
    VEXA_CHECK(page("window.__benchFirstShown = __bench.firstCell() ?? ''; return true"));
    return clicked;
  }

  // The floors of the keystroke and the sort: the same filter and sort over the parsed reply,
  // which must give what the page showed.
  Outcome<std::pair<Taken, Taken>> interaction_floors() {
    VEXA_TRY(const Taken filtered, take(fmt::format(R"JS(
      const preview = await window.__VEXA_HOST__.invoke('preview_plan', {{ planId: {} }});
      const start = performance.now();
      const kept = __bench.userFilter(preview.changes, {});
      const ms = performance.now() - start;
      if (window.__benchShown !== kept.length) throw new Error('the page showed ' + window.__benchShown + ', the filter keeps ' + kept.length);
      return {{ ms }})JS",
                                                    js_text(facts_.plan_id), js_text(kFilterText))));
    VEXA_TRY(const Taken sorted, take(fmt::format(R"JS(
      const preview = await window.__VEXA_HOST__.invoke('preview_plan', {{ planId: {} }});
      const start = performance.now();
      const sorted = __bench.userSort(preview.changes);
      const ms = performance.now() - start;
      if (!window.__benchFirstShown.startsWith(sorted[0].displayName)) {{
        throw new Error('the page showed ' + window.__benchFirstShown + ' first, the sort ' + sorted[0].displayName);
      }}
      return {{ ms }})JS",
                                                  js_text(facts_.plan_id))));
    return std::pair{filtered, sorted};
  }

  // What the window's engine alone takes to draw the review page's drawn rows anew: each row is
  // replaced by a copy of itself, with no script work, to the window's draw. It leaves rows that
  // the page no longer updates, so it comes last on the page.
  Outcome<Taken> redraw() {
    return take(R"JS(
      const rows = [...document.querySelectorAll('[role="rowgroup"] > div > [role="row"]')];
      return await __bench.measure(() => { for (const row of rows) row.replaceWith(row.cloneNode(true)); }, () => true);)JS");
  }

  // The same for one short text of the page changed: what any frame of the page takes to reach
  // the window.
  Outcome<Taken> retext() {
    return take(R"JS(
      const footer = [...document.querySelectorAll('main div')].find((d) => /^Showing /.test(d.textContent.trim()));
      const text = [...footer.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && /Showing/.test(n.nodeValue));
      return await __bench.measure(() => { text.nodeValue = text.nodeValue.replace('Showing', 'Shown'); }, () => true);)JS");
  }

  const SnapshotFacts& facts() const { return facts_; }
  std::size_t window_draws() const { return draws_.total(); }
  std::int64_t run_id() const { return run_id_; }

  // One keystroke into the empty filter.
  static constexpr const char* kFilterText = "m";

 private:
  Window& window_;
  SnapshotFacts facts_;
  std::int64_t run_id_;
  StallWatch stalls_;
  DrawWatch draws_{window_.window.view};
};

// The run that the run details page shows, and the changes of the preview that it was taken from.
struct PreparedRun {
  std::int64_t id = 0;
  std::size_t preview_changes = 0;
};

// The snapshot's data folder, copied, with a run of `run_changes` changes applied to `directory`.
Outcome<PreparedRun> prepare(const fs::path& snapshot_work, const fs::path& work, const SnapshotFacts& facts,
                             const std::shared_ptr<core::ad::mock::MockDirectory>& directory, std::size_t run_changes) {
  std::error_code ec;
  fs::remove_all(work / "data", ec);
  if (ec) return failure(fmt::format("cannot clear {}: {}", (work / "data").string(), ec.message()));
  fs::create_directories(snapshot_data_dir(work), ec);
  if (!ec) fs::copy(snapshot_data_dir(snapshot_work), snapshot_data_dir(work), fs::copy_options::recursive, ec);
  if (ec) return failure(fmt::format("cannot copy the snapshot's data folder: {}", ec.message()));

  VEXA_TRY(const std::unique_ptr<BenchHost> host, BenchHost::open(snapshot_data_dir(work)));
  PreparedRun prepared;
  {
    auto db = host->state().db.lock();
    VEXA_TRY(const SpreadRun spread,
             spread_run(*db, facts.project_id, facts.plan_id, directory->connection(), run_changes));
    VEXA_TRY(prepared.id, lift(changes::create_run(*db, spread.run)));
    prepared.preview_changes = spread.preview_changes;
  }
  std::vector<changes::RunChange> all;
  {
    auto db = host->state().db.lock();
    VEXA_TRY(all, lift(changes::list_run_changes(*db, prepared.id)));
  }
  const changes::ExecutorContext context{directory, changes::DatabaseAccess::through(host->state().db),
                                         [](const changes::RunProgress&) {}};
  VEXA_TRY(const changes::Run applied,
           lift(changes::execute_changes(context, prepared.id, std::move(all), changes::RunAction::Apply)));
  if (applied.counts.applied != run_changes) {
    return failure(fmt::format("the run applied {} of {} changes", applied.counts.applied, run_changes));
  }
  return prepared;
}

// vexa-orrin-driver on a copy of the window's data folder (the window holds the folder's lock),
// made before the window opens it.
Outcome<std::unique_ptr<LineChild>> start_driver(const fs::path& work) {
  const fs::path home = fs::absolute(work / "driver-data");
  std::error_code ec;
  fs::remove_all(home, ec);
  if (!ec) fs::create_directories(home, ec);
  if (!ec) fs::copy(work / "data", home, fs::copy_options::recursive, ec);
  if (ec) return failure(fmt::format("cannot copy the data folder for the driver: {}", ec.message()));
  const std::vector<std::string> argv{VEXA_DRIVER_BINARY};
  const std::vector<std::string> environment{"XDG_DATA_HOME=" + home.string()};
  return LineChild::start(argv, environment);
}

// The command through the driver, from its request line written to its answer line read whole.
Outcome<double> through_driver(LineChild& driver, const std::string& command, const json& args) {
  static std::int64_t next_id = 1;
  const std::int64_t id = next_id++;
  const std::string request = json{{"id", id}, {"cmd", command}, {"args", args}}.dump();
  const auto start = std::chrono::steady_clock::now();
  VEXA_TRY(const std::string line, driver.request(request));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!line.starts_with(fmt::format(R"({{"id":{},"ok":true,"value":)", id))) {
    return failure(fmt::format("the driver did not answer {}: {}", command, line.substr(0, 300)));
  }
  return seconds;
}

Figure figure(std::string name, Figure::Role role, const Samples& samples, const Samples& floor) {
  Figure f;
  f.name = std::move(name);
  f.role = role;
  f.median_seconds = samples.median();
  f.floor_seconds = floor.median();
  return f;
}

Figure relative(std::string name, const Samples& samples, const Samples& floor, double goal) {
  Figure f = figure(std::move(name), Figure::Role::Goal, samples, floor);
  f.goal_ratio = goal;
  return f;
}

Figure absolute(std::string name, const Samples& samples, const Samples& floor, double goal_seconds) {
  Figure f = figure(std::move(name), Figure::Role::Goal, samples, floor);
  f.goal_seconds = goal_seconds;
  return f;
}

// The samples of one kind of step over the rounds.
struct Series {
  Samples seconds, frame_gap, shown, stall, parse, backend, carriage, on_screen, shown_on_screen, screen_gap;
  void add(const Taken& t) {
    carriage.add(t.carriage);
    on_screen.add(t.on_screen);
    shown_on_screen.add(t.shown_on_screen);
    screen_gap.add(t.screen_gap);
    seconds.add(t.seconds);
    frame_gap.add(t.frame_gap);
    shown.add(t.shown);
    stall.add(t.stall);
    parse.add(t.parse);
    backend.add(t.backend);
  }
};

void add_page(Report& report, const std::string& name, const Series& floor, const Series& page) {
  report.add(figure(fmt::format("floor: {}", name), Figure::Role::Floor, floor.seconds, floor.seconds));
  report.add(figure("  of it: the back end alone", Figure::Role::Info, floor.backend, floor.seconds));
  report.add(figure("  of it: JSON.parse in the page", Figure::Role::Info, floor.parse, floor.seconds));
  report.add(figure("  of it: the carriage of its reply", Figure::Role::Info, floor.carriage, floor.seconds));
  report.add(figure("  its longest time without a page frame", Figure::Role::Info, floor.frame_gap, floor.seconds));
  report.add(figure("  its longest stall of the window's loop", Figure::Role::Info, floor.stall, floor.seconds));
  report.add(relative("  to the first rows on the screen", page.on_screen, floor.seconds, kPageGoal));
  report.add(figure("    drawn by the page", Figure::Role::Info, page.seconds, floor.seconds));
  report.add(absolute("  page frame + loading state on screen", page.shown_on_screen, floor.seconds, kFrameShownGoal));
  report.add(figure("    drawn by the page", Figure::Role::Info, page.shown, floor.seconds));
  report.add(absolute("  longest time without a window draw", page.screen_gap, floor.seconds, kFrameGoal));
  report.add(figure("    without a page frame", Figure::Role::Info, page.frame_gap, floor.seconds));
  report.add(figure("    longest stall of the window's loop", Figure::Role::Info, page.stall, floor.seconds));
}

void add_interaction(Report& report, const std::string& name, const std::string& floor_name, const Series& floor,
                     const Series& step) {
  report.add(figure(fmt::format("floor: {}", floor_name), Figure::Role::Floor, floor.seconds, floor.seconds));
  report.add(absolute(name, step.on_screen, floor.seconds, kInteractionGoal));
  report.add(figure("    drawn by the page", Figure::Role::Info, step.seconds, floor.seconds));
  report.add(absolute("  longest time without a window draw", step.screen_gap, floor.seconds, kFrameGoal));
  report.add(figure("    without a page frame", Figure::Role::Info, step.frame_gap, floor.seconds));
  report.add(figure("    longest stall of the window's loop", Figure::Role::Info, step.stall, floor.seconds));
}

Outcome<void> run(const fs::path& snapshot_work, const fs::path& work, std::size_t rounds) {
  VEXA_TRY(const Scale scale, bench_scale());
  VEXA_TRY(const SnapshotFacts facts, read_snapshot_facts(snapshot_work, scale));
  ScaledDirectory scaled = generate_scaled_directory(scale.users, scale.department_values);
  const auto directory =
      std::make_shared<core::ad::mock::MockDirectory>(demo_like_connection(), std::move(scaled.users));
  VEXA_TRY(const PreparedRun prepared, prepare(snapshot_work, work, facts, directory, scale.run_changes));
  const std::int64_t run_id = prepared.id;
  VEXA_TRY(const std::unique_ptr<LineChild> driver, start_driver(work));

  // The window's context, its data folder and its display.
  Window window;
  VEXA_TRY(window.context, shell::gtk::make_window_context(VEXA_BUILT_PROGRAM_FOLDER));
  if (setenv("XDG_DATA_HOME", fs::absolute(work / "data").c_str(), 1) != 0) return failure("cannot set XDG_DATA_HOME");
  if (!gtk_init_check(nullptr, nullptr)) return failure("no display: run under xvfb-run");
  if (auto ready = window.hooks.setup(window.host); !ready) return failure(fmt::format("setup: {}", ready.error()));
  app::commands::replace_connection(*window.host.state<app::AppState>(), directory);
  window.window = shell::gtk::create_main_window(window.context, window.channel);
  window.host.attach_view(window.window.view);
  g_signal_connect(window.window.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loaded) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(loaded) = true;
                   }),
                   &window.loaded);
  if (!test::window::spin_until([&] { return window.loaded; }, 120)) return failure("the start page never loaded");

  std::size_t window_draws = 0;
  Samples driver_line, driver_floor;
  Series preview_floor, preview_page, overview_floor, overview_page, run_floor, run_page, filter_floor, filter_step,
      sort_floor, sort_step, redraws, retexts;
  {
    Bench bench(window, facts, run_id);
    VEXA_CHECK(bench.start());
    const json preview_args{{"planId", facts.plan_id}};
    const json overview_args{{"projectId", facts.project_id}, {"planId", facts.plan_id}, {"attribute", "department"}};
    const json run_args{{"runId", run_id}};
    // Round 0 warms the caches and loads every page's module once; it is not counted.
    for (std::size_t round = 0; round <= rounds; ++round) {
      const bool counted = round > 0;
      VEXA_TRY(const double driven, through_driver(*driver, "preview_plan", preview_args));
      VEXA_TRY(const Taken pf, bench.floor("preview_plan", preview_args));
      VEXA_TRY(const Taken pp, bench.review_page());
      VEXA_TRY(const Taken typed, bench.keystroke());
      VEXA_TRY(const Taken clicked, bench.sort_click());
      VEXA_TRY(const Taken retexted, bench.retext());
      VEXA_TRY(const Taken redrawn, bench.redraw());
      VEXA_TRY(const auto floors, bench.interaction_floors());
      VEXA_TRY(const Taken of, bench.floor("attribute_overview", overview_args));
      VEXA_TRY(const Taken op, bench.department_page());
      VEXA_TRY(const Taken rf, bench.floor("run_details", run_args));
      VEXA_TRY(const Taken rp, bench.run_page());
      if (!counted) continue;
      driver_line.add(driven);
      driver_floor.add(driven + pf.parse);
      preview_floor.add(pf);
      preview_page.add(pp);
      filter_floor.add(floors.first);
      filter_step.add(typed);
      sort_floor.add(floors.second);
      sort_step.add(clicked);
      redraws.add(redrawn);
      retexts.add(retexted);
      overview_floor.add(of);
      overview_page.add(op);
      run_floor.add(rf);
      run_page.add(rp);
    }
    window_draws = bench.window_draws();
  }
  window.host.detach_view();
  gtk_widget_destroy(window.window.window);
  VEXA_CHECK(driver->finish());

  Report report(fmt::format("the pages on a {}-user snapshot in the real window, WebKitGTK {}.{}.{} under Xvfb ({} "
                            "rounds, median)",
                            facts.users, webkit_get_major_version(), webkit_get_minor_version(),
                            webkit_get_micro_version(), rounds), scale);
  add_page(report, fmt::format("preview_plan through the window ({} changes)", grouped(prepared.preview_changes)),
           preview_floor, preview_page);
  report.add(figure("floor: preview_plan through the driver", Figure::Role::Floor, driver_floor, driver_floor));
  report.add(figure("  of it: its answer line read whole", Figure::Role::Info, driver_line, driver_floor));
  report.add(relative("  the review page's first rows on the screen", preview_page.on_screen, driver_floor, kPageGoal));
  report.add(absolute("  the carriage of preview_plan's reply", preview_floor.carriage, driver_floor, kCarriageGoal));
  add_interaction(report, "keystroke in the user filter", "the user filter over the parsed reply", filter_floor,
                  filter_step);
  add_interaction(report, "click on the User header", "the sort over the parsed reply", sort_floor, sort_step);
  report.add(figure("the engine alone: the drawn rows drawn anew", Figure::Role::Info, redraws.on_screen,
                    redraws.on_screen));
  report.add(figure("    drawn by the page", Figure::Role::Info, redraws.seconds, redraws.on_screen));
  report.add(figure("the engine alone: one short text changed", Figure::Role::Info, retexts.on_screen,
                    redraws.on_screen));
  report.add(figure("    drawn by the page", Figure::Role::Info, retexts.seconds, redraws.on_screen));
  add_page(report, fmt::format("attribute_overview ({} values)", grouped(scale.department_values)), overview_floor,
           overview_page);
  add_page(report, fmt::format("run_details ({} changes)", grouped(scale.run_changes)), run_floor, run_page);
  report.note("a page: from the click in the navigation (the run: on its row in the history) to the window's first "
              "draw after the page drew its first rows; its floor: the command through the same window and host, "
              "reply parsed, nothing drawn; \"drawn by the page\": when the page's own frame had them");
  report.note("preview_plan through the driver: its request line written to vexa-orrin-driver (the same back end, no "
              "window) until its answer line is read whole, plus the page's JSON.parse of the reply in the same round; "
              "the carriage of a reply: its command through the window (its floor above), less the time from the "
              "command's dispatch to the back end's answer in that same call, less the page's JSON.parse of the reply "
              "(what is left: the request's way to the back end with the wait for the window's next draw, and the "
              "reply's way to the page)");
  report.note(fmt::format("goals: a page <= {:.0f}x its floor, the review page also <= {:.0f}x preview_plan through "
                          "the driver; the carriage of the preview's reply < {:.0f} ms; the page frame and its loading "
                          "state, a keystroke, a sort click, and every interval between frames or stall of the "
                          "window's loop < {:.0f} ms",
                          kPageGoal, kPageGoal, kCarriageGoal * 1000.0, kInteractionGoal * 1000.0));
  report.note(fmt::format("the keystroke types \"{}\" into the empty user filter; the sort click sorts the {} "
                          "changes by user; each starts one second after the page settled",
                          Bench::kFilterText, grouped(prepared.preview_changes)));
  report.note("the engine alone: the drawn rows of the review page replaced by copies of themselves, no script, to "
              "the window's draw; what drawing new rows costs the window's engine without any work of the page; "
              "one short text changed: the footer's text, what any frame of the page takes to reach the window");
  report.note(fmt::format("the window drew its web view {} times while measured", window_draws));
  report.note(fmt::format("peak RSS of this process (window, back end, {}-user directory): {:.1f} MiB; the web "
                          "page runs in WebKit's own process",
                          grouped(facts.users), static_cast<double>(peak_resident_kib()) / 1024.0));
  return report.print();
}

}  // namespace
}  // namespace vexa::bench

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  vexa::bench::Outcome<void> done = vexa::bench::failure("usage: vexa-bench-pages SNAPSHOT_WORK WORK [ROUNDS]");
  if (args.size() == 2 || args.size() == 3) {
    std::size_t rounds = vexa::bench::kDefaultRounds;
    if (args.size() == 3) {
      const auto parsed = vexa::bench::parse_count(args[2]);
      if (!parsed) {
        std::fprintf(stderr, "vexa-bench-pages: %s\n", parsed.error().c_str());
        return 1;
      }
      rounds = *parsed;
    }
    done = vexa::bench::run(args[0], args[1], rounds);
  }
  if (!done) {
    std::fprintf(stderr, "vexa-bench-pages: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
