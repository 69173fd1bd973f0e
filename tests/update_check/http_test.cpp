/*
 * Drives http_get against real servers on loopback and checks the head, the body, the number of
 * callbacks and the error text it gives back. The fixture starts an https server for each test,
 * request() builds a request that trusts the test authority, and fetch() runs it with callbacks
 * that collect what arrives into a Fetched. Tests then change one or two fields of the request,
 * such as the URL, a proxy or a limit, and start further servers, proxies or raw peers where the
 * shared server can't show the case. Proxy variables belong to the whole process, so they are
 * cleared around each test.
 */
#include "update/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <stop_token>
#include <thread>

#include "tests/update_check/feed_server.hpp"

namespace talvorin::update {
namespace {

using testing::ConnectProxy;
using testing::TestServer;

// `head` is an error until fetch() stores the result of http_get in it. The callbacks fill the
// other two fields during the transfer, so they can hold data even when `head` ends up as an
// error.
struct Fetched {
  Result<HttpResponseHead> head = fail("not fetched");
  int head_calls = 0;
  std::string body;
};

// Both callbacks return true, so fetch() itself never stops a transfer; a test that wants to stop
// one calls http_get directly. Chunks are appended in the order they come, so the body reads the
// same however it was split.
Fetched fetch(const HttpRequest& request) {
  Fetched fetched;
  fetched.head = http_get(
      request,
      [&](const HttpResponseHead&) {
        ++fetched.head_calls;
        return true;
      },
      [&](std::span<const std::uint8_t> chunk) {
        fetched.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
      });
  return fetched;
}

// Gives "-" for an absent header, which keeps it apart from one sent with an empty value. Names
// compare without regard to case, as httplib::Headers does. Of repeated headers only one is
// returned, so a test that cares about duplicates must count them too.
std::string header(const httplib::Headers& headers, const std::string& name) {
  const auto found = headers.find(name);
  return found == headers.end() ? "-" : found->second;
}

// Both spellings are listed because tests set either one, and a variable left over from the shell
// that runs the tests could send requests through a proxy they don't expect.
const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                       "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

// GoogleTest builds a new fixture object for each test, so the server and its record of requests
// start empty each time. Tests that count requests or index into them rely on this.
class http_get_test : public ::testing::Test {
 protected:
  // The environment is cleared before anything is fetched, and the routes are registered before
  // start(), as TestServer asks.
  void SetUp() override {
    clear_proxy_environment();
    server_.routes().Get("/text", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello", "text/plain");
    });
    server_.routes().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("<h1>gone</h1>", "text/html");
    });
    // /hop/N redirects to /hop/N-1 until N is 0, so N is the number of redirects a client must
    // follow: /hop/2 leads to /hop/1, then to /hop/0, which answers "arrived". The pattern admits
    // digits only, which std::stoi needs. The redirects carry a body of their own so a test can
    // notice if it leaks into the result.
    server_.routes().Get(R"(/hop/(\d+))",
                         [](const httplib::Request& request, httplib::Response& response) {
                           const int left = std::stoi(request.matches[1]);
                           if (left == 0) return response.set_content("arrived", "text/plain");
                           response.status = 302;
                           response.set_header("Location", "/hop/" + std::to_string(left - 1));
                           response.set_content("moving on", "text/plain");
                         });
    server_.start();
  }
  void TearDown() override { clear_proxy_environment(); }

  static void clear_proxy_environment() {
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }

  // The starting point for the tests: an https URL on the fixture's server, with the test
  // authority as the one to trust. A test that uses another server replaces `url` and keeps the
  // rest.
  HttpRequest request(const std::string& path) const {
    HttpRequest request;
    request.url = server_.url(path);
    request.default_accept = "application/json";
    request.ca_bundle = testing::test_certificates().ca.string();
    return request;
  }

  TestServer server_;
};

TEST_F(http_get_test, delivers_the_head_once_then_the_body) {
  const Fetched fetched = fetch(request("/text"));
  ASSERT_TRUE(fetched.head.ok()) << fetched.head.error().message;
  EXPECT_EQ(fetched.head->status, 200);
  EXPECT_EQ(fetched.head->reason, "OK");
  // The length is kept as the text of the header, here "5" for the five bytes of "hello", hence
  // the comparison with a string.
  EXPECT_EQ(fetched.head->content_length, "5");
  EXPECT_NE(fetched.head->raw_headers.find("Content-Type: text/plain"), std::string::npos);
  EXPECT_EQ(fetched.head_calls, 1);
  EXPECT_EQ(fetched.body, "hello");
}

