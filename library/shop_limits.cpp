/*
 * Compares the facts probed from one video with a table of shop limits and words each miss in
 * Chinese. check_shop_limits walks the table and calls one verdict function for each rule a shop
 * has; warning_lines then folds the verdicts into lines to show, merging shops that share a
 * reason. The wording is part of the logic: merging works only for warnings that begin with the
 * shop's name. A fact that could not be read gives Fit::unknown and a request to check by hand,
 * not a miss.
 */
#include "library/shop_limits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "library/readable_size.hpp"

namespace talvorin::library {
namespace {

// The cast keeps the fraction: 9:16 is 0.5625, where integer division would give 0.
double value_of(Ratio ratio) { return static_cast<double>(ratio.width) / ratio.height; }

std::string ratio_text(Ratio ratio) {
  return std::to_string(ratio.width) + ":" + std::to_string(ratio.height);
}

// A limit reads best as a round figure: "10 MB".
std::string limit_text(std::uint64_t bytes) {
  // 10,000,000 gives "10 MB" here, while readable_size would say "10.0 MB".
  if (bytes % 1'000'000 == 0) return std::to_string(bytes / 1'000'000) + " MB";
  return readable_size(bytes);
}

// "3 秒", "75.5 秒", "60.04 秒": exact to the millisecond, no trailing zeros.
std::string seconds_text(std::chrono::milliseconds span) {
  // 60040 ms splits into 60 and a remainder of 40, padded to ".040" and trimmed to ".04". The
  // remainder is not zero, so the trimming stops at a digit before it reaches the point.
  const long long ms = span.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  return text + " 秒";
}

bool near(double ratio, Ratio wanted) {
  // The tolerance is a share of the wanted ratio. Against 9:16, 720 x 1272 is about 0.6 % off and
  // passes; 720 x 1264 is about 1.3 % off and does not.
  return std::abs(ratio / value_of(wanted) - 1.0) <= kRatioTolerance;
}

LimitVerdict container_verdict(const ShopLimit& limit, const VideoFacts& facts) {
  if (facts.container == Container::mp4) return {limit.shop, Rule::container, Fit::fits, {}};
  return {limit.shop, Rule::container, Fit::does_not_fit,
          std::string(limit.shop) + "只收 MP4 视频，这个视频是 " +
              std::string(container_name(facts.container)) + " 格式"};
}

LimitVerdict size_verdict(const ShopLimit& limit, const VideoFacts& facts) {
  // Reads max_bytes unchecked: check_shop_limits calls this only when the shop has one. A file of
  // exactly the limit fits.
  if (facts.size <= *limit.max_bytes) return {limit.shop, Rule::size, Fit::fits, {}};
  return {limit.shop, Rule::size, Fit::does_not_fit,
          std::string(limit.shop) + "只收 " + limit_text(*limit.max_bytes) +
              " 以内的视频，这个视频有 " + readable_size(facts.size)};
}

LimitVerdict aspect_verdict(const ShopLimit& limit, const VideoFacts& facts) {
  const auto& [first, second] = limit.ratios;
  // A shop with a single ratio holds it twice in the table; the text then names it once.
  const bool both = value_of(first) != value_of(second);
  const std::string wanted =
      limit.shape == ShopLimit::Shape::between
          ? "画面比例在 " + ratio_text(first) + " 到 " + ratio_text(second) + " 之间"
          : "画面比例为 " + ratio_text(first) + (both ? " 或 " + ratio_text(second) : "");
  // Has to come before the division by height below.
  if (facts.width == 0 || facts.height == 0) {
    return {limit.shop, Rule::aspect, Fit::unknown,
            "读不出画面尺寸，上传" + std::string(limit.shop) + "前请确认" + wanted};
  }
  const double ratio = static_cast<double>(facts.width) / facts.height;
  bool fits = false;
  if (limit.shape == ShopLimit::Shape::between) {
    // Taking min and max lets the table give the two ratios in either order.
    const double low = std::min(value_of(first), value_of(second));
    const double high = std::max(value_of(first), value_of(second));
    fits = ratio >= low * (1 - kRatioTolerance) && ratio <= high * (1 + kRatioTolerance);
  } else {
    fits = near(ratio, first) || near(ratio, second);
  }
  if (fits) return {limit.shop, Rule::aspect, Fit::fits, {}};
  return {limit.shop, Rule::aspect, Fit::does_not_fit,
          std::string(limit.shop) + "要求" + wanted + "，这个视频是 " +
              std::to_string(facts.width) + "×" + std::to_string(facts.height)};
}

LimitVerdict duration_verdict(const ShopLimit& limit, const VideoFacts& facts) {
  const std::string wanted =
      (limit.duration_strict ? "短于 " : "不超过 ") + seconds_text(*limit.max_duration);
  if (!facts.duration) {
    return {limit.shop, Rule::duration, Fit::unknown,
            "读不出时长，上传" + std::string(limit.shop) + "前请确认视频" + wanted};
  }
  // At exactly 60 seconds a strict limit of 60 is missed and a plain one is met.
  const bool fits = limit.duration_strict ? *facts.duration < *limit.max_duration
                                          : *facts.duration <= *limit.max_duration;
  if (fits) return {limit.shop, Rule::duration, Fit::fits, {}};
  return {limit.shop, Rule::duration, Fit::does_not_fit,
          std::string(limit.shop) + "要求视频" + wanted + "，这个视频有 " +
              seconds_text(*facts.duration)};
}

}  // namespace

std::vector<std::string> warning_lines(std::span<const LimitVerdict> verdicts) {
  struct Line {
    Rule rule;
    std::string shops;
    std::string reason;  // the warning after the shop's name; empty when it does not start so
    std::string whole;
  };
  std::vector<Line> lines;
  for (const LimitVerdict& verdict : verdicts) {
    if (verdict.warning.empty()) continue;
    // With the shop's name cut off, equal reasons can be compared across shops. A warning that
    // starts otherwise, as the "unknown" ones do, gets an empty reason, matches nothing and keeps
    // its own line.
    const bool named_first = verdict.warning.starts_with(verdict.shop);
    const std::string reason = named_first ? verdict.warning.substr(verdict.shop.size()) : "";
    const auto same = std::find_if(lines.begin(), lines.end(), [&](const Line& line) {
      return !reason.empty() && line.rule == verdict.rule && line.reason == reason;
    });
    if (same != lines.end()) {
      same->shops += "、" + std::string(verdict.shop);
    } else {
      lines.push_back({verdict.rule, std::string(verdict.shop), reason, verdict.warning});
    }
  }
  std::vector<std::string> texts;
  for (const Line& line : lines)
    texts.push_back(line.reason.empty() ? line.whole : line.shops + line.reason);
  return texts;
}

// The aspect rule applies to every shop, the others only where the table sets them; kShopLimits
// yields 4 + 3 + 3 = 10 verdicts. Each verdict's shop is a view of the table's text, which must
// outlive it.
std::vector<LimitVerdict> check_shop_limits(const VideoFacts& facts,
                                            std::span<const ShopLimit> limits) {
  std::vector<LimitVerdict> verdicts;
  for (const ShopLimit& limit : limits) {
    if (limit.mp4_only) verdicts.push_back(container_verdict(limit, facts));
    if (limit.max_bytes) verdicts.push_back(size_verdict(limit, facts));
    verdicts.push_back(aspect_verdict(limit, facts));
    if (limit.max_duration) verdicts.push_back(duration_verdict(limit, facts));
  }
  return verdicts;
}

}  // namespace talvorin::library
