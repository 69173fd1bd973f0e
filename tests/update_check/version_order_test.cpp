/*
 * Pins down how version strings are parsed, printed and ordered. The order tests turn text into
 * versions through parsed() and then look only at the sign that compare_versions gives. Build
 * metadata counts in that order, so 1.0.0+1 ranks above 1.0.0, and changing this would change
 * which of two releases is the newer one.
 */
#include <gtest/gtest.h>

#include "update/version.hpp"

namespace talvorin::update {
namespace {

// A text that does not parse marks the test as failed but does not end it: a default Version is
// returned so that the remaining comparisons still run.
Version parsed(const char* text) {
  auto version = parse_version(text);
  EXPECT_TRUE(version.ok()) << text << ": " << (version ? "" : version.error().message);
  return version ? *version : Version{};
}

TEST(version_order, each_row_ranks_strictly_below_the_next) {
  // The precedence list of Semantic Versioning 2.0.0, then the release examples, then
  // build metadata, which here takes part in the order.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+0",
      "1.0.0+00",    "1.0.0+1",       "1.0.0+1.0",
      "1.0.0+1.a",   "1.0.0+a",       "1.0.0+b",
      "1.0.0+ba",    "2.0.0",         "2.1.0",
      "2.1.1",       "10.0.0",
  };
  // Takes every pair, not just neighbours, and in both directions. The 20 entries give 190 pairs,
  // so an order that is not transitive is caught as well.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    for (size_t j = i + 1; j < std::size(ascending); ++j) {
      EXPECT_TRUE(compare_versions(parsed(ascending[i]), parsed(ascending[j])) < 0)
          << ascending[i] << " < " << ascending[j];
      EXPECT_TRUE(compare_versions(parsed(ascending[j]), parsed(ascending[i])) > 0)
          << ascending[j] << " > " << ascending[i];
    }
    EXPECT_TRUE(compare_versions(parsed(ascending[i]), parsed(ascending[i])) == 0) << ascending[i];
  }
}

TEST(version_order, release_examples) {
  struct Row {
    const char* lower;
    const char* higher;
  };
  // Identifiers made of digits compare as numbers, so alpha.2 is below alpha.10 although "10"
  // sorts first as text. `Z` is below `a` by character code, 90 against 97. In build metadata
  // equal numbers are told apart by leading zeros, which puts +1 below +01.
  const Row rows[] = {
      {"0.1.6", "0.1.7"},
      {"0.1.6-rc.1", "0.1.6"},
      {"0.1.6", "0.1.6+1"},
      {"0.1.9", "0.1.10"},
      {"0.1.7-alpha.2", "0.1.7-alpha.10"},
      {"0.1.7-alpha", "0.1.7-alpha.1"},
      {"0.1.7-alpha.1", "0.1.7-beta"},
      {"0.1.7-1", "0.1.7-a"},
      {"0.1.7-Z", "0.1.7-a"},
      {"0.1.7+9", "0.1.7+10"},
      {"0.1.7+1", "0.1.7+01"},
      {"0.1.7+9", "0.1.7+x"},
      {"0.1.7+x", "0.1.7+x.1"},
      {"18446744073709551614.0.0", "18446744073709551615.0.0"},
  };
  for (const auto& row : rows) {
    EXPECT_TRUE(compare_versions(parsed(row.lower), parsed(row.higher)) < 0)
        << row.lower << " < " << row.higher;
    EXPECT_TRUE(compare_versions(parsed(row.higher), parsed(row.lower)) > 0)
        << row.higher << " > " << row.lower;
  }
}

TEST(version_parse, leading_vs_are_removed_and_the_rest_kept_canonical) {
  struct Row {
    const char* text;
    const char* canonical;
  };
  // Leading zeros survive in build metadata, and `0A` is legal in a pre-release because the letter
  // makes it no number.
  const Row rows[] = {
      {"v0.1.7", "0.1.7"},        {"vvv1.2.3-rc.1+build.5", "1.2.3-rc.1+build.5"},
      {"0.0.0", "0.0.0"},         {"1.0.0-0A.is.legal", "1.0.0-0A.is.legal"},
      {"1.0.0+001", "1.0.0+001"}, {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
  };
  for (const auto& row : rows) EXPECT_EQ(parsed(row.text).to_string(), row.canonical) << row.text;
}

TEST(version_parse, refuses_what_is_no_semantic_version) {
  // Many rows are near misses of accepted text: a capital V, or `-01` where `+001` is fine.
  // 18446744073709551616 is 2^64, one more than a 64-bit component can hold.
  const char* rows[] = {
      "",
      "v",
      "V1.0.0",
      "1",
      "1.0",
      "1.0.0.0",
      "01.0.0",
      "1.02.0",
      "1.0.00",
      "1.0.0-",
      "1.0.0-01",
      "1.0.0-a..b",
      "1.0.0+",
      "1.0.0+a_b",
      " 1.0.0",
      "1.0.0 ",
      "1.0.0-rc!",
      "-1.0.0",
      "18446744073709551616.0.0",
      "1.0.0+a+b",
  };
  for (const char* text : rows) {
    auto version = parse_version(text);
    EXPECT_FALSE(version.ok()) << '"' << text << "\" parsed";
    // The error may be read only if parsing really failed; a text that parsed has already been
    // reported above.
    if (!version) {
      EXPECT_FALSE(version.error().message.empty()) << text;
    }
  }
}

}  // namespace
}  // namespace talvorin::update