// `accept` is the value expected on the wire. The last row passes the name in lower case: it must
// replace the default Accept header instead of adding a second one, which is why the header is
// counted as well as read.
TEST_F(http_get_test, sends_the_updater_agent_and_headers_as_given) {
  struct Row {
    HeaderList headers;
    std::string accept;
  };
  const Row rows[] = {
      {{}, "application/json"},
      {{{"X-Token", "abc"}, {"X-Spaced", "a b\tc"}}, "application/json"},
      {{{"accept", "text/plain"}}, "text/plain"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    HttpRequest get = request("/text");
    get.headers = rows[i].headers;
    ASSERT_TRUE(fetch(get).head.ok());
    // Each row makes one request to a server that is new for this test, so request number i
    // belongs to row i.
    const auto seen = server_.requests().at(i);
    EXPECT_EQ(seen.headers.count("Accept"), 1u);
    EXPECT_EQ(header(seen.headers, "Accept"), rows[i].accept);
    EXPECT_EQ(header(seen.headers, "User-Agent"), "talvorin-updater/2.10.1");
    for (const auto& [name, value] : rows[i].headers) {
      EXPECT_EQ(header(seen.headers, name), value) << name;
    }
  }
}

TEST_F(http_get_test, refuses_invalid_header_names_and_values_before_sending) {
  // The first four rows have bad names: empty, with a space, with a colon and with a letter
  // outside ASCII. The last two have bad values: a line break would start a second header on the
  // wire, and the explicit length 3 keeps the zero byte, since a plain literal would end at "a".
  const HeaderList rows[] = {
      {{"", "x"}},
      {{"Bad Name", "x"}},
      {{"Bad:Name", "x"}},
      {{"Bäd", "x"}},
      {{"X-Ok", "a\r\nX-Injected: 1"}},
      {{"X-Ok", std::string("a\0b", 3)}},
  };
  for (const auto& headers : rows) {
    HttpRequest get = request("/text");
    get.headers = headers;
    const Fetched fetched = fetch(get);
    ASSERT_FALSE(fetched.head.ok()) << headers[0].first;
    EXPECT_TRUE(fetched.head.error().message.starts_with("invalid HTTP header"))
        << fetched.head.error().message;
  }
  // Shows that the check comes before any traffic: none of the refused requests reached the
  // server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(http_get_test, reports_other_statuses_with_their_standard_reason) {
  const Fetched fetched = fetch(request("/missing"));
  // An error status is still a completed exchange, so the result is a head with status 404 and not
  // an error. Callers must look at the status themselves.
  ASSERT_TRUE(fetched.head.ok());
  EXPECT_EQ(fetched.head->status, 404);
  EXPECT_EQ(fetched.head->reason, "Not Found");
}

// Stopping from the head callback counts as success: the result holds the head, and no body chunk
// is delivered after it. The chunk callback uses the comma operator to count and still return
// true, so only the head callback can end this transfer.
TEST_F(http_get_test, a_callback_returning_false_stops_with_the_head) {
  int chunks = 0;
  auto head = http_get(
      request("/missing"), [](const HttpResponseHead&) { return false; },
      [&](std::span<const std::uint8_t>) { return ++chunks, true; });
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(chunks, 0);
}

// /hop/10 needs exactly ten redirects and passes; /hop/11 needs one more and fails. The single
// head call and the body "arrived" show that the heads and bodies of the redirects in between are
// not handed to the callbacks.
TEST_F(http_get_test, follows_ten_redirects_but_not_eleven) {
  const Fetched ten = fetch(request("/hop/10"));
  ASSERT_TRUE(ten.head.ok()) << ten.head.error().message;
  EXPECT_EQ(ten.head->status, 200);
  EXPECT_EQ(ten.head_calls, 1);
  EXPECT_EQ(ten.body, "arrived");

  const Fetched eleven = fetch(request("/hop/11"));
  ASSERT_FALSE(eleven.head.ok());
  EXPECT_NE(eleven.head.error().message.find("redirects"), std::string::npos)
      << eleven.head.error().message;
}

TEST_F(http_get_test, checks_the_certificate_against_the_given_authority) {
  TestServer stray(TestServer::Kind::https_untrusted);
  stray.routes().Get("/text", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello", "text/plain");
  });
  stray.start();
  // The request still trusts only the test authority, which did not sign the stray certificate.
  // The empty body shows that nothing was delivered before the refusal.
  HttpRequest get = request("/text");
  get.url = stray.url("/text");
  const Fetched fetched = fetch(get);
  ASSERT_FALSE(fetched.head.ok());
  EXPECT_NE(fetched.head.error().message.find("certificate"), std::string::npos)
      << fetched.head.error().message;
  EXPECT_TRUE(fetched.body.empty());
}

