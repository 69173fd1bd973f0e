// Starts a windowed program and watches it from outside, the same way for
// any program: the time from its start to the first screen capture in which
// its page shows content, and the memory of its process tree once loaded.
//
// Usage: talvorin-bench-startup-probe [options] -- PROGRAM [ARGS...]
//   --page-height N  the page is the bottom N rows of the window (default 800);
//                    anything above it (a header bar) is not the page's
//   --settle-ms N    wait after the first paint before reading memory (3000)
//   --timeout-ms N   give up when nothing has painted by then (30000)
//   --snapshot FILE  write the last capture of the page as a PPM image
//   --maps FILE      write the main process's resident memory by mapping, once
//                    loaded: one "name<TAB>KiB" line per file name or kind
//                    ([heap], [anon], [stack] ...), largest first
//   --trace          print every capture's figures to stderr
//
// Prints one line of key=value figures on stdout, spawn_mono_us among them:
// the monotonic clock at the start, in microseconds, against which steps
// the program reports itself (g_get_monotonic_time) can be placed. Exits 1
// when the program never paints, 2 on bad usage.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Capture cadence: fine enough for a start-up near a second, light enough
// not to take a core from the program being measured.
constexpr auto kPollInterval = 8ms;
// Rows and columns at the page's edges that may belong to a window border
// (client-side decorations draw a thin line a few pixels out).
constexpr int kInset = 12;
// Every second pixel of every second row is looked at.
constexpr int kStride = 2;
// A pixel is content when it stands this far (sum over the three channels)
// from the page's dominant colour; a blank page, whatever its colour, has
// none, while a line of text has hundreds.
constexpr int kContentDistance = 96;
constexpr size_t kContentPixels = 100;
// Content must be seen in this many captures in a row, so a half-drawn
// frame cannot pass for a paint.
constexpr int kConfirmations = 2;

struct Options {
  int page_height = 800;
  int settle_ms = 3000;
  int timeout_ms = 30000;
  std::string snapshot;
  std::string maps;
  bool trace = false;
  std::vector<char*> command;
};

// Microseconds as g_get_monotonic_time() gives them, so that a program's own
// start-up steps and this probe's start share one clock.
std::int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    auto number = [&](int& out) {
      if (i + 1 >= argc) return false;
      out = std::atoi(argv[++i]);
      return out > 0;
    };
    if (arg == "--") {
      ++i;
      break;
    } else if (arg == "--page-height") {
      if (!number(options.page_height)) return std::nullopt;
    } else if (arg == "--settle-ms") {
      if (!number(options.settle_ms)) return std::nullopt;
    } else if (arg == "--timeout-ms") {
      if (!number(options.timeout_ms)) return std::nullopt;
    } else if (arg == "--snapshot") {
      if (i + 1 >= argc) return std::nullopt;
      options.snapshot = argv[++i];
    } else if (arg == "--maps") {
      if (i + 1 >= argc) return std::nullopt;
      options.maps = argv[++i];
    } else if (arg == "--trace") {
      options.trace = true;
    } else {
      return std::nullopt;
    }
  }
  for (; i < argc; ++i) options.command.push_back(argv[i]);
  if (options.command.empty()) return std::nullopt;
  options.command.push_back(nullptr);
  return options;
}

