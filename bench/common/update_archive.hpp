#pragma once
// What the update benchmarks share: a signed update archive of a generated
// bundle, and the shell pipeline that installs it as a reference.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bundle.hpp"
#include "bench/common/main_loop.hpp"
#include "bench/common/measure.hpp"
#include "host/bridge/gtk/bridge_glue.hpp"
#include "update/update.hpp"

namespace talvorin::bench {

// The version the signed archive offers, named in its trusted comment.
inline constexpr const char* kOfferedVersion = "0.1.7";

inline void sh(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  check(spawn(argv), script);
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct UpdateFiles {
  std::filesystem::path work;
  std::filesystem::path source;  // the bundle the archive holds
  std::filesystem::path archive;
  std::filesystem::path pubkey_file;
  std::filesystem::path signature_file;
  std::string pubkey;     // base64, as the compiled configuration holds it
  std::string signature;  // base64, as the release feed gives it
};

inline std::string base64_of(const std::filesystem::path& path) {
  const std::filesystem::path out = path.string() + ".b64";
  sh("base64 -w0 \"$1\" > \"$2\"", {path.string(), out.string()});
  return read_text(out);
}

// Generates a bundle, packs it into an archive of about `mib` MiB and signs
// it with a fresh key, all under `work`.
inline UpdateFiles make_update_files(const std::filesystem::path& work, std::uint64_t mib) {
  UpdateFiles files{work,
                    work / "src/Talvorin.app",
                    work / "update.tar.gz",
                    work / "key.pub",
                    work / "update.tar.gz.minisig",
                    {},
                    {}};
  const std::uint64_t content = content_for_archive(mib);
  std::printf("generating %llu MiB of bundle content in %s\n",
              static_cast<unsigned long long>(content >> 20), work.c_str());
  write_bundle(files.source, content);
  sh("tar -C \"$1/src\" -czf \"$2\" Talvorin.app", {work.string(), files.archive.string()});
  sh("minisign -G -W -p \"$1\" -s \"$2\" >/dev/null",
     {files.pubkey_file.string(), (work / "key.key").string()});
  // Signed as a release is: the trusted comment names the version.
  sh("minisign -S -s \"$1\" -m \"$2\" -x \"$3\" -t \"$4\" </dev/null >/dev/null",
     {(work / "key.key").string(), files.archive.string(), files.signature_file.string(),
      "file:update.tar.gz version:" + std::string(kOfferedVersion)});
  files.pubkey = base64_of(files.pubkey_file);
  files.signature = base64_of(files.signature_file);
  return files;
}

// Where the two sides install: both over a small first version, after that
// each over the bundle its previous round put in place; and a scratch folder.
struct InstallSites {
  std::filesystem::path ours;
  std::filesystem::path reference;
  std::filesystem::path scratch;
};

inline InstallSites make_install_sites(const std::filesystem::path& work) {
  InstallSites sites{work / "ours/Talvorin.app", work / "reference/Talvorin.app", work / "scratch"};
  std::filesystem::create_directories(sites.scratch);
  write_bundle_skeleton(sites.ours);
  write_bundle_skeleton(sites.reference);
  return sites;
}

// The update both update benchmarks offer their updater: the signed archive
// served at `url`, to be installed at `location`.
inline update::Update offered_update(const UpdateFiles& files, const std::string& url,
                                     const std::filesystem::path& location) {
  update::Update offered;
  offered.version = kOfferedVersion;
  offered.current_version = "0.1.6";
  offered.download_url = url;
  offered.allow_http = true;  // the loopback server speaks plain HTTP
  offered.signature = files.signature;
  offered.pubkey = files.pubkey;
  offered.extract_path = location;
  return offered;
}

// The shell pipeline, into `location`, on a worker while the main loop runs;
// its temporary files live in `scratch`.
inline double reference_once(const UpdateFiles& files, const std::string& url,
                             const std::filesystem::path& location,
                             const std::filesystem::path& scratch, Lateness& lateness) {
  bool ok = false;
  std::jthread worker;
  const double elapsed = run_main_loop(
      [&](std::function<void()> finish) {
        worker = std::jthread([&, finish] {
          ok = spawn({"sh", "-c",
                      "set -e\n"
                      "curl -sS -o \"$1/update.tar.gz\" \"$2\"\n"
                      "minisign -Vq -m \"$1/update.tar.gz\" -p \"$3\" -x \"$4\"\n"
                      "mkdir \"$1/extract\"\n"
                      "tar xzf \"$1/update.tar.gz\" -C \"$1/extract\"\n"
                      "mv \"$5\" \"$1/old\"\n"
                      "mv \"$1/extract/Talvorin.app\" \"$5\"\n"
                      "rm -rf \"$1/old\" \"$1/extract\" \"$1/update.tar.gz\"",
                      "sh", scratch.string(), url, files.pubkey_file.string(),
                      files.signature_file.string(), location.string()});
          talvorin::bridge::gtk::post_to_main(finish);
        });
      },
      lateness);
  check(ok, "the shell pipeline failed");
  return elapsed;
}

inline void same_bundle(const std::filesystem::path& expected,
                        const std::filesystem::path& installed, const char* who) {
  check(spawn({"diff", "-r", "-q", expected.string(), installed.string()}),
        std::string(who) + " installed something else than the archive's bundle");
}

}  // namespace talvorin::bench
