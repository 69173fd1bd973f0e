// The library group as the page drives it: keeping a finished video with its
// events, a link that expires on the way, two downloads at a time, the list,
// showing a kept file, and what it refuses.

#include "host/groups/library.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "library/record.hpp"
#include "tests/bridge/recording_reply.hpp"
#include "tests/library/media_bytes.hpp"
#include "tests/library/video_server.hpp"
#include "tests/support/files.hpp"

namespace talvorin::groups {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::Json;
using bridge::testing::RecordingReply;
using library::testing::Reply;
using library::testing::SeenRequest;
using library::testing::serve_video;
using library::testing::VideoServer;

// A vertical MP4 of 15 s, 2 MB.
const std::string& video() {
  // Built on the first call and shared afterwards, so the server's handlers and the checks compare
  // the same bytes. C++ makes this initialisation safe across threads, which counts because a
  // handler can call it while the test's own thread does too.
  static const std::string bytes =
      library::testing::mp4_file({}, library::testing::noise(2'000'000));
  return bytes;
}

// Stands in for the page's event channel. Events can arrive from worker threads while the test's
// thread reads, so every access to the list goes through the mutex.
class RecordingChannel final : public bridge::ChannelSender {
 public:
  void send(Json message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    // Every waiter is woken for each message, because which task and event it waits for is known
    // only to its own predicate.
    changed_.notify_all();
  }
  void end() override {}

  // The first event of `task` named `event`, once it has come.
  std::optional<Json> wait_for(const std::string& task, const std::string& event,
                               std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    // The predicate runs before the first wait, so an event that came before the call is found at
    // once. If the limit passes, `found` is still empty and the caller gets nullopt, which is why
    // tests assert on the result before they dereference it.
    changed_.wait_for(lock, limit, [&] {
      for (const auto& message : messages_) {
        if (message["taskId"] == task && message["event"] == event) found = message;
      }
      return found.has_value();
    });
    return found;
  }
  // Returns copies taken under the lock, so a failure message can print them while further events
  // still arrive.
  std::vector<Json> of(const std::string& task) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> found;
    for (const auto& message : messages_) {
      if (message["taskId"] == task) found.push_back(message);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> messages_;
};

// The group owns its file manager through a unique_ptr, so the test could not read a list kept
// inside it. The paths therefore go to a vector the test owns, which must outlive the group.
class ShownFiles final : public bridge::FileManager {
 public:
  explicit ShownFiles(std::vector<fs::path>& shown) : shown_(shown) {}
  void show(const fs::path& file, std::function<void(Result<void>)> done) override {
    shown_.push_back(file);
    // Reports success at once, which lets `reveal` answer with null as soon as the path has been
    // recorded.
    done({});
  }

 private:
  std::vector<fs::path>& shown_;
};

class LibraryGroup : public ::testing::Test {
 protected:
  // Plain http links are allowed here so that `keep` takes the test server's addresses; the
  // default refuses them, as the test with its own group near the end shows. The constructor also
  // sends `listen`, so each test starts with `channel_` already receiving the group's events.
  LibraryGroup()
      : group_(make_library_group(folder(), std::make_unique<ShownFiles>(shown_), workers_,
                                  /*allow_http=*/true)) {
    auto reply = call("listen", {{"onEvent", {{"__talvorinChannel", 1}}}});
    EXPECT_EQ(reply->value(), Json(nullptr));
  }

  // Two levels below the temporary directory and not created by the fixture. The refusal test
  // relies on this when it checks that the folder still does not exist, and a test that writes
  // files itself has to create it first.
  fs::path folder() const { return dir_.path() / "Videos" / "Talvorin"; }

  // Runs one command and blocks until it is answered, up to 30 s, since some answers come from a
  // worker. The channel lookup ignores the id it is given and hands out `channel_`, so the 1 sent
  // by `listen` has no meaning of its own. A command that needs a blocked worker must not go
  // through here.
  std::shared_ptr<RecordingReply> call(const std::string& command, Json args) {
    auto reply = std::make_shared<RecordingReply>();
    group_.invoke(
        bridge::Call{command, std::move(args), reply,
                     [this](const Json&) -> Result<std::shared_ptr<bridge::ChannelSender>> {
                       return std::shared_ptr<bridge::ChannelSender>(channel_);
                     }});
    EXPECT_TRUE(reply->wait(30s)) << command;
    return reply;
  }

