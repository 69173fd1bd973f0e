// Updates of a package-managed installation: the package is verified, kept
// and handed to a package installer that answers on a private message bus as
// the system's PackageKit does (the real one asks for an administrator's
// password), or, where none answers, named in the command that installs it.

#include "update/package_install.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "tests/update_install/fixtures.hpp"
#include "update/elevate.hpp"
#include "update/http.hpp"

namespace talvorin::update {
namespace {

using namespace testing;

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kTransactionPath = "/org/freedesktop/PackageKit/Transactions/7";

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.PackageKit">
    <method name="CreateTransaction"><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.PackageKit.Transaction">
    <method name="SetHints"><arg type="as" direction="in"/></method>
    <method name="InstallFiles">
      <arg type="t" direction="in"/><arg type="as" direction="in"/>
    </method>
    <signal name="ErrorCode"><arg type="u"/><arg type="s"/></signal>
    <signal name="Finished"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)XML";

// How the stand-in answers InstallFiles.
enum class Answer { installs, fails, cancelled, refused, never_finishes, goes_away };

// What the stand-in was asked.
struct Asked {
  std::vector<std::string> hints;
  std::uint64_t flags = 99;
  std::vector<std::string> files;
  std::string file_content;  // of the first file, read when asked
};

// A PackageKit stand-in on its own thread and connection, owning the
// service's name on the bus at `address`.
class PackageKitStandIn {
 public:
  PackageKitStandIn(const char* address, Answer answer) : answer_(answer) {
    std::promise<void> ready;
    thread_ = std::thread([this, address = std::string(address), &ready] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      connect(address);
      ready.set_value();
      g_main_loop_run(loop_);
      if (connection_) close();
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ready.get_future().wait();
  }
  ~PackageKitStandIn() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  PackageKitStandIn(const PackageKitStandIn&) = delete;
  PackageKitStandIn& operator=(const PackageKitStandIn&) = delete;

  Asked asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  bool install_asked() const {
    std::lock_guard lock(mutex_);
    return install_asked_;
  }

 private:
  void connect(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) g_error("cannot connect to the test bus: %s", error->message);
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {called, nullptr, nullptr, {}};
    registrations_[0] =
        g_dbus_connection_register_object(connection_, "/org/freedesktop/PackageKit",
                                          node_->interfaces[0], &vtable, this, nullptr, nullptr);
    registrations_[1] = g_dbus_connection_register_object(
        connection_, kTransactionPath, node_->interfaces[1], &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kService, 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!owned) g_error("cannot own %s: %s", kService, error->message);
    g_variant_unref(owned);
  }

  void close() {
    for (const guint registration : registrations_) {
      g_dbus_connection_unregister_object(connection_, registration);
    }
    g_dbus_node_info_unref(node_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }

  void emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_, nullptr, kTransactionPath,
                                  "org.freedesktop.PackageKit.Transaction", signal, parameters,
                                  nullptr);
  }

  static void called(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<PackageKitStandIn*>(data);
    const std::string_view name = method;
    if (name == "CreateTransaction") {
      return g_dbus_method_invocation_return_value(invocation,
                                                   g_variant_new("(o)", kTransactionPath));
    }
    if (name == "SetHints") {
      const gchar** hints = nullptr;
      g_variant_get(parameters, "(^a&s)", &hints);
      std::lock_guard lock(self->mutex_);
      for (const gchar** hint = hints; *hint; ++hint) self->asked_.hints.emplace_back(*hint);
      g_free(hints);
      return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    guint64 flags = 0;
    const gchar** files = nullptr;
    g_variant_get(parameters, "(t^a&s)", &flags, &files);
    {
      std::lock_guard lock(self->mutex_);
      self->install_asked_ = true;
      self->asked_.flags = flags;
      for (const gchar** file = files; *file; ++file) self->asked_.files.emplace_back(*file);
      if (!self->asked_.files.empty()) {
        self->asked_.file_content = read_text(self->asked_.files.front());
      }
    }
    g_free(files);
    if (self->answer_ == Answer::refused) {
      return g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.PackageKit.Transaction.RefusedByPolicy",
          "org.freedesktop.packagekit.package-install-untrusted not granted");
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    switch (self->answer_) {
      case Answer::installs:
        self->emit("Finished", g_variant_new("(uu)", 1u, 2400u));
        break;
      case Answer::fails:
        self->emit("ErrorCode",
                   g_variant_new("(us)", 36u, "talvorin : Depends: libwebkit2gtk-4.1-0"));
        self->emit("Finished", g_variant_new("(uu)", 2u, 300u));
        break;
      case Answer::cancelled:
        self->emit("Finished", g_variant_new("(uu)", 3u, 300u));
        break;
      case Answer::goes_away:
        // Once the answer is on its way, as a crashing daemon would.
        g_dbus_connection_flush_sync(self->connection_, nullptr, nullptr);
        self->close();
        break;
      case Answer::refused:
      case Answer::never_finishes:
        break;
    }
  }

  Answer answer_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registrations_[2] = {};
  mutable std::mutex mutex_;
  Asked asked_;
  bool install_asked_ = false;
};

class PackageInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    write_text(package_file_, package_);
    update_.version = "2.0.0";
    update_.current_version = "1.0.0";
    update_.pubkey = key_.pubkey_base64();
    update_.signature = key_.sign(package_file_, false, "timestamp:1 file:x.deb version:2.0.0");
  }
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  const char* address() const { return g_test_dbus_get_bus_address(bus_); }

  Result<void> install(const std::string& bytes, std::stop_token stop = {}) {
    auto installer = packagekit_installer(address());
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    return install_package_update(update_, data, folder_, *installer, stop);
  }

  GTestDBus* bus_ = nullptr;
  TempDir root_;
  MinisignKey key_;
  const std::string package_ =
      "!<arch>\ndebian-binary   0           0     0     100644  4         `\n";
  fs::path package_file_ = root_ / "talvorin_2.0.0_amd64.deb";
  // A space and a quote: the command the user is given must still name it.
  fs::path folder_ = root_ / "Bob's cache/talvorin/updates";
  fs::path kept_ = folder_ / "talvorin_2.0.0.deb";
  Update update_;
};

