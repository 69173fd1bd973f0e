#include "host/gtk/app_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/bridge/gtk/bridge_glue.hpp"
#include "host/bridge/gtk/spoken_notices.hpp"
#include "host/bridge/gtk/window_attention.hpp"
#include "host/library_files.hpp"
#include "host/scheme_handler.hpp"
#include "host/startup_trace.hpp"

namespace talvorin::gtk {

struct Application::State {
  AppOptions options;
  GtkApplication* app = nullptr;
  const HostContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bridge::BridgeHost* bridge_host = nullptr;
  bridge::gtk::WindowAttention* attention = nullptr;
  bridge::gtk::SpokenNotices* notices = nullptr;

  ~State() {
    if (app) g_object_unref(app);
  }
};

namespace {

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

bool is_page_origin(const char* uri) {
  const std::string_view text(uri ? uri : "");
  return text == kPageOrigin || text.starts_with(std::string(kPageOrigin) + "/");
}

void finish_scheme_request(WebKitURISchemeRequest* request, int status, GInputStream* stream,
                           std::uint64_t length,
                           const std::vector<std::pair<std::string, std::string>>& answer_headers) {
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer_headers) {
    if (name == "Content-Type") {
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

GInputStream* memory_stream(std::string_view bytes) {
  GBytes* held = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(held);
  g_bytes_unref(held);
  return stream;
}

// A kept video: streamed from the file when the bytes run to its end, read
// into memory when a range ends earlier, since WebKit reads a stream to its end.
void answer_library_request(WebKitURISchemeRequest* request, const HostContext& context) {
  std::optional<std::string> range;
  if (SoupMessageHeaders* sent = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* value = soup_message_headers_get_one(sent, "Range")) range = value;
  }
  const LibraryAnswer answer = talvorin::answer_library_request(
      context.library_folder, webkit_uri_scheme_request_get_uri(request),
      range ? std::optional<std::string_view>(*range) : std::nullopt);
  if (answer.file.empty()) {
    GObjectPtr<GInputStream> empty(memory_stream({}));
    finish_scheme_request(request, answer.status, empty.get(), 0, answer.headers);
    return;
  }
  GObjectPtr<GFile> file(g_file_new_for_path(answer.file.c_str()));
  GError* error = nullptr;
  GObjectPtr<GFileInputStream> input(g_file_read(file.get(), nullptr, &error));
  if (input && answer.offset > 0 &&
      !g_seekable_seek(G_SEEKABLE(input.get()), static_cast<goffset>(answer.offset), G_SEEK_SET,
                       nullptr, &error)) {
    input.reset();
  }
  if (!input) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  if (answer.to_end) {
    finish_scheme_request(request, answer.status, G_INPUT_STREAM(input.get()), answer.length,
                          answer.headers);
    return;
  }
  std::string slice(answer.length, '\0');
  gsize read = 0;
  if (!g_input_stream_read_all(G_INPUT_STREAM(input.get()), slice.data(), slice.size(), &read,
                               nullptr, &error) ||
      read != slice.size()) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the file got shorter");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GObjectPtr<GInputStream> stream(memory_stream(slice));
  finish_scheme_request(request, answer.status, stream.get(), answer.length, answer.headers);
}

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const HostContext*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (is_library_request(uri ? uri : "")) return answer_library_request(request, *context);
  const SchemeResponse answer = talvorin::answer_scheme_request(*context->assets, uri);
  GObjectPtr<GInputStream> stream(memory_stream(answer.body));
  finish_scheme_request(request, answer.status, stream.get(), answer.body.size(), answer.headers);
}

// The page never leaves its origin and never opens windows; web links go
// through the bridge's open command instead.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!is_page_origin(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// The title bar's buttons, as the settings allow them.
std::string decoration_layout(const WindowSettings& settings) {
  std::string buttons;
  auto add = [&buttons](bool allowed, const char* name) {
    if (!allowed) return;
    if (!buttons.empty()) buttons += ',';
    buttons += name;
  };
  add(settings.minimizable, "minimize");
  add(settings.maximizable && settings.resizable, "maximize");
  add(settings.closable, "close");
  return ":" + buttons;
}

WebKitWebView* web_view_from(gpointer data) { return static_cast<Application::State*>(data)->view; }

void editing_action(GSimpleAction* action, GVariant*, gpointer data) {
  const char* name = g_action_get_name(G_ACTION(action));
  WebKitWebView* view = web_view_from(data);
  if (!view) return;
  const std::string_view which(name);
  const char* command = which == "undo"    ? WEBKIT_EDITING_COMMAND_UNDO
                        : which == "redo"  ? WEBKIT_EDITING_COMMAND_REDO
                        : which == "cut"   ? WEBKIT_EDITING_COMMAND_CUT
                        : which == "copy"  ? WEBKIT_EDITING_COMMAND_COPY
                        : which == "paste" ? WEBKIT_EDITING_COMMAND_PASTE
                                           : WEBKIT_EDITING_COMMAND_SELECT_ALL;
  webkit_web_view_execute_editing_command(view, command);
}

void window_action(GSimpleAction* action, GVariant*, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  if (!state->window) return;
  GtkWindow* window = GTK_WINDOW(state->window);
  const std::string_view which(g_action_get_name(G_ACTION(action)));
  if (which == "minimize") {
    gtk_window_iconify(window);
  } else if (which == "maximize") {
    gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
  } else if (which == "fullscreen") {
    auto* gdk_window = gtk_widget_get_window(state->window);
    const bool full =
        gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
    full ? gtk_window_unfullscreen(window) : gtk_window_fullscreen(window);
  } else if (which == "close") {
    gtk_window_close(window);
  }
}

void about_action(GSimpleAction*, GVariant*, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  const HostContext& context = *state->context;
  const char* icon_name = gtk_window_get_default_icon_name();
  GList* icons = gtk_window_get_default_icon_list();
  GdkPixbuf* logo = icons ? GDK_PIXBUF(icons->data) : nullptr;
  gtk_show_about_dialog(state->window ? GTK_WINDOW(state->window) : nullptr, "program-name",
                        context.product_name.c_str(), "version", context.version.c_str(), "title",
                        ("About " + context.product_name).c_str(),
                        icon_name ? "logo-icon-name" : "logo",
                        icon_name ? static_cast<gconstpointer>(icon_name) : logo, nullptr);
  g_list_free(icons);
}

void quit_action(GSimpleAction*, GVariant*, gpointer data) {
  g_application_quit(G_APPLICATION(static_cast<Application::State*>(data)->app));
}

// Every keyboard shortcut of the window, shown in the menu. The editing ones
// stay with the web view, which handles them in the focused field; only the
// others are application accelerators.
struct Shortcut {
  const char* action;
  const char* accel;
  bool application;
};
constexpr Shortcut kShortcuts[] = {
    {"app.quit", "<Primary>q", true},     {"win.close", "<Primary>w", true},
    {"win.minimize", "<Primary>m", true}, {"win.fullscreen", "F11", true},
    {"win.undo", "<Primary>z", false},    {"win.redo", "<Primary><Shift>z", false},
    {"win.cut", "<Primary>x", false},     {"win.copy", "<Primary>c", false},
    {"win.paste", "<Primary>v", false},   {"win.select-all", "<Primary>a", false},
};

const char* shortcut_of(std::string_view action) {
  for (const Shortcut& shortcut : kShortcuts) {
    if (action == shortcut.action) return shortcut.accel;
  }
  return nullptr;
}

GMenuModel* build_menu(const HostContext& context) {
  GMenu* menu = g_menu_new();
  auto item = [](GMenu* section, const char* label, const char* action) {
    GMenuItem* entry = g_menu_item_new(label, action);
    if (const char* accel = shortcut_of(action)) {
      g_menu_item_set_attribute(entry, "accel", "s", accel);
    }
    g_menu_append_item(section, entry);
    g_object_unref(entry);
  };
  auto submenu = [&](const char* label, GMenu* content) {
    g_menu_append_submenu(menu, label, G_MENU_MODEL(content));
    g_object_unref(content);
  };

  GMenu* app_menu = g_menu_new();
  item(app_menu, ("About " + context.product_name).c_str(), "app.about");
  item(app_menu, ("Quit " + context.product_name).c_str(), "app.quit");
  submenu(context.product_name.c_str(), app_menu);

  GMenu* file = g_menu_new();
  item(file, "Close Window", "win.close");
  submenu("File", file);

  GMenu* edit = g_menu_new();
  GMenu* history = g_menu_new();
  item(history, "Undo", "win.undo");
  item(history, "Redo", "win.redo");
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(history));
  g_object_unref(history);
  GMenu* clipboard = g_menu_new();
  item(clipboard, "Cut", "win.cut");
  item(clipboard, "Copy", "win.copy");
  item(clipboard, "Paste", "win.paste");
  item(clipboard, "Select All", "win.select-all");
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(clipboard));
  g_object_unref(clipboard);
  submenu("Edit", edit);

