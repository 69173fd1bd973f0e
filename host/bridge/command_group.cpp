/*
 * Reads a command's JSON arguments into typed values and routes a call to its handler. The readers
 * share one private lookup that yields null for a missing key, and each decides whether absence is
 * an error. Refusals are worded in one place, and a call the table lacks is settled here rather
 * than handed on.
 */
#include "host/bridge/command_group.hpp"

#include <limits>

namespace talvorin::bridge {

CommandError ArgReader::invalid(std::string_view key, std::string_view why) const {
  return CommandError{ErrorKind::invalid_args, "invalid args `" + std::string(key) +
                                                   "` for command `" + std::string(command_) +
                                                   "`: " + std::string(why)};
}

// The pointer refers into the caller's JSON, so it must not outlive the arguments.
const Json* ArgReader::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Result<std::string, CommandError> ArgReader::text(std::string_view key) const {
  const Json* value = find(key);
  if (!value || !value->is_string()) return invalid(key, "expected a text");
  return value->get<std::string>();
}

Result<std::optional<int>, CommandError> ArgReader::optional_int(std::string_view key) const {
  const Json* value = find(key);
  if (!value || value->is_null()) return std::optional<int>();
  // The type test comes first: a number written as 3.0 parses as a float and is refused, not
  // rounded.
  if (!value->is_number_integer() || *value < std::numeric_limits<int>::min() ||
      *value > std::numeric_limits<int>::max()) {
    return invalid(key, "expected an integer");
  }
  return std::optional<int>(value->get<int>());
}

Result<std::uint32_t, CommandError> ArgReader::resource_id(std::string_view key) const {
  const Json* value = find(key);
  // Unlike the optional integer, a missing or null id is refused; 0 passes.
  if (!value || !value->is_number_integer() || *value < 0 ||
      *value > std::numeric_limits<std::uint32_t>::max()) {
    return invalid(key, "expected a resource id");
  }
  return value->get<std::uint32_t>();
}

Result<void, CommandError> ArgReader::absent(std::string_view key, std::string_view why) const {
  const Json* value = find(key);
  if (value && !value->is_null()) return invalid(key, why);
  return {};
}

const Command* CommandGroup::find(std::string_view command) const {
  for (const Command& candidate : commands_) {
    if (candidate.name == command) return &candidate;
  }
  return nullptr;
}

void CommandGroup::invoke(Call call) const {
  const Command* command = find(call.command);
  if (!command) {
    const std::string id = "plugin:" + name_ + "|" + call.command;
    return call.reply->settle(CommandError{ErrorKind::not_found, "Command " + id + " not found"});
  }
  // The handler pointer refers into the group's own table, so moving the call away leaves it
  // valid.
  command->run(std::move(call));
}

}  // namespace talvorin::bridge
