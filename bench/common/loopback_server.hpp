#pragma once
// A loopback HTTP server in a child process that serves one file with a plain
// GET, so that neither its CPU time nor its memory counts as the client's. It
// dies with this process. Construct it before this process starts any thread:
// it forks.

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>

#include "bench/common/measure.hpp"
#include "support/unique_fd.hpp"

namespace talvorin::bench {

class LoopbackServer {
 public:
  // Serves `file` at `path`, e.g. "/update.tar.gz".
  LoopbackServer(const std::filesystem::path& file, const std::string& path) {
    const talvorin::UniqueFd served(::open(file.c_str(), O_RDONLY));
    check(served.valid(), "opening " + file.string());
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
    int ports[2];
    check(::pipe(ports) == 0, "pipe");
    talvorin::UniqueFd read_end(ports[0]), write_end(ports[1]);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::_exit(serve(served.get(), size, path, write_end.get()));
    }
    int port = 0;
    check(::read(read_end.get(), &port, sizeof port) == sizeof port && port > 0,
          "starting the loopback server");
    url_ = "http://127.0.0.1:" + std::to_string(port) + path;
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  const std::string& url() const { return url_; }

 private:
  static int serve(int fd, std::size_t size, const std::string& path, int port_fd) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return 1;
    const auto* data = static_cast<const char*>(mapped);
    httplib::Server server;
    server.Get(path, [&](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(
          size, "application/octet-stream",
          [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(data + offset, std::min(length, std::size_t{1} << 20));
          });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0 || ::write(port_fd, &port, sizeof port) != sizeof port) return 1;
    return server.listen_after_bind() ? 0 : 1;
  }

  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace talvorin::bench
