#pragma once
// A benchmark's own temporary directory, removed with everything in it when
// the benchmark ends, by an error too.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "bench/common/measure.hpp"

namespace talvorin::bench {

class WorkDir {
 public:
  explicit WorkDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
  }
  ~WorkDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace talvorin::bench
