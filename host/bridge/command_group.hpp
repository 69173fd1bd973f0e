#pragma once
// The contract between the bridge dispatcher and the host's services. A
// service is a command group ("shell", "updater", ...) that the dispatcher
// hands granted calls to, on the main thread. Work that waits on the network
// or the system goes to the WorkerPool; the Reply and the ChannelSender may be
// used from any thread and deliver on the main loop.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace talvorin::bridge {

using Json = nlohmann::json;

// Answers one call exactly once; later answers are ignored.
class Reply {
 public:
  virtual ~Reply() = default;
  // JSON null means "no value".
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string message) = 0;
};

// Host side of a progress channel: messages get indexes 0, 1, 2, ...; end()
// sends the end marker with the index one past the last message.
class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  virtual void send(Json message) = 0;
  virtual void end() = 0;
};

struct Call {
  std::string command;  // the part after "|", e.g. "check"
  Json args;            // always an object
  std::shared_ptr<Reply> reply;
  // Opens the channel that the page passed in an argument (e.g. args["onEvent"]).
  std::function<Result<std::shared_ptr<ChannelSender>>(const Json&)> open_channel;
};

class CommandGroup {
 public:
  virtual ~CommandGroup() = default;
  virtual std::string_view name() const = 0;
  virtual bool handles(std::string_view command) const = 0;
  virtual void invoke(Call call) = 0;
};

}  // namespace talvorin::bridge
