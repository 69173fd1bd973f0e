// Downloading a large update archive from a loopback server the way the
// program does it: on a worker thread, with every progress report sent through
// the bridge's channel and posted to the main loop. Compared with
// `curl -o /dev/null` of the same URL in the same run, alternating, while two
// 16 ms timers on the main loop record how late they fire: one at the priority
// of input events, one at the priority of window redraws.
//
// Usage: bench_download [archive-size-in-MiB] [runs]   (defaults 200 and 5)

#include <fcntl.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge/bridge_script.hpp"
#include "host/bridge/channel.hpp"
#include "host/bridge/gtk/bridge_glue.hpp"
#include "update/download.hpp"

namespace {

namespace fs = std::filesystem;
using talvorin::bridge::Json;
using Clock = std::chrono::steady_clock;

// One frame at 60 Hz, the period of the lateness probes.
constexpr guint kFrameMs = 16;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint64_t mix(std::uint64_t hash, std::uint64_t word) {
  return (hash ^ word) * 0x100000001B3ull;
}

constexpr std::uint64_t kChecksumSeed = 0xCBF29CE484222325ull;

// Continues `hash` over `data` word by word; pieces that are whole words hash
// the same one after another as all at once.
std::uint64_t checksum(std::uint64_t hash, const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    hash = mix(hash, word);
  }
  for (; i < size; ++i) hash = mix(hash, data[i]);
  return hash;
}

// Writes `size` pseudo-random bytes, which no transfer encoding could shrink,
// and returns their checksum.
std::uint64_t write_archive(const fs::path& path, std::size_t size) {
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  check(out.fd >= 0, "creating " + path.string());
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t hash = kChecksumSeed;
  for (std::size_t written = 0; written < size;) {
    const std::size_t n = std::min(buffer.size(), size - written);
    for (std::size_t i = 0; i < n; i += 8) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      std::memcpy(&buffer[i], &state, std::min<std::size_t>(8, n - i));
    }
    hash = checksum(hash, buffer.data(), n);
    check(::write(out.fd, buffer.data(), n) == static_cast<ssize_t>(n), "writing the archive");
    written += n;
  }
  return hash;
}

// A loopback HTTP server in a child process, so that neither its CPU time nor
// its memory counts as the download's. It serves the archive from an already
// unlinked file and dies with this process.
class Server {
 public:
  Server(int archive_fd, std::size_t size) {
    int ports[2];
    check(::pipe(ports) == 0, "pipe");
    Fd read_end(ports[0]), write_end(ports[1]);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::_exit(serve(archive_fd, size, write_end.fd));
    }
    int port = 0;
    check(::read(read_end.fd, &port, sizeof port) == sizeof port && port > 0,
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

// Runs `work` on a worker thread while the main loop runs and the probes
// watch it; returns when the main loop had handled everything the work posted.
Clock::time_point run_beside_main_loop(const std::function<void()>& work, Lateness& lateness) {
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                &g_main_loop_unref);
  Clock::time_point finished;
  std::jthread worker;
  LatenessProbe input(G_PRIORITY_DEFAULT);
  LatenessProbe redraw(GDK_PRIORITY_REDRAW);
  // The worker starts from inside the loop: while the loop runs it owns the
  // context, so posts from the worker queue up as they do in the program
  // instead of running on the worker.
  auto start = [&] {
    worker = std::jthread([&] {
      work();
      talvorin::bridge::gtk::post_to_main([&] {
        finished = Clock::now();
        g_main_loop_quit(loop.get());
      });
    });
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<decltype(start)*>(data))();
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);
  g_main_loop_run(loop.get());
  lateness.input.insert(lateness.input.end(), input.lateness_ms().begin(),
                        input.lateness_ms().end());
  lateness.redraw.insert(lateness.redraw.end(), redraw.lateness_ms().begin(),
                         redraw.lateness_ms().end());
  return finished;
}

