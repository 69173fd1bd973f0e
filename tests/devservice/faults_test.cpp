// Faults that tests of the client switch on through the control endpoints.

#include <gtest/gtest.h>

#include "tests/devservice/test_service.hpp"

namespace talvorin::devservice::testing {
namespace {

// Each test starts its own service on a temporary directory, logs in, switches a fault on through
// a control endpoint and then acts as an ordinary client through the API. What counts is the
// client's view: status codes, the task record and the balance. Steps run in the background, so
// tests poll the record until it leaves its running status. Settings stay on within a test until
// they are reset or used up.
class faults : public ::testing::Test {
 protected:
  void SetUp() override { token_ = api_.login(); }

  // Members are built in this order and destroyed in reverse: the service needs the directory's
  // path, and the client needs the service's port.
  TempDir dir_;
  TestService service_{dir_.path()};
  Api api_{service_.port()};
  std::string token_;
};

TEST_F(faults, failing_steps_end_failed_with_message_and_refund) {
  struct Row {
    const char* fault;
    const char* step;
    const char* running;
  };
  const Row rows[] = {{"fail_frame", "frame", "frame_generating"},
                      {"fail_video", "video", "video_generating"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    const std::string task = new_task(api_, token_);
    // A video needs a finished frame, so this row first runs the frame step with no fault set.
    if (std::string(row.step) == "video") {
      api_.post("/api/generate/brief/" + task + "/frame", token_);
      ASSERT_EQ(wait_while(api_, token_, task, "frame_generating").at("status"), "frame_done");
    }
    // Read after the frame step has ended, so the comparison below covers the failing step alone.
    const double before = balance(api_, token_);
    service_.control("faults", {{row.fault, "内容审核未通过: 图片含有违规元素"}});
    ASSERT_EQ(api_.post("/api/generate/brief/" + task + "/" + row.step, token_).status, 200);
    const auto record = wait_while(api_, token_, task, row.running);
    EXPECT_EQ(record.at("status"), "failed");
    EXPECT_EQ(record.at("errorMessage"), "内容审核未通过: 图片含有违规元素");
    EXPECT_EQ(balance(api_, token_), before);
    // Were fail_frame still on, the second row could not get its frame.
    service_.control("reset", nlohmann::json::object());
  }
}

TEST_F(faults, cancelled_step_ends_cancelled) {
  const std::string task = new_task(api_, token_);
  service_.control("faults", {{"cancel_frame", true}});
  ASSERT_EQ(api_.post("/api/generate/brief/" + task + "/frame", token_).status, 200);
  const auto record = wait_while(api_, token_, task, "frame_generating");
  EXPECT_EQ(record.at("status"), "cancelled");
  EXPECT_EQ(balance(api_, token_), 20);
  EXPECT_EQ(api_.post("/api/generate/brief/" + task + "/frame", token_).status, 409);
}

TEST_F(faults, forced_statuses_reach_the_client_as_they_are) {
  const std::string task = new_task(api_, token_);
  struct Row {
    nlohmann::json body;
    bool has_message;
  };
  // One task passes through all rows in turn. As cancelled follows failed, its row also shows that
  // the earlier errorMessage does not linger.
  const Row rows[] = {
      {{{"status", "queued"}}, false},
      {{{"status", "failed"}, {"errorMessage", "GPU 资源不足"}}, true},
      {{{"status", "cancelled"}}, false},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(service_.control("tasks/" + task, row.body).status, 200);
    const auto record = api_.get("/api/tasks/" + task, token_).body;
    EXPECT_EQ(record.at("status"), row.body["status"]);
    EXPECT_EQ(record.contains("errorMessage"), row.has_message);
    EXPECT_EQ(api_.post("/api/generate/brief/" + task + "/frame", token_).status, 409);
  }
  EXPECT_EQ(service_.control("tasks/task_missing", {{"status", "done"}}).status, 404);
}

TEST_F(faults, a_handler_that_throws_answers_a_plain_500) {
  const std::string task = new_task(api_, token_);
  // A control body whose errorMessage is not a text makes the handler throw.
  const Reply reply =
      service_.control("tasks/" + task, {{"status", "failed"}, {"errorMessage", 5}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, (nlohmann::json{{"message", "服务器内部错误"}}));
  // cpp-httplib by default puts an uncaught exception's text into this header. The next check
  // looks for the JSON library's error name anywhere in the raw answer.
  EXPECT_EQ(reply.header("EXCEPTION_WHAT"), "");
  EXPECT_EQ(reply.raw.find("type_error"), std::string::npos);
  EXPECT_EQ(api_.get("/api/me", token_).status, 200) << "the service carries on";
}

TEST_F(faults, error_answers_are_html_pages_for_a_count) {
  service_.control("faults",
                   {{"error_count", 2}, {"error_status", 502}, {"error_path", "/api/me"}});
  // Two requests use up the count of 2, so the third, after the loop, is answered normally.
  for (int i = 0; i < 2; ++i) {
    const Reply reply = api_.get("/api/me", token_);
    EXPECT_EQ(reply.status, 502);
    EXPECT_TRUE(reply.header("Content-Type").starts_with("text/html"));
    EXPECT_TRUE(reply.body.is_discarded()) << "not JSON";
  }
  EXPECT_EQ(api_.get("/api/me", token_).status, 200);

  service_.control("faults", {{"error_count", 1}, {"error_status", 500}, {"error_path", ""}});
  EXPECT_EQ(api_.get("/api/me/tasks", token_).status, 500);
  EXPECT_EQ(api_.get("/api/me/tasks", token_).status, 200);
}

TEST_F(faults, slow_answers_outlast_a_client_time_out) {
  service_.control("faults", {{"delay_ms", 3000}, {"delay_path", "/api/me/tasks"}});
  Api impatient(service_.port());
  // The arguments are seconds and microseconds: 0.2 s against a delay of 3 s. A separate client
  // keeps the short limit away from api_.
  impatient.client().set_read_timeout(0, 200000);
  EXPECT_EQ(impatient.get("/api/me/tasks", token_).status, 0) << "no answer in time";
  // This path is a prefix of the delayed one, so a prefix match in the wrong direction would show
  // here.
  EXPECT_EQ(impatient.get("/api/me", token_).status, 200) << "other paths are not slowed";
  service_.control("reset", nlohmann::json::object());
  EXPECT_EQ(impatient.get("/api/me/tasks", token_).status, 200);
}

TEST_F(faults, control_settings_can_be_read_back_and_reset) {
  const Reply set =
      service_.control("faults", {{"frame_delay_ms", 1234}, {"fail_video", "x"}, {"delay_ms", 5}});
  ASSERT_EQ(set.status, 200);
  EXPECT_EQ(set.body.at("frame_delay_ms"), 1234);
  EXPECT_EQ(set.body.at("fail_video"), "x");
  EXPECT_EQ(set.body.at("delay_ms"), 5);
  EXPECT_EQ(service_.control("faults", {{"delay_ms", "soon"}}).status, 400);
  const Reply reset = service_.control("reset", nlohmann::json::object());
  EXPECT_EQ(reset.body.at("frame_delay_ms"), 30);
  EXPECT_EQ(reset.body.at("fail_video"), "");
  EXPECT_EQ(reset.body.at("delay_ms"), 0);
  // Read without a token, and equal to what the reset itself answered.
  EXPECT_EQ(api_.get("/_control/faults").body, reset.body);
}

}  // namespace
}  // namespace talvorin::devservice::testing
