#include "library/download.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/library/media_bytes.hpp"
#include "tests/library/video_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

namespace talvorin::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvorin::testing::LogCapture;
using talvorin::testing::names_in;
using talvorin::testing::read_text;
using talvorin::testing::TempDir;
using talvorin::testing::write_text;
using testing::Reply;
using testing::SeenRequest;
using testing::serve_video;
using testing::sha256_hex;
using testing::VideoServer;

const std::string kName = "2026-12-16 真的好用 国内.mp4";

// A real MP4 head before 30 MB that do not compress.
const std::string& big_video() {
  static const std::string video = testing::mp4_file({}, testing::noise(30'000'000));
  return video;
}

std::uint64_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

std::string range_from(std::uint64_t offset) { return "bytes=" + std::to_string(offset) + "-"; }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs `work` in a child process and answers what it wrote to its pipe.
std::string in_child(const std::function<std::string()>& work) {
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    const std::string said = work();
    const bool sent =
        ::write(ends[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(ends[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not end well";
  return said;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    // The names carry the local date of the completion time.
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }

  fs::path folder() const { return dir_ / "Videos/Talvorin"; }

  VideoDownload job(const std::string& url, const std::string& task = "T-1001") {
    VideoDownload job;
    job.folder = folder();
    job.url = url;
    job.record.task_id = task;
    job.record.selling_point = "真的好用";
    job.record.market = "cn";
    job.record.brief_json = R"({"scenes":[{"line":"看这里"}]})";
    job.record.completed_at = "2026-12-16T04:00:00.000Z";
    job.record.points_used = 1;
    job.refresh_link = [this]() -> Result<std::string> {
      ++refreshes_;
      return fail("no fresh link in this test");
    };
    return job;
  }

  DownloadOptions options(std::stop_token stop = {}) const {
    DownloadOptions options;
    options.allow_http = true;
    options.backoff = 20ms;
    options.stop = stop;
    return options;
  }

  Result<KeptVideo> download(const VideoDownload& job, const DownloadOptions& options) {
    events_.clear();
    return download_video(job, options, [this](const DownloadEvent& event) {
      events_.push_back(event);
      if (const auto* chunk = std::get_if<DownloadChunk>(&event)) written_ += chunk->length;
    });
  }

  std::vector<DownloadStarted> starts() const {
    std::vector<DownloadStarted> found;
    for (const auto& event : events_) {
      if (const auto* started = std::get_if<DownloadStarted>(&event)) found.push_back(*started);
    }
    return found;
  }

  std::uint64_t chunk_bytes() const {
    std::uint64_t total = 0;
    for (const auto& event : events_) {
      if (const auto* chunk = std::get_if<DownloadChunk>(&event)) total += chunk->length;
    }
    return total;
  }

  // The video is in the folder under `name` with its record, and nothing else
  // of its download is left.
  void expect_kept(const Result<KeptVideo>& kept, const std::string& video,
                   const std::string& name = kName) {
    ASSERT_TRUE(kept.ok()) << kept.error().message;
    const std::string digest = sha256_hex(video);
    EXPECT_EQ(kept->path, folder() / name);
    EXPECT_EQ(size_of(kept->path), video.size());
    EXPECT_EQ(sha256_hex(read_text(kept->path)), digest);
    EXPECT_EQ(kept->record.sha256, digest);
    EXPECT_EQ(kept->record.size, video.size());
    EXPECT_EQ(kept->record.state, RecordState::kept);
    EXPECT_EQ(kept->record.video_file, name);
    EXPECT_FALSE(fs::exists(folder() / (name + ".part")));
    const auto on_disk = read_record(folder() / (name + ".json"));
    ASSERT_TRUE(on_disk.ok()) << on_disk.error().message;
    EXPECT_EQ(*on_disk, kept->record);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), DownloadEvent(DownloadFinished{video.size(), digest}));
  }

  // What a run that was killed leaves: its record and the first bytes.
  void leave_earlier_run(const std::string& bytes, const std::string& task = "T-1001") {
    VideoRecord record = job("", task).record;
    record.video_file = kName;
    fs::create_directories(folder());
    ASSERT_TRUE(write_record(folder(), record).ok());
    write_text(folder() / (kName + ".part"), bytes);
  }

  TempDir dir_;
  std::vector<DownloadEvent> events_;
  std::atomic<std::uint64_t> written_{0};
  int refreshes_ = 0;
};

TEST_F(Download, a_cut_body_and_then_an_expired_link_go_on_from_the_bytes_on_disk) {
  const std::string& video = big_video();
  const std::size_t cut = video.size() / 2;
  VideoServer server([&](const SeenRequest& request, Reply& reply) {
    if (request.path == "/expiring" && !request.range) {
      serve_video(video, request, reply, cut);  // the connection drops half-way
    } else if (request.path == "/fresh") {
      serve_video(video, request, reply);
    } else {
      reply.head(403);
    }
  });
  VideoDownload work = job(server.url("/expiring"));
  work.refresh_link = [&]() -> Result<std::string> {
    ++refreshes_;
    return server.url("/fresh");
  };
  const auto kept = download(work, options());
  expect_kept(kept, video);
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(server.requests(), (std::vector<SeenRequest>{{"/expiring", std::nullopt},
                                                         {"/expiring", range_from(cut)},
                                                         {"/fresh", range_from(cut)}}));
  EXPECT_EQ(starts(), (std::vector<DownloadStarted>{{video.size(), 0}, {video.size(), cut}}));
  EXPECT_EQ(chunk_bytes(), video.size());
}

TEST_F(Download, a_part_left_behind_goes_on_as_the_server_allows) {
  const std::string video = testing::mp4_file({}, testing::noise(3'000'000, 7));
  const std::size_t size = video.size();
  const std::size_t half = 1'500'000;
  struct Case {
    const char* what;
    std::string on_disk;
    std::function<void(const SeenRequest&, Reply&)> serve;
    std::vector<SeenRequest> requests;
    std::vector<DownloadStarted> starts;
  };
  const auto plain = [&](const SeenRequest& request, Reply& reply) {
    serve_video(video, request, reply);
  };
  const std::vector<Case> cases = {
      {"a server that resumes",
       video.substr(0, half),
       plain,
       {{"/v", range_from(half)}},
       {{size, half}}},
      {"a server that ignores Range",
       video.substr(0, half),
       [&](const SeenRequest& request, Reply& reply) {
         serve_video(video, {request.path, std::nullopt}, reply);
       },
       {{"/v", range_from(half)}},
       {{size, 0}}},
      {"a server that answers from another place",
       video.substr(0, half),
       [&](const SeenRequest& request, Reply& reply) {
         if (!request.range) return serve_video(video, request, reply);
         reply.head(206, {{"Content-Range",
                           "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size)},
                          {"Content-Length", std::to_string(size)}});
         reply.body(video);
       },
       {{"/v", range_from(half)}, {"/v", std::nullopt}},
       {{size, 0}}},
      {"a part that is whole already", video, plain, {{"/v", range_from(size)}}, {}},
      {"a part longer than the video",
       video + "stale",
       plain,
       {{"/v", range_from(size + 5)}, {"/v", std::nullopt}},
       {{size, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    leave_earlier_run(c.on_disk);
    VideoServer server(c.serve);
    const auto kept = download(job(server.url("/v")), options());
    expect_kept(kept, video);
    EXPECT_EQ(server.requests(), c.requests);
    EXPECT_EQ(starts(), c.starts);
    EXPECT_EQ(refreshes_, 0);
  }
}

TEST_F(Download, a_run_killed_half_way_is_resumed_by_the_next) {
  const std::string& video = big_video();
  const std::size_t reached = 8'000'000;
  std::atomic<int> served{0};
  VideoServer server([&](const SeenRequest& request, Reply& reply) {
    if (served++ > 0) return serve_video(video, request, reply);
    reply.head(200, {{"Content-Length", std::to_string(video.size())}});
    reply.body(std::string_view(video).substr(0, reached));
    reply.stall();
  });
  const fs::path part = folder() / (kName + ".part");
  const pid_t child = ::fork();
  if (child == 0) {
    const auto kept = download_video(job(server.url("/v")), options(), {});
    ::_exit(kept.ok() ? 0 : 1);
  }
  const bool arrived = wait_until([&] { return size_of(part) == reached; });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(arrived) << "the first run never wrote " << reached << " bytes";
  ASSERT_TRUE(WIFSIGNALED(status));

  const auto kept = download(job(server.url("/v")), options());
  expect_kept(kept, video);
  EXPECT_EQ(server.requests(),
            (std::vector<SeenRequest>{{"/v", std::nullopt}, {"/v", range_from(reached)}}));
  EXPECT_EQ(starts(), (std::vector<DownloadStarted>{{video.size(), reached}}));
  EXPECT_EQ(chunk_bytes(), video.size() - reached);
}

TEST_F(Download, a_stop_ends_it_at_once_keeps_the_part_and_the_next_call_finishes_it) {
  const std::string& video = big_video();
  struct Case {
    const char* what;
    std::size_t first_bytes;  // sent before the first answer goes silent or breaks off
    bool breaks_off;          // else: silent
  };
  const std::vector<Case> cases = {
      {"while the body is silent", 5'000'000, false},
      {"while it waits to try again", 1'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    std::atomic<int> served{0};
    VideoServer server([&](const SeenRequest& request, Reply& reply) {
      if (served++ > 0) return serve_video(video, request, reply);
      reply.head(200, {{"Content-Length", std::to_string(video.size())}});
      reply.body(std::string_view(video).substr(0, c.first_bytes));
      if (!c.breaks_off) reply.stall();
    });
    std::stop_source stop;
    DownloadOptions slow = options(stop.get_token());
    slow.backoff = 30s;
    written_ = 0;
    Result<KeptVideo> stopped = fail("not run");
    std::thread worker([&] { stopped = download(job(server.url("/v")), slow); });
    ASSERT_TRUE(wait_until([&] { return written_ == c.first_bytes; }));
    // Now the transfer waits: on a silent socket, or before the next try.
    std::this_thread::sleep_for(200ms);
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    worker.join();
    // Without a wake-up the transfer would sit out the rest of its one-second
    // wait on the socket, or the 30-second pause.
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, 400ms);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, kDownloadStopped);
    EXPECT_EQ(size_of(folder() / (kName + ".part")), c.first_bytes);
    EXPECT_EQ(read_record(folder() / (kName + ".json"))->state, RecordState::downloading);
    EXPECT_EQ(server.requests().size(), 1u);

    const auto kept = download(job(server.url("/v")), options());
    expect_kept(kept, video);
    EXPECT_EQ(server.requests().back(), (SeenRequest{"/v", range_from(c.first_bytes)}));
  }
}

TEST_F(Download, a_file_size_limit_is_met_as_a_full_disk_and_keeps_what_is_kept) {
  const std::string earlier = testing::mp4_file({}, testing::noise(12'000'000, 3));
  const std::string& video = big_video();
  VideoServer server([&](const SeenRequest& request, Reply& reply) {
    serve_video(request.path == "/earlier" ? earlier : video, request, reply);
  });
  // A video of the same day and selling point, kept before; larger than the limit below.
  const auto first = download(job(server.url("/earlier"), "T-1000"), options());
  expect_kept(first, earlier);
  const std::string first_record = read_text(folder() / (kName + ".json"));

  const std::uint64_t limit = 8'000'000;
  const std::string said = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit most{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &most) != 0) return std::string("setrlimit failed");
    const auto kept = download_video(job(server.url("/video")), options(), {});
    return kept.ok() ? std::string("kept") : kept.error().message;
  });
  const std::string start =
      "Not enough free space in " + folder().string() + " to keep the video: ";
  ASSERT_TRUE(said.starts_with(start)) << said;
  EXPECT_TRUE(std::regex_match(said.substr(start.size()),
                               std::regex("[0-9]+(\\.[0-9])? (bytes|kB|MB|GB) free")))
      << said;

  const std::string name = "2026-12-16 真的好用 国内 (2).mp4";
  EXPECT_EQ(size_of(folder() / (name + ".part")), limit);
  EXPECT_EQ(read_record(folder() / (name + ".json"))->state, RecordState::downloading);
  EXPECT_EQ(sha256_hex(read_text(folder() / kName)), sha256_hex(earlier));
  EXPECT_EQ(read_text(folder() / (kName + ".json")), first_record);

  // Once there is room, the next call goes on from what arrived.
  const auto kept = download(job(server.url("/video")), options());
  expect_kept(kept, video, name);
  EXPECT_EQ(server.requests().back(), (SeenRequest{"/video", range_from(limit)}));
}

TEST_F(Download, a_folder_it_cannot_write_is_named_with_the_reason) {
  VideoServer server([](const SeenRequest&, Reply& reply) { reply.head(500); });
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a file where a folder should be", [&] { write_text(dir_ / "Videos", "not a folder"); },
       "Not a directory"},
      {"a folder without write permission",
       [&] {
         fs::create_directories(folder());
         ::chmod((dir_ / "Videos").c_str(), 0755);
         ::chmod(folder().c_str(), 0555);
       },
       "Permission denied"},
  };
  // The ordinary user below must reach the folder to be refused by it.
  ::chmod(dir_.path().c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "Videos");
    c.arrange();
    const std::string said = in_child([&] {
      // Root may write anywhere; an ordinary user may not.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return std::string("could not become an ordinary user");
      }
      const auto kept = download_video(job(server.url("/v")), options(), {});
      return kept.ok() ? std::string("kept") : kept.error().message;
    });
    EXPECT_EQ(said, "Cannot keep the video in " + folder().string() + ": " + c.reason);
    EXPECT_TRUE(server.requests().empty());
    ::chmod(folder().c_str(), 0755);
    if (fs::is_directory(folder())) {
      EXPECT_TRUE(names_in(folder()).empty());
    }
  }
}

