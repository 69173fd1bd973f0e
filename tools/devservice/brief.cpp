/*
 * Turns a selling point into a JSON video brief by keyword lookup and arithmetic on a seed, with
 * no outside call. The text is trimmed and matched against a fixed category table, and the
 * category then supplies the audience, the scene and sometimes the creator's gender. The seed
 * settles what the category leaves open, so equal arguments give equal drafts. The UTF-8 helpers
 * step from lead byte to lead byte and rely on the text being valid.
 */
#include "tools/devservice/brief.hpp"

#include <algorithm>
#include <vector>

namespace talvorin::devservice {
namespace {

// The views point at string literals, which live as long as the program. An empty `gender` leaves
// the choice to the seed.
struct Category {
  std::vector<std::string_view> keywords;
  std::string_view name_cn;
  std::string_view name_en;
  std::string_view audience_cn;
  std::string_view audience_en;
  std::string_view gender;  // the creator who usually presents such goods
  std::string_view scene;
};

// Order matters, because classify stops at the first hit: "手机包" contains both 包 and 手机, and lands
// in fashion since that row comes before electronics.
const std::vector<Category>& categories() {
  static const std::vector<Category> table{
      {{"妆", "粉", "口红", "唇", "护肤", "面膜", "精华", "防晒", "眼", "skin", "makeup", "lip",
        "serum", "mask", "beauty"},
       "美妆个护",
       "Beauty & Personal Care",
       "18-35 岁注重妆容与护肤的女性",
       "Women aged 18-35 who care about skincare and makeup",
       "female",
       "bright vanity table, soft window light"},
      {{"咖啡", "茶", "零食", "饮", "吃", "味", "coffee", "tea", "snack", "drink", "food"},
       "食品饮料",
       "Food & Beverage",
       "追求口感与便利的上班族",
       "Busy professionals who want taste and convenience",
       "",
       "cozy kitchen counter, morning light"},
      {{"衣", "裙", "鞋", "裤", "包", "外套", "dress", "shoe", "bag", "jacket", "shirt"},
       "服饰鞋包",
       "Fashion & Accessories",
       "喜欢穿搭分享的年轻人",
       "Young shoppers who love styling their outfits",
       "",
       "minimal studio with a full-length mirror"},
      {{"手机", "耳机", "充电", "数码", "电脑", "键盘", "phone", "earbud", "charger", "laptop",
        "keyboard", "cable"},
       "数码配件",
       "Electronics & Gadgets",
       "爱尝鲜的数码爱好者",
       "Tech enthusiasts who try new gadgets first",
       "male",
       "clean desk setup, cool ambient light"},
  };
  return table;
}

const Category& fallback_category() {
  static const Category other{{},
                              "家居日用",
                              "Home & Living",
                              "在意生活品质的家庭用户",
                              "Households who care about everyday quality",
                              "",
                              "warm living room, natural daylight"};
  return other;
}

// Changes A to Z only. Bytes of multi-byte characters are 0x80 or above and pass through, so
// Chinese keywords still match byte for byte.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Keywords match as substrings, not as whole words, so "teapot" counts as "tea". The reference
// points into a static table and stays valid.
const Category& classify(std::string_view value_prop) {
  const std::string text = lower_ascii(value_prop);
  for (const Category& category : categories()) {
    for (std::string_view keyword : category.keywords) {
      if (text.find(keyword) != std::string::npos) return category;
    }
  }
  return fallback_category();
}

// The seed's parity picks between two female voices; the male voice is fixed per market. An id
// returned here should also be listed in kVoices.
std::string_view voice_for(bool overseas, bool female, std::uint64_t seed) {
  if (overseas)
    return female ? (seed % 2 ? "commercial_lady_en_f-v1" : "uk_woman1") : "oversea_male1";
  return female ? (seed % 2 ? "829826751244537879" : "829824295735410756") : "829826792415842333";
}

// The high bits of the lead byte give the length: 0xE8 shifted right by 4 is 0xE, so the sequence
// takes 3 bytes. A continuation byte would fall through to 4, hence the need for valid text.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

}  // namespace

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(utf8[i]));
    // Four-byte sequences encode code points above U+FFFF, which UTF-16 stores as a surrogate
    // pair. "茶" followed by an emoji of four bytes counts 1 + 2 = 3.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

