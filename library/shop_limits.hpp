#pragma once
// Whether a kept video will upload to the shops sellers use, from what the
// probe read. Only a verdict: the file is never re-encoded or rewritten to
// fit, and no warning suggests it, because the video carries the label that
// marks it as AI-generated and a new encoding could lose it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/probe.hpp"

namespace talvorin::library {

// Width : height.
struct Ratio {
  std::uint32_t width{};
  std::uint32_t height{};
};

struct ShopLimit {
  std::string_view shop{};  // as the warnings name it
  bool mp4_only = false;
  std::optional<std::uint64_t> max_bytes{};
  // between: from the narrowest to the widest of `ratios`; one_of: any of them.
  enum class Shape { between, one_of } shape = Shape::between;
  std::array<Ratio, 2> ratios{};
  std::optional<std::chrono::milliseconds> max_duration{};
  bool duration_strict = false;  // "shorter than" rather than "at most"
};

// Every number the checks use. The TikTok Shop figures are its US rules for
// product videos. Douyin's shop help names no file size for product videos
// that we could pin down: 100 MB is assumed, several times a 15-second
// 1080 x 1920 video. That Douyin and Taobao take MP4 (not WebM) is assumed
// from their upload pages, which list MP4 and MOV; Taobao's 60 seconds for a
// main video is likewise assumed.
inline constexpr std::array<ShopLimit, 3> kShopLimits = {{
    {.shop = "TikTok Shop（美国）",
     .mp4_only = true,
     .max_bytes = 10'000'000,
     .shape = ShopLimit::Shape::between,
     .ratios = {{{9, 16}, {16, 9}}},
     .max_duration = std::chrono::seconds(60),
     .duration_strict = true},
    {.shop = "抖音",
     .mp4_only = true,
     .max_bytes = 100'000'000,
     .shape = ShopLimit::Shape::one_of,
     .ratios = {{{9, 16}, {9, 16}}},
     .max_duration = std::nullopt,
     .duration_strict = false},
    {.shop = "淘宝主图视频",
     .mp4_only = true,
     .max_bytes = std::nullopt,
     .shape = ShopLimit::Shape::one_of,
     .ratios = {{{3, 4}, {9, 16}}},
     .max_duration = std::chrono::seconds(60),
     .duration_strict = false},
}};

// A picture within 1 % of a ratio has it: encoders round sides to even pixels.
inline constexpr double kRatioTolerance = 0.01;

enum class Rule { container, size, aspect, duration };
enum class Fit { fits, does_not_fit, unknown };

struct LimitVerdict {
  std::string_view shop{};
  Rule rule = Rule::container;
  Fit fit = Fit::fits;
  std::string warning{};  // one short Chinese line; empty when it fits
};

// One verdict for every rule each shop has, in the table's order.
std::vector<LimitVerdict> check_shop_limits(const VideoFacts& facts,
                                            std::span<const ShopLimit> limits = kShopLimits);

// The warnings as a seller reads them: one line per miss, except that shops
// missed for the same reason share one line naming them all ("A、B只收 MP4
// 视频，…"), in the order of their first verdict.
std::vector<std::string> warning_lines(std::span<const LimitVerdict> verdicts);

}  // namespace talvorin::library
