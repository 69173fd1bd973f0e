// The notification group's rules: nothing while the window is in front, the
// service's refusal passed on, and an activation that raises the window and
// names the task on the page's latest channel.

#include "host/groups/notification.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/bridge/recording_reply.hpp"

namespace talvorin::bridge {
namespace {

using groups::make_notification_group;

using testing::RecordingReply;

// The window and the notification service as the group sees them; the real
// ones are exercised by the window test with a recording service on the bus.
class RecordingDesktop final : public Desktop {
 public:
  // Tests set these two fields before a call: `in_front` is what the group is told about the
  // window, and a set `refusal` makes every notice fail with that text.
  bool in_front = false;
  std::optional<std::string> refusal;
  std::vector<Notice> shown;
  // Kept rather than run, so a test can play the user's click at a moment of its choosing, after
  // other commands have changed the group's state.
  std::vector<std::function<void()>> activations;
  int raised = 0;

  bool window_in_front() const override { return in_front; }
  void notify(const Notice& notice, std::function<void()> activated,
              std::function<void(Result<void>)> done) override {
    // Returns before anything is recorded, so a refused notice leaves neither an entry in `shown`
    // nor an activation.
    if (refusal) return done(fail(*refusal));
    shown.push_back(notice);
    activations.push_back(std::move(activated));
    done({});
  }
  void raise_window() override { ++raised; }
};

class RecordingChannel final : public ChannelSender {
 public:
  std::vector<Json> sent;
  void send(Json message) override { sent.push_back(std::move(message)); }
  void end() override {}
};

struct Fixture {
  // The group works on this same desktop object, so it is declared first and outlives the group.
  // Tests may change its fields between calls.
  RecordingDesktop desktop;
  CommandGroup group = make_notification_group(desktop);

  // Does not wait for the answer: the desktop above calls `done` before `notify` returns, so the
  // reply can be read at once.
  std::shared_ptr<RecordingReply> call(std::string command, Json args,
                                       std::shared_ptr<ChannelSender> channel = nullptr) {
    auto reply = std::make_shared<RecordingReply>();
    group.invoke(Call{std::move(command), std::move(args), reply,
                      [channel](const Json&) -> Result<std::shared_ptr<ChannelSender>> {
                        // With no channel given, the lookup fails as it would for an unknown id.
                        // The text is fixed and ignores the id asked for, which is why the test
                        // that sends 9 still expects "channel 0".
                        if (!channel) return fail("channel 0 is not registered");
                        return channel;
                      }});
    return reply;
  }
};

const Json kNotice = {{"title", "视频已生成"}, {"body", "杯壁双层隔热"}, {"taskId", "t1"}};

TEST(notification_group, shows_a_notice_only_while_the_window_is_not_in_front) {
  Fixture f;
  f.desktop.in_front = true;
  // Staying silent is a normal result, not an error: the page learns from `shown` whether the
  // notice went out.
  EXPECT_EQ(f.call("notify", kNotice)->value(), Json({{"shown", false}}));
  EXPECT_TRUE(f.desktop.shown.empty());

  // The same group is used again, so the window's state must be asked for on each notice and not
  // remembered from the first.
  f.desktop.in_front = false;
  EXPECT_EQ(f.call("notify", kNotice)->value(), Json({{"shown", true}}));
  ASSERT_EQ(f.desktop.shown.size(), 1u);
  EXPECT_EQ(f.desktop.shown[0].title, "视频已生成");
  EXPECT_EQ(f.desktop.shown[0].body, "杯壁双层隔热");
}

TEST(notification_group, passes_on_the_services_refusal) {
  Fixture f;
  f.desktop.refusal = "the desktop's notification service refused the notice: no owner";
  EXPECT_EQ(f.call("notify", kNotice)->error(), *f.desktop.refusal);
}

// A task id may be missing, empty or fractional here, and all three get the same text. A whole
// number is fine, as the 42 in the last test shows.
TEST(notification_group, refuses_bad_arguments) {
  const struct {
    Json args;
    const char* error;
  } cases[] = {
      {{{"body", ""}, {"taskId", "t"}},
       "invalid args `title` for command `notify`: expected a text"},
      {{{"title", "t"}, {"body", 3}, {"taskId", "t"}},
       "invalid args `body` for command `notify`: expected a text"},
      {{{"title", "t"}, {"body", ""}},
       "invalid args `taskId` for command `notify`: expected a task id"},
      {{{"title", "t"}, {"body", ""}, {"taskId", ""}},
       "invalid args `taskId` for command `notify`: expected a task id"},
      {{{"title", "t"}, {"body", ""}, {"taskId", 1.5}},
       "invalid args `taskId` for command `notify`: expected a task id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // A fresh fixture for each case, so the empty `shown` list speaks for that case alone.
    Fixture f;
    EXPECT_EQ(f.call("notify", c.args)->error(), c.error);
    EXPECT_TRUE(f.desktop.shown.empty());
  }
  Fixture f;
  EXPECT_EQ(f.call("listen", Json::object())->error(),
            "invalid args `onEvent` for command `listen`: expected a channel");
  EXPECT_EQ(f.call("listen", {{"onEvent", {{"__talvorinChannel", 9}}}})->error(),
            "channel 0 is not registered");
}

TEST(notification_group, activation_raises_the_window_and_names_the_task_on_the_latest_channel) {
  Fixture f;
  auto first = std::make_shared<RecordingChannel>();
  auto latest = std::make_shared<RecordingChannel>();
  EXPECT_EQ(f.call("listen", {{"onEvent", {{"__talvorinChannel", 1}}}}, first)->value(), Json());
  ASSERT_TRUE(f.call("notify", {{"title", "首帧已生成"}, {"body", ""}, {"taskId", 42}})->value());
  // The page listens again after the notice was shown but before it is activated. The group must
  // therefore pick the channel at activation; one stored with the notice would still be `first`.
  EXPECT_EQ(f.call("listen", {{"onEvent", {{"__talvorinChannel", 2}}}}, latest)->value(), Json());

  f.desktop.activations.at(0)();
  EXPECT_EQ(f.desktop.raised, 1);
  EXPECT_TRUE(first->sent.empty());
  // The id comes back as the number 42 it was sent as, not as text, so the page can compare it
  // with its own.
  EXPECT_EQ(latest->sent, std::vector<Json>({{{"taskId", 42}}}));
}

}  // namespace
}  // namespace talvorin::bridge
