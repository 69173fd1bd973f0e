/*
 * Runs download_video against a local server whose replies each test scripts, then compares the
 * files on disk, the reported events and the requests the server saw. The fixture supplies a
 * temporary folder, a ready job and short waits, and expect_kept gathers what must hold after a
 * success. What links one call to the next is the folder: a .part file with the bytes so far and a
 * .json record beside it. Many tests therefore let a first run stop, fail or be killed and check
 * that a second one goes on from there. Work that changes or kills its own process runs in a
 * forked child.
 */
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

// Has to agree with job(): the local date of its completed_at, its selling point and its market
// make up this name, so a change to one needs a change to the other.
const std::string kName = "2026-12-16 真的好用 国内.mp4";

// A real MP4 head before 30 MB that do not compress.
const std::string& big_video() {
  // A function-local static, so the 30 MB are generated once per process and the tests that use
  // them share the same bytes.
  static const std::string video = testing::mp4_file({}, testing::noise(30'000'000));
  return video;
}

// Answers 0 for a missing file as well as for an empty one, and does not throw, so a test can poll
// a path before the file exists.
std::uint64_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// An open-ended range: 1500000 gives "bytes=1500000-", which asks for everything from that offset
// on.
std::string range_from(std::uint64_t offset) { return "bytes=" + std::to_string(offset) + "-"; }

// The condition is tested before the clock, so one that already holds succeeds whatever the limit.
// The steady clock keeps the limit right when the wall clock is changed.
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
  // The pipe has to exist before the fork, so that both processes hold its ends. Each then closes
  // the end it does not use.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    // The child must not return into the test runner, or the remaining tests would run twice. It
    // leaves through _exit, with 0 when the whole text went into the pipe.
    const std::string said = work();
    const bool sent =
        ::write(ends[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(ends[1]);
  std::string said;
  char buffer[4096];
  // Ends at end of file, which needs the parent's own write end closed and the child gone. Reading
  // comes before waitpid, because a child with more to say than the pipe holds would otherwise
  // block while the parent waits for it.
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not end well";
  return said;
}

// GoogleTest builds a new fixture for each test, so the folder, the events and the counters start
// empty there. A test that loops over cases shares one fixture and has to reset what its cases
// would pass on to each other.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client that honours these variables would send the requests for the local server to a
    // proxy instead.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    // The names carry the local date of the completion time.
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }

  // Not created here, so a first download has to make both levels itself.
  fs::path folder() const { return dir_ / "Videos/Talvorin"; }

  // The default refresh_link counts the call and fails. A test that expects no refresh can check
  // that refreshes_ is still 0, and one that needs a fresh link replaces the function. It captures
  // the fixture, so the job must not outlive it.
  VideoDownload job(const std::string& url, const std::string& task = "T-1001") {
    VideoDownload job;
    job.folder = folder();
    job.url = url;
    job.record.task_id = task;
    job.record.selling_point = "真的好用";
    job.record.market = "cn";
    job.record.brief_json = R"({"scenes":[{"line":"看这里"}]})";
    // In TZ notation "CST-8" is eight hours ahead of UTC, so 04:00 UTC is 12:00 local time, still
    // on 16 December as kName says.
    job.record.completed_at = "2026-12-16T04:00:00.000Z";
    job.record.points_used = 1;
    job.refresh_link = [this]() -> Result<std::string> {
      ++refreshes_;
      return fail("no fresh link in this test");
    };
    return job;
  }

  // The short pause between tries keeps the tests that retry quick. A default-constructed stop
  // token has no source behind it, so such a download is never asked to stop.
  DownloadOptions options(std::stop_token stop = {}) const {
    DownloadOptions options;
    options.allow_http = true;
    options.backoff = 20ms;
    options.stop = stop;
    return options;
  }

  // Clears the events first, so events_ describes the latest call alone. written_ keeps adding up
  // over calls, so a test that polls it sets it to 0 beforehand.
  Result<KeptVideo> download(const VideoDownload& job, const DownloadOptions& options) {
    events_.clear();
    return download_video(job, options, [this](const DownloadEvent& event) {
      events_.push_back(event);
      if (const auto* chunk = std::get_if<DownloadChunk>(&event)) written_ += chunk->length;
    });
  }

  // Each entry gives the full size of the video and the offset the transfer began at. A request
  // that was refused adds none, so this list can be shorter than the server's list of requests.
  std::vector<DownloadStarted> starts() const {
    std::vector<DownloadStarted> found;
    for (const auto& event : events_) {
      if (const auto* started = std::get_if<DownloadStarted>(&event)) found.push_back(*started);
    }
    return found;
  }

  // Counts what arrived during the latest call. After a resume that is the video's size less what
  // the .part already held.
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
    // A failed ASSERT leaves this helper but not the test that called it, so the test's own checks
    // still run afterwards.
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
    // Reading the record back and comparing it whole shows that the returned record and the stored
    // one agree in their fields, not just that a file was written.
    const auto on_disk = read_record(folder() / (name + ".json"));
    ASSERT_TRUE(on_disk.ok()) << on_disk.error().message;
    EXPECT_EQ(*on_disk, kept->record);
    ASSERT_FALSE(events_.empty());
    // The finish has to be the last event, so nothing may be reported after it.
    EXPECT_EQ(events_.back(), DownloadEvent(DownloadFinished{video.size(), digest}));
  }

  // What a run that was killed leaves: its record and the first bytes.
  void leave_earlier_run(const std::string& bytes, const std::string& task = "T-1001") {
    // The record has the task id that job() gives by default and names kName, which ties the .part
    // written below to the next run for that task. The video file itself is left out, as it would
    // be in the middle of a download.
    VideoRecord record = job("", task).record;
    record.video_file = kName;
    fs::create_directories(folder());
    ASSERT_TRUE(write_record(folder(), record).ok());
    write_text(folder() / (kName + ".part"), bytes);
  }

  TempDir dir_;
  std::vector<DownloadEvent> events_;
  // Atomic because the callback adds to it on a worker thread while the test thread polls it.
  // events_ has no such protection and is read after that thread has been joined.
  std::atomic<std::uint64_t> written_{0};
  int refreshes_ = 0;
};

