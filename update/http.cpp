/*
 * Runs one GET through libcurl and turns its callbacks and result codes into a head, body pieces
 * and readable errors. http_get checks the headers, picks a proxy and hands libcurl two objects on
 * its own stack: Transfer, which on_header_line and on_body fill, and Watch, which
 * on_transfer_info asks whether to go on. These callbacks run inside curl_easy_perform. The head
 * is gathered line by line, starts afresh with every status line, and reaches the caller with the
 * first body piece or after the transfer. The flags left in both objects then decide which result
 * or message is returned.
 */
#include "update/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "support/curl_handles.hpp"

namespace talvorin::update {
namespace {

// A long because curl_easy_setopt is variadic and reads this option as one.
constexpr long kReceiveBufferBytes = 512 * 1024;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61); no byte other than an ASCII letter lands in
  // a-z this way.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             // The range test comes first because the bit alone would also turn '[' (0x5B) into
             // '{' (0x7B).
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
           };
           return lower(x) == lower(y);
         });
}

// The lower-case name wins. A variable that is set but empty counts as unset, so the other
// spelling still gets its turn.
std::string env_either_case(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// Empty when the URL does not parse; choose_proxy then has only the all_proxy variables left to
// ask.
std::string scheme_of(const std::string& url) {
  curl::Url parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return {};
  // curl_url_get allocates the text and leaves freeing it to the caller, so it gets an owner
  // before it is copied.
  curl::Text scheme(raw);
  return scheme.get();
}

struct ProxyChoice {
  std::string proxy;    // empty: connect directly
  std::string noproxy;  // hosts that bypass `proxy`
};

// libcurl's own lookup skips upper-case HTTP_PROXY, so the proxy is resolved here
// for every variable in both cases and handed to libcurl explicitly.
ProxyChoice choose_proxy(const HttpRequest& request) {
  // A proxy given in the request settles the matter: no environment variable is read, not even
  // no_proxy.
  if (request.proxy) return {*request.proxy, ""};
  // Chosen once, from the scheme of the first URL, and kept for the whole transfer including its
  // redirects.
  const std::string scheme = scheme_of(request.url);
  std::string proxy;
  if (scheme == "https") proxy = env_either_case("https_proxy", "HTTPS_PROXY");
  if (scheme == "http") proxy = env_either_case("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) proxy = env_either_case("all_proxy", "ALL_PROXY");
  return {proxy, env_either_case("no_proxy", "NO_PROXY")};
}

// What the header and body callbacks share during one http_get. The two function pointers refer to
// the caller's callbacks and do not own them. head_delivered is not reset by a new status line,
// unlike the fields that describe the latest response.
struct Transfer {
  const std::function<bool(const HttpResponseHead&)>* on_head;
  const std::function<bool(std::span<const std::uint8_t>)>* on_chunk;
  HttpResponseHead head;
  std::string server_reason;
  std::string location;  // of the latest response, for a refused redirect
  bool head_delivered = false;
  bool stopped = false;
  bool head_complete = false;  // the latest response's headers reached their blank line

  // Safe to call for every body piece: only the first call reaches on_head, later ones just return
  // true. The flag is set before the callback runs, so a head that was refused is not offered
  // again either.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    const std::string_view standard = standard_reason_phrase(head.status);
    // HTTP/2 carries no reason text, so a plain 200 still reads "OK"; the server's wording is used
    // only for a status outside the table.
    head.reason = standard.empty() ? server_reason : std::string(standard);
    return (*on_head)(head);
  }
};

// The result is a view into the same characters and lives only as long as they do. CR and LF are
// cut at the back only, where a header line carries its ending.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// libcurl calls this once per complete header line, the status line and the closing blank line
// included; the data is not null-terminated.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx): forget the previous one.
    transfer.head = HttpResponseHead{};
    transfer.server_reason.clear();
    transfer.location.clear();
    transfer.head_complete = false;
    // Without a space, find gives npos, and substr would throw on it; the min turns that into an
    // empty rest and status 0. "HTTP/1.1 404 Not Found" leaves "404 Not Found", which splits into
    // 404 and "Not Found".
    const std::string_view rest = trim(line.substr(std::min(line.find(' '), line.size())));
    const size_t space = rest.find(' ');
    // strtol needs terminated text, hence the copy; text that is not a number gives 0.
    transfer.head.status = std::strtol(std::string(rest.substr(0, space)).c_str(), nullptr, 10);
    if (space != std::string_view::npos) transfer.server_reason = trim(rest.substr(space + 1));
  } else if (line == "\r\n" || line == "\n") {
    transfer.head_complete = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    // A repeated header overwrites the earlier value, so the last one counts.
    if (equals_ignoring_case(line.substr(0, colon), "content-length")) {
      transfer.head.content_length = std::string(trim(line.substr(colon + 1)));
    }
    if (equals_ignoring_case(line.substr(0, colon), "location")) {
      transfer.location = std::string(trim(line.substr(colon + 1)));
    }
  }
  transfer.head.raw_headers.append(line);
  // Any other count would make libcurl abort the transfer with a write error.
  return line.size();
}

