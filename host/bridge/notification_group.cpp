/*
 * Answers the page's notification commands. notify checks its arguments, declines while the window
 * is in front, and otherwise hands the desktop a notice with two callbacks. listen stores the
 * channel on which the activation callback later sends the task id. The callbacks hold the desktop
 * and the shared listener cell, not the group itself.
 */
#include "host/bridge/notification_group.hpp"

namespace talvorin::bridge {
namespace {

// Accepts a non-empty string or an integer: "a1" and 7 pass, while "", 1.5 and null are refused.
bool is_task_id(const Json& value) {
  return (value.is_string() && !value.get_ref<const std::string&>().empty()) ||
         value.is_number_integer();
}

class NotificationGroup final : public CommandGroup {
 public:
  explicit NotificationGroup(Desktop& desktop)
      : desktop_(desktop), listener_(std::make_shared<std::shared_ptr<ChannelSender>>()) {}

  std::string_view name() const override { return "notification"; }
  bool handles(std::string_view command) const override {
    return command == "notify" || command == "listen";
  }

  void invoke(Call call) override {
    if (call.command == "listen") {
      listen(std::move(call));
    } else {
      notify(std::move(call));
    }
  }

 private:
  void listen(Call call) {
    const auto on_event = call.args.find("onEvent");
    if (on_event == call.args.end()) {
      return call.reply->settle(call.read().invalid("onEvent", "expected a channel"));
    }
    // Opened before the old channel is touched, so a listen that fails leaves the earlier listener
    // in place.
    auto channel = call.open_channel(*on_event);
    if (!channel) return call.reply->settle(failed(channel.error()));
    *listener_ = std::move(*channel);
    call.reply->resolve(nullptr);
  }

  void notify(Call call) {
    const ArgReader args = call.read();
    auto title = args.text("title");
    if (!title) return call.reply->settle(std::move(title).error());
    auto body = args.text("body");
    if (!body) return call.reply->settle(std::move(body).error());
    const auto task = call.args.find("taskId");
    if (task == call.args.end() || !is_task_id(*task)) {
      return call.reply->settle(args.invalid("taskId", "expected a task id"));
    }
    // The arguments are checked first, so a malformed request is an error even while the window is
    // in front.
    if (desktop_.window_in_front()) {
      call.reply->resolve({{"shown", false}});
      return;
    }
    const Notice notice{std::move(title).value(), std::move(body).value()};
    // The activation callback reads the cell when it runs, so a notice shown before a later listen
    // reports on the newer channel. With no channel yet it only raises the window.
    desktop_.notify(
        notice,
        [&desktop = desktop_, listener = listener_, task = *task] {
          desktop.raise_window();
          if (*listener) (*listener)->send({{"taskId", task}});
        },
        [reply = call.reply](Result<void> taken) {
          reply->settle(taken ? Outcome(Json{{"shown", true}}) : Outcome(failed(taken.error())));
        });
  }

  Desktop& desktop_;
  // Shared with the activation callbacks, which may outlive a replaced channel.
  std::shared_ptr<std::shared_ptr<ChannelSender>> listener_;
};

}  // namespace

std::unique_ptr<CommandGroup> make_notification_group(Desktop& desktop) {
  return std::make_unique<NotificationGroup>(desktop);
}

}  // namespace talvorin::bridge