  GMenu* view = g_menu_new();
  item(view, "Full Screen", "win.fullscreen");
  submenu("View", view);

  GMenu* window = g_menu_new();
  item(window, "Minimize", "win.minimize");
  item(window, "Maximize", "win.maximize");
  GMenu* close_section = g_menu_new();
  item(close_section, "Close Window", "win.close");
  g_menu_append_section(window, nullptr, G_MENU_MODEL(close_section));
  g_object_unref(close_section);
  submenu("Window", window);
  return G_MENU_MODEL(menu);
}

void install_app_actions(Application::State* state) {
  const GActionEntry entries[] = {
      {"about", about_action, nullptr, nullptr, nullptr, {}},
      {"quit", quit_action, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(state->app), entries, G_N_ELEMENTS(entries), state);
  for (const Shortcut& shortcut : kShortcuts) {
    if (!shortcut.application) continue;
    const char* list[] = {shortcut.accel, nullptr};
    gtk_application_set_accels_for_action(state->app, shortcut.action, list);
  }
}

void install_window_actions(Application::State* state) {
  const GActionEntry entries[] = {
      {"undo", editing_action, nullptr, nullptr, nullptr, {}},
      {"redo", editing_action, nullptr, nullptr, nullptr, {}},
      {"cut", editing_action, nullptr, nullptr, nullptr, {}},
      {"copy", editing_action, nullptr, nullptr, nullptr, {}},
      {"paste", editing_action, nullptr, nullptr, nullptr, {}},
      {"select-all", editing_action, nullptr, nullptr, nullptr, {}},
      {"minimize", window_action, nullptr, nullptr, nullptr, {}},
      {"maximize", window_action, nullptr, nullptr, nullptr, {}},
      {"fullscreen", window_action, nullptr, nullptr, nullptr, {}},
      {"close", window_action, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(state->window), entries, G_N_ELEMENTS(entries),
                                  state);
}

WebKitWebContext* create_web_context(const HostContext& context) {
  // A persistent store in the user's data directory, so local storage
  // survives restarts.
  g_autofree char* data_dir =
      g_build_filename(g_get_user_data_dir(), context.app_id.c_str(), nullptr);
  g_autofree char* cache_dir =
      g_build_filename(g_get_user_cache_dir(), context.app_id.c_str(), nullptr);
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr));
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager.get());

  const std::string scheme(kSchemeName);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), answer_scheme_request,
                                         const_cast<HostContext*>(&context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // One page, served from memory: WebKit's page and object caches for
  // browsing back and forth only cost memory here.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return web_context;
}

