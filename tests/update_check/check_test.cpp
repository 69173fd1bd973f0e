/*
 * Runs check_for_update against loopback servers and compares the outcome, the error text and the
 * requests that arrived. The fixture starts an HTTPS server whose /latest.json returns the
 * manifest last given to serve(); check() then parses JSON options, trusts the test CA and reports
 * version 0.1.6 unless told otherwise. Many tests are tables whose rows publish a manifest or name
 * endpoints and go through that path. The server's request log grows over a whole test, so rows
 * that compare paths note its length first. Tests that need a broken answer, a proxy or a stray
 * certificate start a peer of their own.
 */
#include "update/check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "host/groups/updater.hpp"
#include "tests/update_check/feed_server.hpp"

namespace talvorin::update {
namespace {

using groups::parse_check_options;
using groups::update_info_json;
using nlohmann::json;
using testing::ConnectProxy;
using testing::TempBundle;
using testing::TestServer;

// The failure when no endpoint gave a manifest and no error was kept either, as when the one
// endpoint answers 404.
constexpr const char* kNoRelease = "Could not fetch a valid release JSON from the remote";

// Has no `platforms` object: its one url and signature serve whichever platform asks, so tests
// about versions or transport need no platform key.
json flat_manifest(const std::string& version) {
  return {
      {"version", version}, {"url", "https://dl.example.com/flat.tar.gz"}, {"signature", "c2ln"}};
}

class check_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy taken from the developer's environment would carry these loopback requests and
    // change the outcomes, and a NO_PROXY entry could keep the proxy test's traffic away from its
    // proxy.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
    auto& routes = server_.routes();
    routes.Get("/latest.json", [this](const httplib::Request&, httplib::Response& response) {
      // Handlers run on the server's threads while the test thread replaces the manifest through
      // serve(), so both sides take the mutex.
      std::lock_guard lock(mutex_);
      response.set_content(manifest_.dump(), "application/json");
    });
    // Well-formed JSON with a version but no url: it decodes, then fails as a manifest, which the
    // check treats differently from a body that is not JSON.
    routes.Get("/invalid.json", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"version":"9.9.9","signature":"c2ln"})", "application/json");
    });
    routes.Get("/page", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!doctype html><title>Releases</title>", "text/html");
    });
    // Nested far past any manifest's needs: refused as it is read.
    routes.Get("/deep.json", [](const httplib::Request&, httplib::Response& response) {
      const int depth = 100000;
      response.set_content(
          R"({"version":"9.9.9","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}",
          "application/json");
    });
    routes.Get("/huge.json", [](const httplib::Request&, httplib::Response& response) {
      // The exponent is far beyond the largest double, about 1.8e308, so the number cannot be
      // represented and decoding fails, although the text follows JSON's grammar.
      response.set_content(R"({"version":"9.9.9","x":2.5e3001})", "application/json");
    });
    routes.Get("/none",
               [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
    // The body is JSON with a higher version, so a check that looked at the body before the status
    // would report a manifest error here and not a missing release.
    routes.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content(R"({"version":"9.9.9"})", "application/json");
    });
    // /hop/N takes N + 1 redirects to reach the manifest, because /hop/0 still redirects to
    // /latest.json: /hop/9 makes ten and /hop/10 makes eleven.
    routes.Get(R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      const int left = std::stoi(request.matches[1]);
      response.set_redirect(left == 0 ? "/latest.json" : "/hop/" + std::to_string(left - 1));
    });
    // Answers whatever the URL variables expand to, so a test can read the expansion from the
    // request log.
    routes.Get(R"(/var/.*)", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.set_content(manifest_.dump(), "application/json");
    });
    server_.start();
    // The default manifest ranks one patch above the 0.1.6 that check() reports, so a test that
    // publishes nothing itself is still offered an update.
    serve(flat_manifest("0.1.7"));
  }

  void serve(json manifest) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
  }

  std::string url(const std::string& path) const { return server_.url(path); }
  // Nothing listens on this port, so the connection fails before any HTTP and the fixture's server
  // logs no request.
  std::string dead_url() const {
    return "https://127.0.0.1:" + std::to_string(testing::dead_port()) + "/latest.json";
  }

  // The executable is the one inside the temporary bundle, so the extract path worked out from it
  // is that bundle and not the test program's own directory.
  BuildFacts build(const std::string& version = "0.1.6") const {
    return this_build(version, bundle_.executable());
  }
  // The more specific of the two keys looked up without a `target` option; it wins over
  // plain_key() when a manifest has both.
  std::string app_key() const { return build().os + "-" + build().arch + "-app"; }
  std::string plain_key() const { return build().os + "-" + build().arch; }

  Result<std::optional<Update>> check(std::vector<std::string> endpoints,
                                      const json& arguments = json::object(),
                                      const std::string& version = "0.1.6") const {
    auto options = parse_check_options(arguments);
    EXPECT_TRUE(options.ok());
    // The CA file makes the fixture's certificate acceptable. allow_http keeps its default, which
    // is off, so a test that needs plain http builds its own settings and calls check_for_update
    // directly.
    const UpdaterSettings settings{std::move(endpoints), "cHVia2V5",
                                   testing::test_certificates().ca.string()};
    return check_for_update(settings, *options, build(version));
  }

  // Paths in order of arrival since the test began, not since the last check. They are decoded by
  // httplib; a test that cares about the escaping reads `target` instead.
  std::vector<std::string> paths() const {
    std::vector<std::string> seen;
    for (const auto& request : server_.requests()) seen.push_back(request.path);
    return seen;
  }

  TempBundle bundle_;
  TestServer server_;
  mutable std::mutex mutex_;
  json manifest_;
};

