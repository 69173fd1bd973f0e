// Linux backend of the package installer seam: PackageKit's InstallFiles
// over D-Bus. PackageKit asks for the administrator's password through the
// desktop's polkit agent (a local package is untrusted by apt's keys) and
// brings the package's dependencies along.
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "update/http.hpp"
#include "update/package_install.hpp"

namespace talvorin::update {
namespace {

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kRootPath = "/org/freedesktop/PackageKit";
constexpr const char* kRootInterface = "org.freedesktop.PackageKit";
constexpr const char* kTransactionInterface = "org.freedesktop.PackageKit.Transaction";

// The transaction's exit states that matter here.
constexpr guint32 kExitSuccess = 1;
constexpr guint32 kExitCancelled = 3;

constexpr guint kStopPollMs = 100;
// Limits each single D-Bus call. The installation itself has no time limit, since run() waits for
// a signal.
constexpr gint kCallTimeoutMs = 60'000;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
// The pop has to happen on the thread that pushed, with this context on top of its stack.
// install_package declares its context first, so it is released last, after the connection, on
// early returns too.
struct ContextRelease {
  void operator()(GMainContext* context) const {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
};

using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;
using Variant = std::unique_ptr<GVariant, GVariantUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// True for errors that mean nothing can answer under the service's name. A timeout or a denied
// call is not among them, so it counts as a failed installation and not as a missing installer.
bool means_no_service(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED);
}

// The message without the remote error's name in front.
std::string described(const GError* error) {
  // Stripping edits the message in place, so it works on a copy and the caller's error stays
  // intact. "GDBus.Error:org.example.Failed: no space" becomes "no space".
  ErrorPtr copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message;
}

PackageInstallFailure failure(std::string text) {
  return {fail("The system's package installer did not install the update: " + text), false};
}

// What the transaction reports while it runs.
struct TransactionState {
  // Empty until Finished arrives, which keeps "still running" apart from any exit value, 0
  // included.
  std::optional<guint32> exit;
  std::string details;  // of the last error it reported
  bool service_gone = false;
};

class PackageKitInstaller final : public PackageInstallerSeam {
 public:
  explicit PackageKitInstaller(std::optional<std::string> address) : address_(std::move(address)) {}

  // Both questions go to the bus itself, so asking does not start PackageKit. A running service
  // settles it; otherwise, also when the first question fails, the list of startable services
  // decides. Without a bus the answer is no.
  bool available() override {
    GError* raw_error = nullptr;
    Connection bus(connect(&raw_error));
    ErrorPtr error(raw_error);
    if (!bus) return false;
    Variant owned(bus_call(bus.get(), "NameHasOwner", g_variant_new("(s)", kService), "(b)"));
    gboolean has_owner = FALSE;
    if (owned) g_variant_get(owned.get(), "(b)", &has_owner);
    if (has_owner) return true;
    // The system bus starts PackageKit when it is first called.
    Variant names(bus_call(bus.get(), "ListActivatableNames", nullptr, "(as)"));
    if (!names) return false;
    const gchar** list = nullptr;
    // The format hands out a new array whose strings still belong to `names`. So only the array is
    // freed, and `names` has to outlive the loop.
    g_variant_get(names.get(), "(^a&s)", &list);
    bool found = false;
    for (const gchar** name = list; list && *name; ++name)
      found = found || g_str_equal(*name, kService);
    g_free(list);
    return found;
  }

  std::optional<PackageInstallFailure> install_package(const std::filesystem::path& package,
                                                       std::stop_token stop) override {
    // Signals reach this thread's own loop, not the window's.
    std::unique_ptr<GMainContext, ContextRelease> context(g_main_context_new());
    // GDBus delivers callbacks to the context that is the thread's default when they are
    // registered, so this push has to come before the subscription and the name watch below.
    g_main_context_push_thread_default(context.get());

    GError* raw_error = nullptr;
    Connection bus(connect(&raw_error));
    ErrorPtr error(raw_error);
    if (!bus) return PackageInstallFailure{fail(error->message), true};

    Variant created(g_dbus_connection_call_sync(
        bus.get(), kService, kRootPath, kRootInterface, "CreateTransaction", nullptr,
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
    error.reset(raw_error);
    if (!created)
      return PackageInstallFailure{fail(described(error.get())), means_no_service(error.get())};
    const gchar* path = nullptr;
    g_variant_get(created.get(), "(&o)", &path);
    const std::string transaction = path;

    TransactionState state;
    // Subscribed before run() starts the installation, so a quick Finished is not missed. The
    // object path limits it to this transaction: another client's Finished cannot end the wait.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus.get(), kService, kTransactionInterface, nullptr, transaction.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &state, nullptr);
    // Without the watch, a PackageKit that crashes would leave run() waiting for a Finished that
    // cannot come.
    const guint watch = g_bus_watch_name_on_connection(
        bus.get(), kService, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<TransactionState*>(data)->service_gone = true;
        },
        &state, nullptr);
    auto result = run(bus.get(), transaction, package, state, stop, context.get());
    // The callbacks hold a pointer to `state` in this stack frame, so none may be left when the
    // function returns. The result is therefore held until both registrations are ended and the
    // queue is empty.
    g_bus_unwatch_name(watch);
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    // Unwatching and unsubscribing leave their last callbacks queued.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    return result;
  }

 private:
  GDBusConnection* connect(GError** error) const {
    if (!address_) return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    return g_dbus_connection_new_for_address_sync(
        address_->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
  }

  // Gives null on a failed call or an answer of another type than `answer`, so callers may unpack
  // with the matching format. The reason is dropped, as available() only needs a yes or no.
  static GVariant* bus_call(GDBusConnection* bus, const char* method, GVariant* arguments,
                            const char* answer) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, arguments,
                                       G_VARIANT_TYPE(answer), G_DBUS_CALL_FLAGS_NONE,
                                       kCallTimeoutMs, nullptr, nullptr);
  }

