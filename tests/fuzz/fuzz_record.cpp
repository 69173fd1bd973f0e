// The record reader over any bytes a record file may hold, planted ones
// included. It answers a record or a refusal and never recurses into what it
// reads; a record it answers writes out within the bounds and reads back the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "library/record.hpp"
#include "tests/fuzz/fuzz_check.hpp"

using talvorin::fuzz::require;
namespace library = talvorin::library;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto record = library::parse_record(text)) {
    auto written = library::record_text(*record);
    require(written.ok(), "a record that was read cannot be written");
    auto again = library::parse_record(*written);
    require(again.ok(), "a written record does not read back");
    const auto rewritten = library::record_text(*again);
    require(rewritten.ok() && *rewritten == *written,
            "a record changes when written a second time");
    require(again->task_id == record->task_id && again->account == record->account,
            "the task or the account changed on the way");
  }

  // The same bytes as a brief the page passes.
  if (auto brief = library::brief_to_keep(text, "fuzz")) {
    require(brief->size() <= library::kMaxBriefBytes, "a kept brief is over its bound");
    require(*brief == "null" || library::parse_record(R"({"taskId":"t","videoFile":"v.mp4",)"
                                                      R"("state":"kept","brief":)" +
                                                      *brief + "}")
                                    .ok(),
            "a kept brief does not read back inside a record");
  }
  return 0;
}
