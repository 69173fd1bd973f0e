#pragma once
// The compiled configuration, built once at start-up and never changed.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "host/asset_table.hpp"
#include "support/result.hpp"

namespace talvorin {

// The window `main`. WebKitGTK's own defaults already give what the window
// needs beyond these: no zoom shortcuts, and drops reach the page.
struct WindowSettings {
  std::string label = "main";  // the window the permission table grants to
  std::string url;             // the interface document on the page's origin
  std::string title;
  double width = 1280;
  double height = 800;
  double min_width = 1024;
  double min_height = 700;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool developer_tools = false;
};

struct HostContext {
  std::string product_name;
  std::string version;
  std::string app_id;
  WindowSettings window;
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;
  std::string update_ca_bundle;
  const AssetTable* assets = nullptr;
  // Where kept videos go: the user's Videos folder, as the desktop names it,
  // under the product's own folder.
  std::filesystem::path library_folder;
  std::span<const unsigned char, kWindowIconBytes> window_icon;
};

Result<HostContext> build_host_context();

}  // namespace talvorin
