#pragma once
// What a video file is, read from its own structure and never by decoding
// it: the container (MP4 / ISO BMFF, WebM / Matroska), its size, duration and
// picture size. Every read is bounded and every length the file states is
// checked against what holds it, so a damaged or hostile file gives an error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace talvorin::library {

enum class Container { mp4, webm, matroska };

struct VideoFacts {
  Container container = Container::mp4;
  std::string brand{};  // the MP4 major brand ("isom", "qt  ") or the Matroska DocType
  std::uint64_t size = 0;
  std::optional<std::chrono::milliseconds> duration{};  // none: the file does not say
  // The picture as shown (an MP4 track turned by a quarter is counted turned);
  // 0 when the video track does not say.
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const VideoFacts&) const = default;
};

// "MP4", "WebM", "Matroska".
std::string_view container_name(Container container);
// The file-name extension for what the file is: "mp4", "mov", "webm", "mkv".
std::string_view extension_for(const VideoFacts& facts);

// {file} is the file's name, {detail} what could not be read.
inline constexpr std::string_view kUnreadableVideo = "Cannot read {file} as a video: {detail}";

// The MP4 movie header and Matroska's Info and Tracks are read whole; past
// these sizes a file is refused rather than read.
inline constexpr std::uint64_t kMaxMovieHeaderBytes = 64u << 20;
inline constexpr std::uint64_t kMaxMatroskaHeaderBytes = 16u << 20;

Result<VideoFacts> probe_video(const std::filesystem::path& file);
// The same reading over bytes in memory; `name` stands for {file}.
Result<VideoFacts> probe_video(std::span<const std::uint8_t> bytes,
                               std::string_view name = "these bytes");

}  // namespace talvorin::library
