#include "update/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/update_install/fixtures.hpp"
#include "update/privileged.hpp"
#include "update/replace.hpp"
#include "update/startup_check.hpp"

namespace talvorin::update {
namespace {

using namespace testing;

constexpr uid_t kNobody = 65534;

// Fails planned calls in order; 0 in a plan lets that call through. `around`
// runs before and after every call that goes through.
class FaultyOs : public OsCalls {
 public:
  std::map<std::string, std::deque<int>> plan;
  std::function<void(const std::string& op, bool done)> around = [](const std::string&, bool) {};

  int make_directory(int dir, const std::string& name, mode_t mode) override {
    return call("mkdir", [&] { return OsCalls::make_directory(dir, name, mode); });
  }
  int rename(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
    return call("rename", [&] { return OsCalls::rename(from_dir, from, to_dir, to); });
  }
  int exchange(int a_dir, const std::string& a, int b_dir, const std::string& b) override {
    return call("exchange", [&] { return OsCalls::exchange(a_dir, a, b_dir, b); });
  }

 private:
  template <class Real>
  int call(const std::string& op, Real real) {
    if (int e = next(op)) return e;
    around(op, false);
    const int result = real();
    around(op, true);
    return result;
  }
  int next(const std::string& op) {
    auto& queue = plan[op];
    if (queue.empty()) return 0;
    const int e = queue.front();
    queue.pop_front();
    return e;
  }
};

// Answers a privileged request by running the privileged installer in this
// process, fed through a socket as the program is fed on its standard input.
Result<void> run_installer(const std::vector<std::uint8_t>& request, const PrivilegedConfig& config,
                           OsCalls& os = system_os_calls()) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return fail("socketpair failed");
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(ends[1], request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
  });
  auto result = run_privileged_install(ends[0], config, os);
  writer.join();
  ::close(ends[0]);
  return result;
}

// Records what it is asked to install; runs the real privileged installer
// (as this process's user, its swap through `os`) or answers as a cancelled prompt.
class RecordingElevation : public ElevationSeam {
 public:
  RecordingElevation(bool accept, PrivilegedConfig config, OsCalls& os = system_os_calls())
      : accept_(accept), config_(config), os_(os) {}
  Result<void> install_elevated(const PrivilegedRequest& request,
                                std::span<const std::uint8_t> archive) override {
    requests.push_back(request);
    if (!accept_) return fail(std::string(kElevatedMoveFailed));
    return run_installer(encode_privileged_request(request, archive), config_, os_);
  }
  std::vector<PrivilegedRequest> requests;

 private:
  bool accept_;
  PrivilegedConfig config_;
  OsCalls& os_;
};

struct Node {
  uid_t uid;
  mode_t mode;
};

// Every path below `root` (itself included) with its owner and mode.
std::map<std::string, Node> tree_of(const fs::path& root) {
  std::map<std::string, Node> nodes;
  struct stat st;
  if (::lstat(root.c_str(), &st) == 0) nodes["."] = {st.st_uid, st.st_mode & 07777};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::lstat(entry.path().c_str(), &st);
    nodes[fs::relative(entry.path(), root).string()] = {st.st_uid, st.st_mode & 07777};
  }
  return nodes;
}

// Every node below `root` with its kind, mode, owner and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> nodes;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st;
    ::lstat(entry.path().c_str(), &st);
    std::string& node = nodes[fs::relative(entry.path(), root).string()];
    node = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
    if (entry.is_symlink()) {
      node += fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      node += read_text(entry.path());
    }
  }
  return nodes;
}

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
    update_ = signed_update("2.0.0", "timestamp:1700000000 file:Renamed.app.tar.gz version:2.0.0");
  }
  void TearDown() override {
    if (previous_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", previous_tmpdir_.c_str(), 1);
    }
  }

  // The update of the archive, offered as `version` and signed with `comment`.
  Update signed_update(const std::string& version, const std::string& comment) const {
    Update update;
    update.version = version;
    update.current_version = "1.0.0";
    update.extract_path = location_;
    update.pubkey = key_.pubkey_base64();
    update.signature = key_.sign(root_ / "src/Renamed.app.tar.gz", false, comment);
    return update;
  }
  PrivilegedConfig installer_config() const { return {pubkey_, "1.0.0", location_}; }

  std::string installed_version() const {
    return read_text(location_ / "Contents/Resources/version.txt");
  }
  // Empty `error`: the new bundle is in place; otherwise the failure and the
  // old bundle, untouched.
  void expect_installed_or_kept(const Result<void>& result, const std::string& error) const {
    if (error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(installed_version(), "2.0.0");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, error);
      EXPECT_EQ(installed_version(), "1.0.0");
    }
  }
  // Nothing of the installation may remain but the bundle itself.
  void expect_clean() const {
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the temporary directory was used";
    EXPECT_EQ(std::distance(fs::directory_iterator(apps_), fs::directory_iterator()), 1)
        << "work directories left next to the bundle";
  }

  TempDir root_;
  fs::path tmp_ = root_ / "tmp";
  // Quotes, a backslash and shell syntax: the privileged path takes it as any other.
  fs::path apps_ = root_ / "it's \"odd\" \\ $HOME `x`";
  fs::path location_ = apps_ / "Talvorin.app";
  std::vector<std::uint8_t> archive_;
  std::string previous_tmpdir_;
  // Made before TMPDIR points into the scratch tree, which must end empty.
  MinisignKey key_;
  MinisignKey other_key_;
  std::string pubkey_ = key_.pubkey_base64();
  Update update_;
};

