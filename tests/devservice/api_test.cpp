// The operations' request and answer fields, sign-in and the token rule.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <vector>

#include "tests/devservice/test_service.hpp"

namespace talvorin::devservice::testing {
namespace {

// The suite shares one service. Before each test it is reset, the demo account is given 20 points
// and a new session is opened, so tests may rely on that balance. `api_` reads the port from the
// shared service, which therefore has to exist before a fixture is constructed; gtest runs the
// suite's set-up first.
class api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    service_ = std::make_unique<TestService>(dir_->path());
  }
  static void TearDownTestSuite() {
    // The service goes before the directory it was started on, so its path is still there while it
    // stops.
    service_.reset();
    dir_.reset();
  }
  void SetUp() override {
    service_->control("reset", nlohmann::json::object());
    service_->control("users/demo", {{"aiPoints", 20}});
    token_ = api_.login();
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<TestService> service_;
  Api api_{service_->port()};
  std::string token_;
};

bool is_chinese_message(const Reply& reply) {
  // A body that is not an object, or has no message, gives an empty string and so counts as not
  // Chinese.
  const std::string message = reply.body.is_object() ? reply.body.value("message", "") : "";
  // Every CJK ideograph is three bytes in UTF-8 starting with 0xE4..0xE9.
  return std::any_of(message.begin(), message.end(), [](char c) {
    // Where char is signed, a byte such as 0xE7 reads as -25 and would fall outside the range; the
    // cast makes it 231.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0xE4 && byte <= 0xE9;
  });
}

TEST_F(api, login_answers_token_and_user_record) {
  const Reply reply =
      api_.post("/api/auth/login", "", {{"account", "demo"}, {"password", kPassword}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_GE(reply.body.at("token").get<std::string>().size(), 32u);
  const auto& user = reply.body.at("user");
  EXPECT_EQ(user.at("aiPoints"), 20);
  EXPECT_EQ(user.at("nickname"), "demo");
  EXPECT_EQ(user.at("account"), "demo");
  EXPECT_TRUE(user.contains("id"));
  // Each sign-in is a session of its own.
  EXPECT_NE(reply.body["token"], api_.login());
}

TEST_F(api, login_refusals_carry_a_chinese_message) {
  // Wrong credentials, a missing field, a number as account and a body that is no object are all
  // the client's error. Any 4xx passes here, as long as it explains itself and carries no token.
  const nlohmann::json bodies[] = {
      {{"account", "demo"}, {"password", "wrong"}},
      {{"account", "nobody"}, {"password", kPassword}},
      {{"account", "demo"}},
      {{"password", kPassword}},
      {{"account", 5}, {"password", kPassword}},
      nlohmann::json::array(),
  };
  for (const auto& body : bodies) {
    const Reply reply = api_.post("/api/auth/login", "", body);
    EXPECT_GE(reply.status, 400) << body;
    EXPECT_LT(reply.status, 500) << body;
    EXPECT_TRUE(is_chinese_message(reply)) << reply.raw;
    EXPECT_FALSE(reply.body.contains("token"));
  }
  // Broken JSON cannot be held in a JSON value, so this text goes straight through the HTTP
  // client.
  auto raw = api_.client().Post("/api/auth/login", "{not json", "application/json");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 400);
}

// An unknown account is checked against a stand-in hash, so the answer's time
// does not tell which accounts exist.
TEST_F(api, an_unknown_account_is_refused_as_slowly_as_a_wrong_password) {
  auto refusal_time = [this](const char* account) {
    std::vector<double> seconds;
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const Reply reply =
          api_.post("/api/auth/login", "", {{"account", account}, {"password", "wrong"}});
      seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      EXPECT_EQ(reply.status, 401);
    }
    // The middle of three sorted times is used, so a single slow or fast run does not decide.
    // Times of 0.05, 0.06 and 0.30 give 0.06.
    std::sort(seconds.begin(), seconds.end());
    return seconds[1];
  };
  const double known = refusal_time("demo");
  const double unknown = refusal_time("nobody-here");
  // Half the known time is enough, which leaves room for noise. If a wrong password takes 0.08 s,
  // an unknown account must take more than 0.04 s; an answer given without hashing would come far
  // sooner.
  EXPECT_GT(unknown, known / 2) << "known " << known << " s, unknown " << unknown << " s";
}

TEST_F(api, every_operation_needs_a_valid_bearer_token) {
  struct Row {
    const char* method;
    std::string path;
  };
  // A real task of the signed-in user, so a 401 below comes from the token and not from a missing
  // task. The last row has no route at all and must still answer 401 rather than 404, which shows
  // that the token is checked first.
  const std::string task = new_task(api_, token_);
  const Row rows[] = {
      {"GET", "/api/me"},
      {"GET", "/api/me/tasks"},
      {"POST", "/api/upload/image"},
      {"POST", "/api/generate/brief"},
      {"PATCH", "/api/generate/brief/" + task},
      {"POST", "/api/generate/brief/" + task + "/frame"},
      {"POST", "/api/generate/brief/" + task + "/reset"},
      {"POST", "/api/generate/brief/" + task + "/video"},
      {"GET", "/api/tasks/" + task},
      {"GET", "/api/tasks/" + task + "/download"},
      {"GET", "/api/no-such-operation"},
  };
  // No header, an invented token, and the valid token with one character added. The last would
  // pass if tokens were compared by prefix only.
  for (const std::string& token : {std::string(), std::string("not-a-token"), token_ + "0"}) {
    for (const Row& row : rows) {
      httplib::Headers headers;
      if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
      // Building the request by hand lets one loop send whichever method the row names.
      httplib::Request req;
      req.method = row.method;
      req.path = row.path;
      req.headers = headers;
      const Reply reply = to_reply(api_.client().send(req));
      EXPECT_EQ(reply.status, 401) << row.method << " " << row.path;
      EXPECT_TRUE(is_chinese_message(reply)) << reply.raw;
    }
  }
  // A Basic header holding the token is not a bearer token.
  EXPECT_EQ(api_.get("/api/me", "", {{"Authorization", "Basic " + token_}}).status, 401);
  // The counterpart to the refusals: the same token is accepted when it is sent as a bearer token.
  EXPECT_EQ(api_.get("/api/me", token_).status, 200);
}

// The answers to `requests`, sent one after the other on one connection as a
// browser reuses it; each is sent once the answer before it has arrived.
std::vector<std::string> exchange_on_one_connection(int port,
                                                    const std::vector<std::string>& requests) {
  // A plain socket is used because the caller decides where one send stops and the next begins,
  // even in the middle of an HTTP request.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If the service stays silent, recv gives up after two seconds and returns -1, which ends the
  // read loop instead of hanging the test.
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<std::string> answers;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    for (const std::string& request : requests) {
      // The service may already have closed the connection. MSG_NOSIGNAL turns the SIGPIPE that
      // would kill the test process into an error, and the answers gathered so far are returned.
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) break;
      // One whole answer: its head, then as many bytes as it announces.
      std::string answer;
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(n));
        const size_t head_end = answer.find("\r\n\r\n");
        // TCP may deliver the head in pieces, so nothing is measured until the blank line has
        // arrived.
        if (head_end == std::string::npos) continue;
        std::smatch length;
        const std::string head = answer.substr(0, head_end);
        // The length is matched without regard to case, and an answer that announces none counts
        // as having no body.
        const size_t body_size =
            std::regex_search(head, length,
                              std::regex("Content-Length: ([0-9]+)", std::regex::icase))
                ? std::stoul(length[1])
                : 0;
        // The 4 is the blank line that ends the head. With the head ending at 120 and a length of
        // 40, the answer is whole at 164 bytes; waiting for more would only run into the timeout.
        if (answer.size() >= head_end + 4 + body_size) break;
      }
      // A request that got no bytes back adds no entry, so the result can be shorter than the list
      // of requests.
      if (!answer.empty()) answers.push_back(answer);
    }
  }
  ::close(fd);
  return answers;
}

