/*
 * Checks the JSON that draft_brief returns, and the helpers trim, utf16_length and utf8_prefix, by
 * calling them directly. The first test drafts briefs across markets and seeds, then looks the
 * chosen voice up in kVoices to see that it agrees with the market and the creator's gender. The
 * others compare fixed inputs with exact results. No state passes between the tests, so their
 * order is free.
 */
#include "tools/devservice/brief.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace talvorin::devservice {
namespace {

// Points into kVoices instead of copying, and gives null for an unknown id, so check before
// dereferencing.
const Voice* find_voice(const std::string& id) {
  auto it = std::find_if(kVoices.begin(), kVoices.end(),
                         [&](const Voice& v) { return v.voice_id == id; });
  return it == kVoices.end() ? nullptr : &*it;
}

TEST(brief_drafting, has_every_member_the_client_reads) {
  for (const char* market : {"cn", "overseas"}) {
    for (std::uint64_t seed : {0u, 1u, 2u, 7u}) {
      const auto brief = draft_brief("眼下卡粉的人, 真的可以试试", market, 15, seed);
      SCOPED_TRACE(std::string(market) + " seed " + std::to_string(seed));
      ASSERT_TRUE(brief.at("product_analysis").is_object());
      EXPECT_TRUE(brief["product_analysis"].at("category").is_string());
      EXPECT_TRUE(brief["product_analysis"].at("identification").is_string());
      ASSERT_TRUE(brief.at("virtual_creator").is_object());
      EXPECT_TRUE(brief["virtual_creator"].at("age").is_number());
      EXPECT_TRUE(brief["virtual_creator"].at("ethnicity").is_string());
      EXPECT_TRUE(brief["virtual_creator"].at("voice_tone").is_string());
      const std::string gender = brief["virtual_creator"].at("gender");
      EXPECT_TRUE(gender == "female" || gender == "male");
      ASSERT_TRUE(brief.at("kling_params").is_object());
      EXPECT_TRUE(brief["kling_params"].at("model").is_string());
      EXPECT_TRUE(brief["kling_params"].at("mode").is_string());
      EXPECT_EQ(brief["kling_params"].at("duration"), 15);
      EXPECT_EQ(brief["kling_params"].at("sound"), "on");
      // Voice ids stay text: the numeric ones exceed a double's exact range.
      ASSERT_TRUE(brief["kling_params"].at("voice_id").is_string());
      const Voice* voice = find_voice(brief["kling_params"]["voice_id"]);
      ASSERT_NE(voice, nullptr);
      // The string_view makes this compare text; == on two char pointers would compare addresses.
      EXPECT_EQ(voice->language, std::string_view(market) == "cn" ? "zh" : "en");
      EXPECT_EQ(voice->gender, gender);
      EXPECT_NE(brief.at("recommended_hook").get<std::string>().find("眼下卡粉的人"),
                std::string::npos);
    }
  }
}

TEST(brief_drafting, category_follows_the_selling_point) {
  struct Row {
    const char* value_prop;
    const char* market;
    const char* category;
  };
  // The first and fourth rows share the character 抹, so a rule keyed on it alone would file the
  // cleaning cloth under beauty.
  const Row rows[] = {
      {"这支口红一抹显白", "cn", "美妆个护"},
      {"冷萃咖啡三秒即溶", "cn", "食品饮料"},
      {"Noise-cancelling earbuds for commutes", "overseas", "Electronics & Gadgets"},
      {"一块抹布擦遍全屋", "cn", "家居日用"},
      {"Serum that fades dark spots", "overseas", "Beauty & Personal Care"},
  };
  for (const Row& row : rows) {
    const auto brief = draft_brief(row.value_prop, row.market, 15, 3);
    EXPECT_EQ(brief["product_analysis"]["category"], row.category) << row.value_prop;
  }
}

TEST(brief_drafting, hook_uses_the_trimmed_selling_point) {
  const auto brief = draft_brief("  abcde  ", "overseas", 15, 1);
  EXPECT_EQ(brief["recommended_hook"], "Stop scrolling! abcde");
}

TEST(text_measures, utf16_length_counts_code_units) {
  struct Row {
    std::string text;
    std::size_t units;
  };
  // A character outside the basic plane takes a surrogate pair, so "a😀b" measures 1 + 2 + 1 = 4.
  const Row rows[] = {{"", 0}, {"abc", 3}, {"眼下卡粉", 4}, {"\xF0\x9F\x98\x80", 2}, {"a😀b", 4}};
  for (const Row& row : rows) EXPECT_EQ(utf16_length(row.text), row.units) << row.text;
}

TEST(text_measures, trim_and_prefix) {
  EXPECT_EQ(trim("  abc \n"), "abc");
  // These three bytes are the UTF-8 form of the ideographic space U+3000, which a trim limited to
  // ASCII would leave in place.
  EXPECT_EQ(trim("\xE3\x80\x80卖点\xE3\x80\x80"), "卖点");
  EXPECT_EQ(trim("     "), "");
  // The limit counts characters, not bytes: 2 keeps six bytes here.
  EXPECT_EQ(utf8_prefix("眼下卡粉", 2), "眼下");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
}

}  // namespace
}  // namespace talvorin::devservice
