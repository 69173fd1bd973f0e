// The bridge in a real web view: a page served over the talvorin scheme calls
// host commands through the injected script, and the credential commands
// reach a real gnome-keyring in a private D-Bus session.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "host/bridge/bridge_host.hpp"
#include "host/bridge/bridge_script.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "host/bridge/gtk/bridge_glue.hpp"
#include "host/groups/clipboard_manager.hpp"
#include "host/groups/credentials.hpp"
#include "host/groups/shell.hpp"

namespace fs = std::filesystem;

// Every script run in a view passes here (the link step wraps the symbol).
std::atomic<int> evaluations = 0;

extern "C" {
// With the linker's wrap option this name resolves to WebKit's own function. The tests call it
// directly for the scripts they run themselves, so those do not add to the count.
void __real_webkit_web_view_evaluate_javascript(WebKitWebView*, const char*, gssize, const char*,
                                                const char*, GCancellable*, GAsyncReadyCallback,
                                                gpointer);
// Calls made under the plain WebKit name land here. The arguments are forwarded untouched, so
// counting does not change what the view does.
void __wrap_webkit_web_view_evaluate_javascript(WebKitWebView* view, const char* script,
                                                gssize length, const char* world,
                                                const char* source, GCancellable* cancellable,
                                                GAsyncReadyCallback callback, gpointer data) {
  ++evaluations;
  __real_webkit_web_view_evaluate_javascript(view, script, length, world, source, cancellable,
                                             callback, data);
}
}

