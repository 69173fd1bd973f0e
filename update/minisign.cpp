/*
 * Decodes minisign keys and signatures and checks signed bytes against them with libsodium. Text
 * passes through two layers of base64: decode_file_text unwraps the whole file, split_lines cuts
 * it up, and decode_exact unwraps a payload line into a record of fixed size. The parse functions
 * slice those records into fields, and verify then checks the signature over the data, followed by
 * the global signature over the trusted comment. Prehasher lets a caller compute the digest as the
 * data arrives, so that verify need not hash it again.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace talvorin::update::minisign {
namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The symbol is given as its byte value: a '!' at offset 5 reads "Invalid symbol 33, offset 5."
std::string symbol_error(std::string_view what, unsigned char c, std::size_t offset) {
  return std::string(what) + " " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

// Decodes each sequence into its code point, since checking the bit patterns alone would let
// overlong forms and surrogates through.
bool is_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      // `min` is the smallest code point that needs this length. For C3 A9, cp starts at 3 and
      // becomes (3 << 6) | 0x29 = 0xE9, which is above 0x80 and accepted.
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The remaining count includes the lead byte, so it must exceed `extra`. This keeps the loop
    // below from reading past the end of a cut-off sequence.
    if (bytes.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // C0 80 decodes to 0, below its minimum of 0x80, and is refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Decodes one of the two configured/published texts into the file it carries.
Result<std::string> decode_file_text(std::string_view base64_text) {
  auto bytes = decode_base64(base64_text);
  if (!bytes) return bytes.error();
  if (!is_utf8(*bytes)) {
    return fail("The signature text \"" + std::string(base64_text) +
                "\" could not be decoded as UTF-8 text. Check that it is valid base64: it must be "
                "the whole contents of the signature file made when the release was packaged, "
                "given as one string.");
  }
  return std::string(bytes->begin(), bytes->end());
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, so
// "a\nb\n" gives two, and a '\r' stays part of its line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The size must match exactly, which lets the callers copy fields at fixed offsets without checks
// of their own. The particular base64 error is replaced by the general encoding message.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_exact(std::string_view line) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != N) return fail(std::string(kInvalidEncoding));
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Empty text passes and decodes to no bytes, so callers that need content must check the size.
  if (text.size() % 4 != 0) return fail("Invalid input length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last_quad = i + 4 == text.size();
    int v[4];
    std::size_t padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      // Padding counts only in the last two places of the last group. Once one '=' is seen,
      // another symbol after it is an error, so "TQ=x" fails.
      if (c == '=' && last_quad && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0 || c == '=') return fail("Invalid padding");
      if ((v[k] = base64_value(c)) < 0) return fail(symbol_error("Invalid symbol", c, i + k));
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Bits that the padding leaves over must be zero, so that one byte
    // string has exactly one accepted encoding.
    if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) {
      const std::size_t at = i + 3 - padding;
      return fail(symbol_error("Invalid last symbol", static_cast<unsigned char>(text[at]), at));
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    // A group yields three bytes less one for each '='.
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_text) {
  auto text = decode_file_text(base64_text);
  if (!text) return text.error();
  const auto lines = split_lines(*text);
  // The first line is a comment and its content is not checked; the record is on the second.
  if (lines.size() < 2) return fail(std::string(kInvalidEncoding));
  auto record = decode_exact<kKeyLineBytes>(lines[1]);
  if (!record) return record.error();
  PublicKey key;
  std::copy_n(record->begin(), kAlgorithmBytes, key.algorithm.begin());
  std::copy_n(record->begin() + kAlgorithmBytes, kKeyIdBytes, key.key_id.begin());
  std::copy_n(record->begin() + kAlgorithmBytes + kKeyIdBytes, kPublicKeyBytes, key.key.begin());
  // Either algorithm is accepted for a key, and verify does not compare it with the signature's:
  // the signature's own algorithm selects the method.
  if (key.algorithm != kLegacyAlgorithm && key.algorithm != kPrehashedAlgorithm) {
    return fail(std::string(kUnsupportedAlgorithm));
  }
  return key;
}

Result<Signature> parse_signature(std::string_view base64_text) {
  auto text = decode_file_text(base64_text);
  if (!text) return text.error();
  const auto lines = split_lines(*text);
  // Needed are a comment line, the signature record, the trusted comment and the global signature,
  // in this order. Further lines are ignored.
  if (lines.size() < 4) return fail(std::string(kInvalidEncoding));
  auto record = decode_exact<kSignatureLineBytes>(lines[1]);
  if (!record) return record.error();
  Signature sig;
  std::copy_n(record->begin(), kAlgorithmBytes, sig.algorithm.begin());
  std::copy_n(record->begin() + kAlgorithmBytes, kKeyIdBytes, sig.key_id.begin());
  std::copy_n(record->begin() + kAlgorithmBytes + kKeyIdBytes, kSignatureBytes,
              sig.signature.begin());
  if (sig.algorithm != kLegacyAlgorithm && sig.algorithm != kPrehashedAlgorithm) {
    return fail(std::string(kUnsupportedAlgorithm));
  }
  if (!lines[2].starts_with(kTrustedCommentPrefix)) return fail(std::string(kInvalidEncoding));
  // The rest is kept byte for byte, trailing blanks included, because the global signature is
  // checked over exactly this text.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
  auto global = decode_exact<kSignatureBytes>(lines[3]);
  if (!global) return global.error();
  sig.global_signature = *global;
  return sig;
}

Prehasher::Prehasher() {
  // Picks the fastest implementation for this CPU; hashing works, more
  // slowly, even when initialisation fails.
  [[maybe_unused]] const int initialised = sodium_init();
  // No key is used. The output length is an input to BLAKE2b, so it must equal the digest size
  // passed in finish, or the digest would differ.
  crypto_generichash_blake2b_init(&state_, nullptr, 0, kPrehashBytes);
}

void Prehasher::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_blake2b_update(&state_, piece.data(), piece.size());
}

Prehash Prehasher::finish() {
  Prehash digest;
  crypto_generichash_blake2b_final(&state_, digest.data(), digest.size());
  return digest;
}

Result<void> verify(SignedBytes bytes, const PublicKey& key, const Signature& signature) {
  // Security-critical: the key id decides before any cryptography runs.
  if (signature.key_id != key.key_id) return fail(std::string(kWrongKey));
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return fail("libsodium could not be initialised");

  int status;
  if (signature.algorithm == kPrehashedAlgorithm) {
    Prehash digest;
    // A supplied digest is used as it is, without reading the data, so its match with the bytes
    // rests on the caller.
    if (bytes.prehash) {
      digest = *bytes.prehash;
    } else {
      Prehasher hasher;
      hasher.update(bytes.data);
      digest = hasher.finish();
    }
    status = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                         key.key.data());
  } else {
    status = crypto_sign_verify_detached(signature.signature.data(), bytes.data.data(),
                                         bytes.data.size(), key.key.data());
  }
  if (status != 0) return fail(std::string(kVerificationFailed));

  // The global signature binds the trusted comment to this signature.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  // The signed message is the 64 signature bytes followed by the comment without its prefix. A
  // comment taken from another signature therefore fails.
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    return fail(std::string(kVerificationFailed));
  }
  return {};
}

Result<void> verify(SignedBytes bytes, std::string_view pubkey_base64,
                    std::string_view signature_base64) {
  auto key = parse_public_key(pubkey_base64);
  if (!key) return key.error();
  auto signature = parse_signature(signature_base64);
  if (!signature) return signature.error();
  return verify(bytes, *key, *signature);
}

}  // namespace talvorin::update::minisign
