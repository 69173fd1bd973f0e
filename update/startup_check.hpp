#pragma once
// Whether an unpacked bundle's program can start on this system, asked before
// the bundle is put in place: a release that links one more library than the
// system has would otherwise fail silently at the next start, with the
// working bundle already gone.

#include <chrono>
#include <string_view>

#include "support/result.hpp"

namespace talvorin::update {

// The argument that makes the program check that it can start here, without a
// window or a display: status 0 when it can.
inline constexpr std::string_view kCheckRuntimeArgument = "--check-runtime";

inline constexpr std::chrono::seconds kStartupCheckLimit{30};

// Runs Contents/MacOS/talvorin of the bundle open as `bundle` with
// kCheckRuntimeArgument, reached through the descriptor so that no renamed
// path can put another program in its place. A failure names what is missing
// where the loader says so, with its Debian package when the bundle's
// Contents/Resources/runtime-packages lists it.
Result<void> check_startup(int bundle, std::chrono::milliseconds limit = kStartupCheckLimit);

}  // namespace talvorin::update
