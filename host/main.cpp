#include <unistd.h>

#include <iostream>
#include <string_view>

#include "host/config.hpp"
#include "host/run.hpp"
#include "update/elevate.hpp"
#include "update/platform.hpp"
#include "update/privileged.hpp"

namespace {

// pkexec starts the installed program as root to install an update whose
// bundle the user may not replace; it reads the request on standard input.
int install_privileged() {
  using namespace talvorin;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == talvorin::update::kPrivilegedInstallArgument) {
    return install_privileged();
  }
  return talvorin::run(argc, argv);
}
