#pragma once
// The record kept beside each video, "<video file>.json": what the service
// said about the work and what the download made of it. The folder itself is
// the index; a scan reads it back.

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
  std::string selling_point{};
  std::string market{};
  std::string brief_json = "null";  // JSON text, kept as the caller gave it
  std::string completed_at{};       // as the service wrote it
  double points_used = 0;
  std::uint64_t size = 0;    // once kept
  std::string sha256{};      // lower-case hex, once kept
  std::string video_file{};  // the name in the folder
  RecordState state = RecordState::downloading;

  bool operator==(const VideoRecord&) const = default;
};

inline constexpr std::string_view kRecordSuffix = ".json";
inline constexpr std::string_view kPartSuffix = ".part";
// A record that does not read is renamed to end in this, never deleted.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";
// Larger record files are not read.
inline constexpr std::uintmax_t kMaxRecordBytes = 1 << 20;

std::string record_file_name(std::string_view video_file);
std::string part_file_name(std::string_view video_file);

// The record as its file holds it. Fails only for a brief that is not JSON.
Result<std::string> record_text(const VideoRecord& record);
Result<VideoRecord> parse_record(std::string_view text);

// Writes `<folder>/<video_file>.json` whole or not at all: a temporary file,
// flushed to disk, renamed over the record, and the folder flushed after.
Result<void> write_record(const std::filesystem::path& folder, const VideoRecord& record);
// The same, answering 0 or the errno value of the failure (EINVAL for a brief
// that is not JSON), for a caller that words the failure itself.
int write_record_file(const std::filesystem::path& folder, const VideoRecord& record);
Result<VideoRecord> read_record(const std::filesystem::path& file);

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
// ("<video>.json"), ordered by file name; one entry per task, the furthest
// along. A record that does not parse is set aside with a warning in the log.
// A folder that does not exist holds nothing.
Result<std::vector<LibraryEntry>> scan_library(const std::filesystem::path& folder);

}  // namespace talvorin::library
