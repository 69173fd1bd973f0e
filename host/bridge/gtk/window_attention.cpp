/*
 * Shows the page's title on the desktop window while that window is not in front, and sends
 * notices to the session bus's notification service. The title half is driven by signals connected
 * in attach(), which lead to update_title(). A notice enters at notify(), waits in a queue until
 * the server has said whether it reads markup, and goes out through send(). Its activation
 * callback is then kept in shown_ under the id the server gave, until a signal reports the notice
 * closed.
 */
#include "host/bridge/gtk/window_attention.hpp"

#include <webkit2/webkit2.h>

namespace talvorin::bridge::gtk {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBodyMarkup = "body-markup";

}  // namespace

// alive_ is a shared cell holding this object's address. Pending D-Bus calls keep a weak pointer
// to the cell, so a late answer can find out that the object is gone instead of using a dangling
// pointer.
WindowAttention::WindowAttention(std::string app_name)
    : app_name_(std::move(app_name)), alive_(std::make_shared<WindowAttention*>(this)) {}

WindowAttention::~WindowAttention() {
  *alive_ = nullptr;
  // Both subscriptions carry a raw pointer to this object, so they must end here; calls still in
  // flight are not cancelled and rely on alive_ instead.
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (owner_subscription_) g_dbus_connection_signal_unsubscribe(bus_, owner_subscription_);
    g_object_unref(bus_);
  }
  // Either may be gone already: the weak pointers are then null.
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  }
}

// The view must already sit inside its window: for an unparented widget GTK returns the topmost
// widget it finds, which is no window, and nothing is attached. The title read here is the one
// update_title() later restores, so it has to be set on the window beforehand.
void WindowAttention::attach(WebKitWebView* view) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(toplevel)) return;
  view_ = view;
  window_ = GTK_WINDOW(toplevel);
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  const char* title = gtk_window_get_title(window_);
  window_title_ = title ? title : "";
  g_signal_connect(view_, "notify::title", G_CALLBACK(title_changed), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(title_changed), this);
  // Minimising is reported through the window state, which window_in_front() also reads, so
  // activity changes alone are not relied on.
  g_signal_connect(window_, "window-state-event", G_CALLBACK(state_changed), this);
}

bool WindowAttention::window_in_front() const {
  if (!window_ || !gtk_window_is_active(window_)) return false;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  // Before the window is realised it has no surface and so no state to read; being active then
  // decides alone.
  return !surface || !(gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
}

void WindowAttention::raise_window() {
  if (window_) gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}

// The page names the stage of a running task in its title; the window shows
// it only while the user is elsewhere, so a glance at the task bar tells it.
void WindowAttention::update_title() {
  if (!window_ || !view_) return;
  const char* page_title = webkit_web_view_get_title(view_);
  // The window's own title wins in front, and also when the page has none or an empty one. With
  // "A" on the window and "B" on the page, the user sees "A" in front and "B" from elsewhere.
  const bool own = window_in_front() || !page_title || !*page_title;
  const char* title = own ? window_title_.c_str() : page_title;
  // Setting the same title again is not free: screen readers say it anew.
  if (g_strcmp0(gtk_window_get_title(window_), title) == 0) return;
  gtk_window_set_title(window_, title);
  // A header bar given its own title does not follow the window's, so both are set.
  if (GtkWidget* bar = gtk_window_get_titlebar(window_); bar && GTK_IS_HEADER_BAR(bar)) {
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title);
  }
}

void WindowAttention::title_changed(GObject*, GParamSpec*, gpointer self) {
  static_cast<WindowAttention*>(self)->update_title();
}

gboolean WindowAttention::state_changed(GtkWidget*, GdkEventWindowState*, gpointer self) {
  static_cast<WindowAttention*>(self)->update_title();
  // FALSE lets GTK's other handlers see the event too.
  return FALSE;
}

void WindowAttention::subscribe() {
  if (subscription_) return;
  subscription_ =
      g_dbus_connection_signal_subscribe(bus_, nullptr, kInterface, nullptr, kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, signal_received, this, nullptr);
  // The last string filters on the signal's first argument, so only ownership changes of the
  // notification service's name arrive.
  owner_subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kBus, kBus, "NameOwnerChanged", "/org/freedesktop/DBus", kService,
      G_DBUS_SIGNAL_FLAGS_NONE, owner_changed, this, nullptr);
}

void WindowAttention::owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar*, GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  auto* self = static_cast<WindowAttention*>(data);
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
  // An empty new owner means that the service has left the bus. Markup support learned from a
  // different owner no longer holds, so it is forgotten and the next notice asks again.
  self->name_owner_ = new_owner;
  if (self->markup_owner_ != new_owner) self->markup_owner_.clear();
}

void WindowAttention::signal_received(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* member, GVariant* parameters, gpointer data) {
  auto* self = static_cast<WindowAttention*>(data);
  const std::string_view signal(member);
  if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    // The subscription names no sender or id, so signals may concern notices that were not sent
    // from here; an id missing from shown_ is ignored.
    const auto shown = self->shown_.find(id);
    if (shown != self->shown_.end() && std::string_view(action) == kDefaultAction) {
      shown->second();
    }
  } else if (signal == "NotificationClosed" &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    self->shown_.erase(id);
  }
}