// The first piece delivers the head, so on_head sees it before on_chunk sees any data. If on_head
// refuses, on_chunk is not called at all.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer.deliver_head() ||
      !(*transfer.on_chunk)({reinterpret_cast<const std::uint8_t*>(data), length})) {
    // libcurl reports this as a write error; the flag lets http_get tell the caller's wish to stop
    // from a real failure.
    transfer.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Picks the largest unit that divides evenly: 120000 ms gives "2 minutes", 61000 ms "61 seconds",
// 1500 ms "1500 milliseconds". Zero is kept out of the minutes and reads "0 seconds".
std::string duration_text(std::chrono::milliseconds span) {
  const auto count = [](std::int64_t amount, const char* unit) {
    return std::to_string(amount) + " " + unit + (amount == 1 ? "" : "s");
  };
  const std::int64_t ms = span.count();
  if (ms > 0 && ms % 60'000 == 0) return count(ms / 60'000, "minute");
  if (ms % 1000 == 0) return count(ms / 1000, "second");
  return count(ms, "millisecond");
}

// Replaces the first occurrence of each {name}; a name the text does not hold is skipped.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string filled(text);
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{" + std::string(name) + "}";
    if (const size_t at = filled.find(placeholder); at != std::string::npos) {
      filled.replace(at, placeholder.size(), value);
    }
  }
  return filled;
}

// The stop token and the time limits, checked each time libcurl reports progress.
// Only plain numbers are kept here: nothing may throw through libcurl's C frames,
// so the message is written after the transfer.
struct Watch {
  enum class Limit { none, deadline, rate };

  const HttpRequest* request;
  // The clock starts when http_get builds the Watch, so name lookup, connecting and redirects
  // count towards both limits. A steady clock is not moved by changes of the system time.
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  Limit hit = Limit::none;
  std::uint64_t average = 0;        // bytes per second, when the rate was too low
  std::chrono::seconds elapsed{0};  // when the rate was too low

  // A requested stop leaves `hit` at none, which is how http_get later tells it from a limit. The
  // deadline is tested before the rate, so it names the cause when both have failed.
  bool should_end(std::uint64_t received) {
    if (request->stop.stop_requested()) return true;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    if (request->deadline && since >= *request->deadline) {
      hit = Limit::deadline;
      return true;
    }
    const auto& minimum = request->minimum_rate;
    if (!minimum || since < minimum->after) return false;
    // Compared without dividing, so that no rounding lets a drip pass.
    const auto ms = static_cast<std::uint64_t>(since.count());
    // With a minimum of 1000 and 60000 bytes after 61 s, 60000000 is below 61000000 and the
    // transfer ends; the average reported is 983.
    if (received * 1000 >= minimum->bytes_per_second * ms) return false;
    hit = Limit::rate;
    // ms cannot be 0 here: the right side above would be 0 too, and the test would have returned.
    average = received * 1000 / ms;
    elapsed = std::chrono::duration_cast<std::chrono::seconds>(since);
    return true;
  }

  // Call only when `hit` is not none: each branch reads an optional of the request that is known
  // to be set only because that limit was hit.
  std::string message() const {
    if (hit == Limit::deadline) {
      return fill(kDeadlinePassed, {{"limit", duration_text(*request->deadline)}});
    }
    return fill(kRateTooLow,
                {{"average", std::to_string(average)},
                 {"elapsed", duration_text(elapsed)},
                 {"minimum", std::to_string(request->minimum_rate->bytes_per_second)}});
  }
};

// The second count is the body bytes received so far. A non-zero return makes curl_easy_perform
// end with CURLE_ABORTED_BY_CALLBACK.
int on_transfer_info(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  return static_cast<Watch*>(user)->should_end(static_cast<std::uint64_t>(received)) ? 1 : 0;
}

}  // namespace

std::string updater_user_agent() {
  return std::string(kUpdaterName) + "/" + std::string(kUpdaterVersion);
}

Result<void> validate_headers(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // all_of is true for an empty range, so the empty name needs its own test.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return is_token_char(static_cast<unsigned char>(c));
        })) {
      return fail("invalid HTTP header name: \"" + name + "\"");
    }
    if (std::any_of(value.begin(), value.end(), [](char c) {
          const auto byte = static_cast<unsigned char>(c);
          // The cast matters where char is signed: a byte from 0x80 up would be negative and count
          // as a control character. A CR or LF let through would end the header line early.
          return (byte < 0x20 && byte != '\t') || byte == 0x7F;
        })) {
      return fail("invalid HTTP header value for \"" + name + "\"");
    }
  }
  return {};
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return equals_ignoring_case(header.first, name); });
}