TEST_F(api, a_refused_body_is_never_read_as_the_next_request) {
  // The service refuses a request without a valid token as soon as its head
  // has arrived; the body the client sends after it, and the client's next
  // request on the same connection, must not be read as a garbled request.
  const std::string body = R"({"brief":{"hook":"先别急着倒水, 摸一下杯壁"}})";
  const std::string task = new_task(api_, token_);
  // The length is the body's size in UTF-8 bytes, not in characters, as HTTP requires. No
  // Authorization header is sent, which is what gets the request refused.
  const std::string head = "PATCH /api/generate/brief/" + task +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  const std::string next = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The first send stops at the blank line, so the first answer rests on the head alone. The
  // second carries the late body with the next request right behind it.
  const auto answers = exchange_on_one_connection(service_->port(), {head, body + next});
  ASSERT_FALSE(answers.empty());
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 401")) << answers[0];
  // There may be nothing to check, since the service may close the connection after its refusal.
  // If it does answer again, the answer must be the 401 owed to the GET without a token, not a
  // complaint about a malformed request.
  for (size_t i = 1; i < answers.size(); ++i) {
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 401")) << answers[i];
  }
}

TEST_F(api, revoked_token_is_refused) {
  const std::string other = api_.login();
  // Revoking by token ends that one session and leaves the user's other one working; revoking by
  // account then ends that one too.
  ASSERT_EQ(service_->control("revoke", {{"token", other}}).body.at("revoked"), 1);
  EXPECT_EQ(api_.get("/api/me", other).status, 401);
  EXPECT_EQ(api_.get("/api/me", token_).status, 200);
  ASSERT_EQ(service_->control("revoke", {{"account", "demo"}}).status, 200);
  EXPECT_EQ(api_.get("/api/me", token_).status, 401);
}

