#pragma once
// Real servers on loopback for the updater tests: an HTTPS (or plain HTTP) server
// whose certificate comes from a certificate authority made for this test run, and
// a small CONNECT proxy.

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"

namespace talvorin::update::testing {

using talvorin::testing::TempDir;

struct TestCertificates {
  std::filesystem::path ca;          // the authority the updater is told to trust
  std::filesystem::path cert, key;   // for 127.0.0.1 and localhost, signed by `ca`
  std::filesystem::path stray_cert;  // self-signed for 127.0.0.1, trusted by nobody
  std::filesystem::path stray_key;
};

// Made once per test process with the openssl command.
const TestCertificates& test_certificates();

// An application bundle in a temporary directory, as an installation lays it out.
class TempBundle {
 public:
  TempBundle();
  std::filesystem::path bundle() const { return dir_.path() / "Talvorin.app"; }
  std::filesystem::path executable() const { return bundle() / "Contents/MacOS/talvorin"; }

 private:
  TempDir dir_;
};

struct SeenRequest {
  std::string path;
  std::string target;  // as sent, before percent-decoding
  httplib::Headers headers;
};

class TestServer {
 public:
  enum class Kind { https, https_untrusted, http };
  explicit TestServer(Kind kind = Kind::https);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Register handlers before start().
  httplib::Server& routes() { return *server_; }
  void start();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<SeenRequest> requests() const;

 private:
  Kind kind_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
};

// A port on loopback on which nothing listens.
int dead_port();

// Answers CONNECT requests by relaying bytes to the named host and port.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() const;  // "host:port" of each CONNECT, in order

 private:
  void accept_loop();
  void relay(int client);

  int listen_fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> targets_;
};

// A plain TCP peer on loopback that reads each request head and then answers
// with raw bytes of its own: `answer` runs per connection on its own thread
// and should return once `stopping` is true.
class RawPeer {
 public:
  using Answer = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  explicit RawPeer(Answer answer);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

  // Sends all of `bytes`; false once the other end has gone.
  static bool send_text(int fd, const std::string& bytes);
  // Never answers: holds the connection open until the peer stops.
  static void stay_silent(int fd, const std::atomic<bool>& stopping);
  // Sends `start`, then one byte a second for 30 seconds, or until the peer stops
  // or the other end goes: a limit that fails to cut it ends in a broken transfer.
  static void drip(int fd, const std::atomic<bool>& stopping, const std::string& start);

 private:
  Answer answer_;
  int listen_fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace talvorin::update::testing
