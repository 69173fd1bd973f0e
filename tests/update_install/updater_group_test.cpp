// The bridge's updater group against a real feed over HTTPS on loopback,
// serving a release made by tools/release/make-release.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/bridge/restart.hpp"
#include "host/groups/updater.hpp"
#include "tests/bridge/recording_reply.hpp"
#include "tests/update_check/feed_server.hpp"
#include "tests/update_install/fixtures.hpp"
#include "update/elevate.hpp"
#include "update/http.hpp"

namespace talvorin::groups {
namespace {

namespace fs = std::filesystem;
using bridge::Json;
using bridge::testing::RecordingReply;
using update::testing::quote;
using update::testing::read_text;
using update::testing::run;

const fs::path kTools = fs::path(TALVORIN_SOURCE_DIR) / "tools/release";

// Remembers what the group sends on a page's channel.
class RecordingChannel final : public bridge::ChannelSender {
 public:
  void send(Json message) override {
    // The callback runs before the message is stored and without the mutex held, so it may block
    // or start a thread without locking out readers of the recording.
    if (on_send) on_send(message);
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  std::function<void(const Json&)> on_send;  // runs on the sending thread
  void end() override {
    std::lock_guard lock(mutex_);
    ++ends_;
  }
  // Returns a copy made under the lock, so a test can walk through the messages while a worker may
  // still be sending.
  std::vector<Json> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  int ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  // The events in order, each once however many times it came in a row.
  std::vector<std::string> events() const {
    // For example Started, Progress, Progress, Finished gives three names. This keeps the
    // expectations independent of how many chunks the network happens to deliver.
    std::vector<std::string> seen;
    for (const auto& message : messages()) {
      const std::string event = message.at("event");
      if (seen.empty() || seen.back() != event) seen.push_back(event);
    }
    return seen;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> messages_;
  int ends_ = 0;
};

// Reply and channel are shared with the call, so a worker that answers late still finds them alive
// after the test has let go of its own copy.
struct Invoked {
  std::shared_ptr<RecordingReply> reply = std::make_shared<RecordingReply>();
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test its own signing keys, a signed release 0.1.7, an HTTPS server for the feed and
// the files, and a temporary bundle that counts as version 0.1.6. Tests build a group with
// make_group, get an update handle from check, pass it to other commands through invoke and then
// look at the reply, the channel and the bundle.
class UpdaterGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A release 0.1.7 signed by a key of this test, and another key's signature.
    run("minisign -G -W -p " + quote(keys_.path() / "k.pub") + " -s " +
        quote(keys_.path() / "k.key") + " >/dev/null");
    run("minisign -G -W -p " + quote(keys_.path() / "other.pub") + " -s " +
        quote(keys_.path() / "other.key") + " >/dev/null");
    update::testing::write_text(work_.path() / "talvorin", "#!/bin/sh\necho 0.1.7\n");
    fs::permissions(work_.path() / "talvorin", fs::perms::owner_all);
    // Serves whatever lies in the release's output directory, looked up on each request, so a test
    // can add a file such as a package after the server has started.
    server_.routes().Get(R"(/dl/(.+))",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           const fs::path file = work_.path() / "out" / request.matches[1].str();
                           if (!fs::exists(file)) {
                             response.status = 404;
                             return;
                           }
                           response.set_content(read_file(file), "application/octet-stream");
                         });
    server_.routes().Get("/latest.json",
                         [this](const httplib::Request&, httplib::Response& response) {
                           // The handler runs on a server thread while serve() may replace the
                           // feed from the test's thread, so both take the mutex.
                           std::lock_guard lock(mutex_);
                           response.set_content(feed_, "application/json");
                         });
    // Has to run before make-release, whose --base-url contains the address this server listens on
    // and ends up in the feed's download links.
    server_.start();
    // The tool's standard output is the public key that the group will verify against; its
    // diagnostics are discarded so they cannot mix with the key.
    pubkey_ =
        run(quote(kTools / "make-release") + " --exe " + quote(work_.path() / "talvorin") +
            " --version 0.1.7 --secret-key " + quote(keys_.path() / "k.key") + " --out " +
            quote(work_.path() / "out") + " --base-url " + server_.url("/dl") + " 2>/dev/null");
    // Drops the line end that follows the printed key, so the setting holds the key alone.
    pubkey_.pop_back();
    serve(read_file(work_.path() / "out/latest.json"));
  }

  void serve(std::string feed) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(feed);
  }

