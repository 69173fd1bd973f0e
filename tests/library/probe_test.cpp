/*
 * Tests probe_video, which reads container, size, dimensions and duration from a video or says why
 * it cannot. Real files come from ffmpeg through the Made fixture, while the small builders supply
 * exact and broken bytes, passed mostly as a span in memory. The checks go from whole files to cut
 * ones, then to single faults with their exact messages, and end with random damage. Within this
 * namespace the plain name testing means the byte builders, which is why gtest's base class is
 * written ::testing::Test.
 */
#include "library/probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/library/media_bytes.hpp"
#include "tests/support/files.hpp"

namespace talvorin::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvorin::testing::read_text;
using talvorin::testing::TempDir;
using talvorin::testing::write_text;
using testing::be;
using testing::box;
using testing::element;
using testing::full_box;
using testing::mp4_file;
using testing::Mp4Shape;
using testing::webm_file;
using testing::WebmShape;

// TALVORIN_SOURCE_DIR comes from the build, so the sample is found whatever directory the test
// runs in.
const fs::path kSample = fs::path(TALVORIN_SOURCE_DIR) / "tools/devservice/media/sample.webm";

// Videos that ffmpeg makes once for the whole test program: vertical
// 720 x 1280, 3 seconds, with a sound track beside the picture.
class Made : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. A failure here is kept in problem_ and not
  // reported at once, so that SetUp can fail each test with the cause.
  static void SetUpTestSuite() {
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
      problem_ = "ffmpeg is missing: tools/setup.sh installs it";
      return;
    }
    // Ten frames a second for three seconds keeps encoding quick. These strings are joined in
    // order: inputs have to come before the codec options that apply to the output.
    const std::string picture = "-f lavfi -i testsrc=size=720x1280:rate=10:duration=3 ";
    const std::string sound = "-f lavfi -i sine=duration=3 -shortest ";
    const std::string h264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
    const std::string vp8 = "-c:v libvpx -deadline realtime -cpu-used 8 -b:v 300k ";
    // The variants differ in where the facts lie: plain MP4 output has its movie header after the
    // media, faststart moves it to the front, and empty_moov leaves a header that states no
    // length.
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"vertical.mp4", picture + sound + h264 + "-c:a aac"},
        {"faststart.mp4", picture + sound + h264 + "-c:a aac -movflags +faststart"},
        {"fragmented.mp4", picture + h264 + "-movflags frag_keyframe+empty_moov"},
        {"vertical.webm", picture + sound + vp8 + "-c:a libopus"},
        {"landscape.mp4", "-f lavfi -i testsrc=size=1280x720:rate=10:duration=3 " + h264},
    };
    // landscape.mp4 has to exist before the turning step below, which copies its stream and
    // changes the rotation alone.
    for (const auto& [name, arguments] : commands) {
      run("ffmpeg -v error -y " + arguments + " '" + (dir_->path() / name).string() + "'");
    }
    // Turned a quarter by its track matrix, the way phones record upright.
    run("ffmpeg -v error -y -i '" + (dir_->path() / "landscape.mp4").string() +
        "' -c copy -metadata:s:v:0 rotate=90 '" + (dir_->path() / "turned.mp4").string() + "'");
    // Written to a pipe, as a live stream is: no Duration, sizes unknown.
    run("ffmpeg -v error " + picture + vp8 + "-f webm pipe:1 > '" +
        (dir_->path() / "live.webm").string() + "'");
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes looking for
    // files that were not made.
    if (!problem_.empty()) FAIL() << problem_;
  }

  static fs::path made(const std::string& name) { return dir_->path() / name; }

 private:
  // Once a command has failed the later ones are skipped, so problem_ keeps the first cause and
  // not a failure that followed from it.
  static void run(const std::string& command) {
    if (problem_.empty() && std::system(command.c_str()) != 0) {
      problem_ = "ffmpeg could not make a test video: " + command;
    }
  }

  static inline std::string problem_;
  // Made during static initialisation, so the directory is there before SetUpTestSuite writes to
  // it, and the tests of the suite share its files.
  static inline std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
};