TEST_F(Download, refusals_end_with_their_reason_and_ask_for_at_most_one_fresh_link) {
  struct Case {
    const char* what;
    std::function<void(const SeenRequest&, Reply&)> serve;
    std::optional<std::string> fresh;  // none: the refresh fails
    std::string error;
    int refreshes;
    std::vector<std::string> paths;
  };
  const auto status = [](int code) {
    return [code](const SeenRequest&, Reply& reply) { reply.head(code); };
  };
  const std::vector<Case> cases = {
      {"the fresh link has expired too",
       [](const SeenRequest& request, Reply& reply) {
         reply.head(request.path == "/v" ? 403 : 410);
       },
       "/fresh",
       "The video's link has expired, and so has the fresh one (HTTP 410)",
       1,
       {"/v", "/fresh"}},
      {"no fresh link to be had",
       status(404),
       std::nullopt,
       "The video's link has expired and no fresh one could be had: the service is unreachable",
       1,
       {"/v"}},
      {"a refusal that is no expiry",
       status(401),
       "/fresh",
       "The video server refused the download (HTTP 401)",
       0,
       {"/v"}},
      {"a server that keeps failing",
       status(503),
       "/fresh",
       "The download broke off 3 times in a row without getting further: the server answered "
       "HTTP 503",
       0,
       {"/v", "/v", "/v"}},
      {"a body that never comes",
       [](const SeenRequest&, Reply& reply) {
         reply.head(200, {{"Content-Length", "0"}});
       },
       "/fresh",
       "The download broke off 3 times in a row without getting further: the server sent no bytes",
       0,
       {"/v", "/v", "/v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    refreshes_ = 0;
    VideoServer server(c.serve);
    VideoDownload work = job(server.url("/v"));
    work.refresh_link = [&]() -> Result<std::string> {
      ++refreshes_;
      if (!c.fresh) return fail("the service is unreachable");
      return server.url(*c.fresh);
    };
    DownloadOptions few = options();
    few.tries = 3;
    const auto kept = download(work, few);
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().message, c.error);
    EXPECT_EQ(refreshes_, c.refreshes);
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) paths.push_back(request.path);
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(read_record(folder() / (kName + ".json"))->state, RecordState::downloading);
    EXPECT_FALSE(fs::exists(folder() / kName));
  }
}

