/*
 * Answers the service's requests from in-memory state guarded by one mutex, saving changes through
 * the store before reporting success. Generation has no worker: a paid step records when it will
 * be ready, and later requests call settle to finish, fail or cancel the tasks whose time has
 * come. Handlers that touch tasks therefore settle first, then look up the task, apply the change
 * and commit. Answers are built before the edit is moved into the commit. Image bytes, password
 * checks and uploads are handled outside the lock, while frames and videos are produced under it.
 */
#include "tools/devservice/core.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <regex>

#include "tools/devservice/atomic_file.hpp"
#include "tools/devservice/brief.hpp"
#include "tools/devservice/json_body.hpp"
#include "tools/devservice/media.hpp"

namespace talvorin::devservice {
namespace {

struct SeedAccount {
  std::string_view account;
  std::string_view nickname;
  double ai_points;
};
// One account with room for whole videos, one that can pay for a frame only.
constexpr SeedAccount kSeedAccounts[] = {{"demo", "demo", 20.0}, {"demo-low", "小舟", 0.5}};

// Errors share one shape, an object with a `message`, next to the HTTP status.
Answer failure(int status, std::string message) {
  return Answer{status, nlohmann::json{{"message", std::move(message)}}};
}

Answer storage_failure(const Error& error) {
  return failure(500, "服务端保存数据失败: " + error.message);
}

const Answer& task_not_found() {
  static const Answer answer = failure(404, "任务不存在");
  return answer;
}

// Gives two characters for each random byte, so random_hex(16) has 32, the length is_media_id
// demands. sodium_bin2hex also writes a terminating zero, which needs the extra byte and is then
// popped.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                 raw.size());
  hex.pop_back();
  return hex;
}

// Sessions are kept by a digest of their token, so the state file holds no
// usable credential.
std::string token_digest(const std::string& token) {
  // The hash takes no key or salt, so a token gives the same digest after a restart and can be
  // looked up by it.
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  std::string hex(sizeof digest * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();
  return hex;
}

// Wall-clock time, because task times are stored and must still mean something after a restart.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Monotonic time for download links, which live only in memory; setting the system clock neither
// expires nor extends them.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Formats UTC with three digits of milliseconds: 1500 becomes "1970-01-01T00:00:01.500Z". The
// fixed width makes text order equal time order, which works relies on for sorting.
std::string iso_time(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t len = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
  return std::string(text, len) + millis;
}

// to_chars writes the shortest exact form, "0.5" or "20", without the padding zeros of
// std::to_string.
std::string points_text(double points) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, points);
  return std::string(text, result.ptr);
}

// An empty result means hashing failed, for instance for want of memory. The text holds its own
// random salt and cost settings, so verifying needs nothing else and equal passwords give
// different hashes.
std::string hash_password(const std::string& password) {
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return {};
  }
  return hash;
}

// A text member of an object, or `fallback` when it is missing or not a text.
std::string text_member(const nlohmann::json& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Checked against when an account is unknown, so that a sign-in takes as long
// whether or not the account exists.
const std::string& dummy_password_hash() {
  // Computed once, on the first sign-in with an unknown account, and reused afterwards.
  static const std::string hash = hash_password(random_hex(16));
  return hash;
}

// The pointer leads into state.users, so use it only while holding the lock and before that vector
// changes.
const UserRow* find_user(const State& state, std::string_view user_id) {
  auto it = std::find_if(state.users.begin(), state.users.end(),
                         [&](const UserRow& u) { return u.id == user_id; });
  return it == state.users.end() ? nullptr : &*it;
}

nlohmann::json user_record(const UserRow& user) {
  return {{"id", user.id},
          {"account", user.account},
          {"nickname", user.nickname},
          {"aiPoints", user.ai_points},
          {"avatarUrl", ""},
          {"plan", "trial"},
          {"createdAt", user.created_at}};
}

// The frame number is part of the address, so a regenerated frame gets a new URL and a cached
// older one is not shown in its place.
std::string frame_url(const std::string& base, const TaskRow& task) {
  return base + "/media/" + task.media_id + "/frame-" + std::to_string(task.frame_count) + ".svg";
}

std::string video_url(const std::string& base, const TaskRow& task) {
  return base + "/media/" + task.media_id + "/video.webm";
}

// Only the fields the service documents: a page that reads any other one
// works here and fails against the service.
nlohmann::json task_record(const TaskRow& task, const std::string& base) {
  nlohmann::json record{
      {"status", task.status},
      {"brief", task.brief},
      {"aiPointsUsed", task.points_used},
  };
  // Depends on the count rather than the status, so a frame already made stays visible while a
  // video is running or after it failed.
  if (task.frame_count > 0) {
    record["firstFrameUrl"] = frame_url(base, task);
    record["firstFrameAiPoints"] = task.first_frame_points;
  }
  if (task.status == kDone) record["finalVideoUrl"] = video_url(base, task);
  if (!task.error_message.empty()) record["errorMessage"] = task.error_message;
  return record;
}

bool is_media_id(const std::string& text) {
  static const std::regex pattern("[0-9a-f]{32}");
  return std::regex_match(text, pattern);
}

}  // namespace

