// The desktop behind the bridge's seams: GIO's default handlers, the GTK
// clipboard and the Secret Service.

#include <gio/gio.h>
#include <gtk/gtk.h>
// The D-Bus path calls below tell a locked item from a missing one.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <functional>
#include <stop_token>

#include "host/bridge/gtk/bridge_glue.hpp"

namespace talvorin::bridge::gtk {
namespace {

using Done = std::function<void(Result<void>)>;

void launch_default_for_uri(const std::string& uri, Done done) {
  GAppLaunchContext* context = nullptr;
  if (GdkDisplay* display = gdk_display_get_default()) {
    context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  }
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), context, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*done)({});
        } else {
          std::string message = error ? error->message : "the handler could not be started";
          g_clear_error(&error);
          (*done)(fail(std::move(message)));
        }
      },
      new Done(std::move(done)));
  if (context) g_object_unref(context);
}

std::string file_uri(const std::filesystem::path& path) {
  std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr),
                                                g_free);
  return uri ? uri.get() : "";
}

class GioUrlOpener final : public UrlOpener {
 public:
  // Asynchronous, so the main thread never waits for the desktop; the handler
  // runs detached and is not watched.
  void open(const std::string& url, Done done) override {
    launch_default_for_uri(url, std::move(done));
  }
};

// The file managers' shared D-Bus interface selects the file in its folder;
// where none answers, the folder opens in the default handler instead.
class DesktopFileManager final : public FileManager {
 public:
  void show(const std::filesystem::path& file, Done done) override {
    struct Call {
      std::filesystem::path file;
      Done done;
    };
    GDBusConnection* bus = session_bus();
    if (!bus) return launch_default_for_uri(file_uri(file.parent_path()), std::move(done));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", file_uri(file).c_str());
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowTimeoutMs, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
          if (reply) {
            g_variant_unref(reply);
            call->done({});
            return;
          }
          g_clear_error(&error);
          launch_default_for_uri(file_uri(call->file.parent_path()), std::move(call->done));
        },
        new Call{file, std::move(done)});
  }

 private:
  static constexpr int kShowTimeoutMs = 5000;

  static GDBusConnection* session_bus() {
    // Kept for the process's life; GIO shares the one connection anyway.
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
  }
};

class DesktopClipboard final : public Clipboard {
 public:
  using Text = std::function<void(std::optional<std::string>)>;

  void read_text(Text done) override {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](::GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<Text> done(static_cast<Text*>(data));
          (*done)(text ? std::optional<std::string>(text) : std::nullopt);
        },
        new Text(std::move(done)));
  }

  Result<void> write_text(const std::string& text) override {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
    return {};
  }
};

const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "com.talvorin.desktop.Token",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

template <class T>
struct GObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref<T>>;

Error take_error(GError* error, const char* fallback) {
  Error out{error ? error->message : fallback};
  g_clear_error(&error);
  return out;
}

// Blocking calls: made at start-up and on the workers only. Once `stop` is
// stopped (the host quits), a call that waits on the service gives up.
class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::stop_token stop)
      : cancellable_(g_cancellable_new()),
        on_stop_(std::move(stop),
                 [cancellable = cancellable_.get()] { g_cancellable_cancel(cancellable); }) {}
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  Result<std::optional<std::string>> load() override {
    if (auto open = unlock_item(); !open) return open.error();
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(token_schema(), cancellable_.get(), &error,
                                                "service", kCredentialItem, nullptr);
    if (error) return take_error(error, "");
    if (!secret) return std::optional<std::string>();
    std::string token(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(token));
  }

  Result<void> save(const std::string& token) override {
    if (auto open = unlock_default_collection(); !open) return open;
    GError* error = nullptr;
    if (!secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, kCredentialItem,
                                    token.c_str(), cancellable_.get(), &error, "service",
                                    kCredentialItem, nullptr)) {
      return take_error(error, "the credential store refused the item");
    }
    return {};
  }

  Result<void> remove() override {
    if (auto open = unlock_item(); !open) return open;
    GError* error = nullptr;
    // FALSE without an error means there was no item: nothing to delete.
    secret_password_clear_sync(token_schema(), cancellable_.get(), &error, "service",
                               kCredentialItem, nullptr);
    if (error) return take_error(error, "");
    return {};
  }

 private:
  using Paths = std::unique_ptr<gchar*, decltype(&g_strfreev)>;

  // A locked keyring is not an empty one. The desktop is asked to unlock
  // what holds the item, with its own prompt; the call waits while the
  // prompt is open, and a prompt declined fails it.
  Result<void> unlock_item() {
    GError* error = nullptr;
    GObjectRef<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_NONE, cancellable_.get(), &error));
    if (!service) return take_error(error, "the Secret Service is unavailable");
    GHashTable* attributes =
        secret_attributes_build(token_schema(), "service", kCredentialItem, nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const bool searched = secret_service_search_for_dbus_paths_sync(
        service.get(), token_schema(), attributes, cancellable_.get(), &unlocked, &locked, &error);
    g_hash_table_unref(attributes);
    Paths open(unlocked, g_strfreev), closed(locked, g_strfreev);
    if (!searched) return take_error(error, "the credential store could not be searched");
    const bool readable = open && open.get()[0];
    if (readable || !closed || !closed.get()[0]) return {};
    return unlock(service.get(), const_cast<const gchar**>(closed.get()));
  }

  Result<void> unlock_default_collection() {
    GError* error = nullptr;
    GObjectRef<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_NONE, cancellable_.get(), &error));
    if (!service) return take_error(error, "the Secret Service is unavailable");
    gchar* path = secret_service_read_alias_dbus_path_sync(service.get(), "default",
                                                           cancellable_.get(), &error);
    if (error) return take_error(error, "");
    if (!path) return {};  // no default keyring yet: storing creates one
    const gchar* paths[] = {path, nullptr};
    auto opened = unlock(service.get(), paths);
    g_free(path);
    return opened;
  }

  // Unlocking what is already open answers at once, without a prompt.
  Result<void> unlock(SecretService* service, const gchar** paths) {
    GError* error = nullptr;
    gchar** unlocked = nullptr;
    const gint count = secret_service_unlock_dbus_paths_sync(service, paths, cancellable_.get(),
                                                             &unlocked, &error);
    g_strfreev(unlocked);
    if (error) return take_error(error, "");
    if (count <= 0) return fail("the keyring stayed locked");
    return {};
  }

  // In this order, so that the callback is gone before the cancellable.
  GObjectRef<GCancellable> cancellable_;
  std::stop_callback<std::function<void()>> on_stop_;
};

}  // namespace

std::unique_ptr<UrlOpener> make_gio_url_opener() { return std::make_unique<GioUrlOpener>(); }
std::unique_ptr<FileManager> make_desktop_file_manager() {
  return std::make_unique<DesktopFileManager>();
}
std::unique_ptr<Clipboard> make_gtk_clipboard() { return std::make_unique<DesktopClipboard>(); }
std::unique_ptr<SecretStore> make_secret_service_store(std::stop_token stop) {
  return std::make_unique<SecretServiceStore>(std::move(stop));
}

}  // namespace talvorin::bridge::gtk
