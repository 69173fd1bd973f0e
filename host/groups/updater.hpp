#pragma once
// Group "updater": the bridge's face of the self-updater. Checks, downloads and
// installs run on the host's workers; offered updates and downloaded bytes are
// held in the resource table. The page's JSON ends here: the updater itself
// takes and gives typed values.

#include <chrono>
#include <cstdint>
#include <memory>

#include "host/bridge/command_group.hpp"
#include "host/bridge/resource_table.hpp"
#include "host/bridge/worker_pool.hpp"
#include "support/result.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/platform.hpp"
#include "update/settings.hpp"
#include "update/update.hpp"

namespace talvorin::groups {

// Reads the check's argument object: `headers` (an object, or an array of
// [name, value] pairs), `timeout` (milliseconds), `proxy`, `target`, `allowDowngrades`.
// Absent and null members keep their defaults; other members are ignored.
Result<update::CheckOptions> parse_check_options(const bridge::Json& arguments);

// The UpdateInfo record for an update held under `rid`.
bridge::Json update_info_json(const update::Update& update, std::uint32_t rid);

// The longest a download's bytes wait before the page hears of them.
inline constexpr std::chrono::milliseconds kProgressEvery{50};

// {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}} or {"event":"Finished"}.
bridge::Json progress_json(const update::DownloadEvent& event);

bridge::CommandGroup make_updater_group(update::UpdaterSettings settings, update::BuildFacts build,
                                        bridge::ResourceTable& resources,
                                        bridge::WorkerPool& workers);

}  // namespace talvorin::groups
