#pragma once
// Semantic versions (2.0.0) and the order the updater ranks releases by. Unlike the
// usual precedence, build metadata takes part: it breaks a tie after everything else.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace talvorin::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build-metadata identifiers

  std::string to_string() const;
};

// Parses after removing every leading "v"; the failure explains what is wrong.
Result<Version> parse_version(std::string_view text);

std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace talvorin::update
