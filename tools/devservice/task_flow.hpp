#pragma once
// The statuses of a generation task and the moves a user may make between
// them. The service's own moves (a frame or video finishing, failing or being
// cancelled) happen in the core when their time has come.

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace talvorin::devservice {

inline constexpr std::string_view kBriefDone = "brief_done";
inline constexpr std::string_view kFrameGenerating = "frame_generating";
inline constexpr std::string_view kFrameDone = "frame_done";
inline constexpr std::string_view kVideoGenerating = "video_generating";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";

// What each paid step costs, in AI points, as the interface announces it.
inline constexpr double kFramePrice = 0.5;
inline constexpr double kVideoPrice = 1.0;

enum class UserMove { save_brief, request_frame, reset_to_brief, request_video };

// The status `move` leads to from `status`, or the message that refuses it.
Result<std::string> apply_move(std::string_view status, UserMove move);

}  // namespace talvorin::devservice
