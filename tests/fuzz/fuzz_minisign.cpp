// The minisign readers and the verifier. The input is the public-key file's
// text, a NUL byte, the signature file's text, a NUL byte, and the signed data.
// The two files are handed over base64-encoded, as they are configured and
// published; the base64 reader also sees both pieces raw.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_check.hpp"
#include "update/minisign.hpp"

using talvorin::fuzz::require;
namespace minisign = talvorin::update::minisign;

namespace {

std::string encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string_view next_piece(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  const std::string_view piece = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return piece;
}

// The reader promises one accepted encoding per byte string, so whatever it
// accepts must be exactly what a standard encoder writes.
void check_base64(std::string_view text) {
  const auto decoded = minisign::decode_base64(text);
  if (!decoded) return;
  const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  require(encode(bytes) == text, "decoded base64 does not re-encode to the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view key_text = next_piece(rest);
  const std::string_view signature_text = next_piece(rest);
  const std::span<const std::uint8_t> signed_data(
      reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  check_base64(key_text);
  check_base64(signature_text);

  const std::string key_base64 = encode(key_text);
  const std::string signature_base64 = encode(signature_text);
  const auto key = minisign::parse_public_key(key_base64);
  const auto signature = minisign::parse_signature(signature_base64);
  const auto verified = minisign::verify(signed_data, key_base64, signature_base64);
  if (!key || !signature) {
    require(!verified, "data verified against a key or signature that was refused");
    return 0;
  }
  require(verified.ok() == minisign::verify(signed_data, *key, *signature).ok(),
          "the two ways of verifying disagree");
  if (!verified) return 0;

  require(key->key_id == signature->key_id, "verified with a signature of another key");
  // Whatever verifies must stop verifying once the data or the trusted
  // comment changes.
  std::vector<std::uint8_t> altered(signed_data.begin(), signed_data.end());
  altered.push_back(0);
  require(!minisign::verify(altered, *key, *signature), "data with a byte appended verified");
  if (!signed_data.empty()) {
    altered.pop_back();
    altered.back() ^= 1;
    require(!minisign::verify(altered, *key, *signature), "data with a flipped bit verified");
  }
  auto recommented = *signature;
  recommented.trusted_comment += ' ';
  require(!minisign::verify(signed_data, *key, recommented), "a changed trusted comment verified");
  return 0;
}