  // A complete set of arguments that `keep` accepts. The market `cn` is what gives the kept file a
  // name ending in 国内.mp4, and the default account is the one the first test lists.
  static Json keep_args(const std::string& task, const std::string& url,
                        const std::string& account = "acct-1") {
    return {{"taskId", task},
            {"account", account},
            {"url", url},
            {"sellingPoint", "杯壁双层隔热, 握着不烫手"},
            {"market", "cn"},
            {"brief", {{"hook", "先别急着倒水"}}},
            {"completedAt", "2026-12-17T08:00:00Z"},
            {"pointsUsed", 1.5}};
  }

  // Members are built in this order and destroyed in reverse. `group_` is made from the folder,
  // the `shown_` list and the pool, so it has to stay last: built after them and gone before them.
  talvorin::testing::TempDir dir_;
  std::vector<fs::path> shown_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  // Four workers are more than the two downloads allowed at a time, so the limit test measures the
  // group's own rule and not the size of the pool. The reveal test posts exactly four blocking
  // jobs to fill it; change both numbers together.
  bridge::WorkerPool workers_{4};
  bridge::CommandGroup group_;
};

TEST_F(LibraryGroup, keeps_a_finished_video_lists_it_and_shows_it) {
  VideoServer server(
      [](const SeenRequest& request, Reply& reply) { serve_video(video(), request, reply); });
  // Null only says the task was accepted. The download goes on after the answer, and its outcome
  // arrives as an event on the channel.
  EXPECT_EQ(call("keep", keep_args("t1", server.url("/media/v1")))->value(), Json(nullptr));

  // Asserted rather than expected, because the lines below dereference it. `work` is a reference
  // into `kept`, so `kept` has to stay in scope for the rest of the test.
  const auto kept = channel_->wait_for("t1", "kept");
  ASSERT_TRUE(kept) << "no kept event; events: " << Json(channel_->of("t1")).dump();
  const Json& work = (*kept)["work"];
  EXPECT_EQ(work["state"], "kept");
  EXPECT_EQ(work["sellingPoint"], "杯壁双层隔热, 握着不烫手");
  EXPECT_EQ(work["market"], "cn");
  EXPECT_EQ(work["pointsUsed"], 1.5);
  EXPECT_EQ(work["size"], video().size());
  const std::string name = work["fileName"];
  EXPECT_TRUE(name.ends_with("国内.mp4")) << name;
  EXPECT_EQ(work["url"], library_url(name));
  // The address a dragged card hands to a file manager names the same file.
  std::unique_ptr<gchar, decltype(&g_free)> dragged(
      g_filename_from_uri(work["fileUri"].get<std::string>().c_str(), nullptr, nullptr), &g_free);
  // GLib returns null when the text is not a valid file URI, and a path must not be built from
  // null. The string it allocates is released with g_free through the unique_ptr.
  ASSERT_TRUE(dragged);
  EXPECT_EQ(fs::path(dragged.get()), folder() / name);
  EXPECT_EQ(talvorin::testing::read_text(folder() / name), video());
  // A 15-second vertical MP4 of 2 MB fits every shop's limits.
  EXPECT_EQ(work["warnings"], Json::array());
  const auto progress = channel_->wait_for("t1", "progress");
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["total"], video().size());

  const auto listed = call("list", {{"account", "acct-1"}});
  ASSERT_TRUE(listed->value()) << listed->error().value_or("");
  EXPECT_EQ((*listed->value())["folder"], folder().string());
  ASSERT_EQ((*listed->value())["works"].size(), 1u);
  // The list must give the very object the `kept` event carried, so the page can treat both
  // sources alike.
  EXPECT_EQ((*listed->value())["works"][0], work);