WebKitWebView* automation_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Application::State*>(data)->view;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, state->context->product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  sscanf(state->context->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_web_view), state);
}

// A close asked of the page itself (WebDriver's close window) closes the
// window like its close button.
void close_requested(WebKitWebView*, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  if (state->window) gtk_window_close(GTK_WINDOW(state->window));
}

// The application icon comes from the icon theme: the installed one, or the
// copy inside the bundle the program runs from. Without either, the window
// shows the compiled-in 32 x 32 picture.
void use_application_icon(const HostContext& context) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  g_autofree char* executable = g_file_read_link("/proc/self/exe", nullptr);
  if (executable) {
    g_autofree char* macos = g_path_get_dirname(executable);
    g_autofree char* bundled = g_build_filename(macos, "..", "Resources", "icons", nullptr);
    if (g_file_test(bundled, G_FILE_TEST_IS_DIR)) gtk_icon_theme_append_search_path(theme, bundled);
  }
  if (gtk_icon_theme_has_icon(theme, context.app_id.c_str())) {
    gtk_window_set_default_icon_name(context.app_id.c_str());
    return;
  }
  GBytes* bytes = g_bytes_new_static(context.window_icon.data(), context.window_icon.size());
  GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSide, kWindowIconSide, kWindowIconSide * 4));
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(icon.get());
}

