/*
 * Serves the page's update commands: JSON arguments become typed options, the slow work runs as
 * jobs on the worker pool, and results return as JSON replies or as progress on a channel. A check
 * stores the update it finds in the resource table and answers with its id. A download needs that
 * id, and either installs the bytes directly or stores the verified archive under a second id,
 * which a later install takes together with the first. The command handlers share one Updater.
 */
#include "host/groups/updater.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "host/bridge/restart.hpp"
#include "update/elevate.hpp"
#include "update/install.hpp"
#include "update/package_install.hpp"
#include "update/url.hpp"

namespace talvorin::groups {
namespace {

using bridge::Call;
using bridge::Json;

// The page redraws its progress on every report, and each report is a script
// run in the web view: the transfer's chunks are summed into at most one
// report per kProgressEvery, and what is left goes out before "Finished".
class ChunkSum {
 public:
  // The clock starts at its epoch, so the first chunk is normally reported at once. With chunks of
  // 10, 20 and 30 bytes at 0, 20 and 60 ms, the first call returns 10, the second nothing and the
  // third 50.
  std::optional<update::DownloadChunk> add(std::size_t length) {
    pending_ += length;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kProgressEvery) return std::nullopt;
    last_ = now;
    return rest();
  }
  // Taking the sum also resets it, so no byte is reported twice, and a zero sum gives nothing
  // rather than an empty report.
  std::optional<update::DownloadChunk> rest() {
    if (pending_ == 0) return std::nullopt;
    return update::DownloadChunk{std::exchange(pending_, 0)};
  }

 private:
  std::size_t pending_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// An archive that has been downloaded and verified.
struct VerifiedArchive {
  // The wrapper gives verified bytes a type of their own, by which install_downloaded looks them
  // up.
  update::DownloadedArchive archive;
};

bridge::CommandError invalid_resource(std::uint32_t rid) {
  return bridge::failed("resource id " + std::to_string(rid) + " is invalid");
}

// One malformed entry refuses the whole value: {"A": 1} fails because the value is not a string.
// The array form keeps order and repeated names, so [["A","1"],["A","2"]] gives two headers.
Result<update::HeaderList> parse_headers(const Json& value) {
  const Error wrong = fail("invalid type for `headers`: expected name and value pairs");
  update::HeaderList headers;
  if (value.is_object()) {
    for (const auto& [name, header_value] : value.items()) {
      if (!header_value.is_string()) return wrong;
      headers.emplace_back(name, header_value.get<std::string>());
    }
    return headers;
  }
  if (!value.is_array()) return wrong;
  for (const auto& pair : value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return wrong;
    }
    headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return headers;
}

// Absent or null is a success holding an empty optional, and only a value of another type is an
// error. Callers therefore test the Result first and the optional inside it second.
Result<std::optional<std::string>> optional_text(const Json& arguments, const char* key) {
  const auto member = arguments.find(key);
  if (member == arguments.end() || member->is_null()) return std::optional<std::string>{};
  if (!member->is_string()) {
    return fail(std::string("invalid type for `") + key + "`: expected a string");
  }
  return std::optional<std::string>{member->get<std::string>()};
}

// The download options: the check's own parser reads `headers` and `timeout`
// in the same shapes.
Result<update::DownloadOptions> download_options(const Json& args) {
  // Only these two members are copied, so a `proxy` or `target` among the download's arguments is
  // neither checked nor used.
  Json options = Json::object();
  for (const char* key : {"headers", "timeout"}) {
    if (args.contains(key)) options[key] = args[key];
  }
  auto parsed = parse_check_options(options);
  if (!parsed) return parsed.error();
  update::DownloadOptions result;
  // An explicit empty object assigns an empty list, while an absent or null member leaves the
  // default of DownloadOptions in place.
  if (args.contains("headers") && !args["headers"].is_null()) result.headers = parsed->headers;
  result.timeout = parsed->timeout;
  return result;
}

// The updater's state and its commands; the group's table calls into it.
class Updater {
 public:
  Updater(update::UpdaterSettings settings, update::BuildFacts build,
          bridge::ResourceTable& resources, bridge::WorkerPool& workers)
      : settings_(std::move(settings)),
        build_(std::move(build)),
        resources_(resources),
        workers_(workers) {}

  void check(Call call) {
    auto options = parse_check_options(call.args);
    if (!options) return call.reply->settle(bridge::failed(options.error()));
    options->stop = workers_.stop_token();
    // The job captures `this` without a share in its ownership, so the Updater must outlive the
    // jobs it queues.
    workers_.run(call.reply, [this, options = std::move(options).value()]() -> bridge::Outcome {
      auto found = update::check_for_update(settings_, options, build_);
      if (!found) return bridge::failed(found.error());
      // Finding no update is a success answered with null; only a failed check is an error.
      if (!found->has_value()) return Json(nullptr);
      // The table and this job share the object, so the record can still be built from it once the
      // add has produced the id.
      auto held = std::make_shared<update::Update>(std::move(**found));
      const std::uint32_t rid = resources_.add(held);
      return update_info_json(*held, rid);
    });
  }

