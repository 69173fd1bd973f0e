// The update as the user waits for it: from "立即更新" to the offer of
// "立即重启". The program's own path runs it: the updater group's
// download_and_install on the host's workers, every progress report posted
// through a bridge channel to the GLib main loop, then verification,
// unpacking and the swap of the installed bundle. The reference is the shell
// pipeline that does the same work: curl -o file, minisign -Vm file,
// tar xzf file -C dir, mv aside, mv into place, and removing the old bundle
// and the downloaded file, as the program does before it answers. Both run
// over loopback from the same server, alternating, each installing over the
// bundle its previous run put in place, while two 16 ms timers on the main
// loop record how late they fire.
//
// Usage: bench_update_wait [archive-size-in-MiB] [runs]   (defaults 200 and 5)

#include <fcntl.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bundle.hpp"
#include "host/bridge/bridge_script.hpp"
#include "host/bridge/channel.hpp"
#include "host/bridge/gtk/bridge_glue.hpp"
#include "host/bridge/resource_table.hpp"
#include "host/bridge/worker_pool.hpp"
#include "host/groups/updater.hpp"
#include "support/unique_fd.hpp"
#include "update/update.hpp"

namespace {

namespace fs = std::filesystem;
using talvorin::bridge::Json;
using Clock = std::chrono::steady_clock;

// One frame at 60 Hz, the period of the lateness probes.
constexpr guint kFrameMs = 16;
constexpr double kTimeTarget = 0.60;
constexpr const char* kOfferedVersion = "0.1.7";

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Runs `argv` to its end; true when it exited with status 0.
bool spawn(const std::vector<std::string>& argv) {
  std::vector<gchar*> args;
  for (const auto& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  GError* error = nullptr;
  gint status = 0;
  const bool spawned = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                    nullptr, nullptr, nullptr, &status, &error);
  if (error) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), error->message);
    g_error_free(error);
  }
  return spawned && g_spawn_check_wait_status(status, nullptr);
}

void sh(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  check(spawn(argv), script);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A loopback HTTP server in a child process, so that neither its CPU time nor
// its memory counts as the update's. It dies with this process.
class Server {
 public:
  explicit Server(const fs::path& archive) {
    const talvorin::UniqueFd file(::open(archive.c_str(), O_RDONLY));
    check(file.valid(), "opening " + archive.string());
    const auto size = static_cast<std::size_t>(fs::file_size(archive));
    int ports[2];
    check(::pipe(ports) == 0, "pipe");
    talvorin::UniqueFd read_end(ports[0]), write_end(ports[1]);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::_exit(serve(file.get(), size, write_end.get()));
    }
    int port = 0;
    check(::read(read_end.get(), &port, sizeof port) == sizeof port && port > 0,
          "starting the loopback server");
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/update.tar.gz";
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  const std::string& url() const { return url_; }

 private:
  static int serve(int archive_fd, std::size_t size, int port_fd) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, archive_fd, 0);
    if (mapped == MAP_FAILED) return 1;
    const auto* data = static_cast<const char*>(mapped);
    httplib::Server server;
    server.Get("/update.tar.gz", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(
          size, "application/octet-stream",
          [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(data + offset, std::min(length, std::size_t{1} << 20));
          });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0 || ::write(port_fd, &port, sizeof port) != sizeof port) return 1;
    return server.listen_after_bind() ? 0 : 1;
  }

  pid_t pid_ = -1;
  std::string url_;
};

// Records how late a 16 ms timer fires on the main loop at one priority.
class LatenessProbe {
 public:
  explicit LatenessProbe(int priority)
      : id_(g_timeout_add_full(priority, kFrameMs, &LatenessProbe::tick, this, nullptr)) {}
  LatenessProbe(const LatenessProbe&) = delete;
  LatenessProbe& operator=(const LatenessProbe&) = delete;
  ~LatenessProbe() { g_source_remove(id_); }

  const std::vector<double>& lateness_ms() const { return lateness_ms_; }

 private:
  static gboolean tick(gpointer data) {
    auto& probe = *static_cast<LatenessProbe*>(data);
    // The timer's ready time is still the expiry that made it fire.
    const gint64 due = g_source_get_ready_time(g_main_current_source());
    probe.lateness_ms_.push_back(static_cast<double>(g_get_monotonic_time() - due) / 1000.0);
    return G_SOURCE_CONTINUE;
  }

