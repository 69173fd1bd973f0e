#include "host/groups/process.hpp"

#include <memory>
#include <vector>

namespace talvorin::groups {
namespace {

using bridge::Call;

// The replies of the calls that end the process are kept, so that the page
// is not told of an answer that will never come.
using Ending = std::shared_ptr<std::vector<std::shared_ptr<bridge::Reply>>>;

void exit_process(bridge::BridgeHost& host, const Ending& ending, Call call) {
  const auto code = call.read().optional_int("code");
  if (!code) return call.reply->settle(code.error());
  ending->push_back(call.reply);
  host.request_exit(code->value_or(0));
}

void restart_process(bridge::BridgeHost& host, const Ending& ending, Call call) {
  ending->push_back(call.reply);
  host.request_restart();
}

}  // namespace

bridge::CommandGroup make_process_group(bridge::BridgeHost& host) {
  auto ending = std::make_shared<Ending::element_type>();
  return bridge::CommandGroup(
      "process",
      {
          {"exit", [&host, ending](Call call) { exit_process(host, ending, std::move(call)); }},
          {"restart",
           [&host, ending](Call call) { restart_process(host, ending, std::move(call)); }},
      });
}

}  // namespace talvorin::groups
