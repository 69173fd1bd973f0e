#pragma once
// Group "clipboard-manager": read_text answers the clipboard's plain text;
// write_text {text} replaces it.

#include <memory>

#include "host/bridge/command_group.hpp"
#include "host/bridge/desktop_seams.hpp"

namespace talvorin::groups {

bridge::CommandGroup make_clipboard_manager_group(std::unique_ptr<bridge::Clipboard> clipboard);

}  // namespace talvorin::groups
