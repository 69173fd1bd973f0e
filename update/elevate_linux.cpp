// Linux backend of the elevation seam: pkexec asks the user through the
// desktop's polkit agent and runs the command as root.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "update/elevate.hpp"

extern char** environ;

namespace talvorin::update {

namespace {

class PkexecElevation final : public ElevationSeam {
 public:
  bool run_elevated(const std::string& shell_command) override {
    std::vector<std::string> args = {"pkexec", "/bin/sh", "-c", shell_command};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pkexec", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    // pkexec answers 126 when the dialog is dismissed, 127 when refused.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

}  // namespace

std::unique_ptr<ElevationSeam> platform_elevation() { return std::make_unique<PkexecElevation>(); }

}  // namespace talvorin::update
