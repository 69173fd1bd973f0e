#include "host/bridge/notification_group.hpp"

namespace talvorin::bridge {
namespace {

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
      call.reply->reject("invalid args `onEvent` for command `listen`: expected a channel");
      return;
    }
    auto channel = call.open_channel(*on_event);
    if (!channel) {
      call.reply->reject(channel.error().message);
      return;
    }
    *listener_ = std::move(*channel);
    call.reply->resolve(nullptr);
  }

  void notify(Call call) {
    const Json& args = call.args;
    for (const char* field : {"title", "body"}) {
      const auto value = args.find(field);
      if (value == args.end() || !value->is_string()) {
        call.reply->reject(std::string("invalid args `") + field +
                           "` for command `notify`: expected a text");
        return;
      }
    }
    const auto task = args.find("taskId");
    if (task == args.end() || !is_task_id(*task)) {
      call.reply->reject("invalid args `taskId` for command `notify`: expected a task id");
      return;
    }
    if (desktop_.window_in_front()) {
      call.reply->resolve({{"shown", false}});
      return;
    }
    const Notice notice{args["title"].get<std::string>(), args["body"].get<std::string>()};
    desktop_.notify(
        notice,
        [&desktop = desktop_, listener = listener_, task = *task] {
          desktop.raise_window();
          if (*listener) (*listener)->send({{"taskId", task}});
        },
        [reply = call.reply](Result<void> taken) {
          if (taken) {
            reply->resolve({{"shown", true}});
          } else {
            reply->reject(taken.error().message);
          }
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
