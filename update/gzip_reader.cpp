#include "update/gzip_reader.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>
#include <string>

namespace talvorin::update {
namespace {

constexpr std::uint8_t kMagic[2] = {0x1f, 0x8b};

bool starts_member(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == kMagic[0] && bytes[1] == kMagic[1];
}

Error inflate_error(int status) {
  switch (status) {
    case ISAL_INVALID_WRAPPER:
    case ISAL_UNSUPPORTED_METHOD:
      return fail("The update archive is not a gzip file");
    case ISAL_INCORRECT_CHECKSUM:
      return fail("The update archive's content does not match its gzip checksum");
    default:
      return fail("The update archive's compressed data is damaged (error " +
                  std::to_string(status) + ")");
  }
}

}  // namespace

GzipReader::GzipReader(std::span<const std::uint8_t> compressed)
    : input_(compressed), rest_(compressed), state_(std::make_unique<inflate_state>()) {}

GzipReader::~GzipReader() = default;

Result<std::size_t> GzipReader::read(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size() && !ended_) {
    if (!in_member_) {
      if (!starts_member(rest_)) {
        if (!started_) return fail("The update archive is not a gzip file");
        ended_ = true;
        break;
      }
      isal_inflate_init(state_.get());
      state_->crc_flag = ISAL_GZIP;
      in_member_ = true;
      started_ = true;
    }
    inflate_state& state = *state_;
    // Both counts are 32-bit; a larger buffer is simply taken in turns.
    constexpr std::size_t kMaxStep = std::numeric_limits<std::uint32_t>::max();
    const std::size_t in_step = std::min(rest_.size(), kMaxStep);
    state.next_in = const_cast<std::uint8_t*>(rest_.data());
    state.avail_in = static_cast<std::uint32_t>(in_step);
    state.next_out = out.data() + filled;
    state.avail_out = static_cast<std::uint32_t>(std::min(out.size() - filled, kMaxStep));
    const std::uint32_t out_before = state.avail_out;
    const int status = isal_inflate(&state);
    // After an error the decoder's input position means nothing.
    if (status != ISAL_DECOMP_OK) return inflate_error(status);
    // At the end of a member the decoder hands back the bytes it had read
    // ahead, which may lie before this call's input: the position comes from
    // where its input now starts, within the whole file.
    const auto start = reinterpret_cast<std::uintptr_t>(input_.data());
    const auto now = reinterpret_cast<std::uintptr_t>(state.next_in);
    if (now < start || now - start > input_.size()) return inflate_error(ISAL_INVALID_BLOCK);
    rest_ = input_.subspan(now - start);
    filled += out_before - state.avail_out;
    if (state.block_state == ISAL_BLOCK_FINISH) {
      in_member_ = false;  // another member, or the end: the next turn tells
    } else if (rest_.empty() && state.avail_out > 0) {
      return fail("The update archive ends before its compressed data does");
    }
  }
  return filled;
}

}  // namespace talvorin::update