TEST_F(http_get_test, the_proxy_option_carries_the_request) {
  ConnectProxy proxy;
  HttpRequest get = request("/text");
  get.proxy = proxy.url();
  ::setenv("NO_PROXY", "127.0.0.1", 1);  // the option is used for every host
  const Fetched fetched = fetch(get);
  ASSERT_TRUE(fetched.head.ok()) << fetched.head.error().message;
  EXPECT_EQ(fetched.body, "hello");
  // NO_PROXY names the very host being fetched, yet the proxy saw the CONNECT, so the explicit
  // option wins over the environment.
  EXPECT_EQ(proxy.targets(),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(server_.port())});

  // With nothing listening at the proxy's address the fetch must fail and name that port. A silent
  // fallback to a direct connection would succeed here, because the server itself is reachable.
  const int dead = testing::dead_port();
  get.proxy = "http://127.0.0.1:" + std::to_string(dead);
  const Fetched refused = fetch(get);
  ASSERT_FALSE(refused.head.ok());
  EXPECT_NE(refused.head.error().message.find("port " + std::to_string(dead)), std::string::npos)
      << refused.head.error().message;
}

// The server can be reached directly as well as through the proxy, so the fetch succeeds in every
// row. Only the number of CONNECT requests tells which way it went.
TEST_F(http_get_test, proxy_variables_apply_in_either_case) {
  struct Row {
    const char* variable;
    const char* no_proxy;  // nullptr: unset
    bool proxied;
  };
  const Row rows[] = {
      {"HTTPS_PROXY", nullptr, true},      {"https_proxy", nullptr, true},
      {"ALL_PROXY", nullptr, true},        {"all_proxy", nullptr, true},
      {"HTTP_PROXY", nullptr, false},  // not for an https URL
      {"HTTPS_PROXY", "127.0.0.1", false}, {"https_proxy", "localhost,127.0.0.1", false},
  };
  for (const auto& row : rows) {
    for (const char* no_proxy_name : {"NO_PROXY", "no_proxy"}) {
      // Clearing here keeps the variables of the previous round from deciding this one, and the
      // new proxy starts with no recorded targets, so the count below is for this fetch alone.
      clear_proxy_environment();
      ConnectProxy proxy;
      ::setenv(row.variable, proxy.url().c_str(), 1);
      if (row.no_proxy != nullptr) ::setenv(no_proxy_name, row.no_proxy, 1);
      const Fetched fetched = fetch(request("/text"));
      ASSERT_TRUE(fetched.head.ok()) << row.variable << ": " << fetched.head.error().message;
      EXPECT_EQ(fetched.body, "hello");
      EXPECT_EQ(proxy.targets().size(), row.proxied ? 1u : 0u)
          << row.variable << " with " << no_proxy_name << "=" << (row.no_proxy ? row.no_proxy : "");
    }
  }
}

TEST_F(http_get_test, plain_http_takes_http_proxy_in_either_case) {
  TestServer plain(TestServer::Kind::http);
  plain.routes().Get("/text", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello", "text/plain");
  });
  plain.start();
  // The proxy address is a dead port on purpose: an error naming that port proves the variable was
  // used, with no need for a working proxy for plain http.
  const int dead = testing::dead_port();
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    clear_proxy_environment();
    ::setenv(variable, ("http://127.0.0.1:" + std::to_string(dead)).c_str(), 1);
    HttpRequest get = request("/text");
    get.url = plain.url("/text");
    get.allow_http = true;
    const Fetched fetched = fetch(get);
    ASSERT_FALSE(fetched.head.ok()) << variable;
    EXPECT_NE(fetched.head.error().message.find("port " + std::to_string(dead)), std::string::npos)
        << fetched.head.error().message;

    ::setenv("no_proxy", "127.0.0.1", 1);
    const Fetched bypassed = fetch(get);
    ASSERT_TRUE(bypassed.head.ok()) << variable << ": " << bypassed.head.error().message;
    EXPECT_EQ(bypassed.body, "hello");
  }
  // One request for each of the two variables, both from the bypassed fetches; the ones sent to
  // the dead proxy never got here.
  EXPECT_EQ(plain.requests().size(), 2u);
}

