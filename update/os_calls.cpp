/*
 * Carries out directory, rename and swap operations through the system calls and reports failures
 * as errno values. The OsCalls methods are virtual, so a subclass can replace single operations,
 * while system_os_calls hands out one shared instance of the real ones.
 */
#include "update/os_calls.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace talvorin::update {

int OsCalls::make_directory(int dir, const std::string& name, mode_t mode) {
  return ::mkdirat(dir, name.c_str(), mode) == 0 ? 0 : errno;
}

int OsCalls::rename(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

int OsCalls::exchange(int a_dir, const std::string& a, int b_dir, const std::string& b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  return ::renameat2(a_dir, a.c_str(), b_dir, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
  (void)a_dir, (void)a, (void)b_dir, (void)b;
  // Callers see the same answer as from a kernel without the call, so their fallback covers both.
  return ENOSYS;
#endif
}

OsCalls& system_os_calls() {
  static OsCalls calls;
  return calls;
}

std::string os_message(int error) { return std::system_category().message(error); }

int write_whole(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted call wrote nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write may take fewer bytes than asked: after 4 of 10, the loop goes on with the last 6.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace talvorin::update