TEST_F(Made, videos_read_as_what_they_are) {
  struct Case {
    fs::path file;
    Container container;
    std::string extension;
    std::uint32_t width, height;
    // Empty where the file states no length, as in the fragmented and the piped video; the reader
    // must then report none and not zero.
    std::optional<std::chrono::milliseconds> duration;
  };
  // turned.mp4 holds 1280 x 720 frames but is expected as 720 x 1280, since the reader reports the
  // size after rotation.
  const std::vector<Case> cases = {
      {made("vertical.mp4"), Container::mp4, "mp4", 720, 1280, 3000ms},
      {made("faststart.mp4"), Container::mp4, "mp4", 720, 1280, 3000ms},
      {made("fragmented.mp4"), Container::mp4, "mp4", 720, 1280, std::nullopt},
      {made("turned.mp4"), Container::mp4, "mp4", 720, 1280, 3000ms},
      {made("landscape.mp4"), Container::mp4, "mp4", 1280, 720, 3000ms},
      {made("vertical.webm"), Container::webm, "webm", 720, 1280, 3000ms},
      {made("live.webm"), Container::webm, "webm", 720, 1280, std::nullopt},
      {kSample, Container::webm, "webm", 360, 640, 4012ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const auto facts = probe_video(c.file);
    ASSERT_TRUE(facts.ok()) << facts.error().message;
    EXPECT_EQ(facts->container, c.container);
    EXPECT_EQ(extension_for(*facts), c.extension);
    EXPECT_EQ(facts->size, fs::file_size(c.file));
    EXPECT_EQ(facts->width, c.width);
    EXPECT_EQ(facts->height, c.height);
    // Both must have a duration or both lack one; stopping here otherwise keeps the comparison
    // below from reading an empty optional.
    ASSERT_EQ(facts->duration.has_value(), c.duration.has_value());
    // Muxers round to their time bases and pad sound tracks a little.
    if (c.duration) {
      // The tolerance is in milliseconds: for a video of 3000 anything from 2950 to 3050 passes.
      EXPECT_NEAR(facts->duration->count(), c.duration->count(), 50);
    }
  }
}

// However much of a real file is missing, the answer is the facts or a
// clear error; a file whose movie header is at its end has nothing to show
// until the end arrives.
TEST_F(Made, cut_files_answer_with_a_clear_error) {
  TempDir dir;
  for (const char* name : {"vertical.mp4", "faststart.mp4", "vertical.webm", "live.webm"}) {
    const std::string whole = read_text(made(name));
    // The small lengths fall in or near the first header, the fractions usually in the media, and
    // the last one takes away a single byte.
    for (const std::size_t length :
         {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{40}, std::size_t{100},
          whole.size() / 3, whole.size() / 2, whole.size() - 1}) {
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(length));
      const fs::path cut = dir / "cut.bin";
      write_text(cut, whole.substr(0, length));
      const auto facts = probe_video(cut);
      // A cut file may still be readable when its headers come early. The facts must then be the
      // true ones, not values from a half-read header.
      if (facts.ok()) {
        EXPECT_EQ(facts->width, 720u);
        EXPECT_EQ(facts->height, 1280u);
        continue;
      }
      EXPECT_TRUE(facts.error().message.starts_with("Cannot read cut.bin as a video: "))
          << facts.error().message;
      // vertical.mp4 has its media before its movie header, so the place of the cut decides the
      // message. One missing byte falls in the final moov, while a third or a half of the file
      // ends within mdat. The tiny cuts are left to the general check above.
      if (std::string(name) == "vertical.mp4" && length > 100) {
        // This string hides the builder function box within the block.
        const std::string box = length == whole.size() - 1 ? "'moov'" : "'mdat'";
        EXPECT_EQ(facts.error().message,
                  "Cannot read cut.bin as a video: it is cut short inside its " + box + " box");
      }
    }
  }
}

// Gives the two parts without a Segment around them; callers wrap the result themselves, so they
// can put damaged bytes in either part.
std::string info_and_tracks(const std::string& info, const std::string& tracks) {
  return element(0x1549A966, info) + element(0x1654AE6B, tracks);
}

