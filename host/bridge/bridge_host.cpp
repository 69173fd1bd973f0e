#include "host/bridge/bridge_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "host/bridge/bridge_script.hpp"
#include "host/bridge/restart.hpp"

namespace talvorin::bridge {

BridgeHost::BridgeHost(std::function<void()> quit_event_loop, PermissionTable permissions)
    : quit_event_loop_(std::move(quit_event_loop)),
      executable_(current_executable()),
      dispatcher_(std::move(permissions), make_bridge_key()) {}

void BridgeHost::register_group(std::unique_ptr<CommandGroup> group) {
  dispatcher_.register_group(std::move(group));
}

void BridgeHost::request_restart() {
  restart_requested_ = true;
  if (quit_event_loop_) {
    quit_event_loop_();
    return;
  }
  start_replacement(executable_, current_arguments(), spawn_detached, std::cerr);
  std::fflush(nullptr);
  std::exit(0);
}

void BridgeHost::request_exit(int status) {
  exit_requested_ = status;
  if (quit_event_loop_) {
    quit_event_loop_();
    return;
  }
  std::fflush(nullptr);
  std::exit(status);
}

namespace {

class ProcessGroup final : public CommandGroup {
 public:
  explicit ProcessGroup(BridgeHost& host) : host_(host) {}

  std::string_view name() const override { return "process"; }
  bool handles(std::string_view command) const override {
    return command == "exit" || command == "restart";
  }

  // Neither command answers: the process ends.
  void invoke(Call call) override {
    if (call.command == "restart") {
      host_.request_restart();
      return;
    }
    int status = 0;
    if (const auto code = call.args.find("code"); code != call.args.end() && !code->is_null()) {
      if (!code->is_number_integer() || *code < std::numeric_limits<int>::min() ||
          *code > std::numeric_limits<int>::max()) {
        call.reply->reject("invalid args `code` for command `exit`: expected an integer");
        return;
      }
      status = code->get<int>();
    }
    host_.request_exit(status);
  }

 private:
  BridgeHost& host_;
};

}  // namespace

std::unique_ptr<CommandGroup> make_process_group(BridgeHost& host) {
  return std::make_unique<ProcessGroup>(host);
}

void restart_if_requested(const BridgeHost& host, int argc, char** argv) {
  if (!host.restart_requested()) return;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  start_replacement(host.executable(), args, spawn_detached, std::cerr);
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace talvorin::bridge
