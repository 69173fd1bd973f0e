/*
 * These tests pin down how the record kept beside a downloaded video is written as JSON, read
 * back, and matched with the files in its folder. sample() builds a valid record, and the tests
 * pass it through record_text and parse_record in memory, or through write_record and read_record
 * on disk. The scan tests lay out files in a TempDir, call scan_library, and compare the entries
 * with what was put there. Each TempDir belongs to one test or one loop round, so cases share no
 * files. Log messages are compared word for word, so a change of wording has to be made here as
 * well.
 */
#include "library/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

namespace talvorin::library {
namespace {

namespace fs = std::filesystem;
using talvorin::testing::LogCapture;
using talvorin::testing::names_in;
using talvorin::testing::read_text;
using talvorin::testing::TempDir;
using talvorin::testing::write_text;

// 64 hexadecimal digits, the length a SHA-256 digest has in text. The tests only compare it as
// text and never hash a file against it.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Only a kept record gets a size and a digest; a downloading one leaves both as VideoRecord sets
// them. The size of 3 matches the "abc" that several tests write as the video.
VideoRecord sample(const std::string& task, const std::string& video,
                   RecordState state = RecordState::kept) {
  VideoRecord record;
  record.task_id = task;
  record.selling_point = "真的好用";
  record.market = "cn";
  record.brief_json = R"({"scenes":[{"line":"看这里"}],"duration":15})";
  record.completed_at = "2026-12-16T09:59:00.000Z";
  record.points_used = 1.5;
  record.video_file = video;
  record.state = state;
  if (state == RecordState::kept) record.size = 3, record.sha256 = kDigest;
  return record;
}

TEST(records, read_back_as_written) {
  // Spaces and Chinese characters in the video name also end up in the name of the record file, so
  // this case covers the file system as well as the JSON. It is also the one record here without a
  // digest of its own.
  VideoRecord downloading = sample("T-1", "2026-12-16 真的好用 国内.mp4", RecordState::downloading);
  VideoRecord odd_text = sample("T-2", "b.webm");
  // The quote, the backslash and the line break must be escaped in JSON and restored on reading;
  // the emoji takes four bytes in UTF-8.
  odd_text.selling_point = "引号\"、反斜杠\\、换行\n和 emoji 🔥";
  // The keys run z, a, m on purpose. A JSON object that sorts its keys would give back a, m, z,
  // and the comparison of the brief as text would fail.
  odd_text.brief_json = R"({"z":1,"a":[1,2.5,"x",true],"m":{"b":null,"说明":"中文"}})";
  // The task id is 2^53 + 1. Read as a double it would turn into 9007199254740992, so it has to
  // stay text all the way.
  VideoRecord large = sample("9007199254740993", "c.mkv");
  // Five billion is more than 32 bits can hold (4,294,967,295), so a narrower type on the way
  // would change the number.
  large.size = 5'000'000'000ull;
  large.points_used = 0;
  // A bare null is valid JSON although it is not an object, so a brief of null must not be taken
  // for a missing or broken one.
  large.brief_json = "null";
  for (const VideoRecord& record : {downloading, odd_text, large}) {
    SCOPED_TRACE(record.task_id);
    const auto text = record_text(record);
    ASSERT_TRUE(text.ok()) << text.error().message;
    const auto parsed = parse_record(*text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, record);
    // The brief keeps its order and its values as the caller wrote them.
    EXPECT_EQ(parsed->brief_json, record.brief_json);

    TempDir dir;
    ASSERT_TRUE(write_record(dir.path(), record).ok());
    // The record is named after the whole video name, extension included: b.webm gives
    // b.webm.json. Comparing the full listing also shows that the write left no other file behind.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{record.video_file + ".json"});
    const auto read = read_record(dir / (record.video_file + ".json"));
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(*read, record);
    // A second, independent parse of the raw file fixes the key names and state words on disk. The
    // round trip alone would still pass if writer and reader changed them together.
    const auto document = nlohmann::json::parse(read_text(dir / (record.video_file + ".json")));
    EXPECT_EQ(document["taskId"], record.task_id);
    EXPECT_EQ(document["state"], record.state == RecordState::kept ? "kept" : "downloading");
  }
}

TEST(records, a_rewrite_replaces_the_record_whole_and_leaves_no_temporary_file) {
  TempDir dir;
  VideoRecord record = sample("T-1", "a.mp4", RecordState::downloading);
  ASSERT_TRUE(write_record(dir.path(), record).ok());
  // The same video name leads to the same record file, so the second write has to replace the
  // first one rather than add to it.
  record.state = RecordState::kept, record.size = 3, record.sha256 = kDigest;
  ASSERT_TRUE(write_record(dir.path(), record).ok());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.mp4.json"});
  EXPECT_EQ(*read_record(dir / "a.mp4.json"), record);

  record.brief_json = "{not json";
  // The brief is checked before the stored record is lost: after the refusal the file still holds
  // the brief from the previous write. The empty arguments to sample() below do not matter, as
  // only its fixed brief is compared.
  const auto refused = write_record(dir.path(), record);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "The brief to keep with the video is not JSON");
  EXPECT_EQ(read_record(dir / "a.mp4.json")->brief_json, sample("", "").brief_json);
}

TEST(records, a_damaged_record_is_set_aside_and_its_video_still_listed) {
  const std::string whole = *record_text(sample("T-1", "X.mp4"));
  // The text to replace must occur exactly as record_text writes it, without spaces around the
  // colon. If it does not, find returns npos and std::string::replace throws, so a changed format
  // stops the test instead of quietly testing an undamaged record.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = whole;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
    std::string reason;
  };
  // The edited cases change one thing in a valid record, so the reason in the log shows which
  // check caught it. Cut text fails as JSON, while "[]" parses well and fails only because it is
  // not an object. A size of -3 is a valid JSON number but no byte count.
  const std::vector<Case> cases = {
      {"an empty file", "", "not JSON"},
      {"cut short", whole.substr(0, whole.size() / 2), "not JSON"},
      {"an array", "[]", "not a JSON object"},
      {"a numeric task id", replaced(R"("taskId":"T-1")", R"("taskId":1)"),
       "\"taskId\" is not text"},
      {"no video name", replaced(R"("videoFile")", R"("video")"), "no \"videoFile\""},
      {"an unknown state", replaced(R"("state":"kept")", R"("state":"done")"),
       "an unknown \"state\""},
      {"a short digest", replaced(kDigest, "9f86d0"), "\"sha256\" is not a SHA-256 digest"},
      {"a later format", replaced(R"("format":1)", R"("format":2)"), "an unknown \"format\""},
      {"a negative size", replaced(R"("size":3)", R"("size":-3)"), "\"size\" is not a byte count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_text(dir / "X.mp4", "abc");
    write_text(dir / "X.mp4.json", c.text);
    // The capture has to exist before the scan, because the message is logged during it.
    LogCapture log;
    const auto entries = scan_library(dir.path());
    ASSERT_TRUE(entries.ok()) << entries.error().message;
    ASSERT_EQ(entries->size(), 1u);
    // State, name and size come from the video file itself, so they hold even without a record:
    // "abc" gives kept and 3 bytes.
    EXPECT_EQ((*entries)[0].state, EntryState::kept);
    EXPECT_EQ((*entries)[0].video_file, "X.mp4");
    EXPECT_FALSE((*entries)[0].record.has_value());
    EXPECT_EQ((*entries)[0].bytes_on_disk, 3u);
    // Nothing is lost: the record is only renamed.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"X.mp4", "X.mp4.json.unreadable"}));
    EXPECT_EQ(read_text(dir / "X.mp4.json.unreadable"), c.text);
    // Exactly one line is expected per damaged record. It gives the full path of the record but
    // only the bare new name, since the file stays in the same folder.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"library: the record " + (dir / "X.mp4.json").string() +
                                       " is damaged (" + c.reason +
                                       "); set aside as X.mp4.json.unreadable"});
  }
}

