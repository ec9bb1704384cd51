// The real window (the same view, scheme, command channel and page script as the program) with a
// small stand-in back end, under a virtual display: what the page can and cannot do in it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <sys/mman.h>  // memfd_create
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk/app_context.hpp"
#include "shell/gtk/command_channel.hpp"
#include "shell/gtk/main_loop_queue.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/navigation_guard.hpp"
#include "shell/gtk/reply_carriage.hpp"
#include "shell/gtk/reply_carrier.hpp"
#include "shell/gtk/unique_fd.hpp"
#include "shell/gtk/window_host.hpp"
#include "view_script.hpp"

namespace vexa::shell::gtk {
namespace {

using test::window::spin_until;

// A reply in the order in which the back end writes its records, which is no sorted order.
constexpr const char* kOrderedReply = R"({"zeta":1,"alpha":{"mid":[{"y":1,"x":"\u00e9"}],"b":null},"a":true})";

// A reply as large as the preview of a plan of 100,000 users, with texts beyond ASCII: n records,
// each of about 240 bytes.
std::string large_reply(int n) {
  std::string text = "[";
  text.reserve(static_cast<std::size_t>(n) * 300 + 2);
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += R"({"user":"CN=Jörg Müßig )" + std::to_string(i) +
            R"(,OU=Vertrieb,DC=demo,DC=example","displayName":"Jörg Müßig „quoted\"","source":"Dept )" +
            std::to_string(i % 300) +
            R"(","target":"Department ✓","order":)" + std::to_string(i) +
            R"(,"groupId":"2f0c7b3e-1111-4222-8333-444455556666","attribute":"department"})";
  }
  text += ']';
  return text;
}

// The stand-in back end: "echo" answers its arguments, "fail" rejects with a command error,
// "burst" emits n events from a task thread and then answers, "ordered" answers kOrderedReply,
// "large" answers large_reply(n) from a task thread.
AppHooks stand_in_hooks() {
  AppHooks hooks;
  hooks.setup = [](Host&) -> std::expected<void, std::string> { return {}; };
  hooks.dispatch = [](Host& host, CommandCall& call) {
    if (call.name == "echo") {
      call.responder.resolve(call.args.dump());
      return true;
    }
    if (call.name == "ordered") {
      call.responder.resolve(kOrderedReply);
      return true;
    }
    if (call.name == "large") {
      const int n = call.args.value("n", 0);
      host.spawn([n, responder = std::move(call.responder)]() mutable { responder.resolve(large_reply(n)); });
      return true;
    }
    if (call.name == "fail") {
      call.responder.reject(R"({"code":"validation","message":"bad"})");
      return true;
    }
    if (call.name == "burst") {
      const int n = call.args.value("n", 0);
      host.spawn([&host, n, responder = std::move(call.responder)]() mutable {
        for (int i = 0; i < n; ++i) host.emit("burst", std::to_string(i));
        responder.resolve("null");
      });
      return true;
    }
    return false;
  };
  return hooks;
}

struct Decision {
  WebKitPolicyDecisionType type;
  std::string uri;
};

struct Harness {
  MainLoopQueue queue;
  WindowHost host{queue};
  AppHooks hooks = stand_in_hooks();
  CommandChannel channel{host, hooks};
  AppContext context;
  MainWindow window;
  std::vector<Decision> decisions;
  int loads_started = 0;
  bool loaded = false;
};

Harness* harness = nullptr;

// Sees every policy decision of the view, before the guard answers it.
gboolean record_decision(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  auto* decision = static_cast<WebKitPolicyDecision*>(g_value_get_object(&values[1]));
  const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
  const char* uri = nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    uri = webkit_uri_response_get_uri(
        webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
  } else {
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision))));
  }
  harness->decisions.push_back({type, uri != nullptr ? uri : ""});
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) ++harness->loads_started;
  if (event == WEBKIT_LOAD_FINISHED) harness->loaded = true;
}

std::string run_in_page(const std::string& body) {
  const test::window::ScriptResult result = test::window::run_script(harness->window.view, body);
  EXPECT_TRUE(result.finished) << body;
  EXPECT_EQ(result.error, "") << body;
  return result.json;
}

