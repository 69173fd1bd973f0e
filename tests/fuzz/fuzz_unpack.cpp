// Bundle unpacking. Each input is unpacked into a fresh directory two levels
// below a private area that also holds files of its own; afterwards the area
// outside the target must be exactly as it was, and the target may hold only
// the kinds of node the unpacker promises to create.

#include <stdlib.h>
#include <sys/stat.h>
#ifdef TALVORIN_LIBFUZZER
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>
#endif

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <system_error>

#include "tests/fuzz/fuzz_check.hpp"
#include "update/unpack.hpp"

using talvorin::fuzz::require;
namespace fs = std::filesystem;

namespace {

struct NodeState {
  fs::file_type type;
  fs::perms perms;
  std::string content;  // file content or link target

  bool operator==(const NodeState&) const = default;
};

using Snapshot = std::map<fs::path, NodeState>;

// Everything below `root` except `skip`, without following links.
Snapshot snapshot(const fs::path& root, const fs::path& skip) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status();
    NodeState node{status.type(), status.permissions(), {}};
    if (status.type() == fs::file_type::regular) {
      std::ifstream in(it->path(), std::ios::binary);
      node.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (status.type() == fs::file_type::symlink) {
      node.content = fs::read_symlink(it->path()).string();
    }
    out.emplace(fs::relative(it->path(), root), std::move(node));
  }
  return out;
}

// The area with its bait: a file beside the target, one beside its parent and
// a directory that a climbing link could aim at.
struct Area {
  fs::path root;
  fs::path target;
  Snapshot before;

  Area() {
    std::string pattern = (fs::temp_directory_path() / "talvorin-fuzz-unpack-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
    root = pattern;
    fs::create_directories(root / "level" / "bait");
    std::ofstream(root / "outer.txt") << "outer";
    std::ofstream(root / "level" / "inner.txt") << "inner";
    std::ofstream(root / "level" / "bait" / "file") << "bait";
    target = root / "level" / "bundle";
    before = snapshot(root, target);
  }
  ~Area() { fs::remove_all(root); }
};

const Area& area() {
  static const Area a;
  return a;
}

// Restores owner access to every directory: the archive may have left some
// without it, and they must still be walked and removed.
void make_removable(const fs::path& dir) {
  std::error_code ignored;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    if (entry.symlink_status().type() == fs::file_type::directory) make_removable(entry.path());
  }
}

void check_unpacked(const fs::path& dir) {
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st;
    require(::lstat(it->path().c_str(), &st) == 0, "an unpacked node cannot be examined");
    const bool kind_allowed = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode);
    require(kind_allowed, "an unpacked node is neither a file, a directory nor a link");
    if (S_ISREG(st.st_mode)) {
      require((st.st_mode & ~S_IFMT & ~0777u) == 0, "an unpacked file kept set-id or sticky bits");
      require(st.st_nlink == 1, "an unpacked file has another name");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Area& a = area();
  fs::create_directory(a.target);
  const auto unpacked = talvorin::update::unpack_bundle(std::span(data, size), a.target);
  if (!unpacked) require(!unpacked.error().message.empty(), "a refused archive has no reason");
  require(snapshot(a.root, a.target) == a.before, "unpacking changed something outside the target");
  make_removable(a.target);
  check_unpacked(a.target);
  fs::remove_all(a.target);
  return 0;
}

#ifdef TALVORIN_LIBFUZZER
// A change to the compressed bytes almost never survives gzip's checksum, so
// most mutations are made to the tar stream inside, which is then compressed
// again; the rest still reach the gzip layer itself.
namespace {

constexpr std::size_t kMaxTarBytes = 256 * 1024;

std::vector<std::uint8_t> gunzip(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out(kMaxTarBytes);
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return {};
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  out.resize(status == Z_STREAM_END ? stream.total_out : 0);
  inflateEnd(&stream);
  return out;
}

std::size_t gzip_into(const std::vector<std::uint8_t>& tar, std::uint8_t* out,
                      std::size_t capacity) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return 0;
  }
  stream.next_in = const_cast<Bytef*>(tar.data());
  stream.avail_in = static_cast<uInt>(tar.size());
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(capacity);
  const int status = deflate(&stream, Z_FINISH);
  const std::size_t written = status == Z_STREAM_END ? stream.total_out : 0;
  deflateEnd(&stream);
  return written;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  if (seed % 8 != 0) {
    std::vector<std::uint8_t> tar = gunzip(data, size);
    if (!tar.empty()) {
      const std::size_t used = tar.size();
      tar.resize(std::min(kMaxTarBytes, used + 4096));
      tar.resize(LLVMFuzzerMutate(tar.data(), used, tar.size()));
      std::vector<std::uint8_t> packed(max_size);
      if (const std::size_t n = gzip_into(tar, packed.data(), packed.size()); n > 0) {
        std::memcpy(data, packed.data(), n);
        return n;
      }
    }
  }
  return LLVMFuzzerMutate(data, size, max_size);
}
#endif
