#include "update/install.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>

#include "tests/update_install/fixtures.hpp"

namespace talvorin::update {
namespace {

using namespace testing;

// Fails planned calls in order; 0 in a plan lets that call through.
class FaultyOs : public OsCalls {
 public:
  std::map<std::string, std::deque<int>> plan;

  int rename(const fs::path& from, const fs::path& to) override {
    if (int e = next("rename")) return e;
    return OsCalls::rename(from, to);
  }
  int exchange(const fs::path& a, const fs::path& b) override {
    if (int e = next("exchange")) return e;
    return OsCalls::exchange(a, b);
  }
  int make_temp_dir(const fs::path& dir, std::string_view prefix, fs::path& created) override {
    if (int e = next("mkdtemp")) return e;
    return OsCalls::make_temp_dir(dir, prefix, created);
  }

 private:
  int next(const std::string& op) {
    auto& queue = plan[op];
    if (queue.empty()) return 0;
    const int e = queue.front();
    queue.pop_front();
    return e;
  }
};

// Records the commands it is asked to run; runs them with /bin/sh as the
// current user, or answers as if the dialog had been cancelled.
class RecordingElevation : public ElevationSeam {
 public:
  explicit RecordingElevation(bool accept) : accept_(accept) {}
  bool run_elevated(const std::string& command) override {
    commands.push_back(command);
    if (!accept_) return false;
    return std::system(("/bin/sh -c " + quote(command)).c_str()) == 0;
  }
  std::vector<std::string> commands;

 private:
  bool accept_;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    fs::create_directories(apps_);
    previous_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    make_bundle(location_, "1.0.0");
    make_bundle(root_ / "src/Renamed.app", "2.0.0");
    archive_ = gnu_tar(root_ / "src", "Renamed.app");
  }
  void TearDown() override {
    if (previous_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", previous_tmpdir_.c_str(), 1);
    }
  }

  std::string installed_version() const {
    return read_text(location_ / "Contents/Resources/version.txt");
  }
  // Nothing of the installation may remain but the bundle itself.
  void expect_clean() const {
    EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary directories left behind";
    EXPECT_EQ(std::distance(fs::directory_iterator(apps_), fs::directory_iterator()), 1)
        << "staging directories left next to the bundle";
  }