TEST_F(api, me_answers_the_user_record) {
  const Reply reply = api_.get("/api/me", token_);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.at("aiPoints"), 20);
  EXPECT_EQ(reply.body.at("nickname"), "demo");
  // Both spellings are looked for, so a stored hash would be noticed in either naming style.
  EXPECT_FALSE(reply.body.contains("password_hash"));
  EXPECT_FALSE(reply.body.contains("passwordHash"));
}

TEST_F(api, upload_answers_a_key_for_images_only) {
  const Reply ok = api_.upload(token_, png_bytes());
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_FALSE(ok.body.at("key").get<std::string>().empty());
  // The same bytes uploaded twice get two keys, so a key stands for an upload and not for its
  // content.
  EXPECT_NE(ok.body["key"], api_.upload(token_, png_bytes()).body["key"]);

  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(60, 'x');
  // The length has to be given because the text contains zero bytes. Without it the string would
  // stop after five bytes, at the first of them.
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(40, 'x');
  EXPECT_EQ(api_.upload(token_, jpeg, "image/jpeg").status, 200);
  EXPECT_EQ(api_.upload(token_, webp, "image/webp").status, 200);
  EXPECT_EQ(api_.upload(token_, "GIF89a" + std::string(40, 'x'), "image/gif").status, 200);

  struct Row {
    const char* name;
    std::string bytes;
    std::string type;
    std::string field;
    int status;
  };
  // The status tells the cause: 415 for a type or content that is not accepted, 400 for an empty
  // file or the wrong form field, 413 for size. The declared type and the bytes must both fit, so
  // text labelled as PNG and a PNG labelled as text are both refused. 10485761 is 10 * 1024 * 1024
  // + 1.
  const Row refused[] = {
      {"text file", "hello, world", "text/plain", "file", 415},
      {"text claiming to be png", "hello, world", "image/png", "file", 415},
      {"svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml", "file", 415},
      {"png sent as text", png_bytes(), "text/plain", "file", 415},
      {"empty", "", "image/png", "file", 400},
      {"other field", png_bytes(), "image/png", "image", 400},
      {"one byte over 10 MiB", png_bytes(10485761), "image/png", "file", 413},
  };
  for (const Row& row : refused) {
    const Reply reply = api_.upload(token_, row.bytes, row.type, row.field);
    EXPECT_EQ(reply.status, row.status) << row.name;
    EXPECT_TRUE(is_chinese_message(reply)) << row.name << ": " << reply.raw;
  }
  EXPECT_EQ(api_.upload(token_, png_bytes(10485760)).status, 200) << "exactly 10 MiB is taken";
}

