#pragma once
// The application bundle that the update benchmarks pack, sign and install.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace talvorin::bench {

// The two files that make a directory this application's bundle.
inline void write_bundle_skeleton(const std::filesystem::path& app) {
  std::filesystem::create_directories(app / "Contents/MacOS");
  std::ofstream(app / "Contents/Info.plist")
      << "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>com.talvorin.desktop</string></dict></plist>\n";
  std::ofstream(app / "Contents/MacOS/talvorin") << "#!/bin/sh\n";
  std::filesystem::permissions(
      app / "Contents/MacOS/talvorin",
      std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
          std::filesystem::perms::others_exec);
}

// Writes about `total_bytes` of bundle content under `app`: mostly random
// bytes in 8 MiB files, with one block in four repeating an earlier one, so
// the packed archive shrinks a little (to about three quarters), as
// executables and resources do.
inline void write_bundle(const std::filesystem::path& app, std::uint64_t total_bytes) {
  write_bundle_skeleton(app);
  std::filesystem::create_directories(app / "Contents/Resources");
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  constexpr std::size_t kBlock = 4096;
  constexpr std::uint64_t kFileBytes = std::uint64_t{8} << 20;
  std::vector<char> block(kBlock), previous(kBlock);
  for (std::uint64_t written = 0, index = 0; written < total_bytes; ++index) {
    std::ofstream out(app / "Contents/Resources" / ("blob" + std::to_string(index)),
                      std::ios::binary);
    for (std::uint64_t n = 0; n < kFileBytes && written < total_bytes; n += kBlock) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      if ((state & 3) == 0) {
        out.write(previous.data(), kBlock);
      } else {
        for (std::size_t i = 0; i < kBlock; i += 8) {
          state ^= state << 13, state ^= state >> 7, state ^= state << 17;
          std::memcpy(&block[i], &state, 8);
        }
        out.write(block.data(), kBlock);
        previous.swap(block);
      }
      written += kBlock;
    }
  }
}

// Bundle content whose packed archive comes to about `archive_mib` MiB.
inline std::uint64_t content_for_archive(std::uint64_t archive_mib) {
  return (archive_mib << 20) / 3 * 4;
}

}  // namespace talvorin::bench
