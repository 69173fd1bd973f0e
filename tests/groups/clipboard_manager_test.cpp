/*
 * Runs the clipboard command group over an in-memory clipboard: an empty read, a write and a read
 * back share one stored text, so their order matters.
 */
#include "host/groups/clipboard_manager.hpp"

#include <gtest/gtest.h>

#include "tests/bridge/recording_reply.hpp"

namespace talvorin::bridge {
namespace {

using groups::make_clipboard_manager_group;
using testing::RecordingReply;

class MemoryClipboard final : public Clipboard {
 public:
  // Calls `done` before returning, so a reply can be checked right after `invoke` with no event
  // loop.
  void read_text(std::function<void(std::optional<std::string>)> done) override { done(text); }
  Result<void> write_text(const std::string& value) override {
    text = value;
    return {};
  }
  // Starts as nullopt, not "", which the first read reports as an error.
  std::optional<std::string> text;
};

TEST(clipboard_manager_group, writes_and_reads_plain_text) {
  auto owned = std::make_unique<MemoryClipboard>();
  // Taken before the move empties `owned`; it lets the test see what the group stored.
  auto* clipboard = owned.get();
  auto group = make_clipboard_manager_group(std::move(owned));
  EXPECT_EQ(group.name(), "clipboard-manager");

  auto empty = std::make_shared<RecordingReply>();
  group.invoke(Call{"read_text", Json::object(), empty, {}});
  EXPECT_EQ(empty->error(), "the clipboard holds no text");

  auto write = std::make_shared<RecordingReply>();
  group.invoke(Call{"write_text", {{"text", "泊舟狸"}}, write, {}});
  EXPECT_EQ(write->value(), Json(nullptr));
  EXPECT_EQ(clipboard->text, "泊舟狸");

  auto read = std::make_shared<RecordingReply>();
  group.invoke(Call{"read_text", Json::object(), read, {}});
  EXPECT_EQ(read->value(), Json("泊舟狸"));

  // Arguments without `text` are refused by name.
  auto bad = std::make_shared<RecordingReply>();
  group.invoke(Call{"write_text", Json::object(), bad, {}});
  EXPECT_EQ(bad->error(), "invalid args `text` for command `write_text`: expected a text");
}

}  // namespace
}  // namespace talvorin::bridge