TEST_F(check_test, offers_only_what_ranks_above_unless_downgrades_are_allowed) {
  struct Row {
    const char* published;
    bool allow_downgrades;
    const char* offered;  // nullptr: no update
  };
  // Versions are compared with 0.1.6. Leading v's are dropped, so vvv0.2.0-beta.2 is offered as
  // 0.2.0-beta.2. A pre-release ranks below its release, and build metadata ranks above the bare
  // version, which plain semantic version precedence would ignore. With downgrades allowed, an
  // older version is offered too, but 0.1.6 itself still is not: the rule then is "different", not
  // "higher".
  const Row rows[] = {
      {"v0.1.7", false, "0.1.7"},
      {"0.1.6", false, nullptr},
      {"0.1.6-rc.1", false, nullptr},
      {"0.1.6+1", false, "0.1.6+1"},
      {"0.1.5", false, nullptr},
      {"vvv0.2.0-beta.2", false, "0.2.0-beta.2"},
      {"0.1.5", true, "0.1.5"},
      {"0.1.6", true, nullptr},
      {"v0.1.6-rc.1", true, "0.1.6-rc.1"},
      {"0.1.6+1", true, "0.1.6+1"},
  };
  for (const auto& row : rows) {
    serve(flat_manifest(row.published));
    auto result = check({url("/latest.json")}, {{"allowDowngrades", row.allow_downgrades}});
    ASSERT_TRUE(result.ok()) << row.published << ": " << result.error().message;
    // No update is a success with an empty optional, not an error, so the result is asserted to be
    // ok before this distinction is made.
    if (row.offered == nullptr) {
      EXPECT_FALSE(result->has_value()) << row.published;
    } else {
      ASSERT_TRUE(result->has_value()) << row.published;
      EXPECT_EQ((*result)->version, row.offered);
      // The installation holds the signed version to the same rule.
      EXPECT_EQ((*result)->allow_downgrades, row.allow_downgrades);
    }
  }
}

