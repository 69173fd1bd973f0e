// The task's statuses: the user's legal and illegal moves, what they charge,
// and how a short balance is refused.

#include "tools/devservice/task_flow.hpp"

#include <gtest/gtest.h>

#include "tests/devservice/test_service.hpp"

namespace talvorin::devservice::testing {
namespace {

// Checks the task's status rules at two levels. The table calls apply_move directly, while the
// fixture's tests send the same moves over HTTP to a service of their own and read back status,
// balance and brief. Frames and videos are generated after the request has been answered, so a
// test polls with wait_while before a move that needs the finished result.
TEST(task_moves, table_of_every_status_and_move) {
  struct Row {
    std::string_view status;
    UserMove move;
    const char* to;  // nullptr: refused
  };
  // The outcome depends on the pair: request_frame leads to frame_generating from both brief_done
  // and frame_done, but is refused while a frame is being generated. The last row uses a status
  // outside the named constants, which must be refused as well.
  const Row rows[] = {
      {kBriefDone, UserMove::save_brief, "brief_done"},
      {kBriefDone, UserMove::request_frame, "frame_generating"},
      {kBriefDone, UserMove::reset_to_brief, nullptr},
      {kBriefDone, UserMove::request_video, nullptr},
      {kFrameGenerating, UserMove::save_brief, nullptr},
      {kFrameGenerating, UserMove::request_frame, nullptr},
      {kFrameGenerating, UserMove::reset_to_brief, nullptr},
      {kFrameGenerating, UserMove::request_video, nullptr},
      {kFrameDone, UserMove::save_brief, nullptr},
      {kFrameDone, UserMove::request_frame, "frame_generating"},
      {kFrameDone, UserMove::reset_to_brief, "brief_done"},
      {kFrameDone, UserMove::request_video, "video_generating"},
      {kVideoGenerating, UserMove::request_frame, nullptr},
      {kVideoGenerating, UserMove::request_video, nullptr},
      {kDone, UserMove::request_frame, nullptr},
      {kDone, UserMove::reset_to_brief, nullptr},
      {kFailed, UserMove::request_video, nullptr},
      {kCancelled, UserMove::save_brief, nullptr},
      {"queued", UserMove::request_frame, nullptr},
  };
  for (const Row& row : rows) {
    const auto moved = apply_move(row.status, row.move);
    // The trace shows the move as its enum number, because UserMove is not printed by name.
    SCOPED_TRACE(std::string(row.status) + " move " + std::to_string(static_cast<int>(row.move)));
    if (row.to == nullptr) {
      ASSERT_FALSE(moved.ok());
      EXPECT_FALSE(moved.error().message.empty());
    } else {
      ASSERT_TRUE(moved.ok()) << moved.error().message;
      EXPECT_EQ(*moved, row.to);
    }
  }
}

class task_flow : public ::testing::Test {
 protected:
  void SetUp() override { token_ = api_.login(); }

  // Hands back the reply unchecked, so that callers can expect a refusal as well as a 200.
  Reply move(const std::string& task, const std::string& action) {
    return api_.post("/api/generate/brief/" + task + "/" + action, token_);
  }
  // A record without a status gives an empty string, which matches none of the expected statuses.
  std::string status(const std::string& task) {
    return api_.get("/api/tasks/" + task, token_).body.value("status", "");
  }