TEST_F(http_get_test, a_timeout_ends_a_request_that_does_not_answer) {
  TestServer slow;
  std::atomic<bool> released{false};
  slow.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& response) {
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    response.set_content("late", "text/plain");
  });
  slow.start();
  HttpRequest get = request("/stall");
  get.url = slow.url("/stall");
  get.timeout = std::chrono::milliseconds(200);
  const Fetched fetched = fetch(get);
  // Set before the assertions, because a failed ASSERT leaves the test at once and the handler
  // would go on looping.
  released = true;
  ASSERT_FALSE(fetched.head.ok());
  EXPECT_NE(fetched.head.error().message.find("timed out"), std::string::npos)
      << fetched.head.error().message;
}

TEST_F(http_get_test, plain_http_is_refused_first_and_after_a_redirect_unless_allowed) {
  TestServer plain(TestServer::Kind::http);
  plain.routes().Get("/text", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello", "text/plain");
  });
  plain.start();
  server_.routes().Get("/to-plain", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plain.url("/text"));
  });
  struct Row {
    const char* name;
    std::string url;
    bool allow_http;
    std::string error;  // empty: fetched
  };
  // The two refusals have different wording, "follows" for a redirect and "fetches" for the first
  // URL, and both name the plain link that was refused. The same two URLs then succeed with
  // allow_http set.
  const Row rows[] = {
      {"https redirected to http", server_.url("/to-plain"), false,
       "Refused the redirect to " + plain.url("/text") + ": the updater only follows https links"},
      {"http from the start", plain.url("/text"), false,
       "Refused " + plain.url("/text") + ": the updater only fetches https links"},
      {"redirect allowed in a test build", server_.url("/to-plain"), true, ""},
      {"http allowed in a test build", plain.url("/text"), true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpRequest get = request("/text");
    get.url = row.url;
    get.allow_http = row.allow_http;
    const Fetched fetched = fetch(get);
    if (row.error.empty()) {
      ASSERT_TRUE(fetched.head.ok()) << fetched.head.error().message;
      EXPECT_EQ(fetched.body, "hello");
    } else {
      ASSERT_FALSE(fetched.head.ok());
      EXPECT_EQ(fetched.head.error().message, row.error);
      EXPECT_TRUE(fetched.body.empty());
    }
  }
  // Two rows are allowed and each reaches the plain server once, directly or by the redirect; the
  // refused rows must add nothing.
  EXPECT_EQ(plain.requests().size(), 2u) << "a refused request reached the plain server";
}