// When the first set-aside name is taken, the scan puts a number before the ending, here
// X.mp4.json.2.unreadable. Renaming straight onto the existing name would destroy the earlier
// copy.
TEST(records, a_record_damaged_again_is_set_aside_beside_the_first) {
  TempDir dir;
  write_text(dir / "X.mp4.json.unreadable", "first");
  write_text(dir / "X.mp4.json", "second");
  LogCapture log;
  ASSERT_TRUE(scan_library(dir.path()).ok());
  EXPECT_EQ(read_text(dir / "X.mp4.json.unreadable"), "first");
  EXPECT_EQ(read_text(dir / "X.mp4.json.2.unreadable"), "second");
  EXPECT_FALSE(fs::exists(dir / "X.mp4.json"));
}

TEST(records, entries_follow_what_is_on_disk) {
  struct Case {
    const char* what;
    RecordState recorded;
    const char* video;  // nullptr: absent
    const char* part;   // nullptr: absent
    EntryState expected;
    std::uint64_t bytes;
  };
  // The files on disk decide, not the recorded state. A video under its final name is kept, a
  // .part file alone is downloading, and neither of them is missing. The byte count is that of the
  // file found: a part of "12345" counts 5, whatever size the record gives.
  const std::vector<Case> cases = {
      {"a kept video", RecordState::kept, "abc", nullptr, EntryState::kept, 3},
      {"a video the user deleted", RecordState::kept, nullptr, nullptr, EntryState::missing, 0},
      {"an unfinished download", RecordState::downloading, nullptr, "12345",
       EntryState::downloading, 5},
      {"a download whose part the user deleted", RecordState::downloading, nullptr, nullptr,
       EntryState::missing, 0},
      {"whole, stopped before the rename", RecordState::kept, nullptr, "1234",
       EntryState::downloading, 4},
      {"renamed, stopped before the record said so", RecordState::downloading, "abcdef", nullptr,
       EntryState::kept, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const VideoRecord record = sample("T-1", "2026-12-16 真的好用 国内.mp4", c.recorded);
    ASSERT_TRUE(write_record(dir.path(), record).ok());
    // A null pointer means that the file is not created at all, which differs from an empty file.
    if (c.video) write_text(dir / record.video_file, c.video);
    if (c.part) write_text(dir / (record.video_file + ".part"), c.part);
    const auto entries = scan_library(dir.path());
    ASSERT_TRUE(entries.ok()) << entries.error().message;
    ASSERT_EQ(entries->size(), 1u);
    const LibraryEntry& entry = (*entries)[0];
    EXPECT_EQ(entry.state, c.expected);
    EXPECT_EQ(entry.video_file, record.video_file);
    ASSERT_TRUE(entry.record.has_value());
    // The scan hands the record back unchanged even where it disagrees with the entry. In the last
    // case the entry is kept while its record still says downloading.
    EXPECT_EQ(*entry.record, record);
    EXPECT_EQ(entry.bytes_on_disk, c.bytes);
  }
}

TEST(records, a_scan_lists_videos_alone_once_per_task_and_nothing_else) {
  TempDir dir;
  // Task T-1 changed its name when the file proved to be WebM; the old
  // record stayed behind.
  ASSERT_TRUE(write_record(dir.path(), sample("T-1", "a.mp4", RecordState::downloading)).ok());
  // On its own this part would make a.mp4 an unfinished download, and T-1 would be listed twice.
  // The finished a.webm of the same task must win.
  write_text(dir / "a.mp4.part", "12");
  ASSERT_TRUE(write_record(dir.path(), sample("T-1", "a.webm")).ok());
  write_text(dir / "a.webm", "abc");
  ASSERT_TRUE(write_record(dir.path(), sample("T-2", "b.mp4")).ok());
  write_text(dir / "b.mp4", "abcd");
  // A video without a record is listed too, and its extension counts in capitals as well.
  write_text(dir / "own clip.MOV", "12345");
  // None of these may show up: plain files, names that start with a dot, and a part with no record
  // beside it. Their content "x" is not JSON, so a scan that took notes.json for a record would
  // rename it as damaged, and the loop at the end would notice.
  const std::vector<std::string> ignored = {"notes.txt",          "notes.json",
                                            ".hidden.mp4",        ".hidden.mp4.json",
                                            ".c.mp4.json.Ab12Cd", "orphan.mp4.part"};
  for (const auto& name : ignored) write_text(dir / name, "x");
  // A folder is not a video, even with a video's name.
  fs::create_directory(dir / "folder.mp4");

  const auto entries = scan_library(dir.path());
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  std::vector<std::string> listed;
  for (const auto& entry : *entries) {
    listed.push_back(entry.video_file + (entry.record ? " " + entry.record->task_id : ""));
  }
  // The order is part of the check. Directory iteration promises none, so the scan has to sort its
  // entries itself.
  EXPECT_EQ(listed, (std::vector<std::string>{"a.webm T-1", "b.mp4 T-2", "own clip.MOV"}));
  EXPECT_EQ((*entries)[2].bytes_on_disk, 5u);
  // Files that are not the library's are neither listed nor set aside.
  for (const auto& name : ignored) EXPECT_EQ(read_text(dir / name), "x") << name;
}

// A missing folder counts as an empty library, not as an error, and scanning must not create it or
// its parent.
TEST(records, a_folder_not_made_yet_holds_nothing) {
  TempDir dir;
  const auto entries = scan_library(dir / "Videos/Talvorin");
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty());
  EXPECT_FALSE(fs::exists(dir / "Videos"));
}

