#pragma once
// Restarting the program: which executable to start, and starting it.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace talvorin::bridge {

// The CFBundleExecutable string of a property list file (XML or binary).
Result<std::string> read_bundle_executable(const std::filesystem::path& info_plist);

// For an executable at …/Contents/MacOS/{name}: the program that the bundle's
// Info.plist names in the same directory, so that a bundle replaced by an
// update starts its own executable. Otherwise, or when the property list
// cannot be used, the executable itself.
std::filesystem::path restart_target(const std::filesystem::path& executable);

// The path of the running executable, nullopt when the system cannot tell.
std::optional<std::filesystem::path> current_executable();
// The running process's arguments without the program path.
std::vector<std::string> current_arguments();

// Starts program with args (argv[0] is the program path) and the inherited
// environment, without waiting for it.
using Spawner = std::function<Result<void>(const std::filesystem::path& program,
                                           const std::vector<std::string>& args)>;
Result<void> spawn_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args);

// The installations under way. A restart waits until none runs, so that it
// starts the bundle an installation has finished putting in place.
class InstallationGate {
 public:
  class Scope {
   public:
    explicit Scope(InstallationGate& gate);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    InstallationGate& gate_;
  };

  void wait_until_idle();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

InstallationGate& installation_gate();

// Starts the replacement process for a restart, once no installation runs; writes "failed to
// restart app: {error}" to diag when it cannot be started. Returns whether it started.
bool start_replacement(const std::optional<std::filesystem::path>& executable,
                       const std::vector<std::string>& args, const Spawner& spawn,
                       std::ostream& diag);

}  // namespace talvorin::bridge
