#pragma once
// The host's side of the bridge for one process: the key of this launch, the
// dispatcher with its permission table and groups, the resource table, the
// workers, the credential cache, and what the page asked of the process.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/bridge/command_group.hpp"
#include "host/bridge/credentials.hpp"
#include "host/bridge/dispatcher.hpp"
#include "host/bridge/resource_table.hpp"
#include "host/bridge/worker_pool.hpp"

namespace talvorin::bridge {

class BridgeHost {
 public:
  // quit_event_loop ends the event loop in the ordinary way; it is called on
  // the main thread by "plugin:process|exit" and "plugin:process|restart".
  explicit BridgeHost(std::function<void()> quit_event_loop,
                      PermissionTable permissions = default_permissions());
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  void register_group(CommandGroup group);

  Dispatcher& dispatcher() { return dispatcher_; }
  ResourceTable& resources() { return resources_; }
  WorkerPool& workers() { return workers_; }
  CredentialCache& credentials() { return credentials_; }
  const std::string& key() const { return dispatcher_.key(); }

  bool restart_requested() const { return restart_requested_; }
  std::optional<int> exit_requested() const { return exit_requested_; }

  // Marks the request and ends the event loop. Without a way to end the
  // loop, a restart happens at once and an exit exits at once.
  void request_restart();
  void request_exit(int status);

  // Taken when the host starts, before an update can move the running
  // executable aside.
  const std::optional<std::filesystem::path>& executable() const { return executable_; }

 private:
  std::function<void()> quit_event_loop_;
  std::optional<std::filesystem::path> executable_;
  bool restart_requested_ = false;
  std::optional<int> exit_requested_;
  ResourceTable resources_;
  CredentialCache credentials_;
  Dispatcher dispatcher_;
  // Last, so that it is joined first: queued tasks use the members above.
  WorkerPool workers_;
};

// After the event loop has ended: if a restart was requested, starts the new
// process (same arguments, inherited environment) and exits with status 0.
void restart_if_requested(const BridgeHost& host, int argc, char** argv);

}  // namespace talvorin::bridge
