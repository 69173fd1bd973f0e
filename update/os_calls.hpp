#pragma once
// The file-system calls that replace a bundle, behind one seam so that a test
// can make any of them fail and check that nothing is lost. Every call answers
// 0 or the errno value of its failure.

#include <filesystem>
#include <string>
#include <string_view>

namespace talvorin::update {

class OsCalls {
 public:
  virtual ~OsCalls() = default;
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Swaps two existing paths in one step. EINVAL or ENOSYS when the system or
  // file system cannot, so that the caller falls back to renames.
  virtual int exchange(const std::filesystem::path& a, const std::filesystem::path& b);
  virtual int remove_all(const std::filesystem::path& path);
  // Creates `dir`/`prefix` followed by six random letters and digits.
  virtual int make_temp_dir(const std::filesystem::path& dir, std::string_view prefix,
                            std::filesystem::path& created);
};

OsCalls& system_os_calls();

std::string os_message(int error);

}  // namespace talvorin::update
