#pragma once
// The file-system calls that replace a bundle, behind one seam so that a test
// can make any of them fail and check that nothing is lost. Each works below
// open directories and answers 0 or the errno value of its failure.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

namespace talvorin::update {

class OsCalls {
 public:
  virtual ~OsCalls() = default;
  virtual int make_directory(int dir, const std::string& name, mode_t mode);
  virtual int rename(int from_dir, const std::string& from, int to_dir, const std::string& to);
  // Swaps two existing entries in one step. EINVAL or ENOSYS when the system
  // or file system cannot, so that the caller falls back to renames.
  virtual int exchange(int a_dir, const std::string& a, int b_dir, const std::string& b);
};

OsCalls& system_os_calls();

std::string os_message(int error);

// Writes all of `bytes` to fd, again after an interrupted call: 0 or errno.
int write_whole(int fd, std::span<const std::uint8_t> bytes);

}  // namespace talvorin::update