double curl_once(const std::string& url, Lateness& lateness) {
  std::string output;
  run_beside_main_loop(
      [&] {
        const char* argv[] = {"curl", "-sS",           "-o",        "/dev/null",
                              "-w",   "%{time_total}", url.c_str(), nullptr};
        gchar* out = nullptr;
        GError* error = nullptr;
        gint status = 0;
        const bool spawned =
            g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                         nullptr, &out, nullptr, &status, &error);
        std::unique_ptr<gchar, decltype(&g_free)> owned(out, &g_free);
        if (error) g_error_free(error);
        if (spawned && g_spawn_check_wait_status(status, nullptr) && out) output = out;
      },
      lateness);
  check(!output.empty(), "curl failed on " + url);
  return std::stod(output);
}

struct OurRun {
  double delivered_s = 0;  // until the main loop had handled the last report
  double returned_s = 0;   // until download_update returned on the worker
  std::uint64_t reports = 0;
};

// One download as the updater does it. With `post_reports` false the reports
// are dropped on the worker, which leaves the cost of the download alone.
OurRun ours_once(const std::string& url, std::size_t size, std::uint64_t expected_hash,
                 bool post_reports, Lateness& lateness) {
  talvorin::update::Update update;
  update.download_url = url;
  update.allow_http = true;  // the loopback server here speaks plain HTTP
  OurRun run;
  std::uint64_t reported_bytes = 0;
  std::uint64_t handled = 0;  // main loop only
  std::optional<talvorin::Result<std::vector<std::uint8_t>>> bytes;
  Clock::time_point returned;
  const auto start = Clock::now();
  const auto delivered = run_beside_main_loop(
      [&] {
        // The same sender and posting as the bridge's channels. On the main
        // loop the program hands each report's script to the web view; this
        // process has none, so it counts them.
        auto channel = std::make_shared<talvorin::bridge::IndexedChannelSender>([&](Json payload) {
          talvorin::bridge::gtk::post_to_main(
              [&, script = talvorin::bridge::channel_delivery_script(1, payload)] {
                handled += script.empty() ? 0 : 1;
              });
        });
        bytes = talvorin::update::download_update(update, {}, [&](const Json& message) {
          ++run.reports;
          if (message["event"] == "Progress") {
            reported_bytes += message["data"]["chunkLength"].get<std::uint64_t>();
          }
          if (post_reports) channel->send(message);
        });
        if (post_reports) channel->end();
        returned = Clock::now();
      },
      lateness);
  run.returned_s = std::chrono::duration<double>(returned - start).count();
  run.delivered_s = std::chrono::duration<double>(delivered - start).count();

  check(bytes->ok(), "download: " + (bytes->ok() ? std::string() : bytes->error().message));
  const auto& body = **bytes;
  check(body.size() == size, "received " + std::to_string(body.size()) + " bytes");
  check(checksum(kChecksumSeed, body.data(), body.size()) == expected_hash,
        "the received bytes differ from the archive");
  check(reported_bytes == size, "progress reports do not add up to the archive size");
  // Every report and the end marker reached the main loop.
  check(handled == (post_reports ? run.reports + 1 : 0), "reports were lost on the way");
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
  std::printf("%-40s max %6.2f ms, p99 %6.2f ms (%zu ticks)\n", label,
              samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end()),
              percentile(samples, 0.99), samples.size());
}

