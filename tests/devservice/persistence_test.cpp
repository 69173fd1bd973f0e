// What survives a restart of the service, and how a damaged state is met.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "tests/devservice/test_service.hpp"
#include "tools/devservice/atomic_file.hpp"
#include "tools/devservice/state_store.hpp"

namespace talvorin::devservice::testing {
namespace {

using talvorin::testing::read_text;
using talvorin::testing::write_text;

// Runs a service on a temporary directory inside a scope, lets the closing brace stop it, and
// opens the same directory again to see what was kept. The state lies in two files: state.json, a
// snapshot of the whole, and state.journal, a header line followed by one line of JSON for each
// change. Between two runs a test may edit these files to stand for a crash, damage or an older
// format. Where a start must be refused, Core::open is called directly, as it returns the error.
// The last tests exercise the file functions beneath, without a service.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a newline gives npos, which min turns into the text's end. "a\nb\n"
    // yields "a" and "b", with no empty line after them, as start then equals the size.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A brief of about `bytes` bytes that differs with `n`.
nlohmann::json large_brief(int n, std::size_t bytes) {
  // The JSON around the padding adds 16 bytes for a one-digit n, so 60,000 asked for gives 60,016
  // when written compactly.
  return {{"n", n}, {"pad", std::string(bytes, 'x')}};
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
  // The first run completed a frame and a video. The restart must neither charge for them again
  // nor give the points back.
  EXPECT_EQ(balance(api, token), 18.5);
  EXPECT_EQ(api.get("/api/tasks/" + brief_task, token).body.at("brief"), saved_brief);
  const auto works = api.get("/api/me/tasks", token).body.at("tasks");
  // Two tasks exist, but the one that has only a brief is not listed among the works.
  ASSERT_EQ(works.size(), 1u);
  EXPECT_EQ(works[0].at("id"), done_task);
  // The address was recorded during the first run, and the new service may listen on another port,
  // so only the path is used.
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
    // The scope ends without waiting for the frame, so the service is stopped with the step
    // accepted and its outcome not yet seen.
    ASSERT_EQ(api.post("/api/generate/brief/" + task + "/frame", token).status, 200);
  }
  TestService restarted(dir.path());
  Api api = restarted.api();
  EXPECT_EQ(wait_while(api, token, task, "frame_generating").at("status"), "frame_done");
}

// A brief is the user's own document: members of unexpected types may affect
// that user's task, never the requests of another user, now or after a restart.
TEST(persistence, a_brief_of_odd_types_fails_no_other_users_request) {
  // The rows put a number, an object, an array, null, a boolean and a plain string where the
  // brief's members are of an unexpected type.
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
    // A plain sleep lets the steps come due without a request from their owner, so the other
    // user's request below is the first to meet them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(api.get("/api/me/tasks", other).status, 200) << "settling walks every task";
    EXPECT_EQ(api.get("/api/me", other).status, 200);
    for (const auto& task : tasks) {
      const auto record = api.get("/api/tasks/" + task, owner);
      EXPECT_EQ(record.status, 200);
      // With value() a missing status becomes an empty text and fails this check, where at() would
      // throw and end the test.
      EXPECT_EQ(record.body.value("status", ""), "frame_done") << record.raw;
    }
  }
  // The odd briefs are now read back from disk, so loading has to cope with them as well.
  TestService restarted(dir.path());
  Api api = restarted.api();
  EXPECT_EQ(api.get("/api/me/tasks", other).status, 200);
  EXPECT_EQ(new_task(api, other).empty(), false) << "the other user still works";
}

TEST(persistence, state_files_hold_no_clear_secrets) {
  TempDir dir;
  TestService service(dir.path());
  Api api = service.api();
  const std::string token = api.login();
  // Both files are searched, as a change may lie in either one.
  const std::string state =
      read_text(dir.path() / "state.json") + read_text(dir.path() / "state.journal");
  EXPECT_EQ(state.find(token), std::string::npos);
  EXPECT_EQ(state.find(kPassword), std::string::npos);
  // This is how an encoded Argon2id hash begins. Finding it shows that the files do hold the
  // password's hash, so the two searches above did not pass merely because nothing was stored.
  EXPECT_NE(state.find("$argon2id$"), std::string::npos);
}

