#pragma once
// The window's side of getting the user's attention: whether it is in front,
// raising it, the page's title in the window title while it is not in front,
// and notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus).

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/bridge/notification_group.hpp"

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
  void update_title();
  void subscribe();
  static void title_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean state_changed(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void signal_received(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* member, GVariant* parameters, gpointer self);

  std::string app_name_;
  std::string window_title_;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  // Shown notices by the service's id: what activating each one does.
  std::map<guint32, std::function<void()>> shown_;
  // Lets answers that arrive after this object is gone find out.
  std::shared_ptr<WindowAttention*> alive_;
};

}  // namespace talvorin::bridge::gtk
