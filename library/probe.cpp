/*
 * Two walkers, one for MP4 boxes and one for EBML elements, pull a video's container, duration and
 * picture size out of its headers. Both probe_video overloads wrap their input in a Source, and
 * probe_source looks at the first bytes to pick probe_mp4 or probe_matroska. Each of those steps
 * from header to header at the top level, skips payloads it does not need, and loads the few it
 * does into memory, where for_each_box or for_each_element hands nested pieces to the read_
 * functions. Those fill a Movie or Matroska, which is turned into VideoFacts at the end. A failure
 * at any depth stops the walk and travels up as a Result, and unreadable puts the file's name on
 * it.
 */
#include "library/probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "library/message.hpp"
#include "support/unique_fd.hpp"

namespace talvorin::library {
namespace {

using Bytes = std::span<const std::uint8_t>;

// A file or bytes in memory, read only at stated places and lengths.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `out.size()` bytes from `offset`, which the caller keeps within size().
  virtual Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;

  // The whole length is allocated before a byte is read, so a caller must first hold a length
  // taken from the file against both a fixed limit and the bytes that remain.
  Result<std::vector<std::uint8_t>> read_vector(std::uint64_t offset, std::uint64_t length) const {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (auto done = read(offset, bytes); !done) return done.error();
    return bytes;
  }
};

class FileSource : public Source {
 public:
  FileSource(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  // pread may give fewer bytes than asked, so the loop goes on from `done` until `out` is full. It
  // takes an explicit offset and leaves the descriptor's own position alone, so reads do not
  // depend on each other's order.
  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::system_category().message(errno));
      // The loop runs only while bytes are still wanted, so 0 here means the end of the file came
      // before the size taken when it was opened.
      if (n == 0) return fail("the file became shorter while it was read");
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  UniqueFd fd_;
  std::uint64_t size_;
};

// Holds a view and not a copy: the bytes must outlive the source.
class MemorySource : public Source {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // An empty element has no bytes to copy, and may have no buffer either.
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  Bytes bytes_;
};

// Takes at most eight bytes, since further ones would push the first out of the value. 00 00 04 38
// gives 1080, and no bytes at all give 0.
std::uint64_t big_endian(Bytes bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}
// The caller must have checked that four bytes exist at `at`; subspan does not check it.
std::uint32_t be32(Bytes bytes, std::size_t at) {
  return static_cast<std::uint32_t>(big_endian(bytes.subspan(at, 4)));
}

// The array of five is four letters and the terminator, so a literal of another length does not
// compile. Going through uint8_t keeps a char above 0x7F from spreading its sign bit over the
// other letters. "moov" gives 0x6D6F6F76, the same value be32 reads from a file.
constexpr std::uint32_t fourcc(const char (&text)[5]) {
  return (std::uint32_t(std::uint8_t(text[0])) << 24) |
         (std::uint32_t(std::uint8_t(text[1])) << 16) |
         (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

// A box type as a message names it: its four letters when they print.
std::string type_text(std::uint32_t type) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((type >> shift) & 0xFF);
    // One byte outside printable ASCII makes the whole type "unnamed", so raw bytes from the file
    // never reach a message. This holds whether char is signed or not: a high byte is either below
    // 0x20 or above 0x7E.
    if (c < 0x20 || c > 0x7E) return "unnamed";
    text += c;
  }
  return "'" + text + "'";
}

// Seconds-and-fraction to milliseconds without overflow; none past any real length.
std::optional<std::chrono::milliseconds> to_milliseconds(std::uint64_t units,
                                                         std::uint64_t per_second) {
  // Whole seconds and the remainder are scaled apart, so a large `units` is never multiplied by
  // 1000. With 90090 units at 30000 per second, whole is 3, the remainder 90 gives 3 ms, and the
  // result is 3003 ms. The time scale comes from a 32-bit field, so the remainder times 1000 fits
  // as well.
  if (per_second == 0) return std::nullopt;
  const std::uint64_t whole = units / per_second;
  if (whole > std::numeric_limits<std::int64_t>::max() / 1000 / 2) return std::nullopt;
  const std::uint64_t rest = (units % per_second) * 1000 / per_second;
  return std::chrono::milliseconds(static_cast<std::int64_t>(whole * 1000 + rest));
}

// ---- ISO base media file format (MP4, MOV) ----

constexpr std::size_t kMaxTopLevelBoxes = 10000;

struct BoxHead {
  std::uint32_t type = 0;
  std::uint64_t size = 0;    // of the whole box; a size of 0 has become "to the end"
  std::uint64_t header = 0;  // bytes before the payload
};

// Reads a box header from the first bytes of `bytes`, where `room` bytes remain
// for the box from its start.
Result<BoxHead> box_head(Bytes bytes, std::uint64_t room) {
  // Reads only the header and does not compare the size with `room`; the callers do that, each
  // with its own message.
  if (bytes.size() < 8) return fail("a box header is cut short");
  BoxHead head{be32(bytes, 4), be32(bytes, 0), 8};
  // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
  // header 16 bytes long.
  if (head.size == 1) {
    if (bytes.size() < 16) return fail("a box header is cut short");
    head.size = big_endian(bytes.subspan(8, 8));
    head.header = 16;
  } else if (head.size == 0) {
    head.size = room;
  }
  // A uuid box carries a 16-byte extended type after the normal header, and it counts as header
  // here so that the payload starts behind it.
  if (head.type == fourcc("uuid")) head.header += 16;
  // Callers subtract header from size to get the payload length, which would wrap around without
  // this check. It also makes every accepted box at least 8 bytes long, so a walk that adds the
  // size always moves forward.
  if (head.size < head.header) {
    return fail("its " + type_text(head.type) + " box states a size smaller than its header");
  }
  return head;
}

// Calls `each(type, payload)` for every box in `bytes`, each checked to lie
// within them.
template <class Each>
Result<void> for_each_box(Bytes bytes, std::uint32_t parent, Each&& each) {
  // Boxes must fill `bytes` exactly: one to seven bytes left over at the end are an error, because
  // no header fits in them. Empty input calls nothing and succeeds.
  std::uint64_t at = 0;
  while (at < bytes.size()) {
    const std::uint64_t room = bytes.size() - at;
    auto head = box_head(bytes.subspan(at, std::min<std::uint64_t>(room, 16)), room);
    if (!head) return head.error();
    if (head->size > room) {
      return fail("its " + type_text(head->type) + " box overruns the " + type_text(parent) +
                  " box that holds it");
    }
    // The callback returns success for a type it does not care about; an error from it ends the
    // walk at once.
    if (auto done = each(head->type, bytes.subspan(at + head->header, head->size - head->header));
        !done) {
      return done;
    }
    at += head->size;
  }
  return {};
}

Error too_short(std::uint32_t type) {
  return fail("its " + type_text(type) + " box is too short for what it must hold");
}

// Gathered over one whole moov box. The duration and the time scale stay raw until everything is
// read, since the boxes may come in any order.
struct Movie {
  std::uint64_t timescale = 0;
  std::optional<std::uint64_t> duration;           // from mvhd, when it knows it
  std::optional<std::uint64_t> fragment_duration;  // from mvex/mehd
  bool has_video = false;
  std::uint32_t width = 0, height = 0;
};

// Facts of one trak, whatever its kind. read_trak decides whether they count only after the whole
// box has been read.
struct Track {
  std::uint32_t handler = 0;
  std::uint32_t width = 0, height = 0;  // tkhd, as shown
  bool turned = false;
  std::uint32_t coded_width = 0, coded_height = 0;  // the first sample description
};

// Version 1 widens the two times before the time scale and the duration itself to 64 bits. That
// moves the time scale from byte 12 to 20 and the duration from 16 to 24, so 32 bytes are needed
// instead of 20. An empty box counts as the short form and fails the size check.
Result<void> read_mvhd(Bytes box, Movie& movie) {
  const bool long_form = !box.empty() && box[0] == 1;
  if (box.size() < (long_form ? 32u : 20u)) return too_short(fourcc("mvhd"));
  movie.timescale = be32(box, long_form ? 20 : 12);
  const std::uint64_t duration = long_form ? big_endian(box.subspan(24, 8)) : be32(box, 16);
  // All ones: the duration is not known.
  const std::uint64_t unknown = long_form ? std::numeric_limits<std::uint64_t>::max() : 0xFFFFFFFFu;
  // A zero duration is left unset too, so that the fragment duration can take its place in
  // probe_mp4.
  if (duration != 0 && duration != unknown) movie.duration = duration;
  return {};
}

Result<void> read_tkhd(Bytes box, Track& track) {
  const bool long_form = !box.empty() && box[0] == 1;
  // Offset of the 36-byte matrix: 4 bytes of version and flags, 20 or 32 of times, track ID and
  // duration, then 16 of other fields. In the short form it is 40, which puts the width at 76, the
  // height at 80 and the least size at 84.
  const std::size_t matrix = 4 + (long_form ? 32 : 20) + 16;
  if (box.size() < matrix + 36 + 8) return too_short(fourcc("tkhd"));
  // 16.16 fixed point, rounded to whole pixels.
  track.width = static_cast<std::uint32_t>((std::uint64_t{be32(box, matrix + 36)} + 0x8000) >> 16);
  track.height = static_cast<std::uint32_t>((std::uint64_t{be32(box, matrix + 40)} + 0x8000) >> 16);
  const std::uint32_t a = be32(box, matrix), b = be32(box, matrix + 4);
  const std::uint32_t c = be32(box, matrix + 12), d = be32(box, matrix + 16);
  // With a and d zero and b and c set, the matrix swaps the axes, which is a quarter turn either
  // way. A half turn keeps a and d non-zero and leaves width and height as they are.
  track.turned = a == 0 && d == 0 && b != 0 && c != 0;
  return {};
}

Result<void> read_stsd(Bytes box, Track& track) {
  // Full box header and entry count, then the first entry: its box header,
  // 8 bytes of sample entry, 16 of visual sample entry, width, height.
  if (box.size() < 8 + 8 + 8 + 16 + 4) return {};
  // Runs for audio tracks too, where these bytes mean something else. That does no harm, because
  // read_trak drops tracks whose handler is not "vide". A description too short to hold both
  // numbers leaves them 0 and is no error.
  track.coded_width = static_cast<std::uint32_t>(big_endian(box.subspan(40, 2)));
  track.coded_height = static_cast<std::uint32_t>(big_endian(box.subspan(42, 2)));
  return {};
}

Result<void> read_trak(Bytes trak, Movie& movie) {
  Track track;
  // Descends trak, mdia, minf, stbl to stsd, picking up tkhd and hdlr on the way. Each inner
  // lambda's `type` and `box` hide the outer ones, so the `type` passed to for_each_box is the box
  // being opened, which an overrun message names as the parent.
  auto read =
      for_each_box(trak, fourcc("trak"), [&](std::uint32_t type, Bytes box) -> Result<void> {
        if (type == fourcc("tkhd")) return read_tkhd(box, track);
        if (type != fourcc("mdia")) return {};
        return for_each_box(box, type, [&](std::uint32_t type, Bytes box) -> Result<void> {
          if (type == fourcc("hdlr")) {
            if (box.size() < 12) return too_short(type);
            track.handler = be32(box, 8);
            return {};
          }
          if (type != fourcc("minf")) return {};
          return for_each_box(box, type, [&](std::uint32_t type, Bytes box) -> Result<void> {
            if (type != fourcc("stbl")) return {};
            return for_each_box(box, type, [&](std::uint32_t type, Bytes box) -> Result<void> {
              return type == fourcc("stsd") ? read_stsd(box, track) : Result<void>();
            });
          });
        });
      });
  if (!read) return read;
  // The first video track wins and later ones are ignored. The handler is tested only here because
  // hdlr may come after the boxes that give the sizes.
  if (track.handler != fourcc("vide") || movie.has_video) return {};
  movie.has_video = true;
  // If either shown side is missing, both are taken from the sample description, so the two
  // numbers never come from different places.
  if (track.width == 0 || track.height == 0) {
    movie.width = track.coded_width, movie.height = track.coded_height;
  } else if (track.turned) {
    // A 1920x1080 track turned by a quarter is reported as 1080x1920.
    movie.width = track.height, movie.height = track.width;
  } else {
    movie.width = track.width, movie.height = track.height;
  }
  return {};
}

Result<void> read_moov(Bytes moov, Movie& movie) {
  return for_each_box(moov, fourcc("moov"), [&](std::uint32_t type, Bytes box) -> Result<void> {
    if (type == fourcc("mvhd")) return read_mvhd(box, movie);
    if (type == fourcc("trak")) return read_trak(box, movie);
    if (type != fourcc("mvex")) return {};
    // A fragmented file can leave the mvhd duration at zero and state the total in mehd instead,
    // as 64 bits in version 1 and 32 otherwise.
    return for_each_box(box, type, [&](std::uint32_t type, Bytes box) -> Result<void> {
      if (type != fourcc("mehd")) return {};
      const bool long_form = !box.empty() && box[0] == 1;
      if (box.size() < (long_form ? 12u : 8u)) return too_short(type);
      movie.fragment_duration = long_form ? big_endian(box.subspan(4, 8)) : be32(box, 4);
      return {};
    });
  });
}

Result<VideoFacts> probe_mp4(const Source& source) {
  const std::uint64_t end = source.size();
  VideoFacts facts;
  facts.container = Container::mp4, facts.size = end;
  // A box's header (up to 16 bytes with a 64-bit size) and, for the first,
  // the brand after it.
  std::uint8_t raw[20];
  std::uint64_t at = 0;
  // Only headers are read on the way, so a large media box ahead of moov costs one small read.
  // box_head refuses a size below the header and the check against `room` refuses one past the
  // end, so `at` grows each time and never passes `end`. The count limit bounds the work on a file
  // made of tiny boxes.
  for (std::size_t count = 0; at < end; ++count) {
    if (count == kMaxTopLevelBoxes) {
      return fail("it holds more than " + std::to_string(kMaxTopLevelBoxes) + " top-level boxes");
    }
    const std::uint64_t room = end - at;
    const std::span<std::uint8_t> first(
        raw, static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof raw)));
    if (auto read = source.read(at, first); !read) return read.error();
    auto head = box_head(first, room);
    if (!head) return head.error();
    if (head->size > room)
      return fail("it is cut short inside its " + type_text(head->type) + " box");
    if (count == 0) {
      // probe_source saw "ftyp" first; its first four bytes name the brand.
      if (head->size < head->header + 4 || first.size() < head->header + 4) {
        return too_short(head->type);
      }
      facts.brand = std::string(reinterpret_cast<const char*>(raw + head->header), 4);
    }
    if (head->type == fourcc("moov")) {
      // Must come before read_vector, which allocates as much as the box states.
      if (head->size > kMaxMovieHeaderBytes) {
        return fail("its movie header is larger than " +
                    std::to_string(kMaxMovieHeaderBytes >> 20) + " MiB");
      }
      auto moov = source.read_vector(at + head->header, head->size - head->header);
      if (!moov) return moov.error();
      Movie movie;
      if (auto read = read_moov(*moov, movie); !read) return read.error();
      if (!movie.has_video) return fail("it holds no video track");
      facts.width = movie.width, facts.height = movie.height;
      // The movie header's own duration goes first and the fragment duration only fills in for it.
      // Both are in the movie's time scale. With neither, or with a time scale of 0, the duration
      // stays empty and the file is still accepted.
      if (movie.duration) {
        facts.duration = to_milliseconds(*movie.duration, movie.timescale);
      } else if (movie.fragment_duration && *movie.fragment_duration != 0) {
        facts.duration = to_milliseconds(*movie.fragment_duration, movie.timescale);
      }
      return facts;
    }
    at += head->size;
  }
  return fail("it has no movie header ('moov' box)");
}