gboolean window_mapped(GtkWidget*, GdkEvent*, gpointer) {
  startup_trace::step("window-mapped");
  return FALSE;
}

void trace_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) startup_trace::step("load-committed");
  if (event == WEBKIT_LOAD_FINISHED) startup_trace::step("load-finished");
}

void create_main_window(Application::State* state) {
  const HostContext& context = *state->context;
  const WindowSettings& settings = context.window;

  // The window is mapped first: creating the web context and the view, and
  // the credential read that the bridge script waits for, come after it.
  GtkWidget* window = gtk_application_window_new(state->app);
  state->window = window;
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
  gtk_window_set_deletable(GTK_WINDOW(window), settings.closable);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  // The menu lives in a header-bar button so it takes nothing from the page.
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), settings.title.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header), decoration_layout(settings).c_str());
  GtkWidget* menu_button = gtk_menu_button_new();
  gtk_button_set_image(GTK_BUTTON(menu_button),
                       gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  GMenuModel* menu = build_menu(context);
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menu_button), menu);
  g_object_unref(menu);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), menu_button);
  gtk_window_set_titlebar(GTK_WINDOW(window), header);

  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.width),
                              static_cast<int>(settings.height));
  install_window_actions(state);
  g_signal_connect(window, "map-event", G_CALLBACK(window_mapped), nullptr);
  gtk_widget_show_all(window);
  startup_trace::step("window-shown");

  WebKitWebContext* web_context = create_web_context(context);
  startup_trace::step("web-context");
  if (state->options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started), state);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The finished video plays as soon as it is shown, sound and all; WebKit's
  // default would wait for a click.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", content, "website-policies",
                                             policies, "is-controlled-by-automation",
                                             state->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  g_object_unref(web_context);

  WebKitSettings* web_settings = webkit_web_view_get_settings(state->view);
  webkit_settings_set_enable_javascript(web_settings, TRUE);
  webkit_settings_set_enable_developer_extras(web_settings, settings.developer_tools);
  webkit_settings_set_allow_file_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(web_settings, FALSE);
  // The hardware acceleration policy stays WebKit's own. Drawn without the
  // compositor (policy "never"), WebKitGTK 2.50 stops painting the page for
  // good once a text field has focus while GTK's XIM input module is in use,
  // which GTK picks by itself in Chinese, Japanese and Korean locales when
  // no input method framework is set: the seller would see an empty window.
  g_signal_connect(state->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(state->view, "close", G_CALLBACK(close_requested), state);
  g_signal_connect(state->view, "load-changed", G_CALLBACK(trace_load), nullptr);
  startup_trace::step("view-created");
  // The web process starts with the load; it starts as soon as the view
  // exists and comes up while the window system draws the empty window.
  if (state->bridge_host) {
    bridge::gtk::attach_bridge(state->view, *state->bridge_host, std::string(kPageOrigin),
                               settings.label);
  }
  webkit_web_view_load_uri(state->view, settings.url.c_str());
  startup_trace::step("load-requested");

  // The view itself is only the frame of the page's own accessible tree. Given
  // focus when the window comes to the front, it would be read as an unnamed,
  // unavailable container ahead of the element that has focus in the page.
  atk_object_set_role(gtk_widget_get_accessible(GTK_WIDGET(state->view)),
                      ATK_ROLE_REDUNDANT_OBJECT);
  // Sizes are the page's: the header bar comes on top of them.
  gtk_widget_set_size_request(GTK_WIDGET(state->view), static_cast<int>(settings.min_width),
                              static_cast<int>(settings.min_height));
  // The overlay carries the spoken notices over the page.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(state->view));
  gtk_container_add(GTK_CONTAINER(window), overlay);
  if (state->notices) state->notices->attach(GTK_OVERLAY(overlay));
  // Attention follows the window the view is in, so it comes after the add.
  if (state->attention) state->attention->attach(state->view);

  gtk_widget_show(GTK_WIDGET(state->view));
  gtk_widget_show(overlay);
  gtk_widget_grab_focus(GTK_WIDGET(state->view));
  // Finding the icon reads the icon theme from disk; the window manager takes
  // an icon given after the window is mapped just as well.
  use_application_icon(context);
}

