// Switches that show how the service bears a batch of briefs and paid steps:
// a gateway that refuses requests beyond a limit, steps that keep their
// points, every K-th paid step failing, and a count of the calls received.

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/devservice/test_service.hpp"
#include "tools/devservice/busy_gate.hpp"

namespace talvorin::devservice::testing {
namespace {

// Busy answers are compared with this whole body, so an additional field would fail too.
const nlohmann::json kBusy{{"message", "请求过于频繁, 请稍后再试"}};

// Each test has a service of its own, so switches and counts do not carry over between tests.
// Within a test, setting one switch leaves those set before it in force.
class batch_switches : public ::testing::Test {
 protected:
  void SetUp() override { token_ = api_.login(); }

  // A failed ASSERT returns from this helper only; the calling test records the failure but runs
  // on.
  void reset() { ASSERT_EQ(service_.control("reset", nlohmann::json::object()).status, 200); }
  void set_faults(const nlohmann::json& body) {
    ASSERT_EQ(service_.control("faults", body).status, 200) << body;
  }
  nlohmann::json calls() { return api_.get("/_control/calls").body; }

  // Sends `count` requests for `path` at once, each on a connection of its own.
  std::vector<Reply> burst(const std::string& path, int count) {
    // Sized before the threads start, so each sender writes its own element and no lock is needed.
    std::vector<Reply> replies(count);
    // Releases the senders together once all have a thread and a client, so that their requests
    // overlap at the service.
    std::latch ready(count);
    std::vector<std::thread> senders;
    for (int i = 0; i < count; ++i) {
      senders.emplace_back([&, i] {
        Api api(service_.port());
        ready.arrive_and_wait();
        replies[i] = api.get(path, token_);
      });
    }
    // Joining makes the replies safe to read and keeps the captured locals alive until the last
    // sender is done.
    for (auto& sender : senders) sender.join();
    return replies;
  }

