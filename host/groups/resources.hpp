#pragma once
// Group "resources": close {rid} releases a handle the host holds for the page.

#include "host/bridge/command_group.hpp"
#include "host/bridge/resource_table.hpp"

namespace talvorin::groups {

bridge::CommandGroup make_resources_group(bridge::ResourceTable& resources);

}  // namespace talvorin::groups
