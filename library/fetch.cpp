/*
 * Runs one HTTP GET on the calling thread by driving a libcurl easy handle through the multi
 * interface. While fetch loops, libcurl calls on_header_line, which gathers the latest response's
 * fields in the shared Transfer, and on_body_piece, which hands over that head before the first
 * bytes and then the bytes themselves. Both the loop and the body callback watch the stop token.
 * The callbacks leave their verdict in Transfer's flags, and fetch reads those before libcurl's
 * own result code to choose the FetchEnd.
 */
#include "library/fetch.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "support/curl_handles.hpp"

namespace talvorin::library {
namespace {

// Large reads keep the number of writes and progress events low.
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr long kMaxRedirects = 10;

// Accepts digits alone: an empty text, a sign, a blank or a number past 64 bits gives none rather
// than a partial value.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. The largest value
    // ends in ...1615: with ...161 read so far, a 5 still fits, while for a 6 the bound drops to
    // ...160 and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Folds ASCII letters only, so the outcome does not depend on the process locale.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
           };
           return lower(x) == lower(y);
         });
}

// The SHA-256 of a Repr-Digest ("sha-256=:<base64>:") or Digest
// ("SHA-256=<base64>") field, as lower-case hex.
std::optional<std::string> sha256_of_digest_field(std::string_view value) {
  for (std::string_view rest = value; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    // Cuts the item off before it is looked at, so the `continue` below cannot loop on the same
    // item. Without a comma the rest becomes empty and the loop ends after this item.
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    const std::size_t equals = item.find('=');
    // Other algorithms are passed over: in "sha-512=...,sha-256=..." the second item is the one
    // decoded.
    if (equals == std::string_view::npos ||
        !same_ignoring_case(item.substr(0, equals), "sha-256")) {
      continue;
    }
    std::string_view encoded = trim(item.substr(equals + 1));
    if (encoded.size() >= 2 && encoded.front() == ':' && encoded.back() == ':') {
      encoded = encoded.substr(1, encoded.size() - 2);
    }
    // 32 bytes fill eleven base64 groups of four, so a SHA-256 takes 44 characters, the last being
    // padding. A sha-256 item of another length ends the search with none.
    if (encoded.size() != 44) return std::nullopt;
    unsigned char bytes[33];
    // EVP_DecodeBlock counts the padding as a zero byte and so reports 33 bytes, not 32. The
    // buffer needs that extra byte, which the hex loop leaves out.
    if (EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(encoded.data()), 44) != 33) {
      return std::nullopt;
    }
    std::string hex;
    for (int i = 0; i < 32; ++i) {
      hex += "0123456789abcdef"[bytes[i] >> 4];
      hex += "0123456789abcdef"[bytes[i] & 15];
    }
    return hex;
  }
  return std::nullopt;
}

// Nothing may throw through libcurl's C frames: the callbacks only set plain
// fields and call the caller's functions inside a try block.
struct Transfer {
  // Borrowed from fetch's arguments, which outlive the transfer because fetch does not return
  // before it is over.
  const FetchRequest* request;
  const std::function<bool(const FetchHead&)>* on_head;
  const std::function<bool(std::span<const std::uint8_t>)>* on_body;
  FetchHead head;
  bool head_complete = false;  // the latest response's header lines reached their end
  bool head_delivered = false;
  bool declined = false;
  bool stopped = false;

  // Calls on_head at most once and afterwards repeats its answer, so both the body callback and
  // the end of fetch may call it freely. An exception counts as a refusal.
  bool deliver_head() {
    if (head_delivered) return !declined;
    head_delivered = true;
    try {
      declined = !(*on_head)(head);
    } catch (...) {
      declined = true;
    }
    return !declined;
  }
};

