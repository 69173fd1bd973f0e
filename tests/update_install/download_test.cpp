/*
 * Runs the updater's download against servers on the loopback address and checks the bytes, the
 * error texts and the sequence of progress events. Well-behaved answers come from an HTTP server
 * owned by the fixture, while oversized, stalled and very slow ones come from raw sockets that
 * write their own response text. One test carries a signed archive through download, verification
 * and installation. Since these servers speak plain http, an update has to set allow_http before
 * anything is fetched.
 */
#include "update/download.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <regex>
#include <stop_token>
#include <thread>
#include <variant>

#include "tests/update_check/feed_server.hpp"
#include "tests/update_install/fixtures.hpp"
#include "update/install.hpp"

namespace talvorin::update {
namespace {

using namespace testing;

// A loopback server on a free port, stopped when the test ends.
class Server {
 public:
  // Binding comes before the thread starts, so the port is known to url() from then on. The
  // constructor returns only once the server is running, so that a test's first request does not
  // come too early.
  Server() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // Stopping has to come first: the thread is inside listen_after_bind() until then, and join()
    // would wait for it without end.
    server_.stop();
    thread_.join();
  }
  httplib::Server& http() { return server_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Writes pieces of 1000, 1000 and 500 bytes, each sent on its own; a body of
// announced length has no end marker to send.
bool write_three_pieces(httplib::DataSink& sink, bool chunked) {
  // The pause after each write keeps the pieces apart on the connection. Sent back to back they
  // could arrive together, and the tests that expect reports of 1000, 1000 and 500 bytes would
  // fail.
  for (const std::size_t size : {1000u, 1000u, 500u}) {
    const std::string piece(size, 'x');
    if (!sink.write(piece.data(), piece.size())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (chunked) sink.done();
  return true;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the environment could take over the requests meant for the loopback server,
    // so both spellings of each variable are cleared.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    server_.http().Get("/announced", [](const httplib::Request&, httplib::Response& res) {
      // The whole body of 2500 bytes is written during the call for offset 0, so a call for a
      // later offset has nothing left to add.
      res.set_content_provider(2500, "application/gzip",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 return offset == 0 ? write_three_pieces(sink, false) : true;
                               });
    });
    server_.http().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/gzip", [](size_t, httplib::DataSink& sink) {
        return write_three_pieces(sink, true);
      });
    });
    server_.http().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/gzip");
    });
    server_.http().Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("/announced"));
    });
    // Echoes three request headers as the body, joined by `|`, so a test can read what the client
    // sent. A header that was not sent leaves its field empty.
    server_.http().Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Accept") + "|" + req.get_header_value("User-Agent") +
                          "|" + req.get_header_value("X-Channel"),
                      "text/plain");
    });
  }

  // Starts each download with an empty report list, so one test can call it several times and
  // compare the events of the latest call alone. X-Channel stands for a header kept in the update
  // itself.
  Result<DownloadedArchive> download(const std::string& path, const DownloadOptions& options = {}) {
    Update update;
    update.download_url = server_.url(path);
    update.allow_http = true;
    update.headers = {{"X-Channel", "stable"}};
    reports_.clear();
    return download_update(update, options,
                           [this](const DownloadEvent& event) { reports_.push_back(event); });
  }

  Server server_;
  std::vector<DownloadEvent> reports_;
};

DownloadEvent started(std::optional<std::uint64_t> length) { return DownloadStarted{length}; }
DownloadEvent progress(std::size_t length) { return DownloadChunk{length}; }
const DownloadEvent kFinished = DownloadFinished{};

bool finished(const DownloadEvent& event) {
  return std::holds_alternative<DownloadFinished>(event);
}

TEST_F(DownloadTest, reports_follow_the_pieces_of_the_body) {
  struct Case {
    const char* path;
    std::vector<DownloadEvent> reports;
    std::size_t size;
  };
  // The length is reported only when the server announces one, so the chunked body starts with
  // none. A redirect adds no events of its own: the list equals that of its target. An empty body
  // gives the finishing event alone, without a start.
  const std::vector<Case> cases = {
      {"/announced",
       {started(2500), progress(1000), progress(1000), progress(500), kFinished},
       2500},
      {"/chunked",
       {started(std::nullopt), progress(1000), progress(1000), progress(500), kFinished},
       2500},
      {"/redirect",
       {started(2500), progress(1000), progress(1000), progress(500), kFinished},
       2500},
      {"/empty", {kFinished}, 0},
  };
  for (const auto& c : cases) {
    const auto body = download(c.path);
    ASSERT_TRUE(body.ok()) << c.path << ": " << body.error().message;
    EXPECT_EQ(body->bytes.size(), c.size) << c.path;
    EXPECT_EQ(reports_, c.reports) << c.path;
  }
}

