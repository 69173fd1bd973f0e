#include "host/bridge/bridge_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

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

  // Neither command answers: the process ends. Their replies are kept, so
  // that the page is not told of an answer that will never come.
  void invoke(Call call) override {
    if (call.command == "restart") {
      ending_.push_back(call.reply);
      host_.request_restart();
      return;
    }
    const auto code = call.read().optional_int("code");
    if (!code) return call.reply->settle(code.error());
    ending_.push_back(call.reply);
    host_.request_exit(code->value_or(0));
  }

 private:
  BridgeHost& host_;
  std::vector<std::shared_ptr<Reply>> ending_;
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
