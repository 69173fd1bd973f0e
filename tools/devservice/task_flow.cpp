/*
 * Works out the status that a user's move leads to, or refuses it with a message naming the
 * present status and the refused action. Nothing is stored here: the caller gets the new status as
 * a string.
 */
#include "tools/devservice/task_flow.hpp"

namespace talvorin::devservice {
namespace {

std::string describe(std::string_view status) {
  if (status == kBriefDone) return "Brief 待确认";
  if (status == kFrameGenerating) return "首帧生成中";
  if (status == kFrameDone) return "首帧待审核";
  if (status == kVideoGenerating) return "视频生成中";
  if (status == kDone) return "视频已完成";
  if (status == kFailed) return "任务已失败";
  if (status == kCancelled) return "任务已取消";
  return "未知状态 " + std::string(status);
}

// For a save_brief move during frame_generating this gives "当前任务首帧生成中, 不能修改 Brief".
Error refuse(std::string_view action, std::string_view status) {
  return fail("当前任务" + describe(status) + ", 不能" + std::string(action));
}

}  // namespace

Result<std::string> apply_move(std::string_view status, UserMove move) {
  switch (move) {
    case UserMove::save_brief:
      if (status == kBriefDone) return std::string(kBriefDone);
      return refuse("修改 Brief", status);
    case UserMove::request_frame:
      // A finished frame may be requested again, but not while one is still generating.
      if (status == kBriefDone || status == kFrameDone) return std::string(kFrameGenerating);
      return refuse("生成首帧", status);
    case UserMove::reset_to_brief:
      if (status == kFrameDone) return std::string(kBriefDone);
      return refuse("回到 Brief 编辑", status);
    case UserMove::request_video:
      if (status == kFrameDone) return std::string(kVideoGenerating);
      return refuse("生成视频", status);
  }
  return refuse("执行此操作", status);
}

}  // namespace talvorin::devservice