namespace talvorin::bridge {
namespace {

// Holds the scratch directory and also marks the second run: while it is unset, main starts the
// private session instead of the tests.
constexpr const char* kRootVariable = "TALVORIN_BRIDGE_TEST_ROOT";
// Quotes, a CJK character, a closing script tag and U+2028 are the characters that go wrong if a
// token is pasted into script or HTML without escaping. The page's credentials set call spells the
// same text with JavaScript escapes, so the two must be changed together.
const std::string kToken = "tok \"q\" \xe6\xb3\x8a </script> \xe2\x80\xa8";

// Needs the variable to be set, because a path cannot be built from a null pointer. main checks it
// before any test runs.
fs::path root() { return std::getenv(kRootVariable); }

// A channel and an answer that the "hold" command keeps for a test to use later.
struct Held {
  // Guards both pointers below: the "hold" command stores them and a test later takes them out.
  std::mutex mutex;
  std::shared_ptr<ChannelSender> channel;
  std::shared_ptr<Reply> reply;
};
Held held;

// Commands that exist only for this test, answering on the workers.
CommandGroup test_group(WorkerPool& workers, std::atomic<int>& runs) {
  // The job copies the reply and the arguments, since it runs on a worker after this handler has
  // returned. A call without "value" is answered with null.
  auto echo = [&workers, &runs](Call call) {
    ++runs;
    workers.post(
        [reply = call.reply, args = call.args] { reply->resolve(args.value("value", Json())); });
  };
  return CommandGroup(
      "test", {
                  {"echo", echo},
                  {"secret", echo},
                  {"delayed",
                   [&workers, &runs](Call call) {
                     // Counted on entry, before any work, so a call refused ahead of its handler
                     // leaves the counter as it was. The tests rely on that difference.
                     ++runs;
                     workers.post([reply = call.reply, args = call.args] {
                       // The sleep holds a worker, not the main loop. The page asks for (3 - n) *
                       // 80 ms, so call 0 waits 240 ms and call 3 none, which lets later calls
                       // finish first.
                       std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
                       reply->resolve(args.value("n", -1));
                     });
                   }},
                  {"progress",
                   [&workers, &runs](Call call) {
                     ++runs;
                     // The channel is opened before anything is posted, so a malformed onEvent
                     // rejects the call at once and no payload is sent.
                     auto channel = call.open_channel(call.args.value("onEvent", Json()));
                     if (!channel) return call.reply->reject(channel.error().message);
                     workers.post([reply = call.reply, sender = channel.value(),
                                   count = call.args.value("count", 0)] {
                       // The order of payloads, end and answer is what the tests check. With count
                       // 40 the messages carry n from 0 to 39, the end follows them, and only then
                       // is the call resolved.
                       for (int i = 0; i < count; ++i) sender->send(Json{{"n", i}});
                       sender->end();
                       reply->resolve("done");
                     });
                   }},
                  {"hold",
                   [&runs](Call call) {
                     ++runs;
                     auto channel = call.open_channel(call.args.value("onEvent", Json()));
                     if (!channel) return call.reply->reject(channel.error().message);
                     // One lock covers the channel and the reply, so a test that waits for the
                     // reply under the same mutex also finds the channel already stored.
                     std::lock_guard lock(held.mutex);
                     held.channel = channel.value();
                     // By default the call is answered now and only the channel is kept. With
                     // answer set to false the reply is kept too, and the call stays pending in
                     // the page until a test resolves it.
                     if (call.args.value("answer", true)) {
                       call.reply->resolve("held");
                     } else {
                       held.reply = call.reply;
                     }
                   }},
              });
}

// One page serves all the phases, chosen by the query string. A phase with no branch of its own,
// such as "reload", reports just the common fields, and a page without the bridge reports before
// reaching any branch. Inner closing script tags are written with a backslash because the HTML
// parser would otherwise end the script there. Some phases leave reportLater behind, so a test can
// ask again after the first report.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
const report = (r) => window.webkit.messageHandlers.report.postMessage(JSON.stringify(r));
const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
const handlerIn = (w) => typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.talvorin);
const loaded = (frame) => new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
async function main() {
  const B = window.__TALVORIN__;
  const phase = new URLSearchParams(location.search).get('phase');
  const r = { phase, global: typeof B, handler: handlerIn(window) };
  if (!B) return report(r);
  r.credentials = { token: B.credentials.token, storeAvailable: B.credentials.storeAvailable };
  r.frozen = Object.isFrozen(B);
  if (phase === 'main') {
    r.echo = await settle(B.invoke('plugin:test|echo', { value: 'h\u00e9llo \u6cca' }));
    r.many = await Promise.all([0, 1, 2, 3].map((n) => B.invoke('plugin:test|delayed', { n, ms: (3 - n) * 80 })));
    r.acl = await settle(B.invoke('plugin:test|secret', { value: 'leak' }));
    r.builtin = await settle(B.invoke('plugin:window|close', {}));
    r.notFound = await settle(B.invoke('plugin:updater|check', {}));
    const seen = [];
    let end = null;
    let ended;
    const done = new Promise((resolve) => { ended = resolve; });
    const id = B.registerChannel((p) => {
      if (p.end) { end = p.index; ended(); } else { seen.push([p.index, p.message.n]); }
    });
    r.progress = await settle(B.invoke('plugin:test|progress', { count: 40, onEvent: { __talvorinChannel: id } }));
    r.seenAtAnswer = { count: seen.length, end };
    await Promise.race([done, new Promise((resolve) => setTimeout(resolve, 5000))]);
    r.channel = { seen, end };
    r.badChannel = await settle(B.invoke('plugin:test|progress', { count: 1, onEvent: 'nope' }));
    r.openOk = await settle(B.invoke('plugin:shell|open', { path: 'https://example.com/a?b=1' }));
    r.openRefused = await settle(B.invoke('plugin:shell|open', { path: 'ftp://example.com/' }));
    r.openBroken = await settle(B.invoke('plugin:shell|open', { path: 'tel:12345' }));
    r.clipWrite = await settle(B.invoke('plugin:clipboard-manager|write_text', { text: '\u6cca\u821f\u72f8 clip' }));
    r.clipRead = await settle(B.invoke('plugin:clipboard-manager|read_text', {}));
    r.set = await settle(B.invoke('plugin:credentials|set', { token: 'tok "q" \u6cca <\/script> \u2028' }));
    r.get = await settle(B.invoke('plugin:credentials|get', {}));
  } else if (phase === 'frames') {
    const blank = document.createElement('iframe');
    const srcdoc = document.createElement('iframe');
    srcdoc.srcdoc = '<script>parent.postMessage({ fromSrcdoc: { global: typeof window.__TALVORIN__,' +
      ' handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talvorin) } }, "*");<\/script>';
    const fromSrcdoc = new Promise((resolve) => addEventListener('message', (e) => {
      if (e.data && e.data.fromSrcdoc) resolve(e.data.fromSrcdoc);
    }));
    const ready = [loaded(blank), loaded(srcdoc)];
    document.body.append(blank, srcdoc);
    await Promise.all(ready);
    r.blank = { global: typeof blank.contentWindow.__TALVORIN__, handler: handlerIn(blank.contentWindow) };
    r.srcdoc = await fromSrcdoc;
    r.topStillWorks = await settle(B.invoke('plugin:test|echo', { value: 'top' }));
  } else if (phase === 'burst') {
    const seen = [];
    let end = null;
    const id = B.registerChannel((p) => {
      if (p.end) end = p.index; else seen.push(p.message.n);
    });
    r.progress = await settle(B.invoke('plugin:test|progress', { count: 300, onEvent: { __talvorinChannel: id } }));
    r.seenAtAnswer = { seen, end };
  } else if (phase === 'batch') {
    const got = [];
    r.failing = B.registerChannel((p) => { got.push('a' + p); throw new Error('receiver failed'); });
    r.kept = B.registerChannel((p) => got.push('b' + p));
    window.reportLater = () => report({ got });
  } else if (phase === 'hold') {
    const got = [];
    const id = B.registerChannel((p) => got.push(p));
    const answer = new URLSearchParams(location.search).get('answer') !== 'no';
    const call = settle(B.invoke('plugin:test|hold', { answer, onEvent: { __talvorinChannel: id } }));
    r.channel = id;
    if (answer) r.hold = await call;
    else call.then((outcome) => got.push({ outcome }));
    window.reportLater = () => report({ got });
  } else if (phase === 'delete') {
    r.remove = await settle(B.invoke('plugin:credentials|delete', {}));
    r.get = await settle(B.invoke('plugin:credentials|get', {}));
  }
  report(r);
}
main().catch((e) => report({ failure: String((e && e.stack) || e) }));
</script></body></html>
)HTML";

