// Keeping a finished video as the seller waits for it: from the page's "keep"
// to the "kept" event it receives. The program's own path runs it: the
// library group's keep on the host's workers, the download into the library
// folder with its SHA-256 taken as the bytes arrive and the file on disk
// before it counts as kept, the record beside it, and every event posted
// through a bridge channel to the GLib main loop. The reference is curl -o
// into a file followed by sha256sum of that file: the program hands over the
// digest with the video, so the reference must compute it as well (it does
// not wait for the disk). Both download the same incompressible file over
// loopback from the same server, alternating, while two 16 ms timers on the
// main loop record how late they fire and the main loop notes when each
// progress message reaches it.
//
// Usage: bench_library_download [video-size-in-MiB] [runs]   (defaults 200 and 5)

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/common/entry.hpp"
#include "bench/common/loopback_server.hpp"
#include "bench/common/main_loop.hpp"
#include "bench/common/measure.hpp"
#include "bench/common/work_dir.hpp"
#include "host/bridge/bridge_script.hpp"
#include "host/bridge/channel.hpp"
#include "host/bridge/gtk/bridge_glue.hpp"
#include "host/bridge/worker_pool.hpp"
#include "host/groups/library.hpp"
#include "library/record.hpp"

namespace {

namespace fs = std::filesystem;
using talvorin::bench::check;
using talvorin::bench::Clock;
using talvorin::bench::kFrameMs;
using talvorin::bench::Lateness;
using talvorin::bench::median;
using talvorin::bench::percentile;
using talvorin::bench::print_lateness;
using talvorin::bench::run_main_loop;
using talvorin::bench::spawn;
using talvorin::bridge::Json;

constexpr double kTimeTarget = 1.10;
// One frame at 60 Hz: the page should get at most this many progress
// messages in any such window.
constexpr double kFrameWindowMs = 1000.0 / 60;
constexpr std::size_t kMostProgressPerFrame = 1;
constexpr const char* kVideoPath = "/video.mp4";
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

struct Video {
  fs::path file;
  std::uint64_t size = 0;
  std::string sha256;
};

using Checksum = std::unique_ptr<GChecksum, decltype(&g_checksum_free)>;

Checksum new_sha256() { return {g_checksum_new(G_CHECKSUM_SHA256), &g_checksum_free}; }

// Random bytes, which no compression along the way could shrink. They are no
// video, so the program's look at the file's structure gives up at once.
Video make_video(const fs::path& file, std::uint64_t mib) {
  std::printf("generating %llu MiB of incompressible bytes in %s\n",
              static_cast<unsigned long long>(mib), file.parent_path().c_str());
  const Checksum hash = new_sha256();
  std::ofstream out(file, std::ios::binary);
  std::vector<char> chunk(kChunkBytes);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t n = 0; n < mib; ++n) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      std::memcpy(&chunk[i], &state, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    g_checksum_update(hash.get(), reinterpret_cast<const guchar*>(chunk.data()), chunk.size());
  }
  out.close();
  check(out.good(), "writing " + file.string());
  return {file, mib << 20, g_checksum_get_string(hash.get())};
}

std::string sha256_of(const fs::path& file) {
  const Checksum hash = new_sha256();
  std::ifstream in(file, std::ios::binary);
  check(in.good(), "opening " + file.string());
  std::vector<char> chunk(kChunkBytes);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    g_checksum_update(hash.get(), reinterpret_cast<const guchar*>(chunk.data()),
                      static_cast<gssize>(in.gcount()));
  }
  return g_checksum_get_string(hash.get());
}

// The file's size and digest against the served bytes; `digest` is what the
// downloader itself reported, checked as well when given.
void same_bytes(const Video& video, const fs::path& file, const char* who,
                const std::optional<std::string>& digest = std::nullopt) {
  check(fs::file_size(file) == video.size, std::string(who) + " kept " +
                                               std::to_string(fs::file_size(file)) +
                                               " bytes, not " + std::to_string(video.size));
  check(sha256_of(file) == video.sha256,
        std::string(who) + " kept other bytes than the served ones");
  if (digest) {
    check(*digest == video.sha256,
          std::string(who) + " reported the digest " + *digest + ", not " + video.sha256);
  }
}

// curl -s -o FILE URL, then sha256sum FILE; the file is removed afterwards.
double reference_once(const Video& video, const std::string& url, const fs::path& file,
                      Lateness& lateness) {
  bool ok = false;
  std::string digest_line;
  std::jthread worker;
  const double elapsed = run_main_loop(
      [&](std::function<void()> finish) {
        worker = std::jthread([&, finish] {
          ok = spawn({"curl", "-s", "-o", file.string(), url}) &&
               spawn({"sha256sum", file.string()}, &digest_line);
          talvorin::bridge::gtk::post_to_main(finish);
        });
      },
      lateness);
  check(ok, "curl -o or sha256sum failed");
  same_bytes(video, file, "curl -o + sha256sum", digest_line.substr(0, digest_line.find(' ')));
  fs::remove(file);
  return elapsed;
}

