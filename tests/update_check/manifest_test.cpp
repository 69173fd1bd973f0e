/*
 * Checks how the updater reads release manifests and the RFC 3339 dates in them. Most tests walk a
 * table: valid dates are parsed and formatted again, while faulty dates and documents must give
 * one exact message. Manifests go through parse_manifest, and download_for then picks the download
 * for a platform key. The date parser's reasons come back inside manifest errors, so a change in
 * their wording affects both groups of tests.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include "update/date.hpp"

namespace talvorin::update {
namespace {

using nlohmann::json;

// The text written back is a normal form, not a copy. A lower-case t or a space becomes T, and a
// zero offset of either sign becomes Z, while other offsets are kept and not converted to UTC.
// Fractions lose their trailing zeros, so .500 becomes .5, and keep at most nine digits.
TEST(rfc3339, dates_are_read_and_written_back) {
  struct Row {
    const char* text;
    const char* rendered;
  };
  const Row rows[] = {
      {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06t07:08:09z", "2024-05-06T07:08:09Z"},
      {"2024-05-06 07:08:09+00:00", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09-00:00", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09+08:00", "2024-05-06T07:08:09+08:00"},
      {"2024-05-06T07:08:09-03:30", "2024-05-06T07:08:09-03:30"},
      {"2024-05-06T07:08:09.500Z", "2024-05-06T07:08:09.5Z"},
      {"2024-05-06T07:08:09.123456789123+01:00", "2024-05-06T07:08:09.123456789+01:00"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& row : rows) {
    auto date = parse_rfc3339(row.text);
    ASSERT_TRUE(date.ok()) << row.text << ": " << date.error().message;
    EXPECT_EQ(format_rfc3339(*date), row.rendered) << row.text;
  }
}

TEST(rfc3339, refuses_malformed_dates_with_a_reason) {
  struct Row {
    const char* text;
    const char* reason;
  };
  // The reason depends on how far reading got. Text that stops early is a premature end, whichever
  // part is missing, and that includes a date with no offset. "13" is a readable month out of
  // range, but "5-" is not two digits and can't be parsed at all. The day is checked against the
  // month and year: 29 February fails in 2023 and passes in 2024.
  const Row rows[] = {
      {"", "premature end of input"},
      {"2024-05-06", "premature end of input"},
      {"2024-05-06T07:08:09", "premature end of input"},
      {"2024-13-06T07:08:09Z", "the 'month' component is out of range"},
      {"2023-02-29T07:08:09Z", "the 'day' component is out of range"},
      {"2024-05-06T24:08:09Z", "the 'hour' component is out of range"},
      {"2024-05-06T07:60:09Z", "the 'minute' component is out of range"},
      {"2024-05-06T07:08:09+24:00", "the 'offset hour' component is out of range"},
      {"2024-5-06T07:08:09Z", "the 'month' component could not be parsed"},
      {"2024-05-06T07:08:09.Z", "the 'subsecond' component could not be parsed"},
      {"2024-05-06T07:08:09Zjunk", "unexpected trailing characters"},
      {"May 6, 2024", "the 'year' component could not be parsed"},
  };
  for (const auto& row : rows) {
    auto date = parse_rfc3339(row.text);
    ASSERT_FALSE(date.ok()) << row.text;
    EXPECT_EQ(date.error().message, row.reason) << row.text;
  }
}

// The flat form has one download at the top level, the keyed form one for each platform. A leading
// "v" in the version is dropped, a null date counts as absent, and unknown fields such as "extra"
// are ignored.
TEST(release_manifest, both_forms_are_read) {
  auto flat = parse_manifest(json::parse(R"({"version":"v1.2.3","notes":"n","pub_date":null,
      "url":"https://example.com/a.tar.gz","signature":"sig","extra":[1]})"));
  ASSERT_TRUE(flat.ok()) << flat.error().message;
  EXPECT_EQ(flat->version.to_string(), "1.2.3");
  EXPECT_EQ(flat->notes, "n");
  EXPECT_FALSE(flat->pub_date.has_value());
  ASSERT_FALSE(flat->platforms.has_value());
  // Without platforms the single download answers any key.
  EXPECT_EQ(download_for(*flat, "anything")->url, "https://example.com/a.tar.gz");

  // With platforms, the top-level download (even an invalid one) is ignored.
  auto keyed = parse_manifest(json::parse(R"({"name":"1.2.3","url":7,
      "platforms":{"linux-x86_64":{"url":"https://example.com/l","signature":"s","size":3}}})"));
  // This document has no `version`; its `name` is read in its place.
  ASSERT_TRUE(keyed.ok()) << keyed.error().message;
  EXPECT_EQ(download_for(*keyed, "linux-x86_64")->signature, "s");
  // Keys must match in full: "linux-x86_64-app" does not fall back to the shorter "linux-x86_64".
  EXPECT_FALSE(download_for(*keyed, "linux-x86_64-app").has_value());
}

TEST(release_manifest, invalid_documents_name_the_fault) {
  struct Row {
    const char* document;
    const char* message;
  };
  // Messages fall into three kinds: a field that is absent "was not set", one of the wrong JSON
  // type has an "invalid type", and a string that can't be read has an "invalid value" followed by
  // the inner parser's reason. A field missing inside a platform gives the same message as one
  // missing at the top level.
  const Row rows[] = {
      {R"([1])", "invalid type: the updater response is not a JSON object"},
      {R"({"url":"https://e.com/a","signature":"s"})",
       "the `version` field was not set on the updater response"},
      {R"({"version":1,"url":"https://e.com/a","signature":"s"})",
       "invalid type for `version`: expected a string"},
      {R"({"version":"1.0","url":"https://e.com/a","signature":"s"})",
       "invalid value for `version`: unexpected end of input after minor version number"},
      {R"({"version":"1.0.0","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://e.com/a"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0.0","platforms":{"k":{"url":"https://e.com/a"}}})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0.0","platforms":{"k":{"signature":"s"}}})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","platforms":{"k":"https://e.com/a"}})",
       "invalid type for `platforms.k`: expected an object"},
      {R"({"version":"1.0.0","platforms":[]})",
       "invalid type for `platforms`: expected an object or null"},
      {R"({"version":"1.0.0","notes":5,"url":"https://e.com/a","signature":"s"})",
       "invalid type for `notes`: expected a string or null"},
      {R"({"version":"1.0.0","pub_date":"yesterday","url":"https://e.com/a","signature":"s"})",
       "invalid value for `pub_date`: the 'year' component could not be parsed"},
  };
  for (const auto& row : rows) {
    // Each document is valid JSON, since json::parse throws on bad syntax; the errors compared
    // here come from parse_manifest.
    auto manifest = parse_manifest(json::parse(row.document));
    ASSERT_FALSE(manifest.ok()) << row.document;
    EXPECT_EQ(manifest.error().message, row.message) << row.document;
  }
}

// "a.tar.gz" has no scheme or host. Only the start of the message is compared, which leaves the
// wording of the reason after it open.
TEST(release_manifest, a_relative_download_url_is_refused) {
  auto manifest =
      parse_manifest(json::parse(R"({"version":"1.0.0","url":"a.tar.gz","signature":"s"})"));
  ASSERT_FALSE(manifest.ok());
  EXPECT_TRUE(manifest.error().message.starts_with("invalid value for `url`: "))
      << manifest.error().message;
}

}  // namespace
}  // namespace talvorin::update
