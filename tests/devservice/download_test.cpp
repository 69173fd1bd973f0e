// Downloads of finished videos as a resuming client makes them: byte ranges,
// links that expire, and transfers that break off midway.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

#include "tests/devservice/test_service.hpp"
#include "tools/devservice/byte_range.hpp"

namespace talvorin::devservice::testing {
namespace {

// Bytes that repeat nowhere, so a piece from the wrong place cannot match.
std::string noise(std::size_t size) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  // The spare eight bytes keep the last whole-word copy inside the string. For size 10 the copies
  // start at 0 and 8 and end at 16, within the 18 allocated; the resize then trims to 10.
  std::string bytes(size + sizeof(std::uint64_t), '\0');
  for (std::size_t at = 0; at < size; at += sizeof(std::uint64_t)) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + at, &word, sizeof word);
  }
  bytes.resize(size);
  return bytes;
}

// A service whose finished tasks serve `sample` (the repository's clip when
// empty), with its switches set by `adjust`.
class Served {
 public:
  // The lambda holds adjust and sample by reference, and both may be temporaries from the default
  // arguments, so it must not be called after this constructor has returned.
  explicit Served(const AdjustOptions& adjust = {}, const std::string& sample = {})
      : service_(data_dir(), [&](CoreOptions& core, ServerOptions& server) {
          if (!sample.empty()) {
            core.sample_video = dir_.path() / "sample.webm";
            talvorin::testing::write_text(core.sample_video, sample);
          }
          // Runs last, so a test can override anything set before it, including the sample path.
          if (adjust) adjust(core, server);
        }) {
    token_ = api_.login();
  }

  int port() const { return service_.port(); }
  Api& api() { return api_; }

  std::string finished() { return finished_task(api_, token_); }
  // The path of a fresh download link for `task`.
  std::string link(const std::string& task) {
    // Asks the service on each call. With expiring links every call yields a new address; without
    // them it yields the same one again.
    const Reply reply = api_.get("/api/tasks/" + task + "/download", token_);
    EXPECT_EQ(reply.status, 200) << reply.raw;
    return path_of(reply.body.value("download_url", ""));
  }
  // The address the player uses. Unlike a download link it is neither spent, expired nor cut,
  // which several tests check.
  std::string video(const std::string& task) {
    return path_of(api_.get("/api/tasks/" + task, token_).body.value("finalVideoUrl", ""));
  }

 private:
  std::filesystem::path data_dir() { return dir_.path() / "data"; }
  // Drops whatever precedes "/media/", since fetch is given the port separately. An address
  // without that part is returned unchanged, so a wrong one shows up in the failing request.
  static std::string path_of(const std::string& url) {
    const auto media = url.find("/media/");
    return media == std::string::npos ? url : url.substr(media);
  }

  // The declaration order matters: service_ is built from dir_, api_ needs the port of service_,
  // and the constructor body then logs in through api_. Destruction runs the other way, so the
  // service ends before its directory object does.
  TempDir dir_;
  TestService service_;
  Api api_{service_.port()};
  std::string token_;
};

std::string refusal_message(const Transfer& transfer) {
  // Parsing without exceptions turns a body that is not JSON into a discarded value, so the caller
  // gets an empty message and a plain mismatch instead of a throw.
  const auto body = nlohmann::json::parse(transfer.body, nullptr, false);
  return body.is_object() ? body.value("message", "") : std::string();
}