// One host and one view serve the whole suite, so state carries over from test to test. The reload
// test, for example, expects the token that the first test stored, which makes the order of the
// tests part of their meaning.
class BridgeWebView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new BridgeHost([] {}, permissions());
    host_->register_group(groups::make_clipboard_manager_group(gtk::make_gtk_clipboard()));
    host_->register_group(groups::make_shell_group(gtk::make_gio_url_opener()));
    // The store gets the workers' stop token and is attached on those same workers, so the main
    // thread goes on with the setup meanwhile.
    host_->credentials().attach_store_in_background(
        gtk::make_secret_service_store(host_->workers().stop_token()), host_->workers());
    host_->register_group(groups::make_credentials_group(host_->credentials(), host_->workers()));
    host_->register_group(test_group(host_->workers(), test_runs_));

    // Registered on the default context, which is the one webkit_web_view_new uses, and before the
    // first page is loaded.
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "talvorin", serve,
                                           nullptr, nullptr);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    // This handler lives in the page's default script world, so the test page can post its results
    // without going through the bridge it is testing.
    webkit_user_content_manager_register_script_message_handler(manager, "report");
    g_signal_connect(manager, "script-message-received::report", G_CALLBACK(on_report), nullptr);
    // The origin given here matches the one in the permission grant. Pages under another host of
    // the same scheme are expected to get no bridge.
    gtk::attach_bridge(view_, *host_, "talvorin://localhost");
    gtk_widget_show_all(window_);
  }

  static void TearDownTestSuite() {
    // The window goes first and takes the view with it, because the bridge attached to the view
    // was handed this host.
    gtk_widget_destroy(window_);
    delete host_;
  }

  static PermissionTable permissions() {
    const auto& granted = granted_commands();
    Grant grant{"main", {"talvorin://localhost"}, {granted.begin(), granted.end()}};
    // "plugin:test|secret" is registered but deliberately absent here, so calling it exercises the
    // refusal of a command that exists.
    grant.commands.insert(
        {"plugin:test|echo", "plugin:test|delayed", "plugin:test|progress", "plugin:test|hold"});
    return PermissionTable({grant});
  }

  // Answers for any host and ignores the query, so the foreign origin receives exactly the same
  // page as the permitted one. Only the origin differs between those tests.
  static void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    // A blank page for tests that bring their own script.
    const std::string page = uri.find("/blank.html") != std::string::npos
                                 ? std::string("<!doctype html><title>blank</title>")
                                 : std::string(kPage);
    // The stream outlives the local string, so it gets its own copy and frees it with g_free.
    // Copying with g_strdup is enough because neither page contains a NUL byte.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_strdup(page.c_str()), page.size(), g_free);
    webkit_uri_scheme_request_finish(request, stream, page.size(), "text/html");
    // The request holds its own reference to the stream, so the one from creating it is released
    // here.
    g_object_unref(stream);
  }

  // Also connected to the "worldReport" handler, so a report from either script world ends up in
  // the same place.
  static void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    // Parsing with exceptions off turns bad text into a discarded value. An exception must not
    // unwind through the GLib signal code that called this function.
    report_ = Json::parse(text, nullptr, false);
    g_free(text);
  }

  // Loads the page and runs the main loop until it reports.
  static Json run_page(const std::string& uri) {
    // Cleared before loading; otherwise the previous page's report would end the wait immediately.
    report_.reset();
    webkit_web_view_load_uri(view_, uri.c_str());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Each iteration blocks until some source is ready, and the limit is compared between
    // iterations.
    while (!report_ && std::chrono::steady_clock::now() < limit)
      g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(report_.has_value()) << "the page did not report";
    // A missing report is recorded as a failure and comes back as null, so the calling test
    // carries on to its own checks.
    return report_.value_or(Json());
  }

  // Runs `script` in the page and waits for the report it makes.
  static Json report_of(const std::string& script) {
    report_.reset();
    // Uses the real function so that asking the page for a report does not change the evaluation
    // count. Length -1 means the script is NUL-terminated.
    __real_webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                               nullptr, nullptr);
    spin_until([] { return report_.has_value(); });
    EXPECT_TRUE(report_.has_value()) << "the page did not report";
    return report_.value_or(Json());
  }

  // Keeps the main loop running for the whole span whatever happens. Tests use it to give an
  // unwanted delivery time to show up before checking that none did.
  static void spin_for(std::chrono::milliseconds span) {
    const auto limit = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < limit) {
      // Non-blocking iterations empty the queue, then the short sleep keeps the wait from using a
      // full core.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Gives up silently after ten seconds, so callers must check the condition again themselves.
  static void spin_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static inline BridgeHost* host_ = nullptr;
  static inline GtkWidget* window_ = nullptr;
  static inline WebKitWebView* view_ = nullptr;
  // Empty means that nothing has been reported since the last reset.
  static inline std::optional<Json> report_;
  // Grows over the whole suite, so tests compare it with a value read at their start instead of
  // with a fixed number.
  static inline std::atomic<int> test_runs_ = 0;
};

