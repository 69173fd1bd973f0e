#include "update/os_calls.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace talvorin::update {

int OsCalls::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int OsCalls::exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
  (void)a;
  (void)b;
  return ENOSYS;
#endif
}

int OsCalls::remove_all(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return error.value();
}

int OsCalls::make_temp_dir(const std::filesystem::path& dir, std::string_view prefix,
                           std::filesystem::path& created) {
  std::string pattern = (dir / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return errno;
  created = pattern;
  return 0;
}

OsCalls& system_os_calls() {
  static OsCalls calls;
  return calls;
}

std::string os_message(int error) { return std::system_category().message(error); }

}  // namespace talvorin::update
