#pragma once
// Keeps one finished video in the library folder: downloaded into
// "<name>.part", renamed to its name once whole, its record beside it. It goes
// on after a dropped connection, an expired link or an earlier run that was
// killed, from the bytes already on disk; a stop ends it at once and keeps
// what has arrived.
//
// From a worker: call download_video on the worker thread, with the stop
// token the host requests when the window closes or the user cancels. Events
// arrive on that same thread as the bytes are written; throttle them before
// they reach the page. One call per task at a time (a second one for the same
// task fails with kAlreadyDownloading rather than writing over the first).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "library/record.hpp"
#include "support/result.hpp"

namespace talvorin::library {

// Once per response that brings the video: its whole length when the server
// says it, and the bytes already on disk the body adds to (0 after a restart).
struct DownloadStarted {
  std::optional<std::uint64_t> total{};
  std::uint64_t resumed_from = 0;
  bool operator==(const DownloadStarted&) const = default;
};
// Written to disk.
struct DownloadChunk {
  std::size_t length = 0;
  bool operator==(const DownloadChunk&) const = default;
};
// Once, when the video is kept under its name.
struct DownloadFinished {
  std::uint64_t size = 0;
  std::string sha256{};
  bool operator==(const DownloadFinished&) const = default;
};
using DownloadEvent = std::variant<DownloadStarted, DownloadChunk, DownloadFinished>;
using DownloadEventFn = std::function<void(const DownloadEvent& event)>;

// A fresh link for the same video, asked for once per download when the old
// one has expired (403, 404 or 410).
using RefreshLink = std::function<Result<std::string>()>;

struct VideoDownload {
  std::filesystem::path folder{};  // e.g. ~/Videos/Talvorin; made when missing
  // task_id, selling_point, market, brief_json, completed_at and points_used
  // as the service gave them; the name, size, digest and state are filled in here.
  VideoRecord record{};
  std::string url{};
  RefreshLink refresh_link{};
};

inline constexpr std::uint64_t kMaxVideoBytes = std::uint64_t{4} << 30;

// The room on the folder's file system, as the OS says.
struct DiskSpace {
  std::uint64_t free = 0;   // for the user
  std::uint64_t total = 0;  // the file system's size
};
// The OS boundary for free space (statvfs), a seam for tests. nullopt when
// the OS does not say; a download then goes on as far as the disk allows.
using DiskSpaceFn = std::function<std::optional<DiskSpace>(const std::filesystem::path& folder)>;
std::optional<DiskSpace> disk_space(const std::filesystem::path& folder);
// What a download leaves free for the system and other programs: the larger
// of 1 GiB and 5 % of the file system.
std::uint64_t space_margin(std::uint64_t total);

struct DownloadOptions {
  std::stop_token stop{};
  bool allow_http = false;  // plain HTTP, for the local stand-in service and tests
  std::string ca_bundle{};  // empty: the system trust store
  std::string user_agent = "Talvorin";
  // Broken attempts in a row that bring no new byte before giving up; the
  // wait before the next attempt starts at `backoff` and doubles with each.
  int tries = 5;
  std::chrono::milliseconds backoff{500};
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds stall_time{60};  // a body silent this long counts as broken
  std::uint64_t max_bytes = kMaxVideoBytes;
  DiskSpaceFn disk_space = library::disk_space;
};

struct KeptVideo {
  std::filesystem::path path{};
  VideoRecord record{};  // as written beside it, state kept
};

// The messages, {folder} being the library folder.
inline constexpr std::string_view kNotEnoughSpace =
    "Not enough free space in {folder} to keep the video: {free} free";
inline constexpr std::string_view kCannotWrite = "Cannot keep the video in {folder}: {reason}";
inline constexpr std::string_view kDownloadStopped =
    "The download was stopped; what has arrived is kept for the next try";
inline constexpr std::string_view kAlreadyDownloading = "This video is already being downloaded";
inline constexpr std::string_view kLinkExpired =
    "The video's link has expired, and so has the fresh one ({status})";
inline constexpr std::string_view kNoFreshLink =
    "The video's link has expired and no fresh one could be had: {reason}";
inline constexpr std::string_view kServerRefused =
    "The video server refused the download ({status})";
inline constexpr std::string_view kBrokeOff =
    "The download broke off {tries} times in a row without getting further: {reason}";
inline constexpr std::string_view kNoRoom =
    "Not enough free space in {folder} to keep the video: it needs {needed}, {free} are free "
    "and {margin} must stay free";
inline constexpr std::string_view kDiskFilling =
    "The download stopped because only {free} are free in {folder} and {margin} must stay free; "
    "what has arrived is kept for the next try";
inline constexpr std::string_view kDigestMismatch =
    "The downloaded video does not match the digest the server sent; it was not kept";
inline constexpr std::string_view kNotAVideo =
    "The server sent something that is not a video ({reason}); it was not kept";
inline constexpr std::string_view kUnsupportedLink =
    "The video's link leads to an address this program does not download from: {reason}";
inline constexpr std::string_view kTooManyRedirects =
    "The video's link redirects too many times: {reason}";
inline constexpr std::string_view kTooLarge =
    "The video is larger than {max}, more than any video this program keeps";

// Keeps the task's video in `job.folder`. A video already kept returns at
// once with only a DownloadFinished event; an unfinished one goes on from
// its .part. Nothing already kept is ever deleted or written over.
Result<KeptVideo> download_video(const VideoDownload& job, const DownloadOptions& options,
                                 const DownloadEventFn& on_event);

}  // namespace talvorin::library