// Three requests are expected: the first brings half of the video, the retry with a range gets
// 403, and the fresh link continues at the same offset. The 403 starts no transfer, hence two
// starts. The chunks add up to exactly one video, so no byte was fetched twice.
TEST_F(Download, a_cut_body_and_then_an_expired_link_go_on_from_the_bytes_on_disk) {
  const std::string& video = big_video();
  const std::size_t cut = video.size() / 2;
  VideoServer server([&](const SeenRequest& request, Reply& reply) {
    // The same link works for the request without a range and is refused afterwards, which plays a
    // link that expires during the transfer.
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
  // One state of the .part together with one way for the server to answer. The expected requests
  // and starts tell a resume from a fresh beginning, which the finished file alone would not show.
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
         // Drops the range before serving, so the whole video comes back although its second half
         // was asked for. The download has to overwrite the part from offset 0, and needs no
         // second request for that.
         serve_video(video, {request.path, std::nullopt}, reply);
       },
       {{"/v", range_from(half)}},
       {{size, 0}}},
      {"a server that answers from another place",
       video.substr(0, half),
       [&](const SeenRequest& request, Reply& reply) {
         // A ranged request gets 206, but with a Content-Range that begins at 0 instead of
         // 1,500,000. Appending that body would damage the file, so a second request without a
         // range is expected, and it alone counts as a start.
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
  // The last two cases ask from the end of the video and from five bytes beyond it, where nothing
  // is left to send. The whole part is kept without any start, while the longer one is dropped and
  // fetched again from 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's files; otherwise its kept video would answer this one without a
    // request.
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

// SIGKILL gives the first run no chance to tidy up or flush, so what the second run finds is just
// what had already reached the disk.
TEST_F(Download, a_run_killed_half_way_is_resumed_by_the_next) {
  const std::string& video = big_video();
  const std::size_t reached = 8'000'000;
  std::atomic<int> served{0};
  VideoServer server([&](const SeenRequest& request, Reply& reply) {
    // The first request gets 8,000,000 bytes and then silence, later ones a proper answer. The
    // counter is atomic because the handler need not run on the test's thread.
    if (served++ > 0) return serve_video(video, request, reply);
    reply.head(200, {{"Content-Length", std::to_string(video.size())}});
    reply.body(std::string_view(video).substr(0, reached));
    reply.stall();
  });
  const fs::path part = folder() / (kName + ".part");
  const pid_t child = ::fork();
  if (child == 0) {
    // Gets no event callback: events recorded in the child would stay in its copy of the memory.
    // The parent watches the size of the .part instead.
    const auto kept = download_video(job(server.url("/v")), options(), {});
    ::_exit(kept.ok() ? 0 : 1);
  }
  // Testing for equality works because the server sends no more than this. The result is kept and
  // asserted after the kill and the waitpid, so a timeout leaves no child behind.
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
  // The start still reports the full size of the video, with the offset beside it, not the size of
  // the remainder.
  EXPECT_EQ(starts(), (std::vector<DownloadStarted>{{video.size(), reached}}));
  EXPECT_EQ(chunk_bytes(), video.size() - reached);
}

// Both cases stop a download that is waiting, once on the socket and once between two tries. In
// either one the stop has to interrupt the wait, and the part and its record have to stay for the
// next call.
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
      // Only the first request is cut short. The call after the stop therefore gets what its range
      // asks for.
      if (served++ > 0) return serve_video(video, request, reply);
      reply.head(200, {{"Content-Length", std::to_string(video.size())}});
      reply.body(std::string_view(video).substr(0, c.first_bytes));
      if (!c.breaks_off) reply.stall();
    });
    std::stop_source stop;
    DownloadOptions slow = options(stop.get_token());
    // Long enough that the second case is certain to be in its pause when the stop comes, and that
    // sleeping the pause out would break the 400 ms limit by far.
    slow.backoff = 30s;
    written_ = 0;
    // Starts out as a failure with a different message, so a worker that never stored its result
    // would not pass for a stopped download.
    Result<KeptVideo> stopped = fail("not run");
    std::thread worker([&] { stopped = download(job(server.url("/v")), slow); });
    ASSERT_TRUE(wait_until([&] { return written_ == c.first_bytes; }));
    // Now the transfer waits: on a silent socket, or before the next try.
    std::this_thread::sleep_for(200ms);
    // The clock starts right before the stop, so the 200 ms of settling above are not counted.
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
    // The case that broke off was stopped in its pause, so its second try never reached the
    // server.
    EXPECT_EQ(server.requests().size(), 1u);

    const auto kept = download(job(server.url("/v")), options());
    expect_kept(kept, video);
    EXPECT_EQ(server.requests().back(), (SeenRequest{"/v", range_from(c.first_bytes)}));
  }
}

