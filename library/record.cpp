/*
 * Keeps a JSON record beside each video in a folder and rebuilds the list of videos by reading
 * that folder. Writing goes from a VideoRecord through record_text into a temporary file that is
 * renamed into place; reading goes through read_small_file and parse_record, which bound size and
 * nesting. scan_library pairs records, videos and .part files by name alone. The kept-tasks index
 * is a separate file that note_kept_task extends and indexed_video searches; the scan does not
 * consult it. Nothing stays in memory between calls: the folder is all they share.
 */
#include "library/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>

#include "support/log.hpp"
#include "support/unique_fd.hpp"

namespace talvorin::library {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Written into each record and compared for equality on reading. With another number here,
// parse_record refuses files that say 1, and scan_library then renames them as damaged.
constexpr int kRecordFormat = 1;
// About 100 bytes a video: room for far more videos than a folder holds.
constexpr std::uintmax_t kMaxKeptTasksBytes = 16 << 20;
constexpr std::array<std::string_view, 5> kVideoExtensions = {".mp4", ".webm", ".mkv", ".mov",
                                                              ".m4v"};

std::string os_message(int error) { return std::system_category().message(error); }

std::string_view state_name(RecordState state) {
  return state == RecordState::kept ? "kept" : "downloading";
}

bool is_hex_digest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(), [](char a, char b) {
    // Only the text's side is lowered, so suffixes must be given in lower case. Setting bit 0x20
    // turns 'M' (0x4D) into 'm' (0x6D); bytes outside A to Z compare unchanged.
    return a == ((b >= 'A' && b <= 'Z') ? static_cast<char>(b | 0x20) : b);
  });
}

bool is_video_name(std::string_view name) {
  return !name.starts_with('.') &&
         std::any_of(kVideoExtensions.begin(), kVideoExtensions.end(),
                     [&](std::string_view ext) { return ends_with_ignoring_case(name, ext); });
}