// ---- EBML (WebM, Matroska) ----

constexpr std::uint32_t kEbmlHeader = 0x1A45DFA3;
// IDs are written with their length marker bits left in, which is how element_head returns them.
// 0x4282 is therefore a two-byte ID, as its first byte has one leading zero bit.
constexpr std::uint32_t kDocType = 0x4282;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kVideo = 0xE0;
constexpr std::uint32_t kPixelWidth = 0xB0;
constexpr std::uint32_t kPixelHeight = 0xBA;
constexpr std::uint64_t kVideoTrack = 1;
// This limit and the next bound the memory and the number of steps that a file can ask for before
// it is given up.
constexpr std::uint64_t kMaxEbmlHeaderBytes = 4096;
constexpr std::size_t kMaxSegmentChildren = 100000;

struct ElementHead {
  std::uint32_t id = 0;
  std::optional<std::uint64_t> size;  // none: "unknown", to the end of what holds it
  std::uint64_t header = 0;
};

// The leading zero bits of the first byte give a field's length: 0x1A has three, so that ID is
// four bytes long. With at most four bytes of ID and eight of size, 12 bytes are enough for any
// header accepted here.
Result<ElementHead> element_head(Bytes bytes) {
  if (bytes.empty() || bytes[0] == 0) return fail("an element ID is cut short or malformed");
  const int id_length = std::countl_zero(bytes[0]) + 1;
  if (id_length > 4) return fail("an element ID is longer than four bytes");
  // At least one byte must follow the ID, because the size's first byte is read before its length
  // is known.
  if (bytes.size() < static_cast<std::size_t>(id_length) + 1) {
    return fail("an element header is cut short");
  }
  ElementHead head;
  head.id = static_cast<std::uint32_t>(big_endian(bytes.subspan(0, id_length)));
  const std::uint8_t first = bytes[id_length];
  if (first == 0) return fail("an element size is malformed");
  const int size_length = std::countl_zero(first) + 1;
  if (bytes.size() < static_cast<std::size_t>(id_length + size_length)) {
    return fail("an element header is cut short");
  }
  // Unlike the ID, the size drops its marker bit. For 40 02 the length is 2, the mask 0x3F leaves
  // 0, and the next byte makes the value 2.
  std::uint64_t value = first & (0xFFu >> size_length);
  for (int i = 1; i < size_length; ++i) value = (value << 8) | bytes[id_length + i];
  // A size with all its value bits set means "unknown". For one byte that is FF, whose value of
  // 127 equals 2^7 - 1.
  const std::uint64_t all_ones = (std::uint64_t{1} << (7 * size_length)) - 1;
  if (value != all_ones) head.size = value;
  head.header = static_cast<std::uint64_t>(id_length + size_length);
  return head;
}

