#pragma once
// Group "credentials": the page's bearer token in the host's credential cache.
//   get answers {"token": text|null, "storeAvailable": bool};
//   set {token} and delete answer {"storeAvailable": bool}.
// Store calls run on the workers, one at a time in the order sent.

#include "host/bridge/command_group.hpp"
#include "host/bridge/credentials.hpp"
#include "host/bridge/worker_pool.hpp"

namespace talvorin::groups {

bridge::CommandGroup make_credentials_group(bridge::CredentialCache& cache,
                                            bridge::WorkerPool& workers);

}  // namespace talvorin::groups