  void download(Call call, bool then_install) {
    // The page registered the channel before calling: a refused call still
    // ends it, so that the page lets it go.
    auto channel = call.open_channel(call.args.value("onEvent", Json()));
    if (!channel) return call.reply->settle(bridge::failed(channel.error()));
    // Usable only until the channel is moved into the job below, because it reaches the channel by
    // reference.
    auto refuse = [&](bridge::CommandError error) {
      (*channel)->end();
      call.reply->settle(std::move(error));
    };
    auto rid = call.read().resource_id("rid");
    if (!rid) return refuse(std::move(rid).error());
    // Ids and options are resolved before anything is queued, so a bad call is refused without
    // occupying a worker.
    auto held = resources_.get<update::Update>(*rid);
    if (!held) return refuse(invalid_resource(*rid));
    auto options = download_options(call.args);
    if (!options) return refuse(bridge::failed(options.error()));
    options->stop = workers_.stop_token();

    workers_.run(
        call.reply,
        [this, held, options = std::move(options).value(), channel = std::move(channel).value(),
         then_install]() -> bridge::Outcome {
          // From "Finished" on, the page offers the restart, which waits for this.
          std::optional<bridge::InstallationGate::Scope> installing;
          ChunkSum chunks;
          auto downloaded =
              update::download_update(*held, options, [&](const update::DownloadEvent& event) {
                if (const auto* chunk = std::get_if<update::DownloadChunk>(&event)) {
                  if (auto due = chunks.add(chunk->length)) channel->send(progress_json(*due));
                  return;
                }
                if (std::holds_alternative<update::DownloadFinished>(event)) {
                  if (auto rest = chunks.rest()) channel->send(progress_json(*rest));
                  // Entered before "Finished" is sent, and stored in the job rather than in this
                  // callback, so the gate stays held through the installation until the job
                  // returns.
                  if (then_install) installing.emplace(bridge::installation_gate());
                }
                channel->send(progress_json(event));
              });
          // Comes before the result is examined, so the channel also ends after a failed download.
          // Bytes still summed at a failure are not reported.
          channel->end();
          if (!downloaded) return bridge::failed(downloaded.error());
          if (then_install) {
            if (auto installed = install_archive(*held, downloaded->signed_bytes()); !installed) {
              return bridge::failed(installed.error());
            }
            return Json(nullptr);
          }
          // Checked before it is stored, so an archive gets an id only after passing verification
          // against the update it was downloaded for.
          if (auto verified = update::verify_update(*held, downloaded->signed_bytes()); !verified) {
            return bridge::failed(verified.error());
          }
          auto archive =
              std::make_shared<VerifiedArchive>(VerifiedArchive{std::move(downloaded).value()});
          return Json(resources_.add(archive));
        });
  }

  // Neither id is closed here, whether the installation succeeds or fails; the page releases them
  // through the resources group.
  void install_downloaded(Call call) {
    const auto args = call.read();
    auto update_rid = args.resource_id("updateRid");
    if (!update_rid) return call.reply->settle(std::move(update_rid).error());
    auto bytes_rid = args.resource_id("bytesRid");
    if (!bytes_rid) return call.reply->settle(std::move(bytes_rid).error());
    auto held = resources_.get<update::Update>(*update_rid);
    if (!held) return call.reply->settle(invalid_resource(*update_rid));
    auto archive = resources_.get<VerifiedArchive>(*bytes_rid);
    if (!archive) return call.reply->settle(invalid_resource(*bytes_rid));

    workers_.run(call.reply, [this, held, archive]() -> bridge::Outcome {
      if (auto installed = install_archive(*held, archive->archive.signed_bytes()); !installed) {
        return bridge::failed(installed.error());
      }
      return Json(nullptr);
    });
  }

 private:
  // A restart waits for this to end. Verifying again costs little and ties
  // the bytes to this update, whichever download produced them.
  Result<void> install_archive(const update::Update& held, update::minisign::SignedBytes bytes) {
    // When download calls this after "Finished", its own scope is still alive, so the gate has to
    // allow overlapping scopes.
    const bridge::InstallationGate::Scope running(bridge::installation_gate());
    // install_update below receives no stop token, so for that path this is the last point where a
    // stop prevents the installation. The package path is handed the token as well.
    if (workers_.stop_token().stop_requested()) return fail(std::string(update::kTransferStopped));
    // Both branches dereference the executable, so a build without one has to leave here with its
    // error.
    if (!build_.executable) return build_.executable.error();
    if (held.installer_kind == update::kDebianPackage) {
      auto elevation = update::platform_package_elevation(*build_.executable);
      return update::install_package_update(held, bytes, update::package_folder(),
                                            *package_installer_, *elevation, workers_.stop_token());
    }
    auto elevation = update::platform_elevation(*build_.executable);
    return update::install_update(held, bytes, *elevation);
  }

