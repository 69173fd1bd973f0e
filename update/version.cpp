/*
 * Parses version strings, prints them back and ranks them. Parsing works on one shrinking view:
 * each helper takes what it accepts off the front of `rest`, and parse_version fails if anything
 * is left over. The core numbers become 64-bit integers, while identifiers stay text and are
 * compared digit by digit, so their length has no limit. Ranking goes from the core numbers to
 * pre-release and then build metadata, and the first difference decides.
 */
#include "update/version.hpp"

#include <algorithm>
#include <limits>

namespace talvorin::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), is_digit);
}

std::string describe(std::string_view rest) {
  return rest.empty() ? "end of input" : "character '" + std::string(1, rest.front()) + "'";
}

// Takes the leading run of digits off `rest`; on failure `rest` stays where it was, so the message
// can name the offending character.
Result<std::uint64_t> parse_number(std::string_view& rest, const char* part) {
  size_t length = 0;
  while (length < rest.size() && is_digit(rest[length])) ++length;
  if (length == 0) return fail("unexpected " + describe(rest) + " while parsing " + part);
  if (length > 1 && rest.front() == '0')
    return fail(std::string("invalid leading zero in ") + part);
  std::uint64_t value = 0;
  for (char c : rest.substr(0, length)) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With value
    // 1844674407370955161, digit 5 still fits the 64-bit maximum and digit 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail(std::string("value of ") + part + " is too large");
    }
    value = value * 10 + digit;
  }
  rest.remove_prefix(length);
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view& rest, const char* part,
                                                   bool numeric_without_leading_zero) {
  std::vector<std::string> ids;
  while (true) {
    size_t length = 0;
    while (length < rest.size() && is_identifier_char(rest[length])) ++length;
    const std::string_view id = rest.substr(0, length);
    if (id.empty()) {
      return fail("empty identifier or unexpected " + describe(rest) + " in " + part);
    }
    // A lone "0" passes and so does "0a", which is not numeric; "01" is refused.
    if (numeric_without_leading_zero && is_numeric(id) && id.size() > 1 && id.front() == '0') {
      return fail(std::string("invalid leading zero in ") + part + " identifier " +
                  std::string(id));
    }
    ids.emplace_back(id);
    rest.remove_prefix(length);
    if (rest.empty() || rest.front() != '.') return ids;
    // Once a dot is consumed another identifier must follow, so "rc." fails on the empty one.
    rest.remove_prefix(1);
  }
}

// Numeric identifiers by value; for build metadata, equal values rank the one with
// fewer leading zeros lower.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // For all zeros the search returns npos; the minimum turns that into the full length, leaving an
  // empty value that ranks below any other.
  const size_t a_zeros = std::min(a.find_first_not_of('0'), a.size());
  const size_t b_zeros = std::min(b.find_first_not_of('0'), b.size());
  const std::string_view a_value = a.substr(a_zeros);
  const std::string_view b_value = b.substr(b_zeros);
  // Without leading zeros the longer number is the larger, so "10" beats "9" with no conversion
  // that could overflow; equal lengths compare correctly as text.
  if (auto c = a_value.size() <=> b_value.size(); c != 0) return c;
  if (auto c = a_value <=> b_value; c != 0) return c;
  return a_zeros <=> b_zeros;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_numeric = is_numeric(a[i]);
    const bool b_numeric = is_numeric(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (a_numeric && b_numeric) {
      c = compare_numeric(a[i], b[i]);
    } else if (a_numeric != b_numeric) {
      // A numeric identifier ranks below one with letters or hyphens: "1" comes before "alpha".
      c = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i] <=> b[i];
    }
    if (c != 0) return c;
  }
  // When the shared identifiers are equal, the shorter list is lower: "alpha" comes before
  // "alpha.1".
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) text += (text.empty() ? "" : ".") + id;
  return text;
}

}  // namespace

std::string Version::to_string() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) {
    text += '-';
    text += join(pre);
  }
  if (!build.empty()) {
    text += '+';
    text += join(build);
  }
  return text;
}

Result<Version> parse_version(std::string_view text) {
  // Text made only of v's yields npos, which the minimum turns into an empty rest, reported below.
  std::string_view rest = text.substr(std::min(text.find_first_not_of('v'), text.size()));
  if (rest.empty()) return fail("empty string, expected a semantic version");
  Version version;
  const char* parts[] = {"major version number", "minor version number", "patch version number"};
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (rest.empty() || rest.front() != '.') {
        return fail("unexpected " + describe(rest) + " after " + parts[i - 1]);
      }
      rest.remove_prefix(1);
    }
    auto number = parse_number(rest, parts[i]);
    if (!number) return number.error();
    *fields[i] = *number;
  }
  // Pre-release must be tried before build metadata: its identifiers stop at "+", whereas a "-"
  // after the "+" belongs to the build, as in "1.0.0+5-rc".
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    auto pre = parse_identifiers(rest, "pre-release", true);
    if (!pre) return pre.error();
    version.pre = std::move(*pre);
  }
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    auto build = parse_identifiers(rest, "build metadata", false);
    if (!build) return build.error();
    version.build = std::move(*build);
  }
  if (!rest.empty()) return fail("unexpected " + describe(rest) + " after the version");
  return version;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // An empty list would otherwise compare as lowest, but a release outranks its pre-releases:
  // 1.0.0-rc.1 comes before 1.0.0.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Here the absent part ranks lower, the reverse of pre-release: 1.0.0 comes before 1.0.0+1.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(a.build, b.build);
}

}  // namespace talvorin::update
