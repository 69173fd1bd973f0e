#pragma once
// The service's accounts, uploads and tasks, kept in the data directory, and
// the operations of its API. The HTTP layer (server.hpp) only parses requests
// and writes these answers out.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/result.hpp"
#include "tools/devservice/state.hpp"
#include "tools/devservice/state_store.hpp"
#include "tools/devservice/task_flow.hpp"

namespace talvorin::devservice {

// An API answer: status and JSON body. Failures carry a `message`.
struct Answer {
  int status = 200;
  nlohmann::json body;
};

// How the service's own steps end; a test or the command line sets them.
struct GenerationSettings {
  int frame_delay_ms = 3000;
  int video_delay_ms = 6000;
  std::string fail_frame;  // non-empty: the next frames fail with this message
  std::string fail_video;
  bool cancel_frame = false;
  bool cancel_video = false;
  // Every this many-th paid step fails, counted over all accounts; 0: none.
  int fail_every = 0;
  // A step that fails or is cancelled keeps the points it charged; read when
  // the service applies the step's outcome.
  bool no_refund = false;
};

// How long the addresses that a download-link request answers keep working.
// With neither set, a task's download address is fixed and never expires.
struct LinkExpiry {
  bool after_use = false;  // a link serves one transfer
  int after_ms = 0;        // a link stops working this long after it was issued; 0: never
  // Links kept at most; issuing one more forgets the oldest, so that a client
  // asking again and again cannot grow the table without bound.
  std::size_t most_kept = 1024;

  bool any() const { return after_use || after_ms > 0; }
};

struct CoreOptions {
  std::filesystem::path data_dir;
  std::filesystem::path sample_video;
  // Password of the demo accounts created in an empty data directory.
  std::string demo_password;
  GenerationSettings generation;
  LinkExpiry links;
};

// Bounds of a saved brief, which every read of its task sends back whole. The
// size is that of the brief written compactly, whatever spacing it came in.
inline constexpr std::size_t kMaxBriefDepth = 32;
inline constexpr std::size_t kMaxBriefBytes = 64 * 1024;

struct DemoAccount {
  std::string account;
  double ai_points = 0;
};

struct UploadedFile {
  std::string file_name;
  std::string content_type;
  std::string bytes;
};

struct MediaFile {
  std::filesystem::path path;
  std::string content_type;
  std::string download_name;  // set for answers that download as an attachment
};

class Core {
 public:
  // Opens the data directory, creating it and the demo accounts when it holds
  // no state yet. State files that cannot be read are an error, never wiped.
  static Result<std::unique_ptr<Core>> open(CoreOptions options);

  std::vector<DemoAccount> demo_accounts() const;

  // Sign-in and the bearer token.
  Answer login(const nlohmann::json& body);
  std::optional<std::string> user_for_token(const std::string& token);

  // The API; `base` is the absolute origin that media addresses start with.
  Answer me(const std::string& user_id);
  Answer upload_image(const std::string& user_id, const std::optional<UploadedFile>& file);
  Answer create_brief(const std::string& user_id, const nlohmann::json& body);
  // Takes the request's text, so that the brief's nesting is bounded before
  // it is parsed.
  Answer save_brief(const std::string& user_id, const std::string& task_id, std::string_view body);
  Answer request_frame(const std::string& user_id, const std::string& task_id);
  Answer reset_to_brief(const std::string& user_id, const std::string& task_id);
  Answer request_video(const std::string& user_id, const std::string& task_id);
  Answer task(const std::string& user_id, const std::string& task_id, const std::string& base);
  Answer download_link(const std::string& user_id, const std::string& task_id,
                       const std::string& base);
  Answer works(const std::string& user_id, const std::string& base);

  // Media by unguessable address, without the token.
  std::optional<MediaFile> media(const std::string& media_id, const std::string& name);
  // Whether `link`, the token a download address carries, still lets its
  // media be downloaded; `use` spends a link that works once. Always true
  // when links do not expire.
  bool download_allowed(const std::string& media_id, const std::string& link, bool use);

  // Test controls.
  GenerationSettings generation() const;
  void set_generation(GenerationSettings settings);
  // Paid steps are numbered again from 1.
  void restart_step_count();
  Answer force_status(const std::string& task_id, const nlohmann::json& body);
  Answer revoke_sessions(const nlohmann::json& body);
  Answer set_points(const std::string& account, const nlohmann::json& body);

 private:
  explicit Core(CoreOptions options);
  Result<void> load_or_seed();
  // Saves `change` and applies it to the current state; on failure nothing changes.
  Result<void> commit(Change change);
  // Moves running tasks whose time has come to their outcome.
  bool settle(Edit& edit, std::int64_t now_ms);
  Result<void> finish_frame(TaskRow& task);
  Result<void> finish_video(TaskRow& task);
  Answer user_move(const std::string& user_id, const std::string& task_id, UserMove move);

  struct IssuedLink {
    std::string media_id;
    std::int64_t expires_ms = 0;  // on the steady clock; 0: never
    bool used = false;
    std::uint64_t serial = 0;  // issue order: the lowest is forgotten first
  };

  CoreOptions options_;
  mutable std::mutex mutex_;
  State state_;
  StateStore store_;
  // Only while the service runs: a restart ends every link it handed out.
  std::unordered_map<std::string, IssuedLink> links_;
  std::uint64_t links_issued_ = 0;
  // Paid steps started since the service started or the count was restarted.
  std::uint64_t paid_steps_ = 0;
};

}  // namespace talvorin::devservice