Result<HttpResponseHead> http_get(
    const HttpRequest& request, const std::function<bool(const HttpResponseHead&)>& on_head,
    const std::function<bool(std::span<const std::uint8_t>)>& on_chunk) {
  // Checked before any libcurl work, so a bad header fails the call without a connection being
  // made.
  if (auto valid = validate_headers(request.headers); !valid) return valid.error();
  curl::init_once();
  curl::Easy curl(curl_easy_init());
  if (!curl) return fail("failed to create an HTTP client");

  curl::Slist header_list;
  auto add_header = [&](const std::string& name, const std::string& value) -> bool {
    // libcurl sends "Name;" as a header with an empty value; "Name:" would remove it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // Returns the list's head, the same pointer as before unless the list was empty, or null with
    // the old list untouched. The owner must let go before the reset, or it would free the list it
    // is about to hold.
    curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
    if (head == nullptr) return false;
    header_list.release();
    header_list.reset(head);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!add_header(name, value)) return fail("out of memory building the request headers");
  }
  if (!request.default_accept.empty() && !has_header(request.headers, "Accept")) {
    if (!add_header("Accept", request.default_accept)) {
      return fail("out of memory building the request headers");
    }
  }

  const ProxyChoice proxy = choose_proxy(request);
  const std::string user_agent = updater_user_agent();
  // Filled by position, so these values must follow the order of Transfer's fields.
  Transfer transfer{&on_head, &on_chunk, {}, {}, {}, false, false, false};
  Watch watch{.request = &request};
  // libcurl copies option strings but keeps bare pointers to this buffer, the header list and the
  // callback data; they must outlive curl_easy_perform.
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Security-critical: an https feed or download may not be redirected to
  // plain HTTP, where anyone on the way could answer.
  curl::web_get_only(handle, request.allow_http, 10);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host; the option above checks its chain.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_bundle.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, request.ca_bundle.c_str());
    // An https proxy has its own trust setting, which CURLOPT_CAINFO does not touch.
    curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, request.ca_bundle.c_str());
  }
  // Set even when empty, which tells libcurl to use no proxy instead of searching the environment
  // itself.
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, proxy.noproxy.c_str());
  // Otherwise a proxy's answer to CONNECT would reach on_header_line and pass for a response.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.timeout) {
    // libcurl reads 0 as "no limit"; a zero limit means "fail at once" here.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, request.timeout->count())));
  }
  // The floor of 1 is needed here as well: libcurl reads 0 as its own default connect timeout.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, request.connect_timeout.count())));
  // At 1 byte per second this catches a stalled transfer; a slow trickle is left to minimum_rate.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(request.low_speed_time.count()));
  // libcurl asks this at least once a second, also while nothing arrives; it
  // keeps the stop token, `deadline` and `minimum_rate`.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  // Large reads: an update archive arrives in a few hundred pieces rather than
  // thousands, and each piece is one progress report.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(handle);
  // Must come first: the code is an error here too, yet a stop asked for by a callback counts as
  // success.
  if (transfer.stopped) return transfer.head;
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.hit == Watch::Limit::none) {
    return fail(std::string(kTransferStopped));
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL && !request.allow_http) {
    // A 3xx head with a Location means a redirect was refused; otherwise it was the request's own
    // URL.
    if (transfer.head.status >= 300 && transfer.head.status <= 399 && !transfer.location.empty()) {
      return fail("Refused the redirect to " + transfer.location +
                  ": the updater only follows https links");
    }
    return fail("Refused " + request.url + ": the updater only fetches https links");
  }
  if (code != CURLE_OK) {
    // The final response arrived and its body broke off: its head is still
    // delivered, so the caller knows the request had an answer. A head cut off
    // before its end is no answer.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Matters when the transfer broke before the first body piece, since on_body has otherwise
    // delivered the head. The status comparison makes sure the head belongs to the response
    // libcurl last saw.
    if (status >= 200 && status <= 299 && transfer.head.status == status &&
        transfer.head_complete) {
      transfer.deliver_head();
    }
    // Preferred to libcurl's text, which would only say that a callback aborted.
    if (watch.hit != Watch::Limit::none) return fail(watch.message());
    return fail(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code));
  }
  // A response without a body reaches its end without a write.
  transfer.deliver_head();
  // What on_head returned just now is not looked at: nothing is left to stop.
  return transfer.head;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view standard_reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Reached by gaps in the list such as 425 as well as by unknown codes; the empty result makes
    // deliver_head fall back on the server's text.
    default:
      return {};
  }
}

}  // namespace talvorin::update