// store_ reads options_, and members are initialised in declaration order, so options_ must be
// declared first.
Core::Core(CoreOptions options) : options_(std::move(options)), store_(options_.data_dir) {}

Result<std::unique_ptr<Core>> Core::open(CoreOptions options) {
  // A return of 1 means the library was already initialised; only a negative value is a failure.
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  if (options.data_dir.empty()) return fail("no data directory given");
  std::unique_ptr<Core> core(new Core(std::move(options)));
  if (auto loaded = core->load_or_seed(); !loaded) return loaded.error();
  return core;
}

// Loading has three outcomes: an error stops the start, an empty optional means a new data
// directory to seed, and a state is taken over as it is. Existing accounts are thus not seeded
// again.
Result<void> Core::load_or_seed() {
  const auto& dir = options_.data_dir;
  std::error_code ec;
  for (const char* sub : {"uploads", "media"}) {
    std::filesystem::create_directories(dir / sub, ec);
    if (ec) return fail("cannot create " + (dir / sub).string() + ": " + ec.message());
  }
  auto loaded = store_.load();
  if (!loaded) return loaded.error();
  if (!loaded->has_value()) {
    State seeded;
    const std::string created = iso_time(now_ms());
    for (const SeedAccount& seed : kSeedAccounts) {
      UserRow user{"u_" + random_hex(8),
                   std::string(seed.account),
                   std::string(seed.nickname),
                   hash_password(options_.demo_password),
                   created,
                   seed.ai_points};
      if (user.password_hash.empty()) return fail("cannot hash the demo password");
      seeded.users.push_back(std::move(user));
    }
    // Written before state_ is set, so the accounts are on disk by the time they can be used.
    if (auto written = store_.rewrite(seeded); !written) return written;
    state_ = std::move(seeded);
    return {};
  }
  // The first star unwraps the result, the second the optional inside it.
  state_ = std::move(**loaded);
  return {};
}

// The caller must hold mutex_, since state_ is handed to the store along with the change.
Result<void> Core::commit(Change change) { return store_.save(std::move(change), state_); }

std::vector<DemoAccount> Core::demo_accounts() const {
  std::lock_guard lock(mutex_);
  std::vector<DemoAccount> accounts;
  for (const SeedAccount& seed : kSeedAccounts) {
    for (const UserRow& user : state_.users) {
      if (user.account == seed.account) accounts.push_back({user.account, user.ai_points});
    }
  }
  return accounts;
}

Answer Core::login(const nlohmann::json& body) {
  // The order of the tests matters: operator[] on a const object requires the key to exist, so
  // contains comes first.
  if (!body.is_object() || !body.contains("account") || !body["account"].is_string() ||
      !body.contains("password") || !body["password"].is_string() ||
      body["account"].get_ref<const std::string&>().empty()) {
    return failure(400, "请输入账号和密码");
  }
  const auto& account = body["account"].get_ref<const std::string&>();
  const auto& password = body["password"].get_ref<const std::string&>();
  // Copies, not references, because the rows may change once the lock is released for the slow
  // check.
  std::string user_id, hash;
  {
    std::lock_guard lock(mutex_);
    for (const UserRow& user : state_.users) {
      if (user.account == account) {
        user_id = user.id;
        hash = user.password_hash;
      }
    }
  }
  // Verifying is slow on purpose, so it runs without holding the lock.
  const bool known = !hash.empty();
  const std::string& checked = known ? hash : dummy_password_hash();
  const bool verified =
      crypto_pwhash_str_verify(checked.c_str(), password.data(), password.size()) == 0;
  // An unknown account and a wrong password get the same answer, so the reply does not tell which
  // accounts exist.
  if (!known || !verified) return failure(401, "账号或密码错误");
  const std::string token = random_hex(32);
  std::lock_guard lock(mutex_);
  // Looked up again because the lock was released in between, and an earlier pointer could be
  // stale.
  const UserRow* user = find_user(state_, user_id);
  if (user == nullptr) return failure(401, "账号或密码错误");
  const nlohmann::json record = user_record(*user);
  Change change;
  change.sessions_started.push_back({token_digest(token), user_id, iso_time(now_ms())});
  if (auto saved = commit(std::move(change)); !saved) return storage_failure(saved.error());
  // The only place where the token itself leaves the process; the session row keeps just its
  // digest.
  return Answer{200, {{"token", token}, {"user", record}}};
}