  guint id_;
  std::vector<double> lateness_ms_;
};

struct Lateness {
  std::vector<double> input, redraw;
};

// Runs the main loop from `start`, which is called on it and is handed the
// function that ends the loop (to be called on the main loop); returns the
// time from `start` to that end, while the probes watch the loop.
double run_main_loop(const std::function<void(std::function<void()> finish)>& start,
                     Lateness& lateness) {
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                &g_main_loop_unref);
  Clock::time_point started, finished;
  LatenessProbe input(G_PRIORITY_DEFAULT);
  LatenessProbe redraw(GDK_PRIORITY_REDRAW);
  // Started from inside the loop: while the loop runs it owns the context, so
  // posts from other threads queue up as they do in the program.
  auto begin = [&] {
    started = Clock::now();
    start([&] {
      finished = Clock::now();
      g_main_loop_quit(loop.get());
    });
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<decltype(begin)*>(data))();
        return G_SOURCE_REMOVE;
      },
      &begin, nullptr);
  g_main_loop_run(loop.get());
  lateness.input.insert(lateness.input.end(), input.lateness_ms().begin(),
                        input.lateness_ms().end());
  lateness.redraw.insert(lateness.redraw.end(), redraw.lateness_ms().begin(),
                         redraw.lateness_ms().end());
  return seconds(finished - started);
}

struct Files {
  fs::path work;
  fs::path source;  // the bundle the archive holds
  fs::path archive;
  fs::path pubkey_file;
  fs::path signature_file;
  std::string pubkey;     // base64, as the compiled configuration holds it
  std::string signature;  // base64, as the release feed gives it
};

std::string base64_of(const fs::path& path) {
  const fs::path out = path.string() + ".b64";
  sh("base64 -w0 \"$1\" > \"$2\"", {path.string(), out.string()});
  return read_text(out);
}

Files make_files(const fs::path& work, std::uint64_t mib) {
  Files files{work,
              work / "src/Talvorin.app",
              work / "update.tar.gz",
              work / "key.pub",
              work / "update.tar.gz.minisig",
              {},
              {}};
  const std::uint64_t content = talvorin::bench::content_for_archive(mib);
  std::printf("generating %llu MiB of bundle content in %s\n",
              static_cast<unsigned long long>(content >> 20), work.c_str());
  talvorin::bench::write_bundle(files.source, content);
  sh("tar -C \"$1/src\" -czf \"$2\" Talvorin.app", {work.string(), files.archive.string()});
  sh("minisign -G -W -p \"$1\" -s \"$2\" >/dev/null",
     {files.pubkey_file.string(), (work / "key.key").string()});
  // Signed as a release is: the trusted comment names the version.
  sh("minisign -S -s \"$1\" -m \"$2\" -x \"$3\" -t \"$4\" </dev/null >/dev/null",
     {(work / "key.key").string(), files.archive.string(), files.signature_file.string(),
      "file:update.tar.gz version:" + std::string(kOfferedVersion)});
  files.pubkey = base64_of(files.pubkey_file);
  files.signature = base64_of(files.signature_file);
  return files;
}

// The shell pipeline, into `location`; its temporary files live in `scratch`.
double reference_once(const Files& files, const std::string& url, const fs::path& location,
                      const fs::path& scratch, Lateness& lateness) {
  bool ok = false;
  std::jthread worker;
  const double elapsed = run_main_loop(
      [&](std::function<void()> finish) {
        worker = std::jthread([&, finish] {
          ok = spawn({"sh", "-c",
                      "set -e\n"
                      "curl -sS -o \"$1/update.tar.gz\" \"$2\"\n"
                      "minisign -Vq -m \"$1/update.tar.gz\" -p \"$3\" -x \"$4\"\n"
                      "mkdir \"$1/extract\"\n"
                      "tar xzf \"$1/update.tar.gz\" -C \"$1/extract\"\n"
                      "mv \"$5\" \"$1/old\"\n"
                      "mv \"$1/extract/Talvorin.app\" \"$5\"\n"
                      "rm -rf \"$1/old\" \"$1/extract\" \"$1/update.tar.gz\"",
                      "sh", scratch.string(), url, files.pubkey_file.string(),
                      files.signature_file.string(), location.string()});
          talvorin::bridge::gtk::post_to_main(finish);
        });
      },
      lateness);
  check(ok, "the shell pipeline failed");
  return elapsed;
}

