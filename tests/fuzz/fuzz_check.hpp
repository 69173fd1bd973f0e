#pragma once
// A property that a fuzz target found broken must end the process: libFuzzer
// then keeps the input, and the regression runner fails.

#include <cstdio>
#include <cstdlib>

namespace talvorin::fuzz {

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

}  // namespace talvorin::fuzz