// Answers of the group's commands, which keep and listen give at once.
class Answer final : public talvorin::bridge::Reply {
 public:
  void settle(talvorin::bridge::Outcome outcome) override {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    if (!outcome.ok()) failure_ = outcome.error().message;
  }
  // Empty once answered with a value.
  std::optional<std::string> failure() const {
    std::lock_guard lock(mutex_);
    return settled_ ? failure_ : std::optional<std::string>("no answer");
  }

 private:
  mutable std::mutex mutex_;
  bool settled_ = false;
  std::optional<std::string> failure_;
};

// What of one keep reaches the main loop, as the page would receive it.
struct Watch {
  std::string task;
  std::vector<Clock::time_point> progress;  // when each progress message was handled
  std::optional<std::uint64_t> total;       // as the first progress message said it
  std::optional<Json> kept;
  std::optional<std::string> failure;
  std::function<void()> finish;

  void end() {
    if (finish) std::exchange(finish, {})();
  }
};

struct Program {
  talvorin::bridge::WorkerPool workers;
  std::optional<talvorin::bridge::CommandGroup> library;
  Watch watch;  // main loop only

  // One payload of the channel, handed over on the main loop.
  void deliver(const Json& payload) {
    if (payload.contains("end")) return;
    const Json& message = payload["message"];
    if (message.value("taskId", "") != watch.task) return;
    const std::string event = message.value("event", "");
    if (event == "progress") {
      watch.progress.push_back(Clock::now());
      if (!watch.total && message["total"].is_number()) {
        watch.total = message["total"].get<std::uint64_t>();
      }
    } else if (event == "kept") {
      watch.kept = message["work"];
      watch.end();
    } else {
      watch.failure = message.dump();
      watch.end();
    }
  }

  talvorin::bridge::Call call(std::string command, Json args,
                              std::shared_ptr<talvorin::bridge::Reply> reply) {
    return {std::move(command), std::move(args), std::move(reply),
            // The program's channel: numbered payloads, each turned into the
            // script that hands it to the page, posted to the main loop. This
            // process has no web view, so the main loop reads the payload
            // instead of running the script.
            [this](const Json& argument)
                -> talvorin::Result<std::shared_ptr<talvorin::bridge::ChannelSender>> {
              const auto id = talvorin::bridge::channel_id(argument);
              if (!id) return talvorin::fail("not a channel: " + argument.dump());
              return std::shared_ptr<talvorin::bridge::ChannelSender>(
                  std::make_shared<talvorin::bridge::IndexedChannelSender>(
                      [this, id = *id](Json payload) {
                        talvorin::bridge::gtk::post_to_main(
                            [this, payload,
                             script = talvorin::bridge::channel_delivery_script(id, payload)] {
                              if (!script.empty()) deliver(payload);
                            });
                      }));
            }};
  }
};

class NoFileManager final : public talvorin::bridge::FileManager {
 public:
  void show(const fs::path&, std::function<void(talvorin::Result<void>)> done) override {
    done({});
  }
};

struct OurRun {
  double total_s = 0;  // from the call to the "kept" event handled on the main loop
  std::size_t progress = 0;
  std::size_t most_per_frame = 0;  // progress messages within one frame's window
};

// The most timestamps, sorted, that fall within any window of one frame.
std::size_t most_within_a_frame(const std::vector<Clock::time_point>& times) {
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; last < times.size(); ++last) {
    while (std::chrono::duration<double, std::milli>(times[last] - times[first]).count() >=
           kFrameWindowMs) {
      ++first;
    }
    most = std::max(most, last - first + 1);
  }
  return most;
}

// One keep of the video, as the page asks for it once the work is finished;
// the kept file and its record are checked and removed afterwards.
OurRun ours_once(Program& program, const Video& video, const std::string& url,
                 const fs::path& folder, const std::string& task, Lateness& lateness) {
  Watch& watch = program.watch;
  watch = Watch{};
  watch.task = task;
  const auto answer = std::make_shared<Answer>();
  OurRun run;
  run.total_s = run_main_loop(
      [&](std::function<void()> finish) {
        watch.finish = std::move(finish);
        program.library->invoke(program.call("keep",
                                             Json{{"taskId", task},
                                                  {"url", url},
                                                  {"sellingPoint", "杯壁双层隔热, 握着不烫手"},
                                                  {"market", "cn"},
                                                  {"brief", {{"hook", "先别急着倒水"}}},
                                                  {"completedAt", "2026-12-17T08:00:00Z"},
                                                  {"pointsUsed", 1.5}},
                                             answer));
        if (auto failure = answer->failure()) {
          watch.failure = "keep: " + *failure;
          watch.end();
        }
      },
      lateness);
  check(!watch.failure, "keeping the video: " + watch.failure.value_or(""));
  check(watch.kept.has_value(), "no kept event reached the main loop");
  check(!watch.progress.empty(), "no progress message reached the main loop");
  check(watch.total == video.size, "the progress messages do not give the video's size");
  const Json& work = *watch.kept;
  check(work["state"] == "kept" && work["size"] == video.size,
        "the kept event describes another video: " + work.dump());

  const fs::path kept = folder / work["fileName"].get<std::string>();
  const fs::path record_file =
      folder / talvorin::library::record_file_name(kept.filename().string());
  const auto record = talvorin::library::read_record(record_file);
  check(record.ok(), "reading the record beside the kept video");
  same_bytes(video, kept, "the library group", record->sha256);
  fs::remove(kept);
  fs::remove(record_file);

  run.progress = watch.progress.size();
  run.most_per_frame = most_within_a_frame(watch.progress);
  return run;
}

