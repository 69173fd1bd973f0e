/*
 * These tests check how a video's container, size, picture and duration are measured against the
 * upload limits of several shops, and how the results are worded. facts() builds the input,
 * check_shop_limits returns one verdict per rule, and summarize() turns the verdicts into short
 * strings that are easy to compare. One test uses the built-in table and another passes a table of
 * its own. The last one feeds the verdicts to warning_lines, which joins equal warnings. The
 * Chinese texts are compared exactly, together with their order.
 */
#include "library/shop_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvorin::library {
namespace {

using namespace std::chrono_literals;

// Unknown values are given as a width and height of 0 and a duration of nullopt; the verdict is
// then Fit::unknown rather than a failure.
VideoFacts facts(Container container, std::uint64_t size, std::uint32_t width, std::uint32_t height,
                 std::optional<std::chrono::milliseconds> duration) {
  VideoFacts made;
  made.container = container, made.size = size, made.width = width, made.height = height,
  made.duration = duration;
  return made;
}

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when a Rule is added. The return after it covers values outside the enumeration. The views refer
// to string literals, which live as long as the program.
std::string_view rule_name(Rule rule) {
  switch (rule) {
    case Rule::container:
      return "container";
    case Rule::size:
      return "size";
    case Rule::aspect:
      return "aspect";
    case Rule::duration:
      return "duration";
  }
  return "";
}

// Every verdict that is not "fits", as "shop rule: warning", and how many fit.
struct Summary {
  std::vector<std::string> warnings;
  std::size_t fitting = 0;
};

// Verdicts keep their order, so the tests also fix the order of shops and rules. An unknown
// verdict gets a question mark after the rule, as in "抖音 aspect?: ...", which tells it apart from
// a limit that was really missed.
Summary summarize(const std::vector<LimitVerdict>& verdicts) {
  Summary summary;
  for (const auto& verdict : verdicts) {
    if (verdict.fit == Fit::fits) {
      ++summary.fitting;
      // A rule that fits must not carry a warning. The check sits here so that it applies to each
      // verdict the table test summarizes.
      EXPECT_TRUE(verdict.warning.empty()) << verdict.shop;
      continue;
    }
    summary.warnings.push_back(std::string(verdict.shop) + " " +
                               std::string(rule_name(verdict.rule)) +
                               (verdict.fit == Fit::unknown ? "?" : "") + ": " + verdict.warning);
  }
  return summary;
}

TEST(shop_limits, facts_become_a_verdict_for_every_rule_of_every_shop) {
  const std::string tiktok = "TikTok Shop（美国）";
  struct Case {
    const char* what;
    VideoFacts facts;
    // Expected in the order of the verdicts; an empty list means that the video fits each rule.
    std::vector<std::string> warnings;
  };
  // The numbers sit on or near the limits. A megabyte is 1,000,000 bytes, so 10,000,000 still fits
  // 10 MB. 1080 x 1922 is two pixels off 9:16 and passes. 1280 x 720 is exactly 16:9, the edge of
  // TikTok's range, while 2560 / 1080 is about 2.37 and lies beyond 1.78. Exactly 60 seconds fails
  // "shorter than 60" but passes "at most 60"; one millisecond more fails both.
  const std::vector<Case> cases = {
      {"a 15-second vertical MP4 of 8 MB", facts(Container::mp4, 8'000'000, 720, 1280, 15s), {}},
      {"the same in 1080 x 1920 at the size limit",
       facts(Container::mp4, 10'000'000, 1080, 1920, 15s),
       {}},
      {"a side rounded to even pixels", facts(Container::mp4, 5'000'000, 1080, 1922, 15s), {}},
      {"WebM of 12.3 MB",
       facts(Container::webm, 12'300'000, 720, 1280, 15s),
       {tiktok + " container: " + tiktok + "只收 MP4 视频，这个视频是 WebM 格式",
        tiktok + " size: " + tiktok + "只收 10 MB 以内的视频，这个视频有 12.3 MB",
        "抖音 container: 抖音只收 MP4 视频，这个视频是 WebM 格式",
        "淘宝主图视频 container: 淘宝主图视频只收 MP4 视频，这个视频是 WebM 格式"}},
      {"Matroska over Douyin's size",
       facts(Container::matroska, 150'000'000, 720, 1280, 15s),
       {tiktok + " container: " + tiktok + "只收 MP4 视频，这个视频是 Matroska 格式",
        tiktok + " size: " + tiktok + "只收 10 MB 以内的视频，这个视频有 150.0 MB",
        "抖音 container: 抖音只收 MP4 视频，这个视频是 Matroska 格式",
        "抖音 size: 抖音只收 100 MB 以内的视频，这个视频有 150.0 MB",
        "淘宝主图视频 container: 淘宝主图视频只收 MP4 视频，这个视频是 Matroska 格式"}},
      {"landscape and long",
       facts(Container::mp4, 5'000'000, 1280, 720, 75500ms),
       {tiktok + " duration: " + tiktok + "要求视频短于 60 秒，这个视频有 75.5 秒",
        "抖音 aspect: 抖音要求画面比例为 9:16，这个视频是 1280×720",
        "淘宝主图视频 aspect: 淘宝主图视频要求画面比例为 3:4 或 9:16，这个视频是 1280×720",
        "淘宝主图视频 duration: 淘宝主图视频要求视频不超过 60 秒，这个视频有 75.5 秒"}},
      {"wider than 16:9",
       facts(Container::mp4, 5'000'000, 2560, 1080, 15s),
       {tiktok + " aspect: " + tiktok + "要求画面比例在 9:16 到 16:9 之间，这个视频是 2560×1080",
        "抖音 aspect: 抖音要求画面比例为 9:16，这个视频是 2560×1080",
        "淘宝主图视频 aspect: 淘宝主图视频要求画面比例为 3:4 或 9:16，这个视频是 2560×1080"}},
      {"3:4 of exactly 60 seconds",
       facts(Container::mp4, 5'000'000, 720, 960, 60s),
       {tiktok + " duration: " + tiktok + "要求视频短于 60 秒，这个视频有 60 秒",
        "抖音 aspect: 抖音要求画面比例为 9:16，这个视频是 720×960"}},
      {"a millisecond too long for Taobao",
       facts(Container::mp4, 5'000'000, 720, 1280, 60001ms),
       {tiktok + " duration: " + tiktok + "要求视频短于 60 秒，这个视频有 60.001 秒",
        "淘宝主图视频 duration: 淘宝主图视频要求视频不超过 60 秒，这个视频有 60.001 秒"}},
      {"nothing known but the size",
       facts(Container::mp4, 5'000'000, 0, 0, std::nullopt),
       {tiktok + " aspect?: 读不出画面尺寸，上传" + tiktok + "前请确认画面比例在 9:16 到 16:9 之间",
        tiktok + " duration?: 读不出时长，上传" + tiktok + "前请确认视频短于 60 秒",
        "抖音 aspect?: 读不出画面尺寸，上传抖音前请确认画面比例为 9:16",
        "淘宝主图视频 aspect?: 读不出画面尺寸，上传淘宝主图视频前请确认画面比例为 3:4 或 9:16",
        "淘宝主图视频 duration?: 读不出时长，上传淘宝主图视频前请确认视频不超过 60 秒"}},
  };
  // TikTok Shop has four rules, Douyin three, Taobao three.
  constexpr std::size_t kRules = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto verdicts = check_shop_limits(c.facts);
    // The count is asserted first because the sum below depends on it.
    ASSERT_EQ(verdicts.size(), kRules);
    const Summary summary = summarize(verdicts);
    EXPECT_EQ(summary.warnings, c.warnings);
    // Unknown verdicts count as warnings too. With only the size known there are five, and the
    // other five rules fit: three on the container and two on the size.
    EXPECT_EQ(summary.fitting, kRules - c.warnings.size());
    // A warning states the limit; it never offers to change the file.
    for (const auto& verdict : verdicts) {
      // The words stand for transcoding, converting, re-encoding, compressing and cropping.
      for (const char* offer : {"转码", "转换", "重新编码", "压缩", "裁剪"}) {
        EXPECT_EQ(verdict.warning.find(offer), std::string::npos) << verdict.warning;
      }
    }
  }
}