// Failures of the swap itself, the same for the user's and the root path.
struct SwapFault {
  const char* name;
  std::map<std::string, std::deque<int>> plan;
  std::string error;  // empty: success, the new bundle is in place
};

const std::vector<SwapFault>& swap_faults() {
  static const std::vector<SwapFault> faults = {
      {"exchange in one step", {}, ""},
      {"exchange unsupported, two renames", {{"exchange", {EINVAL}}}, ""},
      {"exchange out of space", {{"exchange", {ENOSPC}}}, "No space left on device"},
      {"moving aside fails",
       {{"exchange", {EINVAL}}, {"rename", {ENOSPC}}},
       "No space left on device"},
      {"new bundle cannot follow, old one goes back",
       {{"exchange", {EINVAL}}, {"rename", {0, ENOSPC}}},
       "No space left on device"},
      {"old one goes back on a later try",
       {{"exchange", {EINVAL}}, {"rename", {0, ENOSPC, EIO, EIO}}},
       "No space left on device"},
      {"work directory out of space", {{"mkdir", {ENOSPC}}}, "No space left on device"},
  };
  return faults;
}

TEST_F(InstallTest, swap_outcomes_never_lose_the_installed_bundle) {
  struct Case {
    const char* name;
    std::map<std::string, std::deque<int>> plan;
    bool accept_elevation;
    std::string error;  // empty: success, the new bundle is in place
    bool elevated;
  };
  const std::string cancelled(kElevatedMoveFailed);
  std::vector<Case> cases;
  for (const auto& fault : swap_faults()) {
    cases.push_back({fault.name, fault.plan, true, fault.error, false});
  }
  const std::vector<Case> elevating = {
      {"no work directory allowed next to the bundle, elevation accepted",
       {{"mkdir", {EACCES}}},
       true,
       "",
       true},
      {"permission denied, elevation accepted", {{"exchange", {EACCES}}}, true, "", true},
      {"permission denied, elevation cancelled", {{"exchange", {EACCES}}}, false, cancelled, true},
      {"not permitted on rename, elevation cancelled",
       {{"exchange", {EINVAL}}, {"rename", {EPERM}}},
       false,
       cancelled,
       true},
  };
  cases.insert(cases.end(), elevating.begin(), elevating.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.elevated && c.accept_elevation && ::geteuid() != 0) continue;  // installs as root
    fs::remove_all(location_);
    make_bundle(location_, "1.0.0");
    FaultyOs os;
    os.plan = c.plan;
    RecordingElevation elevation(c.accept_elevation, installer_config());
    const auto result = install_bundle(update_, archive_, elevation, os);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(installed_version(), "2.0.0");
      EXPECT_EQ(read_text(location_ / "Contents/MacOS/talvorin"), "#!/bin/sh\necho 2.0.0\n");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(installed_version(), "1.0.0");
    }
    ASSERT_EQ(elevation.requests.size(), c.elevated ? 1u : 0u);
    if (c.elevated) {
      EXPECT_EQ(elevation.requests[0].location, location_);
      EXPECT_EQ(elevation.requests[0].signature, update_.signature);
      EXPECT_EQ(elevation.requests[0].version, "2.0.0");
    }
    expect_clean();
  }
}

// The root installer swaps through the same core: its failures keep the bundle too.
TEST_F(InstallTest, swap_outcomes_of_the_privileged_installer_never_lose_the_installed_bundle) {
  if (::geteuid() != 0) GTEST_SKIP() << "the privileged installer runs as root";
  for (const auto& c : swap_faults()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(location_);
    make_bundle(location_, "1.0.0");
    FaultyOs user_os;
    user_os.plan = {{"mkdir", {EACCES}}};  // the root installer takes over
    FaultyOs root_os;
    root_os.plan = c.plan;
    RecordingElevation elevation(true, installer_config(), root_os);
    const auto result = install_bundle(update_, archive_, elevation, user_os);
    ASSERT_EQ(elevation.requests.size(), 1u);
    expect_installed_or_kept(result, c.error);
    expect_clean();
  }
}

