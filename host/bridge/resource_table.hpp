#pragma once
// Host-side objects that cross the bridge as numeric handles (rid). Shared by
// the main thread and the workers, so every operation locks. A handle looked
// up as the wrong type is treated as absent.

#include <cstdint>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace talvorin::bridge {

class ResourceTable {
 public:
  template <class T>
  uint32_t add(std::shared_ptr<T> resource) {
    std::lock_guard lock(mutex_);
    const uint32_t rid = next_++;
    resources_.emplace(rid, Entry{std::move(resource), typeid(T)});
    return rid;
  }

  template <class T>
  std::shared_ptr<T> get(uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = resources_.find(rid);
    if (it == resources_.end() || it->second.type != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }

  bool close(uint32_t rid) {
    std::lock_guard lock(mutex_);
    return resources_.erase(rid) > 0;
  }

 private:
  struct Entry {
    std::shared_ptr<void> object;
    std::type_index type;
  };
  mutable std::mutex mutex_;
  uint32_t next_ = 1;
  std::unordered_map<uint32_t, Entry> resources_;
};

}  // namespace talvorin::bridge
