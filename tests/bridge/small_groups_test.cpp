/*
 * Exercises the resource and clipboard command groups and the text formats passed between page and
 * host. Commands go in through invoke with a RecordingReply, which is read straight afterwards
 * without waiting, so these tests rely on the groups answering before invoke returns. The format
 * tests call the parsing and script functions directly and need no group.
 */
#include "host/bridge/small_groups.hpp"

#include <gtest/gtest.h>

#include "host/bridge/bridge_script.hpp"
#include "tests/bridge/recording_reply.hpp"

namespace talvorin::bridge {
namespace {

using testing::RecordingReply;

TEST(resources_group, close_releases_a_held_handle_once) {
  ResourceTable resources;
  const uint32_t rid = resources.add(std::make_shared<std::string>("update"));
  auto group = make_resources_group(resources);
  struct Case {
    Json args;
    std::optional<std::string> error;
  };
  // The order matters, as all cases share one table: the first closes the handle, so the same id
  // is invalid in the second. An unknown id such as 999 is reported differently from -1 or a
  // missing id, which are refused as arguments.
  const std::vector<Case> cases = {
      {{{"rid", rid}}, std::nullopt},
      {{{"rid", rid}}, "resource id " + std::to_string(rid) + " is invalid"},
      {{{"rid", 999}}, "resource id 999 is invalid"},
      {{{"rid", -1}}, "invalid args `rid` for command `close`: expected a resource id"},
      {Json::object(), "invalid args `rid` for command `close`: expected a resource id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = std::make_shared<RecordingReply>();
    group->invoke(Call{"close", c.args, reply, {}});
    EXPECT_EQ(reply->error(), c.error);
  }
  EXPECT_EQ(resources.get<std::string>(rid), nullptr);
}

// Keeps the text in a field and calls back within read_text itself. Before the first write there
// is no text at all, which differs from an empty one.
class MemoryClipboard final : public Clipboard {
 public:
  void read_text(std::function<void(std::optional<std::string>)> done) override { done(text); }
  Result<void> write_text(const std::string& value) override {
    text = value;
    return {};
  }
  std::optional<std::string> text;
};

TEST(clipboard_group, writes_and_reads_plain_text) {
  auto owned = std::make_unique<MemoryClipboard>();
  // The group takes ownership, so this pointer stays usable only while the group lives.
  auto* clipboard = owned.get();
  auto group = make_clipboard_group(std::move(owned));
  EXPECT_EQ(group->name(), "clipboard-manager");

  auto empty = std::make_shared<RecordingReply>();
  group->invoke(Call{"read_text", Json::object(), empty, {}});
  EXPECT_EQ(empty->error(), "the clipboard holds no text");

  auto write = std::make_shared<RecordingReply>();
  group->invoke(Call{"write_text", {{"text", "泊舟狸"}}, write, {}});
  // A write has nothing to return, so success is a JSON null rather than an absent value.
  EXPECT_EQ(write->value(), Json(nullptr));
  EXPECT_EQ(clipboard->text, "泊舟狸");

  auto read = std::make_shared<RecordingReply>();
  group->invoke(Call{"read_text", Json::object(), read, {}});
  EXPECT_EQ(read->value(), Json("泊舟狸"));

  auto bad = std::make_shared<RecordingReply>();
  group->invoke(Call{"write_text", Json::object(), bad, {}});
  EXPECT_EQ(bad->error(), "invalid args `text` for command `write_text`: expected a text");
}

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
  // Each fails for its own reason: no text, not an object, a key that is not a string, no command,
  // and no JSON.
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
  // The token holds a quote and a real U+2028 character. The raw string expected below has both as
  // escapes, because a bare quote would end the script's literal and older JavaScript engines
  // treat U+2028 as a line end.
  const auto page = bridge_page_script("talvorin://localhost", {"tok\"en\u2028", false});
  EXPECT_EQ(page.find(a), std::string::npos) << "the page's own world never sees the key";
  EXPECT_NE(page.find(R"("tok\"en\u2028")"), std::string::npos) << "the token is a safe literal";
  EXPECT_NE(page.find("storeAvailable: false"), std::string::npos);
}

}  // namespace
}  // namespace talvorin::bridge
