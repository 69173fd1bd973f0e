#pragma once
// The record kept beside each video, "<video file>.json": what the service
// said about the work and what the download made of it. The folder itself is
// the index; a scan reads it back.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace talvorin::library {

enum class RecordState { downloading, kept };

struct VideoRecord {
  std::string task_id{};
  std::string account{};  // the service account that kept it; empty in records from before
  std::string selling_point{};
  std::string market{};
  std::string brief_json = "null";  // JSON text, kept as the caller gave it
  std::string completed_at{};       // as the service wrote it
  double points_used = 0;
  std::uint64_t size = 0;    // once kept
  std::string sha256{};      // lower-case hex, once kept
  std::string video_file{};  // the name in the folder
  // The ETag or Last-Modified of the file the .part holds the start of.
  std::string validator{};
  RecordState state = RecordState::downloading;

  bool operator==(const VideoRecord&) const = default;
};

inline constexpr std::string_view kRecordSuffix = ".json";
inline constexpr std::string_view kPartSuffix = ".part";
// A record that does not read is renamed to end in this, never deleted.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";
// Larger record files are not read.
inline constexpr std::uintmax_t kMaxRecordBytes = 1 << 20;
// A brief larger or deeper than the service itself accepts is kept as null,
// so that a record stays small enough to read back at every start.
inline constexpr std::size_t kMaxBriefBytes = 64 * 1024;
inline constexpr int kMaxBriefDepth = 32;
// A record nested deeper than this is damaged: its reader never builds it.
inline constexpr int kMaxRecordDepth = 64;
// The selling point as the record keeps it, cut where a code point ends.
inline constexpr std::size_t kMaxSellingPointBytes = 1024;
// The folder's index of kept tasks: one line per kept video, so that a task
// stays kept even when its record cannot be read.
inline constexpr std::string_view kKeptTasksFile = ".talvorin-kept-tasks";

std::string record_file_name(std::string_view video_file);
std::string part_file_name(std::string_view video_file);

// The brief as a record keeps it: compact JSON, or "null" (and a line in the
// log naming the task) for one over kMaxBriefBytes or kMaxBriefDepth. Fails
// for a brief that is not JSON.
Result<std::string> brief_to_keep(std::string_view brief_json, std::string_view task_id);

// At most `max_bytes` of UTF-8 `text`, cut before a code point that would not fit.
std::string utf8_prefix(std::string_view text, std::size_t max_bytes);

// The record as its file holds it: compact, its brief and selling point
// bounded as above. Fails only for a brief that is not JSON.
Result<std::string> record_text(const VideoRecord& record);
Result<VideoRecord> parse_record(std::string_view text);

// Writes `<folder>/<video_file>.json` whole or not at all: a temporary file,
// flushed to disk, renamed over the record, and the folder flushed after.
Result<void> write_record(const std::filesystem::path& folder, const VideoRecord& record);
// The same, answering 0 or the errno value of the failure (EINVAL for a brief
// that is not JSON), for a caller that words the failure itself.
int write_record_file(const std::filesystem::path& folder, const VideoRecord& record);
Result<VideoRecord> read_record(const std::filesystem::path& file);

// Adds the task and its video's name to the folder's index, on disk when it
// returns 0; otherwise the errno value of the failure.
int note_kept_task(const std::filesystem::path& folder, std::string_view task_id,
                   std::string_view video_file);
// The video the index last named for the task, when one is there as a plain file.
std::optional<std::string> indexed_video(const std::filesystem::path& folder,
                                         std::string_view task_id);

enum class EntryState {
  kept,         // the video is in the folder
  downloading,  // a download began (its .part may hold part of the video)
  missing,      // the record is there, the video is not: it may be downloaded again
};

struct LibraryEntry {
  EntryState state = EntryState::kept;
  std::string video_file{};
  // None for a video without a readable record: it is listed from the file alone.
  std::optional<VideoRecord> record{};
  std::uint64_t bytes_on_disk = 0;  // of the video, or of its .part
};

// Every video in the folder (.mp4, .webm, .mkv, .mov, .m4v) and every record
// ("<video>.json"), ordered by file name, symbolic links left out; one entry per task, the furthest
// along. A record that does not parse is set aside with a warning in the log.
// A folder that does not exist holds nothing.
Result<std::vector<LibraryEntry>> scan_library(const std::filesystem::path& folder);

}  // namespace talvorin::library
