/*
 * Serves the page's update commands by reading the arguments on the calling side and handing the
 * slow part to the worker pool. A check stores the update it finds in the resource table and gives
 * the page an id; a download looks that id up and either installs at once or stores the verified
 * archive under a second id. A separate install takes both ids. Refusals and results alike reach
 * the page through the call's reply, and every install passes through one private method that
 * holds the installation gate.
 */
#include "host/updater_group.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/bridge/restart.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/elevate.hpp"
#include "update/install.hpp"
#include "update/package_install.hpp"

namespace talvorin {
namespace {

using bridge::Call;
using bridge::Json;

// An archive that has been downloaded and verified.
struct VerifiedArchive {
  update::DownloadedArchive archive;
};

bridge::CommandError invalid_resource(std::uint32_t rid) {
  return bridge::failed("resource id " + std::to_string(rid) + " is invalid");
}

// The download options: the check's own parser reads `headers` and `timeout`
// in the same shapes.
Result<update::DownloadOptions> download_options(const Json& args) {
  // Only these two keys are copied, so other download arguments, such as the resource id, never
  // reach the check's parser.
  Json options = Json::object();
  for (const char* key : {"headers", "timeout"}) {
    if (args.contains(key)) options[key] = args[key];
  }
  auto parsed = update::parse_check_options(options);
  if (!parsed) return parsed.error();
  update::DownloadOptions result;
  // Headers are taken over only when the page gave some; absent or null leaves the default of
  // DownloadOptions. The timeout is taken from the parser's result in either case.
  if (args.contains("headers") && !args["headers"].is_null()) result.headers = parsed->headers;
  result.timeout = parsed->timeout;
  return result;
}

// Jobs given to the pool capture this, so the group must outlive them; the resource table and the
// pool are held by reference and must outlive the group.
class UpdaterGroup final : public bridge::CommandGroup {
 public:
  UpdaterGroup(update::UpdaterSettings settings, update::BuildFacts build,
               bridge::ResourceTable& resources, bridge::WorkerPool& workers)
      : settings_(std::move(settings)),
        build_(std::move(build)),
        resources_(resources),
        workers_(workers) {}

  std::string_view name() const override { return "updater"; }

  bool handles(std::string_view command) const override {
    return command == "check" || command == "download" || command == "install" ||
           command == "download_and_install";
  }

  // Whatever is neither "check" nor "install" is treated as a download, so a command added to
  // handles() needs its own branch here.
  void invoke(Call call) override {
    if (call.command == "check") return check(std::move(call));
    if (call.command == "install") return install(std::move(call));
    const bool then_install = call.command == "download_and_install";
    download(std::move(call), then_install);
  }

 private:
  void check(Call call) {
    auto options = update::parse_check_options(call.args);
    if (!options) return call.reply->settle(bridge::failed(options.error()));
    options->stop = workers_.stop_token();
    workers_.run(call.reply, [this, options = std::move(options).value()]() -> bridge::Outcome {
      auto found = update::check_for_update(settings_, options, build_);
      if (!found) return bridge::failed(found.error());
      // Two layers are unwrapped: a failed check is an error, while a check that worked but found
      // nothing answers null and adds nothing to the table.
      if (!found->has_value()) return Json(nullptr);
      auto held = std::make_shared<update::Update>(std::move(**found));
      const std::uint32_t rid = resources_.add(held);
      return update::update_info_json(*held, rid);
    });
  }

