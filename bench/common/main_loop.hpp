#pragma once
// A GLib main loop standing in for the program's, with two 16 ms timers that
// record how late they fire while the work under measurement runs: one at the
// priority of input, one at that of redrawing.

#include <gdk/gdk.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "bench/common/measure.hpp"

namespace talvorin::bench {

// One frame at 60 Hz, the period of the lateness probes.
inline constexpr guint kFrameMs = 16;

// Records how late a 16 ms timer fires on the main loop at one priority.
class LatenessProbe {
 public:
  explicit LatenessProbe(int priority)
      : id_(g_timeout_add_full(priority, kFrameMs, &LatenessProbe::tick, this, nullptr)) {}
  LatenessProbe(const LatenessProbe&) = delete;
  LatenessProbe& operator=(const LatenessProbe&) = delete;
  ~LatenessProbe() { g_source_remove(id_); }

  const std::vector<double>& lateness_ms() const { return lateness_ms_; }

 private:
  static gboolean tick(gpointer data) {
    auto& probe = *static_cast<LatenessProbe*>(data);
    // The timer's ready time is still the expiry that made it fire.
    const gint64 due = g_source_get_ready_time(g_main_current_source());
    probe.lateness_ms_.push_back(static_cast<double>(g_get_monotonic_time() - due) / 1000.0);
    return G_SOURCE_CONTINUE;
  }

  guint id_;
  std::vector<double> lateness_ms_;
};

struct Lateness {
  std::vector<double> input, redraw;
};

// Runs the main loop from `start`, which is called on it and is handed the
// function that ends the loop (to be called on the main loop); returns the
// time from `start` to that end, while the probes watch the loop.
inline double run_main_loop(const std::function<void(std::function<void()> finish)>& start,
                            Lateness& lateness) {
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                &g_main_loop_unref);
  Clock::time_point started, finished;
  LatenessProbe input(G_PRIORITY_DEFAULT);
  LatenessProbe redraw(GDK_PRIORITY_REDRAW);
  // Started from inside the loop: while the loop runs it owns the context, so
  // posts from other threads queue up as they do in the program.
  auto begin = [&] {
    started = Clock::now();
    start([&] {
      finished = Clock::now();
      g_main_loop_quit(loop.get());
    });
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<decltype(begin)*>(data))();
        return G_SOURCE_REMOVE;
      },
      &begin, nullptr);
  g_main_loop_run(loop.get());
  lateness.input.insert(lateness.input.end(), input.lateness_ms().begin(),
                        input.lateness_ms().end());
  lateness.redraw.insert(lateness.redraw.end(), redraw.lateness_ms().begin(),
                         redraw.lateness_ms().end());
  return seconds(finished - started);
}

inline void print_lateness(const char* label, const std::vector<double>& samples) {
  std::printf("%-42s max %6.2f ms, p99 %6.2f ms (%zu ticks)\n", label,
              samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end()),
              percentile(samples, 0.99), samples.size());
}

}  // namespace talvorin::bench
