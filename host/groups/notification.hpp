#pragma once
// Group "notification": desktop notifications about the page's tasks. The
// page asks for one when a generation ends; it is shown only while the window
// is not in front, and activating it raises the window and tells the page
// which task to show.
//   notify {title, body, taskId} answers {shown}: false while the window is in
//     front, true once the desktop took the notice.
//   listen {onEvent} sends {taskId} on the channel for each activated notice;
//     a later listen replaces the channel.

#include "host/bridge/command_group.hpp"
#include "host/bridge/desktop_seams.hpp"

namespace talvorin::groups {

bridge::CommandGroup make_notification_group(bridge::Desktop& desktop);

}  // namespace talvorin::groups
