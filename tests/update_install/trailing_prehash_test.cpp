/*
 * Checks that a digest computed on a thread while a buffer is still growing equals one computed
 * over the finished buffer in a single call. The append helper plays the download: it announces a
 * reallocation before it happens, fills the buffer, then hands over the current pointer and size.
 * A second test drops the hasher without asking for a digest.
 */
#include "update/trailing_prehash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace talvorin::update {
namespace {

minisign::Prehash one_shot(const std::vector<std::uint8_t>& bytes) {
  minisign::Prehasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

// Appends `total` bytes in pieces of `piece`, as a download does: moving the
// buffer only after before_move() whenever it has to grow.
minisign::Prehash appended(std::size_t total, std::size_t piece, std::size_t reserve,
                           std::vector<std::uint8_t>& buffer) {
  TrailingPrehash prehash;
  buffer.reserve(reserve);
  std::uint32_t state = 7;
  while (buffer.size() < total) {
    // The last piece is cut to what is left: 300'001 bytes in pieces of 7 end with a round of 2.
    const std::size_t n = std::min(piece, total - buffer.size());
    // Once the spare capacity is short, push_back reallocates and frees memory the hashing thread
    // may still be reading. One call covers several reallocations within a piece, since no new
    // pointer is handed over until grew().
    if (buffer.capacity() - buffer.size() < n) prehash.before_move();
    for (std::size_t i = 0; i < n; ++i) {
      state = state * 1103515245u + 12345u;
      buffer.push_back(static_cast<std::uint8_t>(state >> 16));
    }
    prehash.grew(buffer.data(), buffer.size());
  }
  return prehash.finish();
}

TEST(trailing_prehash, digest_is_that_of_every_byte_whether_or_not_the_buffer_moved) {
  struct Case {
    const char* name;
    std::size_t total, piece, reserve;
  };
  const std::vector<Case> cases = {
      {"nothing", 0, 1000, 0},
      {"reserved for all of it", 5'000'000, 16384, 5'000'000},
      {"growing from nothing", 5'000'000, 16384, 0},
      {"outgrowing what was reserved", 5'000'000, 65536, 1'000'000},
      {"odd small pieces", 300'001, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer;
    const auto digest = appended(c.total, c.piece, c.reserve, buffer);
    ASSERT_EQ(buffer.size(), c.total);
    EXPECT_EQ(digest, one_shot(buffer));
  }
}

TEST(trailing_prehash, an_abandoned_download_ends_its_thread) {
  std::vector<std::uint8_t> buffer(8 << 20, 0x5a);
  // Nothing is asserted: the test passes by coming back from the destructor in each round. The
  // buffer is declared outside the loop so that it outlives the hasher reading it.
  for (const std::size_t handed : {std::size_t{0}, std::size_t{4096}, buffer.size()}) {
    SCOPED_TRACE(handed);
    // Destroyed without finish(), while the thread waits or is hashing.
    TrailingPrehash prehash;
    if (handed > 0) prehash.grew(buffer.data(), handed);
  }
}

}  // namespace
}  // namespace talvorin::update
