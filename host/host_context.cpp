/*
 * Gathers compiled settings, the embedded interface and the user's Videos folder into one
 * HostContext. The page is looked up first, so a program without it gets an error and no context.
 * Strings are copied from the constants, while the assets remain a pointer to the embedded table.
 */
#include "host/host_context.hpp"

#include <glib.h>

#include "host/config.hpp"
#include "host/scheme_handler.hpp"

namespace talvorin {
namespace {

std::filesystem::path library_folder() {
  const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
  // GLib gives null when the desktop names no Videos folder; a home of /home/u then yields
  // /home/u/Videos/Talvorin.
  const std::filesystem::path base =
      videos ? std::filesystem::path(videos) : std::filesystem::path(g_get_home_dir()) / "Videos";
  return base / "Talvorin";
}

}  // namespace

Result<HostContext> build_host_context() {
  const AssetTable& assets = embedded_assets();
  if (!assets.find("/index.html")) return fail("the embedded interface has no /index.html");

  WindowSettings window;
  window.url = std::string(kPageOrigin) + "/";
  window.title = "泊舟狸 · Talvorin";

  std::vector<std::string> endpoints(config::kUpdateEndpoints.begin(),
                                     config::kUpdateEndpoints.end());
  return HostContext{
      .product_name = std::string(config::kProductName),
      .version = std::string(config::kVersion),
      .app_id = std::string(config::kAppId),
      .window = std::move(window),
      .update_endpoints = std::move(endpoints),
      .update_pubkey = std::string(config::kUpdatePubkey),
      .update_ca_bundle = std::string(config::kUpdateCaBundle),
      .assets = &assets,
      .library_folder = library_folder(),
      .window_icon = default_window_icon(),
  };
}

}  // namespace talvorin