TEST(persistence, state_is_written_compact) {
  TempDir dir;
  {
    TestService service(dir.path());
    Api api = service.api();
    const std::string token = api.login();
    const std::string task = new_task(api, token);
    ASSERT_EQ(api.patch("/api/generate/brief/" + task, token,
                        {{"brief", {{"nested", {{"deeper", {1, 2, {{"deepest", true}}}}}}}}})
                  .status,
              200);
  }
  const std::string snapshot = read_text(dir.path() / "state.json");
  // dump() without an argument writes no white space and nlohmann::json sorts object keys, so
  // equality rules out indentation at any depth.
  EXPECT_EQ(snapshot, nlohmann::json::parse(snapshot).dump());
  const auto records = lines_of(read_text(dir.path() / "state.journal"));
  // The first line is the journal's header; a second one means that at least one change was
  // recorded.
  EXPECT_GT(records.size(), 1u);
  for (const auto& record : records) EXPECT_EQ(record, nlohmann::json::parse(record).dump());
}

// What the service before the journal wrote: the whole state alone, indented.
TEST(persistence, an_indented_state_file_of_version_1_is_read_and_written_anew) {
  TempDir dir;
  std::string token, task;
  const nlohmann::json brief{{"recommended_hook", "旧版本保存的 brief"}};
  {
    TestService service(dir.path());
    Api api = service.api();
    token = api.login();
    task = new_task(api, token);
    ASSERT_EQ(api.patch("/api/generate/brief/" + task, token, {{"brief", brief}}).status, 200);
  }
  {
    StateStore store(dir.path());
    auto state = store.load();
    // The result can hold an error, and the optional inside it can be empty, hence two checks
    // before the double dereference.
    ASSERT_TRUE(state.ok() && state->has_value());
    write_text(
        dir.path() / "state.json",
        nlohmann::json{{"format", "talvorin-devservice-state"}, {"version", 1}, {"state", **state}}
            .dump(1));
  }
  // The state written above was loaded with the journal's changes in it, and a version 1 state
  // stands alone without a journal.
  std::filesystem::remove(dir.path() / "state.journal");

  TestService restarted(dir.path());
  Api api = restarted.api();
  EXPECT_EQ(api.get("/api/me", token).status, 200);
  EXPECT_EQ(api.get("/api/tasks/" + task, token).body.at("brief"), brief);
  // Only reads have been sent since the restart, so no save by a client is needed to bring the
  // file to the new format.
  const std::string snapshot = read_text(dir.path() / "state.json");
  EXPECT_EQ(snapshot, nlohmann::json::parse(snapshot).dump());
  EXPECT_EQ(nlohmann::json::parse(snapshot).at("version"), 2);
}

