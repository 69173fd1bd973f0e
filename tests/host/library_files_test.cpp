// Which kept videos the page may load, and which bytes of them it gets.

#include "host/library_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/support/files.hpp"

namespace talvorin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// An absent header gives an empty string, which the range cases use to say that no Content-Range
// is expected. Names are compared exactly, including case.
std::string header(const LibraryAnswer& answer, const std::string& name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return "";
}

class LibraryFiles : public ::testing::Test {
 protected:
  // Two files may be served; the rest each break one rule: an unfinished download, a hidden name,
  // another type, a record, a file in a subfolder and a link that leads out of the folder. The
  // first video is 1000 bytes long to keep the range arithmetic easy to follow.
  void SetUp() override {
    write_text(folder() / "2026-12-17 保温杯 国内.mp4", std::string(1000, 'v'));
    write_text(folder() / "clip.webm", "webm");
    write_text(folder() / "2026-12-17 保温杯 海外.mp4.part", "half");
    write_text(folder() / ".hidden.mp4", "hidden");
    write_text(folder() / "notes.txt", "text");
    write_text(folder() / "2026-12-17 保温杯 国内.mp4.json", "{}");
    fs::create_directories(folder() / "sub");
    write_text(folder() / "sub" / "inner.mp4", "inner");
    write_text(outside_.path() / "secret.mp4", "secret");
    fs::create_symlink(outside_.path() / "secret.mp4", folder() / "link.mp4");
  }
  fs::path folder() const { return dir_.path(); }

  TempDir dir_;
  // A second directory, so that the link's target really lies outside the served folder.
  TempDir outside_;
};

TEST_F(LibraryFiles, serves_only_the_folders_own_videos) {
  // A query or fragment is ignored, so clip.webm?t=3#x still finds the clip. An escaped slash gets
  // no further than a plain one: sub%2Finner.mp4 is refused although that file exists.
  const std::map<std::string, int> cases = {
      {"talvorin://localhost/library/"
       "2026-12-17%20%E4%BF%9D%E6%B8%A9%E6%9D%AF%20%E5%9B%BD%E5%86%85.mp4",
       200},
      {"talvorin://localhost/library/clip.webm", 200},
      {"talvorin://localhost/library/clip.webm?t=3#x", 200},
      {"talvorin://localhost/library/missing.mp4", 404},
      {"talvorin://localhost/library/2026-12-17%20%E4%BF%9D%E6%B8%A9%E6%9D%AF%20%E6%B5%B7%E5%A4%96"
       ".mp4.part",
       404},
      {"talvorin://localhost/library/.hidden.mp4", 404},
      {"talvorin://localhost/library/notes.txt", 404},
      {"talvorin://localhost/library/2026-12-17%20%E4%BF%9D%E6%B8%A9%E6%9D%AF%20%E5%9B%BD%E5%86%85"
       ".mp4.json",
       404},
      {"talvorin://localhost/library/sub/inner.mp4", 404},
      {"talvorin://localhost/library/sub%2Finner.mp4", 404},
      {"talvorin://localhost/library/..%2F..%2Fetc%2Fpasswd.mp4", 404},
      {"talvorin://localhost/library/link.mp4", 404},
      {"talvorin://localhost/library/", 404},
      {"talvorin://localhost/library/.mp4", 404},
      {"talvorin://elsewhere/library/clip.webm", 404},
  };
  for (const auto& [url, status] : cases) {
    SCOPED_TRACE(url);
    const auto answer = answer_library_request(folder(), url, std::nullopt);
    EXPECT_EQ(answer.status, status);
    // The file path is filled in only with a 200 here, so a caller never holds a path for a
    // refused address.
    EXPECT_EQ(answer.file.empty(), status != 200);
  }
  const auto webm = answer_library_request(folder(), "talvorin://localhost/library/clip.webm", {});
  EXPECT_EQ(webm.file, folder() / "clip.webm");
  EXPECT_EQ(header(webm, "Content-Type"), "video/webm");
  EXPECT_EQ(header(webm, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(webm, "Content-Length"), "4");
  EXPECT_EQ(webm.length, 4u);
  EXPECT_TRUE(is_library_request("talvorin://localhost/library/clip.webm"));
  EXPECT_FALSE(is_library_request("talvorin://localhost/index.html"));
}

TEST_F(LibraryFiles, answers_byte_ranges) {
  struct Case {
    const char* range;
    int status;
    std::uint64_t offset;
    std::uint64_t length;
    const char* content_range;
  };
  // Both ends of a range count, so 10-19 is 10 bytes. An end past the file is cut to its last
  // byte: 990-5000 becomes 990-999. A leading minus counts from the end, so -100 starts at 1000 -
  // 100 = 900, and -5000 covers the whole file but stays a 206. The last byte is 999, so a start
  // at 1000 has nothing to send and gets 416, as does -0.
  const Case cases[] = {
      {"bytes=0-", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=400-", 206, 400, 600, "bytes 400-999/1000"},
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
      {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-100", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=999-999", 206, 999, 1, "bytes 999-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=-0", 416, 0, 0, "bytes */1000"},
      // Forms not read here get the whole file, as a server may answer them.
      {"bytes=0-1,5-6", 200, 0, 1000, ""},
      {"items=0-1", 200, 0, 1000, ""},
      {"bytes=20-10", 200, 0, 1000, ""},
      {"bytes=x-", 200, 0, 1000, ""},
  };
  const std::string url =
      "talvorin://localhost/library/"
      "2026-12-17%20%E4%BF%9D%E6%B8%A9%E6%9D%AF%20%E5%9B%BD%E5%86%85.mp4";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto answer = answer_library_request(folder(), url, std::string_view(c.range));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.offset, c.offset);
    EXPECT_EQ(answer.length, c.length);
    EXPECT_EQ(header(answer, "Content-Range"), c.content_range);
    if (c.status != 416) {
      EXPECT_EQ(header(answer, "Content-Length"), std::to_string(c.length));
    }
    // Only a 416 comes without a file; its Content-Range still tells the page the full size.
    EXPECT_EQ(answer.file.empty(), c.status == 416);
  }
}