TEST_F(check_test, an_offered_update_holds_what_the_download_needs) {
  const json manifest = {
      {"version", "v0.1.7"},
      {"notes", "修复了若干问题"},
      {"pub_date", "2024-05-06T07:08:09.250+08:00"},
      {"zzz_unknown", {{"b", 1}, {"a", 2}}},
      {"platforms",
       {{app_key(), {{"url", "https://dl.example.com/app.tar.gz"}, {"signature", "YXBw"}}},
        {plain_key(),
         {{"url", "https://dl.example.com/plain.tar.gz"}, {"signature", "cGxhaW4="}}}}},
  };
  serve(manifest);
  // The header given here has two uses, both checked below: it goes out with the feed request and
  // is kept in the update for the download.
  auto result = check({url("/latest.json")}, {{"headers", {{"X-Token", "t"}}}});
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_TRUE(result->has_value());
  const Update& update = **result;
  EXPECT_EQ(update.version, "0.1.7");
  EXPECT_EQ(update.current_version, "0.1.6");
  // The date is written anew and not copied: the fraction .250 loses its trailing zero, while the
  // +08:00 offset stays and is not converted to UTC.
  EXPECT_EQ(update.date, "2024-05-06T07:08:09.25+08:00");
  EXPECT_EQ(update.body, "修复了若干问题");
  EXPECT_EQ(update.download_url, "https://dl.example.com/app.tar.gz");
  EXPECT_EQ(update.signature, "YXBw");
  EXPECT_EQ(update.headers, (HeaderList{{"X-Token", "t"}}));
  EXPECT_FALSE(update.proxy.has_value());
  EXPECT_EQ(update.extract_path, bundle_.bundle());
  EXPECT_EQ(update.pubkey, "cHVia2V5");
  EXPECT_EQ(update.ca_bundle, testing::test_certificates().ca.string());
  EXPECT_FALSE(update.allow_http);
  // Compared as parsed JSON, so key order and spacing do not matter, but the field the updater
  // does not know must still be there.
  EXPECT_EQ(json::parse(update.raw_json), manifest);

  // The 3 is the caller's number and comes back as `rid`. The JSON holds rawJson as an object,
  // although the update keeps it as text, and leaves out the signature, headers and key.
  const json info = update_info_json(update, 3);
  EXPECT_EQ(info, (json{{"rid", 3},
                        {"currentVersion", "0.1.6"},
                        {"version", "0.1.7"},
                        {"date", "2024-05-06T07:08:09.25+08:00"},
                        {"body", "修复了若干问题"},
                        {"rawJson", manifest}}));

  const auto seen = server_.requests().at(0).headers;
  EXPECT_EQ(seen.find("X-Token")->second, "t");
  EXPECT_EQ(seen.find("Accept")->second, "application/json");
  EXPECT_EQ(seen.find("User-Agent")->second, "talvorin-updater/2.10.1");
}