TEST_F(api, create_brief_answers_task_brief_and_balance) {
  // A brief refers to its picture by the key the upload answered, although the field is called a
  // URL.
  const std::string key = api_.upload(token_, png_bytes()).body.at("key");
  const Reply reply = api_.post("/api/generate/brief", token_,
                                {{"product_image_url", key},
                                 {"value_prop", "  Serum that fades dark spots  "},
                                 {"duration", 15},
                                 {"market", "overseas"}});
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_FALSE(reply.body.at("task_id").get<std::string>().empty());
  EXPECT_EQ(reply.body.at("meta").at("balance"), 20) << "drafting is free";
  const auto& brief = reply.body.at("brief");
  EXPECT_EQ(brief.at("kling_params").at("duration"), 15);
  EXPECT_TRUE(brief.at("recommended_hook").get<std::string>().find("Serum") != std::string::npos);
  EXPECT_EQ(balance(api_, token_), 20);

  // Reads the task back to show that the brief was stored as it was answered, and that the task
  // rests in the brief state until a paid step is requested.
  const Reply task = api_.get("/api/tasks/" + reply.body["task_id"].get<std::string>(), token_);
  EXPECT_EQ(task.body.at("status"), "brief_done");
  EXPECT_EQ(task.body.at("brief"), brief);
}

TEST_F(api, create_brief_refuses_bad_requests) {
  const std::string key = api_.upload(token_, png_bytes()).body.at("key");
  const nlohmann::json good{{"product_image_url", key},
                            {"value_prop", "眼下卡粉的人真的可以试试"},
                            {"duration", 15},
                            {"market", "cn"}};
  struct Row {
    const char* field;
    nlohmann::json value;
  };
  // Each row spoils one field of an otherwise good body, so the refusal can only come from that
  // field. "abcd" is one character short, five spaces trim to nothing, and 201 is one over. Values
  // of the right look but the wrong type, such as "15", are refused rather than converted.
  const Row rows[] = {
      {"product_image_url", ""},
      {"product_image_url", "products/00000000000000000000000000000000.png"},
      {"product_image_url", "../state.json"},
      {"value_prop", "abcd"},
      {"value_prop", "     "},
      {"value_prop", std::string(201, 'a')},
      {"value_prop", 12345},
      {"duration", 30},
      {"duration", "15"},
      {"market", "us"},
      {"market", nullptr},
  };
  for (const Row& row : rows) {
    nlohmann::json body = good;
    body[row.field] = row.value;
    const Reply reply = api_.post("/api/generate/brief", token_, body);
    EXPECT_EQ(reply.status, 400) << row.field << "=" << row.value;
    EXPECT_TRUE(is_chinese_message(reply)) << reply.raw;
  }
  nlohmann::json edge = good;
  // Nine characters as sent but five once trimmed, which is the least that is accepted. The 200
  // below is the most.
  edge["value_prop"] = "  abcde  ";
  EXPECT_EQ(api_.post("/api/generate/brief", token_, edge).status, 200);
  edge["value_prop"] = std::string(200, 'a');
  EXPECT_EQ(api_.post("/api/generate/brief", token_, edge).status, 200);
}

TEST_F(api, another_users_image_and_task_are_not_found) {
  const std::string other = api_.login("demo-low");
  const std::string key = api_.upload(token_, png_bytes()).body.at("key");
  const Reply brief = api_.post("/api/generate/brief", other,
                                {{"product_image_url", key},
                                 {"value_prop", "别人的产品图不能用"},
                                 {"duration", 15},
                                 {"market", "cn"}});
  // A foreign image is a bad field of this request, hence 400, while the foreign tasks below
  // answer 404.
  EXPECT_EQ(brief.status, 400);

  const std::string task = new_task(api_, token_);
  EXPECT_EQ(api_.get("/api/tasks/" + task, other).status, 404);
  EXPECT_EQ(api_.get("/api/tasks/" + task + "/download", other).status, 404);
  EXPECT_EQ(api_.post("/api/generate/brief/" + task + "/frame", other).status, 404);
  EXPECT_EQ(api_.patch("/api/generate/brief/" + task, other, {{"brief", {{"a", 1}}}}).status, 404);
  // An unknown task gets the same 404 as someone else's, so the status does not reveal which tasks
  // exist.
  EXPECT_EQ(api_.get("/api/tasks/task_unknown", token_).status, 404);
}