// Windows come and go while they are looked at; a request about one that
// has just gone is not an error here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A shared-memory image of one size, so a capture costs the X server a
// copy and no socket traffic.
class ShmImage {
 public:
  ShmImage(Display* display, int width, int height) : display_(display) {
    const int screen = DefaultScreen(display);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen),
                             static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                             &info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image_) return;
    find_shifts();
    info_.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    void* address = shmat(info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return;
    info_.shmaddr = image_->data = static_cast<char*>(address);
    info_.readOnly = False;
    attached_ = XShmAttach(display, &info_) != 0;
    XSync(display, False);
    // Marked for removal now, so the segment goes with the process however
    // it ends.
    shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ~ShmImage() {
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  bool usable() const {
    return attached_ && image_->bits_per_pixel == 32 && image_->byte_order == LSBFirst;
  }
  int width() const { return image_->width; }
  int height() const { return image_->height; }
  bool grab(Window root, int x, int y) {
    return XShmGetImage(display_, root, image_, x, y, AllPlanes) != 0;
  }
  std::array<int, 3> rgb(int x, int y) const {
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, image_->data + static_cast<ptrdiff_t>(y) * image_->bytes_per_line + x * 4,
                sizeof pixel);
    return {static_cast<int>(pixel >> shifts_[0]) & 0xff,
            static_cast<int>(pixel >> shifts_[1]) & 0xff,
            static_cast<int>(pixel >> shifts_[2]) & 0xff};
  }

 private:
  // Where each channel sits in a pixel, found once since rgb() runs for every
  // sampled pixel.
  void find_shifts() {
    const unsigned long masks[3] = {image_->red_mask, image_->green_mask, image_->blue_mask};
    for (int i = 0; i < 3; ++i) {
      shifts_[i] = masks[i] ? std::countr_zero(static_cast<std::uint32_t>(masks[i])) : 0;
    }
  }

  Display* display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
  std::array<int, 3> shifts_{};
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The program's largest viewable window, found by the process id that the
// toolkit puts on its top-level windows; a window manager's frame may sit in
// between, hence the descent.
class WindowFinder {
 public:
  WindowFinder(Display* display, pid_t pid)
      : display_(display), pid_(pid), pid_atom_(XInternAtom(display, "_NET_WM_PID", False)) {}

  Window find() {
    best_ = 0;
    best_area_ = 0;
    visit(DefaultRootWindow(display_), 0);
    return best_;
  }

 private:
  void visit(Window window, int depth) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return;
    const std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
    for (Window child : std::span<const Window>(children, children ? count : 0)) {
      if (owner(child) == pid_) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display_, child, &attributes) &&
            attributes.map_state == IsViewable) {
          const long area = static_cast<long>(attributes.width) * attributes.height;
          if (area > best_area_) {
            best_area_ = area;
            best_ = child;
          }
        }
      } else if (depth < 2) {
        visit(child, depth + 1);
      }
    }
  }

  pid_t owner(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    pid_t pid = -1;
    if (XGetWindowProperty(display_, window, pid_atom_, 0, 1, False, AnyPropertyType, &type,
                           &format, &items, &remaining, &data) == Success &&
        data) {
      if (format == 32 && items == 1) pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
      XFree(data);
    }
    return pid;
  }

  Display* display_;
  pid_t pid_;
  Atom pid_atom_;
  Window best_ = 0;
  long best_area_ = 0;
};

// Where the page is on the screen: the bottom rows of the window, less a
// thin border, clipped to the screen.
std::optional<Rect> page_rect(Display* display, Window window, int page_height) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) {
    return std::nullopt;
  }
  int x = 0, y = 0;
  Window child = 0;
  const Window root = DefaultRootWindow(display);
  if (!XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) return std::nullopt;
  Rect rect{x + kInset, y + std::max(0, attributes.height - page_height) + kInset,
            attributes.width - 2 * kInset, std::min(attributes.height, page_height) - 2 * kInset};
  const int screen = DefaultScreen(display);
  const int right = std::min(rect.x + rect.width, DisplayWidth(display, screen));
  const int bottom = std::min(rect.y + rect.height, DisplayHeight(display, screen));
  rect.x = std::max(rect.x, 0);
  rect.y = std::max(rect.y, 0);
  rect.width = right - rect.x;
  rect.height = bottom - rect.y;
  if (rect.width <= 0 || rect.height <= 0) return std::nullopt;
  return rect;
}

struct FrameFigures {
  size_t samples = 0;
  size_t content = 0;
  std::array<int, 3> dominant{};
};

FrameFigures measure(const ShmImage& image) {
  // The dominant colour is the fullest cell of a 4-bit-per-channel
  // histogram, taken at the cell's centre.
  std::vector<std::uint32_t> histogram(4096);
  for (int y = 0; y < image.height(); y += kStride) {
    for (int x = 0; x < image.width(); x += kStride) {
      const auto [r, g, b] = image.rgb(x, y);
      ++histogram[static_cast<size_t>((r >> 4) << 8 | (g >> 4) << 4 | (b >> 4))];
    }
  }
  const auto cell =
      static_cast<int>(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
  FrameFigures figures;
  figures.dominant = {((cell >> 8) & 15) * 16 + 8, ((cell >> 4) & 15) * 16 + 8,
                      (cell & 15) * 16 + 8};
  for (int y = 0; y < image.height(); y += kStride) {
    for (int x = 0; x < image.width(); x += kStride) {
      const auto [r, g, b] = image.rgb(x, y);
      const int distance = std::abs(r - figures.dominant[0]) + std::abs(g - figures.dominant[1]) +
                           std::abs(b - figures.dominant[2]);
      ++figures.samples;
      if (distance > kContentDistance) ++figures.content;
    }
  }
  return figures;
}

bool write_ppm(const ShmImage& image, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << image.width() << ' ' << image.height() << "\n255\n";
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const auto [r, g, b] = image.rgb(x, y);
      const char bytes[3] = {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
      out.write(bytes, 3);
    }
  }
  return static_cast<bool>(out);
}

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
};