TEST_F(check_test, chooses_the_platform_entry) {
  const json app = {{"url", "https://dl.example.com/app"}, {"signature", "app"}};
  const json plain = {{"url", "https://dl.example.com/plain"}, {"signature", "plain"}};
  const json other = {{"url", "https://dl.example.com/other"}, {"signature", "other"}};
  // The message lists the keys in the order of preference, the one ending in -app first.
  const std::string fallback = "None of the fallback platforms `[\"" + app_key() + "\", \"" +
                               plain_key() + "\"]` were found in the response `platforms` object";
  struct Row {
    std::string name;
    json manifest;
    // A bare {} in a row becomes a JSON null, not an empty object, so these rows also require that
    // null options parse.
    json options;
    std::string expected;  // the chosen URL, or the failure
  };
  const json top = {{"url", "https://dl.example.com/top"}, {"signature", "top"}};
  // Once a manifest has a `platforms` object, its top-level url is ignored, even when the object
  // lacks this platform: that fails and does not fall back. A `target` option replaces both
  // built-in keys, so the row with a missing target fails although app_key() is present. Without
  // `platforms`, the top-level url is used whatever the target says.
  const Row rows[] = {
      {"both keys", {{"platforms", {{app_key(), app}, {plain_key(), plain}}}}, {}, app["url"]},
      {"plain key", {{"platforms", {{plain_key(), plain}}}}, {}, plain["url"]},
      {"other platform", {{"platforms", {{"darwin-aarch64", other}}}}, {}, fallback},
      {"platforms win",
       {{"platforms", {{plain_key(), plain}}}, {"url", top["url"]}, {"signature", "top"}},
       {},
       plain["url"]},
      {"platforms without this one",
       {{"platforms", {{"x-y", other}}}, {"url", top["url"]}, {"signature", "top"}},
       {},
       fallback},
      {"one for all", top, {}, top["url"]},
      {"target found",
       {{"platforms", {{"custom-key", other}, {app_key(), app}}}},
       {{"target", "custom-key"}},
       other["url"]},
      {"target missing",
       {{"platforms", {{app_key(), app}}}},
       {{"target", "custom-key"}},
       "the platform `custom-key` was not found in the response `platforms` object"},
      {"target, one for all", top, {{"target", "custom-key"}}, top["url"]},
  };
  for (const auto& row : rows) {
    // Published once above and once below 0.1.6. A row with a URL must give an update for 0.1.7
    // and none for 0.0.1, while a row with a failure must give the same message both times.
    for (const char* version : {"0.1.7", "0.0.1"}) {
      json manifest = row.manifest;
      manifest["version"] = version;
      serve(manifest);
      auto result = check({url("/latest.json")}, row.options);
      // The `expected` column holds either a URL or a message, and its beginning tells which.
      const bool chosen = row.expected.starts_with("https://");
      if (!chosen) {
        // The platform is chosen before versions are compared.
        ASSERT_FALSE(result.ok()) << row.name << " " << version;
        EXPECT_EQ(result.error().message, row.expected) << row.name;
      } else if (std::string(version) == "0.1.7") {
        ASSERT_TRUE(result.ok()) << row.name << ": " << result.error().message;
        ASSERT_TRUE(result->has_value()) << row.name;
        EXPECT_EQ((*result)->download_url, row.expected) << row.name;
      } else {
        ASSERT_TRUE(result.ok()) << row.name << ": " << result.error().message;
        EXPECT_FALSE(result->has_value()) << row.name;
      }
    }
  }
}

// An installation from a Debian package is updated with a package: an archive
// unpacked over the package manager's files would leave its records wrong.
TEST_F(check_test, a_package_managed_installation_takes_only_its_package) {
  const auto marker = bundle_.bundle() / "Contents/Resources/package-format";
  std::filesystem::create_directories(marker.parent_path());
  // The unnamed stream closes at the end of this statement, so the marker is on disk before
  // build() looks for it. The line break after the kind must not end up in installer_kind.
  std::ofstream(marker) << "deb\n";
  const BuildFacts facts = build();
  ASSERT_EQ(facts.installer_kind, "deb");
  const std::string deb_key = facts.os + "-" + facts.arch + "-deb";

  const json app = {{"url", "https://dl.example.com/app"}, {"signature", "app"}};
  const json deb = {{"url", "https://dl.example.com/talvorin_0.1.7_amd64.deb"},
                    {"signature", "deb"}};
  const std::string none = "The release feed offers no deb package (platform `" + deb_key +
                           "`), which this installation is updated with; install the new "
                           "version with your package manager";
  // Neither archive key may stand in for the package, and neither may the single top-level url
  // that other installations accept for any platform. Both cases end in the same message.
  const struct {
    const char* name;
    json manifest;
    std::string expected;  // the chosen URL, or the failure
  } rows[] = {
      {"all three",
       {{"platforms", {{app_key(), app}, {plain_key(), app}, {deb_key, deb}}}},
       deb["url"]},
      {"archives only", {{"platforms", {{app_key(), app}, {plain_key(), app}}}}, none},
      {"one archive for all", app, none},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json manifest = row.manifest;
    manifest["version"] = "0.1.7";
    serve(manifest);
    auto result = check({url("/latest.json")});
    if (!row.expected.starts_with("https://")) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, row.expected);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message;
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->download_url, row.expected);
    EXPECT_EQ((*result)->installer_kind, "deb");
  }
  // The endpoint's {{bundle_type}} tells the feed server too.
  serve(flat_manifest("0.1.7"));
  // The check fails because a flat manifest offers no package, but the request has gone out by
  // then, and its path shows what the variable became.
  ASSERT_FALSE(check({url("/var/{{bundle_type}}")}).ok());
  EXPECT_EQ(paths().back(), "/var/deb");
}