TEST_F(api, finished_task_has_media_that_load_without_token) {
  const std::string task = new_task(api_, token_);
  ASSERT_EQ(api_.post("/api/generate/brief/" + task + "/frame", token_).status, 200);
  const auto framed = wait_while(api_, token_, task, "frame_generating");
  ASSERT_EQ(framed.at("status"), "frame_done");
  // The first frame costs 0.5 points. The video adds 1 more, which gives the 1.5 checked once the
  // task is done.
  EXPECT_EQ(framed.at("firstFrameAiPoints"), 0.5);
  ASSERT_EQ(api_.post("/api/generate/brief/" + task + "/video", token_).status, 200);
  const auto done = wait_while(api_, token_, task, "video_generating");
  ASSERT_EQ(done.at("status"), "done");
  EXPECT_EQ(done.at("aiPointsUsed"), 1.5);

  const std::string origin = "http://127.0.0.1:" + std::to_string(service_->port());
  const std::string frame_url = done.at("firstFrameUrl");
  const std::string video_url = done.at("finalVideoUrl");
  ASSERT_TRUE(frame_url.starts_with(origin + "/")) << frame_url;
  ASSERT_TRUE(video_url.starts_with(origin + "/")) << video_url;

  // The answered address is absolute; cutting off the origin leaves a path to request. No token is
  // passed, as when a page loads an image or a video by its address alone.
  const Reply frame = api_.get(frame_url.substr(origin.size()));
  EXPECT_EQ(frame.status, 200);
  EXPECT_EQ(frame.header("Content-Type"), "image/svg+xml");
  // The upload is embedded in the SVG as a data URL, so the frame needs no second request for it.
  EXPECT_NE(frame.raw.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos)
      << "the frame shows the uploaded product";

  const Reply video = api_.get(video_url.substr(origin.size()));
  EXPECT_EQ(video.status, 200);
  EXPECT_EQ(video.header("Content-Type"), "video/webm");
  EXPECT_TRUE(video.raw.starts_with("\x1A\x45\xDF\xA3")) << "an EBML (WebM) stream";
  // Both ends of a byte range are included, so 0-99 is 100 bytes, answered with 206 for partial
  // content.
  const Reply part = api_.get(video_url.substr(origin.size()), "", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.raw.size(), 100u);

  // Asking for the link takes the token, but the link itself then works without one. It delivers
  // the same bytes as the video address, marked as an attachment so that a browser saves them.
  const Reply link = api_.get("/api/tasks/" + task + "/download", token_);
  ASSERT_EQ(link.status, 200);
  const std::string download_url = link.body.at("download_url");
  ASSERT_TRUE(download_url.starts_with(origin + "/"));
  const Reply download = api_.get(download_url.substr(origin.size()));
  EXPECT_EQ(download.status, 200);
  EXPECT_TRUE(download.header("Content-Disposition").starts_with("attachment"));
  EXPECT_EQ(download.raw, video.raw);

  // Media addresses are not guessable from the task id, and unknown ones miss.
  EXPECT_EQ(frame_url.find(task), std::string::npos);
  EXPECT_EQ(api_.get("/media/00000000000000000000000000000000/video.webm").status, 404);
  // %2f is an encoded slash. Decoded and used as a file path, this would climb out of the media
  // directory.
  EXPECT_EQ(api_.get("/media/..%2f..%2fstate.json/video.webm").status, 404);
}

TEST_F(api, media_addresses_follow_the_host_the_request_came_to) {
  const std::string task = new_task(api_, token_);
  ASSERT_EQ(api_.post("/api/generate/brief/" + task + "/frame", token_).status, 200);
  wait_while(api_, token_, task, "frame_generating");
  // The connection still goes to the same service; only the Host header differs, and the media
  // address has to be built from it.
  const Reply reply = api_.get("/api/tasks/" + task, token_,
                               {{"Host", "localhost:" + std::to_string(service_->port())}});
  EXPECT_TRUE(reply.body.at("firstFrameUrl")
                  .get<std::string>()
                  .starts_with("http://localhost:" + std::to_string(service_->port()) + "/media/"));
}

