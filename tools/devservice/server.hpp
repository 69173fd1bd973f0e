#pragma once
// The HTTP face of the stand-in: the API routes, cross-origin grants for the
// app and local browser pages, the media addresses, and a loopback-only
// control surface through which tests switch faults on.

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/result.hpp"
#include "tools/devservice/busy_gate.hpp"
#include "tools/devservice/core.hpp"

namespace talvorin::devservice {

// Faults of the answers themselves, applied to API paths before routing.
struct AnswerFaults {
  int delay_ms = 0;
  std::string delay_path;  // prefix of the paths slowed down; empty: every API path
  int error_count = 0;     // this many answers fail with `error_status` and an HTML page
  int error_status = 500;
  std::string error_path;  // prefix of the paths that fail; empty: every API path
  // More API requests than this at once are answered 429; 0: no limit.
  int busy_after = 0;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // Origin that media addresses start with; empty: the Host the request came to.
  std::string public_url;
  bool control = true;
  AnswerFaults faults;
  // Download answers drop their connection after this many bytes of body; 0: never.
  std::uint64_t cut_transfer_after = 0;
};

class Server {
 public:
  Server(Core& core, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds and starts serving on a thread of its own; answers the bound port.
  Result<int> start();
  void stop();

 private:
  void install_routes();
  void install_control_routes();
  // Registers an API route whose requests /_control/calls counts under `name`.
  void counted_route(const std::string& method, const std::string& pattern, const std::string& name,
                     httplib::Server::Handler handler);
  void count_call(const httplib::Request& req);
  std::string base_url(const httplib::Request& req) const;
  void send_media(const httplib::Request& req, httplib::Response& res, const std::string& media_id,
                  const std::string& name);
  // Waits, unless the server stops first.
  void pause(int milliseconds);

  Core& core_;
  ServerOptions options_;
  GenerationSettings initial_generation_;
  httplib::Server http_;
  std::thread listener_;
  int port_ = 0;

  std::mutex mutex_;
  std::condition_variable stopping_signal_;
  bool stopping_ = false;
  AnswerFaults faults_;
  BusyGate busy_;

  struct CountedRoute {
    std::string method;
    std::regex path;
    std::string name;
  };
  std::vector<CountedRoute> counted_routes_;                 // fixed once the routes are installed
  std::map<std::string, std::uint64_t, std::less<>> calls_;  // under mutex_
};

}  // namespace talvorin::devservice
