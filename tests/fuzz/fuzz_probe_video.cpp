// The video prober over bytes in memory. Whatever the bytes, the answer is
// facts that agree with how the bytes begin, or the usual refusal naming the
// file; and the same bytes give the same answer under any name.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "library/probe.hpp"
#include "tests/fuzz/fuzz_check.hpp"

using talvorin::fuzz::require;
namespace library = talvorin::library;

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kName = "clip.mp4";
// A name that holds a place of the message must come out as it is written.
constexpr std::string_view kOddName = "{detail} clip {file}.mp4";

// What every refusal for `name` starts with: the message up to its detail.
std::string refusal_start(std::string_view name) {
  const std::string_view message = library::kUnreadableVideo;
  std::string start(message.substr(0, message.find("{detail}")));
  return start.replace(start.find("{file}"), std::string_view("{file}").size(), name);
}

bool holds_at(Bytes bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() &&
         std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

void check_facts(Bytes bytes, const library::VideoFacts& facts) {
  require(facts.size == bytes.size(), "the size read is not the size of the bytes");
  const std::string_view extension = library::extension_for(facts);
  require(!extension.empty(), "a video read has no file-name extension");
  switch (facts.container) {
    case library::Container::mp4: {
      require(holds_at(bytes, 4, "ftyp"), "bytes without a leading file type box read as MP4");
      // The brand is the first word of the file type box's payload, which
      // follows a 64-bit size when the 32-bit one is 1.
      const std::size_t header = holds_at(bytes, 0, std::string_view("\0\0\0\1", 4)) ? 16 : 8;
      require(holds_at(bytes, header, facts.brand) && facts.brand.size() == 4,
              "the MP4 brand is not the file type box's major brand");
      require(extension == "mp4" || extension == "mov", "an MP4 file has a foreign extension");
      break;
    }
    case library::Container::webm:
    case library::Container::matroska: {
      require(holds_at(bytes, 0, "\x1A\x45\xDF\xA3"),
              "bytes without an EBML header read as WebM or Matroska");
      const bool webm = facts.container == library::Container::webm;
      require(facts.brand == (webm ? "webm" : "matroska"),
              "the document type does not match the container");
      require(extension == (webm ? "webm" : "mkv"), "an EBML file has a foreign extension");
      break;
    }
    default:
      require(false, "a video read as no known container");
  }
  require(!facts.duration || facts.duration->count() >= 0, "a duration is negative");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, size);
  const auto read = library::probe_video(bytes, kName);
  const auto again = library::probe_video(bytes, kOddName);
  require(read.ok() == again.ok(), "the same bytes were read once and refused once");
  if (read) {
    check_facts(bytes, *read);
    require(*read == *again, "the same bytes gave different facts");
    return 0;
  }
  const std::string start = refusal_start(kName), odd_start = refusal_start(kOddName);
  const std::string& message = read.error().message;
  const std::string& odd_message = again.error().message;
  require(message.starts_with(start) && odd_message.starts_with(odd_start),
          "a refusal does not start with the usual words and the file's name");
  require(message.size() > start.size(), "a refusal does not say what could not be read");
  require(message.substr(start.size()) == odd_message.substr(odd_start.size()),
          "the same bytes were refused for different reasons");
  return 0;
}
