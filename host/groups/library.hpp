#pragma once
// Group "library": the seller's finished videos kept in the library folder.
//   list {account} answers {folder, works: [work]}: the account's kept
//     videos, unfinished downloads and records whose video is gone, and
//     videos without a record, with what the host knows of each. A record
//     from before records carried the account is given this account.
//   keep {taskId, account, url, sellingPoint, market, brief, completedAt,
//     pointsUsed} queues the task's video (at most two download at once,
//     kMostQueued waiting) and answers null at once; one already kept (for
//     any account) or on its way is left as it is.
//   listen {onEvent} sends, per task: {taskId, event: "progress", received,
//     total}, at most every kProgressInterval; {taskId, event: "kept", work};
//     {taskId, event: "failed", message}; {taskId, event: "linkExpired"},
//     which the page answers with relink. A later listen replaces the channel.
//   relink {taskId, url} hands over the fresh link a download waits for.
//   reveal {taskId} shows the kept video in the file manager.
// A work: {taskId, state ("kept" | "downloading" | "missing"), fileName, url
// (the page's address of the file, once kept), sellingPoint, market,
// completedAt, pointsUsed, size, received, warnings (shop limits it misses)}.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "host/bridge/command_group.hpp"
#include "host/bridge/desktop_seams.hpp"
#include "host/bridge/worker_pool.hpp"

namespace talvorin::groups {

inline constexpr std::chrono::milliseconds kProgressInterval{250};
inline constexpr int kDownloadsAtOnce = 2;
// How long a download whose link expired waits for the page's fresh one.
inline constexpr std::chrono::seconds kRelinkWait{120};
// Keeps waiting for their turn; one more is refused with kKeepQueueFull.
inline constexpr std::size_t kMostQueued = 100;
inline constexpr std::string_view kKeepQueueFull =
    "Too many videos are waiting to be kept; this one can be kept once some are done";
// An account id's length, in UTF-16 units as the page counts.
inline constexpr std::size_t kMaxAccountUnits = 256;

// The page's address of a kept video: talvorin://localhost/library/<name>.
std::string library_url(std::string_view file_name);

// `allow_http`: links over plain HTTP are fetched too, as from a local service.
bridge::CommandGroup make_library_group(std::filesystem::path folder,
                                        std::unique_ptr<bridge::FileManager> file_manager,
                                        bridge::WorkerPool& workers, bool allow_http = false);

}  // namespace talvorin::groups
