// The update with a real window: a GTK window holding a WebKitWebView under
// the program's bridge, whose page calls the updater group's
// download_and_install with a progress channel, against the loopback server
// and the signed archive of bench_update_wait. It reports how many scripts the
// host runs in the web view per second while the update runs, how late the
// main loop's 16 ms timers fire, the web process's CPU time, and the whole
// wait (from the page's call to its answer, every progress report handled)
// against the shell pipeline that does the same work.
//
// Usage: bench_update_window [archive-size-in-MiB] [runs]   (defaults 200 and 5)
// Needs a display: run it under xvfb-run.

#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/entry.hpp"
#include "bench/common/loopback_server.hpp"
#include "bench/common/main_loop.hpp"
#include "bench/common/measure.hpp"
#include "bench/common/update_archive.hpp"
#include "bench/common/work_dir.hpp"
#include "host/bridge/bridge_host.hpp"
#include "host/bridge/gtk/bridge_glue.hpp"
#include "host/groups/updater.hpp"
#include "update/update.hpp"

namespace fs = std::filesystem;
using talvorin::bench::check;
using talvorin::bench::Clock;
using talvorin::bench::Lateness;
using talvorin::bench::median;
using talvorin::bench::percentile;
using talvorin::bench::print_lateness;
using talvorin::bench::run_main_loop;
using talvorin::bench::seconds;
using talvorin::bridge::Json;

// Every script the bridge runs in the web view passes here (the link step
// wraps the symbol), so the count is of what WebKit was really asked to do.
namespace {
// The wrapper locks this for each script; ours_once locks it to empty the list before a run and to
// read it afterwards.
std::mutex evaluations_mutex;
std::vector<Clock::time_point> evaluations;  // guarded by evaluations_mutex
}  // namespace

extern "C" {
// Under the linker's wrap option, this name reaches WebKit's own function, while calls to the
// plain name land in the __wrap_ function below. C linkage keeps both names unmangled, so that the
// linker can match them.
void __real_webkit_web_view_evaluate_javascript(WebKitWebView*, const char*, gssize, const char*,
                                                const char*, GCancellable*, GAsyncReadyCallback,
                                                gpointer);

// Must keep WebKit's exact signature, since callers are compiled against WebKit's header and
// redirected only at link time.
void __wrap_webkit_web_view_evaluate_javascript(WebKitWebView* view, const char* script,
                                                gssize length, const char* world,
                                                const char* source, GCancellable* cancellable,
                                                GAsyncReadyCallback callback, gpointer data) {
  {
    // The block ends before the real call, so the lock is not held while WebKit works.
    std::lock_guard lock(evaluations_mutex);
    // The clock is read under the lock, so entries are appended in the order they were timed. The
    // sliding window in ours_once depends on that order.
    evaluations.push_back(Clock::now());
  }
  __real_webkit_web_view_evaluate_javascript(view, script, length, world, source, cancellable,
                                             callback, data);
}
}

namespace {

// Upper bound for our median time divided by the shell pipeline's. Like the two targets below, it
// only decides between "met" and "MISSED" in the output; bench returns 0 either way.
constexpr double kTimeTarget = 0.50;
constexpr double kEvaluationsTarget = 60;
constexpr double kLatenessTargetMs = 8;

// The page starts the update on runUpdate(rid) and reports once the call has
// answered and its channel has closed.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>update</title></head><body>
<progress id="bar" max="1" value="0"></progress><span id="text"></span><script>
const report = (r) => window.webkit.messageHandlers.report.postMessage(JSON.stringify(r));
window.runUpdate = async (rid) => {
  const B = window.__TALVORIN__;
  const seen = { bytes: 0, messages: 0, total: null, endIndex: null, outOfOrder: 0 };
  let next = 0;
  let closed;
  const ended = new Promise((resolve) => { closed = resolve; });
  const bar = document.getElementById('bar');
  const text = document.getElementById('text');
  const id = B.registerChannel((p) => {
    if (p.end) { seen.endIndex = p.index; closed(); return; }
    if (p.index !== next) seen.outOfOrder += 1;
    next = p.index + 1;
    seen.messages += 1;
    const m = p.message;
    if (m.event === 'Started') seen.total = m.data.contentLength;
    if (m.event === 'Progress') seen.bytes += m.data.chunkLength;
    if (seen.total) bar.value = seen.bytes / seen.total;
    text.textContent = seen.bytes + ' bytes';
  });
  const outcome = await B.invoke('plugin:updater|download_and_install',
    { rid, onEvent: { __talvorinChannel: id } }).then((value) => ({ value }), (error) => ({ error }));
  seen.endBeforeAnswer = seen.endIndex !== null;
  await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 5000))]);
  report({ outcome, ...seen });
};
report({ ready: typeof window.__TALVORIN__ });
</script></body></html>
)HTML";

