// The program as the run script starts it: the first line names the address,
// SIGTERM ends it cleanly, and a damaged data directory stops it at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/devservice/test_service.hpp"

namespace talvorin::devservice::testing {
namespace {

// The defaults double as the failure value: a pid of -1 means nothing was started, so tests assert
// pid > 0 before they touch out. Whoever receives a Child has to close out and reap the pid with
// wait_exit.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// Starts the service with stdout and stderr on one pipe.
Child spawn(const std::vector<std::string>& args) {
  // fds[0] is the reading end, kept by the parent; fds[1] is the writing end, which becomes both
  // output streams of the child.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    // execv wants mutable char pointers, hence the casts. They borrow from args, which stays alive
    // in the child's copy of memory until the new program replaces it. If execv returns, it has
    // failed, and _exit ends the child with 127 without running the exit handlers or flushing the
    // buffers inherited from the test process.
    std::vector<char*> argv{const_cast<char*>(DEVSERVICE_BINARY)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    ::execv(DEVSERVICE_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's copy of the writing end is closed first; while it stayed open, reads would block
  // instead of reporting end of file after the child has gone.
  return {pid, ::fdopen(fds[0], "r")};
}

// Keeps the newline, so a blank line comes back as "\n" and an empty string means end of file or a
// read error. The loops that collect all output rely on that. A line longer than 511 characters
// arrives in several pieces.
std::string read_line(FILE* in) {
  std::array<char, 512> line{};
  if (std::fgets(line.data(), line.size(), in) == nullptr) return {};
  return line.data();
}

// Blocks until the child ends. Death by a signal gives -1, so expecting 0 after SIGTERM proves
// that the program caught the signal and exited by itself.
int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(cli, announces_address_and_accounts_then_stops_on_sigterm) {
  TempDir dir;
  // Port 0 lets the system pick a free port, so the real one has to be read from the announcement.
  Child child = spawn({"--data-dir", (dir.path() / "data").string(), "--port", "0"});
  ASSERT_GT(child.pid, 0);
  const std::string first = read_line(child.out);
  std::smatch match;
  // regex_match has to cover the entire line, including the newline that read_line keeps.
  const std::regex announce("talvorin-devservice listening on http://127\\.0\\.0\\.1:([0-9]+)\n");
  ASSERT_TRUE(std::regex_match(first, match, announce)) << first;
  // match refers into first, so that string must stay alive and unchanged until the port is taken
  // out.
  const int port = std::stoi(match[1]);
  // The account lines are read in order: each read_line consumes one, so swapping the two checks
  // would fail.
  EXPECT_NE(read_line(child.out).find("demo / talvorin-demo (20 AI points)"), std::string::npos);
  EXPECT_NE(read_line(child.out).find("demo-low / talvorin-demo (0.5 AI points)"),
            std::string::npos);

  Api api(port);
  EXPECT_EQ(api.get("/api/me").status, 401);
  EXPECT_EQ(api.get("/api/me", api.login()).status, 200);

  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_exit(child.pid), 0);
  std::fclose(child.out);
}

TEST(cli, refuses_a_damaged_state_file_and_bad_options) {
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the damaged file is on disk
  // before any child starts.
  std::ofstream(dir.path() / "state.json") << "{broken";
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Exit status 1 stands for unusable data and 2 for a bad command line. The option rows that name
  // a directory name the damaged one too and still expect 2, so an option error has to win over
  // the broken state file.
  const Row rows[] = {
      {{"--data-dir", dir.path().string()}, 1, "refusing to start"},
      {{"--port", "0"}, 2, "--data-dir is required"},
      {{"--data-dir", dir.path().string(), "--port", "70000"}, 2, "--port"},
      {{"--data-dir", dir.path().string(), "--colour"}, 2, "unknown option --colour"},
      {{"--data-dir", dir.path().string(), "--cut-transfer-after", "0"},
       2,
       "option --cut-transfer-after needs a valid value"},
      {{"--data-dir", dir.path().string(), "--cut-transfer-after", "-5"},
       2,
       "option --cut-transfer-after needs a valid value"},
      {{"--data-dir", dir.path().string(), "--cut-transfer-after", "1k"},
       2,
       "option --cut-transfer-after needs a valid value"},
      {{"--data-dir", dir.path().string(), "--expire-links-after", "soon"},
       2,
       "option --expire-links-after needs a valid value"},
      {{"--data-dir", dir.path().string(), "--expire-links-after", "0"},
       2,
       "option --expire-links-after needs a valid value"},
      {{"--data-dir", dir.path().string(), "--expire-links-after"},
       2,
       "option --expire-links-after needs a valid value"},
      {{"--data-dir", dir.path().string(), "--busy-after", "-1"},
       2,
       "option --busy-after needs a valid value"},
      {{"--data-dir", dir.path().string(), "--fail-every", "every"},
       2,
       "option --fail-every needs a valid value"},
      {{"--data-dir", dir.path().string(), "--fail-every"},
       2,
       "option --fail-every needs a valid value"},
  };
  for (const Row& row : rows) {
    Child child = spawn(row.args);
    ASSERT_GT(child.pid, 0);
    // Output is drained to end of file before waiting. In the other order, a child that filled the
    // pipe would block on writing while the test blocked on its exit.
    std::string output, line;
    while (!(line = read_line(child.out)).empty()) output += line;
    std::fclose(child.out);
    EXPECT_EQ(wait_exit(child.pid), row.status) << output;
    EXPECT_NE(output.find(row.message), std::string::npos) << output;
  }
}

TEST(cli, help_names_the_download_switches) {
  Child child = spawn({"--help"});
  ASSERT_GT(child.pid, 0);
  std::string output, line;
  while (!(line = read_line(child.out)).empty()) output += line;
  std::fclose(child.out);
  EXPECT_EQ(wait_exit(child.pid), 0);
  // The leading newline and indent tie each switch to the start of a help line, so a mention
  // inside another description does not count.
  for (const char* text : {"\n  --expire-links-after-use\n", "\n  --expire-links-after SECONDS\n",
                           "\n  --cut-transfer-after BYTES\n", "\n  --sample-video FILE ",
                           "tools/devservice/make-sample-video"}) {
    EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
  }
}

TEST(cli, help_names_the_batch_switches) {
  Child child = spawn({"--help"});
  ASSERT_GT(child.pid, 0);
  std::string output, line;
  while (!(line = read_line(child.out)).empty()) output += line;
  std::fclose(child.out);
  EXPECT_EQ(wait_exit(child.pid), 0);
  for (const char* text : {"\n  --busy-after N ", "Retry-After: 1", "\n  --fail-every K ",
                           "生成失败 (第 n 个任务)", "\n  --no-refund "}) {
    EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
  }
}

TEST(cli, batch_switches_reach_the_service_and_outlast_a_reset) {
  TempDir dir;
  Child child = spawn({"--data-dir", (dir.path() / "data").string(), "--busy-after", "2",
                       "--fail-every", "3", "--no-refund"});
  ASSERT_GT(child.pid, 0);
  std::smatch match;
  const std::string first = read_line(child.out);
  ASSERT_TRUE(std::regex_search(first, match, std::regex(":([0-9]+)\n"))) << first;
  Api api(std::stoi(match[1]));
  // Kept as the reference for the reset below: these are the values given on the command line.
  const nlohmann::json set = api.get("/_control/faults").body;
  EXPECT_EQ(set.at("busy_after"), 2);
  EXPECT_EQ(set.at("fail_every"), 3);
  EXPECT_EQ(set.at("no_refund"), true);
  EXPECT_EQ(api.post("/_control/faults", "", {{"busy_after", 0}, {"no_refund", false}})
                .body.at("busy_after"),
            0);
  // Reset has to bring back the command-line values, not the built-in defaults: busy_after goes 2,
  // 0, 2 and no_refund goes true, false, true.
  EXPECT_EQ(api.post("/_control/reset", "", nlohmann::json::object()).body, set);

  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_exit(child.pid), 0);
  std::fclose(child.out);
}

TEST(cli, download_switches_reach_the_service) {
  TempDir dir;
  Child child = spawn({"--data-dir", (dir.path() / "data").string(), "--frame-delay-ms", "0",
                       "--video-delay-ms", "0", "--expire-links-after-use", "--expire-links-after",
                       "0.5", "--cut-transfer-after", "5000"});
  ASSERT_GT(child.pid, 0);
  std::smatch match;
  const std::string first = read_line(child.out);
  ASSERT_TRUE(std::regex_search(first, match, std::regex(":([0-9]+)\n"))) << first;
  const int port = std::stoi(match[1]);
  Api api(port);
  const std::string token = api.login();
  const std::string task = finished_task(api, token);
  // Each call asks the service for a link again and keeps the part from "/media/" on, which is
  // what fetch takes beside the port.
  auto link = [&] {
    const std::string url =
        api.get("/api/tasks/" + task + "/download", token).body.at("download_url");
    return url.substr(url.find("/media/"));
  };

  const auto issued = std::chrono::steady_clock::now();
  const std::string path = link();
  const Transfer cut = fetch(port, path);
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.whole);
  // The status line went out before the break, so a cut answer still says 200; only whole and the
  // body size reveal it.
  EXPECT_EQ(cut.body.size(), 5000u);
  EXPECT_EQ(fetch(port, path, "bytes=5000-").status, 403) << "used once";

  const std::string unused = link();
  // The link was not fetched before, so age alone has to refuse it. The clock started before the
  // first link, and 700 ms leaves about 200 ms of slack over the 0.5 s lifetime for requesting
  // this one.
  std::this_thread::sleep_until(issued + std::chrono::milliseconds(700));
  EXPECT_EQ(fetch(port, unused, "bytes=5000-").status, 403) << "expired";
  const Transfer resumed = fetch(port, link(), "bytes=5000-");
  EXPECT_EQ(resumed.status, 206);
  // The cut applies to each answer, so the resumed one stops after 5000 bytes as well, at offset
  // 9999.
  EXPECT_EQ(resumed.body.size(), 5000u);

  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_exit(child.pid), 0);
  std::fclose(child.out);
}

}  // namespace
}  // namespace talvorin::devservice::testing
