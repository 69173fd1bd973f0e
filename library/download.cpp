#include "library/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "library/fetch.hpp"
#include "library/message.hpp"
#include "library/naming.hpp"
#include "library/probe.hpp"
#include "library/readable_size.hpp"
#include "support/log.hpp"
#include "support/unique_fd.hpp"

namespace talvorin::library {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHashReadBytes = 1 << 20;
// What has arrived goes to the disk in steps of this size while the download
// runs, so that the fsync before the video counts as kept waits for the last
// step rather than for the whole file.
constexpr std::uint64_t kWriteBehindBytes = std::uint64_t{8} << 20;
constexpr int kMostNameTries = 100;
// How often, in bytes written, a download looks at the free space again.
constexpr std::uint64_t kSpaceCheckBytes = std::uint64_t{4} << 20;
constexpr std::array<std::string_view, 5> kKnownExtensions = {"mp4", "webm", "mkv", "mov", "m4v"};

std::string os_message(int error) { return std::system_category().message(error); }

// The digest is computed as the bytes arrive, on the download's thread, so its
// speed is the download's: libcrypto's SHA-256 uses the processor's SHA
// instructions where there are some, several times faster than a portable one.
class Sha256 {
 public:
  Sha256() { reset(); }
  void reset() { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
  }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text += "0123456789abcdef"[digest[i] >> 4];
      text += "0123456789abcdef"[digest[i] & 15];
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_{EVP_MD_CTX_new(),
                                                                   &EVP_MD_CTX_free};
};

std::uint64_t free_space(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return 0;
  return std::uint64_t{info.f_bavail} * info.f_frsize;
}

// The one place a failed write becomes words. A file-size limit (EFBIG) is
// met the same way as a full disk: what has arrived stays, and the user makes room.
Error write_failure(const fs::path& folder, int error) {
  if (error == ENOSPC || error == EDQUOT || error == EFBIG) {
    return fail(fill(kNotEnoughSpace,
                     {{"folder", folder.string()}, {"free", readable_size(free_space(folder))}}));
  }
  return fail(fill(kCannotWrite, {{"folder", folder.string()}, {"reason", os_message(error)}}));
}

std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// What the link's path ends in, while nothing of the file has been read.
std::string extension_from_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  if (slash != std::string_view::npos) url.remove_prefix(slash + 1);
  std::string ext(extension_of(url));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; });
  const bool known =
      std::find(kKnownExtensions.begin(), kKnownExtensions.end(), ext) != kKnownExtensions.end();
  return known ? ext : std::string(kDefaultExtension);
}

