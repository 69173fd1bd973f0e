#include "host/startup_trace.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>

namespace talvorin::startup_trace {
namespace {

constexpr const char* kDomain = "talvorin-startup";

// Resident pages of this process, in KiB; -1 where the system does not say.
long resident_kib() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return -1;
  long total = 0;
  long resident = -1;
  if (std::fscanf(statm, "%ld %ld", &total, &resident) != 2) resident = -1;
  std::fclose(statm);
  return resident < 0 ? -1 : resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

void step(const char* name) {
  // Decided once: whether the domain is wanted does not change while we run.
  static const bool wanted = !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, kDomain);
  if (!wanted) return;
  static std::mutex mutex;
  static std::set<std::string_view> reached;
  {
    std::lock_guard lock(mutex);
    if (!reached.insert(name).second) return;
  }
  const gint64 now = g_get_monotonic_time();
  g_log(kDomain, G_LOG_LEVEL_DEBUG, "step=%s mono_us=%" G_GINT64_FORMAT " rss_kib=%ld", name, now,
        resident_kib());
}

}  // namespace talvorin::startup_trace
