#pragma once
// A real stand-in service on a loopback port with a fresh data directory, and
// a small client for talking to it.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/files.hpp"
#include "tools/devservice/core.hpp"
#include "tools/devservice/server.hpp"

namespace talvorin::devservice::testing {

inline constexpr const char* kPassword = "talvorin-demo";

using talvorin::testing::TempDir;

inline CoreOptions quick_options(const std::filesystem::path& data_dir) {
  CoreOptions options;
  options.data_dir = data_dir;
  options.sample_video = TALVORIN_DEVSERVICE_SAMPLE_VIDEO;
  options.demo_password = kPassword;
  options.generation.frame_delay_ms = 30;
  options.generation.video_delay_ms = 30;
  return options;
}

struct Reply {
  int status = 0;  // 0: no answer
  nlohmann::json body;
  std::string raw;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline Reply to_reply(const httplib::Result& result) {
  Reply reply;
  if (!result) return reply;
  reply.status = result->status;
  reply.raw = result->body;
  reply.headers = result->headers;
  reply.body = nlohmann::json::parse(result->body, nullptr, false);
  return reply;
}

class Api {
 public:
  explicit Api(int port) : client_("127.0.0.1", port) {}

  Reply get(const std::string& path, const std::string& token = {}, httplib::Headers headers = {}) {
    add_token(headers, token);
    return to_reply(client_.Get(path.c_str(), headers));
  }
  Reply post(const std::string& path, const std::string& token,
             const nlohmann::json& body = nullptr) {
    httplib::Headers headers;
    add_token(headers, token);
    if (body.is_null()) return to_reply(client_.Post(path.c_str(), headers, "", 0, ""));
    return to_reply(client_.Post(path.c_str(), headers, body.dump(), "application/json"));
  }
  Reply patch(const std::string& path, const std::string& token, const nlohmann::json& body) {
    return patch_text(path, token, body.dump());
  }
  // For bodies that are not built as documents, such as ones nested too deep
  // to be built at all.
  Reply patch_text(const std::string& path, const std::string& token, const std::string& body) {
    httplib::Headers headers;
    add_token(headers, token);
    return to_reply(client_.Patch(path.c_str(), headers, body, "application/json"));
  }
  Reply upload(const std::string& token, const std::string& bytes,
               const std::string& content_type = "image/png", const std::string& field = "file") {
    httplib::Headers headers;
    add_token(headers, token);
    httplib::MultipartFormDataItems items{{field, bytes, "product.png", content_type}};
    return to_reply(client_.Post("/api/upload/image", headers, items));
  }
  Reply options(const std::string& path, httplib::Headers headers) {
    return to_reply(client_.Options(path.c_str(), headers));
  }

  std::string login(const std::string& account = "demo") {
    const Reply reply =
        post("/api/auth/login", "", {{"account", account}, {"password", kPassword}});
    EXPECT_EQ(reply.status, 200) << reply.raw;
    return reply.body.value("token", "");
  }

  httplib::Client& client() { return client_; }

 private:
  static void add_token(httplib::Headers& headers, const std::string& token) {
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  }
  httplib::Client client_;
};

// The smallest PNG header followed by padding up to `size` bytes; the service
// checks the signature, not the pixels.
inline std::string png_bytes(std::size_t size = 64) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(std::max<std::size_t>(size, 8), '\0');
  return bytes;
}

// Changes to the options a test service starts with, such as its switches.
using AdjustOptions = std::function<void(CoreOptions&, ServerOptions&)>;

class TestService {
 public:
  explicit TestService(const std::filesystem::path& data_dir, const AdjustOptions& adjust = {}) {
    CoreOptions core_options = quick_options(data_dir);
    ServerOptions server_options;
    if (adjust) adjust(core_options, server_options);
    auto core = Core::open(std::move(core_options));
    if (!core) throw std::runtime_error(core.error().message);
    core_ = std::move(*core);
    server_ = std::make_unique<Server>(*core_, std::move(server_options));
    auto port = server_->start();
    if (!port) throw std::runtime_error(port.error().message);
    port_ = *port;
  }
  ~TestService() { server_->stop(); }

  int port() const { return port_; }
  Api api() const { return Api(port_); }

  // Control calls, as a test process would send them.
  Reply control(const std::string& path, const nlohmann::json& body) {
    return api().post("/_control/" + path, "", body);
  }

 private:
  std::unique_ptr<Core> core_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// Uploads an image and drafts a brief; answers the task id.
inline std::string new_task(Api& api, const std::string& token, const std::string& market = "cn") {
  const Reply upload = api.upload(token, png_bytes());
  EXPECT_EQ(upload.status, 200) << upload.raw;
  const Reply brief = api.post("/api/generate/brief", token,
                               {{"product_image_url", upload.body.value("key", "")},
                                {"value_prop", "眼下卡粉的人, 真的可以试试"},
                                {"duration", 15},
                                {"market", market}});
  EXPECT_EQ(brief.status, 200) << brief.raw;
  return brief.body.value("task_id", "");
}

// Polls the task until it leaves `running_status`; answers the last record.
inline nlohmann::json wait_while(Api& api, const std::string& token, const std::string& task_id,
                                 const std::string& running_status) {
  Reply reply;
  for (int attempt = 0; attempt < 500; ++attempt) {
    reply = api.get("/api/tasks/" + task_id, token);
    if (reply.status != 200 || reply.body.value("status", "") != running_status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return reply.body;
}

// Takes a new task through its frame and video; answers the task id.
inline std::string finished_task(Api& api, const std::string& token) {
  const std::string task = new_task(api, token);
  EXPECT_EQ(api.post("/api/generate/brief/" + task + "/frame", token).status, 200);
  EXPECT_EQ(wait_while(api, token, task, "frame_generating").value("status", ""), "frame_done");
  EXPECT_EQ(api.post("/api/generate/brief/" + task + "/video", token).status, 200);
  EXPECT_EQ(wait_while(api, token, task, "video_generating").value("status", ""), "done");
  return task;
}

// A download as a client that reads the body while it arrives sees it,
// including one that breaks off before its end.
struct Transfer {
  int status = 0;  // 0: no answer
  httplib::Headers headers;
  std::string body;
  bool whole = false;  // the body arrived to its end

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline Transfer fetch(int port, const std::string& path, const std::string& range = {}) {
  httplib::Client client("127.0.0.1", port);
  httplib::Headers headers;
  if (!range.empty()) headers.emplace("Range", range);
  Transfer transfer;
  const auto result = client.Get(
      path, headers,
      [&](const httplib::Response& response) {
        transfer.status = response.status;
        transfer.headers = response.headers;
        return true;
      },
      [&](const char* data, std::size_t length) {
        transfer.body.append(data, length);
        return true;
      });
  transfer.whole = static_cast<bool>(result);
  return transfer;
}

inline double balance(Api& api, const std::string& token) {
  return api.get("/api/me", token).body.value("aiPoints", -1.0);
}

}  // namespace talvorin::devservice::testing
