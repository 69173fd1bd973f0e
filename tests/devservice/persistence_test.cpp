// What survives a restart of the service, and how a damaged state is met.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/devservice/test_service.hpp"
#include "tools/devservice/atomic_file.hpp"

namespace talvorin::devservice::testing {
namespace {

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(persistence, restart_keeps_sessions_balances_tasks_and_media) {
  TempDir dir;
  std::string token, done_task, brief_task, frame_url;
  nlohmann::json saved_brief;
  {
    TestService service(dir.path());
    Api api = service.api();
    token = api.login();
    done_task = new_task(api, token);
    api.post("/api/generate/brief/" + done_task + "/frame", token);
    wait_while(api, token, done_task, "frame_generating");
    api.post("/api/generate/brief/" + done_task + "/video", token);
    const auto record = wait_while(api, token, done_task, "video_generating");
    ASSERT_EQ(record.at("status"), "done");
    frame_url = record.at("firstFrameUrl");

    brief_task = new_task(api, token);
    saved_brief = {{"anything", {{"kept", true}}}};
    ASSERT_EQ(
        api.patch("/api/generate/brief/" + brief_task, token, {{"brief", saved_brief}}).status,
        200);
  }
  TestService restarted(dir.path());
  Api api = restarted.api();
  EXPECT_EQ(api.get("/api/me", token).status, 200) << "the session outlives the restart";
  EXPECT_EQ(balance(api, token), 18.5);
  EXPECT_EQ(api.get("/api/tasks/" + brief_task, token).body.at("brief"), saved_brief);
  const auto works = api.get("/api/me/tasks", token).body.at("tasks");
  ASSERT_EQ(works.size(), 1u);
  EXPECT_EQ(works[0].at("id"), done_task);
  const std::string path = frame_url.substr(frame_url.find("/media/"));
  EXPECT_EQ(api.get(path).status, 200);
  const std::string link =
      api.get("/api/tasks/" + done_task + "/download", token).body.at("download_url");
  EXPECT_EQ(api.get(link.substr(link.find("/media/"))).status, 200);
  // The password still works against the stored hash.
  EXPECT_FALSE(api.login("demo-low").empty());
}

TEST(persistence, running_step_finishes_after_a_restart) {
  TempDir dir;
  std::string token, task;
  {
    TestService service(dir.path());
    Api api = service.api();
    token = api.login();
    task = new_task(api, token);
    ASSERT_EQ(api.post("/api/generate/brief/" + task + "/frame", token).status, 200);
  }
  TestService restarted(dir.path());
  Api api = restarted.api();
  EXPECT_EQ(wait_while(api, token, task, "frame_generating").at("status"), "frame_done");
}

// A brief is the user's own document: members of unexpected types may affect
// that user's task, never the requests of another user, now or after a restart.
TEST(persistence, a_brief_of_odd_types_fails_no_other_users_request) {
  const nlohmann::json briefs[] = {
      {{"recommended_hook", 42}},
      {{"recommended_hook", {{"text", "hook"}}}},
      {{"virtual_creator", {{"ethnicity", nlohmann::json::array({1})}, {"gender", nullptr}}}},
      {{"virtual_creator", {{"gender", false}}}},
      {{"virtual_creator", "someone"}},
  };
  TempDir dir;
  std::string other;
  std::vector<std::string> tasks;
  {
    TestService service(dir.path());
    Api api = service.api();
    const std::string owner = api.login();
    other = api.login("demo-low");
    for (const auto& brief : briefs) {
      SCOPED_TRACE(brief.dump());
      const std::string task = new_task(api, owner);
      ASSERT_EQ(api.patch("/api/generate/brief/" + task, owner, {{"brief", brief}}).status, 200);
      ASSERT_EQ(api.post("/api/generate/brief/" + task + "/frame", owner).status, 200);
      tasks.push_back(task);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(api.get("/api/me/tasks", other).status, 200) << "settling walks every task";
    EXPECT_EQ(api.get("/api/me", other).status, 200);
    for (const auto& task : tasks) {
      const auto record = api.get("/api/tasks/" + task, owner);
      EXPECT_EQ(record.status, 200);
      EXPECT_EQ(record.body.value("status", ""), "frame_done") << record.raw;
    }
  }
  TestService restarted(dir.path());
  Api api = restarted.api();
  EXPECT_EQ(api.get("/api/me/tasks", other).status, 200);
  EXPECT_EQ(new_task(api, other).empty(), false) << "the other user still works";
}

TEST(persistence, state_file_holds_no_clear_secrets) {
  TempDir dir;
  TestService service(dir.path());
  Api api = service.api();
  const std::string token = api.login();
  const auto state = read_whole_file(dir.path() / "state.json");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->find(token), std::string::npos);
  EXPECT_EQ(state->find(kPassword), std::string::npos);
  EXPECT_NE(state->find("$argon2id$"), std::string::npos);
}

TEST(persistence, unreadable_state_refuses_to_start_and_is_kept) {
  struct Row {
    const char* name;
    std::string content;
    const char* expected;
  };
  const Row rows[] = {
      {"truncated", R"({"format":"talvorin-devservice-state","vers)", "not valid JSON"},
      {"empty", "", "not valid JSON"},
      {"other program", R"({"format":"something-else","version":1,"state":{}})",
       "not a talvorin-devservice state file"},
      {"newer version", R"({"format":"talvorin-devservice-state","version":2,"state":{}})",
       "version 2"},
      {"missing members",
       R"({"format":"talvorin-devservice-state","version":1,"state":{"users":[]}})", "damaged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_text(dir.path() / "state.json", row.content);
    auto core = Core::open(quick_options(dir.path()));
    ASSERT_FALSE(core.ok());
    EXPECT_NE(core.error().message.find(row.expected), std::string::npos) << core.error().message;
    EXPECT_EQ(read_whole_file(dir.path() / "state.json").value(), row.content);
  }
}

TEST(persistence, leftover_temporary_file_of_a_crash_is_ignored) {
  TempDir dir;
  std::string token;
  {
    TestService service(dir.path());
    token = service.api().login();
  }
  write_text(dir.path() / "state.json.tmp-AbC123", R"({"format":"talvor)");
  TestService restarted(dir.path());
  Api api = restarted.api();
  EXPECT_EQ(api.get("/api/me", token).status, 200);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state.json.tmp-AbC123"));
}

TEST(atomic_file, replaces_whole_content_and_leaves_no_temporary) {
  TempDir dir;
  const auto path = dir.path() / "file.json";
  ASSERT_TRUE(write_file_atomically(path, "first version, rather long").ok());
  ASSERT_TRUE(write_file_atomically(path, "second").ok());
  EXPECT_EQ(read_whole_file(path).value(), "second");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(atomic_file, failure_is_reported_and_leaves_the_old_file) {
  TempDir dir;
  const auto missing = dir.path() / "no-such-dir" / "file.json";
  const auto written = write_file_atomically(missing, "x");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message.find("no-such-dir"), std::string::npos);

  // A directory in the way makes the rename fail; the temporary goes away.
  const auto blocked = dir.path() / "blocked";
  std::filesystem::create_directories(blocked / "inner");
  EXPECT_FALSE(write_file_atomically(blocked, "x").ok());
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inner"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace talvorin::devservice::testing