// A file that cannot be opened reads as an empty string, which the comparison in the test then
// shows as a mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST_F(BridgeWebView, calls_cross_the_bridge_under_the_permission_table) {
  const Json r = run_page("talvorin://localhost/index.html?phase=main");
  ASSERT_FALSE(r.contains("failure")) << r["failure"];
  EXPECT_EQ(r["global"], "object");
  EXPECT_EQ(r["frozen"], true);
  EXPECT_EQ(r["credentials"], (Json{{"token", nullptr}, {"storeAvailable", true}}))
      << "the keyring answers and holds no item yet";

  EXPECT_EQ(r["echo"], (Json{{"value", "h\xc3\xa9llo \xe6\xb3\x8a"}}));
  // Promise.all keeps the order of the calls, not of the answers. Since the delays run from 240 ms
  // down to 0, this list comes out sorted only if every answer was matched to the promise of its
  // own call.
  EXPECT_EQ(r["many"], Json::array({0, 1, 2, 3})) << "each answer meets its own call";
  EXPECT_EQ(r["acl"], (Json{{"error", "Command plugin:test|secret not allowed by ACL"}}));
  EXPECT_EQ(r["builtin"], (Json{{"error", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(r["notFound"], (Json{{"error", "Command plugin:updater|check not found"}}));
  EXPECT_EQ(r["handler"], "undefined") << "the page's own scripts cannot post to the host";

  EXPECT_EQ(r["progress"], (Json{{"value", "done"}}));
  ASSERT_EQ(r["channel"]["seen"].size(), 40u);
  // Each entry is the pair of channel index and message number, so equal numbers show that nothing
  // was lost, repeated or reordered.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(r["channel"]["seen"][i], Json::array({i, i}));
  // The end takes the next index after the payloads: 40 messages use 0 to 39.
  EXPECT_EQ(r["channel"]["end"], 40);
  EXPECT_EQ(r["seenAtAnswer"], (Json{{"count", 40}, {"end", 40}}))
      << "the answer came after every payload sent before it";
  EXPECT_EQ(r["badChannel"],
            (Json{{"error", "invalid channel argument: expected {\"__talvorinChannel\": id}"}}));

  EXPECT_EQ(r["openOk"], (Json{{"value", nullptr}}));
  // The ftp address matches none of the three alternatives, so it is refused by the scope check.
  EXPECT_EQ(r["openRefused"]["error"],
            "Scoped command argument at position 0 was found, but failed regex validation "
            "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+");
  // "tel:12345" does pass the pattern: \w+ gives back the last digit and the final .+ takes the
  // "5". The error therefore comes from opening the URL, as the session's defaults name a handler
  // only for http and https.
  ASSERT_TRUE(r["openBroken"].contains("error")) << r["openBroken"];
  EXPECT_TRUE(r["openBroken"]["error"].get<std::string>().starts_with("Scoped shell IO error: "))
      << r["openBroken"];
  // The handler is a separate process that may still be running when the page reports, so its
  // output file has to be waited for.
  spin_until([] { return fs::exists(root() / "opened.txt"); });
  EXPECT_EQ(read_file(root() / "opened.txt"), "https://example.com/a?b=1\n")
      << "the desktop's default handler received the URL";

  EXPECT_EQ(r["clipWrite"], (Json{{"value", nullptr}}));
  EXPECT_EQ(r["clipRead"], (Json{{"value", "\xe6\xb3\x8a\xe8\x88\x9f\xe7\x8b\xb8 clip"}}));

  EXPECT_EQ(r["set"], (Json{{"value", {{"storeAvailable", true}}}}));
  EXPECT_EQ(r["get"], (Json{{"value", {{"token", kToken}, {"storeAvailable", true}}}}));
  // A newly made store reads the keyring itself, so this does not depend on what the host keeps in
  // memory.
  EXPECT_EQ(gtk::make_secret_service_store()->load().value(), kToken)
      << "the token is in the keyring";
}

TEST_F(BridgeWebView, a_reload_sees_the_current_token) {
  // This phase makes no credential call, so the token it reports can only be the one the bridge
  // object carried when the page loaded.
  Json r = run_page("talvorin://localhost/index.html?phase=reload");
  EXPECT_EQ(r["credentials"], (Json{{"token", kToken}, {"storeAvailable", true}}));

  r = run_page("talvorin://localhost/index.html?phase=delete");
  EXPECT_EQ(r["remove"], (Json{{"value", {{"storeAvailable", true}}}}));
  EXPECT_EQ(r["get"], (Json{{"value", {{"token", nullptr}, {"storeAvailable", true}}}}));
  EXPECT_EQ(gtk::make_secret_service_store()->load().value(), std::nullopt);

  // A third load shows that a deletion, like a save, reaches pages loaded afterwards.
  r = run_page("talvorin://localhost/index.html?phase=reload");
  EXPECT_EQ(r["credentials"], (Json{{"token", nullptr}, {"storeAvailable", true}}));
}

// The scheme is the same and only the host differs, so a check of the scheme alone would let this
// page through.
TEST_F(BridgeWebView, another_origin_gets_no_bridge_at_all) {
  const int runs = test_runs_;
  const Json r = run_page("talvorin://elsewhere/index.html?phase=foreign");
  EXPECT_EQ(r["global"], "undefined");
  EXPECT_EQ(r["handler"], "undefined");
  EXPECT_EQ(test_runs_, runs);
}

// about:blank and srcdoc frames inherit the origin of their parent, so comparing origins cannot
// tell them from the top page. The final echo shows that keeping them out leaves the top frame
// working.
TEST_F(BridgeWebView, subframes_get_no_bridge_and_no_handler) {
  const Json r = run_page("talvorin://localhost/index.html?phase=frames");
  ASSERT_FALSE(r.contains("failure")) << r["failure"];
  const Json none = {{"global", "undefined"}, {"handler", "undefined"}};
  EXPECT_EQ(r["blank"], none) << "about:blank frame";
  EXPECT_EQ(r["srcdoc"], none) << "srcdoc frame";
  EXPECT_EQ(r["topStillWorks"], (Json{{"value", "top"}}));
}

// A script in the bridge's own world stands in for a frame that reached the
// handler with the key: the host goes by the sending frame's facts.
TEST_F(BridgeWebView, the_host_checks_the_sending_frame) {
  const int runs = test_runs_;
  // Dumping the key as JSON yields a quoted string literal that can be placed directly in the
  // script. Four of the five messages differ from the valid one in a single fact: top, origin, the
  // whole frame or the key.
  const std::string source = R"JS((async () => {
    const post = (frame, key) => window.webkit.messageHandlers.talvorin.postMessage(JSON.stringify(
      { key, command: 'plugin:test|echo', args: { value: 1 }, frame })).then(JSON.parse);
    const key = )JS" + Json(host_->key()).dump() +
                             R"JS(;
    const r = {
      subframe: await post({ origin: 'talvorin://localhost', top: false }, key),
      otherOrigin: await post({ origin: 'talvorin://elsewhere', top: true }, key),
      noFrame: await post(undefined, key),
      wrongKey: await post({ origin: 'talvorin://localhost', top: true }, 'not-the-key'),
      top: await post({ origin: 'talvorin://localhost', top: true }, key),
    };
    window.webkit.messageHandlers.worldReport.postMessage(JSON.stringify(r));
  })();)JS";
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
  // Message handlers are visible only in the world they are registered for, and this script runs
  // in the bridge's world, so it cannot use the page's "report" handler.
  webkit_user_content_manager_register_script_message_handler_in_world(manager, "worldReport",
                                                                       kBridgeWorld);
  g_signal_connect(manager, "script-message-received::worldReport", G_CALLBACK(on_report), nullptr);
  const char* allow[] = {"talvorin://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new_for_world(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);

  report_.reset();
  // The blank page has no script of its own, so no other report can arrive and be mistaken for
  // this one.
  webkit_web_view_load_uri(view_, "talvorin://localhost/blank.html");
  spin_until([] { return report_ && report_->contains("top"); });
  // The manager is shared by the suite, so the script and its handler are taken out again.
  // Otherwise the script would run in every later page of this origin and add to test_runs_.
  webkit_user_content_manager_remove_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_unregister_script_message_handler_in_world(manager, "worldReport",
                                                                         kBridgeWorld);
  ASSERT_TRUE(report_.has_value());
  const Json r = *report_;
  // Raw answers carry an "ok" flag, unlike the settled values that the page reports. The three bad
  // frames get the ordinary permission error even though their key is right.
  const Json acl = {{"ok", false}, {"error", "Command plugin:test|echo not allowed by ACL"}};
  EXPECT_EQ(r["subframe"], acl);
  EXPECT_EQ(r["otherOrigin"], acl);
  EXPECT_EQ(r["noFrame"], acl);
  EXPECT_EQ(
      r["wrongKey"],
      (Json{{"ok", false}, {"error", "Command plugin:test|echo refused: invalid bridge key"}}));
  EXPECT_EQ(r["top"], (Json{{"ok", true}, {"value", 1}}));
  EXPECT_EQ(test_runs_, runs + 1) << "only the top frame's call ran";
}