TEST_F(DownloadTest, a_status_outside_2xx_fails_without_any_report) {
  // No handler is registered for this path, so the server answers 404 by itself. The backquotes
  // are part of the expected message.
  const auto body = download("/missing");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message, "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(DownloadTest, request_carries_the_kept_headers_accept_and_user_agent) {
  const auto defaults = download("/headers");
  ASSERT_TRUE(defaults.ok()) << defaults.error().message;
  EXPECT_EQ(std::string(defaults->bytes.begin(), defaults->bytes.end()),
            "application/octet-stream|" + updater_user_agent() + "|stable");

  // Headers given in the options replace the update's own list instead of adding to it: X-Channel
  // is gone, and the last field is empty. The lower-case `accept` also takes the place of the
  // default Accept value, while the user agent stays.
  DownloadOptions options;
  options.headers = HeaderList{{"accept", "application/x-tar"}};
  const auto replaced = download("/headers", options);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(std::string(replaced->bytes.begin(), replaced->bytes.end()),
            "application/x-tar|" + updater_user_agent() + "|");
}

TEST(download_content_length, unsigned_decimal_with_an_optional_plus) {
  // The whole text must be a number, so a leading space or a trailing letter gives no length at
  // all. The last two rows sit on the 64-bit limit: 2^64 - 1 is accepted and 2^64 is refused, not
  // wrapped to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"2500", 2500},
      {"+2500", 2500},
      {"0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"5a", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_content_length(text), expected) << text;
}

TEST_F(DownloadTest, a_downloaded_release_verifies_and_installs) {
  TempDir work;
  MinisignKey key;
  make_bundle(work / "Talvorin.app", "2.0.0");
  // Packing has to come before signing, because sign() reads the archive file that gnu_tar()
  // leaves in the work directory. The served bytes are that same file's content, so the signature
  // fits them.
  const auto archive = gnu_tar(work.path(), "Talvorin.app");
  const std::string signature = key.sign(work / "Talvorin.app.tar.gz", false, "version:2.0.0");
  // The handler refers to the local archive, so it may only be requested while this test is
  // running.
  server_.http().Get("/release.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(archive.begin(), archive.end()), "application/gzip");
  });
  make_bundle(work / "apps/Talvorin.app", "1.0.0");

  Update update;
  update.version = "2.0.0";
  update.current_version = "1.0.0";
  update.download_url = server_.url("/release.tar.gz");
  update.allow_http = true;
  update.signature = signature;
  update.pubkey = key.pubkey_base64();
  // Points at the installed 1.0.0 bundle, which the installation has to replace; the version file
  // read at the end shows whether it did.
  update.extract_path = work / "apps/Talvorin.app";
  const auto body = download_update(update, {}, [](const DownloadEvent&) {});
  ASSERT_TRUE(body.ok()) << body.error().message;
  // Hashed as it arrived: the digest the minisign tool signs, as b2sum takes it.
  std::string digest;
  // Writes each byte as two hex digits, high half first: 0xaf becomes "af".
  for (const std::uint8_t byte : body->prehash) {
    digest += "0123456789abcdef"[byte >> 4];
    digest += "0123456789abcdef"[byte & 15];
  }
  // b2sum prints 128 hex digits for its 64-byte digest and then the file name, which the cut
  // removes.
  EXPECT_EQ(run("b2sum " + quote(work / "Talvorin.app.tar.gz")).substr(0, 128), digest);
  auto elevation = platform_elevation(update.extract_path / "Contents/MacOS/talvorin");
  const auto installed = install_update(update, body->signed_bytes(), *elevation);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(read_text(work / "apps/Talvorin.app/Contents/Resources/version.txt"), "2.0.0");
}

