#include "host/run.hpp"

#include <pthread.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

#include "host/config.hpp"
#include "host/gtk/app_window.hpp"
#include "host/host_context.hpp"

namespace talvorin {
namespace {

constexpr int kStartupFailure = 101;
constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

[[noreturn]] void fail_startup(std::string_view message) {
  std::cerr << message << std::endl;
  std::exit(kStartupFailure);
}

[[noreturn]] void fail_running(const Error& error) {
  fail_startup("error while running the talvorin application: " + error.message);
}

// The compiled configuration is built on a thread of its own with a large
// stack, and nothing else runs until it is done.
Result<HostContext> build_context_on_large_stack() {
  struct Job {
    std::optional<Result<HostContext>> result;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int error = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        static_cast<Job*>(data)->result.emplace(build_host_context());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    fail_startup(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  }
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

bool automation_requested(int argc, char** argv) {
  if (!config::kAutomation) return false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") return true;
  }
  return false;
}

}  // namespace

int run(int argc, char** argv) {
  auto application = gtk::Application::create({.automation = automation_requested(argc, argv)});
  if (!application) fail_running(application.error());

  auto context = build_context_on_large_stack();
  if (!context) {
    fail_startup("failed to create the compiled configuration: " + context.error().message);
  }

  return (*application)->run(*context);
}

}  // namespace talvorin
