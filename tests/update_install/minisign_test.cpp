/*
 * Checks minisign verification and strict base64 decoding with keys and signatures made at run
 * time. The fixture signs one small archive in both the prehashed and the legacy form. Many of the
 * bad inputs come from those good files: a helper decodes the outer base64, swaps one text line
 * and encodes the text again, so a case differs from a valid file in one known place. The tests
 * then compare exact error messages, which ties each rejection to the check meant to make it.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include "tests/update_install/fixtures.hpp"

namespace talvorin::update {
namespace {

using namespace testing;
namespace ms = minisign;

// Holds just for text that decodes: the expectation records a failure but does not stop, and the
// next line reads the bytes regardless.
std::string decode_text(const std::string& base64_text) {
  auto bytes = ms::decode_base64(base64_text);
  EXPECT_TRUE(bytes.ok());
  return {bytes->begin(), bytes->end()};
}

// Rewrites line `index` of the file carried by `base64_text`.
std::string with_line(const std::string& base64_text, std::size_t index, const std::string& line) {
  std::string text = decode_text(base64_text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A line counts once its newline is found, so a tail without one is dropped; the loop below
  // gives each line its newline back.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // at() throws when the file has fewer lines, so a wrong index ends the test instead of silently
  // changing nothing.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base64(out);
}

std::string line_of(const std::string& base64_text, std::size_t index) {
  std::string text = decode_text(base64_text);
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Re-encodes a payload line after changing its first two bytes.
std::string with_algorithm(const std::string& payload_line, const std::string& algorithm) {
  auto bytes = ms::decode_base64(payload_line);
  EXPECT_TRUE(bytes.ok());
  std::string raw(bytes->begin(), bytes->end());
  // With a two-letter algorithm the length stays the same, so the record can be refused for its
  // algorithm and not for its size.
  raw.replace(0, 2, algorithm);
  return base64(raw);
}

class MinisignTest : public ::testing::Test {
 protected:
  // The archive must be on disk before it is signed, and archive_ is read back from that file so
  // that the tests verify the very bytes the key signed.
  void SetUp() override {
    write_text(dir_ / "archive.tar.gz", "the archive's bytes \x01\x02\x03");
    archive_ = read_bytes(dir_ / "archive.tar.gz");
    prehashed_ = key_.sign(dir_ / "archive.tar.gz", false);
    legacy_ = key_.sign(dir_ / "archive.tar.gz", true);
  }
  TempDir dir_;
  MinisignKey key_;
  std::vector<std::uint8_t> archive_;
  std::string prehashed_;
  std::string legacy_;
};

TEST_F(MinisignTest, signatures_of_the_minisign_tool_verify_in_both_forms) {
  // The first two base64 characters hold the top 12 bits of the algorithm letters: "ED" is 0x45
  // 0x44, giving 17 and 20, or "RU"; "Ed" is 0x45 0x64, giving 17 and 22, or "RW".
  EXPECT_EQ(line_of(prehashed_, 1).substr(0, 2), "RU");
  EXPECT_EQ(line_of(legacy_, 1).substr(0, 2), "RW");
  for (const auto& signature : {prehashed_, legacy_}) {
    const auto result = ms::verify(archive_, key_.pubkey_base64(), signature);
    EXPECT_TRUE(result.ok()) << result.error().message;
  }
}

TEST_F(MinisignTest, failures_carry_their_exact_message) {
  MinisignKey other;
  const std::string pub = key_.pubkey_base64();
  auto tampered = archive_;
  tampered.back() ^= 1;
  const std::string comment_changed = with_line(prehashed_, 2, "trusted comment: other");
  // This global signature is well formed and by the same key, but was made for the legacy file, so
  // decoding accepts it and the signature check has to refuse it.
  const std::string global_changed = with_line(prehashed_, 3, line_of(legacy_, 3));
  const std::string key_line = line_of(pub, 1);
  const std::string sig_line = line_of(prehashed_, 1);
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the outer base64 decodes and the failure
  // comes at reading the result as text.
  const std::string non_utf8 = base64("untrusted comment: \xff\xfe\n" + key_line + "\n");

  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::vector<std::uint8_t> data;
    std::string message;
  };
  // The cuts keep whole groups of four characters, so base64 accepts them and the size check must
  // refuse: 40 characters of the key line give 30 bytes, not 42, and 84 of a signature line give
  // 63, not 64. Dropping two characters or adding a newline breaks the multiple of four instead.
  // In "ab!d" the symbol 33 is the code of "!", at offset 2.
  const std::vector<Case> cases = {
      {"another key", other.pubkey_base64(), prehashed_, archive_, std::string(ms::kWrongKey)},
      {"tampered archive, prehashed", pub, prehashed_, tampered,
       std::string(ms::kVerificationFailed)},
      {"tampered archive, legacy", pub, legacy_, tampered, std::string(ms::kVerificationFailed)},
      {"tampered trusted comment", pub, comment_changed, archive_,
       std::string(ms::kVerificationFailed)},
      {"global signature of another comment", pub, global_changed, archive_,
       std::string(ms::kVerificationFailed)},
      {"empty archive", pub, prehashed_, {}, std::string(ms::kVerificationFailed)},
      {"signature not padded", pub, prehashed_.substr(0, prehashed_.size() - 2), archive_,
       "Invalid input length"},
      {"signature with a stray symbol", pub, "ab!d", archive_, "Invalid symbol 33, offset 2."},
      {"key with whitespace", pub + "\n", prehashed_, archive_, "Invalid input length"},
      {"key with bad padding", "ab=d", prehashed_, archive_, "Invalid padding"},
      {"key line too short", with_line(pub, 1, key_line.substr(0, 40)), prehashed_, archive_,
       std::string(ms::kInvalidEncoding)},
      {"key without key line", base64("untrusted comment: x\n"), prehashed_, archive_,
       std::string(ms::kInvalidEncoding)},
      {"unknown key algorithm", with_line(pub, 1, with_algorithm(key_line, "Ex")), prehashed_,
       archive_, std::string(ms::kUnsupportedAlgorithm)},
      {"unknown signature algorithm", pub, with_line(prehashed_, 1, with_algorithm(sig_line, "ed")),
       archive_, std::string(ms::kUnsupportedAlgorithm)},
      {"signature line of a key's length", pub, with_line(prehashed_, 1, key_line), archive_,
       std::string(ms::kInvalidEncoding)},
      {"third line without its prefix", pub, with_line(prehashed_, 2, "trusted comment:x"),
       archive_, std::string(ms::kInvalidEncoding)},
      {"global signature too short", pub, with_line(prehashed_, 3, sig_line.substr(0, 84)),
       archive_, std::string(ms::kInvalidEncoding)},
      {"missing global signature", pub,
       base64(line_of(prehashed_, 0) + "\n" + line_of(prehashed_, 1) + "\n" +
              line_of(prehashed_, 2) + "\n"),
       archive_, std::string(ms::kInvalidEncoding)},
  };
  for (const auto& c : cases) {
    const auto result = ms::verify(c.data, c.pubkey, c.signature);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }

  // Kept out of the table because its message quotes the whole key text it was given; three
  // fragments are looked for instead of one exact string.
  const auto not_text = ms::verify(archive_, non_utf8, prehashed_);
  ASSERT_FALSE(not_text.ok());
  EXPECT_NE(not_text.error().message.find("\"" + non_utf8 + "\""), std::string::npos);
  EXPECT_NE(not_text.error().message.find("valid base64"), std::string::npos);
  EXPECT_NE(not_text.error().message.find("as one string"), std::string::npos);
}

// A prehash taken piece by piece stands in for the bytes of a prehashed
// signature; a signature over the bytes themselves still reads them.
TEST_F(MinisignTest, a_prehash_taken_in_pieces_verifies_like_the_bytes) {
  const auto key = ms::parse_public_key(key_.pubkey_base64());
  ASSERT_TRUE(key.ok());
  ms::Prehasher in_pieces;
  // The 23 bytes go in as four pieces of 5 and a last one of 3, which the min below cuts to size.
  for (std::size_t at = 0; at < archive_.size(); at += 5) {
    in_pieces.update(
        std::span(archive_).subspan(at, std::min<std::size_t>(5, archive_.size() - at)));
  }
  const ms::Prehash right = in_pieces.finish();
  ms::Prehash wrong = right;
  wrong[0] ^= 1;
  const std::vector<std::uint8_t> none;

  struct Case {
    const char* name;
    const std::string& signature;
    ms::SignedBytes bytes;
    bool verifies;
  };
  // In each case one half of the pair is wrong or empty, so the outcome tells which half verify
  // relied on for that form of signature.
  const std::vector<Case> cases = {
      {"prehashed, the right prehash, no bytes", prehashed_, {none, right}, true},
      {"prehashed, a wrong prehash of the right bytes", prehashed_, {archive_, wrong}, false},
      {"legacy, the bytes with a wrong prehash", legacy_, {archive_, wrong}, true},
      {"legacy, the right prehash without the bytes", legacy_, {none, right}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signature = ms::parse_signature(c.signature);
    ASSERT_TRUE(signature.ok());
    const auto result = ms::verify(c.bytes, *key, *signature);
    EXPECT_EQ(result.ok(), c.verifies) << (result.ok() ? "" : result.error().message);
  }
}

TEST_F(MinisignTest, key_id_is_compared_before_the_signature_is_checked) {
  // A signature of the right key but another key id must name the key,
  // not fail as a bad signature.
  auto record = ms::decode_base64(line_of(prehashed_, 1));
  ASSERT_TRUE(record.ok());
  std::string raw(record->begin(), record->end());
  // Bytes 0 and 1 are the algorithm and the key id starts at byte 2, so the signature itself stays
  // intact.
  raw[2] ^= 0x55;
  const auto result =
      ms::verify(archive_, key_.pubkey_base64(), with_line(prehashed_, 1, base64(raw)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, ms::kWrongKey);
}

TEST_F(MinisignTest, key_algorithm_accepts_either_case_of_its_second_letter) {
  const std::string pub = key_.pubkey_base64();
  // The key says "ED" while the legacy signature says "Ed": the key's letters need not match the
  // form of the signature.
  const std::string upper = with_line(pub, 1, with_algorithm(line_of(pub, 1), "ED"));
  EXPECT_TRUE(ms::verify(archive_, upper, legacy_).ok());
}

TEST(minisign_base64, decodes_only_the_canonical_padded_form) {
  struct Case {
    std::string text;
    bool ok;
    std::string decoded_or_message;
  };
  // Unused low bits must be zero. "Zg==" and "Zh==" both carry the byte 0x66 in their first 8
  // bits, but "h" is 33, binary 100001, and leaves a 1 in the four unused bits, so it is refused
  // by its code 104 at offset 1. Likewise "9" is 61 and leaves a bit set where "8", 60, does not.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zg", false, "Invalid input length"},
      {"Zh==", false, "Invalid last symbol 104, offset 1."},
      {"Zm9=", false, "Invalid last symbol 57, offset 2."},
      {"Z===", false, "Invalid padding"},
      {"Zg==Zm9v", false, "Invalid padding"},
      {"Zm9-", false, "Invalid symbol 45, offset 3."},
      {"Zm 9", false, "Invalid symbol 32, offset 2."},
  };
  for (const auto& c : cases) {
    const auto result = ms::decode_base64(c.text);
    ASSERT_EQ(result.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(result->begin(), result->end()), c.decoded_or_message) << c.text;
    } else {
      EXPECT_EQ(result.error().message, c.decoded_or_message) << c.text;
    }
  }
}

}  // namespace
}  // namespace talvorin::update
