// Updates of a package-managed installation: the package is verified and its
// bytes handed to the privileged installer's package mode, which verifies
// them again and hands a copy of its own to a package installer that answers
// on a private message bus as the system's PackageKit does (the real one
// installs on this machine); where none answers, the package is kept and
// named in the command that installs it. The privileged side runs in this
// process, which is root where the tests can show who may change what.

#include "update/package_install.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "tests/update_install/fixtures.hpp"
#include "update/elevate.hpp"
#include "update/http.hpp"
#include "update/minisign.hpp"
#include "update/privileged.hpp"

namespace talvorin::update {
namespace {

using namespace testing;

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kTransactionPath = "/org/freedesktop/PackageKit/Transactions/7";

// GDBus checks incoming calls against this description before they reach called(), so that
// function sees just these three methods with these argument types. The order of the interfaces
// matters: connect() takes the service as number 0 and the transaction as number 1.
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

constexpr uid_t kUser = 65534;  // the desktop's user, whom the test runs as root for
// Begins with the same archive mark as the real package, so a swap shows in the content and not in
// the file's first line.
constexpr const char* kSwapped = "!<arch>\nsomething else entirely";

// How the stand-in answers InstallFiles. `swaps_then_installs` is a process
// of the user's that replaces the named file between the request and
// PackageKit's reading it, which then installs whatever it reads.
enum class Answer {
  installs,
  fails,
  cancelled,
  // Answered as a D-Bus error to the call itself, where the other outcomes let the call succeed
  // and differ in what follows.
  refused,
  never_finishes,
  goes_away,
  swaps_then_installs
};

// What the stand-in was asked.
struct Asked {
  std::vector<std::string> hints;
  // Starts at a value the tests do not expect, so a request that never came cannot pass for one
  // with flags 0.
  std::uint64_t flags = 99;
  std::vector<std::string> files;
  std::string file_content;  // of the first file, read when asked
  int swap_error = -1;       // the user's swap: 0 done, else its errno
  uid_t file_owner = 99;
  mode_t file_mode = 0;  // of the first file and of its folder, when asked
  mode_t folder_mode = 0;
};

// Writes kSwapped beside `path` as the user and renames it over `path`;
// answers 0 or the errno of the step that failed.
int swap_as_user(const std::string& path) {
  // The new file lies in the same folder because rename replaces a name in one step within a file
  // system. Both steps need write access to the folder, not to the file being replaced, which is
  // why the folder's mode decides whether the swap succeeds.
  const std::string beside = path + ".swap";
  int report[2];
  if (::pipe(report) != 0) return errno;
  // The identity is changed in a child because a process that gives up root with setuid cannot
  // take it back, and the test still needs it.
  const pid_t child = ::fork();
  if (child == 0) {
    int error = 0;
    // Groups go first, then the group id, then the user id: once setuid has dropped root, the
    // other two calls would no longer be permitted. If one of them fails, nothing is written, so
    // the swap is not tried as root.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) {
      error = errno;
    } else if (const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); fd < 0) {
      error = errno;
    } else {
      if (::write(fd, kSwapped, std::strlen(kSwapped)) < 0) error = errno;
      ::close(fd);
      if (error == 0 && ::rename(beside.c_str(), path.c_str()) != 0) error = errno;
    }
    // The errno travels through the pipe, as an exit status holds just 8 bits. _exit then skips
    // the exit handlers and buffered output that the child copied from the test process.
    static_cast<void>(::write(report[1], &error, sizeof error));
    ::_exit(0);
  }
  ::close(report[1]);
  // EIO stays if the child dies without reporting. The parent has closed its own writing end by
  // now, so in that case read meets the end of the pipe instead of waiting forever.
  int error = EIO;
  static_cast<void>(::read(report[0], &error, sizeof error));
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return error;
}

