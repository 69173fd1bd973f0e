// Replays every kept input of every fuzz target: the seed corpus and the
// inputs that once made a target fail. Each file is one test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

// The targets' entry points, renamed per target by the build.
extern "C" int talvorin_fuzz_manifest(const std::uint8_t* data, std::size_t size);
extern "C" int talvorin_fuzz_minisign(const std::uint8_t* data, std::size_t size);
extern "C" int talvorin_fuzz_privileged_request(const std::uint8_t* data, std::size_t size);
extern "C" int talvorin_fuzz_probe_video(const std::uint8_t* data, std::size_t size);
extern "C" int talvorin_fuzz_record(const std::uint8_t* data, std::size_t size);
extern "C" int talvorin_fuzz_scheme_path(const std::uint8_t* data, std::size_t size);
extern "C" int talvorin_fuzz_unpack(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
  const char* name;
  Entry entry;
};

constexpr Target kTargets[] = {
    {"manifest", talvorin_fuzz_manifest},
    {"minisign", talvorin_fuzz_minisign},
    {"privileged_request", talvorin_fuzz_privileged_request},
    {"probe_video", talvorin_fuzz_probe_video},
    {"record", talvorin_fuzz_record},
    {"scheme_path", talvorin_fuzz_scheme_path},
    {"unpack", talvorin_fuzz_unpack},
};

const fs::path kFuzzDir = TALVORIN_FUZZ_DIR;

struct Input {
  Target target;
  fs::path file;
};

void PrintTo(const Input& input, std::ostream* out) { *out << input.file; }

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<Input> all_inputs() {
  std::vector<Input> inputs;
  for (const Target& target : kTargets) {
    for (const char* kind : {"corpus", "regressions"}) {
      for (auto& file : files_in(kFuzzDir / kind / target.name)) {
        inputs.push_back({target, std::move(file)});
      }
    }
  }
  return inputs;
}

std::string test_name(const testing::TestParamInfo<Input>& info) {
  std::string name = std::string(info.param.target.name) + "_" +
                     info.param.file.parent_path().parent_path().filename().string() + "_" +
                     info.param.file.filename().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class KeptInput : public testing::TestWithParam<Input> {};

TEST_P(KeptInput, runs_through_its_target) {
  const Input& input = GetParam();
  std::ifstream in(input.file, std::ios::binary);
  ASSERT_TRUE(in) << input.file;
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  // A target ends the process on a broken property or a sanitizer report, so
  // each input runs in a child of its own and one failure hides no other.
  EXPECT_EXIT(std::exit(input.target.entry(bytes.data(), bytes.size())), testing::ExitedWithCode(0),
              "")
      << input.file;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, KeptInput, testing::ValuesIn(all_inputs()), test_name);

// Every target starts from seeds; an empty corpus would let its replay pass
// without running anything.
TEST(FuzzCorpus, every_target_has_seeds) {
  for (const Target& target : kTargets) {
    EXPECT_GE(files_in(kFuzzDir / "corpus" / target.name).size(), 3u) << target.name;
  }
}

}  // namespace