  void download(Call call, bool then_install) {
    // The page registered the channel before calling: a refused call still
    // ends it, so that the page lets it go.
    auto channel = call.open_channel(call.args.value("onEvent", Json()));
    if (!channel) return call.reply->settle(bridge::failed(channel.error()));
    // Captures the channel and the call by reference, so it serves only until the channel is moved
    // into the job below. From there on the job itself has to end the channel.
    auto refuse = [&](bridge::CommandError error) {
      (*channel)->end();
      call.reply->settle(std::move(error));
    };
    auto rid = call.read().resource_id("rid");
    if (!rid) return refuse(std::move(rid).error());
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
          auto downloaded = update::download_update(*held, options, [&](const Json& message) {
            // The gate is taken before "Finished" is sent on, so the page cannot react to that
            // message while the gate is still free. The scope is declared outside the callback and
            // so lasts until the job returns; install() then takes a second one while this one is
            // held.
            if (then_install && message.value("event", "") == "Finished") {
              installing.emplace(bridge::installation_gate());
            }
            channel->send(message);
          });
          // Ended before the result is looked at, so a failed download closes the channel as well.
          // An installation that follows sends nothing through it.
          channel->end();
          if (!downloaded) return bridge::failed(downloaded.error());
          if (then_install) {
            if (auto installed = install(*held, downloaded->signed_bytes()); !installed) {
              return bridge::failed(installed.error());
            }
            return Json(nullptr);
          }
          // Bytes that fail verification get no id. This has to precede the move below, since it
          // still reads from the downloaded archive.
          if (auto verified = update::verify_update(*held, downloaded->signed_bytes()); !verified) {
            return bridge::failed(verified.error());
          }
          auto archive =
              std::make_shared<VerifiedArchive>(VerifiedArchive{std::move(downloaded).value()});
          return Json(resources_.add(archive));
        });
  }

  // Both ids are resolved before a worker is engaged, so a bad one is refused at once. The update
  // is looked up first, and its error is the one reported when neither id is valid.
  void install(Call call) {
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
      if (auto installed = install(*held, archive->archive.signed_bytes()); !installed) {
        return bridge::failed(installed.error());
      }
      return Json(nullptr);
    });
  }

  // A restart waits for this to end. Verifying again costs little and ties
  // the bytes to this update, whichever download produced them.
  Result<void> install(const update::Update& held, update::minisign::SignedBytes bytes) {
    // Held until the method returns, on the error paths too.
    const bridge::InstallationGate::Scope running(bridge::installation_gate());
    // A job may have waited in the pool or spent its time downloading; if the stop came meanwhile,
    // it ends here before an installer is started.
    if (workers_.stop_token().stop_requested()) return fail(std::string(update::kTransferStopped));
    if (held.installer_kind == update::kDebianPackage) {
      return update::install_package_update(held, bytes, update::package_folder(),
                                            *package_installer_, workers_.stop_token());
    }
    // The executable's path may itself be an error, which is reported here because only this kind
    // of install needs it; the package branch above has already returned.
    if (!build_.executable) return build_.executable.error();
    auto elevation = update::platform_elevation(*build_.executable);
    return update::install_update(held, bytes, *elevation);
  }

  // Set at construction and const from then on, so jobs on several workers can read the settings
  // and build facts without a lock.
  const update::UpdaterSettings settings_;
  const update::BuildFacts build_;
  // The const fixes the pointer, not the object: all package installs of this group share this one
  // installer.
  const std::unique_ptr<update::PackageInstallerSeam> package_installer_ =
      update::system_package_installer();
  bridge::ResourceTable& resources_;
  bridge::WorkerPool& workers_;
};

}  // namespace

std::unique_ptr<bridge::CommandGroup> make_updater_group(update::UpdaterSettings settings,
                                                         update::BuildFacts build,
                                                         bridge::ResourceTable& resources,
                                                         bridge::WorkerPool& workers) {
  // What an installation cut short left next to the bundle goes now.
  if (build.executable) {
    // Runs before the group exists, so none of its jobs can be staging an update yet, and before
    // build is moved from below. Without a known executable or install location the cleanup is
    // skipped and the group is still made.
    if (auto location = update::install_location(*build.executable)) {
      update::remove_stale_staging(*location);
    }
  }
  return std::make_unique<UpdaterGroup>(std::move(settings), std::move(build), resources, workers);
}

}  // namespace talvorin
