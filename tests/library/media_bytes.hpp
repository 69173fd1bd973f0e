/*
 * Builds tiny MP4 and WebM files as byte strings, with repeatable filler bytes and a SHA-256
 * helper beside them. A shape struct states what the file should claim, and mp4_file or webm_file
 * turns it into nested pieces from the inside out, since a length can be written once its payload
 * is complete. Both formats get their big-endian numbers from be. Nothing checks a shape for
 * sense, so a test can ask for a zero time scale or an odd document type and get those bytes.
 */
#pragma once
// Small MP4 and WebM files put together box by box and element by element,
// for tests that need exact control over every length the file states, and
// large bodies of repeatable bytes.

#include <sodium.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvorin::library::testing {

// Writes the lowest bytes of value, highest first: be(0x200, 4) gives 00 00 02 00. Whatever does
// not fit is dropped without notice.
inline std::string be(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) {
    // Shifting a 64-bit value by 64 or more is undefined, so places beyond the eighth are written
    // as zero; be(0, 9) depends on this.
    out += i >= 8 ? '\0' : static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return out;
}

// The stated size counts the eight header bytes, so an empty box states 8. The type must have four
// characters, as nothing pads it.
inline std::string box(std::string_view type, std::string_view payload) {
  return be(8 + payload.size(), 4) + std::string(type) + std::string(payload);
}

// The version takes the top byte of the four, and the 24 flag bits below it stay zero.
inline std::string full_box(std::string_view type, int version, std::string_view payload) {
  return box(type, be(static_cast<std::uint64_t>(version) << 24, 4) + std::string(payload));
}

// brand and handler need four characters each, because they go into fixed places unpadded. The
// defaults give 15000 / 1000 = 15 seconds.
struct Mp4Shape {
  std::uint32_t width = 720;
  std::uint32_t height = 1280;
  std::uint32_t timescale = 1000;
  std::uint64_t duration = 15000;  // in `timescale` units
  bool turned = false;             // a quarter turn in the track's matrix
  bool moov_first = true;
  std::string brand = "isom";
  std::string handler = "vide";
};

// Version 0 stores the duration in four bytes, so larger values lose their high part. The length
// is the same for each shape, which lets a test cut this box off the front of a movie payload.
inline std::string mvhd(const Mp4Shape& shape) {
  const std::string identity = be(0x10000, 4) + be(0, 4) + be(0, 4) + be(0, 4) + be(0x10000, 4) +
                               be(0, 4) + be(0, 4) + be(0, 4) + be(0x40000000, 4);
  return full_box("mvhd", 0,
                  be(0, 4) + be(0, 4) + be(shape.timescale, 4) + be(shape.duration, 4) +
                      be(0x10000, 4) + be(0x100, 2) + std::string(10, '\0') + identity +
                      std::string(24, '\0') + be(2, 4));
}

inline std::string tkhd(const Mp4Shape& shape) {
  // These are 1 and -1 in 16.16 fixed point, the latter in two's complement.
  const std::uint32_t one = 0x10000, minus_one = 0xFFFF0000;
  const std::string matrix =
      (shape.turned ? be(0, 4) + be(one, 4) + be(0, 4) + be(minus_one, 4) + be(0, 4)
                    : be(one, 4) + be(0, 4) + be(0, 4) + be(0, 4) + be(one, 4)) +
      be(0, 4) + be(0, 4) + be(0, 4) + be(0x40000000, 4);
  return full_box("tkhd", 0,
                  be(0, 4) + be(0, 4) + be(1, 4) + be(0, 4) + be(shape.duration, 4) +
                      std::string(8, '\0') + be(0, 2) + be(0, 2) + be(0, 2) + be(0, 2) + matrix +
                      be(std::uint64_t{shape.width} << 16, 4) +
                      be(std::uint64_t{shape.height} << 16, 4));
}

inline std::string moov(const Mp4Shape& shape) {
  const std::string hdlr =
      full_box("hdlr", 0, be(0, 4) + shape.handler + std::string(12, '\0') + std::string(1, '\0'));
  return box("moov", mvhd(shape) + box("trak", tkhd(shape) + box("mdia", hdlr)));
}

inline std::string mp4_file(const Mp4Shape& shape, std::string_view media = {}) {
  const std::string ftyp = box("ftyp", shape.brand + be(0x200, 4) + "isommp41");
  const std::string mdat = box("mdat", media);
  // No offset points into mdat, so the two can change places without any rewriting.
  return shape.moov_first ? ftyp + moov(shape) + mdat : ftyp + mdat + moov(shape);
}

// An EBML element with an eight-byte size, as muxers that write sizes
// afterwards leave them.
inline std::string element(std::uint32_t id, std::string_view payload) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    // Leading zero bytes are skipped, and the length marker is already part of the constant:
    // 0x4282 becomes 42 82.
    if ((id >> shift) != 0) out += static_cast<char>((id >> shift) & 0xFF);
  }
  return out + "\x01" + be(payload.size(), 7) + std::string(payload);
}

// "Unknown" size: to the end of what holds it.
inline std::string open_element(std::uint32_t id) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if ((id >> shift) != 0) out += static_cast<char>((id >> shift) & 0xFF);
  }
  return out + "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF";
}

inline std::string float64(double value) { return be(std::bit_cast<std::uint64_t>(value), 8); }

struct WebmShape {
  std::uint32_t width = 720;
  std::uint32_t height = 1280;
  double duration_ms = 15000;  // negative: no Duration
  std::string doc_type = "webm";
  std::uint64_t track_type = 1;
  bool open_segment = false;  // an unknown-size Segment, as a live stream writes it
};

inline std::string webm_file(const WebmShape& shape, std::string_view media = {}) {
  const std::string header = element(0x1A45DFA3, element(0x4282, shape.doc_type));
  // A scale of 1,000,000 nanoseconds makes one tick a millisecond, so duration_ms goes in
  // unconverted.
  std::string info = element(0x2AD7B1, be(1'000'000, 3));
  if (shape.duration_ms >= 0) info += element(0x4489, float64(shape.duration_ms));
  const std::string video = element(0xB0, be(shape.width, 2)) + element(0xBA, be(shape.height, 2));
  const std::string track =
      element(0xAE, element(0xD7, be(1, 1)) + element(0x83, be(shape.track_type, 1)) +
                        element(0xE0, video));
  const std::string body = element(0x1549A966, info) + element(0x1654AE6B, track) +
                           element(0x1F43B675, element(0xE7, be(0, 1)) + element(0xEC, media));
  return header +
         (shape.open_segment ? open_element(0x18538067) + body : element(0x18538067, body));
}

// Repeatable bytes that do not compress: a video's body for transfer tests.
inline std::string noise(std::size_t size, std::uint64_t seed = 0x9E3779B97F4A7C15ull) {
  std::string out(size, '\0');
  // An xorshift state: equal seeds give equal bytes, and a shorter result is a prefix of a longer
  // one. A zero seed would stay zero throughout.
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    out[i] = static_cast<char>(state >> 56);
  }
  return out;
}

inline std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  std::string text;
  for (const unsigned char byte : digest) {
    // The high half goes first, so 0x3F becomes 3f.
    text += "0123456789abcdef"[byte >> 4];
    text += "0123456789abcdef"[byte & 15];
  }
  return text;
}

}  // namespace talvorin::library::testing
