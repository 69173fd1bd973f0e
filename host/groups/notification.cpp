/*
 * Shows a desktop notice for a task and tells the page when it is activated. Both commands meet in
 * one listener slot, which listen fills and the activation callback reads. A notify call is
 * answered at once if its arguments are wrong or the window is in front, and otherwise when the
 * desktop has taken or refused the notice.
 */
#include "host/groups/notification.hpp"

#include <memory>
#include <string>

namespace talvorin::groups {
namespace {

using bridge::Call;
using bridge::ChannelSender;
using bridge::Json;
using bridge::Outcome;

// Shared with the activation callbacks, which may outlive a replaced channel.
using Listener = std::shared_ptr<std::shared_ptr<ChannelSender>>;

bool is_task_id(const Json& value) {
  return (value.is_string() && !value.get_ref<const std::string&>().empty()) ||
         value.is_number_integer();
}

void listen(const Listener& listener, Call call) {
  const auto on_event = call.args.find("onEvent");
  if (on_event == call.args.end()) {
    return call.reply->settle(call.read().invalid("onEvent", "expected a channel"));
  }
  // A channel that fails to open leaves the earlier one in the slot.
  auto channel = call.open_channel(*on_event);
  if (!channel) return call.reply->settle(bridge::failed(channel.error()));
  *listener = std::move(*channel);
  call.reply->resolve(nullptr);
}

void notify(bridge::Desktop& desktop, const Listener& listener, Call call) {
  const bridge::ArgReader args = call.read();
  auto title = args.text("title");
  if (!title) return call.reply->settle(std::move(title).error());
  auto body = args.text("body");
  if (!body) return call.reply->settle(std::move(body).error());
  const auto task = call.args.find("taskId");
  if (task == call.args.end() || !is_task_id(*task)) {
    return call.reply->settle(args.invalid("taskId", "expected a task id"));
  }
  if (desktop.window_in_front()) {
    call.reply->resolve({{"shown", false}});
    return;
  }
  const bridge::Notice notice{std::move(title).value(), std::move(body).value()};
  // The task id is captured as a copy in its own JSON type, so a numeric id goes back to the page
  // as a number.
  desktop.notify(
      notice,
      [&desktop, listener, task = *task] {
        desktop.raise_window();
        // The slot is read at activation, so the event goes to the channel in place by then, or
        // nowhere if there is none.
        if (*listener) (*listener)->send({{"taskId", task}});
      },
      [reply = call.reply](Result<void> taken) {
        reply->settle(taken ? Outcome(Json{{"shown", true}})
                            : Outcome(bridge::failed(taken.error())));
      });
}

}  // namespace

bridge::CommandGroup make_notification_group(bridge::Desktop& desktop) {
  auto listener = std::make_shared<std::shared_ptr<ChannelSender>>();
  return bridge::CommandGroup(
      "notification",
      {
          {"notify",
           [&desktop, listener](Call call) { notify(desktop, listener, std::move(call)); }},
          {"listen", [listener](Call call) { listen(listener, std::move(call)); }},
      });
}

}  // namespace talvorin::groups
