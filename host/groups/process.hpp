#pragma once
// Group "process": exit {code} and restart end the process; neither answers.

#include "host/bridge/bridge_host.hpp"
#include "host/bridge/command_group.hpp"

namespace talvorin::groups {

bridge::CommandGroup make_process_group(bridge::BridgeHost& host);

}  // namespace talvorin::groups