// libcurl calls this once per complete header line, for every response in a redirect chain. It
// must return the full line length, as another value makes libcurl abort the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response: a redirect's or an interim one's head is forgotten.
    transfer.head = FetchHead{};
    transfer.head_complete = false;
    // The min keeps substr in range when the line has no blank, where find gives npos. "HTTP/1.1
    // 206 Partial Content" leaves "206 Partial Content", and the cut at the next blank gives 206;
    // an unreadable status becomes 0.
    const std::string_view rest = trim(line.substr(std::min(line.find(' '), line.size())));
    transfer.head.status = parse_count(rest.substr(0, rest.find(' '))).value_or(0);
  } else if (line == "\r\n" || line == "\n") {
    transfer.head_complete = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (same_ignoring_case(name, "content-length")) {
      transfer.head.content_length = parse_count(value);
    } else if (same_ignoring_case(name, "content-range")) {
      transfer.head.content_range = std::string(value);
    } else if (same_ignoring_case(name, "etag")) {
      // A weak tag may not stand in an If-Range.
      if (!value.starts_with("W/")) transfer.head.etag = std::string(value);
    } else if (same_ignoring_case(name, "last-modified")) {
      transfer.head.last_modified = std::string(value);
    } else if (same_ignoring_case(name, "repr-digest") || same_ignoring_case(name, "digest")) {
      // A field that yields no digest leaves one found earlier in the same head in place.
      if (auto digest = sha256_of_digest_field(value)) transfer.head.sha256 = std::move(digest);
    }
  }
  return line.size();
}

// Returning anything but the piece's length makes libcurl end the transfer with a write error.
// That error looks the same for a stop and a refusal, so the flag set beforehand is what tells
// fetch which it was.
size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Checked per piece because a single curl_multi_perform can deliver many of them before fetch's
  // loop looks at the token again.
  if (transfer.request->stop.stop_requested()) {
    transfer.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!transfer.deliver_head()) return CURL_WRITEFUNC_ERROR;
  try {
    if ((*transfer.on_body)({reinterpret_cast<const std::uint8_t*>(data), length})) return length;
  } catch (...) {
  }
  // Reached both when on_body returned false and when it threw.
  transfer.declined = true;
  return CURL_WRITEFUNC_ERROR;
}

// The easy handle leaves the multi handle before either goes.
struct Session {
  curl::Multi multi{curl_multi_init()};
  curl::Easy easy{curl_easy_init()};
  bool added = false;
  ~Session() {
    if (added) curl_multi_remove_handle(multi.get(), easy.get());
  }
};

}  // namespace

// Returns none for anything malformed or contradictory, so a caller that gets a range can rely on
// first <= last < total wherever those are set.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (value.size() < 6 || !same_ignoring_case(value.substr(0, 6), "bytes ")) return std::nullopt;
  value = trim(value.substr(6));
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = value.substr(0, slash);
  const std::string_view total = value.substr(slash + 1);
  ContentRange range;
  if (total != "*") {
    range.total = parse_count(total);
    if (!range.total) return std::nullopt;
  }
  if (span == "*") return range.total ? std::optional(range) : std::nullopt;
  const size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  range.first = parse_count(span.substr(0, dash));
  range.last = parse_count(span.substr(dash + 1));
  // `last` is inclusive: 0-999/1000 is the whole file, while 0-1000/1000 reaches one byte past the
  // end and is refused.
  if (!range.first || !range.last || *range.last < *range.first ||
      (range.total && *range.last >= *range.total)) {
    return std::nullopt;
  }
  return range;
}

