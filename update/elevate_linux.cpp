// Linux backend of the elevation seams: pkexec asks the user through the
// desktop's polkit agent and starts the installed program as root, which
// reads the request from its standard input.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/unique_fd.hpp"
#include "update/elevate.hpp"
#include "update/http.hpp"
#include "update/os_calls.hpp"
#include "update/package_install.hpp"

extern char** environ;

namespace talvorin::update {

namespace {

// Security-critical: by its absolute path, never from the user's PATH, where
// another program could show a password prompt of its own.
constexpr const char* kSystemPkexec = "/usr/bin/pkexec";

// How often a wait that may be stopped looks at its stop token.
constexpr int kStopPollMs = 100;

// How the privileged installer ended.
struct HelperEnd {
  int spawn_error = 0;  // pkexec could not be started
  bool stopped = false;
  int status = 0;  // as waitpid reports it
  std::string message;
};

class PkexecElevation final : public ElevationSeam, public PackageElevationSeam {
 public:
  PkexecElevation(std::filesystem::path program, std::filesystem::path pkexec)
      : program_(std::move(program)), pkexec_(std::move(pkexec)) {}

  Result<void> install_elevated(const PrivilegedRequest& request,
                                std::span<const std::uint8_t> archive) override {
    const HelperEnd end = run(kPrivilegedInstallArgument, request, archive, {});
    if (succeeded(end)) return {};
    if (const auto message = failure_message(end)) return fail(*message);
    return fail(std::string(kElevatedMoveFailed));
  }

  std::optional<PackageInstallFailure> install_package_elevated(
      const PrivilegedRequest& request, std::span<const std::uint8_t> package,
      std::stop_token stop) override {
    const HelperEnd end = run(kPrivilegedPackageArgument, request, package, stop);
    if (succeeded(end)) return std::nullopt;
    if (end.stopped) return PackageInstallFailure{fail(std::string(kTransferStopped))};
    if (end.spawn_error == ENOENT || end.spawn_error == EACCES) {
      return PackageInstallFailure{fail(os_message(end.spawn_error)), false, true};
    }
    if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == kPrivilegedNoInstaller) {
      return PackageInstallFailure{fail(end.message), true};
    }
    if (const auto message = failure_message(end)) return PackageInstallFailure{fail(*message)};
    return PackageInstallFailure{fail(std::string(kElevatedMoveFailed))};
  }

 private:
  static bool succeeded(const HelperEnd& end) {
    return end.spawn_error == 0 && !end.stopped && WIFEXITED(end.status) &&
           WEXITSTATUS(end.status) == 0;
  }

  // The installer's own message; pkexec's refusals (126 when the dialog is
  // dismissed, 127 when the user may not authenticate) have none.
  static std::optional<std::string> failure_message(const HelperEnd& end) {
    if (end.spawn_error != 0 || !WIFEXITED(end.status) ||
        WEXITSTATUS(end.status) != kPrivilegedFailed || end.message.empty()) {
      return std::nullopt;
    }
    return end.message;
  }

  // Starts the installer through pkexec, writes the request and reads the
  // answer. The user may take a while at the password dialog: only a stop
  // request ends the wait early, leaving the installer to finish on its own.
  HelperEnd run(std::string_view argument, const PrivilegedRequest& request,
                std::span<const std::uint8_t> payload, std::stop_token stop) {
    HelperEnd end;
    // A socket rather than a pipe for the request, so that a helper that ends
    // early gives EPIPE instead of a signal.
    int request_pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, request_pair) != 0) {
      end.spawn_error = errno;
      return end;
    }
    UniqueFd request_ours(request_pair[0]), request_theirs(request_pair[1]);
    int answer_pipe[2];
    if (::pipe2(answer_pipe, O_CLOEXEC) != 0) {
      end.spawn_error = errno;
      return end;
    }
    UniqueFd answer_ours(answer_pipe[0]), answer_theirs(answer_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, request_theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, answer_theirs.get(), STDOUT_FILENO);
    std::vector<std::string> args = {pkexec_.string(), program_.string(), std::string(argument)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    end.spawn_error = posix_spawn(&pid, pkexec_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (end.spawn_error != 0) return end;
    request_theirs.reset();
    answer_theirs.reset();

    const auto bytes = encode_privileged_request(request, payload);
    std::size_t sent = 0;
    char buffer[1024];
    for (;;) {
      if (stop.stop_requested()) {
        // The child is left to end; a program that is closing does not reap it.
        end.stopped = true;
        return end;
      }
      pollfd watched[2] = {{answer_ours.get(), POLLIN, 0}, {request_ours.get(), POLLOUT, 0}};
      const nfds_t count = request_ours.valid() ? 2 : 1;
      if (::poll(watched, count, kStopPollMs) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (count == 2 && watched[1].revents != 0) {
        const ssize_t n = ::send(request_ours.get(), bytes.data() + sent, bytes.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
        // All sent, or the helper ended early and its status tells why.
        if (sent == bytes.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          request_ours.reset();
        }
      }
      if (watched[0].revents != 0) {
        const ssize_t n = ::read(answer_ours.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        end.message.append(buffer, static_cast<std::size_t>(n));
      }
    }
    request_ours.reset();
    while (::waitpid(pid, &end.status, 0) < 0) {
      if (errno != EINTR) {
        end.status = W_EXITCODE(255, 0);
        break;
      }
    }
    while (!end.message.empty() && end.message.back() == '\n') end.message.pop_back();
    return end;
  }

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

std::unique_ptr<PackageElevationSeam> platform_package_elevation(std::filesystem::path program) {
  return pkexec_package_elevation(std::move(program), kSystemPkexec);
}

std::unique_ptr<PackageElevationSeam> pkexec_package_elevation(std::filesystem::path program,
                                                               std::filesystem::path pkexec) {
  return std::make_unique<PkexecElevation>(std::move(program), std::move(pkexec));
}

}  // namespace talvorin::update
