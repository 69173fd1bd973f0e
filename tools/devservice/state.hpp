#pragma once
// The service's rows, and the change that one request makes to them. A
// request copies only the rows it changes; the state takes them over once the
// change is saved, so a request costs what it changes rather than the size of
// the whole state.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::devservice {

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
  double pending_charge = 0;  // refunded when the running step fails, unless switched off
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

// Changed and new rows replace the stored rows of the same id or join them.
struct Change {
  std::map<std::string, UserRow, std::less<>> users;
  std::map<std::string, TaskRow, std::less<>> tasks;
  std::vector<SessionRow> sessions_started;
  std::vector<std::string> sessions_ended;  // token digests
  std::vector<UploadRow> uploads_added;

  bool empty() const;
};

void apply(State& state, Change change);

// A request's view of the state: the rows it changes are copied from the
// state when first touched and collected in one change; the state itself is
// left as it is.
class Edit {
 public:
  explicit Edit(const State& state) : state_(state) {}

  // The row as this request sees it, changed or stored.
  const TaskRow& current(const TaskRow& stored) const;
  // A task of another user is reported exactly like a task that does not exist.
  const TaskRow* find_task(std::string_view user_id, std::string_view task_id) const;

  // The rows to change; nullptr when there is none.
  TaskRow& change(const TaskRow& row);
  TaskRow* task(std::string_view user_id, std::string_view task_id);
  TaskRow* any_task(std::string_view task_id);
  UserRow* user(std::string_view user_id);

  Change take() && { return std::move(change_); }

 private:
  const TaskRow* stored_task(std::string_view task_id) const;

  const State& state_;
  Change change_;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(UserRow, id, account, nickname, password_hash, created_at,
                                   ai_points)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SessionRow, token_hash, user_id, created_at)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(UploadRow, key, user_id, media_type, file_name, created_at, size)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TaskRow, id, user_id, media_id, status, brief, value_prop,
                                   market, product_key, duration, frame_count, first_frame_points,
                                   points_used, pending_charge, ready_at_ms, pending_failure,
                                   pending_cancel, error_message, created_at, updated_at,
                                   completed_at)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(State, users, sessions, uploads, tasks)

void to_json(nlohmann::json& json, const Change& change);
void from_json(const nlohmann::json& json, Change& change);

}  // namespace talvorin::devservice
