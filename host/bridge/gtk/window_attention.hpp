#pragma once
// The window's side of getting the user's attention: whether it is in front,
// raising it, the page's title in the window title while it is not in front,
// and notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus).

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/bridge/desktop_seams.hpp"

// Only a pointer to the view crosses these headers; WebKit's own header stays
// in the backend's sources.
typedef struct _WebKitWebView WebKitWebView;

namespace talvorin::bridge::gtk {

class WindowAttention final : public Desktop {
 public:
  explicit WindowAttention(std::string app_name);
  ~WindowAttention() override;
  WindowAttention(const WindowAttention&) = delete;
  WindowAttention& operator=(const WindowAttention&) = delete;

  // Follows the view's window; call it once the view is in its window.
  void attach(WebKitWebView* view);

  bool window_in_front() const override;
  void notify(const Notice& notice, std::function<void()> activated,
              std::function<void(Result<void>)> done) override;
  void raise_window() override;

 private:
  struct Waiting {
    Notice notice;
    std::function<void()> activated;
    std::function<void(Result<void>)> done;
  };
  // What one server said it renders, and which server said it.
  struct Capabilities {
    std::string server;
    bool body_markup = false;
  };

  void update_title();
  void subscribe();
  void ask_capabilities();
  void capabilities_answered(Result<Capabilities> capabilities);
  void send(Waiting waiting, bool body_markup);
  static void title_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean state_changed(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void signal_received(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* member, GVariant* parameters, gpointer self);
  static Result<Capabilities> read_capabilities(GDBusConnection* bus, GAsyncResult* result);
  static void owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer self);

  std::string app_name_;
  std::string window_title_;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  guint owner_subscription_ = 0;
  // The service's capabilities are asked once per owner of its name and kept
  // until the name changes hands: another server taking it over may render
  // the body differently, and following the owner costs one match rule where
  // asking before every notice would cost a round trip each time.
  // markup_owner_ is the unique name whose answer body_markup_ holds, empty
  // while there is none; name_owner_ is the owner last announced by the bus,
  // unset until the bus announces one.
  std::string markup_owner_;
  bool body_markup_ = false;
  std::optional<std::string> name_owner_;
  // Notices held while the question is on its way; non-empty exactly then.
  std::vector<Waiting> waiting_;
  // Shown notices by the service's id: what activating each one does.
  std::map<guint32, std::function<void()>> shown_;
  // Lets answers that arrive after this object is gone find out.
  std::shared_ptr<WindowAttention*> alive_;
};

}  // namespace talvorin::bridge::gtk
