/*
 * Gathers the row changes of one request, merges them into the state and carries them to and from
 * JSON. Edit looks for a row among those already changed before it searches the stored state, and
 * copies a stored row into its Change when a caller asks to modify it. apply then moves a finished
 * Change into the state, matching users and tasks by id. In JSON an empty part is left out, and
 * reading leaves a missing part untouched.
 */
#include "tools/devservice/state.hpp"

#include <algorithm>
#include <set>

namespace talvorin::devservice {
namespace {

// A replaced row keeps its place in the vector; a new one goes to the end, where growth can
// invalidate pointers to stored rows.
template <class Row>
void replace_or_add(std::vector<Row>& rows, Row row) {
  const auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const Row& stored) { return stored.id == row.id; });
  if (it == rows.end()) {
    rows.push_back(std::move(row));
  } else {
    *it = std::move(row);
  }
}

template <class Row>
nlohmann::json rows_of(const std::map<std::string, Row, std::less<>>& rows) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, row] : rows) list.push_back(row);
  return list;
}

template <class Row>
void read_rows(const nlohmann::json& json, const char* key,
               std::map<std::string, Row, std::less<>>& rows) {
  if (!json.contains(key)) return;
  for (auto& row : json.at(key).get<std::vector<Row>>()) {
    // Each row carries its own id, which becomes the map key again; when an id occurs twice in the
    // list, the later row wins.
    std::string id = row.id;
    rows.insert_or_assign(std::move(id), std::move(row));
  }
}

template <class Row>
void read_list(const nlohmann::json& json, const char* key, std::vector<Row>& list) {
  if (json.contains(key)) json.at(key).get_to(list);
}

}  // namespace

bool Change::empty() const {
  return users.empty() && tasks.empty() && sessions_started.empty() && sessions_ended.empty() &&
         uploads_added.empty();
}

void apply(State& state, Change change) {
  for (auto& [id, user] : change.users) replace_or_add(state.users, std::move(user));
  for (auto& [id, task] : change.tasks) replace_or_add(state.tasks, std::move(task));
  for (auto& session : change.sessions_started) state.sessions.push_back(std::move(session));
  // Ended sessions are erased after the started ones are added, so a session both started and
  // ended in one change is gone afterwards.
  if (!change.sessions_ended.empty()) {
    const std::set<std::string, std::less<>> ended(change.sessions_ended.begin(),
                                                   change.sessions_ended.end());
    std::erase_if(state.sessions,
                  [&](const SessionRow& session) { return ended.contains(session.token_hash); });
  }
  for (auto& upload : change.uploads_added) state.uploads.push_back(std::move(upload));
}

const TaskRow* Edit::stored_task(std::string_view task_id) const {
  const auto it = std::find_if(state_.tasks.begin(), state_.tasks.end(),
                               [&](const TaskRow& task) { return task.id == task_id; });
  return it == state_.tasks.end() ? nullptr : &*it;
}

const TaskRow& Edit::current(const TaskRow& stored) const {
  const auto it = change_.tasks.find(stored.id);
  return it == change_.tasks.end() ? stored : it->second;
}

const TaskRow* Edit::find_task(std::string_view user_id, std::string_view task_id) const {
  const auto changed = change_.tasks.find(task_id);
  const TaskRow* task = changed != change_.tasks.end() ? &changed->second : stored_task(task_id);
  return task != nullptr && task->user_id == user_id ? task : nullptr;
}

// try_emplace copies the row only when its id is not in the change yet, so a second call returns
// the same copy with the edits made so far. Map nodes stay put, so earlier references remain valid
// while more rows are added.
TaskRow& Edit::change(const TaskRow& row) {
  return change_.tasks.try_emplace(row.id, row).first->second;
}

TaskRow* Edit::task(std::string_view user_id, std::string_view task_id) {
  const TaskRow* seen = find_task(user_id, task_id);
  return seen == nullptr ? nullptr : &change(*seen);
}

// Unlike task, this makes no check of the owner.
TaskRow* Edit::any_task(std::string_view task_id) {
  if (const auto changed = change_.tasks.find(task_id); changed != change_.tasks.end()) {
    return &changed->second;
  }
  const TaskRow* stored = stored_task(task_id);
  return stored == nullptr ? nullptr : &change(*stored);
}

UserRow* Edit::user(std::string_view user_id) {
  if (const auto changed = change_.users.find(user_id); changed != change_.users.end()) {
    return &changed->second;
  }
  const auto it = std::find_if(state_.users.begin(), state_.users.end(),
                               [&](const UserRow& user) { return user.id == user_id; });
  if (it == state_.users.end()) return nullptr;
  return &change_.users.try_emplace(it->id, *it).first->second;
}

void to_json(nlohmann::json& json, const Change& change) {
  json = nlohmann::json::object();
  if (!change.users.empty()) json["users"] = rows_of(change.users);
  if (!change.tasks.empty()) json["tasks"] = rows_of(change.tasks);
  if (!change.sessions_started.empty()) json["sessions_started"] = change.sessions_started;
  if (!change.sessions_ended.empty()) json["sessions_ended"] = change.sessions_ended;
  if (!change.uploads_added.empty()) json["uploads_added"] = change.uploads_added;
}

void from_json(const nlohmann::json& json, Change& change) {
  // contains answers false on anything but an object, so without this check a journal record such
  // as [] would pass as an empty change. The exception lets replay_journal treat the record as
  // unreadable.
  if (!json.is_object()) {
    throw nlohmann::json::type_error::create(302, "a change must be an object", &json);
  }
  read_rows(json, "users", change.users);
  read_rows(json, "tasks", change.tasks);
  read_list(json, "sessions_started", change.sessions_started);
  read_list(json, "sessions_ended", change.sessions_ended);
  read_list(json, "uploads_added", change.uploads_added);
}

}  // namespace talvorin::devservice
