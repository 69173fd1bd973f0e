/*
 * Checks how video file names are made: cleaning free text, joining it with date and market,
 * avoiding names already taken, and turning a service time into a local day. Most tests walk a
 * table of inputs and expected results, so a new rule usually means a new row. The date tests
 * change the TZ variable of the whole process, and the LocalDate fixture puts it back after each
 * of them.
 */
#include "library/naming.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvorin::library {
namespace {

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx and are left out, so the three bytes of 好 count
// as one. Code points are counted, not visible characters: a joined emoji counts each part and
// each joiner.
std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

TEST(naming, selling_points_become_safe_file_text) {
  const std::string forty_chinese = repeat("好", 40);
  const std::string thirty_nine = repeat("a", 39);
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // The limit is 40 code points, and trimming comes after the cut. With 39 letters and " tail" the
  // 40th is the space, which goes and leaves 39; with 38 letters, 👨 and a joiner, the joiner is
  // the 40th and goes too. Some literals are split before "b" because a hex escape would otherwise
  // take that letter as another digit.
  const std::vector<Case> cases = {
      {"plain Chinese", "真的好用", "真的好用"},
      {"slashes", "S/M/L 码 / 均码", "S M L 码 均码"},
      {"what other disks refuse", "a\\b:c*d?e\"f<g>h|i", "a b c d e f g h i"},
      {"control characters", "好\x01用\x7F!\x1B[31m", "好用![31m"},
      {"a NUL inside", std::string("前\0后", 7), "前后"},
      {"C1 controls", "好\u0085\u0090用", "好 用"},
      {"line breaks and tabs", "第一行\n第二行\t\t第三\r\n", "第一行 第二行 第三"},
      {"runs of spaces, full-width ones too", "  多   空格\u3000\u3000全角  ", "多 空格 全角"},
      {"a leading dot", ".hidden", "hidden"},
      {"leading dots and spaces", " . ..点点", "点点"},
      {"trailing dots and spaces", "结尾点. . .. ", "结尾点"},
      {"emoji", "超值🔥🔥限时", "超值🔥🔥限时"},
      {"a joined emoji", "👨\u200D👩\u200D👧家庭装", "👨\u200D👩\u200D👧家庭装"},
      {"a right-to-left override", "视频\u202Egpj.exe", "视频gpj.exe"},
      {"invisible marks", "\uFEFF零\u200B宽\u2066字\u2069", "零宽字"},
      {"bytes that are not UTF-8", "好\xFF\xFE用\xE4\xBD", "好用"},
      {"an overlong slash",
       "a\xC0\xAF"
       "b",
       "ab"},
      {"an encoded surrogate",
       "a\xED\xA0\x80"
       "b",
       "ab"},
      {"only punctuation", "/// ?*? ... ***", ""},
      {"only whitespace", " \t\u3000 ", ""},
      {"200 Chinese characters", repeat("好", 200), forty_chinese},
      {"an emoji as the 40th code point", thirty_nine + "🔥🔥", thirty_nine + "🔥"},
      {"a cut that ends in a space", thirty_nine + " tail", thirty_nine},
      {"a cut that ends in a joiner", repeat("a", 38) + "👨\u200D👩", repeat("a", 38) + "👨"},
  };
  for (const auto& c : cases) {
    const std::string safe = safe_file_text(c.text);
    EXPECT_EQ(safe, c.expected) << c.what;
    EXPECT_LE(code_points(safe), kSellingPointMaxCodePoints) << c.what;
    // The explicit length of 10 keeps the final NUL in the set; without it the string would end
    // after the nine visible characters.
    for (const char forbidden : std::string("/\\:*?\"<>|\0", 10)) {
      EXPECT_EQ(safe.find(forbidden), std::string::npos) << c.what;
    }
  }
}

TEST(naming, names_carry_the_date_the_selling_point_and_the_market) {
  struct Case {
    NameParts parts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"2026-12-16", "真的好用", "cn", "T-1"}, "2026-12-16 真的好用 国内"},
      {{"2026-12-16", "Really useful", "en", "T-1"}, "2026-12-16 Really useful 海外"},
      {{"2026-12-16", "真的好用", "overseas", "T-1"}, "2026-12-16 真的好用 海外"},
      {{"2026-12-16", "", "cn", "T-1001"}, "2026-12-16 T-1001 国内"},
      {{"2026-12-16", "?!/", "cn", "T-1001"}, "2026-12-16 ! 国内"},
      {{"2026-12-16", "?*//", "cn", "a/b"}, "2026-12-16 a b 国内"},
      {{"2026-12-16", "", "cn", ""}, "2026-12-16 video 国内"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_name(c.parts), c.expected) << c.parts.selling_point;
  }
}