TEST(records, a_renamed_pair_keeps_its_new_name) {
  TempDir dir;
  ASSERT_TRUE(write_record(dir.path(), sample("T-1", "old.mp4")).ok());
  write_text(dir / "old.mp4", "abc");
  // Both files are renamed, but the JSON inside still says old.mp4. The scan has to take the video
  // name from the name of the record file, or it would look for old.mp4 and report it missing.
  fs::rename(dir / "old.mp4", dir / "new.mp4");
  fs::rename(dir / "old.mp4.json", dir / "new.mp4.json");
  const auto entries = scan_library(dir.path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].state, EntryState::kept);
  EXPECT_EQ((*entries)[0].record->video_file, "new.mp4");
}

}  // namespace
}  // namespace talvorin::library

namespace talvorin::library {
namespace {

// For example, nested(3) gives "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A record planted in the folder, however deep, is set aside unread: the
// reader never builds a value deeper than it allows, so nothing recurses.
TEST(records, a_record_nested_too_deep_is_set_aside) {
  TempDir dir;
  write_text(dir / "X.mp4", "abc");
  std::string text = *record_text(sample("T-1", "X.mp4"));
  const std::string brief = R"("brief":{"scenes":[{"line":"看这里"}],"duration":15})";
  // The brief must be found exactly as record_text wrote it; otherwise the replacement below would
  // have no position to work on.
  ASSERT_NE(text.find(brief), std::string::npos);
  text.replace(text.find(brief), brief.size(), "\"brief\":" + nested(100'000));
  write_text(dir / "X.mp4.json", text);
  LogCapture log;
  const auto entries = scan_library(dir.path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_FALSE((*entries)[0].record.has_value());
  EXPECT_EQ(read_text(dir / "X.mp4.json.unreadable"), text);
  // The outer object of the record counts as a level. The last check nests 63 arrays inside it,
  // which makes 64 and is still accepted.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"library: the record " + (dir / "X.mp4.json").string() +
                                     " is damaged (nested deeper than 64); set "
                                     "aside as X.mp4.json.unreadable"});
  // At the limit it still reads.
  EXPECT_TRUE(parse_record(R"({"taskId":"T","videoFile":"a.mp4","state":"kept","brief":)" +
                           nested(63) + "}")
                  .ok());
}

TEST(records, are_compact_and_bound_their_brief_and_selling_point) {
  VideoRecord record = sample("T-1", "a.mp4");
  record.selling_point.clear();
  // 2000 characters of three bytes each make 6000 bytes, far more than the record keeps.
  for (int i = 0; i < 2000; ++i) record.selling_point += "好";
  const std::string text = *record_text(record);
  // The first line break is also the last character, so the text is a single line that ends in a
  // line break.
  EXPECT_EQ(text.find("\n"), text.size() - 1) << "one line";
  const auto parsed = parse_record(text);
  ASSERT_TRUE(parsed.ok());
  // 341 whole characters of three bytes each: no character is cut.
  EXPECT_EQ(parsed->selling_point, record.selling_point.substr(0, 341 * 3));
  // "a好" takes 1 + 3 bytes. A limit of 3 would cut the second character, so it is dropped whole; a
  // limit of 4 keeps both. The emoji needs 4 bytes, so with 3 nothing is left.
  EXPECT_EQ(utf8_prefix("a好", 3), "a");
  EXPECT_EQ(utf8_prefix("a好", 4), "a好");
  EXPECT_EQ(utf8_prefix("🔥", 3), "");
}

TEST(records, a_symbolic_link_in_the_folder_is_not_listed) {
  TempDir dir;
  write_text(dir / "outside.mp4", "secret");
  fs::create_directory(dir / "lib");
  // The link sits in the library folder but points to a file outside it. Its record does exist, so
  // the entry remains and is reported as missing instead of kept.
  fs::create_symlink(dir / "outside.mp4", dir / "lib" / "link.mp4");
  ASSERT_TRUE(write_record(dir / "lib", sample("T-1", "link.mp4")).ok());
  // This link points to a valid record. If the scan followed it, other.mp4 would appear as a
  // second entry and the count of one would fail.
  fs::create_symlink(dir / "lib" / "link.mp4.json", dir / "lib" / "other.mp4.json");
  const auto entries = scan_library(dir / "lib");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].state, EntryState::missing) << "the link is no video of the folder's";
  EXPECT_EQ((*entries)[0].video_file, "link.mp4");
}

}  // namespace
}  // namespace talvorin::library
