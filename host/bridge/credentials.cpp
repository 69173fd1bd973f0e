/*
 * Keeps one token in memory and mirrors it to a store for as long as that store works. Public
 * operations that read or change the token first wait out a background load, then act under the
 * single mutex. Those that change state take a snapshot beforehand and compare it afterwards,
 * which decides whether listeners are told. Once a store call fails, the availability flag drops
 * and later operations use memory alone until another store is attached.
 */
#include "host/bridge/credentials.hpp"

#include <memory>

namespace talvorin::bridge {

void CredentialCache::attach_store(std::unique_ptr<SecretStore> store) {
  std::unique_lock lock(mutex_);
  wait_for_store(lock);
  const auto before = snapshot_locked();
  store_ = std::move(store);
  available_ = false;
  if (store_) {
    auto loaded = store_->load();
    if (loaded) {
      available_ = true;
      token_ = std::move(loaded.value());
    }
  }
  changed_locked(before);
}

void CredentialCache::attach_store_in_background(std::unique_ptr<SecretStore> store,
                                                 WorkerPool& workers) {
  {
    std::unique_lock lock(mutex_);
    wait_for_store(lock);
    attaching_ = true;
    store_ = std::move(store);
    available_ = false;
  }
  // The flag is set before the read is queued, so no call can slip in ahead
  // of it and see the cache without its store. A read that a quitting pool
  // drops still ends the wait, with the store unused.
  auto dropped = std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard lock(mutex_);
    if (!attaching_) return;
    store_.reset();
    attaching_ = false;
    attached_.notify_all();
  });
  workers.post(
      [this, dropped] {
        std::unique_lock lock(mutex_);
        const auto before = snapshot_locked();
        if (store_) {
          auto loaded = store_->load();
          if (loaded) {
            available_ = true;
            token_ = std::move(loaded.value());
          }
        }
        attaching_ = false;
        changed_locked(before);
        attached_.notify_all();
      },
      "credentials: loading the stored token");
}

void CredentialCache::wait_for_store(std::unique_lock<std::mutex>& lock) const {
  // Waiting releases the mutex, which the worker needs to finish the load.
  attached_.wait(lock, [this] { return !attaching_; });
}

CredentialSnapshot CredentialCache::snapshot() const {
  std::unique_lock lock(mutex_);
  wait_for_store(lock);
  return snapshot_locked();
}

CredentialSnapshot CredentialCache::refresh() {
  std::unique_lock lock(mutex_);
  wait_for_store(lock);
  const auto before = snapshot_locked();
  if (available_) {
    auto loaded = store_->load();
    if (loaded) {
      token_ = std::move(loaded.value());
    } else {
      // The token in memory stays as it was; only the store is given up.
      available_ = false;
    }
  }
  changed_locked(before);
  return snapshot_locked();
}

CredentialSnapshot CredentialCache::save(std::string token) {
  std::unique_lock lock(mutex_);
  wait_for_store(lock);
  const auto before = snapshot_locked();
  // The store gets the token before the move on the next line empties the argument; a failed write
  // still leaves the new token in memory.
  if (available_ && !store_->save(token)) available_ = false;
  token_ = std::move(token);
  changed_locked(before);
  return snapshot_locked();
}

CredentialSnapshot CredentialCache::remove() {
  std::unique_lock lock(mutex_);
  wait_for_store(lock);
  const auto before = snapshot_locked();
  if (available_ && !store_->remove()) available_ = false;
  token_.reset();
  changed_locked(before);
  return snapshot_locked();
}

// Does not wait for a background load and does not report the current state, so a listener added
// during the load can still hear its result.
void CredentialCache::add_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

CredentialSnapshot CredentialCache::snapshot_locked() const {
  return CredentialSnapshot{token_, available_};
}

// Listeners run with the mutex held, so one that calls back into this cache would deadlock; it
// should use the snapshot it is given. Saving an identical token tells nobody.
void CredentialCache::changed_locked(const CredentialSnapshot& before) {
  const auto now = snapshot_locked();
  if (now.token == before.token && now.store_available == before.store_available) return;
  for (const auto& listener : listeners_) listener(now);
}

}  // namespace talvorin::bridge