std::string_view trim(std::string_view text) {
  static constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";
  static constexpr std::string_view kAscii = " \t\r\n\f\v";
  bool changed = true;
  // A pass takes at most one character from either end, and looping until nothing changes handles
  // ASCII and ideographic spaces in any mixture.
  while (changed && !text.empty()) {
    changed = false;
    if (kAscii.find(text.front()) != std::string_view::npos) {
      text.remove_prefix(1);
      changed = true;
    } else if (text.starts_with(kIdeographicSpace)) {
      text.remove_prefix(kIdeographicSpace.size());
      changed = true;
    }
    // The front step may have removed the last character, and back() on an empty view is
    // undefined.
    if (text.empty()) break;
    if (kAscii.find(text.back()) != std::string_view::npos) {
      text.remove_suffix(1);
      changed = true;
    } else if (text.ends_with(kIdeographicSpace)) {
      text.remove_suffix(kIdeographicSpace.size());
      changed = true;
    }
  }
  return text;
}

std::string utf8_prefix(std::string_view utf8, std::size_t max_code_points) {
  std::size_t i = 0;
  for (std::size_t points = 0; i < utf8.size() && points < max_code_points; ++points) {
    i += sequence_length(static_cast<unsigned char>(utf8[i]));
  }
  // A sequence cut short at the end of the text can push `i` past the size, so it is clamped. For
  // "éa" and a maximum of 1, `i` stops at 2 and the result is "é".
  return std::string(utf8.substr(0, std::min(i, utf8.size())));
}

nlohmann::json draft_brief(std::string_view value_prop, std::string_view market, int duration,
                           std::uint64_t seed) {
  // Anything other than "cn" counts as overseas; the caller checks the value beforehand.
  const bool overseas = market != "cn";
  const std::string point(trim(value_prop));
  const Category& category = classify(point);
  // Without a category preference, two seeds in three give a woman: 7 % 3 is 1, a woman, while 6 %
  // 3 is 0, a man.
  const bool female =
      category.gender.empty() ? seed % 3 != 0 : category.gender == std::string_view("female");
  // Ranges from 22 to 33; a seed of 25 gives 22 + 1 = 23.
  const int age = 22 + static_cast<int>(seed % 12);
  // Cut by code points so that no character is split. The selling points and the hook keep the
  // full text.
  const std::string short_point = utf8_prefix(point, 30);

  nlohmann::json analysis{
      {"category", overseas ? category.name_en : category.name_cn},
      {"identification",
       overseas ? "A " + std::string(category.name_en) + " product shown in the uploaded photo"
                : "产品图中的" + std::string(category.name_cn) + "单品, 卖点: " + short_point},
      {"key_selling_points", nlohmann::json::array({point})},
      {"target_audience", overseas ? category.audience_en : category.audience_cn},
  };
  nlohmann::json creator{
      {"age", age},
      {"gender", female ? "female" : "male"},
      {"ethnicity", overseas ? (seed % 2 ? "Caucasian" : "Latina") : "East Asian"},
      {"voice_tone", overseas ? (female ? "warm, upbeat and confident" : "calm, friendly and sure")
                              : (female ? "亲切自然, 像闺蜜分享" : "沉稳可信, 语速适中")},
      {"persona",
       overseas ? "everyday creator who tests products on camera" : "爱分享好物的生活博主"},
  };
  const std::string hook = overseas ? "Stop scrolling! " + point : "先别划走! " + point;
  const std::string scene(category.scene);
  // Age, gender and voice come from the same values as the creator block, so the prompt and the
  // narration describe the same person.
  nlohmann::json kling{
      {"model", "kling-omni"},
      {"mode", "pro"},
      {"duration", duration},
      {"aspect_ratio", "9:16"},
      {"sound", "on"},
      {"voice_id", voice_for(overseas, female, seed)},
      {"prompt", "A " + std::to_string(age) + "-year-old " + (female ? "woman" : "man") +
                     " holds the product to the camera in a " + scene +
                     ", single continuous shot, vertical 9:16, talks about: " + short_point},
      {"negative_prompt", "blurry, distorted hands, extra fingers, watermark, text overlay"},
  };
  // Core::finish_frame later reads `virtual_creator` and `recommended_hook` back from the brief,
  // so renaming either key would change the frame's text.
  return nlohmann::json{
      {"product_analysis", std::move(analysis)},
      {"virtual_creator", std::move(creator)},
      {"kling_params", std::move(kling)},
      {"first_frame_prompt", "Photorealistic first frame, creator holding the product, " + scene},
      {"recommended_hook", hook},
      {"language", overseas ? "en" : "zh"},
  };
}

}  // namespace talvorin::devservice
