#include "host/bridge/channel.hpp"

#include <limits>

namespace talvorin::bridge {

std::optional<uint32_t> channel_id(const Json& argument) {
  if (!argument.is_object() || argument.size() != 1) return std::nullopt;
  const auto it = argument.find(kChannelMarker);
  if (it == argument.end() || !it->is_number_integer() || *it <= 0 ||
      *it > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  const auto id = it->get<uint64_t>();
  return static_cast<uint32_t>(id);
}

IndexedChannelSender::IndexedChannelSender(std::function<void(Json)> post)
    : post_(std::move(post)) {}

// Indexes are taken and posted under one lock so that two threads sending at
// once still post in index order; the page copes with any order anyway.
void IndexedChannelSender::send(Json message) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  post_(Json{{"index", next_++}, {"message", std::move(message)}});
}

void IndexedChannelSender::end() {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  post_(Json{{"index", next_}, {"end", true}});
}

}  // namespace talvorin::bridge
