/*
 * Replaces, copies, appends to and reads files through POSIX calls, reporting failures as results
 * that carry the errno text. Both whole-file writers go through one template, which gives a
 * callback the descriptor of a temporary file and renames that file into place only after the
 * content is flushed. Appends instead change the file in place and use a remembered length as the
 * point to cut back to when a write fails.
 */
#include "tools/devservice/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace talvorin::devservice {
namespace {

// Reads errno, so call it before any cleanup that could overwrite the value.
std::string os_error(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Fills a temporary file in the same directory through `fill`, flushes it to
// disk and renames it over `path`.
template <class Fill>
Result<void> replace_atomically(const std::filesystem::path& path, Fill fill) {
  // A bare file name has an empty parent, so "." stands in. Staying in the target's directory
  // matters because rename cannot cross file systems.
  const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  std::string pattern = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  UniqueFd fd(::mkstemp(pattern.data()));
  if (fd.get() < 0) return fail(os_error("cannot create a temporary file for", path));
  // mkstemp has by now replaced the X's in `pattern` with the name it chose.
  const std::filesystem::path temp = pattern;

  // Callers build `message` before this body runs, so closing and removing cannot disturb the
  // errno text in it.
  auto abandon = [&](const std::string& message) -> Result<void> {
    ::close(fd.release());
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(message);
  };

  if (auto filled = fill(fd.get(), temp); !filled) return abandon(filled.error().message);
  // The flush must precede the rename; otherwise a crash could leave the final name on content
  // that never reached the disk.
  if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) {
    return abandon(os_error("cannot flush", temp));
  }
  // release() gives up ownership first, so the destructor does not close the same descriptor
  // number again.
  if (::close(fd.release()) != 0) return abandon(os_error("cannot close", temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string message = os_error("cannot replace", path);
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(message);
  }
  // The rename itself is only durable once the directory entry is flushed.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

// write may take fewer bytes than asked: if 10 are given and 4 are taken, the next round offers
// the remaining 6.
Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("cannot write", path));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  return replace_atomically(
      path, [&](int fd, const std::filesystem::path& temp) { return write_all(fd, bytes, temp); });
}

Result<void> copy_file_atomically(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  // Opened before the temporary file exists, so a missing source leaves nothing to clean up and
  // the target untouched.
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return fail(os_error("cannot open", from));
  return replace_atomically(to, [&](int fd, const std::filesystem::path& temp) -> Result<void> {
    std::string buffer(1 << 20, '\0');
    for (;;) {
      const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error("cannot read", from));
      }
      if (n == 0) return {};
      if (auto written =
              write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)), temp);
          !written) {
        return written;
      }
    }
  });
}

AppendFile::AppendFile(std::filesystem::path path, UniqueFd fd, std::uint64_t size)
    : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}

Result<AppendFile> AppendFile::open(const std::filesystem::path& path, std::uint64_t keep) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error("cannot open", path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error("cannot inspect", path));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < keep) return fail(path.string() + " is shorter than what was read from it");
  // With 130 bytes on disk and `keep` at 100, the last 30 go and the cut is flushed. Equal lengths
  // skip both calls.
  if (size > keep &&
      (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0 || ::fdatasync(fd.get()) != 0)) {
    return fail(os_error("cannot cut off the end of", path));
  }
  return AppendFile(path, std::move(fd), keep);
}

Result<void> AppendFile::append(std::string_view bytes) {
  if (!fd_.valid()) return fail("cannot append to " + path_.string() + " after a failed write");
  std::string failure;
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = os_error("cannot write", path_);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (failure.empty() && ::fdatasync(fd_.get()) != 0) failure = os_error("cannot flush", path_);
  if (failure.empty()) {
    // Advances only after the flush, so size_ marks the end of the last complete append.
    size_ += bytes.size();
    return {};
  }
  // Cuts back to the length before this append. If that fails too, the descriptor is dropped and
  // later appends are refused.
  if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0 || ::fdatasync(fd_.get()) != 0)
    fd_.reset();
  return fail(failure);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(os_error("cannot open", path));
  std::ostringstream content;
  // An empty file inserts nothing, which sets failbit on `content` but not on `in`, so the result
  // is an empty string.
  content << in.rdbuf();
  if (in.bad()) return fail(os_error("cannot read", path));
  return content.str();
}

}  // namespace talvorin::devservice
