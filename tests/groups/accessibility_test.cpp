// The accessibility group's rules: a line to say goes to the screen reader as
// written; a missing, blank or overlong one is refused and says nothing. What
// Orca makes of the window's notices is the screen-reader window test's part.

#include "host/groups/accessibility.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/bridge/recording_reply.hpp"

namespace talvorin::bridge {
namespace {

using groups::kLongestAnnouncement;
using groups::make_accessibility_group;

using testing::RecordingReply;

class RecordingReader final : public ScreenReader {
 public:
  std::vector<std::string> said;
  void announce(const std::string& line) override { said.push_back(line); }
};

struct Fixture {
  RecordingReader reader;
  CommandGroup group = make_accessibility_group(reader);

  std::shared_ptr<RecordingReply> announce(Json args) {
    auto reply = std::make_shared<RecordingReply>();
    group.invoke(Call{"announce", std::move(args), reply, nullptr});
    return reply;
  }
};

TEST(accessibility_group, handles_announce_only) {
  Fixture f;
  EXPECT_EQ(f.group.name(), "accessibility");
  EXPECT_TRUE(f.group.handles("announce"));
  EXPECT_FALSE(f.group.handles("speak"));
  EXPECT_FALSE(f.group.handles(""));
}

TEST(accessibility_group, says_each_line_as_written_in_order) {
  Fixture f;
  const std::vector<std::string> lines = {"保存中…", "Brief 已保存",
                                          "  产品图已上传: 杯 & <子>.png ",
                                          std::string(kLongestAnnouncement, 'a')};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 40));
    const auto reply = f.announce({{"text", line}});
    ASSERT_TRUE(reply->answered());
    EXPECT_EQ(reply->value(), Json());
  }
  EXPECT_EQ(f.reader.said, lines);
}

// A long line (an update's notes, say) is said shortened, never dropped.
TEST(accessibility_group, says_a_long_line_shortened_where_a_character_ends) {
  const struct {
    std::string text;
    std::string said;
  } cases[] = {
      {std::string(1001, 'a'), std::string(997, 'a') + "…"},
      // 334 characters of three bytes: the cut falls inside the 333rd.
      {[] {
         std::string text;
         for (int i = 0; i < 334; ++i) text += "长";
         return text;
       }(),
       [] {
         std::string text;
         for (int i = 0; i < 332; ++i) text += "长";
         return text + "…";
       }()},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto reply = f.announce({{"text", c.text}});
    EXPECT_EQ(reply->value(), Json());
    EXPECT_EQ(f.reader.said, std::vector<std::string>{c.said});
    EXPECT_LE(f.reader.said.at(0).size(), kLongestAnnouncement);
  }
}

TEST(accessibility_group, refuses_what_is_not_a_line_to_say) {
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "invalid args `text` for command `announce`: expected a text"},
      {{{"text", nullptr}}, "invalid args `text` for command `announce`: expected a text"},
      {{{"text", 7}}, "invalid args `text` for command `announce`: expected a text"},
      {{{"text", ""}}, "invalid args `text` for command `announce`: expected a line to say"},
      {{{"text", " \t\n"}}, "invalid args `text` for command `announce`: expected a line to say"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump().substr(0, 60));
    Fixture f;
    const auto reply = f.announce(c.args);
    EXPECT_EQ(reply->error(), c.error);
    EXPECT_EQ(reply->kind(), ErrorKind::invalid_args);
    EXPECT_TRUE(f.reader.said.empty());
  }
}

}  // namespace
}  // namespace talvorin::bridge