  // The order of these members matters: the service needs the directory and the client needs the
  // port. They are destroyed in reverse, so the directory goes after the service.
  TempDir dir_;
  TestService service_{dir_.path()};
  Api api_{service_.port()};
  std::string token_;
};

TEST_F(batch_switches, requests_beyond_the_limit_at_once_are_answered_busy) {
  struct Row {
    int busy_after;
    int sent;
    int refused;
  };
  // A limit of 0 means no limit, and exactly as many requests as the limit are all admitted. With
  // a limit of 2 and 6 sent, 4 are refused.
  const Row rows[] = {{0, 4, 0}, {3, 3, 0}, {2, 6, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE("busy_after " + std::to_string(row.busy_after) + ", " + std::to_string(row.sent) +
                 " at once");
    reset();
    // The admitted requests are still being answered when the last arrives.
    set_faults({{"busy_after", row.busy_after}, {"delay_ms", 1500}, {"delay_path", "/api/me"}});
    int answered = 0, refused = 0;
    for (const Reply& reply : burst("/api/me", row.sent)) {
      if (reply.status == 200) {
        ++answered;
        EXPECT_EQ(reply.body.at("account"), "demo");
      } else {
        ++refused;
        EXPECT_EQ(reply.status, 429);
        EXPECT_EQ(reply.header("Retry-After"), "1");
        EXPECT_TRUE(reply.header("Content-Type").starts_with("application/json"));
        EXPECT_EQ(reply.body, kBusy);
      }
    }
    EXPECT_EQ(refused, row.refused);
    EXPECT_EQ(answered, row.sent - row.refused);
    EXPECT_EQ(calls().at("fetchMe"), row.sent) << "a refused request counts for its call";
    // Changes only the delay. The limit stands, so the next request would be refused if the places
    // were still held.
    set_faults({{"delay_ms", 0}});
    EXPECT_EQ(api_.get("/api/me", token_).status, 200) << "the places were given back";
  }
}

TEST_F(batch_switches, every_way_an_answer_ends_gives_its_place_back) {
  // With a single place, one that is not given back makes the very next request answer 429, so a
  // leak shows up in the row that caused it.
  set_faults({{"busy_after", 1}});
  httplib::Headers auth{{"Authorization", "Bearer " + token_}};
  struct Row {
    const char* name;
    std::function<httplib::Result()> send;
    int status;
  };
  const Row rows[] = {
      {"no token", [&] { return api_.client().Get("/api/me"); }, 401},
      {"no such route", [&] { return api_.client().Get("/api/nothing", auth); }, 404},
      {"refused by the handler",
       [&] { return api_.client().Post("/api/generate/brief", auth, "{nope", "application/json"); },
       400},
      {"body over the size limit",
       [&] {
         // 413 rather than 400 or 415 shows that size is judged before the content type or the
         // form.
         return api_.client().Post("/api/upload/image", auth, std::string(17 * 1024 * 1024, 'x'),
                                   "application/octet-stream");
       },
       413},
      {"switched-on error page",
       [&] {
         // Switched on right before its request and for one answer only, so the check that follows
         // the row is not hit by it.
         set_faults({{"error_count", 1}, {"error_status", 502}});
         return api_.client().Get("/api/me/tasks", auth);
       },
       502},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(to_reply(row.send()).status, row.status);
    EXPECT_EQ(api_.get("/api/me", token_).status, 200);
  }
}

TEST(busy_gate, a_ticket_is_given_back_however_its_holder_ends) {
  BusyGate gate;
  {
    auto first = gate.enter(2);
    ASSERT_TRUE(first);
    // `first` still exists after the move and is destroyed at the end of the block. It must give
    // nothing back then, or the count would not end at 0.
    auto moved = std::move(*first);
    EXPECT_EQ(gate.inside(), 1) << "a moved ticket holds one place";
    auto second = gate.enter(2);
    ASSERT_TRUE(second);
    EXPECT_FALSE(gate.enter(2)) << "both places are taken";
    // The ticket is a temporary that lives until the end of the statement, so the count rises to 3
    // and falls back to 2.
    EXPECT_TRUE(gate.enter(0)) << "no limit admits anyway";
    EXPECT_EQ(gate.inside(), 2) << "and gives the place back at once";
  }
  EXPECT_EQ(gate.inside(), 0);
  // The ticket is given back by its destructor while the exception unwinds the block.
  EXPECT_THROW(
      {
        auto held = gate.enter(1);
        EXPECT_TRUE(held);
        throw std::runtime_error("handler failed");
      },
      std::runtime_error);
  EXPECT_EQ(gate.inside(), 0);
  EXPECT_TRUE(gate.enter(1));
}

TEST_F(batch_switches, without_refunds_failed_and_cancelled_steps_keep_their_points) {
  struct Row {
    bool no_refund;
    const char* fault;
    nlohmann::json value;
    const char* step;
    const char* running;
    const char* status;
    double spent;  // what the task holds and the balance lost
  };
  // A frame costs 0.5 and a video 1. Without refunds a failed video leaves 0.5 + 1 = 1.5 spent and
  // a balance of 18.5; with refunds only the frame's 0.5 stays spent, leaving 19.5.
  const Row rows[] = {
      {true, "fail_frame", "内容审核未通过", "frame", "frame_generating", "failed", 0.5},
      {true, "fail_video", "内容审核未通过", "video", "video_generating", "failed", 1.5},
      {true, "cancel_video", true, "video", "video_generating", "cancelled", 1.5},
      {false, "fail_video", "内容审核未通过", "video", "video_generating", "failed", 0.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.fault) + (row.no_refund ? " without refunds" : " with refunds"));
    reset();
    ASSERT_EQ(service_.control("users/demo", {{"aiPoints", 20}}).status, 200);
    set_faults({{"no_refund", row.no_refund}});
    const std::string task = new_task(api_, token_);
    // A video needs a finished frame, so these rows pay for one first. The fault is switched on
    // only afterwards.
    if (std::string(row.step) == "video") {
      ASSERT_EQ(api_.post("/api/generate/brief/" + task + "/frame", token_).status, 200);
      ASSERT_EQ(wait_while(api_, token_, task, "frame_generating").at("status"), "frame_done");
    }
    set_faults({{row.fault, row.value}});
    ASSERT_EQ(api_.post("/api/generate/brief/" + task + "/" + row.step, token_).status, 200);
    const auto record = wait_while(api_, token_, task, row.running);
    EXPECT_EQ(record.at("status"), row.status);
    // An absent message reads as null. The cancel row's value is true, not a text, so null is what
    // it expects.
    EXPECT_EQ(record.value("errorMessage", nlohmann::json()),
              row.value.is_string() ? row.value : nlohmann::json())
        << "a cancelled step carries no message";
    EXPECT_EQ(record.at("aiPointsUsed"), row.spent);
    EXPECT_EQ(balance(api_, token_), 20 - row.spent);
  }
}

TEST_F(batch_switches, every_kth_paid_step_fails_with_its_number) {
  set_faults({{"fail_every", 3}});
  const std::string low = api_.login("demo-low");
  const std::string a = new_task(api_, token_);
  const std::string b = new_task(api_, low);
  const std::string c = new_task(api_, token_);
  const std::string d = new_task(api_, token_);
  struct Row {
    const std::string& token;
    const std::string& task;
    const char* step;
    int answer;
    const char* status;
    const char* message;  // nullptr: none
  };
  // Steps are numbered across users, tasks and kinds: a's frame is 1, b's frame 2, a's video 3,
  // c's steps 4 and 5, d's frame 6. Had the refused video taken number 3, a's video would have
  // been the fourth and succeeded.
  const Row rows[] = {
      {token_, a, "frame", 200, "frame_done", nullptr},
      {low, b, "frame", 200, "frame_done", nullptr},
      // Refused for points: no step starts, so it takes no number.
      {low, b, "video", 402, "frame_done", nullptr},
      {token_, a, "video", 200, "failed", "生成失败 (第 3 个任务)"},
      {token_, c, "frame", 200, "frame_done", nullptr},
      {token_, c, "video", 200, "done", nullptr},
      {token_, d, "frame", 200, "failed", "生成失败 (第 6 个任务)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.task + " " + row.step);
    ASSERT_EQ(api_.post("/api/generate/brief/" + row.task + "/" + row.step, row.token).status,
              row.answer);
    // For the row refused with 402 nothing is running, so the record is read as it stands, still
    // with its frame done.
    const auto record =
        wait_while(api_, row.token, row.task,
                   std::string(row.step) == "frame" ? "frame_generating" : "video_generating");
    EXPECT_EQ(record.at("status"), row.status);
    EXPECT_EQ(record.value("errorMessage", ""), row.message ? row.message : "");
  }

  reset();
  // Six steps were numbered before the reset. Had counting gone on, this video would be number 8
  // and fail as well, so only the number in its message proves the restart.
  set_faults({{"fail_every", 2}});
  const std::string e = new_task(api_, token_);
  ASSERT_EQ(api_.post("/api/generate/brief/" + e + "/frame", token_).status, 200);
  EXPECT_EQ(wait_while(api_, token_, e, "frame_generating").at("status"), "frame_done");
  ASSERT_EQ(api_.post("/api/generate/brief/" + e + "/video", token_).status, 200);
  const auto record = wait_while(api_, token_, e, "video_generating");
  EXPECT_EQ(record.at("status"), "failed");
  EXPECT_EQ(record.at("errorMessage"), "生成失败 (第 2 个任务)") << "numbered again after a reset";
}

TEST_F(batch_switches, calls_are_counted_per_route_until_a_reset) {
  const nlohmann::json none{{"upload", 0},
                            {"createBrief", 0},
                            {"saveBrief", 0},
                            {"requestFirstFrame", 0},
                            {"resetToBrief", 0},
                            {"requestVideo", 0},
                            {"fetchTask", 0},
                            {"fetchMe", 0},
                            {"fetchDownloadLink", 0},
                            {"listTasks", 0}};
  EXPECT_EQ(calls(), none) << "sign-in is not one of the counted calls";

  // Steps settle on the first read after them, so each read below is one call.
  set_faults({{"frame_delay_ms", 0}, {"video_delay_ms", 0}});
  const std::string task = new_task(api_, token_);
  const std::string brief = "/api/generate/brief/" + task;
  // Each use is one counted fetch; the three uses below make up the whole fetchTask count.
  auto status = [&] { return api_.get("/api/tasks/" + task, token_).body.at("status"); };
  EXPECT_EQ(api_.patch(brief, token_, {{"brief", {{"recommended_hook", "卡粉星人看过来"}}}}).status,
            200);
  // Taking the points away forces a 402. Calls to the control routes do not appear in the counts.
  service_.control("users/demo", {{"aiPoints", 0}});
  EXPECT_EQ(api_.post(brief + "/frame", token_).status, 402);
  service_.control("users/demo", {{"aiPoints", 20}});
  EXPECT_EQ(api_.post(brief + "/frame", token_).status, 200);
  EXPECT_EQ(status(), "frame_done");
  EXPECT_EQ(api_.post(brief + "/reset", token_).status, 200);
  EXPECT_EQ(api_.post(brief + "/frame", token_).status, 200);
  EXPECT_EQ(status(), "frame_done");
  EXPECT_EQ(api_.post(brief + "/video", token_).status, 200);
  EXPECT_EQ(status(), "done");
  // A finished task takes no second video, but the refused request is counted like the first.
  EXPECT_EQ(api_.post(brief + "/video", token_).status, 409);
  EXPECT_EQ(api_.get("/api/tasks/" + task + "/download", token_).status, 200);
  EXPECT_EQ(api_.get("/api/me").status, 401);
  EXPECT_EQ(api_.get("/api/me", token_).status, 200);
  EXPECT_EQ(api_.get("/api/me/tasks", token_).status, 200);
  EXPECT_EQ(api_.get("/api/nothing", token_).status, 404);

  nlohmann::json expected = none;
  // new_task accounts for this upload and the brief below.
  expected["upload"] = 1;
  expected["createBrief"] = 1;
  expected["saveBrief"] = 1;
  // Refusals count too: one 402 and two accepted requests. In the same way fetchMe counts the 401
  // beside the 200, while the unknown route adds to no entry.
  expected["requestFirstFrame"] = 3;
  expected["resetToBrief"] = 1;
  expected["requestVideo"] = 2;
  expected["fetchTask"] = 3;
  expected["fetchMe"] = 2;
  expected["fetchDownloadLink"] = 1;
  expected["listTasks"] = 1;
  EXPECT_EQ(calls(), expected);

  reset();
  EXPECT_EQ(calls(), none);
}

}  // namespace
}  // namespace talvorin::devservice::testing
