#include "host/bridge/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <optional>

#include "support/log.hpp"

namespace talvorin::bridge {
namespace {

// Compares without an early exit so the time taken tells nothing about the key.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// An exception or a call left without an answer is a fault of the host; the
// page's one line of text would hide it, so the log names the command.
void log_fault(const std::string& command, const Outcome& outcome) noexcept {
  if (outcome) return;
  const CommandError& error = outcome.error();
  if (error.kind == ErrorKind::exception) {
    log_line("[bridge] " + command + " threw: " + error.message);
  } else if (error.kind == ErrorKind::unanswered) {
    log_line("[bridge] " + error.message);
  }
}

// Stands between a group and the page's reply: passes the first outcome on,
// and answers for a call that was released without one.
class AnswerOnce final : public Reply {
 public:
  AnswerOnce(std::shared_ptr<Reply> page, std::string command)
      : page_(std::move(page)), command_(std::move(command)) {}

  ~AnswerOnce() override {
    if (settled_.exchange(true)) return;
    try {
      const Outcome unanswered =
          CommandError{ErrorKind::unanswered, "Command " + command_ + " ended without an answer"};
      log_fault(command_, unanswered);
      page_->settle(unanswered);
    } catch (...) {
    }
  }

  void settle(Outcome outcome) override {
    // Also when it comes too late to be the answer.
    log_fault(command_, outcome);
    if (settled_.exchange(true)) return;
    page_->settle(std::move(outcome));
  }

 private:
  std::shared_ptr<Reply> page_;
  std::string command_;
  std::atomic<bool> settled_ = false;
};

}  // namespace

std::optional<CommandId> parse_command_id(std::string_view id) {
  constexpr std::string_view prefix = "plugin:";
  if (!id.starts_with(prefix)) return std::nullopt;
  id.remove_prefix(prefix.size());
  const auto bar = id.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == id.size()) return std::nullopt;
  return CommandId{id.substr(0, bar), id.substr(bar + 1)};
}

Dispatcher::Dispatcher(PermissionTable permissions, std::string key)
    : permissions_(std::move(permissions)), key_(std::move(key)) {}

void Dispatcher::register_group(CommandGroup group) { groups_.push_back(std::move(group)); }

const CommandGroup* Dispatcher::find(std::string_view group, std::string_view command) const {
  for (const auto& candidate : groups_) {
    if (candidate.name() == group && candidate.handles(command)) return &candidate;
  }
  return nullptr;
}

void Dispatcher::dispatch(Invocation invocation) noexcept {
  if (!invocation.reply) return;
  const std::string& id = invocation.command;
  std::shared_ptr<Reply> reply;
  try {
    reply = std::make_shared<AnswerOnce>(std::move(invocation.reply), id);
  } catch (...) {
    return;  // out of memory: the page's reply answers for itself when released
  }
  try {
    if (key_.empty() || !same_key(invocation.key, key_)) {
      return reply->settle(
          CommandError{ErrorKind::refused, "Command " + id + " refused: invalid bridge key"});
    }
    if (!permissions_.allows(invocation.window, invocation.origin, id)) {
      return reply->settle(
          CommandError{ErrorKind::refused, "Command " + id + " not allowed by ACL"});
    }
    const auto parsed = parse_command_id(id);
    const CommandGroup* group = parsed ? find(parsed->group, parsed->command) : nullptr;
    if (!group) {
      return reply->settle(CommandError{ErrorKind::not_found, "Command " + id + " not found"});
    }
    if (invocation.args.is_null()) invocation.args = Json::object();
    if (!invocation.args.is_object()) {
      return reply->settle(CommandError{
          ErrorKind::invalid_args, "Command " + id + " expects its arguments as one JSON object"});
    }
    auto open_channel = std::move(invocation.open_channel);
    if (!open_channel) {
      open_channel = [](const Json&) -> Result<std::shared_ptr<ChannelSender>> {
        return fail("this page cannot receive channel messages");
      };
    }
    group->invoke(Call{std::string(parsed->command), std::move(invocation.args), reply,
                       std::move(open_channel)});
  } catch (const std::exception& e) {
    reply->settle(CommandError{ErrorKind::exception, e.what()});
  } catch (...) {
    reply->settle(CommandError{ErrorKind::exception, "Command " + id + " failed"});
  }
}

}  // namespace talvorin::bridge
