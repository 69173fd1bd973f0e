#pragma once
// Desktop notifications about the page's tasks. The page asks for one when a
// generation ends; it is shown only while the window is not in front, and
// activating it raises the window and tells the page which task to show.

#include <functional>
#include <memory>
#include <string>

#include "host/bridge/command_group.hpp"
#include "support/result.hpp"

namespace talvorin::bridge {

struct Notice {
  std::string title;
  std::string body;
};

// The seam to the window and the desktop's notification service; called on
// the main thread, and calls back on it.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Focused and not minimised: the user is looking at the window.
  virtual bool window_in_front() const = 0;
  // done reports whether the service took the notice; activated runs each
  // time the user activates it.
  virtual void notify(const Notice& notice, std::function<void()> activated,
                      std::function<void(Result<void>)> done) = 0;
  virtual void raise_window() = 0;
};

// Group "notification":
//   notify {title, body, taskId} answers {shown}: false while the window is in
//     front, true once the desktop took the notice.
//   listen {onEvent} sends {taskId} on the channel for each activated notice;
//     a later listen replaces the channel.
std::unique_ptr<CommandGroup> make_notification_group(Desktop& desktop);

}  // namespace talvorin::bridge
