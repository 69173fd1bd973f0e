#include "host/bridge/bridge_script.hpp"

#include <unistd.h>

#include <array>
#include <cctype>
#include <stdexcept>

namespace talvorin::bridge {
namespace {

// JSON with every non-ASCII character escaped is also a valid script literal.
std::string literal(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.top !== window || location.protocol + '//' + location.host !== @ORIGIN@) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[@HANDLER@];
  if (!handler) return;
  const key = @KEY@;
  const post = handler.postMessage.bind(handler);
  const receivers = new Map();
  let nextChannel = 1;
  const toText = (error) =>
    typeof error === 'string' ? error : String(error && error.message ? error.message : error);
  const invoke = (command, args) => {
    let message;
    try {
      message = JSON.stringify({ key, command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(toText(error));
    }
    return post(message).then(
      (raw) => {
        const answer = JSON.parse(raw);
        if (answer.ok) return answer.value === undefined ? null : answer.value;
        throw String(answer.error);
      },
      (error) => {
        throw toText(error);
      });
  };
  const registerChannel = (receive) => {
    if (typeof receive !== 'function') throw new TypeError('registerChannel needs a function');
    const id = nextChannel++;
    receivers.set(id, receive);
    return id;
  };
  const unregisterChannel = (id) => {
    receivers.delete(id);
  };
  Object.defineProperty(window, '__talvorinDeliver', {
    value: (id, payload) => {
      const receive = receivers.get(id);
      if (receive) receive(payload);
    },
  });
  Object.defineProperty(window, '__TALVORIN__', {
    value: Object.freeze({
      version: 1,
      invoke,
      registerChannel,
      unregisterChannel,
      credentials: Object.freeze({ token: @TOKEN@, storeAvailable: @AVAILABLE@ }),
    }),
  });
})();
)JS";

}  // namespace

std::string make_bridge_key() {
  std::array<unsigned char, 32> bytes{};
  if (getentropy(bytes.data(), bytes.size()) != 0) {
    throw std::runtime_error("no randomness for the bridge key");
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : bytes) {
    key += digits[byte >> 4];
    key += digits[byte & 0xf];
  }
  return key;
}

std::optional<std::string> origin_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  const auto rest = url.substr(colon + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  std::string origin;
  for (char c : url.substr(0, colon))
    origin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  origin += "://";
  for (char c : authority) origin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

std::string bridge_script_source(const std::string& key, std::string_view origin,
                                 const CredentialSnapshot& credentials) {
  std::string script(kScript);
  replace_all(script, "@ORIGIN@", literal(std::string(origin)));
  replace_all(script, "@HANDLER@", literal(kMessageHandler));
  replace_all(script, "@KEY@", literal(key));
  replace_all(script, "@TOKEN@",
              credentials.token ? literal(*credentials.token) : std::string("null"));
  replace_all(script, "@AVAILABLE@", credentials.store_available ? "true" : "false");
  return script;
}

std::string channel_delivery_script(uint32_t channel, const Json& payload) {
  return "window.__talvorinDeliver && window.__talvorinDeliver(" + std::to_string(channel) + ", " +
         literal(payload) + ");";
}

Result<PageMessage> parse_page_message(std::string_view text) {
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return fail("malformed bridge message");
  const auto key = message.find("key");
  const auto command = message.find("command");
  if (key == message.end() || !key->is_string() || command == message.end() ||
      !command->is_string()) {
    return fail("malformed bridge message");
  }
  const auto args = message.find("args");
  return PageMessage{key->get<std::string>(), command->get<std::string>(),
                     args == message.end() ? Json(nullptr) : *args};
}

std::string reply_success(const Json& value) {
  return literal(Json{{"ok", true}, {"value", value}});
}

std::string reply_failure(std::string_view message) {
  return literal(Json{{"ok", false}, {"error", std::string(message)}});
}

}  // namespace talvorin::bridge
