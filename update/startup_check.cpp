/*
 * Runs the program of an unpacked bundle as a child process and turns the way it ends into success
 * or a readable refusal. The child's stderr goes into a memory file instead of a pipe, so a
 * talkative child cannot block on a full pipe while the parent only polls for its end. Exit status
 * 0 is success whatever was printed; otherwise the text is read back, and a library that the
 * loader reports missing is looked up in the bundle's own package table.
 */
#include "update/startup_check.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/unique_fd.hpp"
#include "update/bundle_tree.hpp"
#include "update/os_calls.hpp"

extern char** environ;

namespace talvorin::update {
namespace {

constexpr std::size_t kMaxReportBytes = 4096;
constexpr std::string_view kLoaderFailure = "error while loading shared libraries: ";
constexpr std::string_view kNotInstalled = "The update was not installed: ";

// The child's writes move the file offset that it shares with this descriptor, so the read names
// offset 0 instead of using the current position. A failed read gives an empty text, the same as a
// program that said nothing.
std::string read_all(int fd, std::size_t limit) {
  std::string text(limit, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// The Debian package that the bundle's table names for `soname`, if any.
std::string package_of(int bundle, std::string_view soname) {
  // The table only improves the message: without it, or without a match, the result is empty and
  // no package is named. The line "libfoo.so.1 libfoo1" answers libfoo.so.1 with libfoo1; a line
  // without a space is skipped.
  const auto table = read_plain_file(bundle, "Contents/Resources/runtime-packages");
  if (!table) return {};
  const std::string& text = *table;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(0, space) == soname) {
      return std::string(line.substr(space + 1));
    }
  }
  return {};
}

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

Result<void> check_startup(int bundle, std::chrono::milliseconds limit) {
  // Security-critical: the program is reached through the open bundle, never
  // by a path that someone could rename in between.
  const std::string program = "/proc/self/fd/" + std::to_string(bundle) + "/Contents/MacOS/" +
                              std::string(kBundleExecutable);
  UniqueFd report(::memfd_create("talvorin-startup-check", MFD_CLOEXEC));
  if (!report.valid()) return fail(os_message(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, report.get(), STDERR_FILENO);
  // Kept open across the exec (a dup2 onto itself clears close-on-exec), so
  // that an interpreter started for a script can still open the path.
  posix_spawn_file_actions_adddup2(&actions, bundle, bundle);
  std::string argument(kCheckRuntimeArgument);
  char* argv[] = {const_cast<char*>(program.c_str()), argument.data(), nullptr};
  // Without a display, so that a program that does not know the argument
  // cannot open a window instead of answering.
  std::vector<char*> environment;
  // Only the pointers are copied, so this process's own environment stays as it is. The "=" in the
  // comparison keeps variables whose names merely begin with DISPLAY.
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry = *variable;
    if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=")) {
      environment.push_back(*variable);
    }
  }
  environment.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so the message below is made from that value and
  // not from errno.
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return fail(std::string(kNotInstalled) +
                "its program could not be started: " + os_message(spawned));
  }

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A result of 0 means the child still runs. It is polled before the clock is read, so a child
    // that has already ended is judged by its status even when the limit has just passed.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return fail(os_message(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child, which would otherwise stay behind as a zombie; a signal that
      // interrupts the wait only repeats it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(std::string(kNotInstalled) + "its program did not finish checking that it " +
                  "can start within " + std::to_string(limit.count() / 1000) + " seconds");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};

  const std::string said = read_all(report.get(), kMaxReportBytes);
  if (const std::size_t at = said.find(kLoaderFailure); at != std::string::npos) {
    // From "x: error while loading shared libraries: libfoo.so.1: cannot open shared object file",
    // the rest begins at libfoo.so.1, and cutting at the next colon leaves the bare name for the
    // table.
    const std::string rest = said.substr(at + kLoaderFailure.size());
    const std::string soname = rest.substr(0, rest.find(':'));
    const std::string package = package_of(bundle, soname);
    return fail(std::string(kNotInstalled) + "its program cannot start on this system because " +
                "the library " + soname + " is missing" +
                (package.empty() ? "" : " (Debian package " + package + ")"));
  }
  std::string why = first_line(said);
  if (why.empty()) {
    why = WIFSIGNALED(status) ? "it was ended by signal " + std::to_string(WTERMSIG(status))
                              : "it ended with status " + std::to_string(WEXITSTATUS(status));
  }
  return fail(std::string(kNotInstalled) + "its program does not start on this system: " + why);
}

}  // namespace talvorin::update