TEST_F(check_test, endpoint_outcomes) {
  const std::string dead = dead_url();
  struct Row {
    std::string name;
    std::vector<std::string> endpoints;
    // Failures are compared by their beginning, because some go on with details such as the port
    // number, which differs from run to run.
    std::string outcome;  // "offered", "none", or the start of the failure
    std::vector<std::string> asked;
  };
  // An endpoint that cannot be reached, answers 404 or sends JSON that is no valid manifest hands
  // over to the next. A 204, or a body that cannot be decoded, ends the check at once, even with a
  // good endpoint behind it. When no endpoint succeeds, the latest error is reported, but a 404
  // leaves an earlier one in place: /invalid.json followed by /missing still complains about the
  // `url` field, while /invalid.json followed by a dead port reports the connection.
  const Row rows[] = {
      {"204 ends at once", {url("/none"), url("/latest.json")}, "none", {"/none"}},
      {"404 only", {url("/missing")}, kNoRelease, {"/missing"}},
      {"404 then a manifest",
       {url("/missing"), url("/latest.json")},
       "offered",
       {"/missing", "/latest.json"}},
      {"html page ends at once",
       {url("/page"), url("/latest.json")},
       "error decoding response body",
       {"/page"}},
      {"deeply nested body ends at once",
       {url("/deep.json"), url("/latest.json")},
       "error decoding response body: nested deeper than",
       {"/deep.json"}},
      {"number beyond a double ends at once",
       {url("/huge.json"), url("/latest.json")},
       "error decoding response body",
       {"/huge.json"}},
      {"unreachable then a manifest", {dead, url("/latest.json")}, "offered", {"/latest.json"}},
      {"unreachable only", {dead}, "Failed to connect to 127.0.0.1 port", {}},
      {"invalid manifest",
       {url("/invalid.json")},
       "the `url` field was not set on the updater response",
       {"/invalid.json"}},
      {"invalid manifest is remembered past a 404",
       {url("/invalid.json"), url("/missing")},
       "the `url` field was not set on the updater response",
       {"/invalid.json", "/missing"}},
      {"the last error is remembered",
       {url("/invalid.json"), dead},
       "Failed to connect to 127.0.0.1 port",
       {"/invalid.json"}},
      {"invalid manifest then a manifest",
       {url("/invalid.json"), url("/latest.json")},
       "offered",
       {"/invalid.json", "/latest.json"}},
      {"ten redirects",
       {url("/hop/9")},
       "offered",
       {"/hop/9", "/hop/8", "/hop/7", "/hop/6", "/hop/5", "/hop/4", "/hop/3", "/hop/2", "/hop/1",
        "/hop/0", "/latest.json"}},
  };
  for (const auto& row : rows) {
    // Marks where this row starts in the log. If earlier rows made three requests, the entries
    // from index 3 on belong to this one.
    const size_t before = server_.requests().size();
    auto result = check(row.endpoints);
    if (row.outcome == "offered" || row.outcome == "none") {
      ASSERT_TRUE(result.ok()) << row.name << ": " << result.error().message;
      EXPECT_EQ(result->has_value(), row.outcome == "offered") << row.name;
    } else {
      ASSERT_FALSE(result.ok()) << row.name;
      EXPECT_TRUE(result.error().message.starts_with(row.outcome))
          << row.name << ": " << result.error().message;
    }
    const auto all = paths();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              row.asked)
        << row.name;
  }
}

