/*
 * Keeps videos in a folder by running downloads on workers and reporting on them over one channel.
 * A keep call checks its arguments and enters the task in active_ and queue_; pump hands jobs to
 * workers, and each finished run erases its task and pumps again. A download whose link expired
 * blocks its worker in fresh_link until relink supplies one, the wait runs out or the workers
 * stop. The mutex guards the listener, the active tasks, the queue and the running count, and is
 * released before events are sent or jobs posted.
 */
#include "host/groups/library.hpp"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "library/download.hpp"
#include "library/probe.hpp"
#include "library/record.hpp"
#include "library/shop_limits.hpp"
#include "support/log.hpp"

namespace talvorin::groups {
namespace {

namespace fs = std::filesystem;
using bridge::Call;
using bridge::ChannelSender;
using bridge::CommandError;
using bridge::Json;
using bridge::Outcome;
using Clock = std::chrono::steady_clock;

std::string_view state_name(library::EntryState state) {
  switch (state) {
    case library::EntryState::kept:
      return "kept";
    case library::EntryState::downloading:
      return "downloading";
    case library::EntryState::missing:
      return "missing";
  }
  // Reached only for a value outside the enumerators. With no default case, a compiler can warn
  // when a new state is not handled above.
  return "missing";
}

// The shop limits the file misses, read from the file itself.
Json warnings_of(const fs::path& file) {
  Json warnings = Json::array();
  const auto facts = library::probe_video(file);
  // A file that cannot be probed gets an empty list, the same answer as one that meets the limits.
  if (!facts) return warnings;
  for (auto& line : library::warning_lines(library::check_shop_limits(*facts))) {
    warnings.push_back(std::move(line));
  }
  return warnings;
}

// The file as a file:// address, which the page offers when a card is dragged
// out of the window onto a file manager or an upload page.
Json file_uri(const fs::path& file) {
  // GLib returns null for a path that is not absolute, which becomes a JSON null here; a string it
  // does return has to be released with g_free.
  std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(file.c_str(), nullptr, nullptr),
                                                &g_free);
  return uri ? Json(uri.get()) : Json(nullptr);
}

// An entry without a record is described from a default-constructed one, so the page gets the same
// keys either way, with pointsUsed null rather than a number. Fields that need a complete file are
// filled only in the kept state, while received gives the bytes on disk in any state.
Json work_json(const fs::path& folder, const library::LibraryEntry& entry) {
  const library::VideoRecord none;
  const library::VideoRecord& record = entry.record ? *entry.record : none;
  const bool kept = entry.state == library::EntryState::kept;
  return Json{
      {"taskId", record.task_id},
      {"state", state_name(entry.state)},
      {"fileName", entry.video_file},
      {"url", kept ? Json(library_url(entry.video_file)) : Json(nullptr)},
      {"fileUri", kept ? file_uri(folder / entry.video_file) : Json(nullptr)},
      {"sellingPoint", record.selling_point},
      {"market", record.market},
      {"completedAt", record.completed_at.empty() ? Json(nullptr) : Json(record.completed_at)},
      {"pointsUsed", entry.record ? Json(record.points_used) : Json(nullptr)},
      {"size", kept ? Json(entry.bytes_on_disk) : Json(nullptr)},
      {"received", entry.bytes_on_disk},
      {"warnings", kept ? warnings_of(folder / entry.video_file) : Json::array()},
  };
}

// Gives a finished download the same shape that list answers, taking the size from its record
// instead of scanning the folder again.
Json kept_json(const fs::path& folder, const library::KeptVideo& kept) {
  return work_json(folder, library::LibraryEntry{library::EntryState::kept, kept.record.video_file,
                                                 kept.record, kept.record.size});
}

bool is_task_id(const Json& value) {
  return (value.is_string() && !value.get_ref<const std::string&>().empty()) ||
         value.is_number_integer();
}

// An integer is dumped as its digits, so 42 and "42" name the same task in active_ and in the
// records.
std::string task_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

Result<std::string, CommandError> task_of(const Call& call) {
  const auto task = call.args.find("taskId");
  if (task == call.args.end() || !is_task_id(*task)) {
    return call.read().invalid("taskId", "expected a task id");
  }
  return task_text(*task);
}

// The service account a record belongs to: its id as the page has it.
Result<std::string, CommandError> account_of(const Call& call) {
  auto account = call.read().text("account");
  if (!account) return account;
  // UTF-16 units, as the page counts: a four-byte sequence is two.
  std::size_t units = 0;
  // Only lead bytes count, so 256 ASCII letters or 128 four-byte characters just fit the limit,
  // and one more of either is refused.
  for (const unsigned char c : *account) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  if (units == 0 || units > kMaxAccountUnits) {
    return call.read().invalid("account", "expected an account of 1 to 256 characters");
  }
  return account;
}

// Whether `value` holds arrays or objects more than `most` deep, found
// without recursion, so that no brief can exhaust the stack.
bool nests_deeper_than(const Json& value, int most) {
  // Pairs each container still to be visited with its depth, the outermost being 1. With most at
  // 2, [[1]] passes, while [[[1]]] gets its innermost array listed at depth 3 and returns true.
  std::vector<std::pair<const Json*, int>> open;
  if (value.is_structured()) open.emplace_back(&value, 1);
  while (!open.empty()) {
    // Copied rather than referenced, because the entry is popped next and the pushes below may
    // reallocate the vector.
    const auto [at, depth] = open.back();
    open.pop_back();
    if (depth > most) return true;
    for (const Json& child : *at) {
      if (child.is_structured()) open.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// Runs `work` on the thread of the window's main loop; where no loop runs
// (a test's), on this thread.
void on_main_thread(std::function<void()> work) {
  // The closure is moved to the heap because it may run after this function has returned; the
  // destroy callback deletes it once GLib drops the source. Returning G_SOURCE_REMOVE makes it run
  // just once.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A link to fetch the video from: https, or plain http where allowed.
Result<std::string, bridge::CommandError> link_of(const Call& call, bool allow_http) {
  auto url = call.read().text("url");
  if (!url) return url;
  if (url->starts_with("https://") || (allow_http && url->starts_with("http://"))) return url;
  return call.read().invalid(
      "url", allow_http ? "expected an http or https link" : "expected an https link");
}

// One task's download, from the keep that queued it to its end.
struct Active {
  std::optional<std::string> fresh_link;  // handed over by relink
  // Set by fresh_link before the page is told, and checked by relink, which refuses a link that no
  // download waits for.
  bool waiting_for_link = false;
};

// Posted tasks hold the object through shared_from_this, so it has to be owned by a shared_ptr and
// lives at least until the last of them is gone.
class Library : public std::enable_shared_from_this<Library> {
 public:
  Library(fs::path folder, std::unique_ptr<bridge::FileManager> file_manager,
          bridge::WorkerPool& workers, bool allow_http)
      : folder_(std::move(folder)),
        file_manager_(std::move(file_manager)),
        workers_(workers),
        allow_http_(allow_http) {}

  void list(Call call) {
    auto account = account_of(call);
    if (!account) return call.reply->settle(account.error());
    // Scanning the folder and probing the videos read the disk, so they are done on a worker; only
    // the account check happens before that.
    workers_.run(call.reply, [self = shared_from_this(), account = *account]() -> Outcome {
      auto entries = library::scan_library(self->folder_);
      if (!entries) return bridge::failed(entries.error());
      Json works = Json::array();
      for (auto& entry : *entries) {
        // Adoption changes the entry in place and comes before the filter below, so a record
        // without an account is claimed and listed in the same answer.
        if (entry.record && entry.record->account.empty()) self->adopt(*entry.record, account);
        // A video without a readable record belongs to no account: every one sees it.
        if (entry.record && entry.record->account != account) continue;
        works.push_back(work_json(self->folder_, entry));
      }
      return Json{{"folder", self->folder_.string()}, {"works", std::move(works)}};
    });
  }

  void keep(Call call) {
    auto task = task_of(call);
    if (!task) return call.reply->settle(task.error());
    auto url = link_of(call, allow_http_);
    if (!url) return call.reply->settle(url.error());
    const auto args = call.read();
    auto selling_point = args.text("sellingPoint");
    if (!selling_point) return call.reply->settle(selling_point.error());
    // The type is checked before get, which would throw on a value that is not a string. An absent
    // or mistyped market ends up empty and is refused below.
    const std::string market = call.args.value("market", Json()).is_string()
                                   ? call.args["market"].get<std::string>()
                                   : std::string();
    if (market != "cn" && market != "overseas") {
      return call.reply->settle(args.invalid("market", "expected \"cn\" or \"overseas\""));
    }
    // The null default makes an absent key count the same as an explicit null, here and for
    // pointsUsed.
    const Json completed = call.args.value("completedAt", Json());
    const Json points = call.args.value("pointsUsed", Json());
    if (!completed.is_null() && !completed.is_string()) {
      return call.reply->settle(args.invalid("completedAt", "expected a time or null"));
    }
    if (!points.is_null() && !points.is_number()) {
      return call.reply->settle(args.invalid("pointsUsed", "expected a number or null"));
    }
    auto account = account_of(call);
    if (!account) return call.reply->settle(account.error());

    library::VideoDownload job;
    job.folder = folder_;
    job.url = std::move(url).value();
    job.record.task_id = *task;
    job.record.account = std::move(account).value();
    job.record.selling_point = std::move(selling_point).value();
    job.record.market = market;
    const Json brief = call.args.value("brief", Json());
    // dump recurses once per nesting level, so it is reached only by a brief within the limit. A
    // deeper one costs the record its brief but does not stop the download.
    if (nests_deeper_than(brief, library::kMaxBriefDepth)) {
      log_line("library: the brief of task " + *task + " is nested deeper than " +
               std::to_string(library::kMaxBriefDepth) + "; its record keeps none");
      job.record.brief_json = "null";
    } else {
      // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw instead.
      job.record.brief_json = brief.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    job.record.completed_at = completed.is_string() ? completed.get<std::string>() : "";
    job.record.points_used = points.is_number() ? points.get<double>() : 0;
    {
      // The duplicate check, the limit check and both insertions share one lock, so two keeps of
      // the same task cannot both queue it. The duplicate check comes first, so a task already on
      // its way gets null even when the queue is full.
      std::lock_guard lock(mutex_);
      if (active_.contains(*task)) return call.reply->resolve(nullptr);
      // Running jobs have left queue_: with two downloading and 100 waiting, a 103rd task is
      // refused.
      if (queue_.size() >= kMostQueued) {
        return call.reply->reject(std::string(kKeepQueueFull));
      }
      active_.emplace(*task, Active{});
      queue_.push_back(std::move(job));
    }
    // Called after the lock's scope has closed, since pump locks the same non-recursive mutex.
    pump();
    call.reply->resolve(nullptr);
  }

  void listen(Call call) {
    const auto on_event = call.args.find("onEvent");
    if (on_event == call.args.end()) {
      return call.reply->settle(call.read().invalid("onEvent", "expected a channel"));
    }
    // The channel is opened before listener_ is touched, so a failure leaves the earlier listener
    // in place.
    auto channel = call.open_channel(*on_event);
    if (!channel) return call.reply->settle(bridge::failed(channel.error()));
    {
      std::lock_guard lock(mutex_);
      listener_ = std::move(*channel);
    }
    call.reply->resolve(nullptr);
  }

  void relink(Call call) {
    auto task = task_of(call);
    if (!task) return call.reply->settle(task.error());
    auto url = link_of(call, allow_http_);
    if (!url) return call.reply->settle(url.error());
    {
      std::lock_guard lock(mutex_);
      const auto active = active_.find(*task);
      if (active == active_.end() || !active->second.waiting_for_link) {
        return call.reply->reject("No download of task " + *task + " waits for a link");
      }
      // A second link that arrives before the waiting download wakes replaces the first.
      active->second.fresh_link = std::move(url).value();
    }
    // One condition variable serves all waiting downloads, so each is woken and looks for its own
    // task's link; notify_one could wake the wrong one.
    linked_.notify_all();
    call.reply->resolve(nullptr);
  }

  // The folder is read on a worker; the file manager is asked from the main thread.
  void reveal(Call call) {
    auto task = task_of(call);
    if (!task) return call.reply->settle(task.error());
    workers_.post(
        [self = shared_from_this(), task = *task, reply = call.reply] {
          auto entries = library::scan_library(self->folder_);
          if (!entries) return reply->settle(bridge::failed(entries.error()));
          for (const auto& entry : *entries) {
            if (entry.state == library::EntryState::kept && entry.record &&
                entry.record->task_id == task) {
              // Returning here ends the search at the first match and skips the reject after the
              // loop; the reply is settled later, from the file manager's callback.
              return on_main_thread([self, file = self->folder_ / entry.video_file, reply] {
                self->file_manager_->show(file, [reply](Result<void> shown) {
                  reply->settle(shown ? Outcome(nullptr) : Outcome(bridge::failed(shown.error())));
                });
              });
            }
          }
          reply->reject("The video of task " + task + " is not kept on this computer");
        },
        "library: revealing the video of task " + *task);
  }

 private:
  // A record from before records carried the account goes to the first
  // account that lists the library, so that no one's videos disappear.
  void adopt(library::VideoRecord& record, const std::string& account) {
    record.account = account;
    // A failed write is only logged: the record in memory already carries the account, so the list
    // being built still shows the video.
    if (const int failed = library::write_record_file(folder_, record); failed != 0) {
      log_line("library: cannot give the record of " + record.video_file +
               " its account: " + std::system_category().message(failed));
    }
  }

  void send(const Json& event) {
    // The pointer is copied under the lock and used after it, so a listen that replaces the
    // channel meanwhile cannot destroy the one in use. With no listener yet, the event is dropped.
    std::shared_ptr<ChannelSender> listener;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (listener) listener->send(event);
  }

  // Starts queued downloads while fewer than kDownloadsAtOnce run.
  void pump() {
    std::vector<library::VideoDownload> starting;
    {
      std::lock_guard lock(mutex_);
      while (running_ < kDownloadsAtOnce && !queue_.empty()) {
        starting.push_back(std::move(queue_.front()));
        queue_.pop_front();
        // Counted here rather than when the worker starts, so that another pump at the same time
        // sees the slot as taken. With one job running and three queued, one is started and two
        // stay.
        ++running_;
      }
    }
    for (auto& job : starting) {
      workers_.post([self = shared_from_this(), job = std::move(job)]() mutable { self->run(job); },
                    "library: keeping the video of task " + job.record.task_id);
    }
  }

  void run(library::VideoDownload& job) {
    const std::string task = job.record.task_id;
    // Ends the download's turn however it leaves, a throw included.
    const auto done =
        std::shared_ptr<void>(nullptr, [this, self = shared_from_this(), task](void*) {
          {
            // This runs although the guarded pointer is null, because a shared_ptr built with a
            // deleter calls it regardless.
            std::lock_guard lock(mutex_);
            active_.erase(task);
            --running_;
          }
          // The lock must be released by now, as pump takes it again. Without this call, waiting
          // jobs would sit in the queue until another keep arrived.
          pump();
        });
    job.refresh_link = [this, task]() -> Result<std::string> { return fresh_link(task); };
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    Clock::time_point last_report{};
    // Passing true skips the throttle. After a report at 0 ms, chunks at 100 and 240 ms only add
    // to received, and one at 250 ms sends the sum.
    const auto report = [&](bool now) {
      if (!now && Clock::now() - last_report < kProgressInterval) return;
      last_report = Clock::now();
      send({{"taskId", task},
            {"event", "progress"},
            {"received", received},
            {"total", total ? Json(*total) : Json(nullptr)}});
    };
    const library::DownloadOptions options{.stop = workers_.stop_token(),
                                           .allow_http = allow_http_};
    auto kept = library::download_video(job, options, [&](const library::DownloadEvent& event) {
      if (const auto* started = std::get_if<library::DownloadStarted>(&event)) {
        // Assigned rather than added, so the count starts from what an earlier attempt left:
        // resumed from 4000, a first chunk of 1000 makes 5000.
        received = started->resumed_from;
        total = started->total;
        report(true);
      } else if (const auto* chunk = std::get_if<library::DownloadChunk>(&event)) {
        received += chunk->length;
        report(false);
      }
    });
    // Tested before the result, so that a download cut short because the workers are stopping is
    // not reported to the page as failed.
    if (workers_.stop_token().stop_requested()) return;
    if (!kept) {
      send({{"taskId", task}, {"event", "failed"}, {"message", kept.error().message}});
      return;
    }
    send({{"taskId", task}, {"event", "kept"}, {"work", kept_json(folder_, *kept)}});
  }

  // Asks the page for a fresh link and waits for it, or for the program to close.
  Result<std::string> fresh_link(const std::string& task) {
    {
      std::lock_guard lock(mutex_);
      // Set before the event goes out; otherwise a quick relink would find no download waiting and
      // be refused.
      active_[task].waiting_for_link = true;
    }
    send({{"taskId", task}, {"event", "linkExpired"}});
    std::unique_lock lock(mutex_);
    const auto stop = workers_.stop_token();
    // Fixed once before the loop, so wake-ups meant for another task do not extend the wait.
    const auto deadline = Clock::now() + kRelinkWait;
    // The link is tested before the first wait, so one that arrived between the event and this
    // lock is not missed. The wait goes in slices of 100 ms because a stop request does not notify
    // linked_.
    while (!active_[task].fresh_link && !stop.stop_requested() && Clock::now() < deadline) {
      linked_.wait_for(lock, std::chrono::milliseconds(100));
    }
    Active& active = active_[task];
    // Cleared under the same lock that ended the wait, so a later relink is refused instead of
    // storing a link nobody will take.
    active.waiting_for_link = false;
    if (!active.fresh_link) return fail("no fresh link came from the page");
    // Emptying the slot means that if this link expires too, the next wait needs a new one and
    // does not pick up the old.
    return *std::exchange(active.fresh_link, std::nullopt);
  }

  const fs::path folder_;
  const std::unique_ptr<bridge::FileManager> file_manager_;
  // Held by reference, so the pool has to outlive this object.
  bridge::WorkerPool& workers_;
  const bool allow_http_;
  std::mutex mutex_;
  std::condition_variable linked_;
  std::shared_ptr<ChannelSender> listener_;
  // Holds queued and running tasks alike, so keep recognises a duplicate in either state; an entry
  // goes when its run ends.
  std::map<std::string, Active> active_;
  std::deque<library::VideoDownload> queue_;
  // Stays between 0 and kDownloadsAtOnce: pump raises it and the guard in run lowers it.
  int running_ = 0;
};

}  // namespace

std::string library_url(std::string_view file_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "talvorin://localhost/library/";
  // Works byte by byte, so "a b.mp4" becomes "a%20b.mp4" and a slash becomes %2F, which keeps the
  // name a single path segment. The byte has to be unsigned: a negative one would index kHex out
  // of range.
  for (const unsigned char c : file_name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0xF]);
    }
  }
  return url;
}

bridge::CommandGroup make_library_group(fs::path folder,
                                        std::unique_ptr<bridge::FileManager> file_manager,
                                        bridge::WorkerPool& workers, bool allow_http) {
  auto library =
      std::make_shared<Library>(std::move(folder), std::move(file_manager), workers, allow_http);
  return bridge::CommandGroup(
      "library", {
                     {"list", [library](Call call) { library->list(std::move(call)); }},
                     {"keep", [library](Call call) { library->keep(std::move(call)); }},
                     {"listen", [library](Call call) { library->listen(std::move(call)); }},
                     {"relink", [library](Call call) { library->relink(std::move(call)); }},
                     {"reveal", [library](Call call) { library->reveal(std::move(call)); }},
                 });
}

}  // namespace talvorin::groups