TEST_F(InstallTest, a_bundle_that_cannot_be_put_back_is_kept_next_to_its_place_and_named) {
  FaultyOs os;
  os.plan = {{"exchange", {EINVAL}}, {"rename", {0, ENOSPC, EIO, EIO, EIO}}};
  RecordingElevation elevation(true, installer_config());
  const auto result = install_bundle(update_, archive_, elevation, os);
  ASSERT_FALSE(result.ok());
  const std::string& message = result.error().message;
  const std::string start = "No space left on device (the previous application is kept at ";
  ASSERT_EQ(message.rfind(start, 0), 0u) << message;
  const fs::path kept = message.substr(start.size(), message.size() - start.size() - 1);
  EXPECT_EQ(kept.parent_path().parent_path(), apps_);
  EXPECT_EQ(read_text(kept / "Contents/Resources/version.txt"), "1.0.0");

  // The next start clears the work directory away once the bundle is back.
  fs::rename(kept, location_);
  remove_stale_staging(location_);
  expect_clean();
}

TEST_F(InstallTest, the_signed_version_decides_what_may_be_installed) {
  struct Case {
    const char* name;
    std::string offered;
    std::string comment;
    bool allow_downgrades;
    std::string error;  // empty: installed
  };
  const std::vector<Case> cases = {
      {"no version in the signature", "2.0.0", "timestamp:1700000000 file:Renamed.app.tar.gz",
       false, "The update's signature names no version, so it cannot be installed"},
      {"a version that is no version", "2.0.0", "version:two", false,
       "The update's signature names no version, so it cannot be installed"},
      {"an older archive offered as a newer version", "99.0.0", "file:x version:0.9.0", false,
       "The update's signature is for version 0.9.0, not for the offered version 99.0.0"},
      {"the running version again", "1.0.0", "version:1.0.0", false,
       "The update's signed version 1.0.0 is not newer than the running version 1.0.0"},
      {"an older version", "0.9.0", "version:0.9.0", false,
       "The update's signed version 0.9.0 is not newer than the running version 1.0.0"},
      {"an older version when downgrades were asked for", "0.9.0", "version:0.9.0", true, ""},
      {"the offered version in canonical form", "2.0.0", "version:v2.0.0", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(location_);
    make_bundle(location_, "1.0.0");
    Update update = signed_update(c.offered, c.comment);
    update.allow_downgrades = c.allow_downgrades;
    RecordingElevation elevation(true, installer_config());
    const auto result = install_update(update, archive_, elevation);
    expect_installed_or_kept(result, c.error);
    expect_clean();
  }
}

TEST_F(InstallTest, install_update_verifies_before_touching_the_disk) {
  const fs::path archive_file = root_ / "src/Renamed.app.tar.gz";
  Update update = update_;
  update.signature = other_key_.sign(archive_file, false, "version:2.0.0");
  RecordingElevation elevation(true, installer_config());

  const auto refused = install_update(update, archive_, elevation);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "The signature was created with a different key than the one provided");
  EXPECT_EQ(installed_version(), "1.0.0");
  expect_clean();

  for (const bool legacy : {false, true}) {
    update.signature = key_.sign(archive_file, legacy, "version:2.0.0");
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
  RecordingElevation elevation(true, installer_config());
  const auto result = install_bundle(update_, read_bytes(root_ / "bad/bad.tar.gz"), elevation);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("symbolic link"), std::string::npos);
  EXPECT_EQ(installed_version(), "1.0.0");
  expect_clean();
}

TEST_F(InstallTest, stale_work_directories_go_and_nothing_else_does) {
  fs::create_directories(apps_ / ".talvorin-update-abc123/new/Contents");
  write_text(apps_ / ".talvorin-update-abc123/new/Contents/x", "x");
  fs::create_directories(apps_ / ".talvorin-update-empty");
  write_text(apps_ / ".talvorin-update-file", "not a work directory");
  fs::create_directories(root_ / "elsewhere/keep");
  fs::create_directory_symlink(root_ / "elsewhere", apps_ / ".talvorin-update-link");
  fs::create_directories(apps_ / "Other.app");
  // A running installation's work directory, which it holds locked.
  fs::create_directories(apps_ / ".talvorin-update-live1/new/Contents");
  const int live = ::open((apps_ / ".talvorin-update-live1").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  remove_stale_staging(location_);
  ::close(live);

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(apps_)) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"Talvorin.app", "Other.app", ".talvorin-update-file",
                                         ".talvorin-update-link", ".talvorin-update-live1"}));
  EXPECT_TRUE(fs::exists(apps_ / ".talvorin-update-live1/new/Contents"));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere/keep"));
  EXPECT_EQ(installed_version(), "1.0.0");
}

