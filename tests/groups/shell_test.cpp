/*
 * Checks which addresses the shell group's `open` command lets through to the desktop and what the
 * page is told otherwise. The first test runs the validation function alone over a table of
 * addresses. The second sends whole commands through a group whose opener only records, so it can
 * tell an address refused beforehand from one whose opening failed. Both share the refusal text,
 * which has to match exactly.
 */
#include "host/groups/shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/bridge/recording_reply.hpp"

namespace talvorin::bridge {
namespace {

using groups::make_shell_group;
using groups::validate_open_url;

using testing::RecordingReply;

// The message quotes the pattern itself, so a change to the pattern changes this text too.
const std::string kRefusal =
    "Scoped command argument at position 0 was found, but failed regex validation "
    "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+";

TEST(open_url, validates_against_the_pattern) {
  struct Case {
    const char* label;
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"web link", "https://example.com/video.mp4?x=1", true},
      {"plain http", "http://example.com", true},
      {"web prefix and one word character", "https://a", false},
      {"the same with a slash", "https://a/", true},
      {"two word characters", "https://ab", true},
      {"mail", "mailto:someone@example.com", true},
      {"telephone", "tel:12345", true},
      {"mail prefix and one word character", "mailto:a", false},
      {"file transfer", "ftp://example.com/file", false},
      {"local file", "file:///etc/passwd", false},
      {"relative path", "videos/clip.mp4", false},
      {"empty", "", false},
      {"scheme in upper case", "HTTPS://example.com", false},
      {"no word character after the prefix", "https:///etc/passwd", false},
      {"javascript", "javascript:alert(1)", false},
      {"leading space", " https://example.com", false},
      {"line feed right after the first word character", "https://a\nb", false},
      {"line feed later on", "https://ab\nc", true},
      {"carriage return is an ordinary character", "https://a\r", true},
      {"Unicode letters are word characters", "https://例子.中国", true},
      {"Cyrillic host", "https://пример.рф", true},
      {"Unicode digit", "tel:٣٤", true},
      {"a symbol is not a word character", "https://€x", false},
      {"invalid UTF-8", std::string("https://ab\xff"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = validate_open_url(c.url);
    EXPECT_EQ(result.ok(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error().message, kRefusal);
    }
  }
}

// The group takes ownership of the opener, so the addresses are written to a vector that belongs
// to the test and outlives both.
class RecordingOpener final : public UrlOpener {
 public:
  explicit RecordingOpener(std::vector<std::string>& opened, std::optional<std::string> failure)
      : opened_(opened), failure_(std::move(failure)) {}
  void open(const std::string& url, std::function<void(Result<void>)> done) override {
    // Recorded before the outcome is decided, so a failed start still counts as an attempt. The
    // "handler cannot start" case therefore expects both an opened address and an error.
    opened_.push_back(url);
    if (failure_) {
      done(fail(*failure_));
    } else {
      done({});
    }
  }

 private:
  std::vector<std::string>& opened_;
  std::optional<std::string> failure_;
};

TEST(open_url, the_command_opens_only_valid_urls) {
  struct Case {
    const char* label;
    Json args;
    std::optional<std::string> opener_failure;
    bool opens;
    std::optional<std::string> error;
  };
  // A `with` of null counts as absent and the address opens, while any program name is refused
  // before the opener is reached. The opener's own failure comes back behind the prefix "Scoped
  // shell IO error: ".
  const std::vector<Case> cases = {
      {"valid", {{"path", "https://example.com"}}, std::nullopt, true, std::nullopt},
      {"refused by the pattern", {{"path", "ftp://example.com"}}, std::nullopt, false, kRefusal},
      {"handler cannot start",
       {{"path", "https://example.com"}},
       "No application is registered",
       true,
       "Scoped shell IO error: No application is registered"},
      {"path missing", Json::object(), std::nullopt, false,
       "invalid args `path` for command `open`: expected a text"},
      {"path not a text",
       {{"path", 5}},
       std::nullopt,
       false,
       "invalid args `path` for command `open`: expected a text"},
      {"with a program",
       {{"path", "https://example.com"}, {"with", "firefox"}},
       std::nullopt,
       false,
       "invalid args `with` for command `open`: no program may be named"},
      {"with null",
       {{"path", "https://example.com"}, {"with", nullptr}},
       std::nullopt,
       true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> opened;
    auto group = make_shell_group(std::make_unique<RecordingOpener>(opened, c.opener_failure));
    EXPECT_EQ(group.name(), "shell");
    EXPECT_TRUE(group.handles("open"));
    EXPECT_FALSE(group.handles("execute"));
    auto reply = std::make_shared<RecordingReply>();
    group.invoke(Call{"open", c.args, reply, {}});
    // Exactly one answer, whether the command succeeds, is refused or fails in the opener.
    // Asserted first, since the value is dereferenced below.
    ASSERT_EQ(reply->answers(), 1);
    EXPECT_EQ(reply->error(), c.error);
    if (!c.error) {
      EXPECT_EQ(*reply->value(), Json(nullptr));
    }
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u);
  }
}

}  // namespace
}  // namespace talvorin::bridge
