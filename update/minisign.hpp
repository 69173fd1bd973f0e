#pragma once
// The minisign wire format and its verification. A key or signature reaches us
// as base64 of the whole minisign file; the files themselves are lines of
// text whose payload lines are base64 of the fixed-size records below.

#include <sodium/crypto_generichash_blake2b.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace talvorin::update::minisign {

inline constexpr std::size_t kAlgorithmBytes = 2;
inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
// Key line: algorithm, key id, Ed25519 public key.
inline constexpr std::size_t kKeyLineBytes = kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes;
// Signature line: algorithm, key id, Ed25519 signature.
inline constexpr std::size_t kSignatureLineBytes = kAlgorithmBytes + kKeyIdBytes + kSignatureBytes;
inline constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

// "Ed" signs the archive itself, "ED" signs its BLAKE2b-512 digest.
inline constexpr std::array<std::uint8_t, 2> kLegacyAlgorithm = {'E', 'd'};
inline constexpr std::array<std::uint8_t, 2> kPrehashedAlgorithm = {'E', 'D'};
inline constexpr std::size_t kPrehashBytes = 64;

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kWrongKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

struct PublicKey {
  std::array<std::uint8_t, kAlgorithmBytes> algorithm;
  std::array<std::uint8_t, kKeyIdBytes> key_id;
  std::array<std::uint8_t, kPublicKeyBytes> key;
};

struct Signature {
  std::array<std::uint8_t, kAlgorithmBytes> algorithm;
  std::array<std::uint8_t, kKeyIdBytes> key_id;
  std::array<std::uint8_t, kSignatureBytes> signature;
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, kSignatureBytes> global_signature;
};

using Prehash = std::array<std::uint8_t, kPrehashBytes>;

// The BLAKE2b-512 digest that a prehashed signature signs, taken a piece at a
// time.
class Prehasher {
 public:
  Prehasher();
  void update(std::span<const std::uint8_t> piece);
  Prehash finish();  // once, after the last piece

 private:
  crypto_generichash_blake2b_state state_;
};

// Bytes to verify, with their prehash when it was taken as they arrived. The
// prehash must be that of exactly these bytes; a signature over the bytes
// themselves still reads them.
struct SignedBytes {
  SignedBytes(std::span<const std::uint8_t> bytes) : data(bytes) {}
  SignedBytes(const std::vector<std::uint8_t>& bytes) : data(bytes) {}
  SignedBytes(std::span<const std::uint8_t> bytes, const Prehash& digest)
      : data(bytes), prehash(digest) {}

  std::span<const std::uint8_t> data;
  std::optional<Prehash> prehash;
};

// Standard alphabet, padding required, no whitespace, no stray bits.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Both take the base64 text of the whole file, as configured or published.
Result<PublicKey> parse_public_key(std::string_view base64_text);
Result<Signature> parse_signature(std::string_view base64_text);

Result<void> verify(SignedBytes bytes, const PublicKey& key, const Signature& signature);

// Parses the key, then the signature, then verifies `bytes`.
Result<void> verify(SignedBytes bytes, std::string_view pubkey_base64,
                    std::string_view signature_base64);

}  // namespace talvorin::update::minisign
