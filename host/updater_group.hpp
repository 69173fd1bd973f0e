#pragma once
// Group "updater": the bridge's face of the self-updater. Checks, downloads and
// installs run on the host's workers; offered updates and downloaded bytes are
// held in the resource table.

#include <memory>

#include "host/bridge/command_group.hpp"
#include "host/bridge/resource_table.hpp"
#include "host/bridge/worker_pool.hpp"
#include "update/platform.hpp"
#include "update/settings.hpp"

namespace talvorin {

std::unique_ptr<bridge::CommandGroup> make_updater_group(update::UpdaterSettings settings,
                                                         update::BuildFacts build,
                                                         bridge::ResourceTable& resources,
                                                         bridge::WorkerPool& workers);

}  // namespace talvorin