  // The order of these members matters: the service is built on the directory's path and the
  // client on the service's port. Destruction runs the other way, so the service stops before the
  // directory object goes.
  TempDir dir_;
  TestService service_{dir_.path()};
  Api api_{service_.port()};
  std::string token_;
};

// Each frame costs 0.5 and the video 1. From 20 points, the balance goes to 19.5 and 19 with two
// frames, stays at 19 over the reset, falls to 18.5 with the third frame and ends at 17.5 with the
// video.
TEST_F(task_flow, whole_road_charges_frame_and_video) {
  const std::string task = new_task(api_, token_);
  EXPECT_EQ(status(task), "brief_done");

  const Reply frame = move(task, "frame");
  ASSERT_EQ(frame.status, 200) << frame.raw;
  // The reply to the request already shows the reduced balance, so the charge is made when the
  // move is accepted and not when the frame is ready.
  EXPECT_EQ(frame.body.at("meta").at("balance"), 19.5);
  EXPECT_EQ(balance(api_, token_), 19.5);
  // wait_while gives up after 500 polls and then returns the record as it stands, so the status
  // has to be asserted before the frame's fields are used.
  auto record = wait_while(api_, token_, task, "frame_generating");
  ASSERT_EQ(record.at("status"), "frame_done");
  const std::string first_frame = record.at("firstFrameUrl");

  // Regenerating charges again and yields a new picture.
  ASSERT_EQ(move(task, "frame").status, 200);
  EXPECT_EQ(status(task), "frame_generating");
  record = wait_while(api_, token_, task, "frame_generating");
  ASSERT_EQ(record.at("status"), "frame_done");
  EXPECT_NE(record.at("firstFrameUrl"), first_frame);
  // firstFrameAiPoints is the price of one frame, while aiPointsUsed adds up over the task: two
  // frames make 1.0.
  EXPECT_EQ(record.at("firstFrameAiPoints"), 0.5);
  EXPECT_EQ(record.at("aiPointsUsed"), 1.0);
  EXPECT_EQ(balance(api_, token_), 19);

  // Going back to the brief is free; a new frame is needed before a video.
  ASSERT_EQ(move(task, "reset").status, 200);
  EXPECT_EQ(status(task), "brief_done");
  EXPECT_EQ(balance(api_, token_), 19);
  // The frames made earlier do not count here, because the reset put the task back to brief_done,
  // from which a video is refused.
  EXPECT_EQ(move(task, "video").status, 409);
  ASSERT_EQ(move(task, "frame").status, 200);
  // The video is legal only from frame_done, so the next request would get a 409 without this
  // wait.
  wait_while(api_, token_, task, "frame_generating");

  ASSERT_EQ(move(task, "video").status, 200);
  EXPECT_EQ(balance(api_, token_), 17.5);
  EXPECT_EQ(status(task), "video_generating");
  record = wait_while(api_, token_, task, "video_generating");
  ASSERT_EQ(record.at("status"), "done");
  // Three frames at 0.5 and one video at 1 make 2.5; the reset did not clear the sum.
  EXPECT_EQ(record.at("aiPointsUsed"), 2.5);
  EXPECT_TRUE(record.at("finalVideoUrl").is_string());
  EXPECT_FALSE(record.contains("errorMessage"));
}

TEST_F(task_flow, illegal_moves_answer_409_and_charge_nothing) {
  const std::string task = new_task(api_, token_);
  // brief_done: no reset, no video.
  for (const char* action : {"reset", "video"}) {
    const Reply reply = move(task, action);
    EXPECT_EQ(reply.status, 409) << action;
    EXPECT_FALSE(reply.body.value("message", "").empty());
  }
  // frame_generating: nothing at all. A long delay keeps the task there.
  service_.control("faults", {{"frame_delay_ms", 600000}});
  // The delay of 600000 ms is ten minutes, far longer than the test needs, so the requests below
  // all meet a running frame.
  ASSERT_EQ(move(task, "frame").status, 200);
  for (const char* action : {"frame", "reset", "video"}) {
    EXPECT_EQ(move(task, action).status, 409) << action;
  }
  EXPECT_EQ(api_.patch("/api/generate/brief/" + task, token_, {{"brief", {{"a", 1}}}}).status, 409);
  // Only the one accepted frame has been paid for: 20 less 0.5.
  EXPECT_EQ(balance(api_, token_), 19.5);
  EXPECT_EQ(status(task), "frame_generating");

  // done: only the download remains.
  service_.control("tasks/" + task, {{"status", "done"}});
  for (const char* action : {"frame", "reset", "video"}) {
    EXPECT_EQ(move(task, action).status, 409) << action;
  }
  EXPECT_EQ(balance(api_, token_), 19.5);
  // No video was requested for this task, so the link is granted on the status that the control
  // call set.
  EXPECT_EQ(api_.get("/api/tasks/" + task + "/download", token_).status, 200);
}

TEST_F(task_flow, download_link_needs_a_finished_video) {
  const std::string task = new_task(api_, token_);
  const Reply reply = api_.get("/api/tasks/" + task + "/download", token_);
  // The task exists and belongs to the caller but is still at brief_done, hence a conflict and not
  // a 404.
  EXPECT_EQ(reply.status, 409);
  EXPECT_FALSE(reply.body.value("message", "").empty());
}

TEST_F(task_flow, short_balance_is_refused_and_charges_nothing) {
  const std::string low = api_.login("demo-low");
  const std::string task = new_task(api_, low);
  ASSERT_EQ(api_.post("/api/generate/brief/" + task + "/frame", low).status, 200);
  // One frame at 0.5 uses up the whole balance of this account.
  EXPECT_EQ(balance(api_, low), 0);
  wait_while(api_, low, task, "frame_generating");

  // Both moves are legal from frame_done, so the 402 comes from the balance and not from the
  // status.
  for (const char* action : {"video", "frame"}) {
    const Reply refused = api_.post("/api/generate/brief/" + task + "/" + action, low);
    EXPECT_EQ(refused.status, 402) << action;
    EXPECT_NE(refused.body.value("message", "").find("AI 点不足"), std::string::npos)
        << refused.raw;
  }
  EXPECT_EQ(balance(api_, low), 0);
  // token_ belongs to the other account, to which this task must look as if it did not exist.
  EXPECT_EQ(api_.get("/api/tasks/" + task, token_).status, 404);
  // The refused moves left the task where it was, with its frame still finished.
  EXPECT_EQ(api_.get("/api/tasks/" + task, low).body.at("status"), "frame_done");
}

TEST_F(task_flow, saved_brief_is_kept_whole) {
  const std::string task = new_task(api_, token_);
  auto brief = api_.get("/api/tasks/" + task, token_).body.at("brief");
  // This id is odd and larger than 2^53, so it would lose digits if it passed through a double on
  // the way.
  brief["kling_params"]["voice_id"] = "829826884271091753";
  // A key added by the client, with nested values, mixed number types and non-ASCII text, must
  // come back unchanged too.
  brief["my_note"] = {{"nested", {1, 2.5, "三"}}, {"flag", true}};
  brief["recommended_hook"] = "改过的开头";
  const Reply saved = api_.patch("/api/generate/brief/" + task, token_, {{"brief", brief}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  const auto stored = api_.get("/api/tasks/" + task, token_).body.at("brief");
  EXPECT_EQ(stored, brief);
  // The voice id stays text, digits and all.
  EXPECT_EQ(stored["kling_params"]["voice_id"].get<std::string>(), "829826884271091753");

  // The brief must be an object: null, text, an array and a body with no brief at all are each
  // refused.
  for (const nlohmann::json& body :
       {nlohmann::json{{"brief", nullptr}}, nlohmann::json{{"brief", "text"}},
        nlohmann::json{{"brief", nlohmann::json::array()}}, nlohmann::json::object()}) {
    EXPECT_EQ(api_.patch("/api/generate/brief/" + task, token_, body).status, 400) << body;
  }
  // Comparing with the brief saved earlier shows that none of the refused bodies replaced it.
  EXPECT_EQ(api_.get("/api/tasks/" + task, token_).body.at("brief"), brief);

  // The frame is made from the saved brief.
  ASSERT_EQ(move(task, "frame").status, 200);
  const auto record = wait_while(api_, token_, task, "frame_generating");
  const std::string url = record.at("firstFrameUrl");
  // Cuts the URL down to its path from /media/ on, since the client is already bound to the
  // service's host and port.
  const Reply frame = api_.get(url.substr(url.find("/media/")));
  EXPECT_NE(frame.raw.find("改过的开头"), std::string::npos);
}

}  // namespace
}  // namespace talvorin::devservice::testing