TEST_F(http_get_test, a_silent_peer_meets_the_connect_and_low_speed_limits) {
  testing::RawPeer silent(testing::RawPeer::stay_silent);
  struct Row {
    const char* name;
    std::string url;
    std::string error_start;
  };
  // Over https the silent peer never finishes the handshake, which belongs to
  // connecting; over plain http it accepts the request and sends nothing.
  const Row rows[] = {
      {"handshake never answered", "https://127.0.0.1:" + std::to_string(silent.port()) + "/feed",
       "SSL connection timeout"},
      {"request never answered", silent.url("/feed"), "Operation too slow."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpRequest get = request("/feed");
    get.url = row.url;
    get.allow_http = true;
    // Both limits are set for both rows, and the URL decides which one ends the request. The 300
    // ms for connecting run out before the one-second low-speed window.
    get.connect_timeout = std::chrono::milliseconds(300);
    get.low_speed_time = std::chrono::seconds(1);
    const Fetched fetched = fetch(get);
    ASSERT_FALSE(fetched.head.ok());
    EXPECT_TRUE(fetched.head.error().message.starts_with(row.error_start))
        << fetched.head.error().message;
  }
}

// Each peer keeps the transfer alive with a byte a second, which the low-speed
// limit lets pass: only the deadline or the rate floor can end it.
TEST_F(http_get_test, a_dripping_peer_is_cut_by_the_deadline_or_the_rate_floor) {
  // The head is complete and promises 100000 bytes, far more than a byte a second for 30 seconds
  // can deliver, so the body can't finish by itself.
  testing::RawPeer body_drip([](int fd, const std::atomic<bool>& stopping) {
    testing::RawPeer::drip(fd, stopping, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
  });
  // The X-Drip line is never ended, so the dripped bytes only lengthen its value and the blank
  // line that closes a head never comes.
  testing::RawPeer head_drip([](int fd, const std::atomic<bool>& stopping) {
    testing::RawPeer::drip(fd, stopping, "HTTP/1.1 200 OK\r\nX-Drip: ");
  });
  const std::string deadline_error =
      "The transfer was abandoned because it did not finish within 1 second";
  // The average is taken when the first second has passed, over the bytes of
  // the body alone.
  const std::string rate_error =
      "The transfer was abandoned because it averaged [0-9] bytes per second over "
      "(1 second|[0-9] seconds), below the minimum of 1024 bytes per second";
  struct Row {
    const char* name;
    std::string url;
    std::optional<std::chrono::milliseconds> deadline;
    std::optional<MinimumRate> minimum_rate;
    std::string error;  // a regular expression
    int head_calls;     // a head cut off before its end is no answer
  };
  // Each row sets one limit and leaves the other empty, so the message shows which one worked. At
  // about a byte a second the average is far below 1024; the pattern allows any single digit to
  // leave room for timing.
  const Row rows[] = {
      {"deadline, dripped body", body_drip.url("/feed"), std::chrono::seconds(1), std::nullopt,
       deadline_error, 1},
      {"deadline, dripped head", head_drip.url("/feed"), std::chrono::seconds(1), std::nullopt,
       deadline_error, 0},
      {"rate floor, dripped body", body_drip.url("/feed"), std::nullopt,
       MinimumRate{1024, std::chrono::seconds(1)}, rate_error, 1},
      {"rate floor, dripped head", head_drip.url("/feed"), std::nullopt,
       MinimumRate{1024, std::chrono::seconds(1)}, rate_error, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpRequest get = request("/feed");
    get.url = row.url;
    get.allow_http = true;
    get.deadline = row.deadline;
    get.minimum_rate = row.minimum_rate;
    const Fetched fetched = fetch(get);
    ASSERT_FALSE(fetched.head.ok());
    // regex_match needs the whole message to fit the pattern, so extra text before or after it
    // fails the test.
    EXPECT_TRUE(std::regex_match(fetched.head.error().message, std::regex(row.error)))
        << fetched.head.error().message;
    EXPECT_EQ(fetched.head_calls, row.head_calls);
  }
}

TEST_F(http_get_test, a_requested_stop_aborts_a_transfer_that_waits) {
  testing::RawPeer silent(testing::RawPeer::stay_silent);
  std::stop_source stop;
  HttpRequest get = request("/feed");
  get.url = silent.url("/feed");
  get.allow_http = true;
  get.stop = stop.get_token();
  // The stop is requested only once the peer has counted a connection, so it meets a transfer
  // under way and not one that has yet to begin.
  std::thread quit([&] {
    while (silent.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  const Fetched fetched = fetch(get);
  // Joined before the assertions: a failed ASSERT would return and destroy a thread that is still
  // joinable, which ends the whole process.
  quit.join();
  ASSERT_FALSE(fetched.head.ok());
  EXPECT_EQ(fetched.head.error().message, kTransferStopped);
}

// The head promises 100 bytes and the peer sends none. The result is an error, yet the head
// callback has already run once, so a caller must not take that call as proof that the transfer
// succeeded.
TEST_F(http_get_test, a_success_whose_body_breaks_off_still_delivers_its_head) {
  testing::RawPeer broken([](int fd, const std::atomic<bool>&) {
    testing::RawPeer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  });
  HttpRequest get = request("/feed");
  get.url = broken.url("/feed");
  get.allow_http = true;
  const Fetched fetched = fetch(get);
  ASSERT_FALSE(fetched.head.ok());
  EXPECT_EQ(fetched.head_calls, 1);
  EXPECT_TRUE(fetched.body.empty());
}

}  // namespace
}  // namespace talvorin::update
