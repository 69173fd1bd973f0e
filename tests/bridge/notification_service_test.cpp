// Notices sent to the desktop's notification service on a private session
// bus, where recording servers own the service's name: the body is escaped
// exactly for a server that renders body markup, each server is asked what
// it renders once, and a server taking over the name is asked anew.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/bridge/gtk/window_attention.hpp"

namespace talvorin::bridge {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kText = "A & B <b>x</b>";
constexpr const char* kEscaped = "A &amp; B &lt;b&gt;x&lt;/b&gt;";

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)XML";

struct ServerKind {
  const char* name;
  std::vector<const char*> capabilities;
  const char* body_received;
};

const ServerKind kKinds[] = {
    {"with body-markup", {"actions", "body", "body-markup", "body-hyperlinks"}, kEscaped},
    {"without body-markup", {"actions", "body"}, kText},
};

// The name passing from a server of one kind to one of the other.
const struct {
  const ServerKind& before;
  const ServerKind& after;
} kTakeovers[] = {{kKinds[0], kKinds[1]}, {kKinds[1], kKinds[0]}};

struct Received {
  std::string summary;
  std::string body;
};

// A notification server on its own connection to the bus, recording what it
// is asked and sent.
class RecordingServer {
 public:
  RecordingServer(const char* address, const ServerKind& kind) : kind_(kind) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) g_error("cannot connect to the test bus: %s", error->message);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {called, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, kPath, node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
  }
  ~RecordingServer() {
    for (auto* invocation : held_) g_object_unref(invocation);
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  // Takes the service's name, from its present owner if there is one.
  std::string take_name() {
    constexpr guint32 kAllowReplacement = 1, kReplaceExisting = 2, kPrimaryOwner = 1;
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kService, kAllowReplacement | kReplaceExisting),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_NE(answer, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    guint32 outcome = 0;
    if (answer) g_variant_get(answer, "(u)", &outcome);
    if (answer) g_variant_unref(answer);
    EXPECT_EQ(outcome, kPrimaryOwner);
    return g_dbus_connection_get_unique_name(connection_);
  }

  // Answers the question of what it renders when told to, not at once.
  void hold_answers() { holding_ = true; }
  void answer_held() {
    holding_ = false;
    for (auto* invocation : held_) answer_capabilities(invocation);
    held_.clear();
  }

  int asked = 0;
  std::vector<Received> received;

 private:
  static void called(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<RecordingServer*>(data);
    if (std::string_view(method) == "GetCapabilities") {
      ++self->asked;
      if (self->holding_) return self->held_.push_back(invocation);
      return self->answer_capabilities(invocation);
    }
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body,
                  nullptr, nullptr, nullptr);
    self->received.push_back({summary, body});
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u)", static_cast<guint32>(self->received.size())));
  }

  void answer_capabilities(GDBusMethodInvocation* invocation) {
    GVariantBuilder capabilities;
    g_variant_builder_init(&capabilities, G_VARIANT_TYPE("as"));
    for (const char* capability : kind_.capabilities) {
      g_variant_builder_add(&capabilities, "s", capability);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &capabilities));
  }

  const ServerKind& kind_;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  bool holding_ = false;
  std::vector<GDBusMethodInvocation*> held_;
};