  // Kept already: a second keep downloads nothing.
  EXPECT_EQ(call("keep", keep_args("t1", server.url("/media/v1")))->value(), Json(nullptr));
  ASSERT_TRUE(channel_->wait_for("t1", "kept"));
  EXPECT_EQ(call("reveal", {{"taskId", "t1"}})->value(), Json(nullptr));
  // The whole list is compared, so this also proves that the file was shown once and nothing else
  // was.
  EXPECT_EQ(shown_, std::vector<fs::path>{folder() / name});
  EXPECT_EQ(call("reveal", {{"taskId", "t9"}})->error(),
            "The video of task t9 is not kept on this computer");
}

TEST_F(LibraryGroup, an_expired_link_is_renewed_by_the_page) {
  // Only /old answers 403, the status this test uses for an expired link; every other path serves
  // the video. The same task can thus fail on its first address and finish on the second.
  VideoServer server([](const SeenRequest& request, Reply& reply) {
    if (request.path == "/old") {
      reply.head(403);
      return;
    }
    serve_video(video(), request, reply);
  });
  // Sent before any `keep`, so there is no waiting download to give the link to and the command is
  // refused.
  EXPECT_EQ(call("relink", {{"taskId", "t2"}, {"url", server.url("/new")}})->error(),
            "No download of task t2 waits for a link");
  call("keep", keep_args("t2", server.url("/old")));
  // The wait is needed before the second `relink`: until the download has met the 403 and asked
  // for a link, the group could still give the refusal checked above.
  ASSERT_TRUE(channel_->wait_for("t2", "linkExpired"));
  EXPECT_EQ(call("relink", {{"taskId", "t2"}, {"url", server.url("/new")}})->value(),
            Json(nullptr));
  const auto kept = channel_->wait_for("t2", "kept");
  ASSERT_TRUE(kept) << Json(channel_->of("t2")).dump();
  EXPECT_EQ((*kept)["work"]["size"], video().size());
}

TEST_F(LibraryGroup, at_most_two_download_at_once) {
  // These three are declared before the server because its handler captures them by reference, and
  // so they outlive it.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  VideoServer server([&](const SeenRequest& request, Reply& reply) {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
    // Released before serving, otherwise the held requests would send their videos one after
    // another under the same mutex.
    lock.unlock();
    serve_video(video(), request, reply);
  });
  for (const char* task : {"a", "b", "c"}) call("keep", keep_args(task, server.url("/") + task));
  // Nothing signals that a third request did not come, so the test gives one half a second to show
  // up.
  std::this_thread::sleep_for(500ms);
  // An expectation and not an assertion: returning here would skip the release below and leave the
  // handlers waiting.
  EXPECT_EQ(server.requests().size(), 2u) << "two downloads run, the third waits its turn";
  {
    // Set under the mutex so that a handler cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  for (const char* task : {"a", "b", "c"}) EXPECT_TRUE(channel_->wait_for(task, "kept")) << task;
  // Three tasks make three requests, so each video came in a single request and the third did
  // start once a place was free.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(LibraryGroup, a_failure_is_sent_with_its_message) {
  // A 400 ends the task with `failed`, unlike the 403 above, which asks the page for a new link.
  // The check looks only for the status number inside the message, leaving its wording free.
  VideoServer server([](const SeenRequest&, Reply& reply) { reply.head(400); });
  call("keep", keep_args("t3", server.url("/broken")));
  const auto failed = channel_->wait_for("t3", "failed");
  ASSERT_TRUE(failed);
  EXPECT_NE((*failed)["message"].get<std::string>().find("400"), std::string::npos)
      << (*failed)["message"];
}

