/*
 * Implements two command groups that turn page requests into calls on a host object and the
 * results into replies. Closing a resource and writing the clipboard settle the reply before
 * invoke returns, while a clipboard read settles it from a callback. The resource table is
 * borrowed and must outlive its group; the clipboard is owned.
 */
#include "host/bridge/small_groups.hpp"

namespace talvorin::bridge {
namespace {

class ResourcesGroup final : public CommandGroup {
 public:
  explicit ResourcesGroup(ResourceTable& resources) : resources_(resources) {}

  std::string_view name() const override { return "resources"; }
  bool handles(std::string_view command) const override { return command == "close"; }

  void invoke(Call call) override { call.reply->settle(close(call.read())); }

 private:
  Outcome close(const ArgReader& args) {
    const auto rid = args.resource_id("rid");
    if (!rid) return rid.error();
    // Closing the same rid twice answers null first and then this error, since the first close
    // removed the entry.
    if (!resources_.close(*rid))
      return failed("resource id " + std::to_string(*rid) + " is invalid");
    return Json(nullptr);
  }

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
      // The callback keeps the reply alive until the clipboard answers and does not refer to the
      // group. An empty string counts as text; only nullopt is a failure.
      clipboard_->read_text([reply = call.reply](std::optional<std::string> text) {
        reply->settle(text ? Outcome(*text) : failed("the clipboard holds no text"));
      });
      return;
    }
    call.reply->settle(write_text(call.read()));
  }

 private:
  Outcome write_text(const ArgReader& args) {
    const auto text = args.text("text");
    if (!text) return text.error();
    if (auto written = clipboard_->write_text(*text); !written) return failed(written.error());
    return Json(nullptr);
  }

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
