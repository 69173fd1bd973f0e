#pragma once
// The entry point the loopback benchmarks share: no proxy for loopback,
// whatever the environment names (for us and for curl), the size in MiB and
// the number of rounds from the arguments, and an error printed, not thrown.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "bench/common/measure.hpp"

namespace talvorin::bench {

template <typename Bench>
int run_loopback_bench(int argc, char** argv, const std::string& usage, Bench bench) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  try {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 200;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    check(mib > 0 && runs > 0, "usage: " + usage);
    return bench(mib, runs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench: %s\n", error.what());
    return 1;
  }
}

}  // namespace talvorin::bench
