/*
 * Notes a restart or exit asked for by the page and ends the event loop; restart_if_requested,
 * called after the loop, then starts the replacement. Without a loop callback both requests take
 * effect on the spot and do not return.
 */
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

void BridgeHost::register_group(CommandGroup group) {
  dispatcher_.register_group(std::move(group));
}

void BridgeHost::request_restart() {
  // Set before the callback, so the request is already visible however soon the loop ends.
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

void restart_if_requested(const BridgeHost& host, int argc, char** argv) {
  if (!host.restart_requested()) return;
  std::vector<std::string> args;
  // Skips argv[0], since the executable is passed separately.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  start_replacement(host.executable(), args, spawn_detached, std::cerr);
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace talvorin::bridge