// A private session bus per test, so that each starts with no owner of the
// service's name and no connection shared with an earlier test.
class NotificationService : public testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    // The program's own connection: the bus's announcements of the name's
    // owner reach it in the order they reach the notices' sender.
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(session_, nullptr);
    owner_subscription_ = g_dbus_connection_signal_subscribe(
        session_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kService, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          const gchar* owner = nullptr;
          g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &owner);
          *static_cast<std::string*>(data) = owner;
        },
        &announced_owner_, nullptr);
  }

  void TearDown() override {
    attention_.reset();
    servers_.clear();
    if (session_) {
      g_dbus_connection_signal_unsubscribe(session_, owner_subscription_);
      g_object_unref(session_);
    }
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  RecordingServer& start_server(const ServerKind& kind) {
    servers_.push_back(std::make_unique<RecordingServer>(g_test_dbus_get_bus_address(bus_), kind));
    return *servers_.back();
  }

  // Takes the name for server and waits until the program's connection has
  // heard of it, as it would have long before a later notice.
  void hand_name_to(RecordingServer& server) {
    const std::string owner = server.take_name();
    EXPECT_TRUE(run_until([&] { return announced_owner_ == owner; }));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // Sends a notice and records how it came back: an empty text once the
  // service took it, the error otherwise.
  void notify(const char* summary, const char* body) {
    outcomes_.emplace_back();
    auto* outcome = &outcomes_.back();
    attention_->notify(
        Notice{summary, body}, [] {},
        [outcome](Result<void> taken) { *outcome = taken ? "" : taken.error().message; });
  }

  // The outcomes of all notices sent, once every one has come back.
  std::vector<std::string> outcomes() {
    EXPECT_TRUE(run_until([&] {
      for (const auto& outcome : outcomes_) {
        if (!outcome) return false;
      }
      return true;
    }));
    std::vector<std::string> settled;
    for (const auto& outcome : outcomes_) settled.push_back(outcome.value_or("(pending)"));
    outcomes_.clear();
    return settled;
  }

  static bool run_until(const std::function<bool()>& condition) {
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!condition() && g_get_monotonic_time() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return condition();
  }

  std::unique_ptr<bridge::gtk::WindowAttention> attention_ =
      std::make_unique<bridge::gtk::WindowAttention>("talvorin-test");

 private:
  GTestDBus* bus_ = nullptr;
  GDBusConnection* session_ = nullptr;
  guint owner_subscription_ = 0;
  std::string announced_owner_;
  std::vector<std::unique_ptr<RecordingServer>> servers_;
  std::deque<std::optional<std::string>> outcomes_;
};

TEST_F(NotificationService, escapes_the_body_only_for_a_server_that_renders_markup) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    RecordingServer& server = start_server(kind);
    hand_name_to(server);
    // Two notices before the server has said what it renders, one after.
    notify(kText, kText);
    notify("第二条", kText);
    EXPECT_EQ(outcomes(), std::vector<std::string>({"", ""}));
    notify("第三条", kText);
    EXPECT_EQ(outcomes(), std::vector<std::string>({""}));

    ASSERT_EQ(server.received.size(), 3u);
    // The summary is plain text for every server.
    EXPECT_EQ(server.received[0].summary, kText);
    for (const auto& notice : server.received) EXPECT_EQ(notice.body, kind.body_received);
    EXPECT_EQ(server.asked, 1);
  }
}

TEST_F(NotificationService, asks_a_server_that_takes_the_name_over) {
  for (const auto& c : kTakeovers) {
    SCOPED_TRACE(std::string(c.before.name) + " then " + c.after.name);
    RecordingServer& before = start_server(c.before);
    RecordingServer& after = start_server(c.after);
    hand_name_to(before);
    notify("一", kText);
    EXPECT_EQ(outcomes(), std::vector<std::string>({""}));
    hand_name_to(after);
    notify("二", kText);
    EXPECT_EQ(outcomes(), std::vector<std::string>({""}));

    ASSERT_EQ(before.received.size(), 1u);
    EXPECT_EQ(before.received[0].body, c.before.body_received);
    ASSERT_EQ(after.received.size(), 1u);
    EXPECT_EQ(after.received[0].body, c.after.body_received);
    EXPECT_EQ(before.asked, 1);
    EXPECT_EQ(after.asked, 1);
  }
}

TEST_F(NotificationService, asks_again_when_the_answer_came_from_a_server_that_lost_the_name) {
  for (const auto& c : kTakeovers) {
    SCOPED_TRACE(std::string(c.before.name) + " then " + c.after.name);
    RecordingServer& before = start_server(c.before);
    RecordingServer& after = start_server(c.after);
    hand_name_to(before);
    before.hold_answers();
    notify("一", kText);
    ASSERT_TRUE(run_until([&] { return before.asked == 1; }));
    hand_name_to(after);
    before.answer_held();
    EXPECT_EQ(outcomes(), std::vector<std::string>({""}));

    EXPECT_TRUE(before.received.empty());
    ASSERT_EQ(after.received.size(), 1u);
    EXPECT_EQ(after.received[0].body, c.after.body_received);
    EXPECT_EQ(after.asked, 1);
  }
}

TEST_F(NotificationService, reports_a_bus_without_a_notification_server) {
  notify(kText, kText);
  notify(kText, kText);
  const auto settled = outcomes();
  ASSERT_EQ(settled.size(), 2u);
  for (const auto& outcome : settled) {
    EXPECT_TRUE(outcome.starts_with("the desktop's notification service is unavailable: "))
        << outcome;
  }
}

}  // namespace
}  // namespace talvorin::bridge