  // Jobs read the settings and build facts without a lock, which relies on them not changing after
  // construction.
  const update::UpdaterSettings settings_;
  const update::BuildFacts build_;
  const std::unique_ptr<update::PackageInstallerSeam> package_installer_ =
      update::system_package_installer();
  // The table and the pool are borrowed and must outlive this object.
  bridge::ResourceTable& resources_;
  bridge::WorkerPool& workers_;
};

}  // namespace

// Null arguments mean all defaults. Members are read in turn and the first invalid one ends the
// parse, so the page hears of one error at a time.
Result<update::CheckOptions> parse_check_options(const Json& arguments) {
  update::CheckOptions options;
  if (arguments.is_null()) return options;
  if (!arguments.is_object())
    return fail("invalid type for the check's options: expected an object");

  if (const auto headers = arguments.find("headers");
      headers != arguments.end() && !headers->is_null()) {
    auto parsed = parse_headers(*headers);
    if (!parsed) return parsed.error();
    options.headers = std::move(*parsed);
  }
  if (const auto timeout = arguments.find("timeout");
      timeout != arguments.end() && !timeout->is_null()) {
    // 1500 is accepted, while 1500.0 and -1 are refused. An unsigned number beyond the signed
    // 64-bit range turns negative in the conversion and is refused too.
    if (!timeout->is_number_integer() || timeout->get<std::int64_t>() < 0) {
      return fail("invalid type for `timeout`: expected milliseconds as an unsigned integer");
    }
    options.timeout = std::chrono::milliseconds(timeout->get<std::int64_t>());
  }
  auto proxy = optional_text(arguments, "proxy");
  if (!proxy) return proxy.error();
  // The parse serves only as a check; the option keeps the text as the page gave it.
  if (*proxy) {
    if (auto url = update::parse_url(**proxy); !url) return url.error();
  }
  options.proxy = std::move(*proxy);
  auto target = optional_text(arguments, "target");
  if (!target) return target.error();
  options.target = std::move(*target);
  if (const auto allow = arguments.find("allowDowngrades");
      allow != arguments.end() && !allow->is_null()) {
    if (!allow->is_boolean()) return fail("invalid type for `allowDowngrades`: expected a boolean");
    options.allow_downgrades = allow->get<bool>();
  }
  return options;
}

// `raw_json` must hold valid JSON, since Json::parse throws otherwise. It is embedded as a JSON
// value, not as a string, and a missing date or body is sent as null.
Json update_info_json(const update::Update& update, std::uint32_t rid) {
  return Json{
      {"rid", rid},
      {"currentVersion", update.current_version},
      {"version", update.version},
      {"date", update.date ? Json(*update.date) : Json(nullptr)},
      {"body", update.body ? Json(*update.body) : Json(nullptr)},
      {"rawJson", Json::parse(update.raw_json)},
  };
}

Json progress_json(const update::DownloadEvent& event) {
  return std::visit(
      [](const auto& happened) -> Json {
        using Event = std::decay_t<decltype(happened)>;
        if constexpr (std::is_same_v<Event, update::DownloadStarted>) {
          return {{"event", "Started"},
                  {"data",
                   {{"contentLength",
                     happened.content_length ? Json(*happened.content_length) : Json(nullptr)}}}};
        } else if constexpr (std::is_same_v<Event, update::DownloadChunk>) {
          // The double braces make `data` an object with one member; a single pair would produce a
          // two-element array.
          return {{"event", "Progress"}, {"data", {{"chunkLength", happened.length}}}};
        } else {
          // Whatever the branches above do not match lands here, so a new event type needs its own
          // branch or the page would take it for "Finished".
          return {{"event", "Finished"}};
        }
      },
      event);
}

bridge::CommandGroup make_updater_group(update::UpdaterSettings settings, update::BuildFacts build,
                                        bridge::ResourceTable& resources,
                                        bridge::WorkerPool& workers) {
  // What an installation cut short left next to the bundle goes now.
  if (build.executable) {
    // Has to run before `build` is moved into the Updater, and before the commands exist, so that
    // it cannot remove the staging of an installation they started.
    if (auto location = update::install_location(*build.executable)) {
      update::remove_stale_staging(*location);
    }
  }
  // Each handler holds a share, so the Updater lives as long as the last of them.
  auto updater =
      std::make_shared<Updater>(std::move(settings), std::move(build), resources, workers);
  return bridge::CommandGroup(
      "updater",
      {
          {"check", [updater](Call call) { updater->check(std::move(call)); }},
          {"download", [updater](Call call) { updater->download(std::move(call), false); }},
          {"install", [updater](Call call) { updater->install_downloaded(std::move(call)); }},
          {"download_and_install",
           [updater](Call call) { updater->download(std::move(call), true); }},
      });
}

}  // namespace talvorin::groups
