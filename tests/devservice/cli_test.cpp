// The program as the run script starts it: the first line names the address,
// SIGTERM ends it cleanly, and a damaged data directory stops it at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>

#include "tests/devservice/test_service.hpp"

namespace talvorin::devservice::testing {
namespace {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// Starts the service with stdout and stderr on one pipe.
Child spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(DEVSERVICE_BINARY)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(DEVSERVICE_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, ::fdopen(fds[0], "r")};
}

std::string read_line(FILE* in) {
  std::array<char, 512> line{};
  if (std::fgets(line.data(), line.size(), in) == nullptr) return {};
  return line.data();
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(cli, announces_address_and_accounts_then_stops_on_sigterm) {
  TempDir dir;
  Child child = spawn({"--data-dir", (dir.path() / "data").string(), "--port", "0"});
  ASSERT_GT(child.pid, 0);
  const std::string first = read_line(child.out);
  std::smatch match;
  const std::regex announce("talvorin-devservice listening on http://127\\.0\\.0\\.1:([0-9]+)\n");
  ASSERT_TRUE(std::regex_match(first, match, announce)) << first;
  const int port = std::stoi(match[1]);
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
  std::ofstream(dir.path() / "state.json") << "{broken";
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Row rows[] = {
      {{"--data-dir", dir.path().string()}, 1, "refusing to start"},
      {{"--port", "0"}, 2, "--data-dir is required"},
      {{"--data-dir", dir.path().string(), "--port", "70000"}, 2, "--port"},
      {{"--data-dir", dir.path().string(), "--colour"}, 2, "unknown option --colour"},
  };
  for (const Row& row : rows) {
    Child child = spawn(row.args);
    ASSERT_GT(child.pid, 0);
    std::string output, line;
    while (!(line = read_line(child.out)).empty()) output += line;
    std::fclose(child.out);
    EXPECT_EQ(wait_exit(child.pid), row.status) << output;
    EXPECT_NE(output.find(row.message), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace talvorin::devservice::testing
