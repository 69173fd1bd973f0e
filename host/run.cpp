#include "host/run.hpp"

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

#include "host/bridge/bridge_host.hpp"
#include "host/bridge/gtk/bridge_glue.hpp"
#include "host/bridge/gtk/spoken_notices.hpp"
#include "host/bridge/gtk/window_attention.hpp"
#include "host/config.hpp"
#include "host/groups/accessibility.hpp"
#include "host/groups/clipboard_manager.hpp"
#include "host/groups/credentials.hpp"
#include "host/groups/library.hpp"
#include "host/groups/notification.hpp"
#include "host/groups/process.hpp"
#include "host/groups/resources.hpp"
#include "host/groups/shell.hpp"
#include "host/groups/updater.hpp"
#include "host/gtk/app_window.hpp"
#include "host/host_context.hpp"
#include "update/platform.hpp"
#include "update/settings.hpp"

namespace talvorin {
namespace {

constexpr int kStartupFailure = 101;
constexpr size_t kContextStackBytes = 8 * 1024 * 1024;
// How long a quit waits for running host commands before it leaves them.
constexpr std::chrono::milliseconds kWorkerGrace{400};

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
  auto created = gtk::Application::create({.automation = automation_requested(argc, argv)});
  if (!created) fail_running(created.error());
  gtk::Application& application = **created;

  bridge::BridgeHost bridge_host([&application] { application.quit(); });

  auto context = build_context_on_large_stack();
  if (!context) {
    fail_startup("failed to create the compiled configuration: " + context.error().message);
  }
  const update::UpdaterSettings updater{
      .endpoints = context->update_endpoints,
      .pubkey = context->update_pubkey,
      .ca_bundle = context->update_ca_bundle,
  };
  if (auto valid = update::validate_settings(updater); !valid) fail_running(valid.error());

  // The stored token is read on a worker while the window is built; the page
  // script waits for it.
  bridge_host.credentials().attach_store_in_background(
      bridge::gtk::make_secret_service_store(bridge_host.workers().stop_token()),
      bridge_host.workers());
  bridge::gtk::WindowAttention attention(context->product_name);
  bridge::gtk::SpokenNotices notices;

  for (bridge::CommandGroup& group : std::array{
           groups::make_clipboard_manager_group(bridge::gtk::make_gtk_clipboard()),
           groups::make_shell_group(bridge::gtk::make_gio_url_opener()),
           groups::make_updater_group(
               updater, update::this_build(context->version, update::running_executable()),
               bridge_host.resources(), bridge_host.workers()),
           groups::make_process_group(bridge_host),
           groups::make_credentials_group(bridge_host.credentials(), bridge_host.workers()),
           groups::make_resources_group(bridge_host.resources()),
           groups::make_notification_group(attention),
           groups::make_accessibility_group(notices),
           groups::make_library_group(
               context->library_folder, bridge::gtk::make_desktop_file_manager(),
               bridge_host.workers(), config::kServiceUrl.starts_with("http://")),
       }) {
    bridge_host.register_group(std::move(group));
  }

  application.serve_bridge(bridge_host);
  application.follow_attention(attention);
  application.speak_notices(notices);
  const int loop_status = application.run(*context);
  const int status = bridge_host.exit_requested().value_or(loop_status);

  // Quitting while work runs: nothing reaches the page any more, queued work
  // is dropped and running work is stopped or, failing that, left behind. A
  // restart comes first: it waits for an installation to end, which stopping
  // the workers would cut short.
  bridge::gtk::close_main_deliveries();
  bridge::restart_if_requested(bridge_host, argc, argv);
  const bool workers_ended = bridge_host.workers().shutdown(kWorkerGrace);
  if (!workers_ended) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace talvorin
