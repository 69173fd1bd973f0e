#pragma once
// The host end of a progress channel. The page creates the channel, passes it
// in the arguments as {"__talvorinChannel": id}, and receives payloads
//   {"index": n, "message": value}   for each message, n = 0, 1, 2, ...
//   {"index": n, "end": true}        once, n one past the last message
// in whatever order the event loop delivers them; the page reorders.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "host/bridge/command_group.hpp"

namespace talvorin::bridge {

inline constexpr const char* kChannelMarker = "__talvorinChannel";

// The channel id inside an argument, or nullopt when the value is not a channel.
std::optional<uint32_t> channel_id(const Json& argument);

// Numbers messages and the end marker; the transport is the post function,
// which may be called from any thread. After end() nothing more is sent.
class IndexedChannelSender final : public ChannelSender {
 public:
  explicit IndexedChannelSender(std::function<void(Json payload)> post);
  ~IndexedChannelSender() override = default;

  void send(Json message) override;
  void end() override;

 private:
  std::mutex mutex_;
  std::function<void(Json)> post_;
  uint64_t next_ = 0;
  bool ended_ = false;
};

}  // namespace talvorin::bridge