  // Runs only while install_package's thread iterates its context, so `state` needs no lock. The
  // types are checked first because g_variant_get requires a matching format; a later ErrorCode
  // overwrites an earlier one.
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* signal, GVariant* parameters, gpointer data) {
    auto* state = static_cast<TransactionState*>(data);
    const std::string_view name = signal;
    if (name == "ErrorCode" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      const gchar* details = nullptr;
      g_variant_get(parameters, "(u&s)", nullptr, &details);
      state->details = details;
    } else if (name == "Finished" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 exit = 0;
      g_variant_get(parameters, "(uu)", &exit, nullptr);
      state->exit = exit;
    }
  }

  // Success means only that the transaction accepted the method; how the installation ends arrives
  // by signal.
  static std::optional<PackageInstallFailure> call(GDBusConnection* bus,
                                                   const std::string& transaction,
                                                   const char* method, GVariant* arguments) {
    GError* raw_error = nullptr;
    Variant answer(g_dbus_connection_call_sync(
        bus, kService, transaction.c_str(), kTransactionInterface, method, arguments, nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!answer) return failure(described(error.get()));
    return std::nullopt;
  }

  static std::optional<PackageInstallFailure> run(GDBusConnection* bus,
                                                  const std::string& transaction,
                                                  const std::filesystem::path& package,
                                                  TransactionState& state, std::stop_token stop,
                                                  GMainContext* context) {
    // The password dialog may be shown; without this hint it is refused instead.
    const gchar* hints[] = {"interactive=true", nullptr};
    if (auto refused = call(bus, transaction, "SetHints", g_variant_new("(^as)", hints))) {
      return refused;
    }
    const gchar* files[] = {package.c_str(), nullptr};
    if (auto refused = call(bus, transaction, "InstallFiles",
                            g_variant_new("(t^as)", static_cast<guint64>(0), files))) {
      return refused;
    }
    // The user may take a while at the password dialog, and apt over the
    // network: only the program's closing ends the wait early.
    GSource* tick = g_timeout_source_new(kStopPollMs);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    // A stop request does not wake the context. The blocking iteration returns at the next tick at
    // the latest, about 100 ms later, and the conditions are tested again.
    while (!state.exit && !state.service_gone && !stop.stop_requested()) {
      g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(tick);
    g_source_unref(tick);

    // Judged before the stop request, so an installation that finishes just as the program closes
    // still counts as done. An empty `exit` does not equal the success value.
    if (state.exit == kExitSuccess) return std::nullopt;
    if (stop.stop_requested() && !state.exit) {
      return PackageInstallFailure{fail(std::string(kTransferStopped)), false};
    }
    // With neither an exit state nor a stop request, only the lost service can have ended the
    // loop. Past this line `exit` holds a value, which the dereference below relies on.
    if (!state.exit) return failure("it stopped answering during the installation");
    // The reported text goes before the state: exit state 3 with details returns the details, and
    // only without them the cancelled message.
    if (!state.details.empty()) return failure(state.details);
    if (state.exit == kExitCancelled) return failure("the installation was cancelled");
    return failure("the installation ended without success (exit state " +
                   std::to_string(*state.exit) + ")");
  }

  std::optional<std::string> address_;
};

}  // namespace

std::unique_ptr<PackageInstallerSeam> system_package_installer() {
  return std::make_unique<PackageKitInstaller>(std::nullopt);
}

std::unique_ptr<PackageInstallerSeam> packagekit_installer(std::string address) {
  return std::make_unique<PackageKitInstaller>(std::move(address));
}

// Lies under the current user's cache directory, so it depends on who runs the program. Only the
// path is built; nothing is created.
std::filesystem::path package_folder() {
  return std::filesystem::path(g_get_user_cache_dir()) / "talvorin" / "updates";
}

}  // namespace talvorin::update