// Blocks until the transfer ends, and both callbacks run on this thread from inside
// curl_multi_perform.
Fetched fetch(const FetchRequest& request, const std::function<bool(const FetchHead&)>& on_head,
              const std::function<bool(std::span<const std::uint8_t>)>& on_body) {
  curl::init_once();
  // Starts out as FetchEnd::broken, so the early returns below that set only `problem` report a
  // broken attempt.
  Fetched fetched;
  if (request.stop.stop_requested()) {
    fetched.end = FetchEnd::stopped;
    return fetched;
  }
  Session session;
  if (!session.multi || !session.easy) {
    fetched.problem = "could not create an HTTP client";
    return fetched;
  }
  Transfer transfer{&request, &on_head, &on_body, {}};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* easy = session.easy.get();
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl::web_get_only(easy, request.allow_http, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 is the value that makes libcurl match the certificate against the host name; the option
  // above checks its chain.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_bundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_bundle.c_str());
  if (!request.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  // A `from` of 500 gives "500-", which libcurl sends as "Range: bytes=500-": everything from that
  // offset on.
  const std::string range = request.from ? std::to_string(*request.from) + "-" : std::string();
  if (request.from) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  // libcurl keeps a pointer to this list instead of copying it, so it has to live through the
  // whole transfer. The header text itself is copied by curl_slist_append, so the temporary string
  // may go.
  const curl::Slist extra_headers(
      request.from && !request.if_range.empty()
          ? curl_slist_append(nullptr, ("If-Range: " + request.if_range).c_str())
          : nullptr);
  if (extra_headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, extra_headers.get());
  // At least 1, because 0 would select libcurl's own default of 300 seconds.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, request.connect_timeout.count())));
  // Together these two end the transfer with a timeout once the speed stays below 1 byte per
  // second for stall_time, which is reported as broken.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_time.count()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  CURLM* multi = session.multi.get();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    fetched.problem = "could not start the HTTP transfer";
    return fetched;
  }
  session.added = true;
  // Declared after the session, so it is gone before the handles are.
  std::stop_callback wake(request.stop, [multi] { curl_multi_wakeup(multi); });

  CURLcode result = CURLE_OK;
  for (int running = 1;;) {
    // Looked at on every turn. A stop that arrives after this check is not lost either:
    // curl_multi_wakeup makes the next curl_multi_poll return at once, which leads back here.
    if (request.stop.stop_requested()) {
      transfer.stopped = true;
      break;
    }
    CURLMcode code = curl_multi_perform(multi, &running);
    // No running handle means the transfer is over, well or badly. curl_multi_perform's own code
    // does not say which; the transfer's result comes only in the CURLMSG_DONE message.
    if (code == CURLM_OK && running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    // Waits for socket activity or a wakeup, for at most a second, so the loop does not spin.
    if (code == CURLM_OK) code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (code != CURLM_OK) {
      fetched.problem = curl_multi_strerror(code);
      return fetched;
    }
  }

  // The flags go first, because a stop or refusal in a callback also leaves a write error in
  // `result`, which would otherwise be reported as a broken connection.
  if (transfer.stopped) {
    fetched.end = FetchEnd::stopped;
    return fetched;
  }
  if (transfer.declined) {
    fetched.end = FetchEnd::declined;
    fetched.head = transfer.head;
    return fetched;
  }
  if (result == CURLE_OK) {
    // A response without a body reaches its end without a write.
    if (!transfer.deliver_head()) {
      fetched.end = FetchEnd::declined;
    } else {
      fetched.end = FetchEnd::whole;
    }
    fetched.head = transfer.head;
    return fetched;
  }
  // A final response whose body broke off still had its head: the caller
  // learns what the server said before the connection went.
  const bool redirecting = transfer.head.status >= 300 && transfer.head.status <= 399;
  // Leaves out a head cut off midway, a redirect's head and interim 1xx ones, none of which
  // describe the video itself.
  if (transfer.head_complete && !redirecting && transfer.head.status >= 200) {
    fetched.head = transfer.head;
    transfer.deliver_head();
  }
  // The buffer holds libcurl's more specific text when it wrote one; the general text for the code
  // stands in otherwise.
  fetched.problem = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(result);
  // Every other error code keeps the default end, broken.
  if (result == CURLE_UNSUPPORTED_PROTOCOL) fetched.end = FetchEnd::unsupported_link;
  if (result == CURLE_TOO_MANY_REDIRECTS) fetched.end = FetchEnd::too_many_redirects;
  return fetched;
}

}  // namespace talvorin::library