// The limit on file size stands in for a full disk: a write beyond 8,000,000 bytes fails with an
// error in the middle of the transfer. The video kept earlier is larger than the limit, so
// rewriting it under the limit could not go unnoticed.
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
  // Runs in a child because the limit covers the whole process, and an ordinary user cannot raise
  // a lowered hard limit again. SIGXFSZ has to be ignored: by default it ends the process, and
  // ignoring it turns the oversized write into an error the download can report.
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
  // The amount depends on the machine, so just its form is checked: a number with at most one
  // decimal and a unit, such as "12.3 GB free".
  EXPECT_TRUE(std::regex_match(said.substr(start.size()),
                               std::regex("[0-9]+(\\.[0-9])? (bytes|kB|MB|GB) free")))
      << said;

  // Date, selling point and market are the same as for the earlier video, which holds the plain
  // name, so the second task moves on to " (2)" and keeps that name when it resumes.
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
  // Would answer 500 if it were asked. The check below that it saw no request shows that the
  // folder is tried before the network.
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
    // Removes what the previous case put at this path, since one case needs a file there and the
    // other a folder.
    fs::remove_all(dir_ / "Videos");
    c.arrange();
    // A child is used because giving up root cannot be undone for the test process. The group is
    // changed before the user, as a process that is no longer root may not change its group.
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
    // Just the case without write permission leaves a folder here. Its mode is set back first, so
    // that the cleanup after it can work, and the folder must hold neither a record nor a .part.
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
  // Makes a handler that gives the same status to each request. The code is captured by value,
  // because the handler outlives this call.
  const auto status = [](int code) {
    return [code](const SeenRequest&, Reply& reply) { reply.head(code); };
  };
  const std::vector<Case> cases = {
      {"the fresh link has expired too",
       [](const SeenRequest& request, Reply& reply) {
         // Either status counts as an expired link. After the first a fresh link is fetched, after
         // the second the download gives up, so refresh_link is called once and not in a loop.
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
         // A successful status with an empty body. It counts as a try that got no further, just as
         // a 503 does, so it uses up the three tries.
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
    // The cases share one fixture, so the count has to start again for each.
    refreshes_ = 0;
    VideoServer server(c.serve);
    VideoDownload work = job(server.url("/v"));
    work.refresh_link = [&]() -> Result<std::string> {
      ++refreshes_;
      if (!c.fresh) return fail("the service is unreachable");
      return server.url(*c.fresh);
    };
    DownloadOptions few = options();
    // Sets the number in the expected messages and the length of the path lists: with three tries,
    // a server that keeps failing is asked three times.
    few.tries = 3;
    const auto kept = download(work, few);
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().message, c.error);
    EXPECT_EQ(refreshes_, c.refreshes);
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) paths.push_back(request.path);
    EXPECT_EQ(paths, c.paths);
    // Even after the final error the record says downloading, so a later call can take the task up
    // again.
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
  // The second call reports the finish with size and digest but no start and no chunk, and the
  // server still counts one request.
  EXPECT_EQ(events_, only_finished);
  EXPECT_EQ(server.requests().size(), 1u);

  // Deletes the video but leaves its record and the list of kept tasks. The missing file alone is
  // enough for the next call to fetch it again, under the same name.
  fs::remove(folder() / kName);
  expect_kept(download(job(server.url("/v")), options()), video);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(names_in(folder()),
            (std::vector<std::string>{".talvorin-kept-tasks", kName, kName + ".json"}));
}

