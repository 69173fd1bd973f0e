#pragma once
// What travels between the page and the host, in text form: the script the
// host places into the page, the page's call message and the host's answer.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/bridge/command_group.hpp"
#include "host/bridge/credentials.hpp"
#include "host/bridge/delivery_queue.hpp"
#include "support/result.hpp"

namespace talvorin::bridge {

// Name of the WebKit script-message handler the bridge script posts to.
inline constexpr const char* kMessageHandler = "talvorin";

// A fresh random key for this launch (64 hexadecimal digits).
std::string make_bridge_key();

// "scheme://host[:port]" of a URL, scheme and host in lower case; nullopt for
// a URL without an authority. User information is kept, so it never matches.
std::optional<std::string> origin_of(std::string_view url);

// The bridge's two scripts for the page at origin (e.g. "talvorin://localhost"),
// both for its top frame only. The page script defines window.__TALVORIN__
// (documented in host/page/bridge.ts) with the credentials as they are now;
// the world script runs in kBridgeWorld, the only script world that sees the
// message handler, and holds the key.
inline constexpr const char* kBridgeWorld = "talvorin-bridge";
std::string bridge_page_script(std::string_view origin, const CredentialSnapshot& credentials);
std::string bridge_world_script(const std::string& key, std::string_view origin);

// The script that hands a batch of channel payloads to the page, in order.
std::string channel_batch_script(std::span<const ChannelDelivery> batch);
// The same for a single payload.
std::string channel_delivery_script(uint32_t channel, const Json& payload);

struct PageMessage {
  std::string key;
  std::string command;
  Json args;
  std::string frame_origin;  // of the frame that sent it, as the bridge world saw it
  bool top_frame = false;
};
Result<PageMessage> parse_page_message(std::string_view text);

// The answer the page's promise receives, as JSON text.
std::string reply_success(const Json& value);
std::string reply_failure(std::string_view message);

}  // namespace talvorin::bridge