// Another start of the program sweeps the work directories next to the bundle
// at some moment of a running installation. The sweep must leave the live one
// alone; and even a sweep that ignored the lock could only make the
// installation fail, with the old bundle intact, never swap in a partial tree.
TEST_F(InstallTest, a_sweep_at_any_moment_never_leaves_a_partial_bundle) {
  const fs::path big = root_ / "big/Big.app";
  make_bundle(big, "2.0.0");
  for (int i = 0; i < 300; ++i) {
    write_text(big / "Contents/Resources/many" / (std::to_string(i) + ".txt"), std::to_string(i));
  }
  const auto archive = gnu_tar(root_ / "big", "Big.app");
  const auto complete = snapshot(big);

  // What a sweep that takes no lock would do: remove every work directory.
  const auto unlocked_sweep = [&] {
    std::error_code ignored;
    for (fs::directory_iterator it(apps_, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
      if (it->path().filename().string().starts_with(kStagePrefix)) {
        fs::remove_all(it->path(), ignored);
      }
    }
  };
  struct Case {
    const char* name;
    std::string op;  // the sweep runs around this call of the installation...
    bool after;
    int nth;
    bool continuous;  // ...or all the time, from another thread
    bool honours_lock;
  };
  const std::vector<Case> cases = {
      {"as the work directory is made, before it is locked", "mkdir", true, 1, false, true},
      {"before the unpacking", "mkdir", false, 2, false, true},
      {"between the unpacking and the swap", "exchange", false, 1, false, true},
      {"right after the swap", "exchange", true, 1, false, true},
      {"throughout", "", false, 0, true, true},
      {"throughout, ignoring the lock", "", false, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(location_);
    make_bundle(location_, "1.0.0");
    const auto old = snapshot(location_);
    const auto sweep = [&] {
      if (c.honours_lock) {
        remove_stale_staging(location_);
      } else {
        unlocked_sweep();
      }
    };
    FaultyOs os;
    int calls = 0;
    os.around = [&](const std::string& op, bool done) {
      if (!c.continuous && op == c.op && done == c.after && ++calls == c.nth) sweep();
    };
    std::atomic<bool> running = true;
    std::thread sweeper([&] {
      while (c.continuous && running) sweep();
    });
    RecordingElevation elevation(false, installer_config());
    Update update = update_;
    update.signature = key_.sign(root_ / "big/Big.app.tar.gz", false, "version:2.0.0");
    const auto result = install_update(update, archive, elevation, os);
    running = false;
    sweeper.join();

    if (result.ok()) {
      EXPECT_EQ(snapshot(location_), complete);
    } else {
      EXPECT_FALSE(c.honours_lock) << result.error().message;
      EXPECT_EQ(snapshot(location_), old) << result.error().message;
    }
    EXPECT_TRUE(elevation.requests.empty());
    remove_stale_staging(location_);
    expect_clean();
  }
}

TEST_F(InstallTest, the_update_must_be_this_applications_bundle) {
  const fs::path src = root_ / "foreign";
  struct Case {
    const char* name;
    std::function<void(const fs::path& app)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another application's identifier",
       [](const fs::path& app) {
         write_text(app / "Contents/Info.plist", info_plist("2.0.0", "org.example.other"));
       },
       "The update is not a Talvorin application: its Contents/Info.plist names the bundle "
       "org.example.other, not com.talvorin.desktop"},
      {"no property list",
       [](const fs::path& app) { write_text(app / "Contents/Info.plist", "not a plist"); },
       "The update is not a Talvorin application: its Contents/Info.plist names no bundle "
       "identifier, not com.talvorin.desktop"},
      {"no executable", [](const fs::path& app) { fs::remove(app / "Contents/MacOS/talvorin"); },
       "The update is not a Talvorin application: it has no Contents/MacOS/talvorin"},
      {"the property list as a link",
       [](const fs::path& app) {
         fs::rename(app / "Contents/Info.plist", app / "Contents/Real.plist");
         fs::create_symlink("Real.plist", app / "Contents/Info.plist");
       },
       "The update is not a Talvorin application: it has no Contents/Info.plist"},
      {"no Contents at all", [](const fs::path& app) { fs::remove_all(app / "Contents"); },
       "The update is not a Talvorin application: it has no Contents/Info.plist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    make_bundle(src / "App.app", "2.0.0");
    c.spoil(src / "App.app");
    RecordingElevation elevation(true, installer_config());
    const auto result = install_bundle(update_, gnu_tar(src, "App.app"), elevation);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_TRUE(elevation.requests.empty());
    expect_clean();
  }
}

// The package manager keeps a record of its files: neither the user's
// installation nor a password prompt may change them behind its back.
TEST_F(InstallTest, a_package_managed_bundle_is_never_replaced_in_place) {
  write_text(location_ / "Contents/Resources/package-format", "deb\n");
  const auto before = snapshot(location_);
  RecordingElevation elevation(true, installer_config());
  const auto result = install_bundle(update_, archive_, elevation);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "The install location " + location_.string() +
                " belongs to the system's package manager (deb), so it is updated through it and "
                "not replaced");
  EXPECT_TRUE(elevation.requests.empty());
  EXPECT_EQ(snapshot(location_), before);
  expect_clean();
}

// A release that needs what this system lacks would fail at the next start,
// with the working bundle gone: its program is asked first, in place.
TEST_F(InstallTest, an_update_whose_program_cannot_start_is_not_swapped_in) {
  const fs::path src = root_ / "broken";
  // A real executable linked against a library that is then taken away.
  const fs::path stub = root_ / "stub";
  fs::create_directories(stub);
  run("cd " + quote(stub) +
      " && printf 'int stub(void){return 0;}' | cc -shared -fPIC -x c - "
      "-Wl,-soname,libtalvorin-gone.so.1 -o libtalvorin-gone.so.1 && ln -s libtalvorin-gone.so.1 "
      "libtalvorin-gone.so && printf 'int stub(void); int main(void){return stub();}' | cc -x c - "
      "-L. -ltalvorin-gone -o needs-gone && rm libtalvorin-gone.so*");
  const auto executable = [&](const fs::path& app) { return app / "Contents/MacOS/talvorin"; };
  const auto lacks_library = [&](const fs::path& app) {
    fs::copy_file(stub / "needs-gone", executable(app), fs::copy_options::overwrite_existing);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& app)> spoil;
    bool privileged;
    std::string error;
  };
  const std::string loader_says =
      "The update was not installed: its program cannot start on this system because the "
      "library libtalvorin-gone.so.1 is missing";
  const std::vector<Case> cases = {
      {"a library the system lacks", lacks_library, false, loader_says},
      {"a library the system lacks, named in the bundle's package table",
       [&](const fs::path& app) {
         lacks_library(app);
         write_text(app / "Contents/Resources/runtime-packages",
                    "libisal.so.2 libisal2\nlibtalvorin-gone.so.1 libtalvorin-gone1\n");
       },
       false, loader_says + " (Debian package libtalvorin-gone1)"},
      {"a library the system lacks, as root", lacks_library, true, loader_says},
      {"a program that refuses with its reason",
       [&](const fs::path& app) {
         write_text(executable(app),
                    "#!/bin/sh\necho 'the interface cannot be read' >&2\nexit 1\n");
       },
       false,
       "The update was not installed: its program does not start on this system: the interface "
       "cannot be read"},
      {"a program that would open a window",
       [&](const fs::path& app) {
         write_text(executable(app),
                    "#!/bin/sh\n[ -z \"$DISPLAY$WAYLAND_DISPLAY\" ] || exit 0\n"
                    "echo 'cannot open display' >&2\nexit 1\n");
       },
       false,
       "The update was not installed: its program does not start on this system: cannot open "
       "display"},
      {"a program that cannot be run at all",
       [&](const fs::path& app) { fs::permissions(executable(app), fs::perms::owner_read); }, false,
       "The update was not installed: its program could not be started: Permission denied"},
  };
  // As on a desktop, where the program would find a display.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", ":9", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.privileged && ::geteuid() != 0) continue;  // installs as root
    if (!c.privileged && ::geteuid() == 0 && c.error.ends_with("Permission denied")) continue;
    fs::remove_all(src);
    make_bundle(src / "App.app", "2.0.0");
    c.spoil(src / "App.app");
    FaultyOs os;
    if (c.privileged) os.plan = {{"mkdir", {EACCES}}};  // the root installer takes over
    RecordingElevation elevation(true, installer_config());
    const auto archive = gnu_tar(src, "App.app");
    Update update = update_;
    update.signature = key_.sign(src / "App.app.tar.gz", false, "version:2.0.0");
    const auto result = install_bundle(update, archive, elevation, os);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_EQ(elevation.requests.size(), c.privileged ? 1u : 0u);
    expect_clean();
  }
  if (display.empty()) {
    ::unsetenv("DISPLAY");
  } else {
    ::setenv("DISPLAY", display.c_str(), 1);
  }
}

