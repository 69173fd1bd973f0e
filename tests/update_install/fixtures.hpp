#pragma once
// Shared helpers of the update installation tests: shell
// commands, minisign keys made by the minisign command-line tool, and bundle
// trees packed by real tar programs.

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/files.hpp"

namespace talvorin::update::testing {

namespace fs = std::filesystem;

using talvorin::testing::read_bytes;
using talvorin::testing::read_text;
using talvorin::testing::TempDir;
using talvorin::testing::write_text;

inline std::string quote(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command and returns its standard output; a failing command
// fails the test.
inline std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "command failed: " << command;
  return output;
}

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A key pair made by `minisign -G -W` (no password).
class MinisignKey {
 public:
  MinisignKey() {
    run("minisign -G -W -p " + quote(dir_ / "key.pub") + " -s " + quote(dir_ / "key.key") +
        " >/dev/null");
  }
  // The configured form: base64 of the whole public-key file.
  std::string pubkey_base64() const { return base64(read_text(dir_ / "key.pub")); }
  // Signs `file` and returns the published form: base64 of the .minisig file.
  std::string sign(const fs::path& file, bool legacy, const std::string& comment = "test") const {
    const fs::path sig = file.string() + ".minisig";
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(dir_ / "key.key") +
        " -m " + quote(file) + " -x " + quote(sig) + " -t " + quote(comment) +
        " </dev/null >/dev/null");
    return base64(read_text(sig));
  }

 private:
  TempDir dir_;
};

// An Info.plist naming the bundle `identifier` at `version`.
inline std::string info_plist(const std::string& version,
                              const std::string& identifier = "com.talvorin.desktop") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>talvorin</string>"
         "<key>CFBundleIdentifier</key><string>" +
         identifier + "</string><key>CFBundleShortVersionString</key><string>" + version +
         "</string></dict></plist>\n";
}

// The bundle layout of a release: Info.plist, the executable and a resource.
inline void make_bundle(const fs::path& app, const std::string& version) {
  write_text(app / "Contents/Info.plist", info_plist(version));
  write_text(app / "Contents/MacOS/talvorin", "#!/bin/sh\necho " + version + "\n");
  fs::permissions(app / "Contents/MacOS/talvorin",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
  write_text(app / "Contents/Resources/version.txt", version);
}

// Packs `dir`/`top` with GNU tar into a gzip-compressed archive.
inline std::vector<std::uint8_t> gnu_tar(const fs::path& dir, const std::string& top,
                                         const std::string& extra = "") {
  const fs::path out = dir / (top + ".tar.gz");
  run("tar -C " + quote(dir) + " " + extra + " -czf " + quote(out) + " " + quote(top));
  return read_bytes(out);
}

inline std::string python(const std::string& script) { return run("python3 -c " + quote(script)); }

// A small tmpfs (device name "talvorin-test") mounted for one test. However the
// test moved it meanwhile, every such mount is gone when the guard is.
class TestMount {
 public:
  explicit TestMount(const fs::path& at, const std::string& size = "1m") {
    fs::create_directories(at);
    mounted_ =
        ::system(("mount -t tmpfs -o size=" + size + " talvorin-test " + quote(at)).c_str()) == 0;
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  ~TestMount() {
    if (!mounted_) return;
    std::ifstream table("/proc/self/mounts");
    for (std::string line; std::getline(table, line);) {
      if (!line.starts_with("talvorin-test ")) continue;
      // The mount table writes space, tab, newline and backslash as \ooo.
      const std::string field = line.substr(14, line.find(' ', 14) - 14);
      std::string path;
      for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
          path += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
          i += 3;
        } else {
          path += field[i];
        }
      }
      ::umount2(path.c_str(), MNT_DETACH);
    }
  }
  bool mounted() const { return mounted_; }

 private:
  bool mounted_ = false;
};

}  // namespace talvorin::update::testing