TEST(probe, hostile_and_odd_files_give_facts_or_a_clear_error) {
  const std::string ftyp = box("ftyp", "isom" + be(0x200, 4) + "isom");
  Mp4Shape sound;
  sound.handler = "soun";
  Mp4Shape turned;
  turned.turned = true;
  // A duration cannot be worked out by dividing by zero, so this shape is expected to read with
  // its dimensions and no duration.
  Mp4Shape no_timescale;
  no_timescale.timescale = 0;
  Mp4Shape media_first;
  media_first.moov_first = false;
  Mp4Shape quicktime;
  quicktime.brand = "qt  ";
  Mp4Shape unfragmented;
  Mp4Shape fragmented = unfragmented;
  fragmented.duration = 0;
  WebmShape matroska;
  matroska.doc_type = "matroska";
  WebmShape live;
  // A negative duration makes webm_file leave the Duration element out.
  live.duration_ms = -1, live.open_segment = true;
  WebmShape other_type;
  // The control byte must not reach the message as it is; the expected text shows "mkv?x".
  other_type.doc_type = "mkv\x01x";
  WebmShape sound_only;
  sound_only.track_type = 2;
  const std::string shape_moov = testing::moov({});
  // Drops the eight header bytes, so the same content can be put under a header with another kind
  // of size.
  const std::string moov_payload = shape_moov.substr(8);
  std::string free_boxes;
  // Together with the file type box this makes 10002 top-level boxes, past the limit of 10000.
  for (int i = 0; i < 10001; ++i) free_boxes += box("free", "");
  // Swaps in a movie header with zero duration, which works because mvhd has one length for all
  // shapes, and keeps the track after it. The length then comes from mehd: 4500 units at 1000 a
  // second are 4500 ms. The kept track header still says 15000, so the test would notice if that
  // were reported.
  const std::string fragmented_moov =
      box("moov", testing::mvhd(fragmented) + moov_payload.substr(testing::mvhd({}).size()) +
                      box("mvex", full_box("mehd", 0, be(4500, 4))));
  const std::string ebml = element(0x1A45DFA3, element(0x4282, "webm"));
  // Has the type and the dimensions but no track number, so rows that use it are about the fault
  // in the Info part beside it.
  const std::string video_track =
      element(0xAE, element(0x83, be(1, 1)) +
                        element(0xE0, element(0xB0, be(720, 2)) + element(0xBA, be(1280, 2))));

  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: read
    // Left at its default in rows that expect an error. The size is not given in the table either;
    // the loop fills it in from the bytes.
    VideoFacts facts = {};
  };
  const auto facts = [](Container container, std::string brand, std::uint32_t width,
                        std::uint32_t height, std::optional<std::chrono::milliseconds> duration) {
    VideoFacts made;
    made.container = container, made.brand = std::move(brand), made.width = width,
    made.height = height, made.duration = duration;
    return made;
  };
  // In an MP4 box header a size of 1 means that a 64-bit size follows the type, and 0 means the
  // box runs to the end of the file. So the file type box with the long header states 24: 16 for
  // the header, 4 for the brand, 4 for its version. In EBML the leading zero bits of the first
  // byte give the length: 0x08 starts a five-byte ID, 0x88 is a one-byte size of 8, and 0x00 has
  // no marker at all.
  const std::vector<Case> cases = {
      {"nothing", "", "the file is empty"},
      {"text", "hello, this is no video", "it is neither MP4 nor WebM"},
      {"a few bytes", "\x1A\x45", "it is neither MP4 nor WebM"},
      {"only a file type", ftyp, "it has no movie header ('moov' box)"},
      {"a box smaller than its header", be(4, 4) + "ftypisom",
       "its 'ftyp' box states a size "
       "smaller than its header"},
      {"a file type box too short for its brand", be(8, 4) + "ftyp",
       "its 'ftyp' box is too short "
       "for what it must hold"},
      {"a 64-bit size past the end", ftyp + be(1, 4) + "moov" + be(1ull << 62, 8),
       "it is cut short inside its 'moov' box"},
      {"a header cut inside its 64-bit size", ftyp + be(1, 4) + "moov" + be(0, 3),
       "a box header is cut short"},
      {"a track overrunning its movie", ftyp + box("moov", be(4000, 4) + "trak"),
       "its 'trak' box overruns the 'moov' box that holds it"},
      {"a sound track alone", mp4_file(sound), "it holds no video track"},
      {"an empty movie header", ftyp + box("moov", ""), "it holds no video track"},
      {"a track header cut short", ftyp + box("moov", box("trak", full_box("tkhd", 0, be(0, 8)))),
       "its 'tkhd' box is too short for what it must hold"},
      {"too many boxes", ftyp + free_boxes, "it holds more than 10000 top-level boxes"},
      {"an unprintable box name", ftyp + be(4, 4) + "\x01\x02\x03\x04",
       "its unnamed box states a size smaller than its header"},
      {"the movie after its media", mp4_file(media_first, "media bytes"), "",
       facts(Container::mp4, "isom", 720, 1280, 15000ms)},
      {"a quarter turn", mp4_file(turned), "", facts(Container::mp4, "isom", 1280, 720, 15000ms)},
      {"no time scale", mp4_file(no_timescale), "",
       facts(Container::mp4, "isom", 720, 1280, std::nullopt)},
      {"a fragmented movie", ftyp + fragmented_moov, "",
       facts(Container::mp4, "isom", 720, 1280, 4500ms)},
      {"a file type box with a 64-bit size",
       be(1, 4) + "ftyp" + be(24, 8) + "isom" + be(0x200, 4) + shape_moov, "",
       facts(Container::mp4, "isom", 720, 1280, 15000ms)},
      {"a movie header without a size, last in the file", ftyp + be(0, 4) + "moov" + moov_payload,
       "", facts(Container::mp4, "isom", 720, 1280, 15000ms)},
      {"QuickTime", mp4_file(quicktime), "", facts(Container::mp4, "qt  ", 720, 1280, 15000ms)},
      {"WebM", webm_file({}), "", facts(Container::webm, "webm", 720, 1280, 15000ms)},
      {"Matroska", webm_file(matroska), "",
       facts(Container::matroska, "matroska", 720, 1280, 15000ms)},
      {"a live WebM", webm_file(live), "", facts(Container::webm, "webm", 720, 1280, std::nullopt)},
      {"another document type", webm_file(other_type),
       "its document type \"mkv?x\" is neither WebM nor Matroska"},
      {"only sound", webm_file(sound_only), "it holds no video track"},
      {"no Segment", ebml + element(0xEC, "padding"), "it has no Segment"},
      {"cut inside its tracks",
       [&] {
         const std::string whole = webm_file({});
         // The ID takes 4 bytes and the size 8, so cutting 20 bytes from the start of the element
         // leaves 8 bytes of its payload.
         return whole.substr(0, whole.find("\x16\x54\xAE\x6B") + 20);
       }(),
       "it is cut short inside its Tracks element"},
      {"no tracks before its end", ebml + element(0x18538067, element(0x1549A966, "")),
       "it has no track list (Tracks) before its end"},
      {"an element overrunning its Info",
       ebml + element(0x18538067, info_and_tracks(std::string("\x44\x89\x88", 3) + be(0, 2), "")),
       "an element overruns the element that holds it"},
      {"a five-byte element ID",
       ebml + element(0x18538067, info_and_tracks("\x08\x01\x02\x03\x04\x81\x00", video_track)),
       "an element ID is longer than four bytes"},
      {"a duration of odd length",
       ebml + element(0x18538067, info_and_tracks(element(0x4489, be(0, 3)), video_track)),
       "a floating-point number is neither four nor eight bytes long"},
      {"a number longer than eight bytes",
       ebml + element(0x18538067, info_and_tracks(element(0x2AD7B1, be(0, 9)), video_track)),
       "a number is longer than eight bytes"},
      {"an EBML header past 4 KiB", element(0x1A45DFA3, std::string(5000, '\0')),
       "its EBML header is damaged or cut short"},
      {"a size of zero bytes", std::string("\x1A\x45\xDF\xA3\x00", 5),
       "an element size is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The name is there for the messages. WebM bytes under "clip.mp4" must still read as WebM,
    // which shows that the container is told from the content.
    const auto read = probe_video(
        std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()),
        "clip.mp4");
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, "Cannot read clip.mp4 as a video: " + c.error);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().message;
    VideoFacts expected = c.facts;
    // The comparison covers the facts as a whole, so the size has to be set before it.
    expected.size = c.bytes.size();
    EXPECT_EQ(*read, expected);
  }
}

