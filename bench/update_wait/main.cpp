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

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "bench/common/entry.hpp"
#include "bench/common/loopback_server.hpp"
#include "bench/common/main_loop.hpp"
#include "bench/common/measure.hpp"
#include "bench/common/update_archive.hpp"
#include "bench/common/work_dir.hpp"
#include "host/bridge/bridge_script.hpp"
#include "host/bridge/channel.hpp"
#include "host/bridge/gtk/bridge_glue.hpp"
#include "host/bridge/resource_table.hpp"
#include "host/bridge/worker_pool.hpp"
#include "host/groups/updater.hpp"
#include "update/update.hpp"

namespace {

namespace fs = std::filesystem;
using talvorin::bench::check;
using talvorin::bench::Clock;
using talvorin::bench::kFrameMs;
using talvorin::bench::Lateness;
using talvorin::bench::median;
using talvorin::bench::percentile;
using talvorin::bench::print_lateness;
using talvorin::bench::reference_once;
using talvorin::bench::run_main_loop;
using talvorin::bench::same_bundle;
using talvorin::bench::seconds;
using talvorin::bridge::Json;

constexpr double kTimeTarget = 0.60;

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

int bench(std::uint64_t mib, int runs) {
  const talvorin::bench::WorkDir dir("talvorin-bench-update");
  const fs::path& work = dir.path();

  const auto files = talvorin::bench::make_update_files(work, mib);
  const auto archive_size = fs::file_size(files.archive);
  const auto sites = talvorin::bench::make_install_sites(work);
  const fs::path& ours_location = sites.ours;
  const fs::path& reference_location = sites.reference;
  const fs::path& scratch = sites.scratch;

  // Forked before this process starts any thread.
  const talvorin::bench::LoopbackServer server(files.archive, "/update.tar.gz");
  Program program;
  program.updater = talvorin::groups::make_updater_group(
      {.endpoints = {}, .pubkey = files.pubkey, .ca_bundle = {}},
      talvorin::update::this_build("0.1.6", talvorin::update::running_executable()),
      program.resources, program.workers);
  const auto offered = talvorin::bench::offered_update(files, server.url(), ours_location);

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
    talvorin::bench::alternate(i, measure_ours, measure_reference);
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
  return talvorin::bench::run_loopback_bench(
      argc, argv, "bench_update_wait [archive-size-in-MiB] [runs]", bench);
}