TEST_F(LibraryGroup, refuses_what_it_cannot_keep) {
  // The expected texts also fix the order of the checks. The first four cases have no account
  // either, yet the errors name `taskId`, `url`, `market` and `pointsUsed`, so the account is
  // checked after those. A new case should break one argument and keep valid those checked before
  // it.
  const struct {
    const char* label;
    Json args;
    std::string error;
  } cases[] = {
      {"no task",
       {{"url", "https://cdn.example/v"}, {"sellingPoint", "x"}, {"market", "cn"}},
       "invalid args `taskId` for command `keep`: expected a task id"},
      {"a file link",
       {{"taskId", "t"}, {"url", "file:///etc/passwd"}, {"sellingPoint", "x"}, {"market", "cn"}},
       "invalid args `url` for command `keep`: expected an http or https link"},
      {"another market",
       {{"taskId", "t"}, {"url", "https://cdn.example/v"}, {"sellingPoint", "x"}, {"market", "jp"}},
       "invalid args `market` for command `keep`: expected \"cn\" or \"overseas\""},
      {"points as text",
       {{"taskId", "t"},
        {"url", "https://cdn.example/v"},
        {"sellingPoint", "x"},
        {"market", "overseas"},
        {"pointsUsed", "1.5"}},
       "invalid args `pointsUsed` for command `keep`: expected a number or null"},
      {"no account",
       {{"taskId", "t"}, {"url", "https://cdn.example/v"}, {"sellingPoint", "x"}, {"market", "cn"}},
       "invalid args `account` for command `keep`: expected a text"},
      {"an empty account",
       {{"taskId", "t"},
        {"account", ""},
        {"url", "https://cdn.example/v"},
        {"sellingPoint", "x"},
        {"market", "cn"}},
       "invalid args `account` for command `keep`: expected an account of 1 to 256 characters"},
      // 255 characters and one that takes two UTF-16 units: 257.
      {"an account longer than 256 UTF-16 units",
       {{"taskId", "t"},
        {"account", std::string(255, 'a') + "🔥"},
        {"url", "https://cdn.example/v"},
        {"sellingPoint", "x"},
        {"market", "cn"}},
       "invalid args `account` for command `keep`: expected an account of 1 to 256 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(call("keep", c.args)->error(), c.error);
  }
  // Checked after all the refusals, and meaningful only because neither the fixture nor this test
  // has created the folder.
  EXPECT_FALSE(fs::exists(folder())) << "nothing refused reaches the disk";
  EXPECT_EQ(call("list", Json::object())->error(),
            "invalid args `account` for command `list`: expected a text");
  // 257 one-unit characters are one over the limit of 256, so `list` applies the same bound as
  // `keep`.
  EXPECT_EQ(call("list", {{"account", std::string(257, 'a')}})->error(),
            "invalid args `account` for command `list`: expected an account of 1 to 256 "
            "characters");
}

// Two service accounts on one desktop user: each sees its own works, works
// kept before records carried the account go to the first that lists them,
// and a task kept by one is not downloaded again for the other.
TEST_F(LibraryGroup, each_account_lists_its_own_works) {
  fs::create_directories(folder());
  // Writes a record and its video as if a task had been kept earlier. The assertion inside returns
  // from this lambda only, not from the test. An empty account stands for a record made before
  // accounts were stored.
  const auto put = [&](const std::string& task, const std::string& account,
                       const std::string& file) {
    library::VideoRecord record;
    record.task_id = task, record.account = account, record.video_file = file;
    record.market = "cn", record.state = library::RecordState::kept;
    ASSERT_TRUE(library::write_record(folder(), record).ok());
    talvorin::testing::write_text(folder() / file, "x");
  };
  put("ta", "alice", "a.mp4");
  put("tb", "bob", "b.mp4");
  put("old", "", "old.mp4");
  // A video with no record beside it. It belongs to no account, so both lists show it, with an
  // empty task id.
  talvorin::testing::write_text(folder() / "own clip.mp4", "x");
  // Flattens each work to "file task" for a short comparison. A refused `list` gives its error as
  // the only element, so the failed comparison prints it.
  const auto listed = [&](const std::string& account) {
    const auto reply = call("list", {{"account", account}});
    std::vector<std::string> names;
    const auto answer = reply->value();
    if (!answer) return std::vector<std::string>{*reply->error()};
    for (const auto& work : (*answer)["works"]) {
      names.push_back(work["fileName"].get<std::string>() + " " +
                      work["taskId"].get<std::string>());
    }
    return names;
  };
  // The order of these calls matters: bob lists first and so takes old.mp4, whose record has no
  // account. The trailing space after "own clip.mp4" is the separator before an empty task id.
  EXPECT_EQ(listed("bob"), (std::vector<std::string>{"b.mp4 tb", "old.mp4 old", "own clip.mp4 "}));
  // The claim is written to disk, in the record named after the video plus ".json". That is why
  // alice, who lists next, no longer finds the file.
  EXPECT_EQ(library::read_record(folder() / "old.mp4.json")->account, "bob");
  EXPECT_EQ(listed("alice"), (std::vector<std::string>{"a.mp4 ta", "own clip.mp4 "}));
  EXPECT_EQ(library::read_record(folder() / "a.mp4.json")->account, "alice");

  VideoServer server(
      [&](const SeenRequest& request, Reply& reply) { serve_video(video(), request, reply); });
  // Task tb was put there for bob; alice now asks for the same id. She gets a `kept` event without
  // a request to the server, and the last check shows that bob's work does not move into her list.
  call("keep", keep_args("tb", server.url("/v"), "alice"));
  ASSERT_TRUE(channel_->wait_for("tb", "kept"));
  EXPECT_TRUE(server.requests().empty()) << "a task kept by another account is kept already";
  EXPECT_EQ(listed("alice"), (std::vector<std::string>{"a.mp4 ta", "own clip.mp4 "}));
}

// The folder is read on a worker: with every worker busy, the window's
// thread comes back from reveal with no answer yet.
TEST_F(LibraryGroup, reveal_reads_the_folder_off_the_windows_thread) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  // One blocking job for each of the fixture's four workers. The jobs hold references to the
  // locals above, so the test has to release them before it returns.
  for (int i = 0; i < 4; ++i) {
    workers_.post([&] {
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
    });
  }
  auto reply = std::make_shared<RecordingReply>();
  // Invoked directly because `call` would block for 30 s on an answer no worker is free to give.
  // The channel lookup is left empty, as `reveal` is given no channel.
  group_.invoke(bridge::Call{"reveal", {{"taskId", "t9"}}, reply, {}});
  // Kept as an expectation so that a failure still reaches the release below and frees the
  // workers.
  EXPECT_FALSE(reply->answered());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(reply->wait(30s));
  EXPECT_EQ(reply->error(), "The video of task t9 is not kept on this computer");
}