// A movie header that claims more than the reader takes is refused before
// anything is read into memory; the file is sparse, so it costs no disk.
TEST(probe, a_movie_header_past_its_limit_is_refused_unread) {
  TempDir dir;
  const fs::path file = dir / "huge.mp4";
  // One byte past the limit, and still small enough for the four-byte size field.
  const std::uint64_t claimed = kMaxMovieHeaderBytes + 1;
  write_text(file, box("ftyp", "isom" + be(0, 4)) + be(claimed, 4) + "moov");
  // The file type box takes 16 bytes and the claimed size already counts the movie header's own 8,
  // so the file reaches past the end of the box. Otherwise the reader could answer that the box is
  // cut short, and the limit would go untested.
  fs::resize_file(file, 16 + 8 + claimed);
  const auto read = probe_video(file);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message,
            "Cannot read huge.mp4 as a video: its movie header is larger than 64 MiB");
}

TEST(probe, what_is_not_a_readable_file_says_why) {
  TempDir dir;
  struct Case {
    fs::path path;
    std::string error;
  };
  fs::create_directory(dir / "folder.mp4");
  // The messages name the file without its directory. The folder has a video's extension to show
  // that the kind of file is checked and not its name.
  const std::vector<Case> cases = {
      {dir / "absent.mp4", "Cannot read absent.mp4 as a video: No such file or directory"},
      {dir / "folder.mp4", "Cannot read folder.mp4 as a video: it is not a regular file"},
  };
  for (const auto& c : cases) {
    const auto read = probe_video(c.path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, c.error);
  }
}