  ScratchDir root_;
  fs::path tmp_ = root_ / "tmp";
  fs::path apps_ = root_ / "apps";
  fs::path location_ = apps_ / "Talvorin.app";
  std::vector<std::uint8_t> archive_;
  std::string previous_tmpdir_;
  // Made before TMPDIR points into the scratch tree, which must end empty.
  MinisignKey key_;
  MinisignKey other_key_;
};

TEST_F(InstallTest, swap_outcomes_never_lose_the_installed_bundle) {
  struct Case {
    const char* name;
    std::map<std::string, std::deque<int>> plan;
    bool accept_elevation;
    std::string error;  // empty: success, the new bundle is in place
    bool elevated;
  };
  const std::string failed_move(kElevatedMoveFailed);
  const std::vector<Case> cases = {
      {"exchange in one step", {}, true, "", false},
      {"exchange unsupported, two renames", {{"exchange", {EINVAL}}}, true, "", false},
      {"exchange out of space", {{"exchange", {ENOSPC}}}, true, "No space left on device", false},
      {"moving aside fails",
       {{"exchange", {EINVAL}}, {"rename", {ENOSPC}}},
       true,
       "No space left on device",
       false},
      {"new bundle cannot follow, old one goes back",
       {{"exchange", {EINVAL}}, {"rename", {0, ENOSPC}}},
       true,
       "No space left on device",
       false},
      {"temporary directory on another file system", {{"exchange", {EXDEV}}}, true, "", false},
      {"cross-device rename after unsupported exchange",
       {{"exchange", {EINVAL, EINVAL}}, {"rename", {EXDEV}}},
       true,
       "",
       false},
      {"cross-device, no staging allowed next to the bundle",
       {{"exchange", {EXDEV}}, {"mkdtemp", {0, 0, EACCES}}},
       true,
       "",
       true},
      {"cross-device, staging out of space",
       {{"exchange", {EXDEV}}, {"mkdtemp", {0, 0, ENOSPC}}},
       true,
       "No space left on device",
       false},
      {"permission denied, elevation accepted", {{"exchange", {EACCES}}}, true, "", true},
      {"permission denied, elevation cancelled",
       {{"exchange", {EACCES}}},
       false,
       failed_move,
       true},
      {"not permitted on rename, elevation cancelled",
       {{"exchange", {EINVAL}}, {"rename", {EPERM}}},
       false,
       failed_move,
       true},
      {"temporary directory cannot be made",
       {{"mkdtemp", {ENOSPC}}},
       true,
       "No space left on device",
       false},
      {"extraction directory cannot be made",
       {{"mkdtemp", {0, EACCES}}},
       true,
       "Permission denied",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(location_);
    make_bundle(location_, "1.0.0");
    FaultyOs os;
    os.plan = c.plan;
    RecordingElevation elevation(c.accept_elevation);
    const auto result = install_bundle(archive_, location_, elevation, os);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(installed_version(), "2.0.0");
      EXPECT_EQ(read_text(location_ / "Contents/MacOS/talvorin"), "#!/bin/sh\necho 2.0.0\n");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(installed_version(), "1.0.0");
    }
    EXPECT_EQ(elevation.commands.size(), c.elevated ? 1u : 0u);
    expect_clean();
  }
}

TEST_F(InstallTest, a_bundle_that_cannot_be_put_back_is_kept_and_named) {
  FaultyOs os;
  os.plan = {{"exchange", {EINVAL}}, {"rename", {0, ENOSPC, EIO}}};
  RecordingElevation elevation(true);
  const auto result = install_bundle(archive_, location_, elevation, os);
  ASSERT_FALSE(result.ok());
  const std::string& message = result.error().message;
  ASSERT_EQ(message.rfind("No space left on device (the previous application is kept at ", 0), 0u)
      << message;
  const fs::path kept =
      message.substr(message.find(" at ") + 4, message.size() - message.find(" at ") - 5);
  EXPECT_EQ(read_text(kept / "Contents/Resources/version.txt"), "1.0.0");
  EXPECT_FALSE(fs::exists(location_));
}

TEST_F(InstallTest, install_update_verifies_before_touching_the_disk) {
  const fs::path archive_file = root_ / "src/Renamed.app.tar.gz";
  Update update;
  update.extract_path = location_;
  update.pubkey = key_.pubkey_base64();
  update.signature = other_key_.sign(archive_file, false);
  RecordingElevation elevation(true);

  const auto refused = install_update(update, archive_, elevation);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "The signature was created with a different key than the one provided");
  EXPECT_EQ(installed_version(), "1.0.0");
  expect_clean();

  for (const bool legacy : {false, true}) {
    update.signature = key_.sign(archive_file, legacy);
    const auto installed = install_update(update, archive_, elevation);
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_EQ(installed_version(), "2.0.0");
    expect_clean();
  }
}

TEST_F(InstallTest, a_failing_archive_leaves_the_bundle_and_no_directories) {
  make_bundle(root_ / "bad/Bad.app", "3.0.0");
  fs::create_directory_symlink("/", root_ / "bad/Bad.app/escape");
  run("cd " + quote(root_ / "bad") +
      " && python3 -c \"import tarfile, io; "
      "t=tarfile.open('bad.tar.gz','w:gz'); t.add('Bad.app'); "
      "i=tarfile.TarInfo('Bad.app/escape/tmp/x'); t.addfile(i, io.BytesIO(b'')); t.close()\"");
  RecordingElevation elevation(true);
  const auto result = install_bundle(read_bytes(root_ / "bad/bad.tar.gz"), location_, elevation);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("symbolic link"), std::string::npos);
  EXPECT_EQ(installed_version(), "1.0.0");
  expect_clean();
}

TEST(privileged_move, quoting_of_shell_words_and_the_applescript_literal) {
  struct Case {
    std::string path;
    std::string word;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"/Applications/Talvorin.app", "'/Applications/Talvorin.app'",
       "'/Applications/Talvorin.app'"},
      {"/Users/o'neil/Talvorin.app", "'/Users/o'\\''neil/Talvorin.app'",
       "'/Users/o'\\\\''neil/Talvorin.app'"},
      {"/tmp/say \"hi\"/T.app", "'/tmp/say \"hi\"/T.app'", "'/tmp/say \\\"hi\\\"/T.app'"},
      {"/tmp/back\\slash/T.app", "'/tmp/back\\slash/T.app'", "'/tmp/back\\\\slash/T.app'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.path), c.word) << c.path;
    EXPECT_EQ(applescript_statement("rm -rf " + shell_quote(c.path)),
              "do shell script \"rm -rf " + c.literal + "\" with administrator privileges")
        << c.path;
  }
}