// GTK names the accessible application by the program name, which must stay
// the application id for desktops to match the window to its entry; screen
// readers should say the name the user knows instead.
void name_accessible_application() {
  AtkObject* root = atk_get_root();
  if (!root) return;
  ATK_OBJECT_GET_CLASS(root)->get_name = [](AtkObject*) -> const gchar* {
    return g_get_application_name();
  };
}

void on_startup(GApplication*, gpointer data) {
  install_app_actions(static_cast<Application::State*>(data));
}

void on_activate(GApplication*, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  if (state->window) {
    gtk_window_present(GTK_WINDOW(state->window));
    return;
  }
  startup_trace::step("activate");
  create_main_window(state);
}

}  // namespace

Result<std::unique_ptr<Application>> Application::create(const AppOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to open a display");
  startup_trace::step("gtk-ready");
  std::unique_ptr<Application> application(new Application());
  application->state_ = std::make_unique<State>();
  application->state_->options = options;
  return application;
}

Application::~Application() = default;

void Application::serve_bridge(bridge::BridgeHost& host) { state_->bridge_host = &host; }

void Application::follow_attention(bridge::gtk::WindowAttention& attention) {
  state_->attention = &attention;
}

void Application::speak_notices(bridge::gtk::SpokenNotices& notices) { state_->notices = &notices; }

int Application::run(const HostContext& context) {
  state_->context = &context;
  // The window's class is the application id, which is also the name of the
  // desktop entry, so that docks and task bars match the two.
  g_set_prgname(context.app_id.c_str());
  gdk_set_program_class(context.app_id.c_str());
  g_set_application_name(context.window.title.c_str());
  name_accessible_application();
  // Without an id and non-unique: a second start is a second window of its
  // own (automation sessions need that), and the application object does not
  // register itself on the session bus before the window exists; nothing
  // reaches it there. Docks match the window by the class set above.
  state_->app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(state_->app, "startup", G_CALLBACK(on_startup), state_.get());
  g_signal_connect(state_->app, "activate", G_CALLBACK(on_activate), state_.get());
  return g_application_run(G_APPLICATION(state_->app), 0, nullptr);
}

void Application::quit() {
  if (state_->app) g_application_quit(G_APPLICATION(state_->app));
}

}  // namespace talvorin::gtk