TEST_F(api, works_list_holds_finished_tasks_newest_first) {
  // Counted first, so the test holds whether or not the account already has works.
  const auto works_before = api_.get("/api/me/tasks", token_).body.at("tasks").size();
  std::vector<std::string> finished;
  // The tasks are finished one after the other, "cn" and then "overseas", so newest first puts
  // finished[1] at the head of the list.
  for (const char* market : {"cn", "overseas"}) {
    const std::string task = new_task(api_, token_, market);
    api_.post("/api/generate/brief/" + task + "/frame", token_);
    wait_while(api_, token_, task, "frame_generating");
    api_.post("/api/generate/brief/" + task + "/video", token_);
    wait_while(api_, token_, task, "video_generating");
    finished.push_back(task);
  }
  new_task(api_, token_);  // still a brief: not a work

  const Reply reply = api_.get("/api/me/tasks", token_);
  ASSERT_EQ(reply.status, 200);
  const auto& works = reply.body.at("tasks");
  ASSERT_EQ(works.size(), works_before + 2);
  EXPECT_EQ(works[0].at("id"), finished[1]);
  EXPECT_EQ(works[1].at("id"), finished[0]);
  EXPECT_EQ(works[0].at("market"), "overseas");
  EXPECT_EQ(works[1].at("market"), "cn");
  // The time must be in UTC, marked by the Z; fractions of a second are optional. regex_match
  // needs the whole string to fit, so trailing text fails.
  static const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)");
  for (const auto& work : works) {
    EXPECT_EQ(work.at("duration"), 15);
    EXPECT_EQ(work.at("valueProp"), "眼下卡粉的人, 真的可以试试");
    EXPECT_TRUE(work.at("thumbnailUrl").get<std::string>().starts_with("http://"));
    EXPECT_TRUE(std::regex_match(work.at("completedAt").get<std::string>(), iso));
  }
  EXPECT_EQ(api_.get("/api/me/tasks", api_.login("demo-low")).body.at("tasks").size(), 0u);
}

std::set<std::string> fields_of(const nlohmann::json& record) {
  std::set<std::string> fields;
  // Collecting the names in a set makes the comparison independent of order, and it catches an
  // extra field as well as a missing one.
  for (const auto& [name, value] : record.items()) fields.insert(name);
  return fields;
}

// A page that reads a field the service does not document must fail here as
// it would against the service.
TEST_F(api, task_records_and_works_carry_only_the_documented_fields) {
  const std::string task = new_task(api_, token_, "overseas");
  using Fields = std::set<std::string>;
  // Frame and video fields are absent until their step has been done, not present as null. The set
  // grows from three fields to five and then to six.
  EXPECT_EQ(fields_of(api_.get("/api/tasks/" + task, token_).body),
            (Fields{"status", "brief", "aiPointsUsed"}));
  api_.post("/api/generate/brief/" + task + "/frame", token_);
  EXPECT_EQ(fields_of(wait_while(api_, token_, task, "frame_generating")),
            (Fields{"status", "brief", "aiPointsUsed", "firstFrameUrl", "firstFrameAiPoints"}));
  api_.post("/api/generate/brief/" + task + "/video", token_);
  EXPECT_EQ(fields_of(wait_while(api_, token_, task, "video_generating")),
            (Fields{"status", "brief", "aiPointsUsed", "firstFrameUrl", "firstFrameAiPoints",
                    "finalVideoUrl"}));

  // Copied by value: the reply is a temporary, and a reference into its body would dangle after
  // this statement.
  const auto works = api_.get("/api/me/tasks", token_).body.at("tasks");
  ASSERT_FALSE(works.empty());
  EXPECT_EQ(works[0].at("id"), task);
  EXPECT_EQ(fields_of(works[0]),
            (Fields{"id", "thumbnailUrl", "valueProp", "market", "duration", "completedAt"}));
}

}  // namespace
}  // namespace talvorin::devservice::testing