TEST_F(BridgeWebView, payloads_sent_at_once_go_in_few_scripts_and_before_the_answer) {
  // Read before the load, so anything evaluated while the page starts also counts towards the
  // limit below.
  const int before = evaluations;
  const Json r = run_page("talvorin://localhost/index.html?phase=burst");
  ASSERT_FALSE(r.contains("failure")) << r["failure"];
  const int scripts = evaluations - before;
  EXPECT_EQ(r["progress"], (Json{{"value", "done"}}));
  ASSERT_EQ(r["seenAtAnswer"]["seen"].size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(r["seenAtAnswer"]["seen"][i], i);
  EXPECT_EQ(r["seenAtAnswer"]["end"], 300);
  // 301 payloads sent within a fraction of a frame: the first may go alone,
  // the rest wait for the next frame together.
  EXPECT_GE(scripts, 1);
  EXPECT_LE(scripts, 3) << "one script per frame, not one per payload";
}

TEST_F(BridgeWebView, a_failing_receiver_does_not_stop_the_rest_of_a_batch) {
  Json r = run_page("talvorin://localhost/index.html?phase=batch");
  ASSERT_FALSE(r.contains("failure")) << r["failure"];
  const auto failing = r["failing"].get<uint32_t>(), kept = r["kept"].get<uint32_t>();
  // Payloads are JSON text, so "1" arrives as the number 1 and the page records it as "a1". No
  // receiver was registered under id 99.
  const std::vector<ChannelDelivery> batch = {{0, failing, "1"}, {0, kept, "2"}, {0, failing, "3"},
                                              {0, kept, "4"},    {0, 99, "5"},   {0, kept, "6"}};
  __real_webkit_web_view_evaluate_javascript(view_, channel_batch_script(batch).c_str(), -1,
                                             nullptr, nullptr, nullptr, nullptr, nullptr);
  r = report_of("reportLater()");
  // The failing receiver notes each value before it throws, so "a3" shows that it is still called
  // after its first error. Payload 5 has no receiver and is skipped without stopping "b6".
  EXPECT_EQ(r["got"], Json::array({"a1", "b2", "a3", "b4", "b6"}));
}

TEST_F(BridgeWebView, a_channel_of_an_earlier_page_reaches_no_later_one) {
  Json r = run_page("talvorin://localhost/index.html?phase=hold");
  ASSERT_EQ(r["hold"], (Json{{"value", "held"}}));
  std::shared_ptr<ChannelSender> channel;
  {
    std::lock_guard lock(held.mutex);
    // Taking the pointer out leaves the shared slot empty for the next test that uses "hold".
    channel = std::exchange(held.channel, nullptr);
  }
  ASSERT_TRUE(channel);
  // The next page's first channel has the same id as the held one.
  r = run_page("talvorin://localhost/index.html?phase=batch");
  // The check depends on the ids coinciding. If ids stopped restarting with each page, a late
  // payload would miss this receiver for the wrong reason, so that is ruled out first.
  ASSERT_EQ(r["failing"], 1);
  const int before = evaluations;
  // Sent from another thread, as a worker would do it. Joining makes sure the send has returned
  // before the main loop is given time to deliver.
  std::thread([&] { channel->send("late"); }).join();
  spin_for(std::chrono::milliseconds(300));
  EXPECT_EQ(evaluations, before) << "nothing was sent to the view";
  // The unchanged count covers the host's side, and this covers the page's: neither receiver was
  // called.
  EXPECT_EQ(report_of("reportLater()")["got"], Json::array());
}

// Runs a command and answers its standard output.
std::string output_of(const std::string& command) {
  std::string text;
  // A command that cannot be started gives an empty string, the same as one that prints nothing.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
    pclose(pipe);
  }
  return text;
}