TEST(shop_limits, a_table_of_its_own_is_checked_the_same_way) {
  // A limit that is switched off or left as nullopt gives no verdict at all, so this shop has just
  // the aspect rule. The ratio list has two places; a shop with a single ratio fills both with it,
  // and the warning must still name 1:1 only once.
  const std::array<ShopLimit, 1> square_only = {{{.shop = "测试店",
                                                  .mp4_only = false,
                                                  .max_bytes = std::nullopt,
                                                  .shape = ShopLimit::Shape::one_of,
                                                  .ratios = {{{1, 1}, {1, 1}}},
                                                  .max_duration = std::nullopt,
                                                  .duration_strict = false}}};
  // Neither WebM nor the unknown duration matters here, since the table sets no rule for them.
  const auto verdicts =
      check_shop_limits(facts(Container::webm, 1, 720, 1280, std::nullopt), square_only);
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].rule, Rule::aspect);
  EXPECT_EQ(verdicts[0].fit, Fit::does_not_fit);
  EXPECT_EQ(verdicts[0].warning, "测试店要求画面比例为 1:1，这个视频是 720×1280");
  EXPECT_EQ(
      check_shop_limits(facts(Container::webm, 1, 500, 500, std::nullopt), square_only)[0].fit,
      Fit::fits);
}

