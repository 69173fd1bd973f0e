#include <unistd.h>

#include <iostream>
#include <string_view>

#include "host/config.hpp"
#include "host/run.hpp"
#include "update/elevate.hpp"
#include "update/privileged.hpp"

int main(int argc, char** argv) {
  // pkexec starts the installed program as root to install an update whose
  // bundle the user may not replace; it reads the request on standard input.
  if (argc == 2 && std::string_view(argv[1]) == talvorin::update::kPrivilegedInstallArgument) {
    const auto installed = talvorin::update::run_privileged_install(
        STDIN_FILENO, {talvorin::config::kUpdatePubkey, talvorin::config::kVersion});
    if (installed) return 0;
    std::cout << installed.error().message << std::endl;
    return 1;
  }
  return talvorin::run(argc, argv);
}