  // Without endpoints the group uses this fixture's HTTPS feed, whose certificate it checks
  // against the test's own CA. The build reports itself as 0.1.6, which makes the released 0.1.7
  // an update. Groups share the fixture's resource table and workers, so handles from one call are
  // valid in the next.
  bridge::CommandGroup make_group(std::vector<std::string> endpoints = {},
                                  bool allow_http = false) {
    if (endpoints.empty()) endpoints = {server_.url("/latest.json")};
    update::UpdaterSettings settings{std::move(endpoints), pubkey_,
                                     update::testing::test_certificates().ca.string()};
    settings.allow_http = allow_http;
    return make_updater_group(std::move(settings),
                              update::this_build("0.1.6", bundle_.executable()), resources_,
                              *workers_);
  }

  Invoked invoke(const bridge::CommandGroup& group, const std::string& command, Json args,
                 std::function<void(const Json&)> on_send = {}) {
    Invoked invoked;
    // Set before the call is made, since a worker may send its first message before group.invoke
    // returns.
    invoked.channel->on_send = std::move(on_send);
    // The last member stands in for the page's channel lookup: an argument that is an object
    // yields the recording channel, and anything else the error a page would see. The wait below
    // turns the asynchronous command into a plain call, with a limit of 30 seconds so that a lost
    // reply fails the test instead of hanging it.
    group.invoke(bridge::Call{command, std::move(args), invoked.reply,
                              [channel = invoked.channel](const Json& argument)
                                  -> Result<std::shared_ptr<bridge::ChannelSender>> {
                                if (!argument.is_object())
                                  return fail("invalid args `onEvent`: expected a channel");
                                return std::shared_ptr<bridge::ChannelSender>(channel);
                              }});
    EXPECT_TRUE(invoked.reply->wait(std::chrono::seconds(30))) << command;
    return invoked;
  }

  // Returns the handle under which the group keeps the update it found. Later commands take this
  // number as rid.
  std::uint32_t check(const bridge::CommandGroup& group) {
    const auto checked = invoke(group, "check", Json::object());
    EXPECT_FALSE(checked.reply->error()) << *checked.reply->error();
    return checked.reply->value()->at("rid").get<std::uint32_t>();
  }

  std::string installed_version() const {
    // Tells the states before and after an installation apart by the bundle's Info.plist: whatever
    // does not mention 0.1.7 is reported as 0.1.6.
    return read_text(bundle_.bundle() / "Contents/Info.plist").find("0.1.7") != std::string::npos
               ? "0.1.7"
               : "0.1.6";
  }

