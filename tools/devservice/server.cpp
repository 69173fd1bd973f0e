#include "tools/devservice/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>

#include "support/unique_fd.hpp"
#include "tools/devservice/byte_range.hpp"
#include "tools/devservice/json_body.hpp"

namespace talvorin::devservice {
namespace {

using httplib::Request;
using httplib::Response;

constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;
constexpr std::size_t kMediaChunkBytes = 64 * 1024;
constexpr const char* kMediaPath = R"(/media/([^/]+)/([^/]+))";

void send(Response& res, const Answer& answer) {
  res.status = answer.status;
  res.set_content(answer.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

void send_message(Response& res, int status, const std::string& message) {
  send(res, Answer{status, {{"message", message}}});
}

// Every body other than a brief's is a flat object; none may nest deeper
// than a brief.
template <class Handle>
void with_body(const Request& req, Response& res, Handle handle) {
  const auto body = parse_body(req.body, kMaxBriefDepth,
                               "请求体最多嵌套 " + std::to_string(kMaxBriefDepth) + " 层");
  if (!body) {
    send_message(res, 400, body.error().message);
    return;
  }
  send(res, handle(*body));
}

// httplib answers a request on one pool thread, from the pre-routing handler
// to the post-routing handler, and calls the latter on every path: after a
// refusal, a body it could not read or a handler that threw. The ticket of the
// API request being answered on this thread is kept here in between.
std::optional<BusyGate::Ticket>& admitted_here() {
  thread_local std::optional<BusyGate::Ticket> ticket;
  return ticket;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The app's own page and pages that local browser tests serve.
bool origin_allowed(const std::string& origin) {
  static const std::regex local("http://(localhost|127\\.0\\.0\\.1)(:[0-9]{1,5})?");
  return origin == "talvorin://localhost" || std::regex_match(origin, local);
}

bool from_loopback(const Request& req) {
  return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1" ||
         req.remote_addr == "::ffff:127.0.0.1";
}

std::string bearer_token(const Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  return starts_with(header, std::string(kScheme)) ? header.substr(kScheme.size()) : std::string();
}

// What a misbehaving proxy in front of the service would answer.
std::string error_page(int status) {
  const char* reason = status == 502   ? "Bad Gateway"
                       : status == 503 ? "Service Unavailable"
                       : status == 504 ? "Gateway Timeout"
                                       : "Internal Server Error";
  const std::string title = std::to_string(status) + " " + reason;
  return "<!DOCTYPE html><html><head><title>" + title + "</title></head><body><center><h1>" +
         title + "</h1></center><hr><center>gateway</center></body></html>";
}

}  // namespace

Server::Server(Core& core, ServerOptions options)
    : core_(core),
      options_(std::move(options)),
      initial_generation_(core.generation()),
      faults_(options_.faults) {
  while (!options_.public_url.empty() && options_.public_url.back() == '/') {
    options_.public_url.pop_back();
  }
  http_.set_payload_max_length(kMaxRequestBytes);
  install_routes();
  if (options_.control) install_control_routes();
}

Server::~Server() { stop(); }

Result<int> Server::start() {
  port_ = options_.port == 0
              ? http_.bind_to_any_port(options_.host)
              : (http_.bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) {
    return fail("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  }
  listener_ = std::thread([this] { http_.listen_after_bind(); });
  return port_;
}

void Server::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_signal_.notify_all();
  http_.stop();
  if (listener_.joinable()) listener_.join();
}

void Server::pause(int milliseconds) {
  std::unique_lock lock(mutex_);
  stopping_signal_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [this] { return stopping_; });
}

std::string Server::base_url(const Request& req) const {
  if (!options_.public_url.empty()) return options_.public_url;
  static const std::regex host_pattern(
      "[A-Za-z0-9.\\-]+(:[0-9]{1,5})?|\\[[0-9A-Fa-f:.]+\\](:[0-9]{1,5})?");
  const std::string host = req.get_header_value("Host");
  if (std::regex_match(host, host_pattern)) return "http://" + host;
  return "http://" + options_.host + ":" + std::to_string(port_);
}

void Server::install_routes() {
  // Refusals below are answered before a request's body is read. A connection
  // that carried on would read what is left of that body as the next request
  // and answer a browser's reused connection with garbage, so each connection
  // carries one request.
  http_.set_keep_alive_max_count(1);
  http_.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (starts_with(req.path, "/_control/")) {
      // Only a local test process may steer the service: no browser page
      // (which always sends an Origin on such requests) and nothing remote.
      if (!options_.control || !from_loopback(req) || req.has_header("Origin")) {
        send_message(res, 403, "forbidden");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (!starts_with(req.path, "/api/") || req.method == "OPTIONS") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    count_call(req);
    AnswerFaults faults;
    auto& ticket = admitted_here();
    {
      std::lock_guard lock(mutex_);
      faults = faults_;
      // A busy gateway refuses before the service does anything, the delay
      // and the error pages included.
      ticket = busy_.enter(faults_.busy_after);
      if (ticket && faults_.error_count > 0 && starts_with(req.path, faults_.error_path))
        --faults_.error_count;
    }
    if (!ticket) {
      res.set_header("Retry-After", "1");
      send_message(res, 429, "请求过于频繁, 请稍后再试");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (faults.delay_ms > 0 && starts_with(req.path, faults.delay_path)) pause(faults.delay_ms);
    if (faults.error_count > 0 && starts_with(req.path, faults.error_path)) {
      res.status = faults.error_status;
      res.set_content(error_page(faults.error_status), "text/html; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path != "/api/auth/login" && !core_.user_for_token(bearer_token(req))) {
      send_message(res, 401, "登录已失效, 请重新登录");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http_.set_post_routing_handler([](const Request& req, Response& res) {
    admitted_here().reset();
    if (starts_with(req.path, "/_control/")) return;
    res.set_header("Vary", "Origin");
    const std::string origin = req.get_header_value("Origin");
    if (origin_allowed(origin)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Access-Control-Expose-Headers",
                     "Content-Disposition, Content-Range, Accept-Ranges, Retry-After");
    }
    if (starts_with(req.path, "/api/")) res.set_header("Cache-Control", "no-store");
  });

  // Answers that httplib produces itself (no route, body too large) carry a
  // message the client can show, like every other failure.
  http_.set_error_handler(
      httplib::Server::HandlerWithResponse([this](const Request& req, Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // httplib refuses a Range header it cannot parse before any route
        // sees it, even one in another unit, which must be ignored; media
        // answer such requests with the whole file.
        static const std::regex media_path(kMediaPath);
        std::smatch media;
        if (res.status == 416 && (req.method == "GET" || req.method == "HEAD") &&
            std::regex_match(req.path, media, media_path)) {
          send_media(req, res, media[1], media[2]);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (res.status == 413) {
          send_message(res, 413, "图片超过 10MB, 请压缩后再传");
        } else if (res.status == 404) {
          send_message(res, 404, starts_with(req.path, "/api/") ? "接口不存在" : "文件不存在");
        } else if (res.status == 400) {
          send_message(res, 400, "请求格式不正确");
        } else {
          send_message(res, res.status, "请求无法处理");
        }
        return httplib::Server::HandlerResponse::Handled;
      }));

  // A handler that throws answers a plain 500: what went wrong stays in the
  // service instead of travelling in a header.
  http_.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    res.headers.clear();
    send_message(res, 500, "服务器内部错误");
  });

  http_.Options(".*", [](const Request& req, Response& res) {
    res.status = 204;
    if (origin_allowed(req.get_header_value("Origin"))) {
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PATCH, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Range");
      res.set_header("Access-Control-Max-Age", "600");
    }
  });

  // Every /api/ route below runs after the pre-routing check, so a token that
  // resolves to no user here was revoked in between.
  auto user_of = [this](const Request& req) {
    return core_.user_for_token(bearer_token(req)).value_or(std::string());
  };

  http_.Post("/api/auth/login", [this](const Request& req, Response& res) {
    with_body(req, res, [this](const nlohmann::json& body) { return core_.login(body); });
  });
  // The other routes are counted under the names of the client's calls.
  counted_route("GET", "/api/me", "fetchMe", [this, user_of](const Request& req, Response& res) {
    send(res, core_.me(user_of(req)));
  });
  counted_route("GET", "/api/me/tasks", "listTasks",
                [this, user_of](const Request& req, Response& res) {
                  send(res, core_.works(user_of(req), base_url(req)));
                });
  counted_route("POST", "/api/upload/image", "upload",
                [this, user_of](const Request& req, Response& res) {
                  std::optional<UploadedFile> file;
                  if (req.is_multipart_form_data() && req.has_file("file")) {
                    const auto part = req.get_file_value("file");
                    file = UploadedFile{part.filename, part.content_type, part.content};
                  }
                  send(res, core_.upload_image(user_of(req), file));
                });
  counted_route("POST", "/api/generate/brief", "createBrief",
                [this, user_of](const Request& req, Response& res) {
                  with_body(req, res, [&](const nlohmann::json& body) {
                    return core_.create_brief(user_of(req), body);
                  });
                });
  counted_route("PATCH", R"(/api/generate/brief/([^/]+))", "saveBrief",
                [this, user_of](const Request& req, Response& res) {
                  send(res, core_.save_brief(user_of(req), req.matches[1], req.body));
                });
  counted_route("POST", R"(/api/generate/brief/([^/]+)/frame)", "requestFirstFrame",
                [this, user_of](const Request& req, Response& res) {
                  send(res, core_.request_frame(user_of(req), req.matches[1]));
                });
  counted_route("POST", R"(/api/generate/brief/([^/]+)/reset)", "resetToBrief",
                [this, user_of](const Request& req, Response& res) {
                  send(res, core_.reset_to_brief(user_of(req), req.matches[1]));
                });
  counted_route("POST", R"(/api/generate/brief/([^/]+)/video)", "requestVideo",
                [this, user_of](const Request& req, Response& res) {
                  send(res, core_.request_video(user_of(req), req.matches[1]));
                });
  counted_route("GET", R"(/api/tasks/([^/]+))", "fetchTask",
                [this, user_of](const Request& req, Response& res) {
                  send(res, core_.task(user_of(req), req.matches[1], base_url(req)));
                });
  counted_route("GET", R"(/api/tasks/([^/]+)/download)", "fetchDownloadLink",
                [this, user_of](const Request& req, Response& res) {
                  send(res, core_.download_link(user_of(req), req.matches[1], base_url(req)));
                });

  // Media go to image and video elements and the system browser, which send
  // no token; their addresses are unguessable instead.
  http_.Get(kMediaPath, [this](const Request& req, Response& res) {
    send_media(req, res, req.matches[1], req.matches[2]);
  });
}

void Server::counted_route(const std::string& method, const std::string& pattern,
                           const std::string& name, httplib::Server::Handler handler) {
  counted_routes_.push_back({method, std::regex(pattern), name});
  calls_.emplace(name, 0);
  if (method == "GET") {
    http_.Get(pattern, std::move(handler));
  } else if (method == "PATCH") {
    http_.Patch(pattern, std::move(handler));
  } else {
    http_.Post(pattern, std::move(handler));
  }
}

// A request counts once it arrives, whatever it is answered: refused as busy
// (429), for its token, for points, or with a switched-on error page. Tests
// prove with this what a client sent, not what the service accepted.
void Server::count_call(const Request& req) {
  // httplib answers HEAD with the GET route.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const CountedRoute& route : counted_routes_) {
    if (route.method == method && std::regex_match(req.path, route.path)) {
      std::lock_guard lock(mutex_);
      ++calls_[route.name];
      return;
    }
  }
}

void Server::send_media(const Request& req, Response& res, const std::string& media_id,
                        const std::string& name) {
  // httplib applies a Range header to whatever a handler answers, and in this
  // version gets the ends wrong past the end of the file; ranges are answered
  // here instead. The request object is the server's own, not a constant.
  const_cast<Request&>(req).ranges.clear();

  const auto file = core_.media(media_id, name);
  UniqueFd fd(file ? ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    send_message(res, 404, "文件不存在");
    return;
  }
  const bool download = name == "download";
  const std::string link = req.get_param_value("link");
  if (download && !core_.download_allowed(media_id, link, false)) {
    send_message(res, 403, "下载链接已失效, 请重新获取");
    return;
  }

  const auto size = static_cast<std::uint64_t>(info.st_size);
  const ByteRange range = pick_byte_range(req.get_header_value("Range"), size);
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    send_message(res, 416, "请求的范围超出文件大小");
    return;
  }
  // A transfer spends a link once its answer starts, even if it is cut short.
  if (download && req.method != "HEAD" && !core_.download_allowed(media_id, link, true)) {
    send_message(res, 403, "下载链接已失效, 请重新获取");
    return;
  }

  if (!file->download_name.empty()) {
    res.set_header("Content-Disposition", "attachment; filename=\"" + file->download_name + "\"");
  }
  res.set_header("Cache-Control", "private, max-age=3600");
  res.set_header("Accept-Ranges", "bytes");
  std::uint64_t first = 0, length = size;
  if (range.kind == ByteRange::Kind::part) {
    first = range.first;
    length = range.length();
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                        std::to_string(range.last) + "/" + std::to_string(size));
  } else {
    res.status = 200;
  }
  if (length == 0) {
    res.set_content(std::string(), file->content_type);
    return;
  }
  const std::uint64_t cut = download ? options_.cut_transfer_after : 0;
  auto source = std::make_shared<UniqueFd>(std::move(fd));
  // The file is read as the answer goes out, so a large video is never held
  // whole; `offset` counts from the first byte of this answer.
  res.set_content_provider(
      length, file->content_type,
      [source, first, cut](std::size_t offset, std::size_t remaining, httplib::DataSink& sink) {
        // Returning false makes httplib close the connection with the body
        // short of its Content-Length, as a dropped transfer would.
        if (cut > 0 && offset >= cut) return false;
        std::size_t want = std::min<std::size_t>(remaining, kMediaChunkBytes);
        if (cut > 0) want = std::min<std::size_t>(want, cut - offset);
        std::string chunk(want, '\0');
        const ssize_t n =
            ::pread(source->get(), chunk.data(), want, static_cast<off_t>(first + offset));
        if (n <= 0) return false;
        return sink.write(chunk.data(), static_cast<std::size_t>(n));
      });
}

void Server::install_control_routes() {
  auto settings = [this] {
    const GenerationSettings g = core_.generation();
    std::lock_guard lock(mutex_);
    return nlohmann::json{
        {"delay_ms", faults_.delay_ms},       {"delay_path", faults_.delay_path},
        {"error_count", faults_.error_count}, {"error_status", faults_.error_status},
        {"error_path", faults_.error_path},   {"frame_delay_ms", g.frame_delay_ms},
        {"video_delay_ms", g.video_delay_ms}, {"fail_frame", g.fail_frame},
        {"fail_video", g.fail_video},         {"cancel_frame", g.cancel_frame},
        {"cancel_video", g.cancel_video},     {"busy_after", faults_.busy_after},
        {"fail_every", g.fail_every},         {"no_refund", g.no_refund}};
  };
  http_.Get("/_control/faults", [settings](const Request&, Response& res) {
    send(res, Answer{200, settings()});
  });
  http_.Post("/_control/faults", [this, settings](const Request& req, Response& res) {
    const auto parsed = parse_body(req.body, kMaxBriefDepth, "body nests too deep");
    if (!parsed) {
      send_message(res, 400, parsed.error().message);
      return;
    }
    const nlohmann::json& body = *parsed;
    if (!body.is_object()) {
      send_message(res, 400, "body must be a JSON object");
      return;
    }
    try {
      GenerationSettings g = core_.generation();
      g.frame_delay_ms = body.value("frame_delay_ms", g.frame_delay_ms);
      g.video_delay_ms = body.value("video_delay_ms", g.video_delay_ms);
      g.fail_frame = body.value("fail_frame", g.fail_frame);
      g.fail_video = body.value("fail_video", g.fail_video);
      g.cancel_frame = body.value("cancel_frame", g.cancel_frame);
      g.cancel_video = body.value("cancel_video", g.cancel_video);
      g.fail_every = body.value("fail_every", g.fail_every);
      g.no_refund = body.value("no_refund", g.no_refund);
      std::lock_guard lock(mutex_);
      AnswerFaults f = faults_;
      f.delay_ms = body.value("delay_ms", f.delay_ms);
      f.delay_path = body.value("delay_path", f.delay_path);
      f.error_count = body.value("error_count", f.error_count);
      f.error_status = body.value("error_status", f.error_status);
      f.error_path = body.value("error_path", f.error_path);
      f.busy_after = body.value("busy_after", f.busy_after);
      faults_ = f;
      core_.set_generation(g);
    } catch (const nlohmann::json::exception& e) {
      send_message(res, 400, e.what());
      return;
    }
    send(res, Answer{200, settings()});
  });
  http_.Post("/_control/reset", [this, settings](const Request&, Response& res) {
    {
      std::lock_guard lock(mutex_);
      faults_ = options_.faults;
      for (auto& entry : calls_) entry.second = 0;
    }
    core_.set_generation(initial_generation_);
    core_.restart_step_count();
    send(res, Answer{200, settings()});
  });
  http_.Get("/_control/calls", [this](const Request&, Response& res) {
    nlohmann::json counts = nlohmann::json::object();
    {
      std::lock_guard lock(mutex_);
      for (const auto& [name, count] : calls_) counts[name] = count;
    }
    send(res, Answer{200, std::move(counts)});
  });
  http_.Post(R"(/_control/tasks/([^/]+))", [this](const Request& req, Response& res) {
    with_body(req, res,
              [&](const nlohmann::json& body) { return core_.force_status(req.matches[1], body); });
  });
  http_.Post("/_control/revoke", [this](const Request& req, Response& res) {
    with_body(req, res, [this](const nlohmann::json& body) { return core_.revoke_sessions(body); });
  });
  http_.Post(R"(/_control/users/([^/]+))", [this](const Request& req, Response& res) {
    with_body(req, res,
              [&](const nlohmann::json& body) { return core_.set_points(req.matches[1], body); });
  });
}

}  // namespace talvorin::devservice
