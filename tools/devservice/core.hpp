#pragma once
// The service's accounts, uploads and tasks, kept in one state file of the
// data directory, and the operations of its API. The HTTP layer (server.hpp)
// only parses requests and writes these answers out.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"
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
};

struct CoreOptions {
  std::filesystem::path data_dir;
  std::filesystem::path sample_video;
  // Password of the demo accounts created in an empty data directory.
  std::string demo_password;
  GenerationSettings generation;
};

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

struct UserRow {
  std::string id;
  std::string account;
  std::string nickname;
  std::string password_hash;
  std::string created_at;
  double ai_points = 0;
};

struct SessionRow {
  std::string token_hash;
  std::string user_id;
  std::string created_at;
};

struct UploadRow {
  std::string key;
  std::string user_id;
  std::string media_type;
  std::string file_name;
  std::string created_at;
  std::uint64_t size = 0;
};

struct TaskRow {
  std::string id;
  std::string user_id;
  std::string media_id;  // unguessable path segment of the task's media
  std::string status;
  nlohmann::json brief;
  std::string value_prop;
  std::string market;
  std::string product_key;
  int duration = 15;
  int frame_count = 0;
  double first_frame_points = 0;
  double points_used = 0;
  double pending_charge = 0;  // refunded when the running step fails
  std::int64_t ready_at_ms = 0;
  std::string pending_failure;
  bool pending_cancel = false;
  std::string error_message;
  std::string created_at;
  std::string updated_at;
  std::string completed_at;
};

struct State {
  std::vector<UserRow> users;
  std::vector<SessionRow> sessions;
  std::vector<UploadRow> uploads;
  std::vector<TaskRow> tasks;
};

class Core {
 public:
  // Opens the data directory, creating it and the demo accounts when it holds
  // no state yet. A state file that cannot be read is an error, never wiped.
  static Result<std::unique_ptr<Core>> open(CoreOptions options);

  std::vector<DemoAccount> demo_accounts() const;

  // Sign-in and the bearer token.
  Answer login(const nlohmann::json& body);
  std::optional<std::string> user_for_token(const std::string& token);

  // The API; `base` is the absolute origin that media addresses start with.
  Answer me(const std::string& user_id);
  Answer upload_image(const std::string& user_id, const std::optional<UploadedFile>& file);
  Answer create_brief(const std::string& user_id, const nlohmann::json& body);
  Answer save_brief(const std::string& user_id, const std::string& task_id,
                    const nlohmann::json& body);
  Answer request_frame(const std::string& user_id, const std::string& task_id);
  Answer reset_to_brief(const std::string& user_id, const std::string& task_id);
  Answer request_video(const std::string& user_id, const std::string& task_id);
  Answer task(const std::string& user_id, const std::string& task_id, const std::string& base);
  Answer download_link(const std::string& user_id, const std::string& task_id,
                       const std::string& base);
  Answer works(const std::string& user_id, const std::string& base);

  // Media by unguessable address, without the token.
  std::optional<MediaFile> media(const std::string& media_id, const std::string& name);

  // Test controls.
  GenerationSettings generation() const;
  void set_generation(GenerationSettings settings);
  Answer force_status(const std::string& task_id, const nlohmann::json& body);
  Answer revoke_sessions(const nlohmann::json& body);
  Answer set_points(const std::string& account, const nlohmann::json& body);

 private:
  explicit Core(CoreOptions options);
  Result<void> load_or_seed();
  // Saves `next` and makes it the current state; on failure nothing changes.
  Result<void> commit(State next);
  // Moves running tasks whose time has come to their outcome.
  bool settle(State& state, std::int64_t now_ms);
  Result<void> finish_frame(const State& state, TaskRow& task);
  Result<void> finish_video(TaskRow& task);
  Answer user_move(const std::string& user_id, const std::string& task_id, UserMove move);

  CoreOptions options_;
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace talvorin::devservice