TEST(library_group, takes_plain_http_links_only_where_allowed) {
  talvorin::testing::TempDir dir;
  std::vector<fs::path> shown;
  bridge::WorkerPool workers(1);
  // The fixture allows http, so this test builds its own group and leaves that argument at its
  // default.
  const auto group = make_library_group(dir.path(), std::make_unique<ShownFiles>(shown), workers);
  auto reply = std::make_shared<RecordingReply>();
  group.invoke(bridge::Call{"keep",
                            {{"taskId", "t"},
                             {"account", "a"},
                             {"url", "http://cdn.example/v.mp4"},
                             {"sellingPoint", "x"},
                             {"market", "cn"}},
                            reply,
                            {}});
  // Read right after `invoke` with no wait: bad arguments are answered on the calling thread,
  // before any work is handed to the pool.
  EXPECT_EQ(reply->error(), "invalid args `url` for command `keep`: expected an https link");
}

TEST(library_url, escapes_all_but_the_plain_characters) {
  // Escaping works on UTF-8 bytes, so one Chinese character becomes three escapes: 保 is E4 BF 9D
  // and gives %E4%BF%9D. Digits, letters, the hyphen and the dot stay as they are.
  EXPECT_EQ(library_url("2026-12-17 保温杯 国内.mp4"),
            "talvorin://localhost/library/"
            "2026-12-17%20%E4%BF%9D%E6%B8%A9%E6%9D%AF%20%E5%9B%BD%E5%86%85.mp4");
  // Left plain, `#` would start a fragment, `?` a query and `%` an escape, and the address would
  // name another file.
  EXPECT_EQ(library_url("a#b?c%d.webm"), "talvorin://localhost/library/a%23b%3Fc%25d.webm");
}

}  // namespace
}  // namespace talvorin::groups
