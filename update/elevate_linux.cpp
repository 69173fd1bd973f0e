// Linux backend of the elevation seam: pkexec asks the user through the
// desktop's polkit agent and starts the installed program as root, which
// reads the request from its standard input.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/unique_fd.hpp"
#include "update/elevate.hpp"
#include "update/os_calls.hpp"

extern char** environ;

namespace talvorin::update {

namespace {

// Security-critical: by its absolute path, never from the user's PATH, where
// another program could show a password prompt of its own.
constexpr const char* kSystemPkexec = "/usr/bin/pkexec";

// pkexec answers 126 when the dialog is dismissed and 127 when the user may
// not authenticate; the installer answers 1 with its message on stdout.
constexpr int kInstallerFailed = 1;

class PkexecElevation final : public ElevationSeam {
 public:
  PkexecElevation(std::filesystem::path program, std::filesystem::path pkexec)
      : program_(std::move(program)), pkexec_(std::move(pkexec)) {}

  Result<void> install_elevated(const PrivilegedRequest& request,
                                std::span<const std::uint8_t> archive) override {
    // A socket rather than a pipe for the request, so that a helper that ends
    // early gives EPIPE instead of a signal.
    int request_pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, request_pair) != 0) {
      return fail(os_message(errno));
    }
    UniqueFd request_ours(request_pair[0]), request_theirs(request_pair[1]);
    int answer_pipe[2];
    if (::pipe2(answer_pipe, O_CLOEXEC) != 0) return fail(os_message(errno));
    UniqueFd answer_ours(answer_pipe[0]), answer_theirs(answer_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, request_theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, answer_theirs.get(), STDOUT_FILENO);
    std::vector<std::string> args = {pkexec_.string(), program_.string(),
                                     std::string(kPrivilegedInstallArgument)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, pkexec_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return fail(std::string(kElevatedMoveFailed));
    request_theirs.reset();
    answer_theirs.reset();

    const auto bytes = encode_privileged_request(request, archive);
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n =
          ::send(request_ours.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the helper ended early; its status tells why
      sent += static_cast<std::size_t>(n);
    }
    request_ours.reset();

    std::string message;
    char buffer[1024];
    for (ssize_t n; (n = ::read(answer_ours.get(), buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      message.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(std::string(kElevatedMoveFailed));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    while (!message.empty() && message.back() == '\n') message.pop_back();
    if (WIFEXITED(status) && WEXITSTATUS(status) == kInstallerFailed && !message.empty()) {
      return fail(message);
    }
    return fail(std::string(kElevatedMoveFailed));
  }

 private:
  std::filesystem::path program_;
  std::filesystem::path pkexec_;
};

}  // namespace

std::unique_ptr<ElevationSeam> platform_elevation(std::filesystem::path program) {
  return pkexec_elevation(std::move(program), kSystemPkexec);
}

std::unique_ptr<ElevationSeam> pkexec_elevation(std::filesystem::path program,
                                                std::filesystem::path pkexec) {
  return std::make_unique<PkexecElevation>(std::move(program), std::move(pkexec));
}

}  // namespace talvorin::update