// Used on payloads already in memory, where a child of unknown size is refused because nothing
// would say where the next one starts. An accepted header is at least two bytes long, so even
// empty elements move the walk on.
template <class Each>
Result<void> for_each_element(Bytes bytes, Each&& each) {
  std::uint64_t at = 0;
  while (at < bytes.size()) {
    auto head = element_head(bytes.subspan(at, std::min<std::uint64_t>(bytes.size() - at, 12)));
    if (!head) return head.error();
    if (!head->size) return fail("an element inside another has no stated size");
    const std::uint64_t room = bytes.size() - at - head->header;
    if (*head->size > room) return fail("an element overruns the element that holds it");
    if (auto done = each(head->id, bytes.subspan(at + head->header, *head->size)); !done) {
      return done;
    }
    at += head->header + *head->size;
  }
  return {};
}

// An element with no bytes reads as 0.
Result<std::uint64_t> read_unsigned(Bytes bytes) {
  if (bytes.size() > 8) return fail("a number is longer than eight bytes");
  return big_endian(bytes);
}

// EBML allows a float of zero, four or eight bytes; the bits are taken as IEEE values after being
// put in order.
Result<double> read_float(Bytes bytes) {
  if (bytes.empty()) return 0.0;
  if (bytes.size() == 4) return static_cast<double>(std::bit_cast<float>(be32(bytes, 0)));
  if (bytes.size() == 8) return std::bit_cast<double>(big_endian(bytes));
  return fail("a floating-point number is neither four nor eight bytes long");
}

