#include "host/bridge/command_group.hpp"

#include <limits>

namespace talvorin::bridge {

CommandError ArgReader::invalid(std::string_view key, std::string_view why) const {
  return CommandError{ErrorKind::invalid_args, "invalid args `" + std::string(key) +
                                                   "` for command `" + std::string(command_) +
                                                   "`: " + std::string(why)};
}

const Json* ArgReader::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Expected<std::string> ArgReader::text(std::string_view key) const {
  const Json* value = find(key);
  if (!value || !value->is_string()) return invalid(key, "expected a text");
  return value->get<std::string>();
}

Expected<std::optional<int>> ArgReader::optional_int(std::string_view key) const {
  const Json* value = find(key);
  if (!value || value->is_null()) return std::optional<int>();
  if (!value->is_number_integer() || *value < std::numeric_limits<int>::min() ||
      *value > std::numeric_limits<int>::max()) {
    return invalid(key, "expected an integer");
  }
  return std::optional<int>(value->get<int>());
}

Expected<std::uint32_t> ArgReader::resource_id(std::string_view key) const {
  const Json* value = find(key);
  if (!value || !value->is_number_integer() || *value < 0 ||
      *value > std::numeric_limits<std::uint32_t>::max()) {
    return invalid(key, "expected a resource id");
  }
  return value->get<std::uint32_t>();
}

Expected<std::monostate> ArgReader::absent(std::string_view key, std::string_view why) const {
  const Json* value = find(key);
  if (value && !value->is_null()) return invalid(key, why);
  return std::monostate{};
}

}  // namespace talvorin::bridge