TEST_F(Download, a_kept_video_is_answered_from_the_folder_until_it_is_deleted) {
  const std::string video = testing::mp4_file({}, testing::noise(500'000));
  VideoServer server(
      [&](const SeenRequest& request, Reply& reply) { serve_video(video, request, reply); });
  expect_kept(download(job(server.url("/v")), options()), video);
  const auto again = download(job(server.url("/v")), options());
  expect_kept(again, video);
  const std::vector<DownloadEvent> only_finished = {
      DownloadFinished{video.size(), sha256_hex(video)}};
  EXPECT_EQ(events_, only_finished);
  EXPECT_EQ(server.requests().size(), 1u);

  fs::remove(folder() / kName);
  expect_kept(download(job(server.url("/v")), options()), video);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{kName, kName + ".json"}));
}

TEST_F(Download, the_name_takes_the_extension_of_what_the_file_is) {
  const std::string base = "2026-12-16 真的好用 国内";
  testing::Mp4Shape quicktime;
  quicktime.brand = "qt  ";
  struct Case {
    const char* what;
    std::string path;
    std::string bytes;
    std::vector<std::string> already;  // files of the user's in the folder
    std::string name;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"WebM behind an .mp4 link",
       "/v/video.mp4",
       testing::webm_file({}),
       {},
       base + ".webm",
       false},
      {"MP4 behind a link without one",
       "/v/video?token=abc",
       testing::mp4_file({}),
       {},
       base + ".mp4",
       false},
      {"QuickTime behind a .webm link",
       "/v/video.webm",
       testing::mp4_file(quicktime),
       {},
       base + ".mov",
       false},
      {"WebM where the user keeps a file of that name",
       "/v/video.mp4",
       testing::webm_file({}),
       {base + ".webm"},
       base + " (2).webm",
       false},
      {"bytes that are no video", "/v/video.WEBM", testing::noise(1000), {}, base + ".webm", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    fs::create_directories(folder());
    for (const auto& name : c.already) write_text(folder() / name, "the user's");
    VideoServer server(
        [&](const SeenRequest& request, Reply& reply) { serve_video(c.bytes, request, reply); });
    LogCapture log;
    expect_kept(download(job(server.url(c.path)), options()), c.bytes, c.name);
    std::vector<std::string> expected = c.already;
    expected.push_back(c.name);
    expected.push_back(c.name + ".json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder()), expected);
    for (const auto& name : c.already) EXPECT_EQ(read_text(folder() / name), "the user's");
    EXPECT_EQ(log.lines().size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(log.lines()[0], "library: Cannot read " + base +
                                    ".webm.part as a video: it is neither MP4 nor WebM; kept "
                                    "under the name it was given");
    }
  }
}

TEST_F(Download, a_second_call_for_a_running_download_leaves_it_alone) {
  const std::string& video = big_video();
  VideoServer server([&](const SeenRequest& request, Reply& reply) {
    reply.head(200, {{"Content-Length", std::to_string(video.size())}});
    reply.body(std::string_view(video).substr(0, 2'000'000));
    if (!request.range) reply.stall();
  });
  std::stop_source stop;
  written_ = 0;
  Result<KeptVideo> first = fail("not run");
  std::thread worker([&] { first = download(job(server.url("/v")), options(stop.get_token())); });
  ASSERT_TRUE(wait_until([&] { return written_ == 2'000'000; }));
  const auto second = download_video(job(server.url("/v")), options(), {});
  stop.request_stop();
  worker.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, kAlreadyDownloading);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(size_of(folder() / (kName + ".part")), 2'000'000u);
}

}  // namespace
}  // namespace talvorin::library
