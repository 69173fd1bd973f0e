#include "update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "update/minisign.hpp"
#include "update/unpack.hpp"
#include "update/version.hpp"

namespace talvorin::update {
namespace {

namespace fs = std::filesystem;

bool permission_denied(int error) { return error == EACCES || error == EPERM; }

bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// The "version:<version>" item of a trusted comment, empty when it has none.
std::string_view signed_version(std::string_view comment) {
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

// Removes the work directory when the installation ends, unless it holds a
// bundle that could not be put back.
class WorkDir {
 public:
  WorkDir(OsCalls& os, fs::path path) : os_(os), path_(std::move(path)) {}
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() { remove(); }
  void remove() {
    if (!path_.empty()) os_.remove_all(path_);
    path_.clear();
  }
  void keep() { path_.clear(); }

 private:
  OsCalls& os_;
  fs::path path_;
};

struct Swap {
  int error = 0;
  std::string kept;  // where the previous bundle is, when it could not be put back
};

// Renames the bundle aside into the work directory and the new one into its
// place, and puts the old one back when the second rename fails. Both renames
// stay on the bundle's own file system.
Swap rename_into_place(OsCalls& os, const fs::path& fresh, const fs::path& location,
                       const fs::path& work) {
  const fs::path aside = work / "old";
  if (const int error = os.rename(location, aside); error != 0) return {error, {}};
  const int error = os.rename(fresh, location);
  if (error == 0) return {};
  // Security-critical for the user's data: the old bundle goes back first.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (os.rename(aside, location) == 0) return {error, {}};
  }
  return {error, aside.string()};
}

}  // namespace

Result<void> verify_release(minisign::SignedBytes archive, const ReleaseCheck& check) {
  auto key = minisign::parse_public_key(check.pubkey);
  if (!key) return key.error();
  auto signature = minisign::parse_signature(check.signature);
  if (!signature) return signature.error();
  if (auto verified = minisign::verify(archive, *key, *signature); !verified) return verified;

  // Security-critical: the feed is not signed, so only the signed version may
  // decide which release this archive is.
  const std::string_view named = signed_version(signature->trusted_comment);
  auto signed_as = parse_version(named);
  if (named.empty() || !signed_as) {
    return fail("The update's signature names no version, so it cannot be installed");
  }
  auto offered = parse_version(check.version);
  if (!offered || compare_versions(*signed_as, *offered) != 0) {
    return fail("The update's signature is for version " + std::string(named) +
                ", not for the offered version " + std::string(check.version));
  }
  auto current = parse_version(check.current_version);
  if (!check.allow_downgrades && (!current || compare_versions(*signed_as, *current) <= 0)) {
    return fail("The update's signed version " + std::string(named) +
                " is not newer than the running version " + std::string(check.current_version));
  }
  return {};
}

Result<void> verify_update(const Update& update, minisign::SignedBytes archive) {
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
  const fs::path& location = update.extract_path;
  auto elevate = [&] {
    return elevation.install_elevated(
        {location, update.signature, update.version, update.allow_downgrades}, archive);
  };

  fs::path created;
  if (const int error = os.make_temp_dir(location.parent_path(), kStagePrefix, created);
      error != 0) {
    if (permission_denied(error)) return elevate();
    return fail(os_message(error));
  }
  WorkDir work(os, created);
  const fs::path fresh = created / "new";
  if (::mkdir(fresh.c_str(), 0700) != 0) return fail(os_message(errno));
  if (auto unpacked = unpack_bundle(archive, fresh); !unpacked) return unpacked.error();

  Swap swap{os.exchange(fresh, location), {}};
  if (exchange_unsupported(swap.error)) swap = rename_into_place(os, fresh, location, created);
  if (permission_denied(swap.error)) {
    work.remove();
    return elevate();
  }
  if (!swap.kept.empty()) {
    work.keep();
    return fail(os_message(swap.error) + " (the previous application is kept at " + swap.kept +
                ")");
  }
  if (swap.error != 0) return fail(os_message(swap.error));

  // Marks the bundle as changed for the system; the outcome does not matter.
  ::utimensat(AT_FDCWD, location.c_str(), nullptr, 0);
  return {};
}

void remove_stale_staging(const fs::path& location) {
  std::error_code error;
  for (fs::directory_iterator it(location.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kStagePrefix)) continue;
    std::error_code ignored;
    if (it->symlink_status(ignored).type() != fs::file_type::directory) continue;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace talvorin::update
