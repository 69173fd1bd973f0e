/*
 * Builds the two scripts that join page and host, and converts the JSON that passes between them.
 * A call runs from invoke in the page script over a MessagePort to the world script, which adds
 * the key and the frame's facts and posts it to the host, where parse_page_message takes it apart.
 * The reply text returns over the same port, and invoke turns its ok flag into a resolved or
 * rejected promise. Channel payloads bypass the port: a batch script calls a function in the page
 * directly.
 */
#include "host/bridge/bridge_script.hpp"

#include <unistd.h>

#include <array>
#include <cctype>
#include <stdexcept>

namespace talvorin::bridge {
namespace {

// JSON with every non-ASCII character escaped is also a valid script literal.
std::string literal(const Json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would make dump
  // throw; -1 keeps the text on one line.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  // The search resumes behind the inserted value, so a value that contains its own placeholder
  // cannot loop. A 66-character literal put in at 10 moves the search on to 76.
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// The page's half, in the page's own script world: window.__TALVORIN__. It
// cannot post to the host itself; it hands each call to the bridge world
// over the port that world sends it first.
constexpr std::string_view kPageScript = R"JS((() => {
  'use strict';
  if (window.top !== window || location.protocol + '//' + location.host !== @ORIGIN@) return;
  const receivers = new Map();
  const pending = new Map();
  const waiting = [];
  let port = null;
  let nextChannel = 1;
  let nextCall = 1;
  const toText = (error) =>
    typeof error === 'string' ? error : String(error && error.message ? error.message : error);
  window.addEventListener('message', (event) => {
    if (port || event.source !== window || !event.data || event.data.__talvorinBridge !== 1) return;
    if (!event.ports || !event.ports[0]) return;
    event.stopImmediatePropagation();
    port = event.ports[0];
    port.onmessage = ({ data }) => {
      const call = pending.get(data.id);
      if (!call) return;
      pending.delete(data.id);
      if (data.error !== undefined) call.reject(data.error);
      else call.resolve(data.raw);
    };
    for (const send of waiting.splice(0)) send();
  });
  const invoke = (command, args) => {
    let text;
    try {
      text = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(toText(error));
    }
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      const send = () => port.postMessage({ id, text });
      if (port) send();
      else waiting.push(send);
    }).then(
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
  // The host's payloads come in batches of [channel, payload] pairs, in order.
  Object.defineProperty(window, '__talvorinDeliver', {
    value: (batch) => {
      for (const [id, payload] of batch) {
        const receive = receivers.get(id);
        if (!receive) continue;
        try {
          receive(payload);
        } catch (error) {
          // One failing receiver must not cost the rest of the batch theirs.
          console.error(error);
        }
      }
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

// The bridge world's half, in a script world of its own that only the top
// frame of the page's origin gets: it alone sees the host's message handler
// and the key, and it tells the host which frame is sending.
constexpr std::string_view kWorldScript = R"JS((() => {
  'use strict';
  const here = () => location.protocol + '//' + location.host;
  if (window.top !== window || here() !== @ORIGIN@) return;
  const handler = window.webkit.messageHandlers[@HANDLER@];
  const key = @KEY@;
  const channel = new MessageChannel();
  const answer = (id, reply) => channel.port1.postMessage(Object.assign({ id }, reply));
  channel.port1.onmessage = ({ data }) => {
    const id = data && data.id;
    let call;
    try {
      call = JSON.parse(data.text);
    } catch (error) {
      return answer(id, { error: 'malformed bridge message' });
    }
    if (!call || typeof call !== 'object') return answer(id, { error: 'malformed bridge message' });
    const message = JSON.stringify({
      key,
      command: call.command,
      args: call.args,
      frame: { origin: here(), top: window.top === window },
    });
    handler.postMessage(message).then(
      (raw) => answer(id, { raw }),
      (error) => answer(id, { error: String(error && error.message ? error.message : error) }));
  };
  window.postMessage({ __talvorinBridge: 1 }, '*', [channel.port2]);
})();
)JS";

}  // namespace

std::string make_bridge_key() {
  std::array<unsigned char, 32> bytes{};
  // Without this check a failure would leave the key made of zero bytes.
  if (getentropy(bytes.data(), bytes.size()) != 0) {
    throw std::runtime_error("no randomness for the bridge key");
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : bytes) {
    // High half first: the byte 0xa7 becomes "a7", so 32 bytes give 64 digits.
    key += digits[byte >> 4];
    key += digits[byte & 0xf];
  }
  return key;
}

std::optional<std::string> origin_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // With the colon at the very end, substr yields an empty view instead of throwing; past this
  // check, colon + 3 is within the text too.
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  const auto rest = url.substr(colon + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  std::string origin;
  // The cast matters because tolower is undefined for negative char values.
  for (char c : url.substr(0, colon))
    origin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  origin += "://";
  for (char c : authority) origin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

// The script compares origin with the page's protocol and host and does nothing on a mismatch, so
// pass the lower-case form that origin_of returns. Literals bring their own quotes, which is why
// the placeholders stand bare in the template.
std::string bridge_page_script(std::string_view origin, const CredentialSnapshot& credentials) {
  std::string script(kPageScript);
  replace_all(script, "@ORIGIN@", literal(std::string(origin)));
  // A missing token becomes a bare null, which the page can tell from the quoted string "null".
  replace_all(script, "@TOKEN@",
              credentials.token ? literal(*credentials.token) : std::string("null"));
  replace_all(script, "@AVAILABLE@", credentials.store_available ? "true" : "false");
  return script;
}

// This script posts its port to the page just once, so the page script's listener must be in place
// when that message is delivered. Calls the page makes before then wait in a list and are sent in
// order.
std::string bridge_world_script(const std::string& key, std::string_view origin) {
  std::string script(kWorldScript);
  replace_all(script, "@ORIGIN@", literal(std::string(origin)));
  replace_all(script, "@HANDLER@", literal(kMessageHandler));
  replace_all(script, "@KEY@", literal(key));
  return script;
}

std::string channel_batch_script(std::span<const ChannelDelivery> batch) {
  // Starting from array() makes an empty batch "[]"; a null would throw in the page's loop.
  Json pairs = Json::array();
  for (const auto& delivery : batch)
    pairs.push_back(Json::array({delivery.channel, delivery.payload}));
  // The guard makes this a no-op where the page script defined nothing, for example on another
  // origin. Payload "hi" for channel 3 is passed as [[3,"hi"]].
  return "window.__talvorinDeliver && window.__talvorinDeliver(" + literal(pairs) + ");";
}

std::string channel_delivery_script(uint32_t channel, const Json& payload) {
  // The leading 0 fills a field that channel_batch_script does not read.
  const ChannelDelivery one{0, channel, payload};
  return channel_batch_script({&one, 1});
}

// Checks form only: key, origin and top_frame are handed back uncompared.
Result<PageMessage> parse_page_message(std::string_view text) {
  // With false as the last argument, bad JSON yields a discarded value instead of an exception.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return fail("malformed bridge message");
  const auto key = message.find("key");
  const auto command = message.find("command");
  // The end tests come first because an end iterator must not be dereferenced, and
  // get<std::string> below throws on other types.
  if (key == message.end() || !key->is_string() || command == message.end() ||
      !command->is_string()) {
    return fail("malformed bridge message");
  }
  const auto args = message.find("args");
  PageMessage parsed;
  parsed.key = key->get<std::string>();
  parsed.command = command->get<std::string>();
  // The world script's JSON.stringify drops undefined args, so a missing entry is accepted as
  // null.
  parsed.args = args == message.end() ? Json(nullptr) : *args;
  // A message without its frame's facts counts as from no frame at all.
  const auto frame = message.find("frame");
  if (frame != message.end() && frame->is_object()) {
    const auto origin = frame->find("origin");
    const auto top = frame->find("top");
    if (origin != frame->end() && origin->is_string()) parsed.frame_origin = *origin;
    // Only a JSON true counts; 1 or "true" leaves it false.
    parsed.top_frame = top != frame->end() && top->is_boolean() && top->get<bool>();
  }
  return parsed;
}

// The value 5 gives {"ok":true,"value":5}, and the page's promise resolves with 5.
std::string reply_success(const Json& value) {
  return literal(Json{{"ok", true}, {"value", value}});
}

// The page's invoke throws the error text, so its promise rejects with a plain string.
std::string reply_failure(std::string_view message) {
  return literal(Json{{"ok", false}, {"error", std::string(message)}});
}

}  // namespace talvorin::bridge