bool is_there(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// A video name is taken while the video, its record or its .part is there.
bool name_taken(const fs::path& folder, const std::string& name) {
  return is_there(folder / name) || is_there(folder / record_file_name(name)) ||
         is_there(folder / part_file_name(name));
}

// Renames without ever replacing what is at `to`: 0, or an errno value
// (EEXIST when `to` is there).
int rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // A file system that cannot refuse by itself: looked at first.
  if (is_there(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

// Waits for `span` unless a stop comes first; false when it did.
bool pause(std::stop_token stop, std::chrono::milliseconds span) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, span, [] { return false; });
  return !stop.stop_requested();
}

bool link_expired(long status) { return status == 403 || status == 404 || status == 410; }
bool worth_retrying(long status) { return status == 408 || status == 429 || status >= 500; }
std::string status_text(long status) { return "HTTP " + std::to_string(status); }

NameParts name_parts(const VideoRecord& record) {
  return {local_date(record.completed_at), record.selling_point, record.market, record.task_id};
}

// Why a download stopped for the disk's sake, in numbers for its message.
struct NoRoom {
  std::optional<std::uint64_t> needed;  // none: stopped while writing
  std::uint64_t free = 0;
  std::uint64_t margin = 0;
};

// One download from its claim on the .part to the kept video.
class Download {
 public:
  Download(const VideoDownload& job, const DownloadOptions& options,
           const DownloadEventFn& on_event)
      : job_(job), options_(options), on_event_(on_event), folder_(job.folder) {}

  Result<KeptVideo> run() {
    auto brief = brief_to_keep(job_.record.brief_json, job_.record.task_id);
    if (!brief) return brief.error();
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error) return write_failure(folder_, error.value());
    auto entries = scan_library(folder_);
    if (!entries) return entries.error();
    std::optional<LibraryEntry> entry;
    for (auto& found : *entries) {
      if (found.record && found.record->task_id == job_.record.task_id) entry = std::move(found);
    }
    if (entry && entry->state == EntryState::kept) return already_kept(*entry);
    // A kept video whose record no longer reads is kept all the same.
    if (!entry) {
      if (auto video = indexed_video(folder_, job_.record.task_id)) {
        return kept_without_record(*video, *brief);
      }
    }
    if (auto claimed = claim(entry ? entry->video_file : std::string()); !claimed) {
      return claimed.error();
    }
    record_ = job_.record;
    record_.brief_json = std::move(*brief);
    record_.video_file = name_;
    // The earlier run's validator, so that its bytes are only ever continued
    // from the same file.
    record_.validator = entry && entry->record ? entry->record->validator : std::string();
    record_.state = RecordState::downloading;
    record_.size = 0;
    record_.sha256.clear();
    if (const int failed = write_record_file(folder_, record_); failed != 0) {
      return write_failure(folder_, failed);
    }
    if (auto hashed = hash_part(); !hashed) return hashed.error();
    if (auto whole = transfer(); !whole) {
      // A .part without a byte is of no use to the next try.
      if (offset_ == 0) ::unlink(part_path().c_str());
      return whole.error();
    }
    return keep();
  }

 private:
  fs::path part_path() const { return folder_ / part_file_name(name_); }

  Result<KeptVideo> already_kept(const LibraryEntry& entry) {
    VideoRecord record = *entry.record;
    if (record.state != RecordState::kept || record.sha256.empty()) {
      // Renamed into place by a run that ended before its record said so.
      UniqueFd video(::open((folder_ / entry.video_file).c_str(), O_RDONLY | O_CLOEXEC));
      if (!video.valid()) return write_failure(folder_, errno);
      Sha256 hash;
      auto size = hash_file(video.get(), hash);
      if (!size) return size.error();
      record.state = RecordState::kept, record.size = *size, record.sha256 = hash.hex();
      if (const int failed = write_record_file(folder_, record); failed != 0) {
        return write_failure(folder_, failed);
      }
    }
    on_event_(DownloadFinished{record.size, record.sha256});
    return KeptVideo{folder_ / entry.video_file, std::move(record)};
  }

  // The video the index names, its record made anew from what the page says
  // where none is beside it (a damaged one was set aside; one that does not
  // read is left as it is).
  Result<KeptVideo> kept_without_record(const std::string& video_file, std::string brief) {
    UniqueFd video(::open((folder_ / video_file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!video.valid()) return write_failure(folder_, errno);
    Sha256 hash;
    auto size = hash_file(video.get(), hash);
    if (!size) return size.error();
    VideoRecord record = job_.record;
    record.brief_json = std::move(brief);
    record.video_file = video_file, record.state = RecordState::kept;
    record.size = *size, record.sha256 = hash.hex();
    log_line("library: the record of task " + record.task_id + " does not read; " + video_file +
             " is kept for it by the folder's index");
    if (!is_there(folder_ / record_file_name(video_file))) {
      if (const int failed = write_record_file(folder_, record); failed != 0) {
        return write_failure(folder_, failed);
      }
    }
    on_event_(DownloadFinished{record.size, record.sha256});
    return KeptVideo{folder_ / video_file, std::move(record)};
  }

  // Takes the .part of `known` (a download begun before), or of a new free
  // name, and holds it locked for as long as this download runs.
  Result<void> claim(const std::string& known) {
    const std::string base = base_name(name_parts(job_.record));
    const std::string ext = extension_from_url(job_.url);
    for (int attempt = 0; attempt < kMostNameTries; ++attempt) {
      name_ =
          !known.empty()
              ? known
              : first_free_name(
                    base, ext, [&](const std::string& name) { return name_taken(folder_, name); },
                    job_.record.task_id);
      const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (known.empty() ? O_EXCL : 0);
      part_.reset(::open(part_path().c_str(), flags, 0644));
      if (part_.valid()) break;
      if (errno != EEXIST || !known.empty()) return write_failure(folder_, errno);
    }
    if (!part_.valid()) return write_failure(folder_, EEXIST);
    if (::flock(part_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return fail(std::string(kAlreadyDownloading));
      return write_failure(folder_, errno);
    }
    // Finished and renamed by another call while this one waited for the lock.
    struct stat held {
    }, named{};
    if (::fstat(part_.get(), &held) != 0 || ::stat(part_path().c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      return fail(std::string(kAlreadyDownloading));
    }
    return {};
  }

  Result<std::uint64_t> hash_file(int fd, Sha256& hash) {
    std::vector<std::uint8_t> buffer(kHashReadBytes);
    std::uint64_t size = 0;
    for (;;) {
      if (options_.stop.stop_requested()) return fail(std::string(kDownloadStopped));
      const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(size));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return write_failure(folder_, errno);
      if (n == 0) return size;
      hash.update({buffer.data(), static_cast<std::size_t>(n)});
      size += static_cast<std::uint64_t>(n);
    }
  }

  // The digest covers the whole file: what an earlier run left is read first.
  Result<void> hash_part() {
    auto size = hash_file(part_.get(), hash_);
    if (!size) return size.error();
    offset_ = *size;
    written_back_ = offset_;
    if (offset_ > options_.max_bytes) return restart();
    return {};
  }

  Result<void> restart() {
    if (::ftruncate(part_.get(), 0) != 0) return write_failure(folder_, errno);
    hash_.reset();
    offset_ = 0;
    written_back_ = 0;
    return {};
  }

  // What one attempt met, set by the callbacks, which may not throw.
  struct Attempt {
    std::optional<long> refused;  // a status that is not the video
    bool restart = false;         // a range other than the one asked for
    bool unsatisfiable = false;   // 416: perhaps the .part is whole already
    std::optional<ContentRange> range;
    std::optional<std::uint64_t> total;
    int write_error = 0;
    bool too_large = false;
    std::optional<NoRoom> no_room;
  };

  // Whether `needed` more bytes (none: any at all) leave the margin free.
  std::optional<NoRoom> short_of_room(std::optional<std::uint64_t> needed) const {
    if (!options_.disk_space) return std::nullopt;
    const auto space = options_.disk_space(folder_);
    if (!space) return std::nullopt;
    const std::uint64_t margin = space_margin(space->total);
    const std::uint64_t room = space->free > margin ? space->free - margin : 0;
    if (needed ? *needed <= room : room > 0) return std::nullopt;
    return NoRoom{needed, space->free, margin};
  }

  // The file's validator and digest, from a response that brings its bytes.
  void note_file(const FetchHead& head) {
    const std::string validator =
        head.etag ? *head.etag : head.last_modified.value_or(std::string());
    if (head.status == 200) {
      service_digest_ = head.sha256;
    } else if (!service_digest_) {
      service_digest_ = head.sha256;
    }
    if ((head.status == 200 || record_.validator.empty()) && validator != record_.validator) {
      record_.validator = validator;
      // Best effort: without it a later run resumes as before, by range alone.
      write_record_file(folder_, record_);
    }
  }

  bool on_head(const FetchHead& head, Attempt& attempt) {
    if (head.status == 206) {
      const auto range = head.content_range ? parse_content_range(*head.content_range)
                                            : std::optional<ContentRange>();
      if (!range || !range->first || *range->first != offset_) {
        attempt.restart = true;
        return false;
      }
      attempt.total = range->total;
    } else if (head.status == 200) {
      // The server ignored the range: its body starts at byte 0.
      if (offset_ > 0) {
        if (::ftruncate(part_.get(), 0) != 0) {
          attempt.write_error = errno;
          return false;
        }
        hash_.reset();
        offset_ = 0;
        written_back_ = 0;
      }
      attempt.total = head.content_length;
    } else if (head.status == 416) {
      attempt.unsatisfiable = true;
      if (head.content_range) attempt.range = parse_content_range(*head.content_range);
      return false;
    } else {
      attempt.refused = head.status;
      return false;
    }
    if (attempt.total && *attempt.total > options_.max_bytes) {
      attempt.too_large = true;
      return false;
    }
    const std::optional<std::uint64_t> needed =
        attempt.total ? std::optional(*attempt.total - std::min(*attempt.total, offset_))
                      : std::nullopt;
    if ((attempt.no_room = short_of_room(needed))) return false;
    next_space_check_ = offset_ + kSpaceCheckBytes;
    note_file(head);
    on_event_(DownloadStarted{attempt.total, offset_});
    return true;
  }

  bool on_body(std::span<const std::uint8_t> piece, Attempt& attempt) {
    if (piece.size() > options_.max_bytes - offset_) {
      attempt.too_large = true;
      return false;
    }
    std::size_t written = 0;
    while (written < piece.size()) {
      const ssize_t n = ::pwrite(part_.get(), piece.data() + written, piece.size() - written,
                                 static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        attempt.write_error = errno;
        break;
      }
      // Only what reached the file is hashed, so that a later run's digest,
      // taken from the file, agrees.
      hash_.update(piece.subspan(written, static_cast<std::size_t>(n)));
      written += static_cast<std::size_t>(n);
      offset_ += static_cast<std::uint64_t>(n);
    }
    if (offset_ - written_back_ >= kWriteBehindBytes) start_writeback();
    if (written > 0) on_event_(DownloadChunk{written});
    if (attempt.write_error == 0 && offset_ >= next_space_check_) {
      next_space_check_ = offset_ + kSpaceCheckBytes;
      if ((attempt.no_room = short_of_room(std::nullopt))) return false;
    }
    return attempt.write_error == 0;
  }

  // Hands what arrived since the last call to the disk, without waiting for it.
  void start_writeback() {
#if defined(__linux__)
    ::sync_file_range(part_.get(), static_cast<off_t>(written_back_),
                      static_cast<off_t>(offset_ - written_back_), SYNC_FILE_RANGE_WRITE);
#endif
    written_back_ = offset_;
  }

  Result<void> transfer() {
    std::string url = job_.url;
    bool refreshed = false;
    int fruitless = 0;  // broken attempts in a row that got no further
    std::uint64_t furthest = offset_;
    std::string problem;
    for (;;) {
      if (options_.stop.stop_requested()) return fail(std::string(kDownloadStopped));
      Attempt attempt;
      FetchRequest request{
          .url = url,
          .from = offset_ > 0 ? std::optional(offset_) : std::nullopt,
          .if_range = record_.validator,
          .allow_http = options_.allow_http,
          .ca_bundle = options_.ca_bundle,
          .user_agent = options_.user_agent,
          .connect_timeout = options_.connect_timeout,
          .stall_time = options_.stall_time,
          .stop = options_.stop,
      };
      const Fetched fetched = fetch(
          request, [&](const FetchHead& head) { return on_head(head, attempt); },
          [&](std::span<const std::uint8_t> piece) { return on_body(piece, attempt); });

      if (attempt.write_error != 0) return write_failure(folder_, attempt.write_error);
      if (fetched.end == FetchEnd::stopped) return fail(std::string(kDownloadStopped));
      if (attempt.no_room) {
        const NoRoom& room = *attempt.no_room;
        const std::string free = readable_size(room.free), margin = readable_size(room.margin);
        if (room.needed) {
          return fail(fill(kNoRoom, {{"folder", folder_.string()},
                                     {"needed", readable_size(*room.needed)},
                                     {"free", free},
                                     {"margin", margin}}));
        }
        return fail(
            fill(kDiskFilling, {{"folder", folder_.string()}, {"free", free}, {"margin", margin}}));
      }
      if (fetched.end == FetchEnd::unsupported_link) {
        return fail(fill(kUnsupportedLink, {{"reason", fetched.problem}}));
      }
      if (fetched.end == FetchEnd::too_many_redirects) {
        return fail(fill(kTooManyRedirects, {{"reason", fetched.problem}}));
      }
      if (attempt.too_large) {
        // Of no use for a later try either.
        ::unlink(part_path().c_str());
        return fail(fill(kTooLarge, {{"max", readable_size(options_.max_bytes)}}));
      }
      if (attempt.refused) {
        const long status = *attempt.refused;
        if (link_expired(status)) {
          if (refreshed) return fail(fill(kLinkExpired, {{"status", status_text(status)}}));
          refreshed = true;
          if (!job_.refresh_link) {
            return fail(fill(kNoFreshLink, {{"reason", "nothing can ask the service for one"}}));
          }
          auto fresh = job_.refresh_link();
          if (!fresh) return fail(fill(kNoFreshLink, {{"reason", fresh.error().message}}));
          url = std::move(*fresh);
          continue;
        }
        if (!worth_retrying(status)) {
          return fail(fill(kServerRefused, {{"status", status_text(status)}}));
        }
        problem = "the server answered " + status_text(status);
      } else if (attempt.unsatisfiable) {
        if (offset_ > 0 && attempt.range && attempt.range->total == offset_) return {};
        if (auto emptied = restart(); !emptied) return emptied;
        problem = "the server could not serve the rest of the video";
      } else if (attempt.restart) {
        if (auto emptied = restart(); !emptied) return emptied;
        problem = "the server sent another part of the video than the one asked for";
      } else if (fetched.end == FetchEnd::whole) {
        if (offset_ > 0 && (!attempt.total || *attempt.total == offset_)) return {};
        problem = offset_ == 0 ? "the server sent no bytes" : "the video ended early";
      } else {
        problem = fetched.problem;
      }

      if (offset_ > furthest) {
        furthest = offset_;
        fruitless = 0;
      } else if (++fruitless >= options_.tries) {
        return fail(
            fill(kBrokeOff, {{"tries", std::to_string(options_.tries)}, {"reason", problem}}));
      }
      if (!pause(options_.stop, options_.backoff * (1 << std::min(fruitless, 10)))) {
        return fail(std::string(kDownloadStopped));
      }
    }
  }

  // The record is written kept before the rename: a run that ends between the
  // two leaves a .part that the next run finds whole (416) and renames.
  Result<KeptVideo> keep() {
    if (::fsync(part_.get()) != 0) return write_failure(folder_, errno);
    const std::string digest = hash_.hex();
    if (service_digest_ && *service_digest_ != digest) return discard(std::string(kDigestMismatch));
    const auto facts = probe_video(part_path());
    if (!facts) return discard(fill(kNotAVideo, {{"reason", facts.error().message}}));
    const std::string ext(extension_for(*facts));
    const std::string base = base_name(name_parts(record_));
    std::string final_name = name_;
    for (int attempt = 0;; ++attempt) {
      if (attempt == kMostNameTries) return write_failure(folder_, EEXIST);
      if (attempt > 0 || ext != extension_of(name_)) {
        final_name = first_free_name(
            base, ext, [&](const std::string& name) { return name_taken(folder_, name); },
            record_.task_id);
      }
      VideoRecord kept = record_;
      kept.video_file = final_name;
      kept.state = RecordState::kept;
      kept.size = offset_;
      kept.sha256 = digest;
      if (const int failed = write_record_file(folder_, kept); failed != 0) {
        return write_failure(folder_, failed);
      }
      if (const int failed = note_kept_task(folder_, kept.task_id, final_name); failed != 0) {
        return write_failure(folder_, failed);
      }
      const int renamed = rename_no_replace(part_path(), folder_ / final_name);
      if (renamed == 0) {
        record_ = std::move(kept);
        break;
      }
      // The record must not claim a video that is not there.
      if (final_name != name_) {
        ::unlink((folder_ / record_file_name(final_name)).c_str());
      } else {
        write_record_file(folder_, record_);
      }
      if (renamed != EEXIST) return write_failure(folder_, renamed);
    }
    if (final_name != name_) ::unlink((folder_ / record_file_name(name_)).c_str());
    sync_folder(folder_);
    on_event_(DownloadFinished{record_.size, record_.sha256});
    return KeptVideo{folder_ / final_name, record_};
  }

  // Bytes that are not the video asked for: neither they nor their record stay.
  Error discard(std::string message) {
    log_line("library: task " + record_.task_id + ": " + message);
    ::unlink(part_path().c_str());
    ::unlink((folder_ / record_file_name(name_)).c_str());
    return fail(std::move(message));
  }

  const VideoDownload& job_;
  const DownloadOptions& options_;
  const DownloadEventFn& on_event_;
  fs::path folder_;
  std::string name_;  // the video's name while it downloads
  UniqueFd part_;     // holds the lock on the .part
  VideoRecord record_;
  Sha256 hash_;
  std::uint64_t offset_ = 0;        // bytes in the .part, all of them hashed
  std::uint64_t written_back_ = 0;  // bytes of the .part whose writing to disk has begun
  std::uint64_t next_space_check_ = 0;
  std::optional<std::string> service_digest_;  // of the whole file, when the server sent one
};

}  // namespace

std::optional<DiskSpace> disk_space(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return DiskSpace{std::uint64_t{info.f_bavail} * info.f_frsize,
                   std::uint64_t{info.f_blocks} * info.f_frsize};
}

std::uint64_t space_margin(std::uint64_t total) {
  return std::max(std::uint64_t{1} << 30, total / 20);
}

Result<KeptVideo> download_video(const VideoDownload& job, const DownloadOptions& options,
                                 const DownloadEventFn& on_event) {
  if (job.record.task_id.empty()) return fail("A video to keep needs its task id");
  const DownloadEventFn ignore = [](const DownloadEvent&) {};
  Download download(job, options, on_event ? on_event : ignore);
  return download.run();
}

}  // namespace talvorin::library