// The desktop's unlock prompt, once it shows; empty when none came.
std::string wait_for_prompt() {
  // 100 attempts with 200 ms between them allow about 20 seconds, plus the time xdotool itself
  // takes.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string found = output_of("xdotool search --onlyvisible --class Gcr-prompter 2>/dev/null");
    // xdotool prints one window id per line, and the first is used. Without a newline, find
    // returns npos and substr keeps the whole text.
    if (!found.empty()) return found.substr(0, found.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

void lock_the_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_TRUE(service) << (error ? error->message : "");
  // The alias is resolved to the D-Bus path of the actual collection, which is what the lock call
  // takes.
  gchar* path = secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &error);
  ASSERT_TRUE(path) << (error ? error->message : "no default keyring");
  const gchar* paths[] = {path, nullptr};
  gchar** locked = nullptr;
  // The call returns how many collections it locked. One path was passed, so anything but 1 means
  // the keyring is still open and no prompt would follow.
  EXPECT_EQ(secret_service_lock_dbus_paths_sync(service, paths, nullptr, &locked, &error), 1)
      << (error ? error->message : "");
  g_strfreev(locked);
  g_free(path);
  g_object_unref(service);
}

// Loads the item while the test answers the unlock prompt with `keys`.
Result<std::optional<std::string>> load_answering_prompt(SecretStore& store,
                                                         const std::vector<std::string>& keys) {
  // Filled by the loader thread and read only after the join, which is what makes the access
  // without a lock sound.
  std::optional<Result<std::optional<std::string>>> loaded;
  // Loading blocks until the prompt is answered, so it needs a thread of its own while this one
  // plays the user.
  std::thread loader([&] { loaded.emplace(store.load()); });
  const std::string prompt = wait_for_prompt();
  EXPECT_FALSE(prompt.empty()) << "the desktop was asked to unlock the keyring";
  if (!prompt.empty()) {
    // Keys go to the focused window, and --sync waits until the prompt has the focus before any
    // are sent.
    std::system(("xdotool windowfocus --sync " + prompt).c_str());
    for (const auto& step : keys) std::system(("xdotool " + step).c_str());
  }
  loader.join();
  return std::move(*loaded);
}

