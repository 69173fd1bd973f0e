#pragma once
// Drafting a video brief from a selling point, and the narration voices the
// drafts may name.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace talvorin::devservice {

struct Voice {
  std::string_view voice_id;
  std::string_view name;
  std::string_view gender;
  std::string_view language;
};

inline constexpr std::array<Voice, 10> kVoices{{
    {"829824295735410756", "钓系女友", "female", "zh"},
    {"829826751244537879", "温柔女声", "female", "zh"},
    {"829826792415842333", "播报男声", "male", "zh"},
    {"829826834144964676", "盐系少年", "male", "zh"},
    {"829826884271091753", "撒娇女友", "female", "zh"},
    {"commercial_lady_en_f-v1", "Commercial Lady", "female", "en"},
    {"reader_en_f-v1", "Reader Female", "female", "en"},
    {"uk_woman1", "UK Woman", "female", "en"},
    {"oversea_male1", "Overseas Male", "male", "en"},
    {"uk_man2", "UK Man", "male", "en"},
}};

// Length in UTF-16 code units of valid UTF-8 text, the unit the client's
// limits are counted in.
std::size_t utf16_length(std::string_view utf8);

// Leading and trailing white space (ASCII and the ideographic space) removed.
std::string_view trim(std::string_view text);

// The first `max_code_points` code points of valid UTF-8 text.
std::string utf8_prefix(std::string_view utf8, std::size_t max_code_points);

// Drafts a brief. `market` is "cn" or "overseas"; `seed` varies the creator
// so that two drafts of one selling point need not be identical.
nlohmann::json draft_brief(std::string_view value_prop, std::string_view market, int duration,
                           std::uint64_t seed);

}  // namespace talvorin::devservice