// Endless and broken answers come from raw peers over plain HTTP, which only
// a test build allows.
TEST_F(check_test, endless_broken_and_plain_http_answers_end_with_a_clear_error) {
  testing::RawPeer endless([](int fd, const std::atomic<bool>& stopping) {
    // Without a Content-Length the client must read until the connection closes. The bracket
    // followed by spaces stays a valid beginning of JSON, so the size limit has to end the
    // transfer, not the parser.
    if (!testing::RawPeer::send_text(
            fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[")) {
      return;
    }
    const std::string filler(64 * 1024, ' ');
    // Ends when the client hangs up and sending fails, or when the peer is being destroyed. The
    // destructor joins this thread, so a loop that ignored `stopping` could hold the test up.
    while (!stopping && testing::RawPeer::send_text(fd, filler)) {
    }
  });
  // Promises 100 bytes and returns without sending one. The peer closes the connection after its
  // answer, which leaves exactly the 100 bytes named in the error.
  testing::RawPeer broken([](int fd, const std::atomic<bool>&) {
    testing::RawPeer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  });
  TestServer plain(TestServer::Kind::http);
  plain.routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(flat_manifest("0.1.7").dump(), "application/json");
  });
  plain.start();
  server_.routes().Get("/to-plain", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plain.url("/latest.json"));
  });

  struct Row {
    std::string name;
    std::vector<std::string> endpoints;
    // On for the two rows that start at a raw http peer. The redirect row starts from https and
    // leaves it off, so the step down to http is what gets refused.
    bool allow_http;
    std::string error;               // the whole message, or its start when it ends in "..."
    std::vector<std::string> asked;  // of the https server
  };
  // Both raw peers stand before a working endpoint, and the empty `asked` shows it was not tried:
  // these failures end the check, unlike a refused connection.
  const Row rows[] = {
      {"an endless body stops at 1 MiB",
       {endless.url("/latest.json"), url("/latest.json")},
       true,
       "The release feed at " + endless.url("/latest.json") +
           " answered with more than 1 MiB; it was not read further",
       {}},
      {"a body that breaks off before its first byte ends the check",
       {broken.url("/latest.json"), url("/latest.json")},
       true,
       "transfer closed with 100 bytes remaining to read",
       {}},
      {"a redirect to http is refused",
       {url("/to-plain")},
       false,
       "Refused the redirect to " + plain.url("/latest.json") +
           ": the updater only follows https links",
       {"/to-plain"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = server_.requests().size();
    UpdaterSettings settings{row.endpoints, "cHVia2V5", testing::test_certificates().ca.string()};
    settings.allow_http = row.allow_http;
    const auto result = check_for_update(settings, CheckOptions{}, build());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, row.error);
    const auto all = paths();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              row.asked);
  }
  // The redirect is refused before its target is contacted, so the plain server, which could have
  // answered, sees no request.
  EXPECT_TRUE(plain.requests().empty());
}

// Eleven redirects, one more than the row in endpoint_outcomes that still succeeds; together the
// two fix the limit at ten.
TEST_F(check_test, more_than_ten_redirects_fail_the_endpoint) {
  auto result = check({url("/hop/10")});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("redirects"), std::string::npos) << result.error().message;
}

TEST_F(check_test, an_untrusted_certificate_fails_the_endpoint) {
  // This server's certificate names the right address but is signed by itself, so the CA that
  // check() passes does not vouch for it.
  TestServer stray(TestServer::Kind::https_untrusted);
  stray.routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(flat_manifest("0.1.7").dump(), "application/json");
  });
  stray.start();
  auto result = check({stray.url("/latest.json")});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("certificate"), std::string::npos)
      << result.error().message;
  // A refused certificate does not end the check: the next endpoint is asked and its manifest
  // counts.
  EXPECT_TRUE(check({stray.url("/latest.json"), url("/latest.json")}).ok());
}