TEST(privileged_move, the_command_replaces_odd_paths_and_keeps_the_old_bundle_on_failure) {
  ScratchDir root;
  const fs::path dir = root / "it's \"odd\" \\ $HOME `x`";
  struct Case {
    const char* name;
    bool extracted_exists;
    fs::path moved_aside;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"all steps succeed", true, dir / ".T.app.old", true},
      {"the new bundle is missing", false, dir / ".T.app.old", false},
      {"the old bundle cannot be moved aside", true, dir / "missing/.T.app.old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    make_bundle(dir / "T.app", "1.0.0");
    if (c.extracted_exists) make_bundle(root / "extract", "2.0.0");
    const PrivilegedMove move{root / "extract", dir / "T.app", dir / ".T.app.new", c.moved_aside};
    const int status = std::system(("/bin/sh -c " + quote(privileged_move_command(move))).c_str());
    EXPECT_EQ(status == 0, c.replaced);
    EXPECT_EQ(read_text(dir / "T.app/Contents/Resources/version.txt"),
              c.replaced ? "2.0.0" : "1.0.0");
    EXPECT_FALSE(fs::exists(dir / ".T.app.new"));
    EXPECT_FALSE(fs::exists(c.moved_aside));
    EXPECT_FALSE(fs::exists(root / "extract"));
  }
}

// The installation runs in a child process as the unprivileged user "nobody",
// which may not replace a bundle in a root-owned directory. Its elevation
// seam asks this (root) process over pipes, which runs the command as root or
// answers as a cancelled dialog.
class PipeElevation : public ElevationSeam {
 public:
  PipeElevation(int request, int reply) : request_(request), reply_(reply) {}
  bool run_elevated(const std::string& command) override {
    const std::uint32_t size = static_cast<std::uint32_t>(command.size());
    if (::write(request_, &size, sizeof size) != sizeof size) return false;
    if (::write(request_, command.data(), size) != static_cast<ssize_t>(size)) return false;
    char answer = 0;
    return ::read(reply_, &answer, 1) == 1 && answer == '1';
  }

 private:
  int request_;
  int reply_;
};

TEST_F(InstallTest, a_bundle_the_user_may_not_replace_goes_through_elevation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the installation as nobody";
  constexpr uid_t kNobody = 65534;
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  fs::permissions(tmp_, fs::perms::all);

  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted" : "cancelled");
    int request[2], reply[2], result[2];
    ASSERT_EQ(::pipe(request), 0);
    ASSERT_EQ(::pipe(reply), 0);
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(request[0]);
      ::close(reply[1]);
      ::close(result[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(3);
      }
      PipeElevation elevation(request[1], reply[0]);
      const auto outcome = install_bundle(archive_, location_, elevation);
      const std::string text = outcome.ok() ? "ok" : outcome.error().message;
      ::close(request[1]);
      [[maybe_unused]] auto written = ::write(result[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(request[1]);
    ::close(reply[0]);
    ::close(result[1]);
    std::vector<std::string> commands;
    std::uint32_t size = 0;
    while (::read(request[0], &size, sizeof size) == sizeof size) {
      std::string command(size, '\0');
      ASSERT_EQ(::read(request[0], command.data(), size), static_cast<ssize_t>(size));
      commands.push_back(command);
      const bool ran = accept && std::system(("/bin/sh -c " + quote(command)).c_str()) == 0;
      ASSERT_EQ(::write(reply[1], ran ? "1" : "0", 1), 1);
    }
    std::string outcome;
    char buffer[512];
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, n);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(request[0]);
    ::close(reply[1]);
    ::close(result[0]);

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_NE(commands[0].find(shell_quote(location_.string())), std::string::npos);
    EXPECT_EQ(outcome, accept ? "ok" : std::string(kElevatedMoveFailed));
    EXPECT_EQ(installed_version(), accept ? "2.0.0" : "1.0.0");
    expect_clean();
  }
}

}  // namespace
}  // namespace talvorin::update
