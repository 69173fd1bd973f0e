#pragma once
// The contract between the bridge dispatcher and the host's command groups.
// A group ("shell", "updater", ...) is a name and a table of commands; the
// dispatcher hands each granted call to the handler its table names, on the
// main thread. A handler settles the call with an Outcome: a JSON value or a
// CommandError. Work that waits on the network or the system goes to the
// WorkerPool; the Reply and the ChannelSender may be used from any thread and
// deliver on the main loop.
//
// Adding a bridge command, e.g. "plugin:clipboard-manager|clear":
//   1. host/groups/<group>.cpp: a handler and its line in the group's table.
//      The group file is the only place that reads the page's JSON for it.
//      (A new group is a new file there and one line in host/run.cpp.)
//   2. host/bridge/granted-commands.json: the grant line. Nothing is callable
//      without it; tests/groups/command_tables_test fails until the tables
//      and the grants agree. The security test in tests/bridge/dispatch_test
//      keeps its own copy of the list, so that widening what the page may
//      call always takes two deliberate edits.
//   3. host/page/bridge.ts: the page's function that invokes it.
//   4. The stand-ins, tests/e2e/host-stand-in.js and tests/ui/bridge-stand-in.ts,
//      and the answer's shape in tests/ui/stand-ins-match-host.test.ts, which
//      fails until both stand-ins answer it as the host does.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace talvorin::bridge {

using Json = nlohmann::json;

enum class ErrorKind {
  invalid_args,  // the arguments do not fit the command
  refused,       // the key or the permission table refused the call
  not_found,     // no group handles the command
  failed,        // the command ran and failed
  unanswered,    // the command ended without settling
  exception,     // the command threw
};

// Why a call failed. The page receives the message alone, exactly as written.
struct CommandError {
  ErrorKind kind = ErrorKind::failed;
  std::string message;
};

// What a call settles with; JSON null means "no value".
using Outcome = Result<Json, CommandError>;

// A failure of the command itself, carrying a module's own message.
inline CommandError failed(std::string message) {
  return CommandError{ErrorKind::failed, std::move(message)};
}
inline CommandError failed(const Error& error) { return failed(error.message); }

// Answers one call exactly once; later answers are ignored.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void settle(Outcome outcome) = 0;

  void resolve(Json value) { settle(Outcome(std::move(value))); }
  void reject(std::string message) { settle(failed(std::move(message))); }
};

// Host side of a progress channel: messages get indexes 0, 1, 2, ...; end()
// sends the end marker with the index one past the last message.
class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  virtual void send(Json message) = 0;
  virtual void end() = 0;
};

// Reads a command's arguments; every refusal is the one "invalid args" text.
class ArgReader {
 public:
  ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

  // A text under `key`.
  Result<std::string, CommandError> text(std::string_view key) const;
  // An integer of int's range under `key`, or nullopt when it is absent or null.
  Result<std::optional<int>, CommandError> optional_int(std::string_view key) const;
  // A handle of the resource table under `key`.
  Result<std::uint32_t, CommandError> resource_id(std::string_view key) const;
  // Ok when `key` is absent or null; otherwise refused, `why` ending the text.
  Result<void, CommandError> absent(std::string_view key, std::string_view why) const;

  // "invalid args `key` for command `command`: " + why
  CommandError invalid(std::string_view key, std::string_view why) const;

 private:
  const Json* find(std::string_view key) const;

  std::string_view command_;
  const Json& args_;
};

struct Call {
  std::string command;  // the part after "|", e.g. "check"
  Json args;            // always an object
  std::shared_ptr<Reply> reply;
  // Opens the channel that the page passed in an argument (e.g. args["onEvent"]).
  std::function<Result<std::shared_ptr<ChannelSender>>(const Json&)> open_channel;

  ArgReader read() const { return ArgReader(command, args); }
};

// One command of a group: its name after "|" and the handler that runs it.
// The handler settles call.reply, at once or later.
struct Command {
  std::string name;
  std::function<void(Call)> run;
};

// For a command that answers at once: the handler turns the arguments into
// the outcome.
template <class Handler>
std::function<void(Call)> answers_at_once(Handler handler) {
  return [handler = std::move(handler)](Call call) { call.reply->settle(handler(call.read())); };
}

// A group's name and its table: the table is the only list of what it handles.
class CommandGroup {
 public:
  CommandGroup(std::string name, std::vector<Command> commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}

  const std::string& name() const { return name_; }
  const std::vector<Command>& commands() const { return commands_; }
  bool handles(std::string_view command) const { return find(command) != nullptr; }
  // Runs the handler of call.command; a command the table lacks is answered
  // as not found.
  void invoke(Call call) const;

 private:
  const Command* find(std::string_view command) const;

  std::string name_;
  std::vector<Command> commands_;
};

}  // namespace talvorin::bridge
