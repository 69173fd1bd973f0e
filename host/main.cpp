#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "host/asset_table.hpp"
#include "host/bridge/gtk/bridge_glue.hpp"
#include "host/config.hpp"
#include "host/run.hpp"
#include "host/startup_trace.hpp"
#include "update/elevate.hpp"
#include "update/package_install.hpp"
#include "update/platform.hpp"
#include "update/privileged.hpp"
#include "update/startup_check.hpp"

namespace {

using namespace talvorin;

// The bundle that the privileged installer was started from.
Result<std::filesystem::path> own_bundle() {
  auto executable = update::running_executable();
  if (!executable) return executable.error();
  return update::install_location(*executable);
}

// pkexec starts the installed program as root to install an update whose
// bundle the user may not replace; it reads the request on standard input.
int install_privileged() {
  auto bundle = own_bundle();
  if (!bundle) {
    std::cout << bundle.error().message << std::endl;
    return update::kPrivilegedFailed;
  }
  const auto installed = update::run_privileged_install(
      STDIN_FILENO, {config::kUpdatePubkey, config::kVersion, *bundle});
  if (installed) return 0;
  std::cout << installed.error().message << std::endl;
  return update::kPrivilegedFailed;
}

// The same for a package-managed installation: root verifies the package
// and has the system's package installer install its own copy.
int install_privileged_package() {
  // A caller that stops waiting must not end the installer before it has
  // removed its copy.
  std::signal(SIGPIPE, SIG_IGN);
  auto bundle = own_bundle();
  if (!bundle) {
    std::cout << bundle.error().message << std::endl;
    return update::kPrivilegedFailed;
  }
  const auto installer = update::system_package_installer();
  const auto failed = update::run_privileged_package_install(
      STDIN_FILENO, {config::kUpdatePubkey, config::kVersion, *bundle}, *installer);
  if (!failed) return 0;
  std::cout << failed->error.message << std::endl;
  return failed->no_installer ? update::kPrivilegedNoInstaller : update::kPrivilegedFailed;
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
    if (flag == update::kPrivilegedPackageArgument) return install_privileged_package();
    if (flag == update::kCheckRuntimeArgument) return check_runtime();
    if (flag == "--forget-sign-in") return forget_sign_in();
  }
  startup_trace::step("main");
  return run(argc, argv);
}