TEST_F(Download, the_name_takes_the_extension_of_what_the_file_is) {
  const std::string base = "2026-12-16 真的好用 国内";
  testing::Mp4Shape quicktime;
  // A brand in an MP4 header is four characters long, so the two spaces belong to it. This one
  // marks the file as QuickTime, which is expected to be saved as .mov.
  quicktime.brand = "qt  ";
  struct Case {
    const char* what;
    std::string path;
    std::string bytes;
    std::vector<std::string> already;  // files of the user's in the folder
    std::string name;
  };
  const std::vector<Case> cases = {
      {"WebM behind an .mp4 link", "/v/video.mp4", testing::webm_file({}), {}, base + ".webm"},
      {"MP4 behind a link without one",
       "/v/video?token=abc",
       testing::mp4_file({}),
       {},
       base + ".mp4"},
      {"QuickTime behind a .webm link",
       "/v/video.webm",
       testing::mp4_file(quicktime),
       {},
       base + ".mov"},
      {"WebM where the user keeps a file of that name",
       "/v/video.mp4",
       testing::webm_file({}),
       {base + ".webm"},
       base + " (2).webm"},
  };
  // The bytes decide the extension, not the link: WebM data from /v/video.mp4 becomes .webm, and a
  // link without an extension still gives .mp4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    fs::create_directories(folder());
    // A file without a record belongs to the user. The download has to choose another name and
    // leave the contents alone, which is checked again at the end of the loop.
    for (const auto& name : c.already) write_text(folder() / name, "the user's");
    VideoServer server(
        [&](const SeenRequest& request, Reply& reply) { serve_video(c.bytes, request, reply); });
    LogCapture log;
    expect_kept(download(job(server.url(c.path)), options()), c.bytes, c.name);
    std::vector<std::string> expected = c.already;
    expected.push_back(c.name);
    expected.push_back(c.name + ".json");
    expected.push_back(".talvorin-kept-tasks");
    // The lists are compared in order, and the hidden file was added last, so it has to be sorted
    // to its place before the names that begin with a digit.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder()), expected);
    for (const auto& name : c.already) EXPECT_EQ(read_text(folder() / name), "the user's");
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(Download, a_second_call_for_a_running_download_leaves_it_alone) {
  const std::string& video = big_video();
  VideoServer server([&](const SeenRequest& request, Reply& reply) {
    reply.head(200, {{"Content-Length", std::to_string(video.size())}});
    reply.body(std::string_view(video).substr(0, 2'000'000));
    // The first request is held open after 2,000,000 bytes, so the first download is certainly
    // still running when the second call is made.
    if (!request.range) reply.stall();
  });
  std::stop_source stop;
  written_ = 0;
  Result<KeptVideo> first = fail("not run");
  std::thread worker([&] { first = download(job(server.url("/v")), options(stop.get_token())); });
  ASSERT_TRUE(wait_until([&] { return written_ == 2'000'000; }));
  // Calls download_video directly, because the fixture's helper would clear events_ while the
  // worker thread is still using it.
  const auto second = download_video(job(server.url("/v")), options(), {});
  stop.request_stop();
  worker.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, kAlreadyDownloading);
  // One request and an unchanged .part show that the second call gave up before it touched the
  // network or the file.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(size_of(folder() / (kName + ".part")), 2'000'000u);
}

