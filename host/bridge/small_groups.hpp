#pragma once
// The small host services: resource release and the clipboard's plain text.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/bridge/command_group.hpp"
#include "host/bridge/resource_table.hpp"
#include "support/result.hpp"

namespace talvorin::bridge {

// Group "resources": close {rid} releases a held handle.
std::unique_ptr<CommandGroup> make_resources_group(ResourceTable& resources);

// The seam to the desktop clipboard; called on the main thread.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // nullopt when the clipboard holds no text.
  virtual void read_text(std::function<void(std::optional<std::string>)> done) = 0;
  virtual Result<void> write_text(const std::string& text) = 0;
};

// Group "clipboard-manager": read_text answers the text; write_text {text}.
std::unique_ptr<CommandGroup> make_clipboard_group(std::unique_ptr<Clipboard> clipboard);

}  // namespace talvorin::bridge