int toplevel_windows() {
  GList* list = gtk_window_list_toplevels();
  int count = 0;
  for (GList* node = list; node != nullptr; node = node->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(node->data))) ++count;
  }
  g_list_free(list);
  return count;
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char folder[] = "/tmp/vexa-window-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    data_folder_ = folder;
    setenv("XDG_DATA_HOME", folder, 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";

    harness = new Harness();
    auto context = make_window_context(VEXA_BUILT_PROGRAM_FOLDER);
    ASSERT_TRUE(context) << context.error();
    harness->context = std::move(*context);
    harness->window = create_main_window(harness->context, harness->channel);
    g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, &record_decision, nullptr,
                               nullptr);
    harness->host.attach_view(harness->window.view);
    g_signal_connect(harness->window.view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);
    ASSERT_TRUE(spin_until([] { return harness->loaded; }));
    // The front end has mounted once its root element has content.
    ASSERT_TRUE(spin_until([] {
      return run_in_page("return document.querySelector('#__nuxt')?.childElementCount > 0") == "true";
    }));
  }

  static void TearDownTestSuite() {
    gtk_widget_destroy(harness->window.window);
    std::filesystem::remove_all(data_folder_);
  }

  static inline std::string data_folder_;
};

TEST_F(WindowTest, TheStartPageIsTheFrontEndWithTheHostObject) {
  struct Case {
    std::string expression;
    std::string json;
  };
  const Case cases[] = {
      {"location.href", R"("vexa://app/")"},
      {"document.title", R"("Vexa Orrin")"},
      {"typeof window.__VEXA_HOST__.invoke", R"("function")"},
      {"typeof window.__VEXA_HOST__.listen", R"("function")"},
      {"Object.isFrozen(window.__VEXA_HOST__)", "true"},
      {"(() => { try { window.__VEXA_HOST__ = null; } catch (e) {} return typeof window.__VEXA_HOST__; })()",
       R"("object")"},
      {"await window.__VEXA_HOST__.version()", R"("0.1.0")"},
      {"await window.__VEXA_HOST__.invoke('plugin:app|version')", R"("0.1.0")"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_in_page("return " + c.expression), c.json) << c.expression;
  EXPECT_EQ(toplevel_windows(), 1);
}

TEST_F(WindowTest, CommandsAnswerWithTheirReplyOrTheirRejection) {
  struct Case {
    std::string call;
    std::string json;
  };
  const Case cases[] = {
      {"invoke('echo', {a: [1, 'x'], b: null})", R"({"a":[1,"x"],"b":null})"},
      {"invoke('echo', {a: 1, b: 2}).then((v) => JSON.stringify(v))", R"("{\"a\":1,\"b\":2}")"},
      {"invoke('echo', {a: 1, b: 2}).then((v) => Object.keys(v).join())", R"("a,b")"},
      {"invoke('echo')", "{}"},
      {"invoke('echo', {text: 'Gr\u00fc\u00dfe \u201equoted\"'})", R"({"text":"Grüße „quoted\""})"},
      {"invoke('fail').catch((e) => e)", R"({"code":"validation","message":"bad"})"},
      {"invoke('nope').catch((e) => e)", R"("Command nope not found")"},
      {"invoke('echo', [1]).catch((e) => e.name)", R"("TypeError")"},
      {"invoke(7).catch((e) => e.name)", R"("TypeError")"},
      {"invoke('burst', {n: 0})", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_in_page("return await window.__VEXA_HOST__." + c.call), c.json) << c.call;
  }
}

// Every answer reaches the page as bytes beside the script message's answer, which holds only
// the answer's token: the envelope holds the back end's text as it was written, with its code
// points beyond ASCII as escapes, whatever its size or shape, and the page's own object gives the
// parsed value with every key in the written order.
TEST_F(WindowTest, EveryAnswerIsCarriedAsTheBackEndsTextBesideAShortToken) {
  // The raw channel, as the page script uses it, and the envelope text that the token gives.
  const std::string carried = R"JS(
    // As the page script sends them: the arguments as their JSON text, with the document they are
    // from. A message may name its arguments' text itself (argsText).
    const post = ({ argsText, ...m }) => window.webkit.messageHandlers.vexa.postMessage({
      ...m, ...('args' in m ? { args: JSON.stringify(m.args) } : {}), ...(argsText !== undefined ? { args: argsText } : {}),
      document: window.__VEXA_HOST_DOCUMENT__ });
    const carried = async (m) => {
      const answer = await post(m);
      const token = JSON.parse(answer).carried;
      const bytes = window.__VEXA_HOST_TAKE__(token);
      const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
      return { answer: answer.length, token: uuid.test(token), envelope: new TextDecoder().decode(bytes) };
    };)JS";
  struct Case {
    std::string message;
    std::string envelope;
  };
  const std::string deep = "((n) => { let v = []; for (let i = 1; i < n; i++) v = [v]; return v; })(70)";
  const Case cases[] = {
      {"{kind: 'invoke', cmd: 'ordered', args: {}}", std::string(R"({"ok":true,"value":)") + kOrderedReply + "}"},
      {R"({kind: 'invoke', cmd: 'echo', args: {text: 'Gr\u00fc\u00dfe \u201e\ud83d\ude00'}})",
       R"({"ok":true,"value":{"text":"Gr\u00fc\u00dfe \u201e\ud83d\ude00"}})"},
      {"{kind: 'invoke', cmd: 'burst', args: {n: 0}}", R"({"ok":true,"value":null})"},
      {"{kind: 'version'}", R"({"ok":true,"value":"0.1.0"})"},
      {"{kind: 'invoke', cmd: 'fail', args: {}}", R"({"ok":false,"error":{"code":"validation","message":"bad"}})"},
      {"{kind: 'invoke', cmd: 'nope', args: {}}", R"({"ok":false,"error":"Command nope not found"})"},
      {"{kind: 'invoke', cmd: 'echo', args: 7}", R"({"ok":false,"error":"\"args\" is not a JSON object"})"},
      {"{kind: 'invoke', cmd: 'echo', argsText: '{\"a\":'}", R"({"ok":false,"error":"\"args\" is not JSON"})"},
      // An object where the text belongs: what a transport of its own would make of it is not taken.
      {"{kind: 'invoke', cmd: 'echo', argsText: {text: 'x'}}", R"({"ok":false,"error":"\"args\" is not a JSON text"})"},
      {"{kind: 'invoke', cmd: 'echo', args: {a: " + deep + "}}",
       R"({"ok":false,"error":"the message nests deeper than 64 levels"})"},
  };
  for (const Case& c : cases) {
    const std::string expected = R"({"answer":50,"token":true,"envelope":)" + nlohmann::json(c.envelope).dump() + "}";
    EXPECT_EQ(run_in_page(carried + "return await carried(" + c.message + ")"), expected) << c.message;
  }

  // A code point beyond ASCII after every length of ASCII up to two words of eight bytes: each is
  // escaped where it stands.
  std::string escaped_all = "[";
  for (int k = 0; k < 18; ++k) {
    if (k > 0) escaped_all += ',';
    escaped_all += nlohmann::json(R"({"ok":true,"value":{"text":")" + std::string(static_cast<std::size_t>(k), 'x') +
                                  R"(\u00e9y"}})")
                       .dump();
  }
  escaped_all += "]";
  EXPECT_EQ(run_in_page(carried + "const all = []; for (let k = 0; k < 18; k++) {"
                                  "  all.push((await carried({kind: 'invoke', cmd: 'echo',"
                                  "                          args: {text: 'x'.repeat(k) + '\\u00e9y'}})).envelope);"
                                  "} return all"),
            escaped_all);

  // Through the page's own object, the arguments reach the back end as JSON makes them of whatever
  // the page passes: proxies of arrays and objects (as a reactive framework hands them on), values
  // with toJSON, and keys whose value is undefined (left out). (The stand-in writes the keys sorted.)
  EXPECT_EQ(run_in_page("const values = new Proxy(['Produktion', 'Vertrieb'], {});"
                        "const draft = new Proxy({ attribute: 'department', sourceValues: values, skipped: undefined }, {});"
                        "return await window.__VEXA_HOST__.invoke('echo', new Proxy({ values, draft,"
                        "  when: { toJSON: () => 'later' } }, {}))"),
            R"({"draft":{"attribute":"department","sourceValues":["Produktion","Vertrieb"]},"values":["Produktion","Vertrieb"],"when":"later"})");
  EXPECT_EQ(run_in_page("const cycle = {}; cycle.self = cycle;"
                        "try { await window.__VEXA_HOST__.invoke('echo', cycle); return 'sent' } catch (e) { return e.name }"),
            R"("TypeError")");

  // Through the page's own object: the parsed value, keys in the order written at every level.
  EXPECT_EQ(run_in_page("const v = await window.__VEXA_HOST__.invoke('ordered');"
                        "return [Object.keys(v), Object.keys(v.alpha), Object.keys(v.alpha.mid[0]), v.alpha.mid[0].x]"),
            R"([["zeta","alpha","a"],["mid","b"],["y","x"],"é"])");

  // A reply of about 20 MB: the script message's answer is still the token alone, the envelope
  // is the reply with its escapes, and the page gets every record.
  constexpr int kLarge = 90'000;
  const std::string large = large_reply(kLarge);
  ASSERT_GT(large.size(), 20'000'000U);
  // The escapes as nlohmann's writer makes them, of a reply of two records; every record has the
  // same texts beyond ASCII, so each adds the same number of bytes.
  const std::string two = large_reply(2);
  const std::string two_escaped = nlohmann::ordered_json::parse(two).dump(-1, ' ', true);
  const std::size_t added_per_record = (two_escaped.size() - two.size()) / 2;
  const std::size_t envelope =
      std::string_view(R"({"ok":true,"value":})").size() + large.size() + kLarge * added_per_record;
  const std::string head = two_escaped.substr(0, two_escaped.find("},{") + 2);
  const std::string n = std::to_string(kLarge);
  EXPECT_EQ(run_in_page(carried + "const c = await carried({kind: 'invoke', cmd: 'large', args: {n: " + n + "}});" +
                        "return [c.answer, c.envelope.length, /^[\\x00-\\x7f]*$/.test(c.envelope)," +
                        "        c.envelope.slice(19, 19 + " + std::to_string(head.size()) + ") === " +
                        nlohmann::json(head).dump() + "]"),
            "[50," + std::to_string(envelope) + ",true,true]");
  EXPECT_EQ(run_in_page("const v = await window.__VEXA_HOST__.invoke('large', {n: " + n + "});" +
                        "return [v.length, v[v.length - 1].order, v[0].displayName, Object.keys(v[0]).join()]"),
            "[" + n + "," + std::to_string(kLarge - 1) +
                R"(,"Jörg Müßig „quoted\"","user,displayName,source,target,order,groupId,attribute"])");
}

