#pragma once
// The state on disk: a snapshot, always written whole and atomically, and a
// journal of the changes saved since, one line each. Saving a change appends
// only that change; the snapshot is written afresh once the journal has grown
// past it, which keeps both the amortised cost of a save and the journal read
// at start in proportion to the state.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "support/result.hpp"
#include "tools/devservice/atomic_file.hpp"
#include "tools/devservice/state.hpp"

namespace talvorin::devservice {

class StateStore {
 public:
  explicit StateStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The snapshot with the journal's changes applied; nullopt when the
  // directory holds no state yet. Files that cannot be read are an error and
  // are left as they are.
  Result<std::optional<State>> load();

  // Makes `state` the snapshot and starts an empty journal.
  Result<void> rewrite(const State& state);

  // Saves `change` and then applies it to `state`, which must be what the
  // store holds; on failure neither changes.
  Result<void> save(Change change, State& state);

 private:
  Result<void> replay_journal(State& state);
  Result<void> start_journal();

  std::filesystem::path dir_;
  // Each snapshot has a generation, and its journal names it in its first
  // line: a journal left from before the latest snapshot is never replayed.
  std::uint64_t generation_ = 0;
  std::uint64_t snapshot_bytes_ = 0;
  AppendFile journal_;
};

}  // namespace talvorin::devservice
