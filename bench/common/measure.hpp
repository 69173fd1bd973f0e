#pragma once
// What the benchmarks that race a reference tool share: failing loudly,
// running the tool, and the statistics of their rounds.

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvorin::bench {

using Clock = std::chrono::steady_clock;

inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

inline double seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Runs `argv` to its end; true when it exited with status 0. With `output`,
// its standard output is kept there.
inline bool spawn(const std::vector<std::string>& argv, std::string* output = nullptr) {
  std::vector<gchar*> args;
  for (const auto& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  GError* error = nullptr;
  gint status = 0;
  gchar* out = nullptr;
  const bool spawned = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                    nullptr, output ? &out : nullptr, nullptr, &status, &error);
  if (error) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), error->message);
    g_error_free(error);
  }
  if (output) *output = out ? out : "";
  g_free(out);
  return spawned && g_spawn_check_wait_status(status, nullptr);
}

// One measured round of both sides: odd rounds run ours first, even rounds the
// reference, so that neither always follows the other's writes.
template <class Ours, class Reference>
void alternate(int round, Ours&& ours, Reference&& reference) {
  if (round % 2) {
    ours();
    reference();
  } else {
    reference();
    ours();
  }
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace talvorin::bench
