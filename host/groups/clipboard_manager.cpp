/*
 * Both commands share one clipboard, which their closures keep alive: a read is answered from the
 * clipboard's callback, a write at once from its result.
 */
#include "host/groups/clipboard_manager.hpp"

#include <optional>
#include <string>

namespace talvorin::groups {
namespace {

using bridge::Call;
using bridge::Outcome;

void read_text(bridge::Clipboard& clipboard, Call call) {
  // The callback keeps its own hold on the reply, since the Call ends with this function. A
  // missing text becomes an error, while an empty string is still an answer.
  clipboard.read_text([reply = call.reply](std::optional<std::string> text) {
    reply->settle(text ? Outcome(*text) : bridge::failed("the clipboard holds no text"));
  });
}

Outcome write_text(bridge::Clipboard& clipboard, const bridge::ArgReader& args) {
  const auto text = args.text("text");
  if (!text) return text.error();
  if (auto written = clipboard.write_text(*text); !written) return bridge::failed(written.error());
  return bridge::Json(nullptr);
}

}  // namespace

bridge::CommandGroup make_clipboard_manager_group(std::unique_ptr<bridge::Clipboard> clipboard) {
  std::shared_ptr<bridge::Clipboard> shared = std::move(clipboard);
  return bridge::CommandGroup(
      "clipboard-manager",
      {
          {"read_text", [shared](Call call) { read_text(*shared, std::move(call)); }},
          {"write_text", bridge::answers_at_once([shared](const bridge::ArgReader& args) {
             return write_text(*shared, args);
           })},
      });
}

}  // namespace talvorin::groups
