// The privileged installer's reading of a request, the one input that crosses
// from the user's processes to root, in both its modes: a bundle's archive
// and a package. Whatever the bytes, the installer must refuse them without
// crashing and never hand a package on: none can carry a signature by the key
// below, whose secret half exists nowhere.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_check.hpp"
#include "update/privileged.hpp"

using talvorin::fuzz::require;

namespace {

class NoInstaller final : public talvorin::update::PackageInstallerSeam {
 public:
  bool available() override { return true; }
  std::optional<talvorin::update::PackageInstallFailure> install_package(
      const std::filesystem::path&, std::stop_token) override {
    require(false, "an unsigned package was handed to the package installer");
    return std::nullopt;
  }
};

constexpr const char* kPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjE1MkEyNDc1MENDREU0MwpSV1JEM3N4UVI2"
    "SlNJVmYrVUpJbHZ2dGk2NmNNUnpnNEd5bU9YdTgrb0hIRi9jOTAvREtlWFc1Wgo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int input = ::memfd_create("request", MFD_CLOEXEC);
  require(input >= 0, "memfd_create failed");
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::write(input, data + written, size - written);
    require(n > 0, "writing the request failed");
    written += static_cast<std::size_t>(n);
  }
  require(::lseek(input, 0, SEEK_SET) == 0, "rewinding the request failed");
  // The bundle the corpus names, so that inputs reach the signature check.
  const talvorin::update::PrivilegedConfig config{kPubkey, "0.1.6", "/opt/Talvorin.app",
                                                  "/nonexistent/talvorin-fuzz-copies"};
  const auto installed = talvorin::update::run_privileged_install(input, config);
  require(!installed.ok(), "an unsigned request was installed");
  require(!installed.error().message.empty(), "a refusal without a message");

  require(::lseek(input, 0, SEEK_SET) == 0, "rewinding the request failed");
  NoInstaller installer;
  const auto packaged = talvorin::update::run_privileged_package_install(input, config, installer);
  ::close(input);
  require(packaged.has_value(), "an unsigned package was installed");
  require(!packaged->error.message.empty(), "a refusal without a message");
  return 0;
}
