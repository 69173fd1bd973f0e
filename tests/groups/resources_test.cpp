/*
 * Checks that `close` drops a handle from the resource table the group was built on, and that
 * unknown and malformed ids get different errors.
 */
#include "host/groups/resources.hpp"

#include <gtest/gtest.h>

#include "tests/bridge/recording_reply.hpp"

namespace talvorin::bridge {
namespace {

using groups::make_resources_group;
using testing::RecordingReply;

TEST(resources_group, close_releases_a_held_handle_once) {
  ResourceTable resources;
  const uint32_t rid = resources.add(std::make_shared<std::string>("update"));
  auto group = make_resources_group(resources);
  struct Case {
    Json args;
    std::optional<std::string> error;
  };
  // The rows run in order on one table: the first releases `rid`, so the second finds the same id
  // invalid. 999 is well formed but not held, while -1 is refused as an argument.
  const std::vector<Case> cases = {
      {{{"rid", rid}}, std::nullopt},
      {{{"rid", rid}}, "resource id " + std::to_string(rid) + " is invalid"},
      {{{"rid", 999}}, "resource id 999 is invalid"},
      {{{"rid", -1}}, "invalid args `rid` for command `close`: expected a resource id"},
      {Json::object(), "invalid args `rid` for command `close`: expected a resource id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = std::make_shared<RecordingReply>();
    group.invoke(Call{"close", c.args, reply, {}});
    EXPECT_EQ(reply->error(), c.error);
  }
  EXPECT_EQ(resources.get<std::string>(rid), nullptr);
}

}  // namespace
}  // namespace talvorin::bridge