TEST(persistence, a_write_costs_what_it_changes_not_the_size_of_the_state) {
  TempDir dir;
  TestService service(dir.path());
  Api api = service.api();
  const std::string owner = api.login();
  const std::string other = api.login("demo-low");
  for (int n = 0; n < 12; ++n) {
    const std::string task = new_task(api, owner);
    ASSERT_EQ(
        api.patch("/api/generate/brief/" + task, owner, {{"brief", large_brief(n, 60'000)}}).status,
        200);
  }
  const std::string snapshot = read_text(dir.path() / "state.json");
  const auto journal = std::filesystem::file_size(dir.path() / "state.journal");
  // Twelve briefs of 60,000 bytes make 720,000, wherever the service has put them. This ensures
  // that the state is large before the small change is measured.
  ASSERT_GT(snapshot.size() + journal, 720'000u);

  ASSERT_EQ(api.upload(other, png_bytes()).status, 200);
  // The sizes are unsigned: had the journal shrunk, the difference would wrap to a huge number and
  // fail the check too.
  EXPECT_LT(std::filesystem::file_size(dir.path() / "state.journal") - journal, 1024u);
  // An unchanged snapshot shows that the upload went to the journal alone and did not rewrite the
  // large state.
  EXPECT_EQ(read_text(dir.path() / "state.json"), snapshot);
}

TEST(persistence, the_journal_is_folded_into_the_snapshot_once_it_outgrows_it) {
  TempDir dir;
  std::string token, task;
  constexpr int kSaves = 30;  // 1.8 MB of briefs in all
  {
    TestService service(dir.path());
    Api api = service.api();
    token = api.login();
    task = new_task(api, token);
    for (int n = 1; n <= kSaves; ++n) {
      ASSERT_EQ(api.patch("/api/generate/brief/" + task, token, {{"brief", large_brief(n, 60'000)}})
                    .status,
                200);
      // The bound is 1 MiB plus room for one more record. Without folding, the padding alone would
      // pass it at the 19th save: 19 × 60,000 = 1,140,000 against 1,110,576.
      EXPECT_LT(std::filesystem::file_size(dir.path() / "state.journal"), 1024u * 1024 + 62'000)
          << "after save " << n;
    }
    // A snapshot of this size must have taken in one of the briefs.
    EXPECT_GT(std::filesystem::file_size(dir.path() / "state.json"), 60'000u);
  }
  TestService restarted(dir.path());
  Api api = restarted.api();
  EXPECT_EQ(api.get("/api/me", token).status, 200);
  EXPECT_EQ(api.get("/api/tasks/" + task, token).body.at("brief"), large_brief(kSaves, 60'000));
}

// A crash while a change is appended leaves part of it at the journal's end;
// that save never reported success.
TEST(persistence, a_torn_end_of_the_journal_is_dropped) {
  struct Row {
    const char* name;
    std::string tail;
  };
  // The second tail is valid JSON, yet it is dropped because a record counts as whole only with
  // its newline. The third has its newline but cannot be parsed; its length is given because a C
  // string would end at the first zero byte.
  const Row rows[] = {
      {"cut short", R"({"tasks":[{"id":"task_)"},
      {"whole but unterminated", R"({"sessions_ended":["0"]})"},
      {"unreadable last line", std::string("\0\0\0\n", 4)},
  };
  const nlohmann::json first{{"n", 1}}, second{{"n", 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto journal = dir.path() / "state.journal";
    std::string token, task;
    {
      TestService service(dir.path());
      Api api = service.api();
      token = api.login();
      task = new_task(api, token);
      ASSERT_EQ(api.patch("/api/generate/brief/" + task, token, {{"brief", first}}).status, 200);
    }
    const std::string whole = read_text(journal);
    write_text(journal, whole + row.tail);
    {
      TestService restarted(dir.path());
      Api api = restarted.api();
      EXPECT_EQ(api.get("/api/tasks/" + task, token).body.at("brief"), first);
      EXPECT_EQ(read_text(journal), whole) << "the torn end is cut off";
      // A save after the repair must start on a line of its own. If part of the tail were still
      // there, the new record would be joined to it and the next start could not read it.
      ASSERT_EQ(api.patch("/api/generate/brief/" + task, token, {{"brief", second}}).status, 200);
    }
    TestService again(dir.path());
    Api api = again.api();
    EXPECT_EQ(api.get("/api/tasks/" + task, token).body.at("brief"), second);
  }
}

TEST(persistence, a_damaged_journal_refuses_to_start_and_is_kept) {
  struct Row {
    const char* name;
    // Gets the header line without its newline and everything after that newline, and returns the
    // whole text of the damaged journal.
    std::string (*damage)(const std::string& header, const std::string& records);
    const char* expected;
  };
  const Row rows[] = {
      {"unreadable record before others",
       [](const std::string& header, const std::string& records) {
         // The bad line stands before the good records, so it cannot be the torn end of a last
         // append, and dropping it could lose a change in the middle.
         return header + "\n{\"tasks\":\n" + records;
       },
       "is damaged at byte"},
      {"other program",
       [](const std::string&, const std::string& records) {
         return R"({"format":"something-else","generation":1})"
                "\n" +
                records;
       },
       "is not a talvorin-devservice journal"},
      {"newer than the snapshot",
       [](const std::string& header, const std::string& records) {
         auto newer = nlohmann::json::parse(header);
         // The generation ties a journal to its snapshot. One higher means that the snapshot it
         // continues is not the one on disk.
         newer["generation"] = newer["generation"].get<int>() + 1;
         return newer.dump() + "\n" + records;
       },
       "continues a newer state"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    {
      TestService service(dir.path());
      service.api().login();
    }
    const auto journal = dir.path() / "state.journal";
    const std::string text = read_text(journal);
    const std::size_t header_end = text.find('\n');
    const std::string damaged = row.damage(text.substr(0, header_end), text.substr(header_end + 1));
    write_text(journal, damaged);
    const std::string snapshot = read_text(dir.path() / "state.json");
    auto core = Core::open(quick_options(dir.path()));
    ASSERT_FALSE(core.ok());
    EXPECT_NE(core.error().message.find(row.expected), std::string::npos) << core.error().message;
    // Compared byte for byte: unlike a torn end, this damage is not cut off, and the refused start
    // leaves both files as they were.
    EXPECT_EQ(read_text(journal), damaged);
    EXPECT_EQ(read_text(dir.path() / "state.json"), snapshot);
  }
}

// A crash between writing a new snapshot and starting its journal leaves the
// journal before it, whose changes are older than the snapshot's.
TEST(persistence, a_journal_older_than_the_snapshot_is_not_replayed) {
  TempDir dir;
  const auto journal = dir.path() / "state.journal";
  const nlohmann::json first{{"n", 1}}, second{{"n", 2}};
  std::string token, task, older_journal;
  {
    TestService service(dir.path());
    Api api = service.api();
    token = api.login();
    task = new_task(api, token);
    ASSERT_EQ(api.patch("/api/generate/brief/" + task, token, {{"brief", first}}).status, 200);
    // This copy is taken between the two saves, so it knows the first brief but not the second.
    older_journal = read_text(journal);
    ASSERT_EQ(api.patch("/api/generate/brief/" + task, token, {{"brief", second}}).status, 200);
  }
  {
    StateStore store(dir.path());
    auto state = store.load();
    ASSERT_TRUE(state.ok() && state->has_value());
    // Writes a snapshot that already includes the second brief. Putting the old copy back
    // afterwards gives the pair of files that such a crash leaves.
    ASSERT_TRUE(store.rewrite(**state).ok());
  }
  write_text(journal, older_journal);
  TestService restarted(dir.path());
  Api api = restarted.api();
  // Replaying the old journal over the snapshot would bring back the first brief, n = 1.
  EXPECT_EQ(api.get("/api/tasks/" + task, token).body.at("brief"), second);
}

TEST(persistence, unreadable_state_refuses_to_start_and_is_kept) {
  struct Row {
    const char* name;
    std::string content;
    const char* expected;
  };
  // Version 3 is one above the 2 that the service writes. The last row has a known format and
  // version, but its state holds nothing except users.
  const Row rows[] = {
      {"truncated", R"({"format":"talvorin-devservice-state","vers)", "not valid JSON"},
      {"empty", "", "not valid JSON"},
      {"other program", R"({"format":"something-else","version":1,"state":{}})",
       "not a talvorin-devservice state file"},
      {"newer version", R"({"format":"talvorin-devservice-state","version":3,"state":{}})",
       "version 3"},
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
  // The name is that of the snapshot with a temporary suffix, and the content breaks off as in an
  // interrupted write.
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
  // The second text is shorter than the first, so writing over the old file in place without
  // truncating it would leave a visible rest.
  ASSERT_TRUE(write_file_atomically(path, "second").ok());
  EXPECT_EQ(read_whole_file(path).value(), "second");
  // Counts the directory's entries: one means that the file itself is all that is left.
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
  // The inner directory makes the target non-empty, and a file cannot be renamed over a directory.
  // It also lets the test see that the target was left alone.
  std::filesystem::create_directories(blocked / "inner");
  EXPECT_FALSE(write_file_atomically(blocked, "x").ok());
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inner"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// Holds the process's file size limit at `bytes`, so that a write beyond it
// fails part way as on a full disk.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, not just for the file under test, so the object should
  // live only around the write that has to fail.
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process. When it is ignored, the write that exceeds the limit
    // returns an error instead.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
    // limit again without privileges.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // A copy would restore the process's settings a second time, perhaps while another limit is in
  // force.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Undoes the steps in reverse: the limit is lifted while the signal is still ignored, so no
  // write in between can end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST(atomic_file, a_failed_append_is_cut_off_and_the_next_follows_the_last_whole_one) {
  TempDir dir;
  const auto path = dir.path() / "journal";
  ASSERT_TRUE(write_file_atomically(path, "head\n").ok());
  // 5 is the length of "head\n", the part of the file that is already whole and that appends must
  // follow.
  auto file = AppendFile::open(path, 5);
  ASSERT_TRUE(file.ok()) << file.error().message;
  ASSERT_TRUE(file->append("one\n").ok());
  {
    // The file holds 9 bytes and the append brings 101, so at most 55 of them fit below 64 and the
    // write fails part way. The scope lifts the limit before the checks that follow.
    FileSizeLimit limit(64);
    const auto failed = file->append(std::string(100, 'x') + "\n");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find("journal"), std::string::npos) << failed.error().message;
  }
  EXPECT_EQ(read_whole_file(path).value(), "head\none\n");
  // The same open file is used again, so a failed append must leave it usable and its position at
  // the last whole line.
  ASSERT_TRUE(file->append("two\n").ok());
  EXPECT_EQ(read_whole_file(path).value(), "head\none\ntwo\n");
  // 5 bytes of head and twice 4 make 13; the failed append is not counted.
  EXPECT_EQ(file->size(), 13u);
}

}  // namespace
}  // namespace talvorin::devservice::testing