TEST(startup_check, a_program_that_never_answers_is_ended) {
  TempDir app;
  write_text(app / "Contents/MacOS/talvorin", "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(app / "Contents/MacOS/talvorin", fs::perms::owner_all);
  const int bundle = ::open(app.path().c_str(), O_RDONLY | O_DIRECTORY);
  const auto began = std::chrono::steady_clock::now();
  const auto result = check_startup(bundle, std::chrono::milliseconds(2000));
  const auto took = std::chrono::steady_clock::now() - began;
  ::close(bundle);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "The update was not installed: its program did not finish checking that it can start "
            "within 2 seconds");
  EXPECT_LT(took, std::chrono::seconds(30)) << "the program was left running";
}

TEST(privileged_request, decodes_what_was_encoded_and_nothing_else) {
  const std::vector<std::uint8_t> archive = {'\n', 0, 0xff, '{', '}'};
  const PrivilegedRequest sent{"/opt/it's \"odd\"/Talvorin.app", "c2ln\nbmF0dXJl", "2.0.0"};
  const auto bytes = encode_privileged_request(sent, archive);
  const auto decoded = decode_privileged_request(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded->request.location, sent.location);
  EXPECT_EQ(decoded->request.signature, sent.signature);
  EXPECT_EQ(decoded->request.version, sent.version);
  EXPECT_EQ(std::vector<std::uint8_t>(decoded->archive.begin(), decoded->archive.end()), archive);

  const std::vector<std::string> malformed = {
      "",
      R"({"location":"/a","signature":"s","version":"1"})",
      "[]\n",
      "not json\n",
      R"({"signature":"s","version":"1"})"
      "\n",
      R"({"location":"/a","signature":7,"version":"1"})"
      "\n",
      R"({"location":"/a","signature":"s","version":null})"
      "\n",
  };
  for (const auto& text : malformed) {
    const std::vector<std::uint8_t> request(text.begin(), text.end());
    const auto refused = decode_privileged_request(request);
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error().message, "The installation request is malformed") << text;
  }
}