void WindowAttention::notify(const Notice& notice, std::function<void()> activated,
                             std::function<void(Result<void>)> done) {
  // A failed connection leaves bus_ null, so the next notice tries again.
  if (!bus_) {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      std::string message = error ? error->message : "no session bus";
      g_clear_error(&error);
      done(fail("the desktop's notification service is unavailable: " + message));
      return;
    }
  }
  subscribe();

  Waiting waiting{notice, std::move(activated), std::move(done)};
  if (!markup_owner_.empty()) return send(std::move(waiting), body_markup_);
  waiting_.push_back(std::move(waiting));
  // Only the first notice in the queue asks. Three notices sent in quick succession lead to one
  // question, and its answer serves them all.
  if (waiting_.size() == 1) ask_capabilities();
}

Result<WindowAttention::Capabilities> WindowAttention::read_capabilities(GDBusConnection* bus,
                                                                         GAsyncResult* result) {
  GError* error = nullptr;
  g_autoptr(GDBusMessage) answer =
      g_dbus_connection_send_message_with_reply_finish(bus, result, &error);
  // An error reply also arrives as a message, not as a failed call, and has to be turned into an
  // error before the body is read.
  if (answer) g_dbus_message_to_gerror(answer, &error);
  if (error) {
    std::string message = error->message;
    g_error_free(error);
    return fail("the desktop's notification service is unavailable: " + message);
  }
  GVariant* body = g_dbus_message_get_body(answer);
  const gchar* server = g_dbus_message_get_sender(answer);
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(as)")) || !server) {
    return fail("the desktop's notification service did not say what it can show");
  }
  // Only the array is allocated; its strings belong to the message body, so freeing the array is
  // enough and the message must outlive it.
  g_autofree const gchar** capabilities = nullptr;
  g_variant_get(body, "(^a&s)", &capabilities);
  return Capabilities{server, static_cast<bool>(g_strv_contains(capabilities, kBodyMarkup))};
}

void WindowAttention::ask_capabilities() {
  g_autoptr(GDBusMessage) question =
      g_dbus_message_new_method_call(kService, kPath, kInterface, "GetCapabilities");
  g_dbus_connection_send_message_with_reply(
      bus_, question, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<WindowAttention*>> owner(
            static_cast<std::weak_ptr<WindowAttention*>*>(data));
        // The reply is collected before the owner is checked, so the call is finished even when
        // the object is gone.
        auto capabilities = read_capabilities(G_DBUS_CONNECTION(source), result);
        if (auto alive = owner->lock(); alive && *alive) {
          (*alive)->capabilities_answered(std::move(capabilities));
        }
      },
      new std::weak_ptr<WindowAttention*>(alive_));
}

// The answer's sender tells which server answered, so an answer from one
// that has since lost the name is told apart from the current owner's.
void WindowAttention::capabilities_answered(Result<Capabilities> capabilities) {
  // If ":1.20" answers after the name has passed to ":1.31", the question is put again. The queue
  // stays filled meanwhile, so notices added to it start no second question. Until an ownership
  // change has been seen, name_owner_ is unset and the answer is accepted.
  if (capabilities && name_owner_ && *name_owner_ != capabilities->server) {
    return ask_capabilities();
  }
  // The queue is emptied before any callback runs, so a callback that calls notify() starts a new
  // queue rather than changing the one being walked.
  std::vector<Waiting> waiting = std::move(waiting_);
  waiting_.clear();
  if (!capabilities) {
    for (auto& notice : waiting) notice.done(capabilities.error());
    return;
  }
  markup_owner_ = capabilities->server;
  body_markup_ = capabilities->body_markup;
  for (auto& notice : waiting) send(std::move(notice), body_markup_);
}

// A server with body-markup reads the body as markup, where "&" or "<" of
// plain text would garble it or blank the notice; one without shows the body
// literally, so escaping there would show the entities. The summary is never
// markup.
void WindowAttention::send(Waiting waiting, bool body_markup) {
  g_autofree gchar* escaped =
      body_markup ? g_markup_escape_text(waiting.notice.body.c_str(), -1) : nullptr;
  const gchar* body = escaped ? escaped : waiting.notice.body.c_str();

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are listed in pairs, the key and then its label. The key comes back in ActionInvoked,
  // where signal_received() compares it.
  g_variant_builder_add(&actions, "s", kDefaultAction);
  g_variant_builder_add(&actions, "s", "查看");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));

  struct Pending {
    std::weak_ptr<WindowAttention*> owner;
    std::function<void()> activated;
    std::function<void(Result<void>)> done;
  };
  // The callback takes this allocation back and frees it. It reports through done even if the
  // object has gone, but only a living one records the activation.
  auto* pending = new Pending{alive_, std::move(waiting.activated), std::move(waiting.done)};
  g_dbus_connection_call(
      bus_, kService, kPath, kInterface, "Notify",
      g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", waiting.notice.title.c_str(),
                    body, &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // A reply of another type than the one requested also ends up here as an error, so the id
        // below can be read without a check.
        if (!answer) {
          std::string message = error ? error->message : "no answer";
          g_clear_error(&error);
          pending->done(fail("the desktop's notification service refused the notice: " + message));
          return;
        }
        guint32 id = 0;
        g_variant_get(answer, "(u)", &id);
        g_variant_unref(answer);
        if (auto owner = pending->owner.lock(); owner && *owner) {
          (*owner)->shown_[id] = std::move(pending->activated);
        }
        pending->done({});
      },
      pending);
}

}  // namespace talvorin::bridge::gtk