TEST(naming, a_clash_adds_the_next_free_number) {
  const std::string base = "2026-12-16 真的好用 国内";
  struct Case {
    // Holds whole names with their extension, since that is what the callback is asked about.
    std::set<std::string> taken;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, base + ".mp4"},
      {{base + ".mp4"}, base + " (2).mp4"},
      {{base + ".mp4", base + " (2).mp4"}, base + " (3).mp4"},
      // A gap is filled: the user deleted the second one.
      {{base + ".mp4", base + " (3).mp4"}, base + " (2).mp4"},
      // Another extension is no clash.
      {{base + ".webm"}, base + ".mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_free_name(base, "mp4",
                              [&](const std::string& name) { return c.taken.contains(name); }),
              c.expected);
  }
  // Every number taken: the task id keeps the name apart.
  EXPECT_EQ(first_free_name(
                base, "mp4", [](const std::string&) { return true; }, "T/9"),
            base + " T 9.mp4");
}

// Linux and macOS allow 255 bytes for one name; the longest that the
// library makes beside a video is a record set aside under a number.
TEST(naming, the_longest_name_fits_in_a_file_name) {
  // Each 🔥 takes four bytes, the most UTF-8 uses for a code point. After the cut to 40 the base
  // name has 10 + 1 + 160 + 1 + 6 = 178 bytes, and the record's endings add 20, which leaves 57
  // for number and extension.
  const NameParts parts{"2026-12-16", repeat("🔥", 100), "overseas", "T-1"};
  const std::string longest =
      numbered_name(base_name(parts), 9999, "webm") + ".json" + ".999.unreadable";
  EXPECT_EQ(code_points(safe_file_text(parts.selling_point)), 40u);
  EXPECT_LE(longest.size(), 255u) << longest;
}

class LocalDate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied at once, because a later setenv may invalidate the pointer that getenv
    // returned.
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things, so the absent case is restored by
    // removing the variable. tzset then makes the C library take up the change.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void use_zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Uses the zone in force at the call, so a test must call use_zone first.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return text;
}

TEST_F(LocalDate, service_times_name_the_local_day) {
  struct Case {
    const char* zone;  // POSIX form, which needs no time-zone database
    std::string time;
    std::string expected;  // empty: today
  };
  // POSIX zones count westward: CST-8 is eight hours ahead of UTC, so 23:30Z is 07:30 the next
  // day. A time without an offset is read as UTC, but a bare date stays as it is, even in EST5
  // where midnight UTC would fall on the day before. Impossible dates, hours and offsets give
  // today.
  const std::vector<Case> cases = {
      {"CST-8", "2026-12-16T23:30:00.000Z", "2026-12-17"},
      {"CST-8", "2026-12-16T15:59:59.999Z", "2026-12-16"},
      {"UTC0", "2026-12-16T23:30:00.000Z", "2026-12-16"},
      {"EST5", "2026-12-17T03:00:00Z", "2026-12-16"},
      {"UTC0", "2026-12-17T01:00:00+08:00", "2026-12-16"},
      {"UTC0", "2026-12-16T20:00:00-0500", "2026-12-17"},
      {"CST-8", "2026-12-16 23:30:00", "2026-12-17"},
      {"EST5", "2026-12-16", "2026-12-16"},
      {"CST-8", "2024-02-29T12:00:00Z", "2024-02-29"},
      {"CST-8", "2026-02-29T12:00:00Z", ""},
      {"CST-8", "2026-12-16T24:00:00Z", ""},
      {"CST-8", "2026-12-16T10:00:00+25:00", ""},
      {"CST-8", "yesterday", ""},
      {"CST-8", "", ""},
  };
  for (const auto& c : cases) {
    use_zone(c.zone);
    EXPECT_EQ(local_date(c.time), c.expected.empty() ? today() : c.expected)
        << c.time << " in " << c.zone;
  }
}

}  // namespace
}  // namespace talvorin::library