TEST_F(LibraryFiles, a_long_slice_is_shortened_and_says_so) {
  // Twice the limit, so both requests below ask for more than one slice may hold.
  const std::uint64_t size = kLongestSlice * 2;
  std::filesystem::resize_file(folder() / "clip.webm", size);
  const std::string url = "talvorin://localhost/library/clip.webm";
  // Asks for byte 10 up to the last but one. The answer is cut to kLongestSlice bytes, so its last
  // byte is 10 + kLongestSlice - 1, the kLongestSlice + 9 expected in the header.
  const auto slice = answer_library_request(
      folder(), url, std::string_view("bytes=10-" + std::to_string(size - 2)));
  EXPECT_EQ(slice.status, 206);
  EXPECT_EQ(slice.length, kLongestSlice);
  EXPECT_FALSE(slice.to_end);
  EXPECT_EQ(header(slice, "Content-Range"),
            "bytes 10-" + std::to_string(kLongestSlice + 9) + "/" + std::to_string(size));
  // The same start without an end is not shortened: it runs to the end of the file, size - 10
  // bytes, and `to_end` marks the difference.
  const auto rest = answer_library_request(folder(), url, std::string_view("bytes=10-"));
  EXPECT_EQ(rest.length, size - 10);
  EXPECT_TRUE(rest.to_end);
}

TEST(library_files, no_folder_serves_nothing) {
  // An empty folder path must not be taken as the current directory; even a well-formed address
  // gets 404.
  EXPECT_EQ(answer_library_request({}, "talvorin://localhost/library/clip.webm", {}).status, 404);
}

}  // namespace
}  // namespace talvorin
