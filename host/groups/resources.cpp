/*
 * Lets the page release a host-side resource by id: the argument is read, the table closes the
 * entry, and the answer is null or an error.
 */
#include "host/groups/resources.hpp"

#include <string>

namespace talvorin::groups {
namespace {

bridge::Outcome close(bridge::ResourceTable& resources, const bridge::ArgReader& args) {
  const auto rid = args.resource_id("rid");
  if (!rid) return rid.error();
  if (!resources.close(*rid)) {
    return bridge::failed("resource id " + std::to_string(*rid) + " is invalid");
  }
  return bridge::Json(nullptr);
}

}  // namespace

// The handler keeps a reference to the table, so the table must outlive the group.
bridge::CommandGroup make_resources_group(bridge::ResourceTable& resources) {
  return bridge::CommandGroup(
      "resources",
      {
          {"close", bridge::answers_at_once([&resources](const bridge::ArgReader& args) {
             return close(resources, args);
           })},
      });
}

}  // namespace talvorin::groups
