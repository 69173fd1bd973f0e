#pragma once
// The page's bearer token, kept in the system's credential store under the
// item "talvorin-auth". When the store refuses or does not answer, the token
// is kept in this process's memory for the rest of the run and nowhere else.
// The token is never logged.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/bridge/worker_pool.hpp"
#include "support/result.hpp"

namespace talvorin::bridge {

inline constexpr const char* kCredentialItem = "talvorin-auth";

// The seam to the system's credential store. Calls may block; they run at
// start-up and on the workers, one at a time.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // A missing item is nullopt, not an error. A locked store is not an empty
  // one: it is asked to unlock, and stays an error when it cannot.
  virtual Result<std::optional<std::string>> load() = 0;
  virtual Result<void> save(const std::string& token) = 0;
  virtual Result<void> remove() = 0;
};

struct CredentialSnapshot {
  std::optional<std::string> token;
  bool store_available = false;
};

class CredentialCache {
 public:
  using Listener = std::function<void(const CredentialSnapshot&)>;

  // Without a store the token lives in memory only.
  CredentialCache() = default;

  // Reads the item once; a store that fails here is not used for this run.
  void attach_store(std::unique_ptr<SecretStore> store);
  // The same, with the read on a worker, so that start-up goes on meanwhile.
  // Every other call waits until the read is done.
  void attach_store_in_background(std::unique_ptr<SecretStore> store, WorkerPool& workers);

  CredentialSnapshot snapshot() const;
  CredentialSnapshot refresh();
  CredentialSnapshot save(std::string token);
  CredentialSnapshot remove();

  // Told after every change of the token or of the store's availability, on
  // the thread that made it.
  void add_listener(Listener listener);

 private:
  CredentialSnapshot snapshot_locked() const;
  void changed_locked(const CredentialSnapshot& before);

  // Waits, with the lock held, until a read in the background is done.
  void wait_for_store(std::unique_lock<std::mutex>& lock) const;

  mutable std::mutex mutex_;  // held across store calls: one store operation at a time
  mutable std::condition_variable attached_;
  bool attaching_ = false;
  std::unique_ptr<SecretStore> store_;
  bool available_ = false;
  std::optional<std::string> token_;
  std::vector<Listener> listeners_;
};

}  // namespace talvorin::bridge