int bench(std::size_t mib, int runs) {
  const std::size_t size = mib << 20;
  std::string pattern = (fs::temp_directory_path() / "talvorin-bench-download-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  const fs::path dir = pattern;
  std::printf("generating a %zu MiB archive in %s\n", mib, dir.c_str());
  std::uint64_t hash = 0;
  int archive_fd = -1;
  try {
    hash = write_archive(dir / "update.tar.gz", size);
    archive_fd = ::open((dir / "update.tar.gz").c_str(), O_RDONLY);
    check(archive_fd >= 0, "opening the archive");
  } catch (...) {
    fs::remove_all(dir);
    throw;
  }
  // Only the server's open descriptor keeps the file now, so nothing stays
  // behind in /tmp however this process ends.
  fs::remove_all(dir);
  const Fd archive(archive_fd);

  // Forked before this process starts any thread.
  const Server server(archive.fd, size);
  std::printf("serving it at %s\n", server.url().c_str());
  std::printf(
      "%d rounds of curl, ours, and ours with reports dropped, in rotating order,\n"
      "after one warm-up of curl and of ours\n\n",
      runs);

  Lateness idle, busy, quiet, discard;
  curl_once(server.url(), discard);
  ours_once(server.url(), size, hash, true, discard);

  std::vector<double> curl_times, our_times, returned_times, quiet_times;
  std::uint64_t reports = 0;
  for (int i = 1; i <= runs; ++i) {
    // The order rotates, so no download always follows the same other one.
    double curl_s = 0;
    OurRun ours, alone;
    const auto measure_curl = [&] { curl_s = curl_once(server.url(), idle); };
    const auto measure_ours = [&] { ours = ours_once(server.url(), size, hash, true, busy); };
    const auto measure_alone = [&] { alone = ours_once(server.url(), size, hash, false, quiet); };
    const std::function<void()> order[] = {measure_curl, measure_ours, measure_alone};
    for (int k = 0; k < 3; ++k) order[(i + k) % 3]();
    curl_times.push_back(curl_s);
    our_times.push_back(ours.delivered_s);
    returned_times.push_back(ours.returned_s);
    quiet_times.push_back(alone.returned_s);
    reports = ours.reports;
    std::printf(
        "run %d: curl %.3f s, ours %.3f s (download returned at %.3f s, %llu reports), "
        "reports dropped %.3f s\n",
        i, curl_s, ours.delivered_s, ours.returned_s, static_cast<unsigned long long>(reports),
        alone.returned_s);
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
  const double curl_s = median(curl_times);
  const double ours_s = median(our_times);
  const double ratio = ours_s / curl_s;

  std::printf("\n");
  std::printf("archive:                                 %.1f MiB, %zu bytes, all reported\n",
              static_cast<double>(size) / (1 << 20), size);
  std::printf("curl -o /dev/null (median):              %.3f s\n", curl_s);
  std::printf("ours, to the last report handled:        %.3f s (download returned %.3f s)\n",
              ours_s, median(returned_times));
  std::printf("  the download alone, reports dropped:   %.3f s (ratio %.3f)\n", median(quiet_times),
              median(quiet_times) / curl_s);
  std::printf("progress reports per download:           %llu, all handled on the main loop\n",
              static_cast<unsigned long long>(reports));
  std::printf("peak memory of this process:             %.1f MiB (%.2f x the archive)\n",
              peak / (1 << 20), peak / static_cast<double>(size));
  print_lateness("main loop, input priority, during ours:", busy.input);
  print_lateness("main loop, redraw priority, during ours:", busy.redraw);
  print_lateness("main loop, input priority, during curl:", idle.input);
  print_lateness("main loop, redraw priority, during curl:", idle.redraw);
  const double p99 = std::max(percentile(busy.input, 0.99), percentile(busy.redraw, 0.99));
  std::printf("main loop p99 lateness during ours:      %.2f ms (target < %u ms, one frame) %s\n",
              p99, kFrameMs, p99 < kFrameMs ? "met" : "MISSED");
  std::printf("time ratio:                              %.3f (target <= 1.25) %s\n", ratio,
              ratio <= 1.25 ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Loopback needs no proxy, whatever the environment names, for us and curl.
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  try {
    const std::size_t mib = argc > 1 ? std::stoull(argv[1]) : 200;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    check(mib > 0 && runs > 0, "usage: bench_download [archive-size-in-MiB] [runs]");
    return bench(mib, runs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench: %s\n", error.what());
    return 1;
  }
}
