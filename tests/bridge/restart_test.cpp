/*
 * Checks how the app picks the program to restart into, starts it and ends itself. The first tests
 * lay out small bundles in temporary directories and compare the chosen path. The later ones start
 * real processes, which report through a file that the test polls for, since a detached program
 * hands nothing back. The process commands are run against a host whose quit callback only counts,
 * so the test itself keeps running.
 */
#include "host/bridge/restart.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/bridge/bridge_host.hpp"
#include "host/groups/process.hpp"
#include "tests/bridge/recording_reply.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;

namespace talvorin::bridge {
namespace {

using groups::make_process_group;

using talvorin::testing::TempDir;
using talvorin::testing::write_text;

std::string xml_plist(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
         body + "</dict></plist>\n";
}

// Builds a property list in the binary format; a null executable leaves the key out. The
// dictionary owns the strings put into it, so freeing it frees them too.
std::string binary_plist(const char* executable) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleName", plist_new_string("Talvorin"));
  if (executable) plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string(executable));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  // The length is passed because binary data may hold zero bytes, at which a plain C string would
  // end.
  std::string out(bytes, length);
  free(bytes);
  plist_free(dict);
  return out;
}

TEST(restart_target, reads_the_bundle_executable) {
  struct Case {
    const char* label;
    const char* exe;                   // relative to the temporary directory
    std::optional<std::string> plist;  // written to the exe's ../Info.plist
    const char* expected;              // relative to the temporary directory
  };
  // Where the list yields no usable name, the expected path is the running executable itself. The
  // last two cases do have a readable list naming "other", but the directories around the
  // executable don't form a bundle, so that name must not be used.
  const std::vector<Case> cases = {
      {"XML property list", "Talvorin.app/Contents/MacOS/talvorin",
       xml_plist("<key>CFBundleExecutable</key><string>talvorin-new</string>"),
       "Talvorin.app/Contents/MacOS/talvorin-new"},
      {"binary property list", "Talvorin.app/Contents/MacOS/talvorin", binary_plist("Talvorin"),
       "Talvorin.app/Contents/MacOS/Talvorin"},
      {"key missing", "Talvorin.app/Contents/MacOS/talvorin", binary_plist(nullptr),
       "Talvorin.app/Contents/MacOS/talvorin"},
      {"key is not a string", "Talvorin.app/Contents/MacOS/talvorin",
       xml_plist("<key>CFBundleExecutable</key><integer>3</integer>"),
       "Talvorin.app/Contents/MacOS/talvorin"},
      {"no property list", "Talvorin.app/Contents/MacOS/talvorin", std::nullopt,
       "Talvorin.app/Contents/MacOS/talvorin"},
      {"not a property list", "Talvorin.app/Contents/MacOS/talvorin", std::string("hello"),
       "Talvorin.app/Contents/MacOS/talvorin"},
      {"name leading out of the bundle", "Talvorin.app/Contents/MacOS/talvorin",
       xml_plist("<key>CFBundleExecutable</key><string>../../../evil</string>"),
       "Talvorin.app/Contents/MacOS/talvorin"},
      {"not a bundle", "bin/talvorin",
       xml_plist("<key>CFBundleExecutable</key><string>other</string>"), "bin/talvorin"},
      {"MacOS directory outside Contents", "Talvorin.app/Other/MacOS/talvorin",
       xml_plist("<key>CFBundleExecutable</key><string>other</string>"),
       "Talvorin.app/Other/MacOS/talvorin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory for each case keeps an earlier case's list from being found by "no property
    // list".
    TempDir dir;
    const fs::path exe = dir.path() / c.exe;
    write_text(exe, "#!/bin/sh\n");
    // Two levels up from the executable: Talvorin.app/Contents/MacOS/talvorin puts the list at
    // Talvorin.app/Contents/Info.plist, and bin/talvorin puts it directly in the temporary
    // directory.
    if (c.plist) write_text(exe.parent_path().parent_path() / "Info.plist", *c.plist);
    EXPECT_EQ(restart_target(exe), dir.path() / c.expected);
  }
}

// Unlike restart_target, which falls back without a word, the reader itself returns an error, and
// for a missing key the message names that key.
TEST(restart_target, reports_why_a_property_list_is_unusable) {
  TempDir dir;
  write_text(dir.path() / "Info.plist", binary_plist(nullptr));
  auto missing = read_bundle_executable(dir.path() / "Info.plist");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("CFBundleExecutable"), std::string::npos);
  EXPECT_FALSE(read_bundle_executable(dir.path() / "absent.plist"));
}

