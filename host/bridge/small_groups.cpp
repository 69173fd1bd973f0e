#include "host/bridge/small_groups.hpp"

#include <limits>

namespace talvorin::bridge {
namespace {

class ResourcesGroup final : public CommandGroup {
 public:
  explicit ResourcesGroup(ResourceTable& resources) : resources_(resources) {}

  std::string_view name() const override { return "resources"; }
  bool handles(std::string_view command) const override { return command == "close"; }

  void invoke(Call call) override {
    const auto rid = call.args.find("rid");
    if (rid == call.args.end() || !rid->is_number_integer() || *rid < 0 ||
        *rid > std::numeric_limits<uint32_t>::max()) {
      call.reply->reject("invalid args `rid` for command `close`: expected a resource id");
      return;
    }
    const auto id = rid->get<uint32_t>();
    if (!resources_.close(id)) {
      call.reply->reject("resource id " + std::to_string(id) + " is invalid");
      return;
    }
    call.reply->resolve(nullptr);
  }

 private:
  ResourceTable& resources_;
};

class ClipboardGroup final : public CommandGroup {
 public:
  explicit ClipboardGroup(std::unique_ptr<Clipboard> clipboard)
      : clipboard_(std::move(clipboard)) {}

  std::string_view name() const override { return "clipboard-manager"; }
  bool handles(std::string_view command) const override {
    return command == "read_text" || command == "write_text";
  }

  void invoke(Call call) override {
    if (call.command == "read_text") {
      clipboard_->read_text([reply = call.reply](std::optional<std::string> text) {
        if (text) {
          reply->resolve(*text);
        } else {
          reply->reject("the clipboard holds no text");
        }
      });
      return;
    }
    const auto text = call.args.find("text");
    if (text == call.args.end() || !text->is_string()) {
      call.reply->reject("invalid args `text` for command `write_text`: expected a text");
      return;
    }
    if (auto written = clipboard_->write_text(text->get<std::string>()); !written) {
      call.reply->reject(written.error().message);
      return;
    }
    call.reply->resolve(nullptr);
  }

 private:
  std::unique_ptr<Clipboard> clipboard_;
};

}  // namespace

std::unique_ptr<CommandGroup> make_resources_group(ResourceTable& resources) {
  return std::make_unique<ResourcesGroup>(resources);
}

std::unique_ptr<CommandGroup> make_clipboard_group(std::unique_ptr<Clipboard> clipboard) {
  return std::make_unique<ClipboardGroup>(std::move(clipboard));
}

}  // namespace talvorin::bridge
