#include <unistd.h>

#include <iostream>
#include <string_view>

#include "host/asset_table.hpp"
#include "host/bridge/gtk/bridge_glue.hpp"
#include "host/config.hpp"
#include "host/run.hpp"
#include "host/startup_trace.hpp"
#include "update/elevate.hpp"
#include "update/platform.hpp"
#include "update/privileged.hpp"
#include "update/startup_check.hpp"

namespace {

using namespace talvorin;

// pkexec starts the installed program as root to install an update whose
// bundle the user may not replace; it reads the request on standard input.
int install_privileged() {
  auto executable = update::running_executable();
  if (!executable) {
    std::cout << executable.error().message << std::endl;
    return 1;
  }
  auto bundle = update::install_location(*executable);
  if (!bundle) {
    std::cout << bundle.error().message << std::endl;
    return 1;
  }
  const auto installed = update::run_privileged_install(
      STDIN_FILENO, {config::kUpdatePubkey, config::kVersion, *bundle});
  if (installed) return 0;
  std::cout << installed.error().message << std::endl;
  return 1;
}

// Asked by install.sh and by the updater before a bundle is put in place,
// without a display. The dynamic loader has found every library once main
// runs; what is left to prove is the interface compiled into the program.
int check_runtime() {
  const Asset* page = embedded_assets().find("/index.html");
  if (!page || !AssetTable::content(*page)) {
    std::cerr << "the interface compiled into this program cannot be read" << std::endl;
    return 1;
  }
  return 0;
}

// Removes the saved sign-in from the keyring, for an uninstallation that
// takes the user's data along.
int forget_sign_in() {
  if (const auto removed = bridge::gtk::make_secret_service_store()->remove(); !removed) {
    std::cerr << removed.error().message << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string_view flag = argv[1];
    if (flag == update::kPrivilegedInstallArgument) return install_privileged();
    if (flag == update::kCheckRuntimeArgument) return check_runtime();
    if (flag == "--forget-sign-in") return forget_sign_in();
  }
  startup_trace::step("main");
  return run(argc, argv);
}