// A PackageKit stand-in on its own thread and connection, owning the
// service's name on the bus at `address`.
class PackageKitStandIn {
 public:
  PackageKitStandIn(const char* address, Answer answer) : answer_(answer) {
    // The thread holds a reference to this local, which is sound because the constructor waits on
    // it before returning. The address is copied instead, as the thread uses it on its own.
    std::promise<void> ready;
    thread_ = std::thread([this, address = std::string(address), &ready] {
      context_ = g_main_context_new();
      // GDBus delivers calls to the context that is the thread's default when an object is
      // registered. It must therefore be pushed before connect(), or called() would not run from
      // this loop.
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      connect(address);
      ready.set_value();
      g_main_loop_run(loop_);
      // With goes_away the connection was closed while answering, and connection_ is null by now.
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
    // g_error ends the process, so a failed connection does not leave the constructor waiting for
    // ready.
    if (!connection_) g_error("cannot connect to the test bus: %s", error->message);
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Static because GDBus keeps the pointer for as long as the objects are registered. The two
    // empty entries are the property handlers, as the interfaces declare no properties.
    static const GDBusInterfaceVTable vtable = {called, nullptr, nullptr, {}};
    // Both objects are registered before the name is requested, so whoever finds the name on the
    // bus also finds something that answers.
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

  // Objects are unregistered before the description they were registered with is released. Setting
  // connection_ to null at the end keeps the thread from closing a second time when its loop ends.
  void close() {
    for (const guint registration : registrations_) {
      g_dbus_connection_unregister_object(connection_, registration);
    }
    g_dbus_node_info_unref(node_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }

  // Without a destination the signal is broadcast to whoever listens on the transaction's path.
  // The freshly built parameters are floating, and emitting consumes them, so callers release
  // nothing.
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
      // This format allocates the array but borrows its strings from the parameters, so g_free
      // releases the array alone and the strings are copied into the record.
      g_variant_get(parameters, "(^a&s)", &hints);
      std::lock_guard lock(self->mutex_);
      for (const gchar** hint = hints; *hint; ++hint) self->asked_.hints.emplace_back(*hint);
      g_free(hints);
      return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // What is left is InstallFiles, the third and last method of the description.
    guint64 flags = 0;
    const gchar** files = nullptr;
    g_variant_get(parameters, "(t^a&s)", &flags, &files);
    {
      // Held over the swap and the file reads as well, so asked() sees either nothing of a request
      // or the whole of it.
      std::lock_guard lock(self->mutex_);
      self->install_asked_ = true;
      self->asked_.flags = flags;
      for (const gchar** file = files; *file; ++file) self->asked_.files.emplace_back(*file);
      // The swap comes before the read, so file_content holds what a package installer would read
      // after the user had had a chance to replace the file.
      if (self->answer_ == Answer::swaps_then_installs && !self->asked_.files.empty()) {
        self->asked_.swap_error = swap_as_user(self->asked_.files.front());
      }
      if (!self->asked_.files.empty()) {
        const fs::path file = self->asked_.files.front();
        self->asked_.file_content = read_text(file);
        struct stat info {};
        // Owner and modes are taken while the request is still being answered, because the copy is
        // gone by the time a test looks. The mask removes the file type: 0100600 becomes 0600.
        if (::stat(file.c_str(), &info) == 0) {
          self->asked_.file_owner = info.st_uid;
          self->asked_.file_mode = info.st_mode & 07777;
        }
        if (::stat(file.parent_path().c_str(), &info) == 0) {
          self->asked_.folder_mode = info.st_mode & 07777;
        }
      }
    }
    g_free(files);
    if (self->answer_ == Answer::refused) {
      return g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.PackageKit.Transaction.RefusedByPolicy",
          "org.freedesktop.packagekit.package-install-untrusted not granted");
    }
    // The reply goes out before the signals on the same connection, so the client has its call
    // answered before it hears how the transaction ended.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    switch (self->answer_) {
      case Answer::installs:
      case Answer::swaps_then_installs:
        // The first number of Finished carries the outcome: 1 here, 2 where the installation fails
        // and 3 where it is cancelled.
        self->emit("Finished", g_variant_new("(uu)", 1u, 2400u));
        break;
      case Answer::fails:
        // Sent ahead of Finished, which closes the transaction, so the client already has the
        // reason when it learns of the failure.
        self->emit("ErrorCode",
                   g_variant_new("(us)", 36u, "talvorin : Depends: libwebkit2gtk-4.1-0"));
        self->emit("Finished", g_variant_new("(uu)", 2u, 300u));
        break;
      case Answer::cancelled:
        // No ErrorCode comes with it, so the client has to word the cancellation itself.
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

// Hands the request to the privileged side as pkexec would, through a file
// for its standard input, and answers what it answers; or answers as told.
class InProcessElevation : public PackageElevationSeam {
 public:
  // The configuration is kept by reference, so a limit or bundle that a test changes later applies
  // to the next call.
  InProcessElevation(const PrivilegedConfig& config, PackageInstallerSeam& installer)
      : config_(config), installer_(installer) {}

  std::optional<PackageInstallFailure> install_package_elevated(
      const PrivilegedRequest& request, std::span<const std::uint8_t> package,
      std::stop_token) override {
    // Counted before a fixed answer is returned, so a test can tell how often a password would
    // have been asked in either case.
    ++calls;
    if (answer) return answer;
    // A memory file takes the whole request before anyone reads it, where a pipe could block on a
    // large one. Writing leaves the position at the end, so it is set back to 0 before the
    // privileged side reads.
    const int input = ::memfd_create("request", MFD_CLOEXEC);
    const auto bytes = encode_privileged_request(request, package);
    EXPECT_EQ(::write(input, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::lseek(input, 0, SEEK_SET);
    auto failed = run_privileged_package_install(input, config_, installer_);
    ::close(input);
    return failed;
  }

  int calls = 0;
  std::optional<PackageInstallFailure> answer;  // instead of the privileged side's

 private:
  const PrivilegedConfig& config_;
  PackageInstallerSeam& installer_;
};

class PackageInstallTest : public ::testing::Test {
 protected:
  // The bus comes first, because the installer is built with its address, and the package must be
  // on disk before the key can sign it.
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    installer_ = packagekit_installer(address());
    elevation_ = std::make_unique<InProcessElevation>(config_, *installer_);
    write_text(package_file_, package_);
    make_bundle(bundle_, "1.0.0");
    // Marks the bundle as installed by the package manager. Without this file the privileged side
    // refuses to install a package over it.
    write_text(bundle_ / kPackageFormatFile, "deb\n");
    update_.version = "2.0.0";
    update_.current_version = "1.0.0";
    update_.pubkey = pubkey_;
    update_.extract_path = bundle_;
    // The trusted comment carries the signed version, which has to match the offered version,
    // 2.0.0, and be newer than the running one, 1.0.0.
    update_.signature = key_.sign(package_file_, false, "timestamp:1 file:x.deb version:2.0.0");
    config_.bundle = bundle_;
    config_.package_copies = copies_;
  }
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  const char* address() const { return g_test_dbus_get_bus_address(bus_); }

  // Takes the path of the real program from verification to the installer, with the privileged
  // side called in this process.
  Result<void> install(const std::string& bytes, std::stop_token stop = {}) {
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    return install_package_update(update_, data, folder_, *installer_, *elevation_, stop);
  }

  // The privileged side on its own, given `request` as its standard input.
  std::optional<PackageInstallFailure> run_privileged(const std::vector<std::uint8_t>& request) {
    // Takes bytes that are already encoded, so a test can also send a request that the encoder
    // would not produce.
    const int input = ::memfd_create("request", MFD_CLOEXEC);
    EXPECT_EQ(::write(input, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::lseek(input, 0, SEEK_SET);
    auto failed = run_privileged_package_install(input, config_, *installer_);
    ::close(input);
    return failed;
  }

  // What is left of the privileged side's copies.
  std::vector<std::string> copies_left() const {
    std::vector<std::string> left;
    std::error_code ignored;
    // With the error_code forms a missing folder gives the end iterator instead of throwing, so
    // "no folder" and "empty folder" both count as nothing left.
    for (auto it = fs::recursive_directory_iterator(copies_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      left.push_back(fs::relative(it->path(), copies_).string());
    }
    return left;
  }

  GTestDBus* bus_ = nullptr;
  TempDir root_;
  MinisignKey key_;
  // Members are initialised in the order they are declared: key_ has to come before pubkey_,
  // pubkey_ before config_, and root_ before the paths built from it.
  const std::string pubkey_ = key_.pubkey_base64();
  const std::string package_ =
      "!<arch>\ndebian-binary   0           0     0     100644  4         `\n";
  fs::path package_file_ = root_ / "talvorin_2.0.0_amd64.deb";
  fs::path bundle_ = root_ / "lib/talvorin/Talvorin.app";
  fs::path copies_ = root_ / "root-only";
  // A space and a quote: the command the user is given must still name it.
  fs::path folder_ = root_ / "Bob's cache/talvorin/updates";
  fs::path kept_ = folder_ / "talvorin_2.0.0.deb";
  Update update_;
  // Holds the key and version the privileged side believes in, independent of what a request
  // claims; SetUp adds the bundle and the folder for copies.
  PrivilegedConfig config_{pubkey_, "1.0.0", {}};
  std::unique_ptr<PackageInstallerSeam> installer_;
  // Refers to *installer_, so it is declared after it and destroyed before it.
  std::unique_ptr<InProcessElevation> elevation_;
};

TEST_F(PackageInstallTest, the_verified_package_is_installed_from_roots_own_copy) {
  write_text(folder_ / "talvorin_1.0.0.deb", "kept by an earlier update");
  write_text(folder_ / "notes.txt", "not ours");
  // Has to be on the bus before install() runs: without a package installer the update stops
  // before elevation is tried.
  PackageKitStandIn packagekit(address(), Answer::installs);

  const auto result = install(package_);
  ASSERT_TRUE(result.ok()) << result.error().message;

  const Asked asked = packagekit.asked();
  EXPECT_EQ(asked.hints, std::vector<std::string>{"interactive=true"});
  // No "only trusted" flag: a package from a file is not signed by apt's keys.
  EXPECT_EQ(asked.flags, 0u);
  ASSERT_EQ(asked.files.size(), 1u);
  const fs::path copy = asked.files.front();
  // The copy lies two levels down, in a folder of its own inside copies_, and it is that inner
  // folder whose mode is checked below.
  EXPECT_EQ(copy.parent_path().parent_path(), copies_);
  EXPECT_EQ(asked.file_content, package_);
  EXPECT_EQ(asked.file_owner, ::geteuid());
  EXPECT_EQ(asked.file_mode, 0600u);
  EXPECT_EQ(asked.folder_mode, 0700u);
  // The copy goes once installed; the folder of copies stays root's alone.
  EXPECT_EQ(copies_left(), std::vector<std::string>{});
  EXPECT_EQ(fs::status(copies_).permissions(), fs::perms::owner_all);
  // Nothing is kept for the user, and what an earlier update kept goes.
  EXPECT_FALSE(fs::exists(kept_));
  EXPECT_FALSE(fs::exists(folder_ / "talvorin_1.0.0.deb"));
  EXPECT_TRUE(fs::exists(folder_ / "notes.txt"));
}

// What the user's processes can change is never what gets installed: the
// package installer is named a file that the user cannot replace.
TEST_F(PackageInstallTest, a_package_swapped_before_it_is_read_is_never_installed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the user and as the system";
  // The user's own cache, which the user's processes may change at will.
  for (const fs::path& folder :
       {root_.path(), root_ / "Bob's cache", root_ / "Bob's cache/talvorin"}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  fs::create_directories(folder_);
  ASSERT_EQ(::chown(folder_.c_str(), kUser, kUser), 0);
  PackageKitStandIn packagekit(address(), Answer::swaps_then_installs);

  const auto result = install(package_);

  const Asked asked = packagekit.asked();
  // Makes sure the swap was really attempted; an update that stopped earlier would satisfy the
  // checks below for the wrong reason.
  ASSERT_TRUE(packagekit.install_asked());
  // Refusing the update is an acceptable outcome too. If success is reported, the content must be
  // the signed package and the swap must have failed.
  if (result.ok()) {
    EXPECT_EQ(asked.file_content, package_) << "the swapped file was installed and reported ok";
    EXPECT_NE(asked.swap_error, 0) << "the user could swap the file PackageKit reads";
  }
  EXPECT_EQ(copies_left(), std::vector<std::string>{});
}

// The reason may come from an ErrorCode signal or from the text of a D-Bus error. For a cancelled
// or broken-off installation none is sent, and the client's own words are expected.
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
    EXPECT_EQ(copies_left(), std::vector<std::string>{});
    // The package did reach an installer that turned it down, so it is not kept for a manual
    // installation, unlike in the cases where no installer can be reached.
    EXPECT_FALSE(fs::exists(kept_));
  }
}

// Where the program cannot install the package, the user can: it is kept and
// the command named, the path one word to the shell.
TEST_F(PackageInstallTest, where_the_program_cannot_install_the_user_is_told_how) {
  const std::string command = "run: sudo apt install " + shell_quote(kept_.string());
  const std::string no_installer =
      "No package installer (PackageKit) runs on this system, so the update was not "
      "installed. It is downloaded and verified; to install it, " +
      command;
  const struct {
    const char* name;
    bool packagekit;  // a stand-in answers on the bus
    // The two flags after the error are no_installer and no_elevation, in that order, and they
    // choose between the two messages. In the first case the value is not consulted, since
    // elevation is not reached.
    std::optional<PackageInstallFailure> elevated;
    int elevations;  // how often the password would have been asked
    std::string error;
  } cases[] = {
      {"no PackageKit: no password is asked", false, std::nullopt, 0, no_installer},
      {"PackageKit gone by the time root asks", true,
       PackageInstallFailure{fail("The name is not activatable"), true}, 1, no_installer},
      {"no pkexec", true, PackageInstallFailure{fail("No such file or directory"), false, true}, 1,
       "pkexec, which asks for the administrator's password, is not on this system, so the "
       "update was not installed. It is downloaded and verified; to install it, " +
           command},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case kept, so that finding the file below proves this case kept it.
    fs::remove_all(folder_);
    std::optional<PackageKitStandIn> packagekit;
    if (c.packagekit) packagekit.emplace(address(), Answer::installs);
    // A new one per case, so its count of calls starts at 0.
    InProcessElevation elevation(config_, *installer_);
    elevation.answer = c.elevated;
    const std::vector<std::uint8_t> data(package_.begin(), package_.end());
    const auto result = install_package_update(update_, data, folder_, *installer_, elevation, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(elevation.calls, c.elevations);
    EXPECT_EQ(read_text(kept_), package_);
    // Sends the quoted path through a real shell. Getting it back unchanged shows that the space
    // and the apostrophe in "Bob's cache" survive as one word.
    EXPECT_EQ(run("printf %s " + shell_quote(kept_.string())), kept_.string());
  }
}

TEST_F(PackageInstallTest, an_unverified_package_is_neither_kept_nor_handed_on) {
  PackageKitStandIn packagekit(address(), Answer::installs);
  std::string tampered = package_;
  // Replaces the final newline, so the length stays the same and the signature alone can tell the
  // difference.
  tampered.back() = 'X';
  const auto result = install(tampered);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, minisign::kVerificationFailed);
  EXPECT_EQ(elevation_->calls, 0);
  EXPECT_FALSE(packagekit.install_asked());
  // Verification comes before anything is written: not even the folder for kept packages may
  // appear.
  EXPECT_FALSE(fs::exists(folder_));
}

// The privileged side trusts nothing of its caller's: whatever it is handed,
// it installs only what the compiled key signed, newer than itself, from a
// copy that only root can reach.
TEST_F(PackageInstallTest, the_privileged_side_refuses_what_it_cannot_trust) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the user a folder of their own";
  PackageKitStandIn packagekit(address(), Answer::installs);
  const std::vector<std::uint8_t> package(package_.begin(), package_.end());
  std::vector<std::uint8_t> tampered = package;
  tampered[tampered.size() / 2] ^= 0x20;
  const MinisignKey other_key;
  // Same file and same trusted comment as the good signature, so the key is the sole reason to
  // refuse it.
  const std::string other_signature =
      other_key.sign(package_file_, false, "timestamp:1 file:x.deb version:2.0.0");
  const fs::path older_file = root_ / "talvorin_1.0.0_amd64.deb";
  write_text(older_file, package_);
  // A genuine signature by the right key over the same bytes. It is refused because the signed
  // version equals the running one: 1.0.0 is not newer than 1.0.0.
  const std::string older_signature = key_.sign(older_file, false, "version:1.0.0");
  const fs::path users = root_ / "users-folder";
  // Gets a bundle but no package format file. It serves two cases: named in the request alone it
  // is another application's place, and when the configuration names it too, the check for a
  // package-managed installation is reached.
  const fs::path unmanaged = root_ / "opt/Talvorin.app";
  make_bundle(unmanaged, "1.0.0");
  const std::string not_private =
      "The folder for the installer's copy of the update, " + copies_.string() +
      ", is not one that only the administrator may use, so nothing was installed";

  // Builds a well-formed request, by default for the fixture's bundle, so a case changes just the
  // part it is about.
  const auto request = [&](const std::string& signature, const std::string& version,
                           const std::vector<std::uint8_t>& bytes, fs::path location = {}) {
    return encode_privileged_request({location.empty() ? bundle_ : location, signature, version},
                                     bytes);
  };
  // Stores the step for later: it runs in the loop, after the folders have been reset, not while
  // the table is being built.
  const auto planted = [&](auto plant) { return std::function<void()>(plant); };
  const std::string& good = update_.signature;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
    std::string error;
    std::function<void()> setup = [] {};
    std::uint64_t max_bytes = kMaxArchiveBytes;
    fs::path bundle = {};
  };
  // The size case sets the limit to 64 bytes against a package of 68. The last case sends 100 KiB
  // of one character with no newline, so the request's first line does not end.
  const std::vector<Case> cases = {
      {"tampered bytes", request(good, "2.0.0", tampered),
       std::string(minisign::kVerificationFailed)},
      {"a signature by another key", request(other_signature, "2.0.0", package),
       "The signature was created with a different key than the one provided"},
      {"no signature", request("", "2.0.0", package), "Invalid encoding in minisign data"},
      {"another version than the signed one", request(good, "9.9.9", package),
       "The update's signature is for version 2.0.0, not for the offered version 9.9.9"},
      {"a release no newer than the installer", request(older_signature, "1.0.0", package),
       "The update's signed version 1.0.0 is not newer than the running version 1.0.0"},
      {"another application's place", request(good, "2.0.0", package, unmanaged),
       "The installation request names " + unmanaged.string() +
           ", not the application this installer belongs to (" + bundle_.string() + ")"},
      {"an installation the package manager does not own",
       request(good, "2.0.0", package, unmanaged),
       "The application this installer belongs to (" + unmanaged.string() +
           ") was not installed by the package manager, so no package was installed",
       [] {}, kMaxArchiveBytes, unmanaged},
      {"a link planted where the copies go", request(good, "2.0.0", package), not_private,
       planted([&] { fs::create_directory_symlink(users, copies_); })},
      {"a folder of the user's where the copies go", request(good, "2.0.0", package), not_private,
       planted([&] {
         // Mode 0700 would pass by itself; the folder is refused because its owner is the user.
         fs::create_directory(copies_);
         fs::permissions(copies_, fs::perms::owner_all);
         ASSERT_EQ(::chown(copies_.c_str(), kUser, kUser), 0);
       })},
      {"a folder others may write to", request(good, "2.0.0", package), not_private, planted([&] {
         // The reverse of the case above: the owner is right, but the mode lets others write.
         fs::create_directory(copies_);
         fs::permissions(copies_, fs::perms::all);
       })},
      {"a file where the copies go", request(good, "2.0.0", package), not_private,
       planted([&] { write_text(copies_, "a file"); })},
      {"a package over the limit", request(good, "2.0.0", package),
       "The update archive is larger than the largest accepted update of 64 bytes", [] {}, 64},
      {"a request line without end", std::vector<std::uint8_t>(100 * 1024, '{'),
       "The installation request is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself and not what it points to, so a link from an earlier case leaves the
    // users folder to be reset on its own.
    fs::remove_all(copies_);
    fs::remove_all(users);
    fs::create_directory(users);
    ASSERT_EQ(::chown(users.c_str(), kUser, kUser), 0);
    // Comes after the reset and before the request, so the privileged side meets the planted file,
    // folder or link as if it had been there beforehand.
    c.setup();
    config_.max_bytes = c.max_bytes;
    config_.bundle = c.bundle.empty() ? bundle_ : c.bundle;

    const auto failed = run_privileged(c.request);

    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->error.message, c.error);
    // This flag would make the caller report a missing package installer, which a refusal must not
    // be mistaken for.
    EXPECT_FALSE(failed->no_installer);
    EXPECT_FALSE(packagekit.install_asked());
    EXPECT_TRUE(fs::is_empty(users)) << "root wrote into the user's folder";
    // symlink_status does not follow links, so the leftovers are listed for a real folder alone.
    // For a planted link, the check on the users folder above shows that nothing went through it.
    if (fs::is_directory(fs::symlink_status(copies_))) {
      EXPECT_EQ(copies_left(), std::vector<std::string>{});
    }
  }
}

// pkexec needs a desktop's polkit agent, which a test has not: a stand-in
// keeps what it was given and answers as the privileged side would.
TEST_F(PackageInstallTest, the_pkexec_seam_hands_over_the_package_and_reads_the_answer) {
  const fs::path bin = root_ / "bin";
  const fs::path seen = root_ / "seen";
  const fs::path program = bundle_ / "Contents/MacOS/talvorin";
  const std::vector<std::uint8_t> package(package_.begin(), package_.end());
  const PrivilegedRequest request{bundle_, update_.signature, "2.0.0"};
  struct Case {
    const char* name;
    std::string answer;  // the stand-in's standard output and exit status
    int status;
    std::optional<std::string> error;  // none: installed
    bool no_installer = false;
  };
  // Exit status and output decide together: text on standard output becomes the message without
  // its newline, no text gives the general failure, and status 3 marks a missing package
  // installer.
  const std::vector<Case> cases = {
      {"installed", "", 0, std::nullopt},
      {"the dialog dismissed", "", 126, std::string(kElevatedMoveFailed)},
      {"not authorised", "", 127, std::string(kElevatedMoveFailed)},
      {"root refused", "The signature verification failed\n", 1,
       "The signature verification failed"},
      {"root ended without a word", "", 1, std::string(kElevatedMoveFailed)},
      {"no package installer", "The name is not activatable\n", 3, "The name is not activatable",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(seen);
    fs::create_directories(seen);
    // The script writes its arguments one to a line, saves its standard input, then prints the
    // answer and exits with the status. The answer becomes a printf format inside single quotes,
    // so it must contain neither a percent sign nor a single quote.
    write_text(bin / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + quote(seen / "args") +
                                   "\ncat > " + quote(seen / "stdin") + "\nprintf '" + c.answer +
                                   "'\nexit " + std::to_string(c.status) + "\n");
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    auto elevation = pkexec_package_elevation(program, bin / "pkexec");
    const auto failed = elevation->install_package_elevated(request, package, {});
    if (!c.error) {
      EXPECT_FALSE(failed.has_value()) << failed->error.message;
    } else {
      ASSERT_TRUE(failed.has_value());
      EXPECT_EQ(failed->error.message, *c.error);
      EXPECT_EQ(failed->no_installer, c.no_installer);
      EXPECT_FALSE(failed->no_elevation);
    }
    // Exactly two arguments are expected, the program and the mode; the package and its signature
    // travel on standard input.
    EXPECT_EQ(read_text(seen / "args"),
              program.string() + "\n" + std::string(kPrivilegedPackageArgument) + "\n");
    EXPECT_EQ(read_bytes(seen / "stdin"), encode_privileged_request(request, package));
  }

  // Without pkexec the user is told so, and how to install the package.
  const auto missing = pkexec_package_elevation(program, bin / "no-pkexec")
                           ->install_package_elevated(request, package, {});
  // A missing program is reported through its own flag, so the caller can name pkexec as the thing
  // that is absent.
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->no_elevation);

  // Closing the program ends the wait at the password dialog.
  write_text(bin / "pkexec", "#!/bin/sh\necho $$ > " + quote(seen / "pid") + "\nexec sleep 600\n");
  fs::permissions(bin / "pkexec", fs::perms::owner_all);
  std::stop_source closing;
  // The call under test blocks this thread, so the stop has to come from another one.
  std::thread closer([&] {
    while (!fs::exists(seen / "pid") || read_text(seen / "pid").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    closing.request_stop();
  });
  const auto stopped = pkexec_package_elevation(program, bin / "pkexec")
                           ->install_package_elevated(request, package, closing.get_token());
  // exec kept the shell's process id for sleep, so the recorded number is that of the sleeping
  // process, which could otherwise outlive the test by up to 600 seconds.
  closer.join();
  ::kill(std::stoi(read_text(seen / "pid")), SIGKILL);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->error.message, kTransferStopped);
}

}  // namespace
}  // namespace talvorin::update