// What a call reports when it finds the video already kept: the finish alone, without a start or
// chunks.
std::vector<DownloadEvent> only_finished(const std::string& video) {
  return {DownloadFinished{video.size(), sha256_hex(video)}};
}

// Whatever brief the page passes, the record stays small enough to be read
// back, and the second keep of the task finds the video kept.
TEST_F(Download, every_brief_leaves_a_record_that_reads_back_and_blocks_a_second_download) {
  const std::string video = testing::mp4_file({}, testing::noise(20'000));
  VideoServer server(
      [&](const SeenRequest& request, Reply& reply) { serve_video(video, request, reply); });
  // Gives balanced brackets: a depth of 2 makes "[[]]". It tests nesting with next to no size,
  // where `wide` tests size with next to no nesting.
  const auto deep = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto wide = [](std::size_t bytes) {
    // {"k":"aaa…"} of exactly `bytes` bytes.
    return R"({"k":")" + std::string(bytes - 8, 'a') + R"("})";
  };
  struct Case {
    const char* what;
    std::string brief;
    bool kept;  // the brief is kept as given, or as null
  };
  const std::vector<Case> cases = {
      {"1 000 deep", deep(1000), false},
      {"100 000 deep", deep(100'000), false},
      {"32 deep, as deep as the service takes", deep(32), true},
      {"33 deep", deep(33), false},
      {"64 KiB, as large as the service takes", wide(64 * 1024), true},
      {"one byte more", wide(64 * 1024 + 1), false},
      {"60 KB of small objects",
       [] {
         // Each piece is 18 bytes, so the loop stops after 3,334 of them at 60,013 bytes. The
         // final 0 follows the last comma and keeps the array valid JSON. Many shallow objects are
         // accepted, since neither limit is reached.
         std::string text = "[";
         while (text.size() < 60'000) text += R"({"a":[1,{"b":2}]},)";
         return text + "0]";
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    VideoDownload work = job(server.url("/v"));
    work.record.brief_json = c.brief;
    LogCapture log;
    const auto first = download(work, options());
    ASSERT_TRUE(first.ok()) << first.error().message;
    const fs::path record_file = folder() / (kName + ".json");
    // The brief's 64 KiB, the selling point's 1 KiB and the fields.
    EXPECT_LE(size_of(record_file), 68u * 1024);
    const auto read = read_record(record_file);
    ASSERT_TRUE(read.ok()) << read.error().message;
    // A brief within the limits comes back byte for byte. One beyond them is replaced by null with
    // a single log line, and the download itself still succeeds.
    EXPECT_EQ(read->brief_json, c.kept ? c.brief : "null");
    EXPECT_EQ(log.lines().size(), c.kept ? 0u : 1u);

    const auto second = download(work, options());
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second->path, first->path);
    EXPECT_EQ(events_, only_finished(video)) << "already kept";
    std::size_t videos = 0;
    // Adds 1 for each name that ends in .mp4. Records end in .json and are not counted, so a
    // second copy under another name would show up.
    for (const auto& name : names_in(folder())) videos += name.ends_with(".mp4");
    EXPECT_EQ(videos, 1u);
  }
  // One request per case: the second call of each round must not reach the server.
  EXPECT_EQ(server.requests().size(), cases.size());
}

TEST_F(Download, a_kept_task_whose_record_does_not_read_is_not_downloaded_again) {
  const std::string video = testing::mp4_file({}, testing::noise(20'000));
  VideoServer server(
      [&](const SeenRequest& request, Reply& reply) { serve_video(video, request, reply); });
  // Two ways for a record to be unreadable: JSON that is cut short, and a file of 2 << 20 =
  // 2,097,152 spaces, which is too large to be read.
  const struct {
    const char* what;
    std::string record;
  } cases[] = {
      {"damaged", "{\"taskId\":"},
      {"larger than a record is read", std::string(2 << 20, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    expect_kept(download(job(server.url("/v")), options()), video);
    // Overwrites the record after the video was kept. The next call can no longer learn from it
    // that the task is done, yet it must not fetch the video again.
    write_text(folder() / (kName + ".json"), c.record);
    LogCapture log;
    const auto again = download(job(server.url("/v")), options());
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->path, folder() / kName);
    EXPECT_EQ(events_, only_finished(video));
    std::size_t videos = 0;
    for (const auto& name : names_in(folder())) videos += name.ends_with(".mp4");
    EXPECT_EQ(videos, 1u);
  }
  // Two cases with one download each, so the calls made after the damage added no request.
  EXPECT_EQ(server.requests().size(), 2u);
}

// Free space through the seam: `free` shrinks by what the download writes.
TEST_F(Download, a_download_leaves_the_margin_free_on_the_disk) {
  const std::string video = testing::mp4_file({}, testing::noise(10'000'000));
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    const char* what;
    std::uint64_t total;       // the file system's size
    std::uint64_t free;        // before the download
    bool announce;             // the server sends Content-Length
    std::string error_start;   // empty: kept
    std::uint64_t part_bytes;  // at least what the .part holds after a failure
  };
  const std::string folder_text = folder().string();
  // The margin is 1 GiB or 5 % of the disk, whichever is more: 5 GiB of 100 GiB, but 1 GiB where 5
  // % of 10 GiB would be half of that. The video has about 10 MB, so 11 MB above the margin is
  // enough and 9 MB is not. Without an announced size the shortage shows on the way: 6 MB are
  // spare, yet the .part reaches 8 MiB before the download stops.
  const std::vector<Case> cases = {
      {"room for the video and 1 GiB", 10 * kGiB, kGiB + 11'000'000, true, "", 0},
      {"the margin is 5 % of a large disk", 100 * kGiB, 5 * kGiB + 9'000'000, true,
       "Not enough free space in " + folder_text + " to keep the video: it needs 10.0 MB, ", 0},
      {"1 GiB of a small one", 10 * kGiB, kGiB + 9'000'000, true,
       "Not enough free space in " + folder_text + " to keep the video: it needs 10.0 MB, ", 0},
      {"unannounced, the disk fills on the way", 10 * kGiB, kGiB + 6'000'000, false,
       "The download stopped because only ", 8'388'608},
      {"unannounced, no room at all", 10 * kGiB, kGiB, false, "The download stopped because only ",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    VideoServer server([&](const SeenRequest& request, Reply& reply) {
      if (c.announce) return serve_video(video, request, reply);
      reply.head(200);
      // Sends the body in pieces of 1 MiB without announcing its length, and gives up when a piece
      // cannot be sent, as after the client has hung up.
      for (std::size_t at = 0; at < video.size(); at += 1 << 20) {
        if (!reply.body(std::string_view(video).substr(at, 1 << 20))) return;
      }
    });
    DownloadOptions space = options();
    // With a single try, a failure is final, so the count of one request below holds.
    space.tries = 1;
    space.disk_space = [&](const fs::path& asked) -> std::optional<DiskSpace> {
      EXPECT_EQ(asked, folder());
      // Reads the real size of the .part, so the pretended disk fills up as the download writes.
      // The result stops at 0, because an unsigned subtraction would wrap around to an enormous
      // amount of free space.
      const std::uint64_t used = size_of(folder() / (kName + ".part"));
      return DiskSpace{c.free > used ? c.free - used : 0, c.total};
    };
    const auto kept = download(job(server.url("/v")), space);
    if (c.error_start.empty()) {
      expect_kept(kept, video);
      continue;
    }
    ASSERT_FALSE(kept.ok());
    EXPECT_TRUE(kept.error().message.starts_with(c.error_start)) << kept.error().message;
    EXPECT_NE(kept.error().message.find(" must stay free"), std::string::npos);
    EXPECT_GE(size_of(folder() / (kName + ".part")), c.part_bytes);
    // Together with the line above this allows less than 1 MiB beyond the expected size, so a
    // download that ran on after noticing the shortage would fail here.
    EXPECT_LT(size_of(folder() / (kName + ".part")), c.part_bytes + (1 << 20));
    EXPECT_EQ(fs::exists(folder() / (kName + ".part")), c.part_bytes > 0)
        << "a .part that got no byte is removed";
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(Download, a_resume_asks_for_the_same_file_and_takes_a_changed_one_whole) {
  const std::string first = testing::mp4_file({}, testing::noise(3'000'000, 1));
  const std::string second = testing::mp4_file({}, testing::noise(3'000'000, 2));
  std::atomic<int> served{0};
  VideoServer server([&](const SeenRequest& request, Reply& reply) {
    // The first answer breaks off half-way; then the file is replaced.
    const int n = served++;
    // The two files have the same length and differ in content, so a mixture of them would have
    // the right size. Just the digest in expect_kept can tell it apart.
    const std::string& now = n == 0 ? first : second;
    const std::string tag = n == 0 ? "\"one\"" : "\"two\"";
    // If-Range asks for the remainder only if the tag still matches. The second request carries
    // "one" while the file is now "two", so `same` is false, `from` becomes 0 and the whole new
    // file goes out with status 200.
    const bool same = !request.if_range || *request.if_range == tag;
    const std::size_t from = request.range && same ? *testing::range_start(request) : 0;
    std::vector<std::pair<std::string, std::string>> headers = {
        {"ETag", tag}, {"Content-Length", std::to_string(now.size() - from)}};
    if (from > 0) {
      headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(now.size() - 1) + "/" +
                                                std::to_string(now.size()));
    }
    if (!reply.head(from > 0 ? 206 : 200, headers)) return;
    // The first answer announces its full length but stops after 1,500,000 bytes, which the client
    // sees as a broken connection.
    const std::size_t end = n == 0 ? 1'500'000 : now.size();
    reply.body(std::string_view(now).substr(from, end - from));
  });
  expect_kept(download(job(server.url("/v")), options()), second);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, range_from(1'500'000));
  EXPECT_EQ(requests[1].if_range, "\"one\"");
}

TEST_F(Download, what_is_not_the_video_asked_for_is_refused_and_deleted) {
  const std::string video = testing::mp4_file({}, testing::noise(100'000));
  // The digest headers carry the raw hash in base64, while sha256_hex gives hex digits, so the
  // digits are first turned back into bytes, two at a time.
  const auto base64_sha256 = [](const std::string& bytes) {
    const std::string hex = sha256_hex(bytes);
    std::string raw;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < raw.size(); i += 3) {
      const unsigned a = static_cast<unsigned char>(raw[i]);
      const unsigned b = i + 1 < raw.size() ? static_cast<unsigned char>(raw[i + 1]) : 0;
      const unsigned c = i + 2 < raw.size() ? static_cast<unsigned char>(raw[i + 2]) : 0;
      // Three bytes make 24 bits, which are read as four groups of six. The bytes 1, 2, 3 give 0,
      // 16, 8, 3 and so "AQID". A missing byte counts as 0 and its character becomes "=": a hash
      // of 32 bytes leaves two over and ends in one "=".
      const unsigned n = a << 16 | b << 8 | c;
      text += kAlphabet[n >> 18 & 63];
      text += kAlphabet[n >> 12 & 63];
      text += i + 1 < raw.size() ? kAlphabet[n >> 6 & 63] : '=';
      text += i + 2 < raw.size() ? kAlphabet[n & 63] : '=';
    }
    return text;
  };
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;  // empty: kept
  };
  // The error for the page names the .part file, since the check comes before the video gets its
  // final name. The last case puts another algorithm first, so the sha-256 entry has to be found
  // further along the list.
  const std::vector<Case> cases = {
      {"an HTML page",
       "<html><body>Sign in</body></html>\n",
       {},
       "The server sent something that is not a video (Cannot read " + kName +
           ".part as a video: it is neither MP4 nor WebM); it was not kept"},
      {"another file than Repr-Digest names",
       video,
       {{"Repr-Digest", "sha-256=:" + base64_sha256("another") + ":"}},
       std::string(kDigestMismatch)},
      {"another file than Digest names",
       video,
       {{"Digest", "SHA-256=" + base64_sha256("another")}},
       std::string(kDigestMismatch)},
      {"the file Repr-Digest names",
       video,
       {{"Repr-Digest", "sha-512=:AAAA:, sha-256=:" + base64_sha256(video) + ":"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    VideoServer server([&](const SeenRequest&, Reply& reply) {
      // Copied because the case is const and the length has to be added to its headers.
      auto headers = c.headers;
      headers.emplace_back("Content-Length", std::to_string(c.body.size()));
      if (reply.head(200, headers)) reply.body(c.body);
    });
    LogCapture log;
    const auto kept = download(job(server.url("/v")), options());
    if (c.error.empty()) {
      expect_kept(kept, c.body);
      continue;
    }
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().message, c.error);
    // Unlike a broken transfer, wrong content leaves nothing to resume from, so the record goes
    // together with the bytes.
    EXPECT_TRUE(names_in(folder()).empty()) << "neither the bytes nor their record stay";
  }
}

// Neither fault would go away by trying again, so the download must end after one attempt and
// leave no .part.
TEST_F(Download, a_link_that_leads_nowhere_fetchable_ends_at_once) {
  const struct {
    const char* what;
    std::string location;  // where /v redirects
    std::string error_start;
  } cases[] = {
      {"another protocol", "ftp://127.0.0.1/v.mp4",
       "The video's link leads to an address this program does not download from: "},
      {"a loop", "/v", "The video's link redirects too many times: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    VideoServer server([&](const SeenRequest&, Reply& reply) {
      // For the loop, /v redirects to itself, so the client has to stop on its own count of
      // redirects.
      reply.head(302, {{"Location", c.location}, {"Content-Length", "0"}});
    });
    const auto kept = download(job(server.url("/v")), options());
    ASSERT_FALSE(kept.ok());
    EXPECT_TRUE(kept.error().message.starts_with(c.error_start)) << kept.error().message;
    // Leaves room for the first request and ten redirects. Repeating the whole chain would exceed
    // it.
    EXPECT_LE(server.requests().size(), 11u) << "one attempt, not five";
    EXPECT_FALSE(fs::exists(folder() / (kName + ".part")));
  }
}

}  // namespace
}  // namespace talvorin::library