// Random damage to real and made files: every answer is facts or an error
// in the usual words. Under the sanitizers this also proves every read stays
// inside the bytes.
TEST_F(Made, damaged_bytes_never_lead_the_reader_astray) {
  Mp4Shape media_first;
  media_first.moov_first = false;
  // The seeds cover the movie header before and after the media, a WebM, and two real files, so
  // damage meets both parsers and both box orders.
  std::vector<std::string> seeds = {mp4_file({}, "media"), mp4_file(media_first),
                                    webm_file({}, "media"), read_text(made("faststart.mp4")),
                                    read_text(kSample)};
  // The standard fixes the output of this generator, so a constant seed repeats the same damage on
  // each run and a failure can be reproduced.
  std::mt19937_64 random(20261216);
  int read_fine = 0, refused = 0;
  for (const std::string& seed : seeds) {
    // Damage lands in the headers, where the reader looks.
    const std::size_t reach = std::min<std::size_t>(seed.size(), 4096);
    // Five seeds with 1500 rounds each give 7500 damaged inputs, each starting from a fresh copy.
    for (int round = 0; round < 1500; ++round) {
      std::string bytes = seed;
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < changes; ++i) {
        const std::size_t at = random() % reach;
        switch (random() % 4) {
          case 0:
            bytes[at] = static_cast<char>(random());
            break;
          case 1:
            bytes[at] = '\xFF';
            break;
          case 2:
            bytes[at] = '\0';
            break;
          case 3:
            bytes.resize(std::max<std::size_t>(at, 1));
            break;
        }
      }
      const auto read =
          probe_video(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      if (read.ok()) {
        ++read_fine;
        // Even after damage the size must be that of the bytes passed in, not one that a header
        // claims.
        EXPECT_EQ(read->size, bytes.size());
      } else {
        ++refused;
        ASSERT_TRUE(read.error().message.starts_with("Cannot read these bytes as a video: "))
            << read.error().message;
        // The fixed prefix has 36 characters, so a longer message is one that also gives a reason.
        ASSERT_GT(read.error().message.size(), 36u);
      }
    }
  }
  // Both kinds of answer were met, so the damage reached the reading.
  EXPECT_GT(read_fine, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace talvorin::library
