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

namespace talvorin {
namespace {

using bridge::Call;
using bridge::Json;

// Archive bytes that have been downloaded and verified.
struct VerifiedArchive {
  std::vector<std::uint8_t> bytes;
};

Result<std::uint32_t> resource_id(const Json& args, const char* key, const char* command) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) {
    return fail(std::string("invalid args `") + key + "` for command `" + command +
                "`: expected a resource id");
  }
  return it->get<std::uint32_t>();
}

Error invalid_resource(std::uint32_t rid) {
  return fail("resource id " + std::to_string(rid) + " is invalid");
}

// The download options: the check's own parser reads `headers` and `timeout`
// in the same shapes.
Result<update::DownloadOptions> download_options(const Json& args) {
  Json options = Json::object();
  for (const char* key : {"headers", "timeout"}) {
    if (args.contains(key)) options[key] = args[key];
  }
  auto parsed = update::parse_check_options(options);
  if (!parsed) return parsed.error();
  update::DownloadOptions result;
  if (args.contains("headers") && !args["headers"].is_null()) result.headers = parsed->headers;
  result.timeout = parsed->timeout;
  return result;
}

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

  void invoke(Call call) override {
    if (call.command == "check") return check(std::move(call));
    if (call.command == "install") return install(std::move(call));
    const bool then_install = call.command == "download_and_install";
    download(std::move(call), then_install);
  }

 private:
  void check(Call call) {
    auto options = update::parse_check_options(call.args);
    if (!options) return call.reply->reject(options.error().message);
    options->stop = workers_.stop_token();
    workers_.post([this, reply = call.reply, options = std::move(options).value()] {
      auto found = update::check_for_update(settings_, options, build_);
      if (!found) return reply->reject(found.error().message);
      if (!found->has_value()) return reply->resolve(nullptr);
      auto held = std::make_shared<update::Update>(std::move(**found));
      const std::uint32_t rid = resources_.add(held);
      reply->resolve(update::update_info_json(*held, rid));
    });
  }

  void download(Call call, bool then_install) {
    // The page registered the channel before calling: a refused call still
    // ends it, so that the page lets it go.
    auto channel = call.open_channel(call.args.value("onEvent", Json()));
    if (!channel) return call.reply->reject(channel.error().message);
    auto refuse = [&](const Error& error) {
      (*channel)->end();
      call.reply->reject(error.message);
    };
    auto rid = resource_id(call.args, "rid", call.command.c_str());
    if (!rid) return refuse(rid.error());
    auto held = resources_.get<update::Update>(*rid);
    if (!held) return refuse(invalid_resource(*rid));
    auto options = download_options(call.args);
    if (!options) return refuse(options.error());
    options->stop = workers_.stop_token();

    workers_.post([this, reply = call.reply, held, options = std::move(options).value(),
                   channel = std::move(channel).value(), then_install] {
      // From "Finished" on, the page offers the restart, which waits for this.
      std::optional<bridge::InstallationGate::Scope> installing;
      auto bytes = update::download_update(*held, options, [&](const Json& message) {
        if (then_install && message.value("event", "") == "Finished") {
          installing.emplace(bridge::installation_gate());
        }
        channel->send(message);
      });
      channel->end();
      if (!bytes) return reply->reject(bytes.error().message);
      if (then_install) {
        if (auto installed = install(*held, *bytes); !installed) {
          return reply->reject(installed.error().message);
        }
        return reply->resolve(nullptr);
      }
      if (auto verified = update::verify_update(*held, *bytes); !verified) {
        return reply->reject(verified.error().message);
      }
      auto archive = std::make_shared<VerifiedArchive>(VerifiedArchive{std::move(bytes).value()});
      reply->resolve(resources_.add(archive));
    });
  }

  void install(Call call) {
    auto update_rid = resource_id(call.args, "updateRid", "install");
    if (!update_rid) return call.reply->reject(update_rid.error().message);
    auto bytes_rid = resource_id(call.args, "bytesRid", "install");
    if (!bytes_rid) return call.reply->reject(bytes_rid.error().message);
    auto held = resources_.get<update::Update>(*update_rid);
    if (!held) return call.reply->reject(invalid_resource(*update_rid).message);
    auto archive = resources_.get<VerifiedArchive>(*bytes_rid);
    if (!archive) return call.reply->reject(invalid_resource(*bytes_rid).message);

    workers_.post([this, reply = call.reply, held, archive] {
      if (auto installed = install(*held, archive->bytes); !installed) {
        return reply->reject(installed.error().message);
      }
      reply->resolve(nullptr);
    });
  }

  // A restart waits for this to end. Verifying again costs little and ties
  // the bytes to this update, whichever download produced them.
  Result<void> install(const update::Update& held, std::span<const std::uint8_t> bytes) {
    const bridge::InstallationGate::Scope running(bridge::installation_gate());
    if (workers_.stop_token().stop_requested()) return fail(std::string(update::kTransferStopped));
    if (!build_.executable) return build_.executable.error();
    auto elevation = update::platform_elevation(*build_.executable);
    return update::install_update(held, bytes, *elevation);
  }

  const update::UpdaterSettings settings_;
  const update::BuildFacts build_;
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
    if (auto location = update::install_location(*build.executable)) {
      update::remove_stale_staging(*location);
    }
  }
  return std::make_unique<UpdaterGroup>(std::move(settings), std::move(build), resources, workers);
}

}  // namespace talvorin
