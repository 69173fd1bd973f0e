#pragma once
// The window-system backend: every GTK and WebKit call of the host's window
// lives behind this interface, so another toolkit is another file.

#include <memory>

#include "host/host_context.hpp"
#include "support/result.hpp"

namespace talvorin::bridge {
class BridgeHost;
namespace gtk {
class SpokenNotices;
class WindowAttention;
}  // namespace gtk
}  // namespace talvorin::bridge

namespace talvorin::gtk {

struct AppOptions {
  bool automation = false;  // WebDriver may drive the window (automation builds only)
};

class Application {
 public:
  // Fails when no display can be opened.
  static Result<std::unique_ptr<Application>> create(const AppOptions& options);
  ~Application();

  // The page of the window gets this host's bridge, under the window's label.
  void serve_bridge(bridge::BridgeHost& host);
  // The window's focus, title and notifications follow this page's wishes.
  void follow_attention(bridge::gtk::WindowAttention& attention);
  // The lines the page announces are raised over the page by these notices.
  void speak_notices(bridge::gtk::SpokenNotices& notices);

  // Installs the menu, opens the window `main` and runs the event loop until
  // the last window closes or quit() is called. Returns the loop's status.
  int run(const HostContext& context);
  void quit();

  struct State;  // the backend's own, defined in its source

 private:
  Application() = default;
  std::unique_ptr<State> state_;
};

}  // namespace talvorin::gtk