TEST_F(PackageInstallTest, the_verified_package_is_kept_and_installed_interactively) {
  write_text(folder_ / "talvorin_1.0.0.deb", "the previous update");
  write_text(folder_ / "notes.txt", "not ours");
  PackageKitStandIn packagekit(address(), Answer::installs);

  const auto result = install(package_);
  ASSERT_TRUE(result.ok()) << result.error().message;

  const Asked asked = packagekit.asked();
  EXPECT_EQ(asked.hints, std::vector<std::string>{"interactive=true"});
  // No "only trusted" flag: a package from a file is not signed by apt's keys.
  EXPECT_EQ(asked.flags, 0u);
  EXPECT_EQ(asked.files, std::vector<std::string>{kept_.string()});
  EXPECT_EQ(asked.file_content, package_);
  EXPECT_FALSE(fs::exists(folder_ / "talvorin_1.0.0.deb"));
  EXPECT_TRUE(fs::exists(folder_ / "notes.txt"));
  EXPECT_FALSE(fs::exists(folder_ / "talvorin_2.0.0.deb.part"));
}

TEST_F(PackageInstallTest, what_the_package_installer_says_reaches_the_page) {
  const std::string prefix = "The system's package installer did not install the update: ";
  const struct {
    Answer answer;
    std::string error;
  } cases[] = {
      {Answer::fails, prefix + "talvorin : Depends: libwebkit2gtk-4.1-0"},
      {Answer::cancelled, prefix + "the installation was cancelled"},
      {Answer::refused,
       prefix + "org.freedesktop.packagekit.package-install-untrusted not granted"},
      {Answer::goes_away, prefix + "it stopped answering during the installation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    PackageKitStandIn packagekit(address(), c.answer);
    const auto result = install(package_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_TRUE(packagekit.install_asked());
  }
}

TEST_F(PackageInstallTest, without_a_package_installer_the_command_names_the_kept_package) {
  const auto result = install(package_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "No package installer (PackageKit) runs on this system, so the update was not "
            "installed. It is downloaded and verified; to install it, run: sudo apt install " +
                shell_quote(kept_.string()));
  EXPECT_EQ(read_text(kept_), package_);
  // The quoted path is one word to the shell, the same path.
  EXPECT_EQ(run("printf %s " + shell_quote(kept_.string())), kept_.string());
}

TEST_F(PackageInstallTest, an_unverified_package_is_neither_kept_nor_handed_on) {
  PackageKitStandIn packagekit(address(), Answer::installs);
  std::string tampered = package_;
  tampered.back() = 'X';
  const auto result = install(tampered);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, minisign::kVerificationFailed);
  EXPECT_FALSE(packagekit.install_asked());
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(PackageInstallTest, closing_the_program_ends_the_wait) {
  PackageKitStandIn packagekit(address(), Answer::never_finishes);
  std::stop_source closing;
  std::thread closer([&] {
    while (!packagekit.install_asked()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    closing.request_stop();
  });
  const auto result = install(package_, closing.get_token());
  closer.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, kTransferStopped);
}

}  // namespace
}  // namespace talvorin::update