TEST_F(DownloadTest, an_oversized_or_endless_archive_stops_with_bounded_memory) {
  // Announces far more than any update; nothing may be reserved for it.
  testing::RawPeer announced([](int fd, const std::atomic<bool>& stopping) {
    if (!testing::RawPeer::send_text(
            fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000000000\r\n\r\n")) {
      return;
    }
    // Keeps sending until the client hangs up or the peer is told to stop. Without the check of
    // `stopping`, a client that went on reading would keep this loop alive for good.
    const std::string filler(64 * 1024, 'x');
    while (!stopping && testing::RawPeer::send_text(fd, filler)) {
    }
  });
  testing::RawPeer endless([](int fd, const std::atomic<bool>& stopping) {
    // With neither a length nor chunked encoding, an HTTP body lasts until the connection closes,
    // so the client cannot know in advance that this one is too large.
    if (!testing::RawPeer::send_text(fd, "HTTP/1.1 200 OK\r\n\r\n")) return;
    const std::string filler(64 * 1024, 'x');
    while (!stopping && testing::RawPeer::send_text(fd, filler)) {
    }
  });
  struct Case {
    const char* name;
    std::string url;
    std::uint64_t max_bytes;
    std::string error;
    bool reports;
  };
  // The first case is refused on its announced length, before any event. The second can only be
  // noticed while receiving, so events do arrive: 4u << 20 is 4194304 bytes, which 64 fillers of
  // 64 KiB reach.
  const std::vector<Case> cases = {
      {"an announced length past the compiled maximum", announced.url("/a"), kMaxArchiveBytes,
       "The update archive is larger than the largest accepted update of 1 GiB", false},
      {"an endless body", endless.url("/a"), 4u << 20,
       "The update archive is larger than the largest accepted update of 4 MiB", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Update update;
    update.download_url = c.url;
    update.allow_http = true;
    DownloadOptions options;
    options.max_bytes = c.max_bytes;
    std::uint64_t received = 0;
    std::vector<DownloadEvent> reports;
    const auto body = download_update(update, options, [&](const DownloadEvent& event) {
      reports.push_back(event);
      if (const auto* chunk = std::get_if<DownloadChunk>(&event)) received += chunk->length;
    });
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message, c.error);
    // Bytes beyond the limit must not be reported either, not even those of the piece that crosses
    // it.
    EXPECT_LE(received, c.max_bytes);
    EXPECT_EQ(!reports.empty(), c.reports);
    // A failed transfer must not report that it finished, since a listener could take that event
    // for success.
    for (const auto& report : reports) EXPECT_FALSE(finished(report));
  }
}

TEST_F(DownloadTest, plain_http_needs_a_build_that_allows_it) {
  Update update;
  // Calls download_update() directly because the fixture's download() sets allow_http, which has
  // to keep its default here.
  update.download_url = server_.url("/announced");
  const auto body = download_update(
      update, {}, [this](const DownloadEvent& event) { reports_.push_back(event); });
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message,
            "Refused " + server_.url("/announced") + ": the updater only fetches https links");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(DownloadTest, a_stalled_download_ends_when_the_program_stops) {
  // Sends one piece, then nothing more.
  testing::RawPeer stalled([](int fd, const std::atomic<bool>& stopping) {
    if (testing::RawPeer::send_text(
            fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(1000, 'x'))) {
      testing::RawPeer::stay_silent(fd, stopping);
    }
  });
  Update update;
  update.download_url = stalled.url("/a");
  update.allow_http = true;

  std::stop_source quit;
  DownloadOptions options;
  options.stop = quit.get_token();
  // The stop is requested from inside the callback for the first piece. The peer then stays silent
  // with 4000 of its 5000 bytes unsent, so no further data can wake the transfer; it has to notice
  // the stop by itself.
  const auto stopped = download_update(update, options, [&](const DownloadEvent& event) {
    if (std::holds_alternative<DownloadChunk>(event)) quit.request_stop();
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, kTransferStopped);
}

// The floor is lowered to 1 KiB/s after one second; the low-speed limit lets a
// byte a second pass.
TEST_F(DownloadTest, a_body_below_the_minimum_rate_is_abandoned_after_its_window) {
  testing::RawPeer drip([](int fd, const std::atomic<bool>& stopping) {
    testing::RawPeer::drip(fd, stopping, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
  });
  // 80 KiB/s for two seconds: longer than the window, far above the floor.
  testing::RawPeer fast([](int fd, const std::atomic<bool>&) {
    if (!testing::RawPeer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 163840\r\n\r\n")) {
      return;
    }
    // 40 pieces of 4096 bytes make exactly the announced 163840. One piece every 50 ms is 20 a
    // second, or 81920 bytes.
    for (int piece = 0; piece < 40; ++piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!testing::RawPeer::send_text(fd, std::string(4096, 'x'))) return;
    }
  });
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // a regular expression; empty: downloaded
  };
  // The drip's average must be a single digit, and the time is left open because the check may
  // come somewhat after the window of one second has passed.
  const std::vector<Case> cases = {
      {"a drip", drip.url("/a"),
       "The transfer was abandoned because it averaged [0-9] bytes per second over "
       "(1 second|[0-9] seconds), below the minimum of 1024 bytes per second"},
      {"a fast body that outlasts the window", fast.url("/a"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Update update;
    update.download_url = c.url;
    update.allow_http = true;
    DownloadOptions options;
    // Sets the floor in bytes per second and the window over which the average is taken, short
    // enough for the test to cross it quickly.
    options.minimum_rate = {1024, std::chrono::seconds(1)};
    std::vector<DownloadEvent> reports;
    const auto body = download_update(
        update, options, [&](const DownloadEvent& event) { reports.push_back(event); });
    if (c.error.empty()) {
      ASSERT_TRUE(body.ok()) << body.error().message;
      EXPECT_EQ(body->bytes.size(), 163840u);
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back(), kFinished);
    } else {
      ASSERT_FALSE(body.ok());
      // regex_match compares the whole message, so extra text before or after the pattern fails
      // too.
      EXPECT_TRUE(std::regex_match(body.error().message, std::regex(c.error)))
          << body.error().message;
      for (const auto& report : reports) EXPECT_FALSE(finished(report));
    }
  }
}

}  // namespace
}  // namespace talvorin::update