// The bytes of an answer are handed over once, for its own token, to the program's own page:
// a token taken twice, guessed or made up gives nothing, a guess does not use the token up, and
// neither a frame nor a later document of the page can take what was carried to the page before.
// The bytes go into memory that the page hands in when it is a Uint8Array large enough.
TEST_F(WindowTest, ACarriedAnswerIsHandedOverOnlyOnceAndOnlyForItsToken) {
  const std::string prelude = R"JS(
    const take = window.__VEXA_HOST_TAKE__;
    const carry = async () => JSON.parse(await window.webkit.messageHandlers.vexa.postMessage(
        {kind: 'invoke', cmd: 'ordered', args: '{}', document: window.__VEXA_HOST_DOCUMENT__})).carried;
    const text = (bytes) => bytes instanceof Uint8Array ? new TextDecoder().decode(bytes).slice(0, 18) : bytes;
    const token = await carry();
    const other = token.replace(/^./, (c) => (c === '0' ? '1' : '0'));)JS";
  struct Case {
    const char* what;
    std::string steps;   // run first
    std::string result;  // the results of its take() calls, in order
    std::string json;
  };
  const std::string taken = R"("{\"ok\":true,\"value\"")";
  const std::string ordered_envelope = std::string(R"({"ok":true,"value":)") + kOrderedReply + "}";
  const Case cases[] = {
      {"twice", "", "[text(take(token)), take(token)]", "[" + taken + ",null]"},
      {"guessed first", "", "[take(crypto.randomUUID()), take(other), take(token.toUpperCase()), text(take(token))]",
       "[null,null,null," + taken + "]"},
      {"not a token", "", "[take(), take(null), take(7), take({}), take(''), take(token + ' '), take([token])]",
       "[null,null,null,null,null,null,null]"},
      {"a frame of the page",
       "const f = document.createElement('iframe'); document.body.append(f);"
       "const inFrame = typeof f.contentWindow.__VEXA_HOST_TAKE__; f.remove();",
       "[inFrame, text(take(token))]", R"(["undefined",)" + taken + "]"},
      {"into memory that the page hands in", "const into = new Uint8Array(4096); const r = take(token, into);",
       "[r.buffer === into.buffer, r.byteOffset, r.length, text(r)]",
       "[true,0," + std::to_string(ordered_envelope.size()) + "," + taken + "]"},
      {"into memory too small, or no such memory",
       "const small = new Uint8Array(8); const wide = new Uint16Array(4096); const r = take(token, small);"
       "const again = take(await carry(), wide);",
       "[r.buffer !== small.buffer, r.buffer.byteLength >= r.length, again.buffer !== wide.buffer,"
       " again instanceof Uint8Array, text(r), text(again)]",
       "[true,true,true,true," + taken + "," + taken + "]"},
      {"replaced",
       "try { window.__VEXA_HOST_TAKE__ = () => 'forged'; } catch {}"
       "try { Object.defineProperty(window, '__VEXA_HOST_TAKE__', {value: () => 'forged'}); } catch {}"
       "const d = Object.getOwnPropertyDescriptor(window, '__VEXA_HOST_TAKE__');",
       "[d.writable, d.configurable, d.enumerable, window.__VEXA_HOST_TAKE__ === take, text(take(token))]",
       "[false,false,false,true," + taken + "]"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_in_page(prelude + c.steps + "return " + c.result), c.json) << c.what;

  // An answer carried to the page and not taken is gone with its document.
  harness->loaded = false;
  const std::string token = run_in_page(
      "return JSON.parse(await window.webkit.messageHandlers.vexa.postMessage("
      "    {kind: 'version', document: window.__VEXA_HOST_DOCUMENT__})).carried");
  webkit_web_view_reload(harness->window.view);
  ASSERT_TRUE(spin_until([] { return harness->loaded; }));
  ASSERT_TRUE(spin_until([] {
    return run_in_page("return document.querySelector('#__nuxt')?.childElementCount > 0") == "true";
  }));
  EXPECT_EQ(run_in_page("return [typeof window.__VEXA_HOST_TAKE__, window.__VEXA_HOST_TAKE__(" + token + ")]"),
            R"(["function",null])");

  // A document of another origin gets no way to take anything. The window never shows one, so a
  // second view of the same web context, without the window's guard, shows it here.
  auto* other = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(harness->window.view), nullptr)));
  bool other_loaded = false;
  const auto finished = +[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
    if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
  };
  const gulong watch = g_signal_connect(other, "load-changed", G_CALLBACK(finished), &other_loaded);
  struct Origin {
    const char* address;
    const char* json;
  };
  const Origin origins[] = {
      {"http://127.0.0.1:65534/", R"("undefined")"},
      {"vexa://other/", R"("undefined")"},
      {"vexa://app.evil/", R"("undefined")"},
      {"vexa://app/elsewhere", R"("function")"},
  };
  for (const Origin& o : origins) {
    other_loaded = false;
    webkit_web_view_load_html(other, "<!doctype html><title>other</title>", o.address);
    ASSERT_TRUE(spin_until([&] { return other_loaded; })) << o.address;
    EXPECT_EQ(test::window::run_script(other, "return typeof window.__VEXA_HOST_TAKE__").json, o.json) << o.address;
  }
  g_signal_handler_disconnect(other, watch);
  g_object_unref(other);
}

