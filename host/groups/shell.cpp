/*
 * Passes the page's request to open a URL on to the desktop's opener. The arguments are checked
 * first and the URL is then matched against the pattern, so the opener is reached only after both
 * succeed. A refusal settles the reply at once; otherwise the opener's callback settles it.
 */
#include "host/groups/shell.hpp"

// PCRE2 needs this before its header is included; 8 makes the unsuffixed names work on byte
// strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace talvorin::groups {
namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

// Compiled once; pcre2_code is read-only during matching, so threads may share it.
const pcre2_code* open_url_regex() {
  // If compilation fails, the null pointer is kept for the life of the process, and
  // validate_open_url then refuses every URL.
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    // Word characters in the Unicode sense (UCP), and "." stops at a line feed only.
    std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(
        pcre2_compile_context_create(nullptr));
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, CodeDeleter>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kOpenUrlPattern.data()), kOpenUrlPattern.size(),
                      PCRE2_UTF | PCRE2_UCP, &error, &offset, context.get()));
  }();
  return code.get();
}

using bridge::Call;
using bridge::Outcome;

void open_url(bridge::UrlOpener& opener, Call call) {
  const bridge::ArgReader args = call.read();
  const auto url = args.text("path");
  if (!url) return call.reply->settle(url.error());
  if (auto with = args.absent("with", "no program may be named"); !with) {
    return call.reply->settle(with.error());
  }
  if (auto valid = validate_open_url(*url); !valid) {
    return call.reply->settle(bridge::failed(valid.error()));
  }
  // The callback has its own copy of the reply handle, so it can settle after this function has
  // returned.
  opener.open(*url, [reply = call.reply](Result<void> started) {
    reply->settle(started ? Outcome(nullptr)
                          : bridge::failed("Scoped shell IO error: " + started.error().message));
  });
}

}  // namespace

// The pattern wants at least one more character after the word part: "mailto:a" is refused, while
// "mailto:ab" passes because `\w+` gives the "b" back to `.+`.
Result<void> validate_open_url(std::string_view url) {
  const pcre2_code* code = open_url_regex();
  bool matched = false;
  if (code) {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code, nullptr));
    // Invalid UTF-8 makes pcre2_match fail with a negative code: refused like a mismatch.
    matched = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(url.data()), url.size(), 0, 0,
                          data.get(), nullptr) > 0;
  }
  if (matched) return {};
  return fail("Scoped command argument at position 0 was found, but failed regex validation " +
              std::string(kOpenUrlPattern));
}

bridge::CommandGroup make_shell_group(std::unique_ptr<bridge::UrlOpener> opener) {
  // Shared ownership keeps the handler copyable, which a captured unique_ptr would not.
  std::shared_ptr<bridge::UrlOpener> shared = std::move(opener);
  return bridge::CommandGroup(
      "shell", {
                   {"open", [shared](Call call) { open_url(*shared, std::move(call)); }},
               });
}

}  // namespace talvorin::groups
