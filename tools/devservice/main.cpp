// talvorin-devservice: runs the local stand-in of the generation service
// until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devservice/core.hpp"
#include "tools/devservice/server.hpp"

namespace {

using talvorin::devservice::CoreOptions;
using talvorin::devservice::ServerOptions;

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
    "  --sample-video FILE    WebM clip that finished tasks serve\n"
    "  --no-control           disable the loopback-only /_control/ endpoints\n";

struct Options {
  CoreOptions core;
  ServerOptions server;
};

std::optional<int> parse_int(const std::string& text) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size() && value >= 0) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Returns the options, or an error text for the standard error stream.
std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
  Options options;
  options.core.sample_video = TALVORIN_DEVSERVICE_SAMPLE_VIDEO;
  options.core.demo_password = "talvorin-demo";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto number = [&](int& target) {
      const auto text = value();
      const auto parsed = text ? parse_int(*text) : std::nullopt;
      if (parsed) target = *parsed;
      return parsed.has_value();
    };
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
    } else if (flag == "--sample-video") {
      ok = text(options.core.sample_video);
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
  if (options.core.data_dir.empty()) {
    error = "--data-dir is required";
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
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
    return 2;
  }

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto core = talvorin::devservice::Core::open(options->core);
  if (!core) {
    std::cerr << "talvorin-devservice: " << core.error().message << "\n";
    return 1;
  }
  talvorin::devservice::Server server(**core, options->server);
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
  std::cout << std::flush;

  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop();
  return 0;
}