// Last message from the page. It is emptied before the page load and before each run, so a value
// found here belongs to the step being waited for.
std::optional<Json> report;
std::function<void()> reported;  // called on the main loop once a report arrives

// Receives both kinds of message the page posts: the ready note sent on load and the result of
// each runUpdate. Both arrive as JSON text.
void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  // With exceptions turned off, malformed text becomes a discarded value instead of a throw
  // through GLib's C frames. The report still counts as arrived, and ours_once then finds no
  // outcome in it.
  report = Json::parse(text, nullptr, false);
  g_free(text);
  // The callback is taken out before it is called, so one report finishes one run. During the page
  // load none is set, and storing the report is enough.
  if (reported) std::exchange(reported, nullptr)();
}

// Answers every address under the scheme with the same page; the requested path is not looked at.
void serve(WebKitURISchemeRequest* request, gpointer) {
  // The stream reads kPage in place without copying or freeing it, which works because a string
  // literal lives as long as the process.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kPage.data(), static_cast<gssize>(kPage.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(kPage.size()), "text/html");
  // WebKit holds its own reference to the stream while it reads, so ours is dropped here.
  g_object_unref(stream);
}

// Waits by running the main context, because the page load and its report are delivered through
// it. A plain sleep would keep the awaited condition from ever coming true.
void spin_until(const std::function<bool()>& done, const char* what) {
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (!done() && Clock::now() < limit) g_main_context_iteration(nullptr, TRUE);
  // The condition is tested once more, so success on the last iteration counts even if the limit
  // passed meanwhile.
  check(done(), what);
}

// CPU seconds (user + system) of this process's WebKitWebProcess children.
double web_process_cpu_s() {
  // The kernel gives these times in clock ticks. At 100 ticks per second, 150 user and 50 system
  // ticks make 2.0 s.
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const pid_t self = ::getpid();
  double total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may exit after it was listed. The text is then empty, no parenthesis is found, and
    // the entry is skipped.
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name may itself contain spaces or parentheses, so it ends at the last closing one, and
    // splitting into words starts only after it.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // The kernel cuts the name to 15 characters, which drops the final "s" of WebKitWebProcess.
    if (stat.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) != 0) continue;
    // Fields after the name: state ppid ... utime (12th) stime (13th).
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> field;
    for (std::string word; fields >> word && field.size() < 13;) field.push_back(word);
    if (field.size() < 13 || std::stoi(field[1]) != self) continue;
    total += (std::stod(field[11]) + std::stod(field[12])) / ticks;
  }
  // The sum runs from each process's start, so a caller needs the difference of two readings.
  return total;
}

// Plain pointers without ownership: GTK holds the toplevel window, the window holds the view, and
// bench destroys both through the window.
struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// The scheme, the message handler and the bridge are all in place before the load, because the
// page's inline script looks for the bridge and posts its ready message as soon as it runs.
Window open_window(talvorin::bridge::BridgeHost& host) {
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "talvorin", serve,
                                         nullptr, nullptr);
  Window w;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w.window), 800, 600);
  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(w.view);
  // The name must match messageHandlers.report in the page and the detail of the signal connected
  // next.
  webkit_user_content_manager_register_script_message_handler(manager, "report");
  g_signal_connect(manager, "script-message-received::report", G_CALLBACK(on_report), nullptr);
  talvorin::bridge::gtk::attach_bridge(w.view, host, "talvorin://localhost");
  gtk_widget_show_all(w.window);
  report.reset();
  webkit_web_view_load_uri(w.view, "talvorin://localhost/index.html");
  spin_until([] { return report.has_value(); }, "the page did not load");
  // The page sends the typeof of the bridge object, which would be "undefined" if the bridge
  // script had not run first.
  check((*report)["ready"] == "object", "the page has no bridge");
  return w;
}

// One run's figures: evaluations counts scripts the host ran, while messages counts what the page
// received, without the channel's end.
struct OurRun {
  double total_s = 0;
  double web_cpu_s = 0;
  std::size_t evaluations = 0;
  std::size_t busiest_frame = 0;  // most evaluations within any 16 ms
  std::uint64_t messages = 0;
};