  update::testing::TempDir keys_;
  update::testing::TempDir work_;
  update::testing::TestServer server_;
  update::testing::TempBundle bundle_;
  std::string pubkey_;
  std::mutex mutex_;
  std::string feed_;
  bridge::ResourceTable resources_;
  // Declared last, so it is destroyed first, while the resource table, the bundle and the server
  // that its jobs use still exist. A pointer lets a test shut the pool down early.
  std::unique_ptr<bridge::WorkerPool> workers_ = std::make_unique<bridge::WorkerPool>(2);
};

const Json kChannel = {{"__talvorinChannel", 1}};

TEST_F(UpdaterGroupTest, a_download_refused_before_it_starts_still_ends_the_pages_channel) {
  auto group = make_group();
  const std::uint32_t rid = check(group);
  struct Case {
    const char* name;
    const char* command;
    Json args;
    std::string error;
  };
  // The refusals come from different steps: looking up the handle, reading the handle, and reading
  // the options. All of them happen before any transfer, so no Started message may appear.
  const std::vector<Case> cases = {
      {"unknown rid",
       "download_and_install",
       {{"onEvent", kChannel}, {"rid", 999u}},
       "resource id 999 is invalid"},
      {"no rid",
       "download",
       {{"onEvent", kChannel}},
       "invalid args `rid` for command `download`: expected a resource id"},
      {"bad options",
       "download_and_install",
       {{"onEvent", kChannel}, {"rid", rid}, {"headers", "X-Token"}},
       "invalid type for `headers`: expected name and value pairs"},
      {"bad time-out",
       "download",
       {{"onEvent", kChannel}, {"rid", rid}, {"timeout", -1}},
       "invalid type for `timeout`: expected milliseconds as an unsigned integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto invoked = invoke(group, c.command, c.args);
    EXPECT_EQ(invoked.reply->error(), c.error);
    EXPECT_TRUE(invoked.channel->messages().empty());
    // Exactly one end per call: with none the page would keep waiting on its channel, and a second
    // would end it twice.
    EXPECT_EQ(invoked.channel->ends(), 1);
  }
  EXPECT_EQ(installed_version(), "0.1.6");
}

TEST_F(UpdaterGroupTest, a_separate_download_then_install_uses_both_handles) {
  auto group = make_group();
  const std::uint32_t rid = check(group);
  const auto downloaded = invoke(group, "download", {{"onEvent", kChannel}, {"rid", rid}});
  ASSERT_FALSE(downloaded.reply->error()) << *downloaded.reply->error();
  EXPECT_EQ(downloaded.channel->events(),
            (std::vector<std::string>{"Started", "Progress", "Finished"}));
  EXPECT_EQ(downloaded.channel->ends(), 1);
  // The reports are summed chunks: together they are the whole archive.
  std::uint64_t reported = 0;
  std::optional<std::uint64_t> announced;
  for (const auto& message : downloaded.channel->messages()) {
    if (message["event"] == "Started") announced = message["data"]["contentLength"];
    if (message["event"] == "Progress")
      reported += message["data"]["chunkLength"].get<std::uint64_t>();
  }
  // The total must have been announced before it can be compared, because the optional is
  // dereferenced in the next line.
  ASSERT_TRUE(announced);
  EXPECT_EQ(reported, *announced);
  EXPECT_EQ(installed_version(), "0.1.6") << "a download alone installs nothing";
  // The reply to a download is a second handle, for the bytes now held. It comes from the same
  // table as the update's handle, so the two numbers are distinct but look alike to a page.
  const std::uint32_t bytes_rid = downloaded.reply->value()->get<std::uint32_t>();

  struct Case {
    const char* name;
    Json args;
    std::string error;  // empty: installed
  };
  // The order matters: the refused rows come first and must leave both handles usable, because the
  // last row installs with the same two. When swapped, the bytes handle is looked up as an update
  // and refused although the number exists, so a handle is checked for its kind as well.
  const std::vector<Case> cases = {
      {"handles swapped",
       {{"updateRid", bytes_rid}, {"bytesRid", rid}},
       "resource id " + std::to_string(bytes_rid) + " is invalid"},
      {"no bytes handle",
       {{"updateRid", rid}},
       "invalid args `bytesRid` for command `install`: expected a resource id"},
      {"both handles", {{"updateRid", rid}, {"bytesRid", bytes_rid}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto installed = invoke(group, "install", c.args);
    if (c.error.empty()) {
      EXPECT_FALSE(installed.reply->error()) << *installed.reply->error();
      EXPECT_EQ(installed.reply->value(), Json(nullptr));
      EXPECT_EQ(installed_version(), "0.1.7");
      // Compares the installed executable with the script written in SetUp, so the archive's
      // contents really arrived and not just a new version string.
      EXPECT_EQ(read_text(bundle_.executable()), "#!/bin/sh\necho 0.1.7\n");
    } else {
      EXPECT_EQ(installed.reply->error(), c.error);
      EXPECT_EQ(installed_version(), "0.1.6");
    }
  }
}

TEST_F(UpdaterGroupTest, finished_comes_before_a_verification_that_fails) {
  auto feed = Json::parse(read_file(work_.path() / "out/latest.json"));
  // The archive's name is taken from the feed's first download link, since make-release chooses
  // it. The link's last component is also the file's name in the output directory.
  const fs::path archive =
      work_.path() / "out" /
      fs::path(feed["platforms"].begin()->at("url").get<std::string>()).filename();
  // Signs the genuine archive with the second key. The signature is well formed and states the
  // right version, so the key is the one thing that does not match.
  run("minisign -S -s " + quote(keys_.path() / "other.key") + " -m " + quote(archive) + " -x " +
      quote(work_.path() / "other.sig") + " -t 'version:0.1.7' </dev/null >/dev/null");
  const std::string other = update::testing::base64(read_text(work_.path() / "other.sig"));
  // Replaces the signature for each platform, so the test does not depend on which entry suits the
  // machine it runs on.
  for (auto& entry : feed["platforms"]) entry["signature"] = other;
  serve(feed.dump());

  auto group = make_group();
  const std::uint32_t rid = check(group);
  const auto invoked = invoke(group, "download_and_install", {{"onEvent", kChannel}, {"rid", rid}});
  EXPECT_EQ(invoked.reply->error(),
            "The signature was created with a different key than the one provided");
  // Finished reports the end of the transfer, not a successful installation. A page learns about
  // the rejected signature from the reply alone.
  EXPECT_EQ(invoked.channel->events(),
            (std::vector<std::string>{"Started", "Progress", "Finished"}));
  EXPECT_EQ(invoked.channel->ends(), 1);
  EXPECT_EQ(installed_version(), "0.1.6");

  // The held update stays: once the feed is right again, the same handle installs.
  serve(read_file(work_.path() / "out/latest.json"));
  const std::uint32_t fixed = check(group);
  const auto retried =
      invoke(group, "download_and_install", {{"onEvent", kChannel}, {"rid", fixed}});
  EXPECT_FALSE(retried.reply->error()) << *retried.reply->error();
  EXPECT_EQ(installed_version(), "0.1.7");
}

TEST_F(UpdaterGroupTest, work_directories_of_an_earlier_run_go_when_the_group_starts) {
  // Lies next to the bundle and carries the name of a work directory, as if a run had been cut off
  // in the middle of an installation.
  const fs::path stale = bundle_.bundle().parent_path() / ".talvorin-update-AbC123";
  fs::create_directories(stale / "new/Contents");
  // No command is invoked afterwards, so the cleaning up must happen while the group is being
  // made. The bundle beside the stale directory has to survive it.
  auto group = make_group();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(bundle_.executable()));
}

TEST_F(UpdaterGroupTest, shutting_the_workers_down_aborts_a_check_that_waits) {
  // Accepts the connection and never answers, which holds the check in its transfer until
  // something aborts it. It is reached by plain HTTP, hence the true for allow_http below.
  update::testing::RawPeer silent(update::testing::RawPeer::stay_silent);
  auto group = make_group({silent.url("/latest.json")}, true);
  auto reply = std::make_shared<RecordingReply>();
  // Calls the group directly, because the fixture's invoke would wait for a reply that comes only
  // after the shutdown. The loop that follows makes sure the request is under way, so the shutdown
  // interrupts a transfer and not a queued job.
  group.invoke(bridge::Call{"check", Json::object(), reply, {}});
  while (silent.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  workers_.reset();  // as when the window closes
  // There is no waiting here: by the time the pool is gone the reply must already have been given,
  // otherwise the page's call would stay open for good.
  ASSERT_TRUE(reply->answered());
  EXPECT_EQ(reply->error(), std::string(update::kTransferStopped));
}

TEST_F(UpdaterGroupTest, a_restart_asked_for_at_finished_starts_the_installed_bundle) {
  auto group = make_group();
  const std::uint32_t rid = check(group);
  std::thread restart;
  std::string started_version;
  const auto invoked =
      invoke(group, "download_and_install", {{"onEvent", kChannel}, {"rid", rid}},
             [&](const Json& message) {
               if (message.at("event") != "Finished") return;
               // The page offers "立即重启" now; the restart must wait for the install.
               restart = std::thread([&] {
                 std::ostringstream diag;
                 bridge::start_replacement(
                     bundle_.executable(), {},
                     [&](const fs::path&, const std::vector<std::string>&) -> Result<void> {
                       // Records what is installed at the moment the replacement would be started.
                       // Reading 0.1.7 here proves that the restart was held until the new bundle
                       // was in place; without the wait it could still be 0.1.6.
                       started_version = installed_version();
                       return {};
                     },
                     diag);
               });
               // Gives the restart time to reach its wait before the worker goes on.
               std::this_thread::sleep_for(std::chrono::milliseconds(100));
             });
  // Fails if Finished never came and no thread was started. The join has to come before
  // started_version is read, as the thread writes it without a lock.
  ASSERT_TRUE(restart.joinable());
  restart.join();
  EXPECT_FALSE(invoked.reply->error()) << *invoked.reply->error();
  EXPECT_EQ(started_version, "0.1.7");
}

// An installation from a Debian package takes the feed's package, verified,
// and leaves its files to the package manager. With no package installer on
// the system bus, the failure gives the command that installs the kept file.
TEST_F(UpdaterGroupTest, a_package_managed_installation_hands_the_verified_package_on) {
  // Points the user cache into the test's own directory, so the kept package ends up there and its
  // path is known in advance.
  const fs::path cache = work_.path() / "cache";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  // A private bus without any service on it takes the place of the system bus, so the result does
  // not depend on whether the machine has PackageKit. The bus must be up before its address can be
  // asked for.
  GTestDBus* system_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(system_bus);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", g_test_dbus_get_bus_address(system_bus), 1);

  update::testing::write_text(bundle_.bundle() / "Contents/Resources/package-format", "deb\n");
  const fs::path package = work_.path() / "out/talvorin_0.1.7_amd64.deb";
  update::testing::write_text(package, "!<arch>\nthe 0.1.7 package");
  // Uses the key the group trusts, so verification succeeds and the test reaches the hand-over to
  // the package manager.
  run("minisign -S -s " + quote(keys_.path() / "k.key") + " -m " + quote(package) + " -x " +
      quote(package.string() + ".sig") +
      " -t 'file:talvorin_0.1.7_amd64.deb version:0.1.7' </dev/null >/dev/null");
  auto feed = Json::parse(read_file(work_.path() / "out/latest.json"));
  const auto facts = update::this_build("0.1.6", bundle_.executable());
  // The package gets its own platform key, the usual os-arch pair with -deb appended. The feed
  // still lists the ordinary bundle archives, so the group has to pick the package because of the
  // package-format file.
  feed["platforms"][facts.os + "-" + facts.arch + "-deb"] = {
      {"url", server_.url("/dl/talvorin_0.1.7_amd64.deb")},
      {"signature", update::testing::base64(read_text(package.string() + ".sig"))}};
  serve(feed.dump());
  const std::string bundle_before = read_text(bundle_.executable());

  auto group = make_group();
  const std::uint32_t rid = check(group);
  const auto invoked = invoke(group, "download_and_install", {{"onEvent", kChannel}, {"rid", rid}});
  // The kept file is named after the version and the format, not after the download link, which
  // ends in talvorin_0.1.7_amd64.deb.
  const fs::path kept = cache / "talvorin/updates/talvorin_0.1.7.deb";
  EXPECT_EQ(invoked.reply->error(),
            "No package installer (PackageKit) runs on this system, so the update was not "
            "installed. It is downloaded and verified; to install it, run: sudo apt install " +
                update::shell_quote(kept.string()));
  EXPECT_EQ(read_text(kept), "!<arch>\nthe 0.1.7 package");
  // The executable must be unchanged byte for byte: in such an installation the files belong to
  // the package manager, and the updater may not replace them itself.
  EXPECT_EQ(read_text(bundle_.executable()), bundle_before);
  EXPECT_EQ(installed_version(), "0.1.6");

  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  g_test_dbus_down(system_bus);
  g_object_unref(system_bus);
}

TEST(installation_gate, a_restart_waits_for_a_running_installation) {
  // Atomic because the test reads it while the restart thread may be writing it.
  std::atomic<bool> spawned{false};
  std::optional<bridge::InstallationGate::Scope> installing;
  // Holding this scope plays the part of a running installation. It sits in an optional so the
  // test can end it at a chosen point instead of at the end of the block.
  installing.emplace(bridge::installation_gate());
  std::ostringstream diag;
  std::thread restart([&] {
    bridge::start_replacement(
        fs::path("/opt/Talvorin.app/Contents/MacOS/talvorin"), {},
        [&](const fs::path&, const std::vector<std::string>&) -> Result<void> {
          spawned = true;
          return {};
        },
        diag);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // An EXPECT, not an ASSERT: returning early would destroy a thread that is still joinable, which
  // ends the whole program.
  EXPECT_FALSE(spawned) << "the restart did not wait for the installation";
  // Must come before the join, since the restart waits for this scope and the join waits for the
  // restart.
  installing.reset();
  restart.join();
  EXPECT_TRUE(spawned);
}

TEST(check_options, are_read_from_the_argument_object) {
  auto empty = parse_check_options(Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->headers.empty());
  // Options that were not given stay empty instead of taking a default, so the code using them can
  // tell "absent" from a value.
  EXPECT_FALSE(empty->timeout || empty->proxy || empty->target || empty->allow_downgrades);

  // Holds every option at once, with headers as a list of pairs whose order is kept. The onEvent
  // key belongs to the command and not to the options, so unknown keys must not cause an error.
  auto full = parse_check_options(Json::parse(R"({
      "headers": [["X-One", "1"], ["Accept", "text/plain"]], "timeout": 1500,
      "proxy": "http://127.0.0.1:3128", "target": "linux-aarch64", "allowDowngrades": true,
      "onEvent": "ignored"})"));
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->headers, (update::HeaderList{{"X-One", "1"}, {"Accept", "text/plain"}}));
  EXPECT_EQ(full->timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(full->proxy, "http://127.0.0.1:3128");
  EXPECT_EQ(full->target, "linux-aarch64");
  EXPECT_TRUE(full->allow_downgrades);

  // Headers may also come as an object of names and values. A null proxy counts as not given,
  // which suits a page that passes all its fields whether they are set or not.
  auto as_object =
      parse_check_options(Json::parse(R"({"headers": {"X-Two": "2"}, "proxy": null})"));
  ASSERT_TRUE(as_object.ok());
  EXPECT_EQ(as_object->headers, (update::HeaderList{{"X-Two", "2"}}));
  EXPECT_FALSE(as_object->proxy.has_value());
}

TEST(check_options, wrong_types_are_refused) {
  struct Row {
    const char* arguments;
    const char* message_start;
  };
  // The rows go from the wrong kind of argument as a whole, through wrong shapes inside the
  // headers, to single options. "no proxy here" has the right type but is no URL, so it is refused
  // by a later check with a different message.
  const Row rows[] = {
      {R"([])", "invalid type for the check's options"},
      {R"({"headers": "X-One: 1"})", "invalid type for `headers`"},
      {R"({"headers": [["X-One"]]})", "invalid type for `headers`"},
      {R"({"headers": {"X-One": 1}})", "invalid type for `headers`"},
      {R"({"timeout": -1})", "invalid type for `timeout`"},
      {R"({"timeout": "10"})", "invalid type for `timeout`"},
      {R"({"proxy": 3128})", "invalid type for `proxy`"},
      {R"({"proxy": "no proxy here"})", "invalid URL"},
      {R"({"target": false})", "invalid type for `target`"},
      {R"({"allowDowngrades": "yes"})", "invalid type for `allowDowngrades`"},
  };
  for (const auto& row : rows) {
    auto options = parse_check_options(Json::parse(row.arguments));
    ASSERT_FALSE(options.ok()) << row.arguments;
    // Compares just the beginning, which names the option at fault; the rest of the message may
    // change freely.
    EXPECT_TRUE(options.error().message.starts_with(row.message_start))
        << row.arguments << ": " << options.error().message;
  }
}

TEST(update_info, carries_the_held_update_and_its_handle) {
  update::Update update;
  update.version = "0.1.7";
  update.current_version = "0.1.6";
  update.raw_json = R"({"version":"v0.1.7","zeta":1,"alpha":2})";
  // The version shown to the page is the held one, without the feed's leading v, while rawJson
  // keeps v0.1.7 as it was. An absent date or body is sent as null, so the page finds the same
  // keys each time.
  EXPECT_EQ(update_info_json(update, 7), Json::parse(R"({"rid":7,"currentVersion":"0.1.6",
      "version":"0.1.7","date":null,"body":null,
      "rawJson":{"version":"v0.1.7","zeta":1,"alpha":2}})"));
  // Parsing the raw text into a JSON object sorts its keys, so alpha comes before zeta although
  // the feed had them the other way round.
  EXPECT_EQ(update_info_json(update, 7)["rawJson"].dump(),
            R"({"alpha":2,"version":"v0.1.7","zeta":1})");

  update.date = "2024-05-06T07:08:09Z";
  update.body = "notes";
  // The largest 32-bit unsigned value, to show that a handle reaches the page as a positive
  // number; as a signed 32-bit integer it would turn into -1.
  const Json info = update_info_json(update, 4294967295u);
  EXPECT_EQ(info["rid"], 4294967295u);
  EXPECT_EQ(info["date"], "2024-05-06T07:08:09Z");
  EXPECT_EQ(info["body"], "notes");
}

TEST(download_progress, reaches_the_page_as_started_progress_and_finished) {
  const struct {
    update::DownloadEvent event;
    const char* message;
  } rows[] = {
      {update::DownloadStarted{2500}, R"({"event":"Started","data":{"contentLength":2500}})"},
      {update::DownloadStarted{std::nullopt},
       R"({"event":"Started","data":{"contentLength":null}})"},
      {update::DownloadChunk{1000}, R"({"event":"Progress","data":{"chunkLength":1000}})"},
      {update::DownloadFinished{}, R"({"event":"Finished"})"},
  };
  // Compares parsed values and not text, so the order of keys does not matter, but a missing or
  // extra key does: Finished must come without any data.
  for (const auto& row : rows) EXPECT_EQ(progress_json(row.event), Json::parse(row.message));
}

}  // namespace
}  // namespace talvorin::groups
