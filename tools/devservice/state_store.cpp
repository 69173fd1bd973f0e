#include "tools/devservice/state_store.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace talvorin::devservice {
namespace {

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kJournalFile = "state.journal";
constexpr const char* kStateFormat = "talvorin-devservice-state";
constexpr const char* kJournalFormat = "talvorin-devservice-journal";
// Version 1 was a snapshot alone, without a generation or a journal.
constexpr int kStateVersion = 2;
// Below this a journal is read at start in no time, and folding it into the
// snapshot would only add writes.
constexpr std::uint64_t kMinJournalBytes = 1024 * 1024;

std::string compact(const nlohmann::json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_temporary_of(const std::string& name, std::string_view file) {
  return name.starts_with(std::string(file) + ".tmp-");
}

}  // namespace

Result<std::optional<State>> StateStore::load() {
  // Temporary files of a write that a crash interrupted hold nothing that the
  // state files do not.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (is_temporary_of(name, kStateFile) || is_temporary_of(name, kJournalFile)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }

  const auto path = dir_ / kStateFile;
  if (!std::filesystem::exists(path)) return std::optional<State>();
  auto text = read_whole_file(path);
  if (!text) return text.error();
  const std::string refusal = "refusing to start: " + path.string();
  const auto document = nlohmann::json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return fail(refusal + " is not valid JSON; move it away or choose another --data-dir");
  }
  if (!document.contains("format") || document["format"] != kStateFormat) {
    return fail(refusal + " is not a talvorin-devservice state file");
  }
  const nlohmann::json version = document.contains("version") ? document["version"] : nullptr;
  if (!version.is_number_unsigned() || version < 1 || version > kStateVersion) {
    return fail(refusal + " has state version " + version.dump() +
                ", this program reads versions 1 to " + std::to_string(kStateVersion));
  }
  State state;
  std::uint64_t generation = 0;
  try {
    state = document.at("state").get<State>();
    if (version == kStateVersion) generation = document.at("generation").get<std::uint64_t>();
  } catch (const nlohmann::json::exception& e) {
    return fail(refusal + " is damaged: " + e.what());
  }
  generation_ = generation;
  snapshot_bytes_ = text->size();

  auto ready = version == kStateVersion ? replay_journal(state) : rewrite(state);
  if (!ready) return ready.error();
  return std::optional<State>(std::move(state));
}

Result<void> StateStore::replay_journal(State& state) {
  const auto path = dir_ / kJournalFile;
  if (!std::filesystem::exists(path)) return start_journal();
  auto text = read_whole_file(path);
  if (!text) return text.error();
  const std::string_view journal = *text;
  const std::string refusal = "refusing to start: " + path.string();

  const std::size_t header_end = journal.find('\n');
  const auto header = header_end == std::string_view::npos
                          ? nlohmann::json(nlohmann::json::value_t::discarded)
                          : nlohmann::json::parse(journal.substr(0, header_end), nullptr, false);
  if (!header.is_object() || !header.contains("format") || header["format"] != kJournalFormat ||
      !header.contains("generation") || !header["generation"].is_number_unsigned()) {
    return fail(refusal + " is not a talvorin-devservice journal");
  }
  const auto generation = header["generation"].get<std::uint64_t>();
  // A crash between writing a snapshot and starting its journal leaves the
  // journal before it, whose changes the snapshot already holds.
  if (generation < generation_) return start_journal();
  if (generation > generation_) {
    return fail(refusal + " continues a newer state than " + (dir_ / kStateFile).string());
  }

  std::size_t kept = header_end + 1;
  while (kept < journal.size()) {
    // Only the last record can be one whose append a crash cut short, and
    // that save never reported success: it is dropped and cut off.
    const std::size_t end = journal.find('\n', kept);
    if (end == std::string_view::npos) break;
    const auto record = nlohmann::json::parse(journal.substr(kept, end - kept), nullptr, false);
    Change change;
    bool readable = !record.is_discarded();
    if (readable) {
      try {
        record.get_to(change);
      } catch (const nlohmann::json::exception&) {
        readable = false;
      }
    }
    if (!readable) {
      if (end + 1 == journal.size()) break;
      return fail(refusal + " is damaged at byte " + std::to_string(kept));
    }
    apply(state, std::move(change));
    kept = end + 1;
  }
  auto opened = AppendFile::open(path, kept);
  if (!opened) return opened.error();
  journal_ = std::move(*opened);
  return {};
}

Result<void> StateStore::start_journal() {
  journal_ = AppendFile();
  const auto path = dir_ / kJournalFile;
  const std::string header =
      compact({{"format", kJournalFormat}, {"generation", generation_}}) + "\n";
  if (auto written = write_file_atomically(path, header); !written) return written;
  auto opened = AppendFile::open(path, header.size());
  if (!opened) return opened.error();
  journal_ = std::move(*opened);
  return {};
}

Result<void> StateStore::rewrite(const State& state) {
  const std::uint64_t generation = generation_ + 1;
  const std::string snapshot = compact({{"format", kStateFormat},
                                        {"version", kStateVersion},
                                        {"generation", generation},
                                        {"state", state}});
  if (auto written = write_file_atomically(dir_ / kStateFile, snapshot); !written) return written;
  generation_ = generation;
  snapshot_bytes_ = snapshot.size();
  return start_journal();
}

Result<void> StateStore::save(Change change, State& state) {
  if (change.empty()) return {};
  // After an append that could not be cut off again the journal's end is
  // unknown; a new snapshot with a journal of its own takes over.
  if (!journal_.is_open()) {
    if (auto rewritten = rewrite(state); !rewritten) return rewritten;
  }
  if (auto appended = journal_.append(compact(change) + "\n"); !appended) return appended;
  apply(state, std::move(change));
  if (journal_.size() > std::max(snapshot_bytes_, kMinJournalBytes)) {
    // Folding the journal in can fail without loss, since the change is on
    // disk already; the next save tries again.
    static_cast<void>(rewrite(state));
  }
  return {};
}

}  // namespace talvorin::devservice
