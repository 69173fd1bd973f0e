#pragma once
// The seams between the command groups and the desktop. Each is called on
// the main thread and calls back on it; the GTK backend is in gtk/, the tests
// bring their own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace talvorin::bridge {

// Starts the desktop's default handler for a URL, detached, and reports
// whether it could be started (the error text is the system's own).
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const std::string& url, std::function<void(Result<void>)> done) = 0;
};

// Shows a file in the desktop's file manager, selected in its folder.
class FileManager {
 public:
  virtual ~FileManager() = default;
  virtual void show(const std::filesystem::path& file, std::function<void(Result<void>)> done) = 0;
};

// The desktop clipboard's plain text.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // nullopt when the clipboard holds no text.
  virtual void read_text(std::function<void(std::optional<std::string>)> done) = 0;
  virtual Result<void> write_text(const std::string& text) = 0;
};

struct Notice {
  std::string title;
  std::string body;
};

// The window and the desktop's notification service.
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

// The window's spoken notices: WebKitGTK does not pass a live region's
// changes on to the accessibility bus, so the host raises each line from an
// object of the window itself.
class ScreenReader {
 public:
  virtual ~ScreenReader() = default;
  virtual void announce(const std::string& line) = 0;
};

}  // namespace talvorin::bridge