TEST_F(check_test, an_invalid_publication_date_is_named) {
  json manifest = flat_manifest("0.1.7");
  // Well-formed, but February 2024 has 29 days, so the value must be checked against the calendar
  // and not just against the date's pattern.
  manifest["pub_date"] = "2024-02-30T00:00:00Z";
  serve(manifest);
  auto result = check({url("/latest.json")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "invalid value for `pub_date`: the 'day' component is out of range");
}

TEST_F(check_test, fills_the_url_variables_in_both_spellings) {
  const std::string plain = "/var/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}";
  // The same template with its braces percent-encoded, as a URL library may write them; both
  // spellings must expand alike.
  const std::string encoded =
      "/var/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
      "%7B%7Bbundle_type%7D%7D";
  for (const auto& path : {plain, encoded}) {
    ASSERT_TRUE(check({url(path)}, json::object(), "0.1.6+build.1").ok()) << path;
    // `target` is the request line's raw form. The plus sign of 0.1.6+build.1 must go out as %2B,
    // and httplib's decoded `path` would hide that.
    EXPECT_EQ(server_.requests().back().target,
              "/var/" + build().os + "/" + build().arch + "/0.1.6%2Bbuild.1/app");
    // The option replaces the operating system alone; the architecture and the bundle type still
    // come from the build.
    ASSERT_TRUE(check({url(path)}, {{"target", "custom"}}).ok()) << path;
    EXPECT_EQ(server_.requests().back().target, "/var/custom/" + build().arch + "/0.1.6/app");
  }
  // The variable is filled in before the URL is judged, so the space in the target spoils the host
  // name.
  auto broken = check({"https://{{target}}/latest.json"}, {{"target", "bad host"}});
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().message.starts_with("invalid URL")) << broken.error().message;
  // Two spellings with two checks each make four requests, so the invalid URL caused none.
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(check_test, preparation_failures_come_before_any_request) {
  auto none = check({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "Updater does not have any endpoints set.");

  const UpdaterSettings settings{
      {url("/latest.json")}, "k", testing::test_certificates().ca.string()};
  BuildFacts unknown = build();
  // The executable's path is itself a result, and its error must come through with the message
  // unchanged.
  unknown.executable = fail("No such file or directory");
  auto no_path = check_for_update(settings, {}, unknown);
  ASSERT_FALSE(no_path.ok());
  EXPECT_EQ(no_path.error().message, "No such file or directory");

  BuildFacts rootless = build();
  // A bare file name has no parent directory, so there is no place to work out the extract path
  // from.
  rootless.executable = std::filesystem::path("talvorin");
  auto no_parent = check_for_update(settings, {}, rootless);
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message, "Failed to determine updater package extract path.");

  BuildFacts loose = build();
  // This path has a parent, unlike the one before, but the program lies directly in the bundle's
  // top directory, which does not count as an installed bundle.
  loose.executable = bundle_.bundle() / "talvorin";
  auto not_bundled = check_for_update(settings, {}, loose);
  ASSERT_FALSE(not_bundled.ok());
  EXPECT_TRUE(not_bundled.error().message.starts_with(
      "The program is not running from an installed application bundle"));

  auto bad_header = check({url("/latest.json")}, {{"headers", {{"Bad Name", "x"}}}});
  ASSERT_FALSE(bad_header.ok());
  EXPECT_EQ(bad_header.error().message, "invalid HTTP header name: \"Bad Name\"");

  // The cases above that name an endpoint point at a working server, so the empty log proves that
  // they stopped before the network.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(check_test, the_proxy_option_and_variables_carry_the_request) {
  ConnectProxy proxy;
  auto through_option = check({url("/latest.json")}, {{"proxy", proxy.url()}});
  ASSERT_TRUE(through_option.ok()) << through_option.error().message;
  ASSERT_TRUE(through_option->has_value());
  EXPECT_EQ((*through_option)->proxy, proxy.url());
  ASSERT_EQ(proxy.targets().size(), 1u);

  // Each variable is set alone, so none can stand in for another. Should the assertion return
  // early, the variable stays set until the next test's SetUp clears it.
  for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(variable, proxy.url().c_str(), 1);
    ASSERT_TRUE(check({url("/latest.json")}).ok()) << variable;
    ::unsetenv(variable);
  }
  // One tunnel for the option and one for each of the four variables; a request that went past the
  // proxy would leave the count short.
  EXPECT_EQ(proxy.targets().size(), 5u);

  const int dead = testing::dead_port();
  auto refused =
      check({url("/latest.json")}, {{"proxy", "http://127.0.0.1:" + std::to_string(dead)}});
  ASSERT_FALSE(refused.ok());
  // The message has to name the proxy's port, not the feed's. The feed itself is up, so falling
  // back to a direct connection would have succeeded.
  EXPECT_NE(refused.error().message.find("port " + std::to_string(dead)), std::string::npos)
      << refused.error().message;
}