std::optional<std::string> Core::user_for_token(const std::string& token) {
  if (token.empty()) return std::nullopt;
  const std::string digest = token_digest(token);
  std::lock_guard lock(mutex_);
  for (const SessionRow& session : state_.sessions) {
    // The lengths must agree first because sodium_memcmp reads digest.size() bytes from both
    // sides. Its running time does not depend on where the bytes differ.
    if (session.token_hash.size() == digest.size() &&
        sodium_memcmp(session.token_hash.data(), digest.data(), digest.size()) == 0) {
      return session.user_id;
    }
  }
  return std::nullopt;
}

Answer Core::me(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  const UserRow* user = find_user(state_, user_id);
  if (user == nullptr) return failure(401, "登录已失效, 请重新登录");
  return Answer{200, user_record(*user)};
}

Answer Core::upload_image(const std::string& user_id, const std::optional<UploadedFile>& file) {
  if (!file) return failure(400, "请选择要上传的图片 (表单字段 file)");
  if (file->bytes.empty()) return failure(400, "图片文件是空的");
  if (file->bytes.size() > kMaxImageBytes) return failure(413, "图片超过 10MB, 请压缩后再传");
  // The type comes from the bytes. The declared type must also start with "image/", but the
  // sniffed one is what gets stored.
  const auto type = sniff_image_type(file->bytes);
  if (!file->content_type.starts_with("image/") || !type) {
    return failure(415, "只支持 PNG / JPG / WebP / GIF 图片");
  }
  const std::string id = random_hex(16);
  // The file is written before its row is committed, so a saved row refers to a file already on
  // disk. It also happens before locking, so a large image does not hold up other requests.
  if (auto written = write_file_atomically(options_.data_dir / "uploads" / id, file->bytes);
      !written) {
    return storage_failure(written.error());
  }
  // For "image/png" the part after the slash gives "products/<id>.png". The file on disk is named
  // by the id alone, and finish_frame takes the key apart again to find it.
  const std::string key = "products/" + id + "." + type->substr(type->find('/') + 1);
  std::lock_guard lock(mutex_);
  Change change;
  change.uploads_added.push_back({key, user_id, *type, file->file_name, iso_time(now_ms()),
                                  static_cast<std::uint64_t>(file->bytes.size())});
  if (auto saved = commit(std::move(change)); !saved) return storage_failure(saved.error());
  return Answer{200, {{"key", key}, {"content_type", *type}, {"size", file->bytes.size()}}};
}