std::optional<ProcessInfo> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name is in parentheses and may itself hold spaces or parentheses.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) {
    return std::nullopt;
  }
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  ProcessInfo info{pid, 0, line.substr(open + 1, close - open - 1)};
  rest >> state >> info.parent;
  return info;
}

std::vector<ProcessInfo> process_tree(pid_t top) {
  std::map<pid_t, std::vector<ProcessInfo>> children;
  std::optional<ProcessInfo> top_info;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto info = read_stat(std::stoi(name));
    if (!info) continue;
    if (info->pid == top) top_info = info;
    children[info->parent].push_back(*info);
  }
  std::vector<ProcessInfo> tree;
  if (!top_info) return tree;
  tree.push_back(*top_info);
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& child : children[tree[i].pid]) tree.push_back(child);
  }
  return tree;
}

// A "Name:   value kB" figure from a /proc file, in KiB.
long proc_field_kib(const std::string& path, std::string_view field) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return 0;
}

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
  long host_rss_kib = 0;
  long host_pss_kib = 0;
  int processes = 0;
  std::string detail;
};

Memory tree_memory(pid_t top) {
  Memory memory;
  std::ostringstream detail;
  for (const auto& process : process_tree(top)) {
    const std::string base = "/proc/" + std::to_string(process.pid);
    const long rss = proc_field_kib(base + "/status", "VmRSS");
    const long pss = proc_field_kib(base + "/smaps_rollup", "Pss");
    memory.rss_kib += rss;
    memory.pss_kib += pss;
    if (process.pid == top) {
      memory.host_rss_kib = rss;
      memory.host_pss_kib = pss;
    }
    ++memory.processes;
    detail << (memory.processes > 1 ? "," : "") << process.name << ':' << rss << '/' << pss;
  }
  memory.detail = detail.str();
  return memory;
}

// The name a mapping's memory is counted under: a file's own name, since
// the directories say nothing about what it costs; the kernel's bracketed
// names as they are; [anon] for anonymous memory without a name.
std::string mapping_name(std::string_view path) {
  if (path.empty()) return "[anon]";
  if (path.front() == '/') return std::string(path.substr(path.rfind('/') + 1));
  return std::string(path);
}

// Rss of every mapping of a process in /proc/PID/smaps, summed by name.
// Each mapping starts with a header line "start-end perms offset dev inode
// [path]"; the lines after it until the next header are "Field: value ...".
std::map<std::string, long> resident_by_mapping(pid_t pid) {
  std::map<std::string, long> by_name;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  std::string name;
  while (std::getline(in, line)) {
    const std::string_view text(line);
    const auto first_end = text.find(' ');
    const std::string_view first = text.substr(0, first_end);
    if (!first.ends_with(':')) {
      // The path is what follows the five fixed fields, and may hold spaces.
      size_t at = 0;
      for (int field = 0; field < 5 && at != std::string_view::npos; ++field) {
        at = text.find_first_not_of(' ', at);
        if (at != std::string_view::npos) at = text.find(' ', at);
      }
      const auto path_start =
          at == std::string_view::npos ? std::string_view::npos : text.find_first_not_of(' ', at);
      name = mapping_name(path_start == std::string_view::npos ? std::string_view()
                                                               : text.substr(path_start));
    } else if (first == "Rss:") {
      by_name[name] += std::atol(line.c_str() + first_end);
    }
  }
  return by_name;
}