struct Matroska {
  std::uint64_t timecode_scale = 1'000'000;  // nanoseconds per tick, the default
  // Kept in ticks until the end, because the scale may come after the duration within Info.
  std::optional<double> duration;            // in ticks
  bool has_video = false;
  std::uint64_t width = 0, height = 0;
};

Result<void> read_info(Bytes info, Matroska& movie) {
  return for_each_element(info, [&](std::uint32_t id, Bytes bytes) -> Result<void> {
    if (id == kTimecodeScale) {
      auto scale = read_unsigned(bytes);
      if (!scale) return scale.error();
      // A scale of 0 would turn every duration into 0, so the default stays in force.
      if (*scale != 0) movie.timecode_scale = *scale;
    } else if (id == kDuration) {
      auto duration = read_float(bytes);
      if (!duration) return duration.error();
      // Damaged bits can read as NaN, infinity or a negative number; these count as no duration
      // and do not refuse the file.
      if (std::isfinite(*duration) && *duration >= 0) movie.duration = *duration;
    }
    return {};
  });
}

Result<void> read_tracks(Bytes tracks, Matroska& movie) {
  return for_each_element(tracks, [&](std::uint32_t id, Bytes entry) -> Result<void> {
    if (id != kTrackEntry) return {};
    // Collected per entry and judged after it, as the track type may come after the Video element.
    std::uint64_t type = 0, width = 0, height = 0;
    auto read = for_each_element(entry, [&](std::uint32_t id, Bytes bytes) -> Result<void> {
      if (id == kTrackType) {
        auto value = read_unsigned(bytes);
        if (!value) return value.error();
        type = *value;
      } else if (id == kVideo) {
        return for_each_element(bytes, [&](std::uint32_t id, Bytes bytes) -> Result<void> {
          if (id != kPixelWidth && id != kPixelHeight) return {};
          auto value = read_unsigned(bytes);
          if (!value) return value.error();
          (id == kPixelWidth ? width : height) = *value;
          return {};
        });
      }
      return {};
    });
    if (!read) return read;
    // As with MP4, only the first video track counts.
    if (type == kVideoTrack && !movie.has_video) {
      movie.has_video = true, movie.width = width, movie.height = height;
    }
    return {};
  });
}