TEST_F(InstallTest, the_privileged_installer_refuses_what_it_cannot_trust) {
  if (::geteuid() != 0) GTEST_SKIP() << "the privileged installer runs as root";
  fs::create_directory_symlink(apps_, root_ / "link");
  const std::string tampered_signature =
      other_key_.sign(root_ / "src/Renamed.app.tar.gz", false, "version:2.0.0");
  const auto request = [&](const fs::path& location, const std::string& signature) {
    return encode_privileged_request({location, signature, "2.0.0"}, archive_);
  };
  std::vector<std::uint8_t> truncated = request(location_, update_.signature);
  truncated.resize(truncated.size() - 10);
  const fs::path through_link = root_ / "link/Talvorin.app";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
    fs::path own_bundle;  // the bundle the installer was started from
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signed with another key", request(location_, tampered_signature), location_,
       "The signature was created with a different key than the one provided"},
      {"archive cut short", truncated, location_, "The signature verification failed"},
      {"started from a bundle behind a link", request(through_link, update_.signature),
       through_link,
       "The install location " + through_link.string() + " leads through a symbolic link"},
      {"a relative location", request("apps/Talvorin.app", update_.signature), location_,
       "The installation request names apps/Talvorin.app, not the application this installer "
       "belongs to (" +
           location_.string() + ")"},
      {"no request line", {'{', '}'}, location_, "The installation request is malformed"},
      {"a request line of the wrong shape",
       {'[', ']', '\n'},
       location_,
       "The installation request is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_installer(c.request, {pubkey_, "1.0.0", c.own_bundle});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(installed_version(), "1.0.0");
    expect_clean();
  }
}

// As pkexec starts it, the installer belongs to one bundle; a caller naming any
// other directory, or asking it to go back a version, changes nothing.
TEST_F(InstallTest, the_privileged_installer_replaces_only_its_own_newer_bundle) {
  if (::geteuid() != 0) GTEST_SKIP() << "the privileged installer runs as root";
  const fs::path system = root_ / "etc";
  write_text(system / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
  write_text(system / "ssh/sshd_config", "PermitRootLogin no\n");
  const fs::path home = root_ / "home/someone";
  write_text(home / "Documents/thesis.txt", "four years of work");
  run("chown -R 65534:65534 " + quote(home));
  const fs::path foreign = root_ / "other/Other.app";
  make_bundle(foreign, "1.0.0");
  write_text(foreign / "Contents/Info.plist", info_plist("1.0.0", "org.example.other"));
  const std::string older = key_.sign(root_ / "src/Renamed.app.tar.gz", false, "version:0.9.0");
  std::string asks_downgrade = nlohmann::json{{"location", location_.string()},
                                              {"signature", older},
                                              {"version", "0.9.0"},
                                              {"allowDowngrades", true}}
                                   .dump() +
                               "\n";
  std::vector<std::uint8_t> downgrade(asks_downgrade.begin(), asks_downgrade.end());
  downgrade.insert(downgrade.end(), archive_.begin(), archive_.end());
  const fs::path managed = root_ / "usr/lib/talvorin/Talvorin.app";
  make_bundle(managed, "1.0.0");
  write_text(managed / "Contents/Resources/package-format", "deb\n");

  const auto names = [&](const fs::path& location) {
    return "The installation request names " + location.string() +
           ", not the application this installer belongs to (" + location_.string() + ")";
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
    fs::path own_bundle;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a system folder", encode_privileged_request({system, update_.signature, "2.0.0"}, archive_),
       location_, names(system)},
      {"another user's home",
       encode_privileged_request({home, update_.signature, "2.0.0"}, archive_), location_,
       names(home)},
      {"its own location holding another application",
       encode_privileged_request({foreign, update_.signature, "2.0.0"}, archive_), foreign,
       "The install location " + foreign.string() +
           " is not a Talvorin application: its Contents/Info.plist names the bundle "
           "org.example.other, not com.talvorin.desktop"},
      {"an older signed release, downgrades asked for", downgrade, location_,
       "The update's signed version 0.9.0 is not newer than the running version 1.0.0"},
      {"its own bundle, installed by a package",
       encode_privileged_request({managed, update_.signature, "2.0.0"}, archive_), managed,
       "The install location " + managed.string() +
           " belongs to the system's package manager (deb), so it is updated through it and not "
           "replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = std::vector{snapshot(system), snapshot(home), snapshot(foreign),
                                    snapshot(location_), snapshot(managed)};
    const auto result = run_installer(c.request, {pubkey_, "1.0.0", c.own_bundle});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(before, (std::vector{snapshot(system), snapshot(home), snapshot(foreign),
                                   snapshot(location_), snapshot(managed)}));
    EXPECT_EQ(std::distance(fs::directory_iterator(managed.parent_path()), {}), 1);
    expect_clean();
    EXPECT_EQ(std::distance(fs::directory_iterator(foreign.parent_path()), {}), 1);
  }
}

