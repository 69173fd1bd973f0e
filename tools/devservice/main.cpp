// talvorin-devservice: runs the local stand-in of the generation service
// until SIGINT or SIGTERM.

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devservice/core.hpp"
#include "tools/devservice/server.hpp"

namespace {

using talvorin::devservice::CoreOptions;
using talvorin::devservice::ServerOptions;

// Printed to standard output for --help and to standard error after a bad command line. The
// defaults quoted here are plain text: the delays repeat GenerationSettings and the password
// repeats parse(), so a changed default has to be changed here too.
constexpr std::string_view kUsage =
    "usage: talvorin-devservice --data-dir DIR [options]\n"
    "  --data-dir DIR         where accounts, tasks and media are kept (required)\n"
    "  --host HOST            address to listen on (default 127.0.0.1)\n"
    "  --port N               port to listen on; 0 picks a free one (default 0)\n"
    "  --public-url URL       origin for media addresses (default: the request's Host)\n"
    "  --demo-password TEXT   password of the demo accounts made in a new data directory\n"
    "                         (default talvorin-demo)\n"
    "  --frame-delay-ms N     time a first frame takes (default 3000)\n"
    "  --video-delay-ms N     time a video takes (default 6000)\n"
    "  --answer-delay-ms N    delay every API answer by N ms (default 0)\n"
    "  --fail-frame MESSAGE   first frames fail with MESSAGE\n"
    "  --fail-video MESSAGE   videos fail with MESSAGE\n"
    "  --cancel-frame         first frames end cancelled\n"
    "  --cancel-video         videos end cancelled\n"
    "  --no-refund            failed or cancelled frames and videos keep the points they\n"
    "                         charged\n"
    "  --fail-every K         every K-th paid step (frame or video, over all accounts)\n"
    "                         fails with \"生成失败 (第 n 个任务)\"; 0: none (default 0)\n"
    "  --busy-after N         answer 429 with Retry-After: 1 to API requests beyond N\n"
    "                         at once; 0: no limit (default 0)\n"
    "  --sample-video FILE    WebM clip that finished tasks serve (a large one:\n"
    "                         tools/devservice/make-sample-video)\n"
    "  --expire-links-after-use\n"
    "                         a download link serves one transfer, then answers 403; a\n"
    "                         transfer counts once its answer has started, even if cut\n"
    "  --expire-links-after SECONDS\n"
    "                         download links answer 403 SECONDS (decimals allowed) after\n"
    "                         they were issued\n"
    "  --cut-transfer-after BYTES\n"
    "                         close the connection after BYTES bytes of every download\n"
    "                         link's answer; a Range request resumes from there\n"
    "  --no-control           disable the loopback-only /_control/ endpoints\n";

// Gathers one command line for two consumers: main hands `core` to Core::open and `server` to the
// Server constructor.
struct Options {
  CoreOptions core;
  ServerOptions server;
};

// Accepts zero and up. std::stoi throws when there are no digits or the value overflows an int,
// and both end as no value. It also stops quietly at the first non-digit, so `used` is compared
// with the length: "12ms" uses 2 of 4 characters and is refused.
std::optional<int> parse_int(const std::string& text) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size() && value >= 0) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Unlike parse_int this refuses zero and covers the full 64-bit range. std::from_chars skips no
// spaces and takes no sign here, reports overflow as an error, and leaves `end` at the first
// unread character, which has to be the end of the text.
std::optional<std::uint64_t> parse_count(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// A positive number of seconds, to the millisecond, as milliseconds.
std::optional<int> parse_seconds(const std::string& text) {
  // Six whole digits at most keep the result inside a 32-bit int: 999999.999 seconds is 999999999
  // ms. Signs, exponents and a bare "." never reach std::stod.
  static const std::regex pattern("[0-9]{1,6}(\\.[0-9]{1,3})?");
  if (!std::regex_match(text, pattern)) return std::nullopt;
  // Rounds rather than truncates, because decimal fractions are inexact in binary: "1.005" times
  // 1000 lands just below 1005 and would lose a millisecond.
  const auto ms = std::llround(std::stod(text) * 1000);
  // "0" and "0.000" match the pattern, but 0 in LinkExpiry::after_ms means that links never
  // expire.
  if (ms <= 0) return std::nullopt;
  return static_cast<int>(ms);
}

// Returns the options, or an error text for the standard error stream.
std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
  Options options;
  // The clip's path is a macro that the build has to define; --sample-video replaces it.
  options.core.sample_video = TALVORIN_DEVSERVICE_SAMPLE_VIDEO;
  options.core.demo_password = "talvorin-demo";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Consumes the next argument by advancing the loop's own index, so the loop doesn't read it
    // again as a flag. It is taken as it stands, even if it begins with dashes.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // Writes the target only when the value parses, so a default is never half replaced.
    auto number = [&](int& target) {
      const auto text = value();
      const auto parsed = text ? parse_int(*text) : std::nullopt;
      if (parsed) target = *parsed;
      return parsed.has_value();
    };
    // Generic because the targets are both strings and filesystem paths. An empty argument counts
    // as given; options that can't be empty check that themselves.
    auto text = [&](auto& target) {
      const auto given = value();
      if (given) target = *given;
      return given.has_value();
    };
    bool ok = true;
    if (flag == "--data-dir") {
      ok = text(options.core.data_dir);
    } else if (flag == "--host") {
      ok = text(options.server.host);
    } else if (flag == "--port") {
      // parse_int already rules out negatives, so only the upper bound is left to check. Port 0
      // passes and asks for a free port.
      ok = number(options.server.port) && options.server.port <= 65535;
    } else if (flag == "--public-url") {
      ok = text(options.server.public_url);
    } else if (flag == "--demo-password") {
      ok = text(options.core.demo_password) && !options.core.demo_password.empty();
    } else if (flag == "--frame-delay-ms") {
      ok = number(options.core.generation.frame_delay_ms);
    } else if (flag == "--video-delay-ms") {
      ok = number(options.core.generation.video_delay_ms);
    } else if (flag == "--answer-delay-ms") {
      ok = number(options.server.faults.delay_ms);
    } else if (flag == "--fail-frame") {
      ok = text(options.core.generation.fail_frame);
    } else if (flag == "--fail-video") {
      ok = text(options.core.generation.fail_video);
    } else if (flag == "--cancel-frame") {
      options.core.generation.cancel_frame = true;
    } else if (flag == "--cancel-video") {
      options.core.generation.cancel_video = true;
    } else if (flag == "--no-refund") {
      options.core.generation.no_refund = true;
    } else if (flag == "--fail-every") {
      ok = number(options.core.generation.fail_every);
    } else if (flag == "--busy-after") {
      ok = number(options.server.faults.busy_after);
    } else if (flag == "--sample-video") {
      ok = text(options.core.sample_video);
    } else if (flag == "--expire-links-after-use") {
      options.core.links.after_use = true;
    } else if (flag == "--expire-links-after") {
      const auto given = value();
      const auto ms = given ? parse_seconds(*given) : std::nullopt;
      if (ms) options.core.links.after_ms = *ms;
      ok = ms.has_value();
    } else if (flag == "--cut-transfer-after") {
      const auto given = value();
      const auto bytes = given ? parse_count(*given) : std::nullopt;
      if (bytes) options.server.cut_transfer_after = *bytes;
      ok = bytes.has_value();
    } else if (flag == "--no-control") {
      options.server.control = false;
    } else {
      error = "unknown option " + flag;
      return std::nullopt;
    }
    if (!ok) {
      error = "option " + flag + " needs a valid value";
      return std::nullopt;
    }
  }
  // Tested after the loop so that options can come in any order; it also catches an explicitly
  // empty directory.
  if (options.core.data_dir.empty()) {
    error = "--data-dir is required";
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Looked for before parsing, so help is printed even when other arguments are wrong or
  // --data-dir is absent.
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  std::string error;
  auto options = parse(args, error);
  if (!options) {
    std::cerr << "talvorin-devservice: " << error << "\n" << kUsage;
    // Status 2 marks a bad command line; failures to open the data or start listening return 1.
    return 2;
  }

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit this mask from their creator. A signal that arrives during startup stays
  // pending, and sigwait then returns at once.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto core = talvorin::devservice::Core::open(options->core);
  if (!core) {
    std::cerr << "talvorin-devservice: " << core.error().message << "\n";
    return 1;
  }
  // Works on the Core that `core` owns. Declared after it, the server is destroyed first, so the
  // Core outlives it on every return path.
  talvorin::devservice::Server server(**core, options->server);
  // Yields the port actually bound, which differs from the option when that was 0; the line
  // printed below tells callers where to connect.
  auto port = server.start();
  if (!port) {
    std::cerr << "talvorin-devservice: " << port.error().message << "\n";
    return 1;
  }
  std::cout << "talvorin-devservice listening on http://" << options->server.host << ":" << *port
            << "\n";
  for (const auto& account : (*core)->demo_accounts()) {
    std::cout << "demo account: " << account.account << " / " << options->core.demo_password << " ("
              << account.ai_points << " AI points)\n";
  }
  // Output to a pipe is buffered, and main is about to block: without the flush, a script waiting
  // for the address might see nothing.
  std::cout << std::flush;

  int received = 0;
  // Blocks the main thread until either signal arrives; both lead to the same orderly stop, so
  // `received` isn't examined.
  sigwait(&stop_signals, &received);
  server.stop();
  return 0;
}
