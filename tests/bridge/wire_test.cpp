/*
 * Checks the text that passes between a page and the host: origins cut from URLs, page messages
 * parsed from JSON, replies written as JSON, and the scripts that carry the key, the token and
 * channel payloads. The tests share no state and call the bridge functions directly. Script
 * expectations compare exact text where order and escaping matter, while replies are parsed back
 * so that their spelling is free.
 */
#include <gtest/gtest.h>

#include "host/bridge/bridge_script.hpp"
#include "tests/bridge/recording_reply.hpp"

namespace talvorin::bridge {
namespace {

using testing::RecordingReply;

TEST(bridge_wire, origins_of_urls) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases = {
      {"talvorin://localhost/index.html", "talvorin://localhost"},
      {"talvorin://localhost", "talvorin://localhost"},
      {"TALVORIN://LocalHost/?q#f", "talvorin://localhost"},
      {"talvorin://localhost.evil/", "talvorin://localhost.evil"},
      {"talvorin://user@localhost/", "talvorin://user@localhost"},
      {"https://example.com:8443/a", "https://example.com:8443"},
      {"about:blank", std::nullopt},
      {"talvorin:///index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(origin_of(c.url), c.origin);
  }
}

TEST(bridge_wire, page_messages_and_replies) {
  auto message =
      parse_page_message(R"({"key":"k","command":"plugin:shell|open","args":{"path":"x"}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->key, "k");
  EXPECT_EQ(message->command, "plugin:shell|open");
  EXPECT_EQ(message->args, (Json{{"path", "x"}}));
  EXPECT_EQ(message->frame_origin, "");
  EXPECT_FALSE(message->top_frame) << "without its frame's facts a message is from no frame";
  message = parse_page_message(
      R"({"key":"k","command":"c","frame":{"origin":"talvorin://localhost","top":true}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->frame_origin, "talvorin://localhost");
  EXPECT_TRUE(message->top_frame);
  // One requirement is broken at a time: no text at all, an array instead of an object, a key that
  // is a number, a missing command, and text that does not parse.
  for (const char* bad :
       {"", "[]", "{\"key\":1,\"command\":\"c\"}", "{\"key\":\"k\"}", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_page_message(bad));
  }
  EXPECT_EQ(Json::parse(reply_success({{"a", "泊"}})),
            (Json{{"ok", true}, {"value", {{"a", "泊"}}}}));
  EXPECT_EQ(reply_success(nullptr).find("泊"), std::string::npos);
  EXPECT_EQ(Json::parse(reply_failure("nope")), (Json{{"ok", false}, {"error", "nope"}}));
}

TEST(bridge_wire, keys_are_random_per_launch) {
  const auto a = make_bridge_key();
  const auto b = make_bridge_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  const auto world = bridge_world_script(a, "talvorin://localhost");
  EXPECT_NE(world.find("\"" + a + "\""), std::string::npos);
  // The token holds a quote, which would end a script string early, and U+2028, a line separator.
  // Both must arrive as escapes inside the literal.
  const auto page = bridge_page_script("talvorin://localhost", {"tok\"en\u2028", false});
  EXPECT_EQ(page.find(a), std::string::npos) << "the page's own world never sees the key";
  EXPECT_NE(page.find(R"("tok\"en\u2028")"), std::string::npos) << "the token is a safe literal";
  EXPECT_NE(page.find("storeAvailable: false"), std::string::npos);
}

TEST(bridge_wire, a_batch_of_payloads_is_one_call_with_its_pairs_in_order) {
  const std::vector<ChannelDelivery> batch = {
      {0, 3, Json{{"index", 0}, {"message", "\xe6\xb3\x8a \xe2\x80\xa8 </script>"}}},
      {0, 1, Json{{"index", 4}, {"end", true}}},
      {0, 3, Json{{"index", 1}, {"message", nullptr}}},
  };
  EXPECT_EQ(channel_batch_script(batch),
            "window.__talvorinDeliver && window.__talvorinDeliver("
            "[[3,{\"index\":0,\"message\":\"\\u6cca \\u2028 </script>\"}],"
            "[1,{\"end\":true,\"index\":4}],"
            "[3,{\"index\":1,\"message\":null}]]);");
  EXPECT_EQ(
      channel_delivery_script(2, Json{{"index", 0}, {"end", true}}),
      "window.__talvorinDeliver && window.__talvorinDeliver([[2,{\"end\":true,\"index\":0}]]);");
}

}  // namespace
}  // namespace talvorin::bridge
