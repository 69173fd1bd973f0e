// The start-up benchmark's reference: the interface's files in the plainest
// WebKitGTK window there is, so that whatever the real host costs beyond
// this is the host's own.
//
// Usage: talvorin-bench-bare-window DIST_DIR
// DIST_DIR holds index.html and assets/, as the interface build leaves them.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr const char* kScheme = "app";
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};

const char* content_type_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

void answer_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* root = static_cast<const std::string*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // The page only asks for the three files the build wrote; anything that
  // climbs out of the directory is simply not there.
  if (path.find("..") != std::string::npos) path = "/missing";

  const std::string file = *root + path;
  gchar* raw = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(file.c_str(), &raw, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new_take(raw, size);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(response.get(), content_type_for(path));
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIST_DIR\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);

  const std::string root(
      std::unique_ptr<char, GFreeDeleter>(g_canonicalize_filename(argv[1], nullptr)).get());
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, answer_request,
                                         const_cast<std::string*>(&root), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kScheme) + "://localhost/").c_str());
  gtk_widget_show_all(window);

  gtk_main();
  return 0;
}
