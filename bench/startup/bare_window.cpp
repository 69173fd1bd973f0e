// The start-up benchmark's reference: the interface's files in the plainest
// WebKitGTK window there is. Untuned, it is what any host gets by default;
// tuned, it makes the same WebKit choices as talvorin's window
// (host/gtk/app_window.cpp) and has a window of the same size, so that
// whatever talvorin costs beyond it is the host's own.
//
// Usage: talvorin-bench-bare-window [--tuned] DIST_DIR
// DIST_DIR holds index.html and assets/, as the interface build leaves them.
// With G_MESSAGES_DEBUG=talvorin-startup it writes its start-up steps through
// talvorin's own start-up trace, under the same names where the steps are the
// same, so that bench/startup/run.sh can set the two side by side.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/startup_trace.hpp"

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

gboolean window_mapped(GtkWidget*, GdkEvent*, gpointer) {
  talvorin::startup_trace::step("window-mapped");
  return FALSE;
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) talvorin::startup_trace::step("load-committed");
  if (event == WEBKIT_LOAD_FINISHED) talvorin::startup_trace::step("load-finished");
}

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

// Keep these in step with create_web_context() and the view settings in
// host/gtk/app_window.cpp: the tuned reference is those choices without the host.
GObjectPtr<WebKitWebContext> tuned_context() {
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new());
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  talvorin::startup_trace::step("main");
  gtk_init(&argc, &argv);
  talvorin::startup_trace::step("gtk-ready");
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool tuned = args.size() == 2 && args[0] == "--tuned";
  if (args.size() != (tuned ? 2U : 1U)) {
    std::fprintf(stderr, "usage: %s [--tuned] DIST_DIR\n", argv[0]);
    return 2;
  }

  const std::string root(
      std::unique_ptr<char, GFreeDeleter>(g_canonicalize_filename(argv[argc - 1], nullptr)).get());
  const GObjectPtr<WebKitWebContext> own_context = tuned ? tuned_context() : nullptr;
  WebKitWebContext* context = tuned ? own_context.get() : webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, answer_request,
                                         const_cast<std::string*>(&root), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  talvorin::startup_trace::step("web-context");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // talvorin's window has a header bar with buttons above a page of this
  // size; one with a close button is as tall, so the tuned reference draws a
  // window of the same size.
  if (tuned) {
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(window), header);
  }
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(window_mapped), nullptr);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
  talvorin::startup_trace::step("view-created");
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kScheme) + "://localhost/").c_str());
  talvorin::startup_trace::step("load-requested");
  gtk_widget_show_all(window);
  talvorin::startup_trace::step("window-shown");

  gtk_main();
  return 0;
}
