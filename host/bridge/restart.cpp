/*
 * Picks the program to start for a restart and spawns it with fresh signal state.
 * start_replacement ties the steps together: it waits on the process-wide gate until no Scope is
 * alive, resolves the bundle's executable through Info.plist, then calls the spawner it was given.
 * The running process's own path and arguments are read from /proc.
 */
#include "host/bridge/restart.hpp"

#include <plist/plist.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

extern char** environ;

namespace talvorin::bridge {
namespace {

// plist_t is a void pointer, hence the unique_ptr to void. Freeing the root also frees the nodes
// below it.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

}  // namespace

Result<std::string> read_bundle_executable(const std::filesystem::path& info_plist) {
  std::ifstream file(info_plist, std::ios::binary);
  if (!file) return fail("cannot read " + info_plist.string());
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The parser takes a 32-bit length, so a larger file is refused rather than cut short by the
  // cast below.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) {
    return fail(info_plist.string() + " is not a property list");
  }
  plist_t parsed = nullptr;
  // plist_from_memory tells XML from binary by the content itself.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
  const PlistPtr root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    return fail(info_plist.string() + " is not a property list dictionary");
  }
  plist_t node = plist_dict_get_item(root.get(), "CFBundleExecutable");
  if (!node || plist_get_node_type(node) != PLIST_STRING) {
    return fail(info_plist.string() + " has no CFBundleExecutable string");
  }
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (!text) return fail(info_plist.string() + " has no CFBundleExecutable string");
  // node and text belong to root, so the string is copied out before root is freed on return.
  return std::string(text, length);
}

std::filesystem::path restart_target(const std::filesystem::path& executable) {
  const auto macos = executable.parent_path();
  const auto contents = macos.parent_path();
  // With an Info.plist naming "new", /opt/A.app/Contents/MacOS/old becomes
  // /opt/A.app/Contents/MacOS/new, while /usr/bin/old fails this test and comes back unchanged.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return executable;
  const auto name = read_bundle_executable(contents / "Info.plist");
  // The name must be a file in the MacOS directory, not a path leading elsewhere.
  if (!name || name->empty() || *name == "." || *name == ".." ||
      name->find('/') != std::string::npos) {
    return executable;
  }
  return macos / *name;
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::vector<std::string> current_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(file, arg, '\0')) args.push_back(arg);
  // Each argument ends in a NUL byte, so "app", NUL, "--x", NUL reads as two entries, and dropping
  // the program leaves "--x". Empty arguments are kept.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

Result<void> spawn_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_text.c_str()));
  // argv borrows the text of program_text and args, which both outlive the spawn call. The casts
  // only fit its signature.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The new process starts with default signal handling and an empty mask,
  // whatever the event loop had set up in this one.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, so the message is built from
  // rc.
  const int rc = posix_spawn(&pid, program_text.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return fail(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  return {};
}

InstallationGate::Scope::Scope(InstallationGate& gate) : gate_(gate) {
  std::lock_guard lock(gate_.mutex_);
  ++gate_.running_;
}

InstallationGate::Scope::~Scope() {
  {
    std::lock_guard lock(gate_.mutex_);
    --gate_.running_;
  }
  // Notified after unlocking, so a woken waiter does not at once block on the mutex.
  gate_.idle_.notify_all();
}

void InstallationGate::wait_until_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

InstallationGate& installation_gate() {
  static InstallationGate gate;
  return gate;
}

bool start_replacement(const std::optional<std::filesystem::path>& executable,
                       const std::vector<std::string>& args, const Spawner& spawn,
                       std::ostream& diag) {
  // Comes before restart_target because an installation may still be replacing Info.plist. It
  // blocks the caller, so a thread that holds a Scope must not call this: running_ would never
  // reach 0.
  installation_gate().wait_until_idle();
  if (!executable) return false;
  auto started = spawn(restart_target(*executable), args);
  if (!started) {
    diag << "failed to restart app: " << started.error().message << std::endl;
    return false;
  }
  return true;
}

}  // namespace talvorin::bridge
