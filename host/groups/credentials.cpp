#include "host/groups/credentials.hpp"

#include <memory>
#include <optional>
#include <string>

namespace talvorin::groups {
namespace {

using bridge::Call;
using bridge::Json;
using bridge::Outcome;

Json token_json(const std::optional<std::string>& token) {
  return token ? Json(*token) : Json(nullptr);
}

}  // namespace

// Every operation goes through one serial queue, so the store sees them in
// the order the page sent them: a sign-in followed at once by a sign-out
// leaves no token behind.
bridge::CommandGroup make_credentials_group(bridge::CredentialCache& cache,
                                            bridge::WorkerPool& workers) {
  auto queue = std::make_shared<bridge::SerialQueue>(workers);
  return bridge::CommandGroup(
      "credentials",
      {
          {"get",
           [&cache, queue](Call call) {
             queue->run(call.reply, [&cache]() -> Outcome {
               const auto now = cache.refresh();
               return Json{{"token", token_json(now.token)},
                           {"storeAvailable", now.store_available}};
             });
           }},
          {"set",
           [&cache, queue](Call call) {
             auto token = call.read().text("token");
             if (!token) return call.reply->settle(token.error());
             queue->run(
                 call.reply, [&cache, value = std::move(token).value()]() mutable -> Outcome {
                   return Json{{"storeAvailable", cache.save(std::move(value)).store_available}};
                 });
           }},
          {"delete",
           [&cache, queue](Call call) {
             queue->run(call.reply, [&cache]() -> Outcome {
               return Json{{"storeAvailable", cache.remove().store_available}};
             });
           }},
      });
}

}  // namespace talvorin::groups