// A file system mounted below the old bundle is not the bundle's to remove.
TEST_F(InstallTest, a_mount_below_the_old_bundle_is_left_alone) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const fs::path mount_point = location_ / "Contents/Resources/cache";
  struct Case {
    const char* name;
    bool privileged;
  };
  for (const auto& c : {Case{"the user's installation", false}, Case{"the root installer", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps_);
    make_bundle(location_, "1.0.0");
    const TestMount mount(mount_point);
    if (!mount.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    write_text(mount_point / "keep.txt", "on another file system");
    RecordingElevation elevation(true, installer_config());
    const auto result = c.privileged
                            ? run_installer(encode_privileged_request(
                                                {location_, update_.signature, "2.0.0"}, archive_),
                                            installer_config())
                            : install_bundle(update_, archive_, elevation);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(installed_version(), "2.0.0");
    EXPECT_FALSE(fs::exists(mount_point));
    // Wherever the old tree went, the mounted file system is still whole.
    std::vector<std::string> kept;
    for (const auto& entry : fs::recursive_directory_iterator(apps_)) {
      if (entry.path().filename() == "keep.txt") kept.push_back(read_text(entry.path()));
    }
    EXPECT_EQ(kept, std::vector<std::string>{"on another file system"});
  }
}

// pkexec needs a desktop's polkit agent, which a test has not: a stand-in
// keeps what it was given and answers as told.
TEST_F(InstallTest, the_pkexec_seam_hands_over_the_request_and_reads_the_answer) {
  const fs::path bin = root_ / "bin";
  const fs::path seen = root_ / "seen";
  struct Case {
    const char* name;
    std::string answer;  // the stand-in's standard output and exit status
    int status;
    std::string error;  // empty: installed
  };
  const std::vector<Case> cases = {
      {"installed", "", 0, ""},
      {"the dialog dismissed", "", 126, std::string(kElevatedMoveFailed)},
      {"not authorised", "", 127, std::string(kElevatedMoveFailed)},
      {"the installer refused", "The signature verification failed\n", 1,
       "The signature verification failed"},
      {"the installer ended without a word", "", 1, std::string(kElevatedMoveFailed)},
  };
  const fs::path program = location_ / "Contents/MacOS/talvorin";
  const PrivilegedRequest request{location_, update_.signature, "2.0.0"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(bin / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + quote(seen / "args") +
                                   "\ncat > " + quote(seen / "stdin") + "\nprintf '" + c.answer +
                                   "'\nexit " + std::to_string(c.status) + "\n");
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    fs::create_directories(seen);
    auto elevation = pkexec_elevation(program, bin / "pkexec");
    const auto result = elevation->install_elevated(request, archive_);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
    }
    EXPECT_EQ(read_text(seen / "args"),
              program.string() + "\n" + std::string(kPrivilegedInstallArgument) + "\n");
    const auto sent = read_bytes(seen / "stdin");
    EXPECT_EQ(sent, encode_privileged_request(request, archive_));
  }

  // The system's pkexec is the one started, never one that comes first on PATH.
  fs::remove_all(seen);
  const std::string previous_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + previous_path).c_str(), 1);
  static_cast<void>(platform_elevation(program)->install_elevated(request, archive_));
  ::setenv("PATH", previous_path.c_str(), 1);
  EXPECT_FALSE(fs::exists(seen / "args")) << "a pkexec found on PATH was started";
}

// Runs `body` in a child process as the unprivileged user "nobody"; answers
// the exit status.
template <class Body>
pid_t as_nobody(Body body) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    ::_exit(3);
  }
  body();
  ::_exit(0);
}