// The keyring's own prompt asks for its password ("test-only"); declining it
// leaves the token in memory for the run.
TEST_F(BridgeWebView, a_locked_keyring_is_unlocked_by_its_prompt_or_left_alone) {
  auto store = gtk::make_secret_service_store();
  // The item is saved while the keyring is still open, so there is something to find once it is
  // unlocked again.
  ASSERT_TRUE(store->save("kept-in-the-keyring"));
  lock_the_keyring();

  auto declined = load_answering_prompt(*store, {"key Escape"});
  ASSERT_FALSE(declined) << "a locked keyring does not read as an empty one";

  CredentialCache cache;
  // Attaching a store also reads it and so raises the prompt. It runs on a thread for the same
  // reason as the loader above.
  std::thread attaching([&] { cache.attach_store(gtk::make_secret_service_store()); });
  const std::string prompt = wait_for_prompt();
  ASSERT_FALSE(prompt.empty());
  std::system(("xdotool windowfocus --sync " + prompt + " key Escape").c_str());
  attaching.join();
  EXPECT_EQ(cache.snapshot().store_available, false) << "declined: the token lives in memory";
  EXPECT_EQ(cache.snapshot().token, std::nullopt);

  // The keyring is still locked after the two refusals, so a third prompt appears. The typed text
  // is the password that the daemon was started with, and the delay spaces the keystrokes by 20
  // ms.
  auto unlocked = load_answering_prompt(*store, {"type --delay 20 test-only", "key Return"});
  ASSERT_TRUE(unlocked) << unlocked.error().message;
  EXPECT_EQ(unlocked.value(), "kept-in-the-keyring");
  EXPECT_TRUE(store->remove());
}