bool write_maps(pid_t pid, const std::string& path) {
  const auto by_name = resident_by_mapping(pid);
  if (by_name.empty()) return false;
  std::vector<std::pair<std::string, long>> rows(by_name.begin(), by_name.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::ofstream out(path);
  for (const auto& [name, kib] : rows) out << name << '\t' << kib << '\n';
  return static_cast<bool>(out);
}

// The program runs in a process group of its own, so that it and every
// helper it started can be stopped together, and only those.
class Child {
 public:
  explicit Child(const Options& options) {
    started_us_ = now_us();
    started_ms_ = static_cast<double>(started_us_) / 1e3;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execvp(options.command[0], options.command.data());
      std::perror(options.command[0]);
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  double started_ms() const { return started_ms_; }
  std::int64_t started_us() const { return started_us_; }
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    const double deadline = now_ms() + 3000;
    while (running() && now_ms() < deadline) std::this_thread::sleep_for(10ms);
    // Whatever is left of the group, the main process included, goes now.
    kill(-pid_, SIGKILL);
    if (!reaped_) waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = -1;
  double started_ms_ = 0;
  std::int64_t started_us_ = 0;
  bool reaped_ = false;
};

int run(const Options& options) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_error);
  if (!XShmQueryExtension(display.get())) {
    std::fprintf(stderr, "the X server has no shared-memory extension\n");
    return 2;
  }

  Child child(options);
  if (child.pid() < 0) {
    std::perror("fork");
    return 2;
  }
  WindowFinder finder(display.get(), child.pid());
  const double deadline = child.started_ms() + options.timeout_ms;
  Window window = 0;
  double window_ms = 0;
  std::unique_ptr<ShmImage> image;
  Rect rect;
  int confirmed = 0;
  double first_paint_ms = 0;

  while (now_ms() < deadline && child.running()) {
    std::this_thread::sleep_for(kPollInterval);
    if (!window) {
      window = finder.find();
      if (!window) continue;
      window_ms = now_ms() - child.started_ms();
    }
    const auto current = page_rect(display.get(), window, options.page_height);
    if (!current) continue;
    if (!image || !(*current == rect)) {
      rect = *current;
      image = std::make_unique<ShmImage>(display.get(), rect.width, rect.height);
      if (!image->usable()) {
        std::fprintf(stderr, "cannot capture the screen in 32-bit pixels through shared memory\n");
        return 2;
      }
    }
    if (!image->grab(DefaultRootWindow(display.get()), rect.x, rect.y)) continue;
    const double at = now_ms() - child.started_ms();
    const FrameFigures figures = measure(*image);
    if (options.trace) {
      std::fprintf(stderr, "%8.1f ms  %dx%d+%d+%d  dominant #%02x%02x%02x  content %zu/%zu\n", at,
                   rect.width, rect.height, rect.x, rect.y, figures.dominant[0],
                   figures.dominant[1], figures.dominant[2], figures.content, figures.samples);
    }
    if (figures.content >= kContentPixels) {
      if (confirmed++ == 0) first_paint_ms = at;
      if (confirmed >= kConfirmations) break;
    } else {
      confirmed = 0;
    }
  }
  if (confirmed < kConfirmations) {
    std::fprintf(stderr, "%s: no first paint within %d ms%s\n", options.command[0],
                 options.timeout_ms, child.running() ? "" : " (the program exited)");
    return 1;
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(options.settle_ms));
  const Memory memory = tree_memory(child.pid());
  if (!options.maps.empty() && !write_maps(child.pid(), options.maps)) {
    std::fprintf(stderr, "cannot write the memory by mapping of %s to %s\n", options.command[0],
                 options.maps.c_str());
    return 2;
  }
  if (!options.snapshot.empty() && image->grab(DefaultRootWindow(display.get()), rect.x, rect.y)) {
    write_ppm(*image, options.snapshot);
  }
  child.stop();

  std::printf(
      "first_paint_ms=%.1f window_ms=%.1f rss_kib=%ld pss_kib=%ld host_rss_kib=%ld "
      "host_pss_kib=%ld processes=%d spawn_mono_us=%lld tree=%s\n",
      first_paint_ms, window_ms, memory.rss_kib, memory.pss_kib, memory.host_rss_kib,
      memory.host_pss_kib, memory.processes, static_cast<long long>(child.started_us()),
      memory.detail.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--page-height N] [--settle-ms N] [--timeout-ms N] "
                 "[--snapshot FILE] [--maps FILE] [--trace] -- PROGRAM [ARGS...]\n",
                 argv[0]);
    return 2;
  }
  return run(*options);
}