Answer Core::create_brief(const std::string& user_id, const nlohmann::json& body) {
  if (!body.is_object()) return failure(400, "请求体必须是 JSON 对象");
  // A missing field and one of another type both become empty text, which the checks below then
  // refuse.
  const auto text_field = [&](const char* name) -> std::string {
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string key = text_field("product_image_url");
  const std::string value_prop = text_field("value_prop");
  const std::string market = text_field("market");
  if (key.empty()) return failure(400, "请先上传产品图");
  // The minimum counts trimmed text, so padding cannot reach it: three characters with two spaces
  // around them are still 3. The maximum counts the text as sent.
  if (utf16_length(trim(value_prop)) < 5) return failure(400, "卖点至少 5 个字");
  if (utf16_length(value_prop) > 200) return failure(400, "卖点最多 200 个字");
  if (market != "cn" && market != "overseas") return failure(400, "目标市场只能是 cn 或 overseas");
  const auto duration = body.find("duration");
  // Compared as a double, so 15 and 15.0 pass while the text "15" does not.
  if (duration == body.end() || !duration->is_number() || duration->get<double>() != 15) {
    return failure(400, "视频时长只支持 15 秒");
  }

  std::lock_guard lock(mutex_);
  // The key must belong to this user. Someone else's image gets the same answer as one that does
  // not exist.
  const bool owns_image =
      std::any_of(state_.uploads.begin(), state_.uploads.end(),
                  [&](const UploadRow& u) { return u.key == key && u.user_id == user_id; });
  if (!owns_image) return failure(400, "产品图不存在, 请重新上传");
  const UserRow* user = find_user(state_, user_id);
  if (user == nullptr) return failure(401, "登录已失效, 请重新登录");

  std::uint64_t seed = 0;
  randombytes_buf(&seed, sizeof seed);
  TaskRow task;
  task.id = "task_" + random_hex(12);
  task.user_id = user_id;
  // Separate from the task id because media looks files up by this value alone, without knowing
  // the user.
  task.media_id = random_hex(16);
  task.status = kBriefDone;
  task.brief = draft_brief(value_prop, market, 15, seed);
  task.value_prop = value_prop;
  task.market = market;
  task.product_key = key;
  task.created_at = task.updated_at = iso_time(now_ms());
  const double balance = user->ai_points;
  // Built here because the task is moved into the change below.
  nlohmann::json answer{{"task_id", task.id},
                        {"brief", task.brief},
                        {"status", task.status},
                        {"meta", {{"balance", balance}, {"cost", 0}, {"model", "brief-llm"}}}};
  Change change;
  // The map key needs its own copy, since the task is moved into the same entry together with its
  // id.
  std::string id = task.id;
  change.tasks.emplace(std::move(id), std::move(task));
  if (auto saved = commit(std::move(change)); !saved) return storage_failure(saved.error());
  return Answer{200, std::move(answer)};
}

Answer Core::save_brief(const std::string& user_id, const std::string& task_id,
                        std::string_view body_text) {
  // The body is the brief inside one object, one level deeper than the brief.
  auto body = parse_body(body_text, kMaxBriefDepth + 1,
                         "brief 最多嵌套 " + std::to_string(kMaxBriefDepth) + " 层");
  if (!body) return failure(400, body.error().message);
  if (!body->is_object() || !body->contains("brief") || !(*body)["brief"].is_object()) {
    return failure(400, "brief 必须是 JSON 对象");
  }
  nlohmann::json& brief = (*body)["brief"];
  // Measured on the compact dump, so white space in the request does not count towards the limit.
  if (brief.dump().size() > kMaxBriefBytes) {
    return failure(400,
                   "brief 超过 " + std::to_string(kMaxBriefBytes / 1024) + "KB, 请精简后再保存");
  }
  std::lock_guard lock(mutex_);
  Edit edit(state_);
  // Settling comes first so that the move is judged by the task's present status, not by a
  // generation whose time has already run out.
  settle(edit, now_ms());
  TaskRow* task = edit.task(user_id, task_id);
  if (task == nullptr) return task_not_found();
  auto moved = apply_move(task->status, UserMove::save_brief);
  if (!moved) return failure(409, moved.error().message);
  // `brief` refers into `body`, which must not be read for it after this move.
  task->brief = std::move(brief);
  task->updated_at = iso_time(now_ms());
  // `task` points at data owned by the edit, so the answer is taken before take() empties it.
  nlohmann::json answer{{"task_id", task->id}, {"brief", task->brief}, {"status", task->status}};
  if (auto saved = commit(std::move(edit).take()); !saved) return storage_failure(saved.error());
  return Answer{200, std::move(answer)};
}

Answer Core::request_frame(const std::string& user_id, const std::string& task_id) {
  return user_move(user_id, task_id, UserMove::request_frame);
}

Answer Core::reset_to_brief(const std::string& user_id, const std::string& task_id) {
  return user_move(user_id, task_id, UserMove::reset_to_brief);
}

Answer Core::request_video(const std::string& user_id, const std::string& task_id) {
  return user_move(user_id, task_id, UserMove::request_video);
}

// Common path for the two paid steps and the free return to the brief. Refusals come before the
// task or balance is altered: 404 for the task, 401 for the user, 409 for a move the status does
// not allow, 402 for too few points.
Answer Core::user_move(const std::string& user_id, const std::string& task_id, UserMove move) {
  std::lock_guard lock(mutex_);
  Edit edit(state_);
  const std::int64_t now = now_ms();
  settle(edit, now);
  TaskRow* task = edit.task(user_id, task_id);
  if (task == nullptr) return task_not_found();
  UserRow* user = edit.user(user_id);
  if (user == nullptr) return failure(401, "登录已失效, 请重新登录");
  auto moved = apply_move(task->status, move);
  if (!moved) return failure(409, moved.error().message);

  // Stays 0 for reset_to_brief, which then reports a cost of 0 and leaves charge and timer alone.
  double price = 0;
  const bool paid = move == UserMove::request_frame || move == UserMove::request_video;
  if (paid) {
    const bool frame = move == UserMove::request_frame;
    price = frame ? kFramePrice : kVideoPrice;
    // A balance exactly equal to the price is enough.
    if (user->ai_points < price) {
      return failure(402, std::string("AI 点不足: ") + (frame ? "生成首帧" : "生成视频") + "需要 " +
                              points_text(price) + " 点, 当前余额 " + points_text(user->ai_points) +
                              " 点");
    }
    user->ai_points -= price;
    task->points_used += price;
    // Remembers what this step took, so settle can return that amount or finish_frame can record
    // it as the frame's price.
    task->pending_charge = price;
    // Started at 1000 with a delay of 3000, the step is ready at 4000: settle passes over it at
    // 3999 and finishes it at 4000.
    task->ready_at_ms =
        now + (frame ? options_.generation.frame_delay_ms : options_.generation.video_delay_ms);
    // The outcome is copied into the task when it starts, so changing the settings later does not
    // affect steps already running.
    task->pending_failure = frame ? options_.generation.fail_frame : options_.generation.fail_video;
    task->pending_cancel =
        frame ? options_.generation.cancel_frame : options_.generation.cancel_video;
    const std::uint64_t step = paid_steps_ + 1;
    const int every = options_.generation.fail_every;
    // With `every` at 3, steps 3, 6 and 9 fail, frames and videos being counted together. This
    // replaces a configured failure text, and 0 or less turns it off.
    if (every > 0 && step % static_cast<std::uint64_t>(every) == 0) {
      task->pending_failure = "生成失败 (第 " + std::to_string(step) + " 个任务)";
    }
  }
  task->status = *moved;
  // Removes the message of an earlier failed attempt, which would otherwise still show in the task
  // record.
  task->error_message.clear();
  task->updated_at = iso_time(now);
  nlohmann::json answer{{"task_id", task->id},
                        {"status", task->status},
                        {"meta", {{"balance", user->ai_points}, {"cost", price}}}};
  if (auto saved = commit(std::move(edit).take()); !saved) return storage_failure(saved.error());
  // A step takes its number once it is saved: one refused or never started
  // takes none.
  if (paid) ++paid_steps_;
  return Answer{200, std::move(answer)};
}

// Goes through the tasks of all users and brings those that are due to their end state inside
// `edit`. Returns whether it touched any, so that read-only handlers can skip the commit. The
// caller holds mutex_ and must commit the edit for the results to last.
bool Core::settle(Edit& edit, std::int64_t now) {
  bool changed = false;
  for (const TaskRow& stored : state_.tasks) {
    // Reads through the edit, so a change already made in it is seen instead of the stored row.
    const TaskRow& seen = edit.current(stored);
    const bool frame = seen.status == kFrameGenerating;
    if ((!frame && seen.status != kVideoGenerating) || seen.ready_at_ms > now) continue;
    changed = true;
    TaskRow& task = edit.change(seen);
    task.updated_at = iso_time(now);
    // Copied because pending_failure is cleared further down, before the step is over.
    std::string failure_message = task.pending_failure;
    // A planned failure or cancellation skips the work, so no file is produced for it.
    if (failure_message.empty() && !task.pending_cancel) {
      Result<void> finished;
      // Whatever one task's documents hold fails that task alone, never the
      // requests of other users that settle it along with their own.
      try {
        finished = frame ? finish_frame(task) : finish_video(task);
      } catch (const std::exception&) {
        finished = fail(frame ? "首帧生成失败: 内部错误" : "视频生成失败: 内部错误");
      }
      if (finished) {
        task.status = frame ? kFrameDone : kDone;
        if (!frame) task.completed_at = iso_time(now);
        // Only now, because finish_frame has just read the charge as the frame's price. Delivered
        // steps leave by `continue` and so never reach the refund.
        task.pending_charge = 0;
        continue;
      }
      failure_message = finished.error().message;
    }
    // A step that does not deliver gives its points back, unless the service
    // is set to keep them; the task then still counts them as used, so that
    // its points and the balance agree.
    if (!options_.generation.no_refund) {
      // A charge of 2 that left a balance of 18 and 2 points used goes back to 20 and 0. The user
      // is looked up by the task's owner, who need not be the one making the request.
      if (UserRow* user = edit.user(task.user_id)) user->ai_points += task.pending_charge;
      task.points_used -= task.pending_charge;
    }
    task.pending_charge = 0;
    // An empty message can only mean a cancellation here, since the failures of both finish
    // methods carry text. When both were planned, the failure wins.
    task.status = failure_message.empty() ? kCancelled : kFailed;
    task.error_message = failure_message;
    task.pending_failure.clear();
    task.pending_cancel = false;
  }
  return changed;
}

// Wraps the uploaded product photo in an SVG with the brief's hook and creator as text. The task's
// frame fields change only after the file is written, so a failure leaves the earlier frame
// current.
Result<void> Core::finish_frame(TaskRow& task) {
  const auto upload = std::find_if(state_.uploads.begin(), state_.uploads.end(),
                                   [&](const UploadRow& u) { return u.key == task.product_key; });
  if (upload == state_.uploads.end()) return fail("首帧生成失败: 找不到产品图");
  // Undoes the key built by upload_image: "products/ab12.png" becomes "ab12.png", and cutting at
  // the dot leaves the file name "ab12".
  const std::string stored = upload->key.substr(upload->key.find('/') + 1);
  auto image = read_whole_file(options_.data_dir / "uploads" / stored.substr(0, stored.find('.')));
  if (!image) return fail("首帧生成失败: 无法读取产品图");

  // The brief is the user's own document: a member of another type than
  // expected is read as absent rather than failing the step.
  const auto creator = task.brief.find("virtual_creator");
  const bool has_creator = creator != task.brief.end() && creator->is_object();
  FrameText text;
  // Falls back to the selling point when the edited brief has no usable hook.
  text.headline = text_member(task.brief, "recommended_hook", task.value_prop);
  text.caption = "Seedream · " + (has_creator ? text_member(*creator, "ethnicity", "") + " " +
                                                    text_member(*creator, "gender", "")
                                              : std::string("creator"));
  const auto dir = options_.data_dir / "media" / task.media_id;
  std::error_code ec;
  // The error code is not examined here; without the directory the write below fails and reports
  // it.
  std::filesystem::create_directories(dir, ec);
  // Frames count from 1 and older ones stay on disk. Running this again with an unchanged
  // frame_count writes the same file name, so a repeat replaces the file instead of adding one.
  const int number = task.frame_count + 1;
  auto written = write_file_atomically(dir / ("frame-" + std::to_string(number) + ".svg"),
                                       render_frame_svg(upload->media_type, *image, text));
  if (!written) return fail("首帧生成失败: " + written.error().message);
  task.frame_count = number;
  task.first_frame_points = task.pending_charge;
  return {};
}

// Every video is a copy of the configured sample. The task gets its own file, so replacing the
// sample later leaves finished videos as they were.
Result<void> Core::finish_video(TaskRow& task) {
  std::error_code ec;
  // The overload with an error code reports a missing or unreadable path as false instead of
  // throwing.
  if (!std::filesystem::is_regular_file(options_.sample_video, ec)) {
    return fail("视频生成失败: 样片不可用");
  }
  const auto dir = options_.data_dir / "media" / task.media_id;
  std::filesystem::create_directories(dir, ec);
  auto written = copy_file_atomically(options_.sample_video, dir / "video.webm");
  if (!written) return fail("视频生成失败: " + written.error().message);
  return {};
}

// A read that may also write: polling a task is what moves it on once its time has come.
Answer Core::task(const std::string& user_id, const std::string& task_id, const std::string& base) {
  std::lock_guard lock(mutex_);
  Edit edit(state_);
  const bool changed = settle(edit, now_ms());
  const TaskRow* task = edit.find_task(user_id, task_id);
  if (task == nullptr) return task_not_found();
  // Taken before the commit, because `task` may point into the edit that take() gives away.
  nlohmann::json record = task_record(*task, base);
  if (changed) {
    if (auto saved = commit(std::move(edit).take()); !saved) return storage_failure(saved.error());
  }
  return Answer{200, std::move(record)};
}

Answer Core::download_link(const std::string& user_id, const std::string& task_id,
                           const std::string& base) {
  std::lock_guard lock(mutex_);
  Edit edit(state_);
  const bool changed = settle(edit, now_ms());
  const TaskRow* task = edit.find_task(user_id, task_id);
  if (task == nullptr) return task_not_found();
  if (task->status != kDone) return failure(409, "视频尚未生成完成, 暂不能下载");
  std::string url = base + "/media/" + task->media_id + "/download";
  // Without any link rule the plain address is returned and download_allowed accepts every
  // request.
  if (options_.links.any()) {
    const std::int64_t now = steady_ms();
    // Used and expired links go first, so that live ones are dropped only when the limit still
    // requires it. An expiry of 0 means the link does not expire.
    std::erase_if(links_, [&](const auto& entry) {
      const IssuedLink& link = entry.second;
      return link.used || (link.expires_ms != 0 && link.expires_ms <= now);
    });
    // Makes room for the new link: with a limit of 3 and 3 kept, the oldest goes and the new one
    // makes 3 again. A limit of 0 acts as 1, so the link just issued is always kept.
    while (!links_.empty() && links_.size() >= std::max<std::size_t>(options_.links.most_kept, 1)) {
      links_.erase(std::min_element(links_.begin(), links_.end(), [](const auto& a, const auto& b) {
        // The serial gives the order of issue, which the random tokens used as keys cannot.
        return a.second.serial < b.second.serial;
      }));
    }
    const std::string token = random_hex(16);
    links_[token] = {task->media_id,
                     options_.links.after_ms > 0 ? now + options_.links.after_ms : 0, false,
                     ++links_issued_};
    url += "?link=" + token;
  }
  nlohmann::json answer{{"download_url", std::move(url)},
                        {"file_name", "talvorin-" + task->id + ".webm"}};
  if (changed) {
    if (auto saved = commit(std::move(edit).take()); !saved) return storage_failure(saved.error());
  }
  return Answer{200, std::move(answer)};
}

Answer Core::works(const std::string& user_id, const std::string& base) {
  std::lock_guard lock(mutex_);
  Edit edit(state_);
  const bool changed = settle(edit, now_ms());
  // Holds pointers into the state or the edit, so neither may change between here and the last use
  // in the loop below.
  std::vector<const TaskRow*> done;
  for (const TaskRow& stored : state_.tasks) {
    const TaskRow& task = edit.current(stored);
    if (task.user_id == user_id && task.status == kDone) done.push_back(&task);
  }
  // Newest first. Comparing the times as text works because iso_time has a fixed width, and equal
  // times keep their stored order.
  std::stable_sort(done.begin(), done.end(), [](const TaskRow* a, const TaskRow* b) {
    return a->completed_at > b->completed_at;
  });
  nlohmann::json items = nlohmann::json::array();
  for (const TaskRow* task : done) {
    // The documented fields of a work, as for the task record.
    nlohmann::json item{{"id", task->id},
                        {"valueProp", task->value_prop},
                        {"market", task->market},
                        {"duration", task->duration},
                        {"completedAt", task->completed_at}};
    if (task->frame_count > 0) item["thumbnailUrl"] = frame_url(base, *task);
    items.push_back(std::move(item));
  }
  // `items` is copied into the answer rather than moved, because its size is read in the same
  // expression.
  nlohmann::json answer{{"tasks", items}, {"total", items.size()}};
  if (changed) {
    if (auto saved = commit(std::move(edit).take()); !saved) return storage_failure(saved.error());
  }
  return Answer{200, std::move(answer)};
}

// Finds a file by media id and name, with no user involved. It reads the saved state and does not
// settle, so a result appears only after some other request has settled and saved it.
std::optional<MediaFile> Core::media(const std::string& media_id, const std::string& name) {
  if (!is_media_id(media_id)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto task = std::find_if(state_.tasks.begin(), state_.tasks.end(),
                                 [&](const TaskRow& t) { return t.media_id == media_id; });
  if (task == state_.tasks.end()) return std::nullopt;
  const auto dir = options_.data_dir / "media" / media_id;
  MediaFile file;
  // Both names lead to the same file; "download" also supplies a file name for saving it.
  if (name == "video.webm" || name == "download") {
    if (task->status != kDone) return std::nullopt;
    file = {dir / "video.webm", "video/webm",
            name == "download" ? "talvorin-" + task->id + ".webm" : ""};
  } else {
    static const std::regex frame_name("frame-([1-9][0-9]{0,5})\\.svg");
    std::smatch match;
    // At most six digits keep std::stoi within range, and a leading zero is refused. With two
    // frames made, "frame-2.svg" is found and "frame-3.svg" is not.
    if (!std::regex_match(name, match, frame_name) || std::stoi(match[1]) > task->frame_count) {
      return std::nullopt;
    }
    file = {dir / name, "image/svg+xml", ""};
  }
  // The status alone does not prove that the file exists: force_status can mark a task done
  // without producing one.
  if (!std::filesystem::is_regular_file(file.path)) return std::nullopt;
  return file;
}

// With `use` false this only checks the link; with `use` true it also spends one that is limited
// to a single use.
bool Core::download_allowed(const std::string& media_id, const std::string& link, bool use) {
  std::lock_guard lock(mutex_);
  if (!options_.links.any()) return true;
  const auto found = links_.find(link);
  if (found == links_.end()) return false;
  IssuedLink& issued = found->second;
  // A link counts only for the media it was issued for. A spent one may still be in the map, since
  // it is removed when the next link is issued.
  if (issued.media_id != media_id || issued.used) return false;
  if (issued.expires_ms != 0 && issued.expires_ms <= steady_ms()) return false;
  if (use && options_.links.after_use) issued.used = true;
  return true;
}

GenerationSettings Core::generation() const {
  std::lock_guard lock(mutex_);
  // Returned by value, so the caller's copy stays consistent after the lock is released.
  return options_.generation;
}

void Core::set_generation(GenerationSettings settings) {
  std::lock_guard lock(mutex_);
  // Applies to steps started from now on; running ones keep the outcome and ready time stored in
  // their task.
  options_.generation = std::move(settings);
}

void Core::restart_step_count() {
  std::lock_guard lock(mutex_);
  // The next paid step is number 1 again, so with fail_every at 3 the third one from here fails.
  paid_steps_ = 0;
}

// Sets a status directly, for any user's task and without asking apply_move, so it can reach
// states the normal moves would refuse.
Answer Core::force_status(const std::string& task_id, const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("status") || !body["status"].is_string()) {
    return failure(400, "status must be a string");
  }
  std::lock_guard lock(mutex_);
  Edit edit(state_);
  TaskRow* task = edit.any_task(task_id);
  if (task == nullptr) return task_not_found();
  task->status = body["status"].get<std::string>();
  task->error_message = body.value("errorMessage", std::string());
  // Drops the running step's charge without giving points back. Clearing the planned outcome keeps
  // it from deciding a later settle.
  task->pending_charge = 0;
  task->pending_failure.clear();
  task->pending_cancel = false;
  task->updated_at = iso_time(now_ms());
  // works sorts by this time, so a forced completion needs one; a time already recorded is kept.
  if (task->status == kDone && task->completed_at.empty()) task->completed_at = task->updated_at;
  nlohmann::json answer{{"task_id", task->id}, {"status", task->status}};
  if (auto saved = commit(std::move(edit).take()); !saved) return storage_failure(saved.error());
  return Answer{200, std::move(answer)};
}

// Ends the sessions of a whole account or the one belonging to a token. The account takes
// precedence when the body names both.
Answer Core::revoke_sessions(const nlohmann::json& body) {
  if (!body.is_object()) return failure(400, "body must be an object");
  std::lock_guard lock(mutex_);
  std::string user_id, digest;
  if (body.contains("account") && body["account"].is_string()) {
    for (const UserRow& user : state_.users) {
      if (user.account == body["account"].get<std::string>()) user_id = user.id;
    }
    if (user_id.empty()) return failure(404, "no such account");
  } else if (body.contains("token") && body["token"].is_string()) {
    // Only the digest is stored, so the given token is hashed before it can be compared.
    digest = token_digest(body["token"].get<std::string>());
  } else {
    return failure(400, "give account or token");
  }
  Change change;
  for (const SessionRow& session : state_.sessions) {
    if (session.user_id == user_id || session.token_hash == digest) {
      change.sessions_ended.push_back(session.token_hash);
    }
  }
  // Counted before the change is moved away. A token without a session gives 0 and still succeeds.
  const auto revoked = change.sessions_ended.size();
  if (auto saved = commit(std::move(change)); !saved) return storage_failure(saved.error());
  return Answer{200, {{"revoked", revoked}}};
}

Answer Core::set_points(const std::string& account, const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("aiPoints") || !body["aiPoints"].is_number()) {
    return failure(400, "aiPoints must be a number");
  }
  std::lock_guard lock(mutex_);
  const auto stored = std::find_if(state_.users.begin(), state_.users.end(),
                                   [&](const UserRow& u) { return u.account == account; });
  if (stored == state_.users.end()) return failure(404, "no such account");
  Edit edit(state_);
  // Not checked for null, because the row was found just above under the same lock.
  UserRow* user = edit.user(stored->id);
  // Sets the balance outright instead of adding to it; tasks and their used points stay as they
  // are.
  user->ai_points = body["aiPoints"].get<double>();
  nlohmann::json answer = user_record(*user);
  if (auto saved = commit(std::move(edit).take()); !saved) return storage_failure(saved.error());
  return Answer{200, std::move(answer)};
}

}  // namespace talvorin::devservice
