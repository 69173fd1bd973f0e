/*
 * Supplies the loopback peers, certificates and application bundle that the update tests use.
 * TestServer logs requests and leaves the answers to httplib routes, while ConnectProxy and
 * RawPeer work on bare sockets. Those two share one scheme: an acceptor thread polls the listening
 * socket and gives each connection a worker thread, and a stop flag tells both to finish. Their
 * destructors join the acceptor before the workers, because the acceptor is what adds to the
 * worker list, and close the listening socket last.
 */
#include "tests/update_check/feed_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace talvorin::update::testing {
namespace {

void run(const std::string& command) {
  // The command's output is thrown away, so a failure is known by the command line in the
  // exception alone.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

// The zeroed address asks for port 0, which lets the system pick a free one; getsockname then
// reads it back. The socket is bound but not yet listening, and the caller has to close it.
int loopback_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  port = ntohs(address.sin_port);
  return fd;
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a departed client
    // into an error return, where SIGPIPE would end the whole test program.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

const TestCertificates& test_certificates() {
  // Declared before the certificates, so it exists when they are made. Both are static: the
  // openssl commands run once, on first use, and the files stay until the program exits.
  static TempDir dir;
  static const TestCertificates certificates = [] {
    const auto& d = dir.path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Clients match an IP address against the subjectAltName, so the common name alone would not
    // do for 127.0.0.1.
    talvorin::testing::write_text(
        d / "server.ext",
        "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
        "extendedKeyUsage=serverAuth\n");
    run("openssl req -x509" + ec + " -days 2 -subj /CN=TalvorinTestCA -keyout " +
        (d / "ca.key").string() + " -out " + (d / "ca.pem").string());
    run("openssl req" + ec + " -subj /CN=127.0.0.1 -keyout " + (d / "server.key").string() +
        " -out " + (d / "server.csr").string());
    run("openssl x509 -req -days 2 -in " + (d / "server.csr").string() + " -CA " +
        (d / "ca.pem").string() + " -CAkey " + (d / "ca.key").string() +
        " -CAcreateserial -extfile " + (d / "server.ext").string() + " -out " +
        (d / "server.pem").string());
    // Signed by its own key but valid for the same address, so a client refuses it for lack of
    // trust and not for a wrong name.
    run("openssl req -x509" + ec + " -days 2 -subj /CN=127.0.0.1 -addext " +
        "subjectAltName=IP:127.0.0.1 -keyout " + (d / "stray.key").string() + " -out " +
        (d / "stray.pem").string());
    return TestCertificates{d / "ca.pem", d / "server.pem", d / "server.key", d / "stray.pem",
                            d / "stray.key"};
  }();
  return certificates;
}

TempBundle::TempBundle() {
  std::filesystem::create_directories(bundle() / "Contents/MacOS");
  talvorin::testing::write_text(executable(), "#!/bin/sh\n");
  talvorin::testing::write_text(bundle() / "Contents/Info.plist",
                                "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                                "<string>com.talvorin.desktop</string></dict></plist>\n");
}

TestServer::TestServer(Kind kind) : kind_(kind) {
  const auto& certificates = test_certificates();
  switch (kind) {
    case Kind::https:
      server_ =
          std::make_unique<httplib::SSLServer>(certificates.cert.c_str(), certificates.key.c_str());
      break;
    case Kind::https_untrusted:
      server_ = std::make_unique<httplib::SSLServer>(certificates.stray_cert.c_str(),
                                                     certificates.stray_key.c_str());
      break;
    case Kind::http:
      server_ = std::make_unique<httplib::Server>();
      break;
  }
  // Runs before a route is looked up, so requests that end in a 404 are logged too; Unhandled lets
  // routing go on.
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back({request.path, request.target, request.headers});
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

TestServer::~TestServer() {
  if (!thread_.joinable()) return;
  while (!server_->is_running()) std::this_thread::yield();
  // httplib ignores stop() on a server that is not running yet, and the join would then wait for
  // ever; the loop above waits until listening has begun.
  server_->stop();
  thread_.join();
}

void TestServer::start() {
  // Binding happens on the caller's thread, so url() has its port as soon as start() returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ < 0) throw std::runtime_error("cannot bind the test server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

std::string TestServer::url(const std::string& path) const {
  return std::string(kind_ == Kind::http ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Closing the bound socket leaves a port that refuses connections for as long as nothing else
// takes it.
int dead_port() {
  int port = 0;
  ::close(loopback_socket(port));
  return port;
}

ConnectProxy::ConnectProxy() {
  listen_fd_ = loopback_socket(port_);
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("cannot listen");
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::accept_loop() {
  while (!stop_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    // The 50 millisecond limit bounds how long a stop request goes unnoticed while no client
    // comes.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, client] {
      relay(client);
      ::close(client);
    });
  }
}

void ConnectProxy::relay(int client) {
  std::string request;
  char byte = 0;
  while (request.find("\r\n\r\n") == std::string::npos) {
    // Reads single bytes so that nothing after the blank line is taken; what follows belongs to
    // the tunnel.
    if (::recv(client, &byte, 1, 0) != 1) return;
    request += byte;
  }
  const size_t start = request.find(' ') + 1;
  const std::string target = request.substr(start, request.find(' ', start) - start);
  {
    // Recorded before the connection is tried, so a target answered with 502 counts as well.
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  const size_t colon = target.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!request.starts_with("CONNECT ") ||
      ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &address.sin_addr) != 1 ||
      ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    send_all(client, refusal.data(), refusal.size());
    ::close(upstream);
    return;
  }
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  send_all(client, established.data(), established.size());
  pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buffer[16384];
  while (!stop_) {
    if (::poll(ends, 2, 50) <= 0) continue;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      // A hang-up or an error is read like data, so that recv reports the end.
      if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t received = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
      // What comes from one end goes to the other, at index 1 - i. A close or a failure on either
      // side ends both directions.
      open = received > 0 && send_all(ends[1 - i].fd, buffer, static_cast<size_t>(received));
    }
    if (!open) break;
  }
  ::close(upstream);
}

RawPeer::RawPeer(Answer answer) : answer_(std::move(answer)) {
  listen_fd_ = loopback_socket(port_);
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("cannot listen");
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd waiting{listen_fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] {
        std::string head;
        char byte = 0;
        // The request is read up to its blank line and dropped. If the client leaves earlier, the
        // answer still runs and finds out when it sends.
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &byte, 1, 0) == 1) {
          head += byte;
        }
        answer_(client, stop_);
        ::close(client);
      });
    }
  });
}

RawPeer::~RawPeer() {
  stop_ = true;
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
}

bool RawPeer::send_text(int fd, const std::string& bytes) {
  return send_all(fd, bytes.data(), bytes.size());
}

// Returning would let the worker close the connection, so silence means waiting here until the
// peer stops.
void RawPeer::stay_silent(int, const std::atomic<bool>& stopping) {
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void RawPeer::drip(int fd, const std::atomic<bool>& stopping, const std::string& start) {
  if (!send_text(fd, start)) return;
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // At most 30 bytes, so about 30 seconds. The short sleeps notice `stopping` quickly, and `next`
  // advances by whole seconds from its last value, so delays do not add up.
  for (int sent = 0; sent < 30 && !stopping;) {
    if (std::chrono::steady_clock::now() >= next) {
      if (!send_text(fd, "x")) return;
      ++sent;
      next += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace talvorin::update::testing
