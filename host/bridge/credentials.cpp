#include "host/bridge/credentials.hpp"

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
  // of it and see the cache without its store.
  workers.post([this] {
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
  });
}

void CredentialCache::wait_for_store(std::unique_lock<std::mutex>& lock) const {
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

void CredentialCache::add_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

CredentialSnapshot CredentialCache::snapshot_locked() const {
  return CredentialSnapshot{token_, available_};
}

void CredentialCache::changed_locked(const CredentialSnapshot& before) {
  const auto now = snapshot_locked();
  if (now.token == before.token && now.store_available == before.store_available) return;
  for (const auto& listener : listeners_) listener(now);
}

namespace {

Json token_json(const std::optional<std::string>& token) {
  return token ? Json(*token) : Json(nullptr);
}

class CredentialsGroup final : public CommandGroup {
 public:
  CredentialsGroup(CredentialCache& cache, WorkerPool& workers)
      : cache_(cache), workers_(workers) {}

  std::string_view name() const override { return "credentials"; }
  bool handles(std::string_view command) const override {
    return command == "get" || command == "set" || command == "delete";
  }

  void invoke(Call call) override {
    auto reply = call.reply;
    if (call.command == "get") {
      workers_.post([this, reply] {
        const auto now = cache_.refresh();
        reply->resolve(
            Json{{"token", token_json(now.token)}, {"storeAvailable", now.store_available}});
      });
    } else if (call.command == "set") {
      const auto token = call.args.find("token");
      if (token == call.args.end() || !token->is_string()) {
        reply->reject("invalid args `token` for command `set`: expected a text");
        return;
      }
      workers_.post([this, reply, value = token->get<std::string>()]() mutable {
        const auto now = cache_.save(std::move(value));
        reply->resolve(Json{{"storeAvailable", now.store_available}});
      });
    } else {
      workers_.post([this, reply] {
        const auto now = cache_.remove();
        reply->resolve(Json{{"storeAvailable", now.store_available}});
      });
    }
  }

 private:
  CredentialCache& cache_;
  WorkerPool& workers_;
};

}  // namespace

std::unique_ptr<CommandGroup> make_credentials_group(CredentialCache& cache, WorkerPool& workers) {
  return std::make_unique<CredentialsGroup>(cache, workers);
}

}  // namespace talvorin::bridge