TEST(byte_range, picks_one_range_of_bytes) {
  using Kind = ByteRange::Kind;
  struct Row {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first, last;
  };
  // Three outcomes are told apart. A usable range is clamped to the file: "990-5000" of 1000 bytes
  // ends at 999, and a suffix of 5000 starts at 0. A well-formed range that selects nothing is
  // unsatisfiable, including a number too big for 64 bits, "-0" and any start in an empty file.
  // Anything malformed, reversed, multiple or in another unit is ignored, which means the whole
  // file.
  const Row rows[] = {
      {"", 1000, Kind::whole, 0, 0},
      {"bytes=0-99", 1000, Kind::part, 0, 99},
      {"bytes=100-", 1000, Kind::part, 100, 999},
      {"bytes=990-5000", 1000, Kind::part, 990, 999},
      {"bytes=999-999", 1000, Kind::part, 999, 999},
      {"bytes=-10", 1000, Kind::part, 990, 999},
      {"bytes=-5000", 1000, Kind::part, 0, 999},
      {"Bytes= 5-6 ", 1000, Kind::part, 5, 6},
      {"bytes=1000-", 1000, Kind::unsatisfiable, 0, 0},
      {"bytes=1000-1005", 1000, Kind::unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 1000, Kind::unsatisfiable, 0, 0},
      {"bytes=-0", 1000, Kind::unsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::unsatisfiable, 0, 0},
      {"bytes=5-2", 1000, Kind::whole, 0, 0},
      {"bytes=0-1,5-6", 1000, Kind::whole, 0, 0},
      {"items=0-5", 1000, Kind::whole, 0, 0},
      {"bytes=abc", 1000, Kind::whole, 0, 0},
      {"bytes=-", 1000, Kind::whole, 0, 0},
      {"bytes=1-2x", 1000, Kind::whole, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    const ByteRange range = pick_byte_range(row.header, row.size);
    EXPECT_EQ(range.kind, row.kind);
    // The offsets carry meaning only for a part; the zeros in the other rows are fillers and are
    // not compared.
    if (row.kind == Kind::part) {
      EXPECT_EQ(range.first, row.first);
      EXPECT_EQ(range.last, row.last);
    }
  }
}

// One service for these: ranges spend nothing.
class download_ranges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served_ = std::make_unique<Served>();
    const std::string task = served_->finished();
    // One link can serve every test of the suite because this service runs with link expiry off.
    // Both addresses are kept, so each test can check the player's and the download path alike.
    paths_ = {{"video.webm", served_->video(task)}, {"download", served_->link(task)}};
  }
  // Ends the shared service as soon as the suite is done instead of leaving it to static
  // destruction at program exit.
  static void TearDownTestSuite() { served_.reset(); }

  static inline std::unique_ptr<Served> served_;
  static inline std::vector<std::pair<std::string, std::string>> paths_;
  // Read from the same clip that the service serves, as the expected bytes. It must stay above
  // size_, which is initialised from it.
  const std::string sample_ = talvorin::testing::read_text(TALVORIN_DEVSERVICE_SAMPLE_VIDEO);
  const std::uint64_t size_ = sample_.size();
};

