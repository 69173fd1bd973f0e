/*
 * Runs the release tools as shell commands and checks what they leave on disk. The main test
 * follows one release all the way: a throwaway minisign key signs a stub executable, the JSON feed
 * leads to the archive and its signature, and install_update puts that archive over an older
 * bundle whose Info.plist is then read back. Each stage takes its input from the one before, so
 * the public key printed by make-release is the one the installer verifies with. The other tests
 * cover plist escaping and a second release into a used folder.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/update_install/fixtures.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"

namespace talvorin::update {
namespace {

using namespace testing;

const fs::path kTools = fs::path(TALVORIN_SOURCE_DIR) / "tools/release";

// Reads the string values of an XML property list with libplist.
std::map<std::string, std::string> read_plist(const std::string& xml) {
  // Stays null when the XML does not parse. The caller then gets an empty map, and its at() calls
  // throw, which fails the test.
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  std::map<std::string, std::string> values;
  if (root == nullptr) return values;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  // The iterator has no end marker of its own: a null key after the call means the entries have
  // run out.
  for (;;) {
    char* key = nullptr;
    plist_t node = nullptr;
    plist_dict_next_item(root, it, &key, &node);
    if (key == nullptr) break;
    char* value = nullptr;
    // A node of another type keeps its key but maps to an empty string.
    if (plist_get_node_type(node) == PLIST_STRING) plist_get_string_val(node, &value);
    values[key] = value ? value : "";
    // libplist hands out key and value as heap copies, so both are released on each pass; free
    // accepts the null value of a non-string node.
    free(key);
    free(value);
  }
  free(it);
  plist_free(root);
  return values;
}

TEST(release_tool, info_plist_escapes_keys_and_values) {
  const std::string odd = "a & b <c> \"d\" 'e' 泊舟狸";
  const auto values =
      read_plist(run(quote(kTools / "info-plist") + " CFBundleName=" + quote(odd) + " 'K&<>=v=w'"));
  // Parsing with libplist undoes the escaping, so equality shows that markup characters, quotes
  // and non-ASCII text survive the round trip.
  EXPECT_EQ(values.at("CFBundleName"), odd);
  // The argument splits at its first '=' only: K&<>=v=w gives the key K&<> and the value v=w.
  EXPECT_EQ(values.at("K&<>"), "v=w");
}

TEST(release_tool, releases_install_as_a_bundle_that_names_its_executable) {
  struct Case {
    const char* flags;
    // Minisign starts the signature with two algorithm bytes: "ED" (prehashed) encodes to RU..,
    // "Ed" (legacy) to RW...
    std::string algorithm;  // first two characters of the signature line's base64
    bool single;
  };
  const std::vector<Case> cases = {
      {"", "RU", false},
      {"--legacy", "RW", false},
      {"--single --platform-keys ignored", "RU", true},
  };
  TempDir keys;
  // -W creates the key without a password, so neither this command nor the signing later waits for
  // input.
  run("minisign -G -W -p " + quote(keys / "k.pub") + " -s " + quote(keys / "k.key") +
      " >/dev/null");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    TempDir work;
    write_text(work / "talvorin", "#!/bin/sh\necho new\n");
    fs::permissions(work / "talvorin", fs::perms::owner_all);
    // Standard output carries the public key alone, so stderr is dropped to keep progress messages
    // out of it.
    const std::string pubkey = run(
        quote(kTools / "make-release") + " --exe " + quote(work / "talvorin") +
        " --version 0.1.7 --secret-key " + quote(keys / "k.key") + " --out " + quote(work / "out") +
        " --base-url https://releases.example/dl/ " + c.flags + " 2>/dev/null");
    ASSERT_FALSE(pubkey.empty());
    // The last character cut off is the newline; the rest must be the whole k.pub file in base64,
    // comment line included.
    EXPECT_EQ(pubkey.substr(0, pubkey.size() - 1), base64(read_text(keys / "k.pub")));

    std::string machine = run("uname -m");
    machine.pop_back();
    const auto feed = nlohmann::json::parse(read_text(work / "out/latest.json"));
    EXPECT_EQ(feed.at("version"), "0.1.7");
    // With --single the url and signature sit at the top level of the feed; otherwise they are
    // under a key such as linux-x86_64-app.
    const auto entry = c.single ? feed : feed.at("platforms").at("linux-" + machine + "-app");
    EXPECT_EQ(c.single, !feed.contains("platforms"));
    const std::string url = entry.at("url");
    const std::string prefix = "https://releases.example/dl/";
    // rfind with position 0 can match only at the start, so this is a prefix test. It is fatal
    // because the substr calls below take what follows the prefix as the archive's file name.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    const auto archive = read_bytes(work / "out" / url.substr(prefix.size()));

    const auto sig_file = minisign::decode_base64(entry.at("signature").get<std::string>());
    ASSERT_TRUE(sig_file.ok());
    const std::string sig_text(sig_file->begin(), sig_file->end());
    // The first line of a signature file is its untrusted comment, so the algorithm is read just
    // after the first newline.
    EXPECT_EQ(sig_text.substr(sig_text.find('\n') + 1, 2), c.algorithm);
    // The version is signed, so that the unsigned feed cannot pass this
    // archive off as another release.
    const auto signature = minisign::parse_signature(entry.at("signature").get<std::string>());
    ASSERT_TRUE(signature.ok());
    EXPECT_TRUE(signature->trusted_comment.starts_with("timestamp:")) << signature->trusted_comment;
    EXPECT_TRUE(signature->trusted_comment.ends_with(" file:" + url.substr(prefix.size()) +
                                                     " version:0.1.7"))
        << signature->trusted_comment;

    // An older bundle has to be in place first, as the update replaces it at extract_path.
    make_bundle(work / "apps/Talvorin.app", "0.1.6");
    Update update;
    update.version = "0.1.7";
    update.current_version = "0.1.6";
    update.extract_path = work / "apps/Talvorin.app";
    update.pubkey = pubkey.substr(0, pubkey.size() - 1);
    update.signature = entry.at("signature");
    auto elevation = platform_elevation(update.extract_path / "Contents/MacOS/talvorin");
    const auto installed = install_update(update, archive, *elevation);
    ASSERT_TRUE(installed.ok()) << installed.error().message;

    const auto info = read_plist(read_text(update.extract_path / "Contents/Info.plist"));
    EXPECT_EQ(info.at("CFBundleShortVersionString"), "0.1.7");
    EXPECT_EQ(info.at("CFBundleVersion"), "0.1.7");
    EXPECT_EQ(info.at("CFBundleIdentifier"), "com.talvorin.desktop");
    // The name comes from the installed plist, so a CFBundleExecutable that differs from the file
    // in Contents/MacOS fails the access check.
    const fs::path executable =
        update.extract_path / "Contents/MacOS" / info.at("CFBundleExecutable");
    EXPECT_EQ(::access(executable.c_str(), X_OK), 0) << executable;
    EXPECT_TRUE(fs::is_directory(update.extract_path / "Contents/Resources"));
  }
}

// Releasing again into the folder of an earlier release (a fixed build
// before publishing, say) must not stop at the files that one left.
TEST(release_tool, a_release_made_again_into_the_same_folder_replaces_it) {
  TempDir keys;
  run("minisign -G -W -p " + quote(keys / "k.pub") + " -s " + quote(keys / "k.key") +
      " >/dev/null");
  TempDir work;
  write_text(work / "talvorin", "#!/bin/sh\necho new\n");
  fs::permissions(work / "talvorin", fs::perms::owner_all);
  // Both passes share work/out with no cleanup between them. A feed left over from the first pass
  // would still say 0.1.7 when the second expects 0.1.8.
  for (const char* version : {"0.1.7", "0.1.8"}) {
    SCOPED_TRACE(version);
    const std::string pubkey =
        run(quote(kTools / "make-release") + " --exe " + quote(work / "talvorin") + " --version " +
            version + " --secret-key " + quote(keys / "k.key") + " --out " + quote(work / "out") +
            " --base-url https://releases.example/dl/ 2>/dev/null");
    ASSERT_FALSE(pubkey.empty());
    EXPECT_EQ(pubkey.substr(0, pubkey.size() - 1), base64(read_text(keys / "k.pub")));
    const auto feed = nlohmann::json::parse(read_text(work / "out/latest.json"));
    EXPECT_EQ(feed.at("version"), version);
  }
}

}  // namespace
}  // namespace talvorin::update