// Answers of the updater group, handed to the main loop as the bridge does.
class BenchReply final : public talvorin::bridge::Reply {
 public:
  explicit BenchReply(std::function<void(std::optional<std::string>)> done)
      : done_(std::move(done)) {}
  void settle(talvorin::bridge::Outcome outcome) override {
    answer(outcome.ok() ? std::nullopt : std::optional<std::string>(outcome.error().message));
  }

 private:
  void answer(std::optional<std::string> failure) {
    if (answered_.exchange(true)) return;
    talvorin::bridge::gtk::post_to_main(
        [done = done_, failure = std::move(failure)] { done(failure); });
  }
  std::function<void(std::optional<std::string>)> done_;
  std::atomic<bool> answered_ = false;
};

struct OurRun {
  double total_s = 0;         // from the call to the answer handled on the main loop
  double first_report_s = 0;  // from the call to the first report handled there
  std::uint64_t reports = 0;
};

struct Program {
  talvorin::bridge::ResourceTable resources;
  talvorin::bridge::WorkerPool workers;
  std::optional<talvorin::bridge::CommandGroup> updater;
};

// One update through the updater group, as the page starts it after "立即更新".
OurRun ours_once(Program& program, const talvorin::update::Update& offered,
                 std::uint64_t archive_size, Lateness& lateness) {
  const std::uint32_t rid =
      program.resources.add(std::make_shared<talvorin::update::Update>(offered));
  OurRun run;
  std::optional<std::string> failure;
  std::uint64_t reported_bytes = 0;  // main loop only
  bool ended = false;                // main loop only
  Clock::time_point called;
  std::optional<Clock::time_point> first_report;
  run.total_s = run_main_loop(
      [&](std::function<void()> finish) {
        called = Clock::now();
        talvorin::bridge::Call call{
            "download_and_install",
            Json{{"rid", rid}, {"onEvent", {{talvorin::bridge::kChannelMarker, 1}}}},
            std::make_shared<BenchReply>([&, finish](std::optional<std::string> outcome) {
              failure = std::move(outcome);
              finish();
            }),
            // The program's channel: numbered payloads, each turned into the
            // script that hands it to the page, posted to the main loop. This
            // process has no web view, so the main loop reads the payload
            // instead of running the script.
            [&](const Json&) -> talvorin::Result<std::shared_ptr<talvorin::bridge::ChannelSender>> {
              return std::shared_ptr<talvorin::bridge::ChannelSender>(
                  std::make_shared<talvorin::bridge::IndexedChannelSender>([&](Json payload) {
                    talvorin::bridge::gtk::post_to_main(
                        [&, payload,
                         script = talvorin::bridge::channel_delivery_script(1, payload)] {
                          if (script.empty()) return;
                          if (!first_report) first_report = Clock::now();
                          if (payload.contains("end")) {
                            ended = true;
                            return;
                          }
                          ++run.reports;
                          const Json& message = payload["message"];
                          if (message["event"] == "Progress") {
                            reported_bytes += message["data"]["chunkLength"].get<std::uint64_t>();
                          }
                        });
                  }));
            }};
        program.updater->invoke(std::move(call));
      },
      lateness);
  program.resources.close(rid);
  check(!failure, "download_and_install: " + failure.value_or(""));
  check(first_report.has_value(), "no progress report reached the main loop");
  check(reported_bytes == archive_size, "the progress reports do not add up to the archive");
  check(ended, "the channel's end did not reach the main loop");
  run.first_report_s = seconds(*first_report - called);
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void print_lateness(const char* label, const std::vector<double>& samples) {
  std::printf("%-42s max %6.2f ms, p99 %6.2f ms (%zu ticks)\n", label,
              samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end()),
              percentile(samples, 0.99), samples.size());
}

void same_bundle(const fs::path& expected, const fs::path& installed, const char* who) {
  check(spawn({"diff", "-r", "-q", expected.string(), installed.string()}),
        std::string(who) + " installed something else than the archive's bundle");
}