// The document type as a message may quote it.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 32)) out += (c >= 0x20 && c <= 0x7E) ? c : '?';
  return out;
}

Result<VideoFacts> probe_matroska(const Source& source) {
  const std::uint64_t end = source.size();
  VideoFacts facts;
  facts.container = Container::matroska, facts.size = end;
  std::uint8_t raw[12];
  // `at` must be below `limit`, or the subtraction wraps. An accepted header lies wholly before
  // `limit`, so callers may subtract its length from what remains.
  const auto head_at = [&](std::uint64_t at, std::uint64_t limit) -> Result<ElementHead> {
    const std::span<std::uint8_t> first(
        raw, static_cast<std::size_t>(std::min<std::uint64_t>(limit - at, 12)));
    if (auto read = source.read(at, first); !read) return read.error();
    return element_head(first);
  };

  auto header = head_at(0, end);
  if (!header) return header.error();
  // The presence of a size is tested first, since the later conditions read it. The limit holds
  // before the read_vector below allocates.
  if (!header->size || *header->size > kMaxEbmlHeaderBytes ||
      *header->size > end - header->header) {
    return fail("its EBML header is damaged or cut short");
  }
  auto ebml = source.read_vector(header->header, *header->size);
  if (!ebml) return ebml.error();
  std::string doc_type = "matroska";  // what an EBML header without a DocType means
  auto read = for_each_element(*ebml, [&](std::uint32_t id, Bytes bytes) -> Result<void> {
    if (id == kDocType) {
      // Trailing zero bytes are padding and are cut, as "webm" followed by a zero would otherwise
      // match neither known type.
      doc_type.assign(bytes.begin(), bytes.end());
      while (!doc_type.empty() && doc_type.back() == '\0') doc_type.pop_back();
    }
    return {};
  });
  if (!read) return read.error();
  if (doc_type == "webm") {
    facts.container = Container::webm;
  } else if (doc_type != "matroska") {
    return fail("its document type \"" + printable(doc_type) + "\" is neither WebM nor Matroska");
  }
  facts.brand = doc_type;

  // The Segment follows the header, perhaps after padding.
  std::uint64_t at = header->header + *header->size;
  std::optional<ElementHead> segment;
  // Looks at no more than 64 elements. One that has no size or overruns the file ends the search,
  // which then reports a missing Segment.
  for (int count = 0; at < end && count < 64; ++count) {
    auto head = head_at(at, end);
    if (!head) return head.error();
    if (head->id == kSegment) {
      segment = *head;
      break;
    }
    if (!head->size || *head->size > end - at - head->header) break;
    at += head->header + *head->size;
  }
  if (!segment) return fail("it has no Segment");
  const std::uint64_t start = at + segment->header;
  // A Segment of unknown size, or one that claims more than the file holds, is taken to run to the
  // end of the file. A recording that was cut off can still be read if its headers are there.
  const std::uint64_t segment_end =
      segment->size && *segment->size <= end - start ? start + *segment->size : end;

  Matroska movie;
  bool have_info = false, have_tracks = false;
  at = start;
  // Stops as soon as both Info and Tracks are in, normally before the media data. Tracks is
  // required; a file without Info is accepted and just has no duration.
  for (std::size_t count = 0; at < segment_end && count < kMaxSegmentChildren; ++count) {
    auto head = head_at(at, segment_end);
    if (!head) return head.error();
    if (head->id == kInfo || head->id == kTracks) {
      const char* name = head->id == kInfo ? "Info" : "Tracks";
      if (!head->size) return fail(std::string("its ") + name + " element has no stated size");
      if (*head->size > kMaxMatroskaHeaderBytes) {
        return fail(std::string("its ") + name + " element is larger than " +
                    std::to_string(kMaxMatroskaHeaderBytes >> 20) + " MiB");
      }
      if (*head->size > segment_end - at - head->header) {
        return fail(std::string("it is cut short inside its ") + name + " element");
      }
      auto bytes = source.read_vector(at + head->header, *head->size);
      if (!bytes) return bytes.error();
      auto done = head->id == kInfo ? read_info(*bytes, movie) : read_tracks(*bytes, movie);
      if (!done) return done.error();
      (head->id == kInfo ? have_info : have_tracks) = true;
    }
    // A child of unknown size cannot be stepped over, and one that overruns has nothing after it.
    // Neither is an error here: what was found so far decides below.
    if ((have_info && have_tracks) || !head->size) break;
    if (*head->size > segment_end - at - head->header) break;
    at += head->header + *head->size;
  }
  if (!have_tracks) return fail("it has no track list (Tracks) before its end");
  if (!movie.has_video) return fail("it holds no video track");
  // Matroska may state a side in up to eight bytes, so it is capped rather than cut down to its
  // low 32 bits.
  constexpr std::uint64_t kMaxSide = std::numeric_limits<std::uint32_t>::max();
  facts.width = static_cast<std::uint32_t>(std::min(movie.width, kMaxSide));
  facts.height = static_cast<std::uint32_t>(std::min(movie.height, kMaxSide));
  if (movie.duration) {
    // Ticks times nanoseconds per tick, over a million: 5000 ticks at the default scale are 5000
    // ms.
    const double ms = *movie.duration * static_cast<double>(movie.timecode_scale) / 1e6;
    // Past a thousand years a stated duration is damage, not a length.
    if (ms < 3.2e13) facts.duration = std::chrono::milliseconds(std::llround(ms));
  }
  return facts;
}