Result<std::string> read_small_file(const fs::path& path,
                                    std::uintmax_t max_bytes = kMaxRecordBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return fail(os_message(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_message(errno));
    if (n == 0) return text;
    // Checked before the append, so the string never grows past max_bytes, even if the file grows
    // during the read. Exactly max_bytes still passes.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      return fail("larger than " + std::to_string(max_bytes) + " bytes");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// JSON text parsed without ever building a value nested deeper than
// `max_depth`, so that neither the parse nor a later dump can run out of stack.
Result<Json> parse_bounded(std::string_view text, int max_depth) {
  bool too_deep = false;
  Json value = Json::parse(
      text,
      [&](int depth, Json::parse_event_t event, Json&) {
        const bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // The outermost object or array opens at depth 0, so a limit of 32 admits 32 levels and
        // the 33rd, at depth 32, sets the flag. From then on each event is refused.
        if (opens && depth >= max_depth) too_deep = true;
        return !too_deep;
      },
      false);
  // Tested before is_discarded, because refused events can leave the value discarded too, and deep
  // JSON would then be reported as "not JSON". brief_to_keep and record_text compare that message
  // word for word, so it must change in all three places together.
  if (too_deep) return fail("nested deeper than " + std::to_string(max_depth));
  if (value.is_discarded()) return fail("not JSON");
  return value;
}

std::string hex_of(std::string_view bytes) {
  std::string text;
  // The bytes must be unsigned: with a signed char, one from 0x80 up would shift to a negative
  // index.
  for (const unsigned char c : bytes) {
    text += "0123456789abcdef"[c >> 4];
    text += "0123456789abcdef"[c & 15];
  }
  return text;
}

std::optional<std::string> from_hex(std::string_view text) {
  const auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// 0, or the errno value of the failed write.
int write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Moves an unreadable record out of the way under a name of its own, so
// that nothing the user may want to look at is overwritten.
Result<std::string> set_aside(const fs::path& folder, const std::string& name) {
  // For "clip.mp4.json" the names tried are "clip.mp4.json.unreadable", then
  // "clip.mp4.json.2.unreadable", and so on to 999. None ends in ".json", so a later scan does not
  // take them for records.
  for (int number = 1; number < 1000; ++number) {
    const std::string other =
        name + (number == 1 ? "" : "." + std::to_string(number)) + std::string(kUnreadableSuffix);
    std::error_code error;
    if (fs::exists(folder / other, error) || error) continue;
    fs::rename(folder / name, folder / other, error);
    if (error) return fail(error.message());
    return other;
  }
  return fail("no free name to set it aside under");
}

// Decides between two entries of one task in scan_library: a video beats a .part, which beats a
// record alone.
int rank(EntryState state) {
  switch (state) {
    case EntryState::kept:
      return 2;
    case EntryState::downloading:
      return 1;
    case EntryState::missing:
      return 0;
  }
  return 0;
}

}  // namespace

std::string record_file_name(std::string_view video_file) {
  return std::string(video_file) + std::string(kRecordSuffix);
}

std::string part_file_name(std::string_view video_file) {
  return std::string(video_file) + std::string(kPartSuffix);
}

std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is the first byte left out. If it is a continuation byte (10xxxxxx), the cut falls
  // inside a character, so it moves back to that character's first byte. Two 3-byte characters cut
  // at 4 give end = 3, one whole character.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

Result<std::string> brief_to_keep(std::string_view brief_json, std::string_view task_id) {
  auto brief = parse_bounded(brief_json, kMaxBriefDepth);
  // Only text that does not parse is an error. A brief that is too deep or too large becomes the
  // text "null", so the caller can still write a record for the video.
  if (!brief && brief.error().message == "not JSON") {
    return fail("The brief to keep with the video is not JSON");
  }
  if (!brief) {
    log_line("library: the brief of task " + std::string(task_id) + " is " + brief.error().message +
             "; its record keeps none");
    return std::string("null");
  }
  std::string text = brief->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kMaxBriefBytes) {
    log_line("library: the brief of task " + std::string(task_id) + " is larger than " +
             std::to_string(kMaxBriefBytes) + " bytes; its record keeps none");
    return std::string("null");
  }
  return text;
}

Result<std::string> record_text(const VideoRecord& record) {
  auto brief = parse_bounded(record.brief_json, kMaxBriefDepth);
  if (!brief && brief.error().message == "not JSON") {
    return fail("The brief to keep with the video is not JSON");
  }
  // The bounds of brief_to_keep again, this time without a log line, since a VideoRecord may hold
  // a brief that never went through it.
  if (!brief ||
      brief->dump(-1, ' ', false, Json::error_handler_t::replace).size() > kMaxBriefBytes) {
    brief = Json(nullptr);
  }
  // A brief of 32 levels sits one level down in this object, making 33, well within the 64 that
  // parse_record accepts. ordered_json keeps the keys in the order given here.
  const Json document = {
      {"format", kRecordFormat},
      {"taskId", record.task_id},
      {"account", record.account},
      {"sellingPoint", utf8_prefix(record.selling_point, kMaxSellingPointBytes)},
      {"market", record.market},
      {"brief", std::move(*brief)},
      {"completedAt", record.completed_at},
      {"pointsUsed", record.points_used},
      {"size", record.size},
      {"sha256", record.sha256},
      {"videoFile", record.video_file},
      {"validator", record.validator},
      {"state", state_name(record.state)},
  };
  // The record's strings may hold invalid UTF-8. The replace handler writes U+FFFD for such bytes,
  // where the default one would throw.
  return document.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<VideoRecord> parse_record(std::string_view text) {
  auto parsed = parse_bounded(text, kMaxRecordDepth);
  if (!parsed) return parsed.error();
  const Json& document = *parsed;
  if (!document.is_object()) return fail("not a JSON object");
  VideoRecord record;
  // A missing optional key leaves the field's default, but a key that is present must hold text,
  // even an optional one: null is refused.
  const auto text_field = [&](const char* key, std::string& into, bool required) -> Result<void> {
    const auto found = document.find(key);
    if (found == document.end()) {
      if (required) return fail(std::string("no \"") + key + "\"");
      return {};
    }
    if (!found->is_string()) return fail(std::string("\"") + key + "\" is not text");
    into = found->get<std::string>();
    return {};
  };
  // Each tuple holds a reference to a field of `record`, so text_field fills the record directly.
  for (const auto& [key, into, required] :
       {std::tuple<const char*, std::string&, bool>{"taskId", record.task_id, true},
        {"account", record.account, false},
        {"videoFile", record.video_file, true},
        {"sellingPoint", record.selling_point, false},
        {"market", record.market, false},
        {"completedAt", record.completed_at, false},
        {"validator", record.validator, false},
        {"sha256", record.sha256, false}}) {
    if (auto read = text_field(key, into, required); !read) return read.error();
  }
  if (record.task_id.empty()) return fail("an empty \"taskId\"");
  if (!record.sha256.empty() && !is_hex_digest(record.sha256)) {
    return fail("\"sha256\" is not a SHA-256 digest");
  }
  // A record without "format" is accepted; one that has it must give the integer 1, so 1.0 is
  // refused.
  if (const auto format = document.find("format");
      format != document.end() && (!format->is_number_integer() || *format != kRecordFormat)) {
    return fail("an unknown \"format\"");
  }
  if (const auto brief = document.find("brief"); brief != document.end()) {
    record.brief_json = brief->dump();
  }
  if (const auto points = document.find("pointsUsed"); points != document.end()) {
    if (!points->is_number()) return fail("\"pointsUsed\" is not a number");
    record.points_used = points->get<double>();
  }
  if (const auto size = document.find("size"); size != document.end()) {
    // Refuses negative and fractional numbers, so -1 cannot turn into a huge size.
    if (!size->is_number_unsigned()) return fail("\"size\" is not a byte count");
    record.size = size->get<std::uint64_t>();
  }
  const auto state = document.find("state");
  if (state == document.end() || !state->is_string()) return fail("no \"state\"");
  if (*state == "kept") {
    record.state = RecordState::kept;
  } else if (*state == "downloading") {
    record.state = RecordState::downloading;
  } else {
    return fail("an unknown \"state\"");
  }
  return record;
}

int write_record_file(const fs::path& folder, const VideoRecord& record) {
  auto text = record_text(record);
  if (!text) return EINVAL;
  const std::string name = record_file_name(record.video_file);
  // Hidden, so that one left by a crash does not show among the videos.
  std::string temp = (folder / ("." + name + ".XXXXXX")).string();
  // mkostemp writes the chosen name over the X's in `temp`, so the rename and unlink below use the
  // real one. The file lies in the same folder because rename cannot cross file systems.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return errno;
  int error = write_whole(fd.get(), *text);
  // mkostemp creates the file with mode 0600, hence the fchmod. The fsync has to come before the
  // rename: otherwise a power cut could leave the record's name on a file whose contents never
  // reached the disk.
  if (error == 0 && (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0)) error = errno;
  // Closed by hand so that an error from close is seen; release gives up ownership first, so the
  // descriptor is not closed twice.
  if (error == 0 && ::close(fd.release()) != 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), (folder / name).c_str()) != 0) error = errno;
  if (error != 0) {
    fd.reset();
    ::unlink(temp.c_str());
    return error;
  }
  // The rename lasts a power cut only once the folder is on disk too.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return 0;
}

