#pragma once
// Start-up steps, for finding what a slow or large start costs. Each step is
// written once, the first time it is reached, through GLib's debug log in the
// domain "talvorin-startup", with the monotonic clock and the process's
// resident memory at that moment:
//
//   G_MESSAGES_DEBUG=talvorin-startup talvorin
//   ... talvorin-startup-DEBUG: ...: step=window-shown mono_us=1234567890 rss_kib=34567
//
// Unless that domain is asked for, a step costs one check of a flag.

namespace talvorin::startup_trace {

// `name` must live as long as the program (a literal).
void step(const char* name);

}  // namespace talvorin::startup_trace
