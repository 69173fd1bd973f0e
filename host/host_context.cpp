#include "host/host_context.hpp"

#include "host/config.hpp"
#include "host/scheme_handler.hpp"

namespace talvorin {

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
      .window_icon = default_window_icon(),
  };
}

}  // namespace talvorin
