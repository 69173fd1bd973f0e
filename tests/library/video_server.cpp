/*
 * A small HTTP server on the loopback address that lets tests decide how each request is answered.
 * One thread accepts connections and starts a worker for each client; the worker reads a single
 * request, stores it, and passes it to the handler with a Reply to write to. Handlers run on
 * worker threads and can overlap, so state they share needs its own lock. Waiting is done in polls
 * of 20 milliseconds, so that the threads notice stopping_ soon after the destructor sets it.
 * serve_video is a ready answer for handlers that send a whole video, a range of it, or a body cut
 * short.
 */
#include "tests/library/video_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace talvorin::library::testing {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

// Changes ASCII letters only, whatever the locale: 'A' is 0x41, and setting bit 0x20 gives 0x61,
// 'a'.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; });
  return text;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads the request head; none when the client went or the server stops.
std::optional<std::string> read_head(int fd, const std::atomic<bool>& stopping) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd waiting{fd, POLLIN, 0};
    if (stopping) return std::nullopt;
    // A timeout leads back to the check of stopping_. Without it, a client that connects and sends
    // nothing would keep the worker, and so the destructor, waiting.
    if (::poll(&waiting, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

// Expects a head as read_head returns it, with lines ending in CRLF. For "GET /a.mp4 HTTP/1.1" the
// path starts at 4 and runs to the next space. The blank line at the end has no colon and is
// skipped.
SeenRequest parse_request(const std::string& head) {
  SeenRequest request;
  const std::size_t start = head.find(' ') + 1;
  request.path = head.substr(start, head.find(' ', start) - start);
  std::size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Header names are compared without regard to case, as HTTP asks. If a header is repeated, the
    // last one counts.
    if (lower(line.substr(0, colon)) == "range") request.range = value;
    if (lower(line.substr(0, colon)) == "if-range") request.if_range = value;
  }
  return request;
}

}  // namespace

bool Reply::head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    text += name + ": " + value + "\r\n";
    has_length = has_length || lower(name) == "content-length";
  }
  // Error replies get a length of 0 so that the client does not wait for a body. For 200 and 206
  // nothing is added: a handler may leave the length out, and closing the connection then marks
  // the end.
  if (!has_length && status != 200 && status != 206) text += "Content-Length: 0\r\n";
  text += "Connection: close\r\n\r\n";
  return body(text);
}

bool Reply::body(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a write to a closed connection into an error; otherwise SIGPIPE could end the whole test
    // program.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Keeps the connection open without sending, until the client closes it or the server stops. Bytes
// that still arrive are read and dropped, so that a later close can be seen.
void Reply::stall() {
  char byte = 0;
  while (!stopping_) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 20) > 0 && ::recv(fd_, &byte, 1, 0) <= 0) return;
  }
}

VideoServer::VideoServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so bind picks a free one and getsockname writes it back. That
  // lets several servers run at once.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) ||
      ::listen(listen_fd_, 16)) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses listen_fd_ from its first step.
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd waiting{listen_fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] {
        serve(client);
        ::close(client);
      });
    }
  });
}

// The acceptor is joined first, so workers_ can no longer grow while it is walked. The listening
// socket is closed last, when nobody polls it any more. Joining waits for running handlers, so a
// handler has to return once the server stops.
VideoServer::~VideoServer() {
  stopping_ = true;
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
}

void VideoServer::serve(int client) {
  const auto head = read_head(client, stopping_);
  if (!head) return;
  const SeenRequest request = parse_request(*head);
  {
    // The request is stored before the handler runs, so a client that has seen a reply will find
    // its request in requests(). The lock ends before the handler starts, so a stalled reply does
    // not block other clients.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  Reply reply(client, stopping_);
  handler_(request, reply);
  ::shutdown(client, SHUT_WR);
}

std::string VideoServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy made under the lock, as workers may still be adding requests.
std::vector<SeenRequest> VideoServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Accepts only the open form "bytes=N-". For "bytes=500-" the length is 10, and 10 - 7 = 3 digits
// are taken from position 6. "bytes=0-499", "bytes=-500" and "bytes=-" give none, and serve_video
// then sends the whole video.
std::optional<std::uint64_t> range_start(const SeenRequest& request) {
  if (!request.range || !request.range->starts_with("bytes=") || !request.range->ends_with("-")) {
    return std::nullopt;
  }
  const std::string digits = request.range->substr(6, request.range->size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(digits);
}

// The If-Range value is not looked at here; a handler that cares about it must check it before
// calling.
void serve_video(std::string_view video, const SeenRequest& request, Reply& reply,
                 std::optional<std::size_t> cut_at) {
  const auto from = range_start(request);
  if (from && *from >= video.size()) {
    reply.head(416, {{"Content-Range", "bytes */" + std::to_string(video.size())}});
    return;
  }
  const std::size_t first = from ? static_cast<std::size_t>(*from) : 0;
  // The length promises everything up to the end of the video even when cut_at stops the body
  // earlier, so the client can tell that the transfer broke off.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "video/mp4"}, {"Content-Length", std::to_string(video.size() - first)}};
  if (from) {
    // The last position is inclusive: ten bytes read from 4 give "bytes 4-9/10" and a length of 6.
    headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(video.size() - 1) + "/" +
                                              std::to_string(video.size()));
  }
  if (!reply.head(from ? 206 : 200, headers)) return;
  // cut_at counts from the start of the video, not of the range. With 100 bytes, a start of 40 and
  // a cut at 70, bytes 40 to 69 are sent, 30 of the promised 60. A cut at 20 lies before the
  // start, so only the head is sent.
  const std::size_t end = cut_at ? std::max(first, std::min(*cut_at, video.size())) : video.size();
  for (std::size_t at = first; at < end; at += kPiece) {
    if (!reply.body(video.substr(at, std::min(kPiece, end - at)))) return;
  }
}

}  // namespace talvorin::library::testing