// An MP4 is known by "ftyp" in bytes 4 to 7, after the box size, and EBML by its first four bytes.
// A file shorter than eight bytes is read only as far as it goes.
Result<VideoFacts> probe_source(const Source& source) {
  if (source.size() == 0) return fail("the file is empty");
  std::uint8_t magic[8] = {};
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), 8));
  if (auto read = source.read(0, {magic, length}); !read) return read.error();
  if (length == 8 && std::memcmp(magic + 4, "ftyp", 4) == 0) return probe_mp4(source);
  if (length >= 4 && be32({magic, 4}, 0) == kEbmlHeader) return probe_matroska(source);
  return fail("it is neither MP4 nor WebM");
}

// The details from the probes continue this sentence, which is why they start with "it" or "its":
// "Cannot read clip.mp4 as a video: it holds no video track".
Error unreadable(std::string_view file, std::string_view detail) {
  return fail(fill(kUnreadableVideo, {{"file", file}, {"detail", detail}}));
}

}  // namespace

std::string_view container_name(Container container) {
  switch (container) {
    case Container::mp4:
      return "MP4";
    case Container::webm:
      return "WebM";
    case Container::matroska:
      return "Matroska";
  }
  return "";
}

// The brand is compared with both of its trailing spaces, since it is kept as four raw bytes. Any
// other MP4 brand gives "mp4".
std::string_view extension_for(const VideoFacts& facts) {
  switch (facts.container) {
    case Container::mp4:
      return facts.brand == "qt  " ? "mov" : "mp4";
    case Container::webm:
      return "webm";
    case Container::matroska:
      return "mkv";
  }
  return "mp4";
}

// Type and size are taken from the open descriptor, not the path, so they belong to the very file
// that is read even if the path is replaced meanwhile. Bytes added after this point are not looked
// at.
Result<VideoFacts> probe_video(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return unreadable(name, std::system_category().message(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unreadable(name, std::system_category().message(errno));
  if (!S_ISREG(info.st_mode)) return unreadable(name, "it is not a regular file");
  FileSource source(std::move(fd), static_cast<std::uint64_t>(info.st_size));
  auto facts = probe_source(source);
  if (!facts) return unreadable(name, facts.error().message);
  return facts;
}

// The bytes need to live only for this call, as the result holds its own copy of the brand.
Result<VideoFacts> probe_video(std::span<const std::uint8_t> bytes, std::string_view name) {
  MemorySource source(bytes);
  auto facts = probe_source(source);
  if (!facts) return unreadable(name, facts.error().message);
  return facts;
}

}  // namespace talvorin::library
