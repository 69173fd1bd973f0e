// The privileged installer's reading of a request, the one input that crosses
// from the user's processes to root. Whatever the bytes, the installer must
// refuse them without crashing: none can carry a signature by the key below,
// whose secret half exists nowhere.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_check.hpp"
#include "update/privileged.hpp"

using talvorin::fuzz::require;

namespace {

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
  const auto installed =
      talvorin::update::run_privileged_install(input, {kPubkey, "0.1.6", "/opt/Talvorin.app"});
  ::close(input);
  require(!installed.ok(), "an unsigned request was installed");
  require(!installed.error().message.empty(), "a refusal without a message");
  return 0;
}
