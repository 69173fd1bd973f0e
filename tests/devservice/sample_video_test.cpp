// tools/devservice/make-sample-video: a large WebM for the service to serve.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/files.hpp"

namespace {

using talvorin::testing::TempDir;

// Drives the clip-making tool through the shell and judges it by exit status, printed text and
// what is left on disk. Each test builds a command line, passes it to run and checks the Ran that
// comes back. One test makes a real clip and lets ffprobe inspect it; the other feeds in arguments
// that must be turned down.
struct Ran {
  // Stays -1 when the pipe cannot be opened, so a command that never ran is not taken for a
  // success.
  int status = -1;
  std::string output;
};

// Runs `command` through the shell, its standard error with its output.
Ran run(const std::string& command) {
  Ran result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  // Reads to the end of the output before pclose, so the command is neither blocked on a full pipe
  // nor cut off while writing.
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    result.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  // A shell ended by a signal has no exit status and is reported as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single quotes keep spaces and shell characters in the path literal; the path itself must not
// contain a single quote.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

TEST(make_sample_video, writes_a_webm_of_about_the_size_asked) {
  if (run("command -v ffmpeg ffprobe").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const auto clip = dir.path() / "large.webm";
  const Ran made = run(std::string(MAKE_SAMPLE_VIDEO) + " --seconds 1 2 " + quoted(clip));
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_NE(made.output.find(clip.string()), std::string::npos) << made.output;

  const std::string bytes = talvorin::testing::read_text(clip);
  EXPECT_TRUE(bytes.starts_with("\x1A\x45\xDF\xA3")) << "an EBML (WebM) stream";
  constexpr double kAsked = 2.0 * 1024 * 1024;
  // For 2 MiB, 2097152 bytes, the accepted sizes lie strictly between 1572864 and 3145728 bytes.
  EXPECT_GT(bytes.size(), kAsked * 0.75);
  EXPECT_LT(bytes.size(), kAsked * 1.5);

  const Ran probed =
      run("ffprobe -v error -show_entries format=format_name:stream=codec_name "
          "-of compact " +
          quoted(clip));
  ASSERT_EQ(probed.status, 0) << probed.output;
  EXPECT_NE(probed.output.find("format_name=matroska,webm"), std::string::npos) << probed.output;
  EXPECT_NE(probed.output.find("codec_name=vp8"), std::string::npos) << probed.output;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left beside the clip";
}

TEST(make_sample_video, refuses_sizes_and_arguments_it_cannot_use) {
  TempDir dir;
  const std::string out = quoted(dir.path() / "clip.webm");
  struct Row {
    std::string args;
    const char* message;
  };
  const Row rows[] = {
      {"0 " + out, "'0' is not a size in MiB"},
      {"lots " + out, "'lots' is not a size in MiB"},
      {"--seconds 1.5 2 " + out, "'1.5' is not a whole number of seconds"},
      {"2", "usage: make-sample-video"},
      {"--colour 2 " + out, "unknown argument '--colour'"},
      {"2 " + quoted(dir.path() / "missing" / "clip.webm"), "no folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const Ran refused = run(std::string(MAKE_SAMPLE_VIDEO) + " " + row.args);
    EXPECT_NE(refused.status, 0);
    // The message ties the failure to the row's own cause, since a tool that could not be started
    // would give a non-zero status too.
    EXPECT_NE(refused.output.find(row.message), std::string::npos) << refused.output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "clip.webm"));
}

}  // namespace
