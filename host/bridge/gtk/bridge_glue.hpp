#pragma once
// The bridge's meeting points with GTK, WebKit, GIO and libsecret.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "host/bridge/bridge_host.hpp"
#include "host/bridge/credentials.hpp"
#include "host/bridge/desktop_seams.hpp"

// Only a pointer to the view crosses these headers; WebKit's own header stays
// in the backend's sources.
typedef struct _WebKitWebView WebKitWebView;

namespace talvorin::bridge::gtk {

// Installs the bridge scripts and the reply handler into the view's user
// content manager; call it before the page loads. Only the bridge's own
// script world sees the handler, and only the top frame of the page at
// page_origin ("talvorin://localhost") gets it; calls are checked against the
// host's permission table as coming from window_label and the sending frame's
// origin. After the token changes the page script is replaced, so a reload
// sees the current token.
void attach_bridge(WebKitWebView* view, BridgeHost& host, std::string page_origin,
                   std::string window_label = "main");

// Runs task on the main loop (at once when called inside it on the main
// thread). After close_main_deliveries() tasks are dropped unrun.
void post_to_main(std::function<void()> task);

// Called once the event loop has ended, before the workers are stopped.
void close_main_deliveries();

// The seams behind the groups.
std::unique_ptr<UrlOpener> make_gio_url_opener();
std::unique_ptr<Clipboard> make_gtk_clipboard();
std::unique_ptr<FileManager> make_desktop_file_manager();
// Calls waiting on the Secret Service give up once `stop` is stopped.
std::unique_ptr<SecretStore> make_secret_service_store(std::stop_token stop = {});

}  // namespace talvorin::bridge::gtk