// Runs must not overlap, since they share report, reported and the evaluation list. The window
// must come from open_window, whose page defines runUpdate.
OurRun ours_once(talvorin::bridge::BridgeHost& host, const Window& window,
                 const talvorin::update::Update& offered, std::uint64_t archive_size,
                 Lateness& lateness) {
  const std::uint32_t rid =
      host.resources().add(std::make_shared<talvorin::update::Update>(offered));
  {
    std::lock_guard lock(evaluations_mutex);
    evaluations.clear();
  }
  report.reset();
  // For rid 7 the script is "runUpdate(7);", and the page passes that number back in its call to
  // name the update added above.
  const std::string start = "runUpdate(" + std::to_string(rid) + ");";
  // Read outside the timed section, so scanning /proc does not add to total_s.
  const double cpu_before = web_process_cpu_s();
  OurRun run;
  run.total_s = run_main_loop(
      [&](std::function<void()> finish) {
        // Stored before the script starts, so that on_report has something to call. The loop
        // therefore ends on the page's report, which follows the answer and the channel's end, or
        // a 5 s wait for that end.
        reported = std::move(finish);
        // Started outside the count: it is the page's button, not a delivery.
        __real_webkit_web_view_evaluate_javascript(window.view, start.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
      },
      lateness);
  run.web_cpu_s = web_process_cpu_s() - cpu_before;
  host.resources().close(rid);
  const Json r = report.value_or(Json());
  // The page reports either a value or an error. The later checks read fields that exist only in a
  // proper report, so this one comes first.
  check(r.contains("outcome") && r["outcome"].contains("value"),
        "download_and_install: " + r.dump());
  check(r["bytes"].get<std::uint64_t>() == archive_size,
        "the progress reports do not add up to the archive: " + r.dump());
  check(r["outOfOrder"] == 0, "progress reports arrived out of order");
  // Indices start at 0 and the end takes the next one: messages 0, 1 and 2 are followed by an end
  // with index 3, equal to the count. If no end came, endIndex is null and the check fails.
  check(r["endIndex"] == r["messages"], "the channel did not end after its messages");
  run.messages = r["messages"].get<std::uint64_t>();
  std::lock_guard lock(evaluations_mutex);
  run.evaluations = evaluations.size();
  // For each evaluation, first moves up until the span is under 16 ms. With times 0, 5, 15 and 20
  // ms, the last drops the 0 and leaves three, so the result is 3. An empty list gives 0.
  for (std::size_t first = 0, last = 0; last < evaluations.size(); ++last) {
    while (evaluations[last] - evaluations[first] >= std::chrono::milliseconds(16)) ++first;
    run.busiest_frame = std::max(run.busiest_frame, last - first + 1);
  }
  return run;
}

int bench(std::uint64_t mib, int runs) {
  const talvorin::bench::WorkDir dir("talvorin-bench-window");
  const fs::path& work = dir.path();

  const auto files = talvorin::bench::make_update_files(work, mib);
  const auto archive_size = fs::file_size(files.archive);
  const auto sites = talvorin::bench::make_install_sites(work);
  const fs::path& ours_location = sites.ours;
  const fs::path& reference_location = sites.reference;
  const fs::path& scratch = sites.scratch;

  // Forked before GTK and the workers start any thread.
  const talvorin::bench::LoopbackServer server(files.archive, "/update.tar.gz");
  check(gtk_init_check(nullptr, nullptr), "no display");

  talvorin::bridge::BridgeHost host([] {});
  // The group is given the host's own resource table, the one in which ours_once registers each
  // update. No endpoints are needed, as the offer is built directly from the local server's
  // address.
  host.register_group(talvorin::groups::make_updater_group(
      {.endpoints = {}, .pubkey = files.pubkey, .ca_bundle = {}},
      talvorin::update::this_build("0.1.6", talvorin::update::running_executable()),
      host.resources(), host.workers()));
  // One window and page serve all runs, so loading them is not part of the measured times.
  const Window window = open_window(host);

  const auto offered = talvorin::bench::offered_update(files, server.url(), ours_location);

  std::printf("archive of %.1f MiB served at %s\n", static_cast<double>(archive_size) / (1 << 20),
              server.url().c_str());
  std::printf(
      "%d rounds of ours (page in a window) and the shell pipeline, alternating, after one "
      "warm-up of each\n\n",
      runs);

  // Timer lateness is kept apart: busy for our runs, idle for the shell's, and discard for the
  // warm-ups, which enter no figure.
  Lateness busy, idle, discard;
  ours_once(host, window, offered, archive_size, discard);
  talvorin::bench::reference_once(files, server.url(), reference_location, scratch, discard);
  talvorin::bench::same_bundle(files.source, ours_location, "the updater");
  talvorin::bench::same_bundle(files.source, reference_location, "the shell pipeline");

  std::vector<double> reference_times, our_times, rates, cpu;
  std::size_t busiest = 0;
  for (int i = 1; i <= runs; ++i) {
    double reference_s = 0;
    OurRun ours;
    // Syncing before the timed call keeps disk writes left by the previous run from being charged
    // to this one.
    const auto measure_reference = [&] {
      ::sync();
      reference_s =
          talvorin::bench::reference_once(files, server.url(), reference_location, scratch, idle);
    };
    const auto measure_ours = [&] {
      ::sync();
      ours = ours_once(host, window, offered, archive_size, busy);
    };
    // Both lambdas store their results through references, so the values below are filled
    // whichever of the two runs first.
    talvorin::bench::alternate(i, measure_ours, measure_reference);
    reference_times.push_back(reference_s);
    our_times.push_back(ours.total_s);
    // 90 evaluations in a run of 1.5 s give 60 per second, which just meets the target.
    rates.push_back(static_cast<double>(ours.evaluations) / ours.total_s);
    cpu.push_back(ours.web_cpu_s);
    // The worst frame of all runs is kept here, whereas times, rates and CPU are reported as
    // medians.
    busiest = std::max(busiest, ours.busiest_frame);
    std::printf(
        "run %d: shell pipeline %.3f s, ours %.3f s (%llu progress messages, %zu script "
        "evaluations, web process CPU %.3f s)\n",
        i, reference_s, ours.total_s, static_cast<unsigned long long>(ours.messages),
        ours.evaluations, ours.web_cpu_s);
  }
  // Repeated after the last round, to show that installing over the previous bundle again and
  // again still leaves the right content.
  talvorin::bench::same_bundle(files.source, ours_location, "the updater");

  const double reference_s = median(reference_times);
  const double ours_s = median(our_times);
  const double ratio = ours_s / reference_s;
  const double rate = median(rates);
  // The worse of the two timer priorities has to meet the target.
  const double p99 = std::max(percentile(busy.input, 0.99), percentile(busy.redraw, 0.99));

  std::printf("\n");
  std::printf("archive:                                   %.1f MiB\n",
              static_cast<double>(archive_size) / (1 << 20));
  std::printf("shell pipeline (median):                   %.3f s\n", reference_s);
  std::printf("ours, page's call to answer (median):      %.3f s\n", ours_s);
  std::printf("most script evaluations within 16 ms:      %zu\n", busiest);
  print_lateness("main loop, input priority, during ours:", busy.input);
  print_lateness("main loop, redraw priority, during ours:", busy.redraw);
  print_lateness("main loop, input priority, during shell:", idle.input);
  std::printf("web process CPU during ours (median):      %.3f s\n", median(cpu));
  std::printf("script evaluations per second:             %.1f (target <= %.0f) %s\n", rate,
              kEvaluationsTarget, rate <= kEvaluationsTarget ? "met" : "MISSED");
  std::printf("main loop p99 lateness during ours:        %.2f ms (target < %.0f ms) %s\n", p99,
              kLatenessTargetMs, p99 < kLatenessTargetMs ? "met" : "MISSED");
  std::printf("time ratio:                                %.3f (target <= %.2f) %s\n", ratio,
              kTimeTarget, ratio <= kTimeTarget ? "met" : "MISSED");

  // Done while the window and its view still exist; the next call destroys both.
  talvorin::bridge::gtk::close_main_deliveries();
  gtk_widget_destroy(window.window);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before any archive is made. A display that is named but cannot be opened gets past this
  // and is caught by gtk_init_check in bench.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "skipped: no display; run under xvfb-run\n");
    // Automake and Meson test runners take exit status 77 as skipped rather than failed.
    return 77;
  }
  return talvorin::bench::run_loopback_bench(
      argc, argv, "bench_update_window [archive-size-in-MiB] [runs]", bench);
}
