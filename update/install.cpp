/*
 * Decides whether a downloaded archive may replace the installed bundle, then passes it on to be
 * unpacked or to the elevated installer. install_update goes through verify_update to
 * verify_release and continues to install_bundle once that succeeds. install_bundle checks no
 * signature itself, so this order matters. The first failure is returned and ends the chain.
 */
#include "update/install.hpp"

#include "update/minisign.hpp"
#include "update/version.hpp"

namespace talvorin::update {
namespace {

// The "version:<version>" item of a trusted comment, empty when it has none.
std::string_view signed_version(std::string_view comment) {
  // Each pass cuts off one blank-separated item: "timestamp:1 version:1.2.0" skips the first and
  // returns "1.2.0". The result is a view into the comment's text.
  while (!comment.empty()) {
    const std::size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const std::string_view item = comment.substr(0, comment.find_first_of(" \t"));
    if (item.starts_with("version:")) return item.substr(8);
    comment.remove_prefix(item.size());
  }
  return {};
}

}  // namespace

Result<void> verify_release(minisign::SignedBytes archive, const ReleaseCheck& check) {
  auto key = minisign::parse_public_key(check.pubkey);
  if (!key) return key.error();
  auto signature = minisign::parse_signature(check.signature);
  if (!signature) return signature.error();
  // This must come before the trusted comment is read, because verify also checks the global
  // signature that covers it.
  if (auto verified = minisign::verify(archive, *key, *signature); !verified) return verified;

  // Security-critical: the feed is not signed, so only the signed version may
  // decide which release this archive is.
  const std::string_view named = signed_version(signature->trusted_comment);
  auto signed_as = parse_version(named);
  if (named.empty() || !signed_as) {
    return fail("The update's signature names no version, so it cannot be installed");
  }
  auto offered = parse_version(check.version);
  // Parsed versions are compared, not their text; an offered version that does not parse is
  // refused here too.
  if (!offered || compare_versions(*signed_as, *offered) != 0) {
    return fail("The update's signature is for version " + std::string(named) +
                ", not for the offered version " + std::string(check.version));
  }
  auto current = parse_version(check.current_version);
  // Equal versions compare as 0 and are refused. Without allow_downgrades, a running version that
  // does not parse also blocks the update.
  if (!check.allow_downgrades && (!current || compare_versions(*signed_as, *current) <= 0)) {
    return fail("The update's signed version " + std::string(named) +
                " is not newer than the running version " + std::string(check.current_version));
  }
  return {};
}

Result<void> verify_update(const Update& update, minisign::SignedBytes archive) {
  // The fields are matched by position and four are string views, so a swapped pair would still
  // compile.
  return verify_release(archive, {update.pubkey, update.signature, update.version,
                                  update.current_version, update.allow_downgrades});
}

Result<void> install_update(const Update& update, minisign::SignedBytes archive,
                            ElevationSeam& elevation, OsCalls& os) {
  // Security-critical: nothing is unpacked before the signature holds.
  if (auto verified = verify_update(update, archive); !verified) return verified.error();
  return install_bundle(update, archive.data, elevation, os);
}

Result<void> install_bundle(const Update& update, std::span<const std::uint8_t> archive,
                            ElevationSeam& elevation, OsCalls& os) {
  const auto failed = replace_bundle(update.extract_path, archive, UnpackOptions{}, os);
  // An empty result means the bundle was replaced; only a denied replacement is retried with
  // elevation.
  if (!failed) return {};
  if (failed->denied) {
    return elevation.install_elevated({update.extract_path, update.signature, update.version},
                                      archive);
  }
  return failed->error;
}

}  // namespace talvorin::update
