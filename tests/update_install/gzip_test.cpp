/*
 * Tests reading gzip data in two ways: GzipReader, which fills a buffer of the caller's on demand,
 * and InflateAhead, whose own thread unpacks blocks in advance. Input comes from the real gzip
 * program, run on generated text that is the same in every run, and is then joined, cut or
 * overwritten. In both readers an empty result means the end of the data, so a damaged archive has
 * to give an error instead, or it would pass for a short one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/update_install/fixtures.hpp"
#include "update/gzip_reader.hpp"
#include "update/inflate_ahead.hpp"

namespace talvorin::update {
namespace {

using namespace testing;

// Bytes that compress, but not to nothing, so that a member spans many
// deflate blocks.
std::string sample_text(std::size_t size, std::uint32_t seed) {
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    seed = seed * 1664525u + 1013904223u;
    text += "line " + std::to_string(seed % 100000) + (seed % 7 ? " of the bundle\n" : "\n");
  }
  // The loop may overshoot within its last line; the cut gives exactly the size asked for.
  text.resize(size);
  return text;
}

// gzip(1) output for `text`.
std::vector<std::uint8_t> gzip_member(const TempDir& dir, const std::string& text) {
  // Each call reuses the same two file names, so calls sharing a directory must follow one
  // another. Earlier results are not affected, since the bytes are returned.
  write_text(dir / "plain", text);
  run("gzip -c -6 " + quote(dir / "plain") + " > " + quote(dir / "plain.gz"));
  return read_bytes(dir / "plain.gz");
}

// The first argument is taken by value, so the caller's member stays unchanged and can be used in
// further cases.
std::vector<std::uint8_t> joined(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Everything a reader gives, in pieces of `piece` bytes; the error text when
// it fails.
Result<std::string> read_all(std::span<const std::uint8_t> compressed, std::size_t piece) {
  GzipReader reader(compressed);
  std::string out;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    auto got = reader.read(buffer);
    if (!got) return got.error();
    // Zero bytes mark the end of all members, not of one. A failure drops what was read so far and
    // returns the error alone.
    if (*got == 0) return out;
    out.append(buffer.begin(), buffer.begin() + static_cast<long>(*got));
  }
}

TEST(gzip_reader, every_member_in_turn_whatever_the_piece_size) {
  TempDir dir;
  const std::string first = sample_text(300000, 1), second = sample_text(70000, 2);
  const auto one = gzip_member(dir, first);
  const auto both = joined(one, gzip_member(dir, second));
  const std::vector<std::uint8_t> trailing = {'t', 'a', 'i', 'l', 0, 0};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> compressed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one member", one, first},
      {"two members", both, first + second},
      {"bytes after the last member", joined(both, trailing), first + second},
      {"an empty member", joined(gzip_member(dir, ""), one), first},
  };
  for (const auto& c : cases) {
    // Neither 7 nor 4093 divides 300000, so the boundary between the two members does not fall on
    // a multiple of the piece size. The largest piece exceeds the whole 370000 bytes.
    for (const std::size_t piece : {std::size_t{7}, std::size_t{4093}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto out = read_all(c.compressed, piece);
      ASSERT_TRUE(out.ok()) << out.error().message;
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long texts when they
      // differ.
      EXPECT_TRUE(*out == c.expected) << "got " << out->size() << " bytes";
    }
  }
}

TEST(gzip_reader, damage_is_an_error_with_a_clear_text) {
  TempDir dir;
  const auto good = gzip_member(dir, sample_text(200000, 3));
  auto bad_crc = good;
  // A gzip member ends in eight bytes, the CRC-32 and then the length, both lowest byte first.
  // This flips the CRC's lowest byte.
  bad_crc[bad_crc.size() - 8] ^= 0xff;  // the trailer's CRC-32
  auto bad_length = good;
  // Changes the highest byte of the length, so the trailer claims 2^24 bytes more than the 200000
  // that were packed.
  bad_length[bad_length.size() - 1] ^= 0x01;  // the trailer's length
  auto bad_data = good;
  // Offset 40 lies behind the header, which takes 16 bytes here: ten fixed ones and the stored
  // name "plain" with its zero byte. The damage therefore hits compressed data.
  std::fill(bad_data.begin() + 40, bad_data.begin() + 80, std::uint8_t{0xff});
  const std::vector<std::uint8_t> cut_in_data(good.begin(), good.begin() + 1000);
  // Five of the eight trailer bytes remain, so the data is complete but cannot be checked, which
  // has to fail like any other cut.
  const std::vector<std::uint8_t> cut_in_trailer(good.begin(), good.end() - 3);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> compressed;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "The update archive is not a gzip file"},
      {"not gzip", {'h', 'e', 'l', 'l', 'o'}, "The update archive is not a gzip file"},
      {"CRC-32", bad_crc, "The update archive's content does not match its gzip checksum"},
      {"length", bad_length, "The update archive's content does not match its gzip checksum"},
      {"cut in the data", cut_in_data, "The update archive ends before its compressed data does"},
      {"cut in the trailer", cut_in_trailer,
       "The update archive ends before its compressed data does"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = read_all(c.compressed, 65536);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, c.message);
  }
  // Found by fuzzing: the decoder fails with its input position moved before
  // the start of the file.
  const std::vector<std::uint8_t> lookback_before_start = {
      0x1f, 0x8b, 0x08, 0x00, 0x90, 0xa4, 0x27, 0x77, 0xaf, 0x1d, 0x33, 0x83, 0x43, 0x02,
      0x49, 0x5a, 0xe0, 0x8a, 0x01, 0x2e, 0x01, 0x7b, 0xa3, 0xa8, 0x00, 0x00, 0x00};
  // The smallest and a large buffer have to give the same error, whatever the decoder has handed
  // out by then.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{65536}}) {
    auto out = read_all(lookback_before_start, piece);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, "The update archive's compressed data is damaged (error -3)");
  }
  auto damaged = read_all(bad_data, 65536);
  ASSERT_FALSE(damaged.ok()) << "overwritten deflate data was read without complaint";
  EXPECT_TRUE(
      damaged.error().message.starts_with("The update archive's compressed data is damaged"))
      << damaged.error().message;
}

// More data than the read-ahead holds at once, so that its thread has to wait
// for blocks to come back.
TEST(inflate_ahead, hands_out_every_block_in_order_and_then_the_end) {
  TempDir dir;
  // Three times what all blocks hold together, so the thread cannot finish until this loop has
  // taken blocks from it.
  const std::string text = sample_text(InflateAhead::kBlocks * InflateAhead::kBlockBytes * 3, 4);
  const auto compressed = gzip_member(dir, text);
  InflateAhead ahead(compressed);
  std::string out;
  for (;;) {
    auto block = ahead.next();
    ASSERT_TRUE(block.ok()) << block.error().message;
    if (block->empty()) break;
    out.append(block->begin(), block->end());
  }
  EXPECT_TRUE(out == text) << "got " << out.size() << " of " << text.size() << " bytes";
  // Asking again after the end must neither block nor fail.
  auto after = ahead.next();
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty()) << "the end is repeated";
}

TEST(inflate_ahead, an_error_comes_after_the_blocks_before_it) {
  TempDir dir;
  const std::string text = sample_text(InflateAhead::kBlockBytes * 4, 5);
  const auto good = gzip_member(dir, text);
  // Only trailer bytes are missing, so all of the text can still be unpacked. That is why the
  // count at the end must equal the full size, even though the stream ends in an error.
  const std::vector<std::uint8_t> cut(good.begin(), good.end() - 3);
  InflateAhead ahead(cut);
  std::size_t received = 0;
  for (;;) {
    auto block = ahead.next();
    if (!block) {
      EXPECT_EQ(block.error().message, "The update archive ends before its compressed data does");
      break;
    }
    // An empty block would mean a regular end, and carrying on would repeat it forever, so the
    // test stops here.
    ASSERT_FALSE(block->empty()) << "a cut stream ended without an error";
    received += block->size();
  }
  EXPECT_EQ(received, text.size()) << "the data before the damage is handed out first";
}

TEST(inflate_ahead, stopping_early_ends_its_thread) {
  TempDir dir;
  const auto compressed = gzip_member(dir, sample_text(InflateAhead::kBlockBytes * 40, 6));
  // At most 3 of the 40 blocks are taken, so each reader is dropped with most of its data unread,
  // including one that was never asked for a block.
  for (const int taken : {0, 1, 3}) {
    SCOPED_TRACE(taken);
    // Destroyed while its thread waits for a free block or is inflating: the
    // destructor must neither hang nor leave the thread running.
    InflateAhead ahead(compressed);
    for (int i = 0; i < taken; ++i) ASSERT_TRUE(ahead.next().ok());
  }
}

}  // namespace
}  // namespace talvorin::update