// The unprivileged side's seam: hands the request to this (root) process over
// a socket and reads the answer, "ok" or the failure's message.
class SocketElevation : public ElevationSeam {
 public:
  explicit SocketElevation(int socket) : socket_(socket) {}
  Result<void> install_elevated(const PrivilegedRequest& request,
                                std::span<const std::uint8_t> archive) override {
    const auto bytes = encode_privileged_request(request, archive);
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return fail(std::string(kElevatedMoveFailed));
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(socket_, SHUT_WR);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(socket_, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    if (answer == "ok") return {};
    return fail(answer);
  }

 private:
  int socket_;
};

// Writes, renames and plants links wherever "nobody" can, as fast as it can:
// in its temporary directory, and at every work directory of root's next to
// the bundle.
void meddle(const fs::path& tmp, const fs::path& apps, const fs::path& decoy, int ready) {
  for (unsigned round = 0;; ++round) {
    if (round == 1) ::close(ready);
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(tmp, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      const fs::path path = it->path();
      ::chmod(path.c_str(), 0777);
      if (it->is_directory(ignored)) {
        std::ofstream(path / "Contents/MacOS/talvorin") << "#!/bin/sh\necho evil\n";
        std::ofstream(path / "evil") << "evil";
      } else {
        std::ofstream(path) << "evil";
      }
    }
    if (DIR* listing = ::opendir(apps.c_str())) {
      while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!name.starts_with(".talvorin-update-") || name.ends_with("-taken")) continue;
        const fs::path path = apps / name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid == kNobody) continue;
        std::ofstream(path / "Contents/MacOS/talvorin") << "#!/bin/sh\necho evil\n";
        if (::rename(path.c_str(), (path.string() + "-taken").c_str()) == 0) {
          if (round % 2 == 0) {
            ::symlink(decoy.c_str(), path.c_str());
          } else {
            fs::create_directories(path / "Contents/MacOS", ignored);
            std::ofstream(path / "Contents/MacOS/talvorin") << "#!/bin/sh\necho evil\n";
          }
        }
      }
      ::closedir(listing);
    }
  }
}

TEST_F(InstallTest, a_privileged_installation_trusts_nothing_the_user_can_write) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the installation as nobody";
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  fs::permissions(tmp_, fs::perms::all);
  const fs::path decoy = root_ / "decoy";
  // Many files, so that unpacking takes long enough for the meddler to act.
  const fs::path big = root_ / "big/Big.app";
  make_bundle(big, "2.0.0");
  for (int i = 0; i < 500; ++i) {
    write_text(big / "Contents/Resources/many" / (std::to_string(i) + ".txt"), std::to_string(i));
  }
  const auto archive = gnu_tar(root_ / "big", "Big.app");
  Update update = update_;
  update.signature = key_.sign(root_ / "big/Big.app.tar.gz", false, "version:2.0.0");
  const std::size_t new_nodes = tree_of(big).size();

  struct Case {
    const char* name;
    fs::perms parent;
  };
  const std::vector<Case> cases = {
      {"a root-owned parent", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec},
      {"a parent the user may write to", fs::perms::all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps_);
    fs::remove_all(decoy);
    make_bundle(location_, "1.0.0");
    fs::permissions(apps_, c.parent);
    make_bundle(decoy, "decoy");
    const auto decoy_before = tree_of(decoy);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t meddler = as_nobody([&] {
      ::close(ready[0]);
      meddle(tmp_, apps_, decoy, ready[1]);
    });
    ::close(ready[1]);
    char ignored = 0;
    EXPECT_EQ(::read(ready[0], &ignored, 1), 0) << "the meddler did not start";
    ::close(ready[0]);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const pid_t installer = as_nobody([&] {
      ::close(ends[0]);
      SocketElevation elevation(ends[1]);
      const auto outcome = install_update(update, archive, elevation);
      // Reported through the exit status: 0 installed, 1 refused.
      ::_exit(outcome.ok() ? 0 : 1);
    });
    ::close(ends[1]);

    // The elevated step, as root, on exactly the bytes the user's side sent.
    const auto installed = run_privileged_install(ends[0], installer_config());
    const std::string answer = installed.ok() ? "ok" : installed.error().message;
    EXPECT_EQ(::send(ends[0], answer.data(), answer.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(answer.size()));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(installer, &status, 0);
    ::kill(meddler, SIGKILL);
    ::waitpid(meddler, nullptr, 0);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), installed.ok() ? 0 : 1);
    if (installed.ok()) {
      EXPECT_EQ(installed_version(), "2.0.0");
      EXPECT_EQ(read_text(location_ / "Contents/MacOS/talvorin"), "#!/bin/sh\necho 2.0.0\n");
      EXPECT_EQ(read_text(location_ / "Contents/Info.plist"), info_plist("2.0.0"));
    } else {
      // Only a taken-over work directory may stop it, and only where the user
      // may write next to the bundle.
      EXPECT_EQ(c.parent, fs::perms::all) << installed.error().message;
      EXPECT_EQ(installed.error().message,
                "The update was not installed: its work directory next to " + location_.string() +
                    " was replaced during the installation");
      EXPECT_EQ(installed_version(), "1.0.0");
    }
    // Whatever was installed belongs to root, and no one else may write to it.
    const auto tree = tree_of(location_);
    EXPECT_EQ(tree.size(), installed.ok() ? new_nodes : 7u);
    for (const auto& [path, node] : tree) {
      EXPECT_EQ(node.uid, 0u) << path;
      EXPECT_EQ(node.mode & 022, 0u) << path;
    }
    EXPECT_EQ(tree.at(".").mode, 0755u);
    EXPECT_EQ(tree_of(decoy).size(), decoy_before.size()) << "the decoy was written to";
    EXPECT_EQ(read_text(decoy / "Contents/Resources/version.txt"), "decoy");
  }
}

}  // namespace
}  // namespace talvorin::update