TEST_F(check_test, a_timeout_limits_each_feed_request) {
  TestServer slow;
  std::atomic<bool> released{false};
  slow.routes().Get("/latest.json", [&](const httplib::Request&, httplib::Response& response) {
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    response.set_content(flat_manifest("0.1.7").dump(), "application/json");
  });
  slow.start();
  auto alone = check({slow.url("/latest.json")}, {{"timeout", 200}});
  // The limit applies to each endpoint anew: the slow one uses up its own time, and the next is
  // still asked and answers.
  auto then_next = check({slow.url("/latest.json"), url("/latest.json")}, {{"timeout", 200}});
  // Must come before the assertions. A failed one returns from the test, and stopping `slow` would
  // then wait for handlers that are still looping.
  released = true;
  ASSERT_FALSE(alone.ok());
  EXPECT_NE(alone.error().message.find("timed out"), std::string::npos) << alone.error().message;
  ASSERT_TRUE(then_next.ok()) << then_next.error().message;
  EXPECT_TRUE(then_next->has_value());
}

// The feed drips a byte a second, which the low-speed limit lets pass.
TEST_F(check_test, a_feed_request_without_a_timeout_has_a_deadline) {
  testing::RawPeer drip([](int fd, const std::atomic<bool>& stopping) {
    // The header promises 1000 bytes, but drip() sends 30 at most, one a second, so the body
    // cannot be complete before either limit is reached.
    testing::RawPeer::drip(fd, stopping, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  });
  struct Row {
    const char* name;
    std::optional<std::chrono::milliseconds> timeout;
    // The elapsed time in the message can vary between runs, so the second row's text stops after
    // its first digit.
    std::string error_start;
  };
  // Both rows set the deadline to 200 milliseconds. Without a timeout it ends the transfer; with
  // one of three seconds it no longer applies, or the second row would fail with the first row's
  // message.
  const Row rows[] = {
      {"the deadline ends it", std::nullopt,
       "The transfer was abandoned because it did not finish within 200 milliseconds"},
      {"a timeout replaces the deadline", std::chrono::seconds(3), "Operation timed out after 3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UpdaterSettings settings{{drip.url("/latest.json")}, "cHVia2V5", ""};
    settings.allow_http = true;
    CheckOptions options;
    options.timeout = row.timeout;
    options.deadline = std::chrono::milliseconds(200);
    const auto result = check_for_update(settings, options, build());
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message.starts_with(row.error_start)) << result.error().message;
  }
}

}  // namespace
}  // namespace talvorin::update
