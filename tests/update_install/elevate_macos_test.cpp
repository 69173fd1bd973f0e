/*
 * Checks the two layers of quoting around a path in a privileged macOS command, by comparing
 * strings without running anything.
 */
#include "update/elevate_macos.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/elevate.hpp"

namespace talvorin::update {
namespace {

TEST(macos_elevation, quoting_of_shell_words_and_the_applescript_literal) {
  struct Case {
    std::string path;
    std::string word;
    std::string literal;
  };
  // The shell layer comes first and turns `'` into `'\''`. The AppleScript layer then escapes each
  // backslash and double quote of that result, so the same quote ends up as `'\\''`. Swapping the
  // layers would leave the shell with a different path.
  const std::vector<Case> cases = {
      {"/Applications/Talvorin.app", "'/Applications/Talvorin.app'",
       "'/Applications/Talvorin.app'"},
      {"/Users/o'neil/Talvorin.app", "'/Users/o'\\''neil/Talvorin.app'",
       "'/Users/o'\\\\''neil/Talvorin.app'"},
      {"/tmp/say \"hi\"/T.app", "'/tmp/say \"hi\"/T.app'", "'/tmp/say \\\"hi\\\"/T.app'"},
      {"/tmp/back\\slash/T.app", "'/tmp/back\\slash/T.app'", "'/tmp/back\\\\slash/T.app'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.path), c.word) << c.path;
    EXPECT_EQ(applescript_statement("rm -rf " + shell_quote(c.path)),
              "do shell script \"rm -rf " + c.literal + "\" with administrator privileges")
        << c.path;
  }
}

}  // namespace
}  // namespace talvorin::update