// The page reads carried bytes one character a byte, so the page's process hands over only files
// as the channel makes them: sealed against writes, ASCII alone, and only to the document they are
// for. Files sent to the page beside the channel's own answers, each under a token of its own.
TEST_F(WindowTest, OnlyASealedFileOfASCIIForThisDocumentIsHandedToThePage) {
  const std::string document = nlohmann::json::parse(run_in_page("return window.__VEXA_HOST_DOCUMENT__")).get<std::string>();
  ASSERT_EQ(document.size(), 36U);
  std::string another = document;
  another[0] = another[0] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string bytes;
    bool sealed;
    std::string document;  // the document the file is sent for
    std::string json;      // what the page's take() makes of it
  };
  const std::string ascii = R"({"ok":true,"value":"Gr\u00fc\u00dfe"})";
  const Case cases[] = {
      {"sealed ASCII", ascii, true, document, R"("{\"ok\":true,\"value\":\"Gr\\u00fc\\u00dfe\"}")"},
      {"sealed ASCII for another document", ascii, true, another, "null"},
      {"sealed ASCII for no document", ascii, true, "", "null"},
      {"sealed, with UTF-8 beyond ASCII", "{\"ok\":true,\"value\":\"Gr\xc3\xbc\xc3\x9f" "e\"}", true, document, "null"},
      {"sealed, one byte beyond ASCII at the end", std::string(5000, ' ') + "\x80", true, document, "null"},
      {"ASCII, not sealed", R"({"ok":true,"value":1})", false, document, "null"},
  };
  int n = 0;
  for (const Case& c : cases) {
    UniqueFd file(memfd_create("vexa-test-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_TRUE(file) << c.what;
    ASSERT_EQ(::write(file.get(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size())) << c.what;
    if (c.sealed) {
      ASSERT_EQ(::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0);
    }
    const std::string token = "00000000-0000-4000-8000-00000000000" + std::to_string(++n);  // n < 10
    const int fd = file.release();
    GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);
    WebKitUserMessage* message = WEBKIT_USER_MESSAGE(g_object_ref_sink(webkit_user_message_new_with_fd_list(
        kReplyMessage, g_variant_new("(ss)", token.c_str(), c.document.c_str()), files)));
    webkit_web_view_send_message_to_page(harness->window.view, message, nullptr, nullptr, nullptr);
    g_object_unref(message);
    g_object_unref(files);
    EXPECT_EQ(run_in_page("const b = window.__VEXA_HOST_TAKE__('" + token +
                          "'); return b instanceof Uint8Array ? new TextDecoder().decode(b) : b"),
              c.json)
        << c.what;
  }
}

// What the page script uses on an answer's way is its own from the start: a later script of the
// page that replaces JSON.parse, the decoder or the promises' then never sees an answer's token or
// bytes, and the call gets its value all the same.
TEST_F(WindowTest, ALaterScriptThatReplacesBuiltInsSeesNoAnswerOnItsWay) {
  EXPECT_EQ(run_in_page(R"JS(
    const seen = [];
    const parse = JSON.parse;
    const decode = TextDecoder.prototype.decode;
    const then = Promise.prototype.then;
    JSON.parse = function (text) { seen.push(String(text)); return parse(text); };
    TextDecoder.prototype.decode = function (bytes) { const t = decode.call(this, bytes); seen.push(t); return t; };
    Promise.prototype.then = function (done, failed) {
      return then.call(this, (v) => { seen.push(typeof v === 'string' ? v : ''); return done ? done(v) : v; }, failed);
    };
    let value;
    try {
      value = await window.__VEXA_HOST__.invoke('echo', { text: 'between the host and the page' });
    } finally {
      JSON.parse = parse;
      TextDecoder.prototype.decode = decode;
      Promise.prototype.then = then;
    }
    const caught = seen.filter((t) => t.includes('carried') || t.includes('between the host'));
    return [value, caught])JS"),
            R"([{"text":"between the host and the page"},[]])");
}

// The channel reads a message with the same bound on its nesting as the driver reads a line: the
// message's own object is the first level, its arguments the second.
TEST_F(WindowTest, AMessageNestedBeyondTheBoundIsRefusedAndTheChannelGoesOn) {
  const std::string nest = "((n) => { let v = []; for (let i = 1; i < n; i++) v = [v]; return v; })";
  struct Case {
    std::string call;
    std::string json;
  };
  const Case cases[] = {
      {"invoke('echo', {a: " + nest + "(62)}).then((v) => JSON.stringify(v).length)", "130"},
      {"invoke('echo', {a: " + nest + "(63)}).catch((e) => e)", R"("the message nests deeper than 64 levels")"},
      // Far deeper. (Near 40,000 levels WebKit's own page process fails to pass the message on, before
      // it reaches the channel.)
      {"invoke('echo', {a: " + nest + "(20000)}).catch((e) => e)", R"("the message nests deeper than 64 levels")"},
      {"invoke('echo', {b: 1})", R"({"b":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_in_page("return await window.__VEXA_HOST__." + c.call), c.json) << c.call;
  }
}

TEST_F(WindowTest, EventsFromATaskArriveInEmissionOrderUntilUnlistened) {
  run_in_page(
      "window.__seen = [];"
      "window.__unlisten = await window.__VEXA_HOST__.listen('burst', (e) => window.__seen.push(e.payload));"
      "await window.__VEXA_HOST__.invoke('burst', {n: 500});");
  ASSERT_TRUE(spin_until([] { return run_in_page("return window.__seen.length") == "500"; }));
  EXPECT_EQ(run_in_page("return window.__seen.every((v, i) => v === i)"), "true");

  run_in_page("window.__unlisten(); await window.__VEXA_HOST__.invoke('burst', {n: 20});");
  // Replies and events share one ordered queue: once a later reply is in, no earlier event is on
  // its way any more.
  run_in_page("await window.__VEXA_HOST__.invoke('echo')");
  EXPECT_EQ(run_in_page("return window.__seen.length"), "500");
}

TEST_F(WindowTest, AnInlineScriptThatIsNotListedDoesNotRun) {
  // The page's own inline configuration script ran: its hash is in the policy.
  EXPECT_EQ(run_in_page("return window.__NUXT__?.config?.app?.buildId"), R"("vexa-orrin-0.1.0")");
  EXPECT_EQ(run_in_page("const s = document.createElement('script');"
                        "s.textContent = 'window.__injected = 1';"
                        "document.head.append(s);"
                        "await new Promise((r) => setTimeout(r, 0));"
                        "return typeof window.__injected"),
            R"("undefined")");
  EXPECT_EQ(run_in_page("try { eval('1'); return 'ran'; } catch (e) { return e.name; }"), R"("EvalError")");
}

TEST_F(WindowTest, AFrameOfTheProgramsOwnPageDoesNotLoad) {
  run_in_page("const f = document.createElement('iframe'); f.id = 'probe'; f.src = '/connect?framed';"
              "document.body.append(f);");
  // Settled once the guard has seen the frame's response: refused, the frame keeps its empty
  // initial document.
  EXPECT_TRUE(spin_until([] {
    for (const Decision& d : harness->decisions) {
      if (d.type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && d.uri == "vexa://app/connect?framed") return true;
    }
    return false;
  }));
  EXPECT_EQ(run_in_page("const f = document.getElementById('probe');"
                        "const doc = f.contentDocument;"
                        "const shown = [doc?.URL, !!doc?.getElementById('__nuxt'), !!f.contentWindow.__VEXA_HOST__];"
                        "f.remove();"
                        "return shown"),
            R"(["about:blank",false,false])");
}

TEST_F(WindowTest, EveryWayOutOfTheOwnOriginIsRefused) {
  // Loopback addresses on a port that nothing listens on: were the guard to let one through,
  // nothing would leave the machine. (Ports such as 9 are refused by the view itself, before
  // the guard, and would prove nothing.)
  enum class Start { kPageScript, kPageScriptSettling, kShell };
  struct Case {
    const char* what;
    Start start;
    // kPageScript: run after the call returns; kPageScriptSettling: awaited, it returns once the
    // attempt is over; kShell: an address the shell itself is asked to load, as a dropped file
    // makes it do.
    std::string attempt;
    // The address whose policy decision shows that the attempt has been made; empty when the
    // attempt settles by itself.
    std::string decided;
  };
  const Case cases[] = {
      {"address", Start::kPageScript, "location.href = 'http://127.0.0.1:65534/address'",
       "http://127.0.0.1:65534/address"},
      {"link", Start::kPageScript,
       "const a = document.createElement('a'); a.href = 'http://127.0.0.1:65534/link';"
       "document.body.append(a); a.click()",
       "http://127.0.0.1:65534/link"},
      {"another host of the scheme", Start::kPageScript, "location.href = 'vexa://other/'", "vexa://other/"},
      {"refresh", Start::kPageScript,
       "const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
       "m.content = '0;url=http://127.0.0.1:65534/refresh'; document.head.append(m)",
       "http://127.0.0.1:65534/refresh"},
      {"link to a new window", Start::kPageScript,
       "const a = document.createElement('a'); a.href = '/plans'; a.target = '_blank';"
       "document.body.append(a); a.click()",
       "vexa://app/plans"},
      {"window.open", Start::kPageScriptSettling,
       "if (window.open('/plans') !== null || window.open('http://127.0.0.1:65534/open') !== null)"
       "  throw new Error('a window was opened')",
       ""},
      {"form", Start::kPageScriptSettling,
       "const f = document.createElement('form'); f.action = 'http://127.0.0.1:65534/form'; document.body.append(f);"
       "await new Promise((r) => { document.addEventListener('securitypolicyviolation', r, {once: true}); f.submit(); })",
       ""},
      {"dropped file", Start::kShell, "file:///etc/hostname", "file:///etc/hostname"},
      {"address given to the shell", Start::kShell, "http://127.0.0.1:65534/shell", "http://127.0.0.1:65534/shell"},
  };
  int marker = 0;
  for (const Case& c : cases) {
    ++marker;
    const int loads = harness->loads_started;
    const std::string mark = "window.__marker = " + std::to_string(marker) + ";";
    switch (c.start) {
      case Start::kPageScript:
        run_in_page(mark + "setTimeout(() => { " + c.attempt + " }, 0);");
        break;
      case Start::kPageScriptSettling:
        run_in_page(mark + c.attempt);
        break;
      case Start::kShell:
        run_in_page(mark);
        webkit_web_view_load_uri(harness->window.view, c.attempt.c_str());
        break;
    }
    if (!c.decided.empty()) {
      EXPECT_TRUE(spin_until([&] {
        for (const Decision& d : harness->decisions) {
          if (d.uri == c.decided) return true;
        }
        return false;
      })) << c.what << ": the attempt never reached the guard";
    }
    EXPECT_EQ(run_in_page("return [location.href, window.__marker]"), R"(["vexa://app/",)" + std::to_string(marker) + "]")
        << c.what;
    EXPECT_EQ(harness->loads_started, loads) << c.what;
    EXPECT_EQ(toplevel_windows(), 1) << c.what;
  }
}

TEST_F(WindowTest, ToolsOfTheDeveloperAreOff) {
  WebKitSettings* settings = webkit_web_view_get_settings(harness->window.view);
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
  EXPECT_FALSE(webkit_settings_get_javascript_can_open_windows_automatically(settings));
}

// The one check that an answer passes on its way: its outline, read from its ends only.
TEST(JsonOutlineTest, TheEndsOfEveryJsonValueAndNoneOfAPlainText) {
  struct Case {
    std::string_view text;
    bool outline;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"a":[1,"x"]})", true},
      {"[]", true},
      {R"("Command nope not found")", true},
      {R"("")", true},
      {"null", true},
      {"true", true},
      {"false", true},
      {"0", true},
      {"-12.5e3", true},
      {"", false},
      {"Command nope not found", false},
      {R"(")", false},
      {"{", false},
      {R"({"a":1)", false},
      {"[1,2", false},
      {"nul", false},
      {"nullx", false},
      {"trUe", false},
      {"-", false},
      {"1.", false},
      {" {}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_json_outline(c.text), c.outline) << c.text;
}

TEST(ContextMenuTest, OnlyTheEditingEntriesRemain) {
  using A = WebKitContextMenuAction;
  constexpr A kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  struct Case {
    std::vector<A> offered;
    std::vector<A> kept;
  };
  const Case cases[] = {
      {{WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        kSeparator, WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_PASTE, kSeparator},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
      {{WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
      {{kSeparator, WEBKIT_CONTEXT_MENU_ACTION_CUT, kSeparator, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
        kSeparator},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
  };
  for (const Case& c : cases) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (const A action : c.offered) {
      webkit_context_menu_append(menu, action == kSeparator ? webkit_context_menu_item_new_separator()
                                                            : webkit_context_menu_item_new_from_stock_action(action));
    }
    EXPECT_EQ(filter_context_menu(menu), !c.kept.empty());
    std::vector<A> kept;
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(node->data);
      kept.push_back(webkit_context_menu_item_is_separator(item) ? kSeparator
                                                                 : webkit_context_menu_item_get_stock_action(item));
    }
    EXPECT_EQ(kept, c.kept);
    g_object_unref(menu);
  }
}

}  // namespace
}  // namespace vexa::shell::gtk