// Polls for up to 200 times 25 ms, five seconds in all, for a file written by another process. If
// it never appears the result is empty, so the caller's comparison fails instead of hanging.
std::string read_when_present(const fs::path& path) {
  for (int i = 0; i < 200 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(restart, starts_the_bundle_program_with_the_same_arguments_and_environment) {
  TempDir dir;
  const fs::path macos = dir.path() / "Talvorin.app/Contents/MacOS";
  write_text(macos.parent_path() / "Info.plist",
             xml_plist("<key>CFBundleExecutable</key><string>next</string>"));
  const fs::path out = dir.path() / "out.txt";
  // The shell repeats the '%s|' format for each argument, so every value ends in a bar and "two
  // words" stays visibly one argument. Writing to a .tmp name and then moving it means the poll
  // can't see a half-written file.
  write_text(macos / "next", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" \"$RESTART_TEST_VAR\" > \"" +
                                 out.string() + ".tmp\"\nmv \"" + out.string() + ".tmp\" \"" +
                                 out.string() + "\"\n");
  // Without the execute permission the script could not be started.
  fs::permissions(macos / "next", fs::perms::owner_all);
  setenv("RESTART_TEST_VAR", "inherited", 1);
  std::ostringstream diag;
  // "old" is never created: only its path matters, for finding the bundle's list, which names
  // "next" as the program to start.
  EXPECT_TRUE(start_replacement(macos / "old", {"--flag", "two words"}, spawn_detached, diag));
  EXPECT_EQ(read_when_present(out), (macos / "next").string() + "|--flag|two words|inherited|");
  EXPECT_EQ(diag.str(), "");
}

TEST(restart, reports_a_program_that_cannot_start) {
  TempDir dir;
  std::ostringstream diag;
  EXPECT_FALSE(start_replacement(dir.path() / "missing", {}, spawn_detached, diag));
  EXPECT_EQ(diag.str(), "failed to restart app: No such file or directory (os error 2)\n");

  std::ostringstream quiet;
  bool spawned = false;
  // With no path there is nothing to report either, so the diagnostics stay empty, unlike the
  // failed start above.
  EXPECT_FALSE(start_replacement(
      std::nullopt, {},
      [&](const fs::path&, const std::vector<std::string>&) -> Result<void> {
        spawned = true;
        return {};
      },
      quiet));
  EXPECT_FALSE(spawned) << "without an executable path nothing is started";
  EXPECT_EQ(quiet.str(), "");
}

TEST(restart, process_commands_end_the_event_loop_and_record_the_request) {
  int quits = 0;
  BridgeHost host([&] { ++quits; });
  ASSERT_TRUE(host.executable().has_value());
  // Tied to the name of the test binary, so renaming that target means changing this line.
  EXPECT_EQ(host.executable()->filename(), "bridge_restart_test");
  auto group = make_process_group(host);
  EXPECT_TRUE(group.handles("exit"));
  EXPECT_TRUE(group.handles("restart"));
  EXPECT_FALSE(group.handles("kill"));

  auto bad = std::make_shared<testing::RecordingReply>();
  // A code of the wrong type is answered with an error and must leave the host untouched: no quit
  // and no exit code recorded.
  group.invoke(Call{"exit", {{"code", "seven"}}, bad, {}});
  EXPECT_EQ(bad->error(), "invalid args `code` for command `exit`: expected an integer");
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(host.exit_requested());

  auto exit_reply = std::make_shared<testing::RecordingReply>();
  group.invoke(Call{"exit", {{"code", 3}}, exit_reply, {}});
  EXPECT_EQ(host.exit_requested(), 3);
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(exit_reply->answered()) << "the process ends instead of answering";

  // The exit before this must not count as a restart; the host keeps the two requests apart.
  EXPECT_FALSE(host.restart_requested());
  auto restart_reply = std::make_shared<testing::RecordingReply>();
  group.invoke(Call{"restart", Json::object(), restart_reply, {}});
  EXPECT_TRUE(host.restart_requested());
  EXPECT_EQ(quits, 2);
  EXPECT_FALSE(restart_reply->answered());
}

// Runs in the death test's child process. The argv pointers refer into args, which must stay
// unchanged while they are in use.
void restart_as_host(const std::string& filter) {
  BridgeHost host([] {});
  host.request_restart();
  std::vector<std::string> args = {"restart_test", filter, "extra"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  restart_if_requested(host, static_cast<int>(argv.size()), argv.data());
  // Reached only if no exit took place; status 9 then fails the expected status 0.
  std::_Exit(9);  // restart_if_requested exits
}

TEST(restart, restart_if_requested_starts_the_program_and_exits_with_status_zero) {
  TempDir dir;
  const fs::path out = dir.path() / "args.txt";
  // The death test's child plays the host. The program it restarts is this
  // test binary, given a filter that runs only the helper below.
  const std::string filter = "--gtest_filter=restart.helper_writes_its_arguments";
  // Set before the child is created, so that it passes through the child to the program it
  // restarts.
  setenv("RESTART_HELPER_OUT", out.c_str(), 1);
  EXPECT_EXIT(restart_as_host(filter), ::testing::ExitedWithCode(0), "");
  const std::string written = read_when_present(out);
  // The helper starts at index 1, so the program name is missing here and just the filter and
  // "extra" are left.
  EXPECT_EQ(written, filter + "|extra|");
  unsetenv("RESTART_HELPER_OUT");
}

// In an ordinary run the variable is unset and this skips. When restarted it writes its arguments
// under a .tmp name and renames the file, so the waiting test reads it whole.
TEST(restart, helper_writes_its_arguments) {
  const char* out = std::getenv("RESTART_HELPER_OUT");
  if (!out) GTEST_SKIP() << "runs only as the restarted program";
  std::ofstream tmp(std::string(out) + ".tmp");
  const auto argvs = ::testing::internal::GetArgvs();
  for (size_t i = 1; i < argvs.size(); ++i) tmp << argvs[i] << "|";
  tmp.close();
  fs::rename(std::string(out) + ".tmp", out);
}

}  // namespace
}  // namespace talvorin::bridge