TEST(shop_limits, shops_missed_for_the_same_reason_share_one_line) {
  // The name is taken from the table, so TikTok Shop has to stay its first entry; the other two
  // shops are spelled out in the expected lines.
  const std::string tiktok(kShopLimits[0].shop);
  // Warnings are joined when they differ only in the shop name at their start; the names are then
  // listed with "、" before the common text. In the 75-second case the two duration warnings stay
  // apart, because one shop asks for less than 60 seconds and the other for at most 60. Douyin has
  // no duration rule and adds no line.
  const struct {
    const char* name;
    VideoFacts facts;
    std::vector<std::string> lines;
  } cases[] = {
      {"a vertical MP4 that fits", facts(Container::mp4, 8'000'000, 720, 1280, 15s), {}},
      {"a WebM that fits otherwise",
       facts(Container::webm, 2'000'000, 720, 1280, 15s),
       {tiktok + "、抖音、淘宝主图视频只收 MP4 视频，这个视频是 WebM 格式"}},
      // Each shop's own limit keeps its own line, after the shared one.
      {"a long WebM of 12 MB",
       facts(Container::webm, 12'000'000, 720, 1280, 75s),
       {tiktok + "、抖音、淘宝主图视频只收 MP4 视频，这个视频是 WebM 格式",
        tiktok + "只收 10 MB 以内的视频，这个视频有 12.0 MB",
        tiktok + "要求视频短于 60 秒，这个视频有 75 秒",
        "淘宝主图视频要求视频不超过 60 秒，这个视频有 75 秒"}},
      // Warnings that do not start with the shop stay as they are.
      {"an MP4 whose picture size is unknown",
       facts(Container::mp4, 1'000'000, 0, 0, 15s),
       {"读不出画面尺寸，上传" + tiktok + "前请确认画面比例在 9:16 到 16:9 之间",
        "读不出画面尺寸，上传抖音前请确认画面比例为 9:16",
        "读不出画面尺寸，上传淘宝主图视频前请确认画面比例为 3:4 或 9:16"}},
  };
  for (const auto& c : cases) {
    // The order of the lines counts: the shared line stands where its first warning stood.
    EXPECT_EQ(warning_lines(check_shop_limits(c.facts)), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace talvorin::library