int bench(std::uint64_t mib, int runs) {
  const talvorin::bench::WorkDir dir("talvorin-bench-library");
  const fs::path& work = dir.path();

  const Video video = make_video(work / "video.mp4", mib);
  const fs::path folder = work / "Videos/Talvorin";
  const fs::path reference_file = work / "reference.mp4";

  // Forked before this process starts any thread.
  const talvorin::bench::LoopbackServer server(video.file, kVideoPath);
  Program program;
  program.library = talvorin::groups::make_library_group(folder, std::make_unique<NoFileManager>(),
                                                         program.workers, /*allow_http=*/true);
  // As the page does once: every later event of the group comes through this channel.
  const auto listening = std::make_shared<Answer>();
  program.library->invoke(program.call(
      "listen", Json{{"onEvent", {{talvorin::bridge::kChannelMarker, 1}}}}, listening));
  check(!listening->failure(), "listen: " + listening->failure().value_or(""));

  std::printf("video of %.1f MiB (SHA-256 %s) served at %s\n",
              static_cast<double>(video.size) / (1 << 20), video.sha256.c_str(),
              server.url().c_str());
  std::printf(
      "reference: curl -s -o FILE URL, then sha256sum FILE; the program hashes the video as "
      "it arrives and hands the digest over with it, so the reference must hash it too (it "
      "does not wait for the file to reach the disk, which the program does)\n");
  std::printf("%d rounds of ours and the reference, alternating, after one warm-up of each\n\n",
              runs);

  Lateness busy, idle, discard;
  int next_task = 0;
  const auto task = [&] { return "bench-" + std::to_string(++next_task); };
  ours_once(program, video, server.url(), folder, task(), discard);
  reference_once(video, server.url(), reference_file, discard);

  std::vector<double> reference_times, our_times, progress_counts;
  std::size_t most_per_frame = 0;
  for (int i = 1; i <= runs; ++i) {
    double reference_s = 0;
    OurRun ours;
    // Each run starts with the previous one's writes on disk, not in flight.
    const auto measure_reference = [&] {
      ::sync();
      reference_s = reference_once(video, server.url(), reference_file, idle);
    };
    const auto measure_ours = [&] {
      ::sync();
      ours = ours_once(program, video, server.url(), folder, task(), busy);
    };
    talvorin::bench::alternate(i, measure_ours, measure_reference);
    reference_times.push_back(reference_s);
    our_times.push_back(ours.total_s);
    progress_counts.push_back(static_cast<double>(ours.progress));
    most_per_frame = std::max(most_per_frame, ours.most_per_frame);
    std::printf(
        "run %d: curl -o + sha256sum %.3f s, ours %.3f s (%zu progress messages, at most %zu "
        "in a frame)\n",
        i, reference_s, ours.total_s, ours.progress, ours.most_per_frame);
  }

  const double reference_s = median(reference_times);
  const double ours_s = median(our_times);
  const double ratio = ours_s / reference_s;
  const double p99 = std::max(percentile(busy.input, 0.99), percentile(busy.redraw, 0.99));

  std::printf("\n");
  std::printf("video:                                     %.1f MiB, every copy checked\n",
              static_cast<double>(video.size) / (1 << 20));
  std::printf("curl -o + sha256sum (median):              %.3f s\n", reference_s);
  std::printf("ours, keep to \"kept\" handled (median):     %.3f s\n", ours_s);
  std::printf("progress messages per run:                 %.0f (median; %.0f to %.0f)\n",
              median(progress_counts),
              *std::min_element(progress_counts.begin(), progress_counts.end()),
              *std::max_element(progress_counts.begin(), progress_counts.end()));
  print_lateness("main loop, input priority, during ours:", busy.input);
  print_lateness("main loop, redraw priority, during ours:", busy.redraw);
  print_lateness("main loop, input priority, during curl:", idle.input);
  std::printf("time ratio: %.3f (ours %.3f s, reference %.3f s) <= %.2f %s\n", ratio, ours_s,
              reference_s, kTimeTarget, ratio <= kTimeTarget ? "met" : "MISSED");
  std::printf("main loop p99 lateness during ours: %.2f ms < %u %s\n", p99, kFrameMs,
              p99 < kFrameMs ? "met" : "MISSED");
  std::printf("progress messages per frame: %zu <= %zu %s\n", most_per_frame, kMostProgressPerFrame,
              most_per_frame <= kMostProgressPerFrame ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return talvorin::bench::run_loopback_bench(
      argc, argv, "bench_library_download [video-size-in-MiB] [runs]", bench);
}