TEST_F(download_ranges, a_range_answers_206_with_exactly_its_bytes) {
  // Keeps the rows below meaningful: the fixed start of 1000 and the suffix of 25 have to lie well
  // inside the file, and subtracting from an unsigned size must not wrap.
  ASSERT_GT(size_, 2000u);
  const std::string total = std::to_string(size_);
  struct Row {
    std::string header;
    std::uint64_t first, last;
  };
  const Row rows[] = {
      {"bytes=0-99", 0, 99},
      {"bytes=1000-", 1000, size_ - 1},
      {"bytes=0-", 0, size_ - 1},
      {"bytes=" + std::to_string(size_ - 10) + "-" + std::to_string(size_ + 1000), size_ - 10,
       size_ - 1},
      {"bytes=" + std::to_string(size_ - 1) + "-" + std::to_string(size_ - 1), size_ - 1,
       size_ - 1},
      {"bytes=-25", size_ - 25, size_ - 1},
  };
  for (const auto& [name, path] : paths_) {
    for (const Row& row : rows) {
      SCOPED_TRACE(name + " " + row.header);
      const Transfer part = fetch(served_->port(), path, row.header);
      // Both ends of a range are inclusive, so 0-99 is 100 bytes.
      const std::uint64_t length = row.last - row.first + 1;
      EXPECT_EQ(part.status, 206);
      EXPECT_TRUE(part.whole);
      EXPECT_EQ(part.header("Content-Range"), "bytes " + std::to_string(row.first) + "-" +
                                                  std::to_string(row.last) + "/" + total);
      EXPECT_EQ(part.header("Content-Length"), std::to_string(length));
      EXPECT_EQ(part.header("Content-Type"), "video/webm");
      EXPECT_EQ(part.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(part.body, sample_.substr(row.first, length));
      // Compares two truths: the attachment name has to be present on the download address and
      // absent on the player's.
      EXPECT_EQ(part.header("Content-Disposition").starts_with("attachment; filename=\"talvorin-"),
                name == "download");
    }
  }
}

TEST_F(download_ranges, a_range_past_the_end_answers_416_with_the_size) {
  // Valid offsets run from 0 to size_ - 1, so a start equal to size_ is the first one that must be
  // refused.
  const std::string headers[] = {"bytes=" + std::to_string(size_) + "-",
                                 "bytes=" + std::to_string(size_) + "-" + std::to_string(size_ + 9),
                                 "bytes=99999999999999999999999-", "bytes=-0"};
  for (const auto& [name, path] : paths_) {
    for (const std::string& header : headers) {
      SCOPED_TRACE(name + " " + header);
      const Transfer refused = fetch(served_->port(), path, header);
      EXPECT_EQ(refused.status, 416);
      EXPECT_EQ(refused.header("Content-Range"), "bytes */" + std::to_string(size_));
      EXPECT_EQ(refusal_message(refused), "请求的范围超出文件大小");
      // A refusal must not carry the attachment header, or a browser would save the error message
      // as the video.
      EXPECT_EQ(refused.header("Content-Disposition"), "");
    }
  }
}

TEST_F(download_ranges, whole_answers_offer_ranges_and_ignore_ranges_they_do_not_serve) {
  // Several ranges, another unit, and ranges httplib cannot parse: the whole file.
  const char* headers[] = {"", "bytes=0-1,5-6", "items=0-5", "bytes=5-2", "bytes=abc"};
  for (const auto& [name, path] : paths_) {
    for (const char* header : headers) {
      SCOPED_TRACE(name + " '" + header + "'");
      const Transfer whole = fetch(served_->port(), path, header);
      EXPECT_EQ(whole.status, 200);
      EXPECT_TRUE(whole.whole);
      EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(whole.header("Content-Length"), std::to_string(size_));
      EXPECT_EQ(whole.header("Content-Type"), "video/webm");
      EXPECT_FALSE(whole.headers.count("Content-Range"));
      // Compared inside EXPECT_TRUE so that a mismatch prints one line and not two complete
      // videos.
      EXPECT_TRUE(whole.body == sample_);
    }
    SCOPED_TRACE(name + " HEAD");
    const auto head = served_->api().client().Head(path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(size_));
    EXPECT_EQ(head->get_header_value("Accept-Ranges"), "bytes");
  }
}

TEST_F(download_ranges, pages_may_read_the_range_headers) {
  // paths_[1] is the download address. A page can read headers like these across origins only if
  // the answer lists them as exposed, and a resuming page needs Content-Range to know where a
  // piece belongs.
  const Reply reply = served_->api().get(
      paths_[1].second, "", {{"Origin", "talvorin://localhost"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "talvorin://localhost");
  const std::string exposed = reply.header("Access-Control-Expose-Headers");
  for (const char* header : {"Content-Disposition", "Content-Range", "Accept-Ranges"}) {
    EXPECT_NE(exposed.find(header), std::string::npos) << header;
  }
  const Reply preflight =
      served_->api().options(paths_[1].second, {{"Origin", "talvorin://localhost"},
                                                {"Access-Control-Request-Method", "GET"},
                                                {"Access-Control-Request-Headers", "range"}});
  // The request names the header in lower case while the grant is expected to spell it "Range";
  // browsers compare the names without regard to case.
  EXPECT_NE(preflight.header("Access-Control-Allow-Headers").find("Range"), std::string::npos);
}

TEST(download_links, without_expiry_a_task_keeps_one_address_that_always_works) {
  Served served;
  const std::string task = served.finished();
  const std::string link = served.link(task);
  // A query string appears only once links can expire; here the bare path is the whole address.
  EXPECT_EQ(link.find('?'), std::string::npos) << link;
  EXPECT_EQ(served.link(task), link);
  for (int i = 0; i < 3; ++i) {
    const Transfer transfer = fetch(served.port(), link);
    EXPECT_EQ(transfer.status, 200);
    EXPECT_TRUE(transfer.whole);
  }
}

TEST(download_links, a_link_serves_one_transfer_when_they_expire_after_use) {
  Served served([](CoreOptions& core, ServerOptions&) { core.links.after_use = true; });
  const std::string task = served.finished();
  const std::string first = served.link(task);
  const std::string second = served.link(task);
  static const std::regex form("/media/[0-9a-f]{32}/download\\?link=[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_NE(first, second);

  // Neither a HEAD nor a refused range moves a byte of the video: the link stays.
  const auto head = served.api().client().Head(first);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Relies on the sample being smaller than 99,999,999 bytes, so that this start lies past its
  // end.
  EXPECT_EQ(fetch(served.port(), first, "bytes=99999999-").status, 416);

  const Transfer used = fetch(served.port(), first);
  EXPECT_EQ(used.status, 200);
  EXPECT_TRUE(used.whole);
  for (const char* range : {"", "bytes=0-"}) {
    SCOPED_TRACE(range);
    const Transfer again = fetch(served.port(), first, range);
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(refusal_message(again), "下载链接已失效, 请重新获取");
    EXPECT_EQ(again.header("Content-Disposition"), "");
  }
  // Spending the first link must leave the second alone, since each is tracked by itself. The next
  // fetch shows that this one is now spent too.
  EXPECT_EQ(fetch(served.port(), second).body, used.body) << "a fresh link works";
  EXPECT_EQ(fetch(served.port(), second).status, 403);

  // The address without a link, a made-up link and another video's link.
  const std::string bare = first.substr(0, first.find('?'));
  const std::string other_task = served.finished();
  const std::string other = served.link(other_task);
  // This video's path with the other video's link: the link exists and is unspent, so only a check
  // that it belongs to this video can refuse it.
  const std::string borrowed = bare + other.substr(other.find('?'));
  // The made-up link has the right length and alphabet, so it has to fail because it was not
  // issued, not because of its form.
  for (const std::string& path : {bare, bare + "?link=" + std::string(32, 'a'), borrowed}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fetch(served.port(), path).status, 403);
  }
  EXPECT_EQ(fetch(served.port(), other).status, 200) << "the borrowed link was not spent";

  // The player's address is not a download link.
  const std::string video = served.video(task);
  EXPECT_EQ(fetch(served.port(), video).status, 200);
  EXPECT_EQ(fetch(served.port(), video).status, 200);
}

TEST(download_links, a_link_stops_working_its_time_after_it_was_issued) {
  constexpr auto kLifetime = std::chrono::milliseconds(500);
  Served served([&](CoreOptions& core, ServerOptions&) {
    core.links.after_ms = static_cast<int>(kLifetime.count());
  });
  const std::string task = served.finished();
  // Taken before the link is requested, so the link is issued no earlier than this moment and the
  // check below errs on the strict side.
  const auto issued = std::chrono::steady_clock::now();
  const std::string link = served.link(task);
  EXPECT_NE(link.find("?link="), std::string::npos) << link;
  EXPECT_EQ(fetch(served.port(), link).status, 200);
  EXPECT_EQ(fetch(served.port(), link, "bytes=10-").status, 206) << "more than once";
  // If the fetches above took longer than the lifetime, their results would say nothing, so a slow
  // machine stops here with a clear message.
  ASSERT_LT(std::chrono::steady_clock::now() - issued, kLifetime) << "too slow to tell";

  // Waits until 600 ms after the start, which leaves 100 ms for the link to have been issued later
  // than the clock reading.
  std::this_thread::sleep_until(issued + kLifetime + std::chrono::milliseconds(100));
  const Transfer late = fetch(served.port(), link);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(refusal_message(late), "下载链接已失效, 请重新获取");
  EXPECT_EQ(fetch(served.port(), served.link(task)).status, 200) << "a fresh link works";
}

TEST(download_links, the_table_of_issued_links_keeps_the_newest_and_forgets_the_oldest) {
  Served served([](CoreOptions& core, ServerOptions&) {
    // Ten minutes, so no link dies of age during the test and only the limit of three can remove
    // one.
    core.links.after_ms = 600000;
    core.links.most_kept = 3;
  });
  const std::string task = served.finished();
  std::vector<std::string> links;
  for (int i = 0; i < 5; ++i) links.push_back(served.link(task));
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(i);
    // With five issued and three kept, links 0 and 1 are forgotten and 2 to 4 still work. Fetching
    // does not spend them, because only the age limit is on.
    EXPECT_EQ(fetch(served.port(), links[i]).status, i < 2 ? 403 : 200);
  }
}

TEST(cut_transfers, a_cut_answer_breaks_off_and_range_requests_fetch_the_rest) {
  constexpr std::uint64_t kCut = 100'000;
  const std::string sample = noise(350'000);
  Served served([&](CoreOptions&, ServerOptions& server) { server.cut_transfer_after = kCut; },
                sample);
  const std::string task = served.finished();
  const std::string link = served.link(task);

  const Transfer first = fetch(served.port(), link);
  EXPECT_EQ(first.status, 200);
  // The full length is announced although only kCut bytes follow; that mismatch is how a client
  // notices the break.
  EXPECT_EQ(first.header("Content-Length"), std::to_string(sample.size())) << "announced whole";
  EXPECT_FALSE(first.whole) << "the connection closed before the announced end";
  ASSERT_EQ(first.body.size(), kCut);
  EXPECT_TRUE(first.body == sample.substr(0, kCut));

  std::string kept = first.body;
  int answers = 1;
  // Grows by at most kCut per answer: 100,000, 200,000, 300,000, then 350,000, hence the four
  // answers expected below. The bound of ten ends the loop if the pieces stop making progress.
  while (kept.size() < sample.size() && answers < 10) {
    const std::uint64_t from = kept.size();
    SCOPED_TRACE("from " + std::to_string(from));
    const Transfer more = fetch(served.port(), link, "bytes=" + std::to_string(from) + "-");
    ++answers;
    ASSERT_EQ(more.status, 206);
    // The header promises everything up to the last byte, even when the cut will stop this piece
    // earlier.
    EXPECT_EQ(more.header("Content-Range"), "bytes " + std::to_string(from) + "-" +
                                                std::to_string(sample.size() - 1) + "/" +
                                                std::to_string(sample.size()));
    EXPECT_EQ(more.header("Content-Length"), std::to_string(sample.size() - from));
    const std::uint64_t expected = std::min<std::uint64_t>(kCut, sample.size() - from);
    ASSERT_EQ(more.body.size(), expected);
    // Only the last piece is complete: 50,000 bytes remain there, fewer than the cut, so the
    // connection is not broken off.
    EXPECT_EQ(more.whole, expected == sample.size() - from);
    kept += more.body;
  }
  EXPECT_EQ(answers, 4);
  EXPECT_TRUE(kept == sample) << "the pieces make up the exact file";

  // Only download links are cut; the player's address answers whole.
  const Transfer played = fetch(served.port(), served.video(task));
  EXPECT_TRUE(played.whole);
  EXPECT_EQ(played.body.size(), sample.size());
}

TEST(cut_transfers, a_cut_transfer_spends_a_link_that_works_once) {
  constexpr std::uint64_t kCut = 40'000;
  const std::string sample = noise(100'000);
  Served served(
      [&](CoreOptions& core, ServerOptions& server) {
        core.links.after_use = true;
        server.cut_transfer_after = kCut;
      },
      sample);
  const std::string task = served.finished();
  const std::string link = served.link(task);
  const Transfer first = fetch(served.port(), link);
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.whole);
  ASSERT_EQ(first.body.size(), kCut);

  // Being cut off counts as use: the link is gone although 60,000 bytes are still missing, so
  // resuming takes a fresh link.
  EXPECT_EQ(fetch(served.port(), link, "bytes=" + std::to_string(kCut) + "-").status, 403);
  std::string kept = first.body;
  // Each piece needs its own link. Two suffice, taking the total from 40,000 to 80,000 and then
  // 100,000; the limit of five only guards against a loop without progress.
  for (int fresh = 0; fresh < 5 && kept.size() < sample.size(); ++fresh) {
    const Transfer more =
        fetch(served.port(), served.link(task), "bytes=" + std::to_string(kept.size()) + "-");
    ASSERT_EQ(more.status, 206);
    kept += more.body;
  }
  EXPECT_TRUE(kept == sample);
}

TEST(cut_transfers, large_samples_are_served_and_resumed_whole) {
  // Large enough that holding it per request would show; served in pieces.
  const std::string sample = noise(24u << 20);
  // 10 MiB against a sample of 24 MiB, so the answers carry 10, 10 and 4 MiB, three in all.
  constexpr std::uint64_t kCut = 10u << 20;
  Served served([&](CoreOptions&, ServerOptions& server) { server.cut_transfer_after = kCut; },
                sample);
  const std::string task = served.finished();
  const std::string link = served.link(task);
  std::string kept;
  int answers = 0;
  for (; answers < 5 && kept.size() < sample.size(); ++answers) {
    // The first request sends no range and expects 200; the later ones resume from what has been
    // kept and expect 206.
    const Transfer more = fetch(served.port(), link,
                                kept.empty() ? "" : "bytes=" + std::to_string(kept.size()) + "-");
    ASSERT_EQ(more.status, kept.empty() ? 200 : 206);
    // True only for the answer that reaches the end of the file; the earlier ones are cut.
    EXPECT_EQ(more.whole, kept.size() + more.body.size() == sample.size());
    kept += more.body;
  }
  EXPECT_EQ(answers, 3);
  EXPECT_EQ(kept.size(), sample.size());
  EXPECT_TRUE(kept == sample);
}

}  // namespace
}  // namespace talvorin::devservice::testing
