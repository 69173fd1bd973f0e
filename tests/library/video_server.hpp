#pragma once
// A loopback HTTP/1.1 server for the download tests. Each connection carries
// one request, answered by the test's handler with bytes of its choosing: a
// body cut half-way, a Range ignored or answered from the wrong place, a body
// that goes silent. (cpp-httplib answers Range requests by itself, which is
// what these tests must be able to get wrong.)

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace talvorin::library::testing {

struct SeenRequest {
  std::string path;
  std::optional<std::string> range;  // the Range header, as sent
  std::optional<std::string> if_range{};
  // If-Range is looked at where a test asks for it.
  bool operator==(const SeenRequest& other) const {
    return path == other.path && range == other.range;
  }
};

class Reply {
 public:
  Reply(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // The status line and headers; "Connection: close" is added.
  bool head(int status, const std::vector<std::pair<std::string, std::string>>& headers = {});
  // False once the client has gone.
  bool body(std::string_view bytes);
  // Sends nothing more and holds the connection until the client leaves or
  // the server stops.
  void stall();

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

using Handler = std::function<void(const SeenRequest& request, Reply& reply)>;

class VideoServer {
 public:
  explicit VideoServer(Handler handler);
  ~VideoServer();
  VideoServer(const VideoServer&) = delete;
  VideoServer& operator=(const VideoServer&) = delete;

  std::string url(const std::string& path) const;
  std::vector<SeenRequest> requests() const;

 private:
  void serve(int client);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> requests_;
};

// N of a "bytes=N-" Range header.
std::optional<std::uint64_t> range_start(const SeenRequest& request);

// Answers as a plain file server does: 206 with its Content-Range for
// "bytes=N-", else 200. With `cut_at`, the connection closes once the body
// has reached that byte of the video.
void serve_video(std::string_view video, const SeenRequest& request, Reply& reply,
                 std::optional<std::size_t> cut_at = std::nullopt);

}  // namespace talvorin::library::testing