int bench(std::uint64_t mib, int runs) {
  std::string pattern = (fs::temp_directory_path() / "talvorin-bench-update-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  const fs::path work = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{work};

  const Files files = make_files(work, mib);
  const auto archive_size = fs::file_size(files.archive);
  // Both install over a small first version; after that each over the bundle
  // its previous run put in place.
  const fs::path ours_location = work / "ours/Talvorin.app";
  const fs::path reference_location = work / "reference/Talvorin.app";
  const fs::path scratch = work / "scratch";
  fs::create_directories(scratch);
  for (const auto& location : {ours_location, reference_location}) {
    talvorin::bench::write_bundle_skeleton(location);
  }

  // Forked before this process starts any thread.
  const Server server(files.archive);
  Program program;
  program.updater = talvorin::groups::make_updater_group(
      {.endpoints = {}, .pubkey = files.pubkey, .ca_bundle = {}},
      talvorin::update::this_build("0.1.6", talvorin::update::running_executable()),
      program.resources, program.workers);
  talvorin::update::Update offered;
  offered.version = kOfferedVersion;
  offered.current_version = "0.1.6";
  offered.download_url = server.url();
  offered.allow_http = true;  // the loopback server speaks plain HTTP
  offered.signature = files.signature;
  offered.pubkey = files.pubkey;
  offered.extract_path = ours_location;

  std::printf("archive of %.1f MiB served at %s\n", static_cast<double>(archive_size) / (1 << 20),
              server.url().c_str());
  std::printf(
      "%d rounds of ours and the shell pipeline, alternating, after one warm-up of each\n\n", runs);

  Lateness busy, idle, discard;
  ours_once(program, offered, archive_size, discard);
  reference_once(files, server.url(), reference_location, scratch, discard);
  same_bundle(files.source, ours_location, "the updater");
  same_bundle(files.source, reference_location, "the shell pipeline");

  std::vector<double> reference_times, our_times, first_reports;
  for (int i = 1; i <= runs; ++i) {
    double reference_s = 0;
    OurRun ours;
    // Each run starts with the previous one's writes on disk, not in flight.
    const auto measure_reference = [&] {
      ::sync();
      reference_s = reference_once(files, server.url(), reference_location, scratch, idle);
    };
    const auto measure_ours = [&] {
      ::sync();
      ours = ours_once(program, offered, archive_size, busy);
    };
    if (i % 2) {
      measure_ours();
      measure_reference();
    } else {
      measure_reference();
      measure_ours();
    }
    reference_times.push_back(reference_s);
    our_times.push_back(ours.total_s);
    first_reports.push_back(ours.first_report_s * 1000);
    std::printf(
        "run %d: shell pipeline %.3f s, ours %.3f s (first report after %.1f ms, %llu "
        "reports)\n",
        i, reference_s, ours.total_s, ours.first_report_s * 1000,
        static_cast<unsigned long long>(ours.reports));
  }
  same_bundle(files.source, ours_location, "the updater");

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
  const double size = static_cast<double>(archive_size);
  const double memory_limit = 1.2 * size + 64.0 * (1 << 20);
  const double reference_s = median(reference_times);
  const double ours_s = median(our_times);
  const double ratio = ours_s / reference_s;
  const double p99 = std::max(percentile(busy.input, 0.99), percentile(busy.redraw, 0.99));

  std::printf("\n");
  std::printf("archive:                                   %.1f MiB\n", size / (1 << 20));
  std::printf("shell pipeline (median):                   %.3f s\n", reference_s);
  std::printf("ours, call to answer (median):             %.3f s\n", ours_s);
  std::printf("first progress report handled (median):    %.1f ms\n", median(first_reports));
  std::printf("peak memory of this process:               %.1f MiB\n", peak / (1 << 20));
  print_lateness("main loop, input priority, during ours:", busy.input);
  print_lateness("main loop, redraw priority, during ours:", busy.redraw);
  print_lateness("main loop, input priority, during shell:", idle.input);
  std::printf("main loop p99 lateness during ours:        %.2f ms (target < %u ms) %s\n", p99,
              kFrameMs, p99 < kFrameMs ? "met" : "MISSED");
  std::printf(
      "peak memory / limit:                       %.3f (limit 1.2 x archive + 64 MiB = "
      "%.1f MiB) %s\n",
      peak / memory_limit, memory_limit / (1 << 20), peak <= memory_limit ? "met" : "MISSED");
  std::printf("time ratio:                                %.3f (target <= %.2f) %s\n", ratio,
              kTimeTarget, ratio <= kTimeTarget ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Loopback needs no proxy, whatever the environment names, for us and curl.
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  try {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 200;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    check(mib > 0 && runs > 0, "usage: bench_update_wait [archive-size-in-MiB] [runs]");
    return bench(mib, runs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench: %s\n", error.what());
    return 1;
  }
}
