// Verifying and unpacking a large signed update archive from memory, against
// `minisign -V` followed by `tar xzf` on the same files in the same run, and
// the peak memory of doing so against the archive's size.
//
// Usage: bench_verify_unpack [archive-size-in-MiB]   (default 200)

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/bundle.hpp"
#include "update/minisign.hpp"
#include "update/unpack.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Exits at once on failure, so the final remove_all is skipped and the work directory stays on
// disk.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// The command text doubles as the failure message; a nonzero exit and a shell that could not start
// both count as failure.
void sh(const std::string& command) { check(std::system(command.c_str()) == 0, command); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// -w0 puts the encoding on one line without a trailing newline, so the text read back is pure
// base64.
std::string base64_file(const fs::path& path) {
  const fs::path out = path.string() + ".b64";
  sh("base64 -w0 '" + path.string() + "' > '" + out.string() + "'");
  return read_text(out);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 200;
  std::string pattern = (fs::temp_directory_path() / "talvorin-bench-XXXXXX").string();
  // mkdtemp rewrites the X characters in place, so pattern holds the real directory name only from
  // here on.
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  const fs::path work = pattern;
  // Quoted for the shell; a suffix such as /update.tar.gz joins on after the closing quote as part
  // of the same word.
  const std::string w = "'" + work.string() + "'";

  // The content compresses to about three quarters of its size.
  const std::uint64_t content = talvorin::bench::content_for_archive(mib);
  std::printf("generating %llu MiB of bundle content in %s\n",
              static_cast<unsigned long long>(content >> 20), work.c_str());
  talvorin::bench::write_bundle(work / "src/Talvorin.app", content);
  sh("tar -C " + w + "/src -czf " + w + "/update.tar.gz Talvorin.app");
  // -W makes a key without a password, so signing below has nothing to ask for.
  sh("minisign -G -W -p " + w + "/key.pub -s " + w + "/key.key >/dev/null");
  sh("minisign -S -s " + w + "/key.key -m " + w + "/update.tar.gz -x " + w +
     "/update.tar.gz.minisig </dev/null >/dev/null");
  const std::string pubkey = base64_file(work / "key.pub");
  const std::string signature = base64_file(work / "update.tar.gz.minisig");

  // The archive as the download leaves it: one buffer of exactly its size.
  const auto archive_size = fs::file_size(work / "update.tar.gz");
  std::vector<std::uint8_t> archive(archive_size);
  {
    std::ifstream in(work / "update.tar.gz", std::ios::binary);
    in.read(reinterpret_cast<char*>(archive.data()), static_cast<std::streamsize>(archive_size));
    // A short read sets failbit and so fails here; reading exactly the file's size leaves the
    // stream good.
    check(in.good(), "reading the archive");
  }

  sh("mkdir " + w + "/reference " + w + "/ours");
  const auto reference_start = Clock::now();
  // tar runs only if the signature holds, and the time includes starting both processes.
  sh("minisign -V -q -p " + w + "/key.pub -m " + w + "/update.tar.gz -x " + w +
     "/update.tar.gz.minisig && tar -C " + w + "/reference -xzf " + w + "/update.tar.gz");
  const double reference = seconds_since(reference_start);

  const auto ours_start = Clock::now();
  const auto verified = talvorin::update::minisign::verify(archive, pubkey, signature);
  // The message is built before check runs, so error() may be read only when there is one.
  check(verified.ok(), verified.ok() ? "" : verified.error().message);
  const double verify_time = seconds_since(ours_start);
  const auto unpacked = talvorin::update::unpack_bundle(archive, work / "ours");
  check(unpacked.ok(), unpacked.ok() ? "" : unpacked.error().message);
  // Both steps share one start, so this is their sum and the unpack time printed below is the
  // difference.
  const double ours = seconds_since(ours_start);

  rusage usage{};
  // RUSAGE_SELF leaves out child processes, so minisign and tar do not count. Linux gives
  // ru_maxrss in KiB, hence the factor 1024.
  getrusage(RUSAGE_SELF, &usage);
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
  const double size = static_cast<double>(archive_size);
  // A 200 MiB archive may peak at 1.2 * 200 + 64 = 304 MiB.
  const double memory_limit = 1.2 * size + 64.0 * 1024 * 1024;
  // Any difference between the two trees ends the run before a figure is printed.
  sh("diff -r " + w + "/reference/Talvorin.app " + w + "/ours >/dev/null");

  std::printf("archive:                    %.1f MiB\n", size / (1 << 20));
  std::printf("minisign -V + tar xzf:      %.3f s\n", reference);
  std::printf("verify + unpack (ours):     %.3f s (verify %.3f s, unpack %.3f s)\n", ours,
              verify_time, ours - verify_time);
  // A missed target changes only the printed word; the exit status is still 0.
  std::printf("time ratio:                 %.3f (target <= 1.0) %s\n", ours / reference,
              ours <= reference ? "met" : "MISSED");
  std::printf("peak memory:                %.1f MiB\n", peak / (1 << 20));
  std::printf("peak / archive size:        %.3f (limit 1.2 x size + 64 MiB = %.1f MiB) %s\n",
              peak / size, memory_limit / (1 << 20), peak <= memory_limit ? "met" : "MISSED");
  fs::remove_all(work);
  return 0;
}
