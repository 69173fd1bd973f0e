// Cross-origin grants: the app's own origin and local test pages only.

#include <gtest/gtest.h>

#include "tests/devservice/test_service.hpp"

namespace talvorin::devservice::testing {
namespace {

struct OriginCase {
  const char* origin;
  bool granted;
};

const OriginCase kOrigins[] = {
    {"talvorin://localhost", true},       {"http://localhost", true},
    {"http://localhost:5173", true},      {"http://127.0.0.1:4444", true},
    {"https://localhost", false},         {"talvorin://evil", false},
    {"http://localhost.evil.com", false}, {"http://127.0.0.1.evil.com", false},
    {"http://evil.com", false},           {"null", false},
    {"http://localhost:5173/", false},
};

class cors : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, so it must be declared after it; members are destroyed in reverse, which ends
  // the service first.
  TestService service_{dir_.path()};
  Api api_{service_.port()};
};

TEST_F(cors, preflight_grants_only_known_origins) {
  for (const auto& row : kOrigins) {
    const Reply reply = api_.options(
        "/api/generate/brief", {{"Origin", row.origin},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "authorization,content-type"}});
    SCOPED_TRACE(row.origin);
    EXPECT_GE(reply.status, 200);
    EXPECT_LT(reply.status, 300);
    // Expected on refusals too: the answer depends on Origin, so a cache must not hand one
    // origin's answer to another.
    EXPECT_EQ(reply.header("Vary"), "Origin");
    if (row.granted) {
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), row.origin);
      const std::string methods = reply.header("Access-Control-Allow-Methods");
      for (const char* method : {"GET", "POST", "PATCH"}) {
        EXPECT_NE(methods.find(method), std::string::npos) << method;
      }
      const std::string headers = reply.header("Access-Control-Allow-Headers");
      EXPECT_NE(headers.find("Authorization"), std::string::npos);
      EXPECT_NE(headers.find("Content-Type"), std::string::npos);
    } else {
      // A refusal shows in the missing grant headers, not in the status, which is still 2xx.
      EXPECT_FALSE(reply.headers.count("Access-Control-Allow-Origin"));
      EXPECT_FALSE(reply.headers.count("Access-Control-Allow-Methods"));
    }
  }
}

TEST_F(cors, answers_carry_the_grant_including_failures) {
  const std::string token = api_.login();
  for (const auto& row : kOrigins) {
    SCOPED_TRACE(row.origin);
    // The empty token provokes a 401, which needs the grant as well, or the page could not read
    // why it failed.
    for (const std::string& t : {token, std::string()}) {
      const Reply reply = api_.get("/api/me", t, {{"Origin", row.origin}});
      EXPECT_EQ(reply.status, t.empty() ? 401 : 200);
      EXPECT_EQ(reply.header("Vary"), "Origin");
      EXPECT_EQ(reply.headers.count("Access-Control-Allow-Origin"), row.granted ? 1u : 0u);
      if (row.granted) {
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), row.origin);
      }
    }
  }
  const Reply no_origin = api_.get("/api/me", token);
  EXPECT_FALSE(no_origin.headers.count("Access-Control-Allow-Origin"));
  EXPECT_EQ(no_origin.header("Vary"), "Origin");
}

TEST_F(cors, control_endpoints_refuse_browser_pages) {
  // This origin is among the granted ones above, so the 403 comes from the control endpoint's own
  // stricter rule.
  httplib::Headers headers{{"Origin", "http://localhost:5173"}};
  auto reply =
      api_.client().Post("/_control/users/demo", headers, R"({"aiPoints":99})", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_FALSE(reply->has_header("Access-Control-Allow-Origin"));
  const std::string token = api_.login();
  // The balance is still 20 and not 99, so the refused request changed nothing.
  EXPECT_EQ(balance(api_, token), 20);
}

}  // namespace
}  // namespace talvorin::devservice::testing