Result<void> write_record(const fs::path& folder, const VideoRecord& record) {
  // Run here for its message alone: write_record_file builds the text again and answers just
  // EINVAL for a bad brief.
  auto text = record_text(record);
  if (!text) return text.error();
  if (const int error = write_record_file(folder, record); error != 0) {
    return fail("Cannot write the record " +
                (folder / record_file_name(record.video_file)).string() + ": " + os_message(error));
  }
  return {};
}

Result<VideoRecord> read_record(const fs::path& file) {
  auto text = read_small_file(file);
  if (!text) return fail("Cannot read the record " + file.string() + ": " + text.error().message);
  auto record = parse_record(*text);
  if (!record)
    return fail("The record " + file.string() + " is damaged: " + record.error().message);
  return record;
}

int note_kept_task(const fs::path& folder, std::string_view task_id, std::string_view video_file) {
  // O_APPEND puts a task noted again on a further line and leaves the earlier one; indexed_video
  // takes the later.
  UniqueFd fd(::open((folder / kKeptTasksFile).c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return errno;
  // Hex, so that no task id or name can break a line.
  if (const int error = write_whole(fd.get(), hex_of(task_id) + " " + hex_of(video_file) + "\n");
      error != 0) {
    return error;
  }
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

std::optional<std::string> indexed_video(const fs::path& folder, std::string_view task_id) {
  auto text = read_small_file(folder / kKeptTasksFile, kMaxKeptTasksBytes);
  if (!text) return std::nullopt;
  // The space ends the id. Without it, the key for task "ab", "6162", would also match the line of
  // task "abc", which begins "616263".
  const std::string key = hex_of(task_id) + " ";
  std::optional<std::string> video;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The last line may lack its newline. Then npos + 1 would wrap to 0, nothing would be removed
    // and the loop would not end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.starts_with(key)) continue;
    // No break, so the last line for a task wins. A name that is not valid hex is passed over and
    // the earlier answer stands.
    if (auto name = from_hex(line.substr(key.size()))) video = std::move(name);
  }
  // The name is joined to the folder, so one with a slash, which could lead elsewhere, is refused.
  // ".." fails the next test, being a directory.
  if (!video || video->empty() || video->find('/') != std::string::npos) return std::nullopt;
  std::error_code error;
  if (fs::symlink_status(folder / *video, error).type() != fs::file_type::regular) {
    return std::nullopt;
  }
  return video;
}

Result<std::vector<LibraryEntry>> scan_library(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) return std::vector<LibraryEntry>{};
  std::set<std::string> files;
  // increment(error) reports a failure where ++ would throw. The check after the loop then fails
  // the whole scan instead of returning a partial list.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // A link could name any file of the user's: only the folder's own files.
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == fs::file_type::regular) {
      files.insert(it->path().filename().string());
    }
  }
  if (error) return fail("Cannot read the folder " + folder.string() + ": " + error.message());

  const auto size_of = [&](const std::string& name) -> std::uint64_t {
    std::error_code ignored;
    const auto size = fs::file_size(folder / name, ignored);
    return ignored ? 0 : size;
  };
  std::vector<LibraryEntry> entries;
  std::set<std::string> described;  // videos that a record speaks for
  for (const std::string& name : files) {
    if (!name.ends_with(kRecordSuffix)) continue;
    const std::string video = name.substr(0, name.size() - kRecordSuffix.size());
    // Only "<video>.json" is a record; any other JSON here is the user's.
    if (!is_video_name(video)) continue;
    const auto text = read_small_file(folder / name);
    if (!text) {
      // Unreadable for now (permissions, I/O), not damaged: left where it is.
      log_line("library: cannot read the record " + (folder / name).string() + ": " +
               text.error().message);
      // The video is not added to `described`, so the second pass still lists its file, without a
      // record. The damaged case below does the same.
      continue;
    }
    auto record = parse_record(*text);
    if (!record) {
      const auto moved = set_aside(folder, name);
      log_line("library: the record " + (folder / name).string() + " is damaged (" +
               record.error().message + ")" +
               (moved ? "; set aside as " + *moved
                      : "; it could not be set aside: " + moved.error().message));
      continue;
    }
    // The file's own name is what pairs it with its video, also after the
    // user renamed both.
    record->video_file = video;
    described.insert(video);
    LibraryEntry entry{EntryState::missing, video, std::move(*record), 0};
    const bool has_video = files.contains(video);
    const bool has_part = files.contains(part_file_name(video));
    // The files on disk decide the state and the record only breaks a tie: with both a video and a
    // .part, a "kept" record picks the video and a "downloading" one picks the .part. With
    // neither, the entry stays missing with 0 bytes.
    if (entry.record->state == RecordState::kept) {
      if (has_video) {
        entry.state = EntryState::kept, entry.bytes_on_disk = size_of(video);
      } else if (has_part) {
        // Stopped between writing this record and the rename that finishes it.
        entry.state = EntryState::downloading, entry.bytes_on_disk = size_of(part_file_name(video));
      }
    } else if (has_part) {
      entry.state = EntryState::downloading, entry.bytes_on_disk = size_of(part_file_name(video));
    } else if (has_video) {
      entry.state = EntryState::kept, entry.bytes_on_disk = size_of(video);
    }
    entries.push_back(std::move(entry));
  }
  for (const std::string& name : files) {
    if (is_video_name(name) && !described.contains(name)) {
      entries.push_back({EntryState::kept, name, std::nullopt, size_of(name)});
    }
  }

  // A task with two entries (a download that changed its name stopped
  // half-way) is listed once, by the one that got furthest.
  std::map<std::string, std::size_t> best;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].record) continue;
    // `best` maps a task to the index of its leading entry. emplace leaves an existing one alone,
    // so on equal rank the first by file name stays. Entries without a record have no task id and
    // are all listed.
    const auto [at, inserted] = best.emplace(entries[i].record->task_id, i);
    if (!inserted && rank(entries[i].state) > rank(entries[at->second].state)) at->second = i;
  }
  std::vector<LibraryEntry> listed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Reads entry i before moving it out; `best` owns its keys, so earlier moves do not disturb
    // the lookup.
    if (!entries[i].record || best.at(entries[i].record->task_id) == i) {
      listed.push_back(std::move(entries[i]));
    }
  }
  // Needed because videos without a record were appended after all those with one.
  std::sort(listed.begin(), listed.end(), [](const LibraryEntry& a, const LibraryEntry& b) {
    return a.video_file < b.video_file;
  });
  return listed;
}

}  // namespace talvorin::library