// Last in this file: closing the deliveries lasts for the rest of the process.
TEST_F(BridgeWebView, nothing_reaches_the_page_after_the_deliveries_close) {
  Json r = run_page("talvorin://localhost/index.html?phase=hold&answer=no");
  std::shared_ptr<ChannelSender> channel;
  std::shared_ptr<Reply> reply;
  // The page reports without waiting for its call, so the report can arrive before the command has
  // run. The stored reply is the sign that it has.
  spin_until([] {
    std::lock_guard lock(held.mutex);
    return held.reply != nullptr;
  });
  {
    std::lock_guard lock(held.mutex);
    channel = std::exchange(held.channel, nullptr);
    reply = std::exchange(held.reply, nullptr);
  }
  ASSERT_TRUE(channel && reply);
  // One payload before closing proves that the route works; without it, the silence afterwards
  // would prove nothing.
  std::thread([&] { channel->send("before"); }).join();
  spin_for(std::chrono::milliseconds(300));
  EXPECT_EQ(report_of("reportLater()")["got"].size(), 1u) << "the channel works before closing";

  gtk::close_main_deliveries();
  const int before = evaluations;
  // Tries both ways to the page, a channel payload and the answer to a pending call.
  std::thread([&] {
    channel->send("after");
    reply->resolve("after");
  }).join();
  spin_for(std::chrono::milliseconds(300));
  EXPECT_EQ(evaluations, before);
  // This goes straight to the view and returns through the "report" handler, so it still works
  // with the deliveries closed.
  r = report_of("reportLater()");
  // A late payload or a settled call would each have added an entry, so a single entry rules out
  // both.
  ASSERT_EQ(r["got"].size(), 1u) << r;
  EXPECT_EQ(r["got"][0], (Json{{"index", 0}, {"message", "before"}}));
}

// Creates missing parent directories, and the temporary stream is closed at the end of its
// statement, before the permissions are set.
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// Re-runs this program inside a private D-Bus session with its own keyring,
// home and desktop handlers, so nothing of the machine's session is touched.
int run_in_private_session(int argc, char** argv) {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer.
  std::string pattern = (fs::temp_directory_path() / "bridge-webview-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  for (const char* sub : {"home", "run", "cache"}) fs::create_directories(dir / sub);
  // The XDG rules require the runtime directory to be accessible to its owner alone.
  fs::permissions(dir / "run", fs::perms::owner_all);
  // Writes to a temporary name and then renames it, so once opened.txt exists it holds the
  // complete line.
  write_file(dir / "bin/fake-browser",
             "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"" + (dir / "opened.tmp").string() + "\"\nmv \"" +
                 (dir / "opened.tmp").string() + "\" \"" + (dir / "opened.txt").string() + "\"\n",
             fs::perms::owner_all);
  // %u passes the URL as the first argument, which the script above reads as $1.
  write_file(dir / "data/applications/fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" +
                 (dir / "bin/fake-browser").string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
             fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
             "x-scheme-handler/http=fake-browser.desktop\n",
             fs::perms::owner_read | fs::perms::owner_write);
  // Set before the exec so that the new process inherits it. This is how the second run knows that
  // it is already inside the session.
  setenv(kRootVariable, dir.c_str(), 1);
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  // The shell starts the keyring daemon already unlocked, with its password on standard input, and
  // runs the tests only if that succeeded. After -c and its script, the next argument becomes $0
  // and the rest "$@", so exec starts this program again with its own options.
  std::vector<std::string> args = {"dbus-run-session",
                                   "--",
                                   "/bin/sh",
                                   "-c",
                                   "printf 'test-only' | gnome-keyring-daemon --unlock "
                                   "--components=secrets --daemonize >/dev/null "
                                   "&& exec \"$0\" \"$@\"",
                                   "/proc/self/exe"};
  // Resolved to a real path here, because inside the shell /proc/self/exe would name the shell.
  args.back() = fs::read_symlink("/proc/self/exe").string();
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Holds pointers into the strings of args, so args must not change from here until the exec.
  std::vector<char*> exec_argv;
  for (auto& arg : args) exec_argv.push_back(arg.data());
  exec_argv.push_back(nullptr);
  // On success this does not return, so the lines after it run only when dbus-run-session could
  // not be started.
  execvp(exec_argv[0], exec_argv.data());
  std::perror("dbus-run-session");
  return 1;
}

}  // namespace
}  // namespace talvorin::bridge

// Runs twice: the first pass replaces itself with the private session, and the second finds the
// variable set and runs the tests. GTK and GoogleTest each remove the options they know from the
// argument list.
int main(int argc, char** argv) {
  if (!std::getenv(talvorin::bridge::kRootVariable)) {
    return talvorin::bridge::run_in_private_session(argc, argv);
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "skipped: no display; run under xvfb-run (tools/test.sh does)\n");
    // A status of its own lets the caller tell a skipped run from a failed one.
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  // The error_code overload does not throw for file system errors, so leftovers that cannot be
  // removed do not change the test result.
  fs::remove_all(talvorin::bridge::root(), ignored);
  return status;
}
