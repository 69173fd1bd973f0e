/*
 * Asks the configured endpoints in turn for a release manifest and turns the first usable one into
 * an Update. Local inputs are validated before any request goes out; each answer then ends the
 * check, moves the loop to the next endpoint or supplies the manifest. The platform's entry is
 * chosen from it before versions are compared, and the finished Update carries the request
 * settings that the later download needs.
 */
#include "update/check.hpp"

#include <cstdio>

#include "update/manifest.hpp"
#include "update/package_install.hpp"
#include "update/url.hpp"
#include "update/version.hpp"

namespace talvorin::update {
namespace {

// The search resumes behind the inserted text, so a value that itself contains `from` is not
// expanded again. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Escapes control characters, bytes from 0x7F up and `+`, which many servers read as a space in a
// query: 1.2.0+5 becomes 1.2.0%2B5.
std::string percent_encode_version(std::string_view version) {
  std::string encoded;
  for (char c : version) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '+') {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      encoded += escape;
    } else {
      encoded += c;
    }
  }
  return encoded;
}

// Endpoints may name the running version and the platform; both the plain and the
// percent-encoded spelling of a variable are replaced.
std::string substitute_variables(std::string endpoint, const BuildFacts& build,
                                 const CheckOptions& options) {
  // Only the version is escaped; the other values go in as they stand. Without options.target, os
  // linux and version 1.2.0+5 turn `{{target}}/{{current_version}}` into `linux/1.2.0%2B5`.
  const std::pair<std::string_view, std::string> values[] = {
      {"current_version", percent_encode_version(build.version)},
      {"target", options.target.value_or(build.os)},
      {"arch", build.arch},
      {"bundle_type", build.installer_kind},
  };
  for (const auto& [name, value] : values) {
    replace_all(endpoint, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  for (const auto& [name, value] : values) {
    replace_all(endpoint, "{{" + std::string(name) + "}}", value);
  }
  return endpoint;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

Result<PlatformEntry> choose_download(const ReleaseManifest& manifest, const BuildFacts& build,
                                      const CheckOptions& options) {
  // A target given in the options is the only key tried; the built-in keys are no fallback for it.
  if (options.target) {
    if (auto entry = download_for(manifest, *options.target)) return *entry;
    return fail("the platform `" + *options.target +
                "` was not found in the response `platforms` object");
  }
  const std::string kind_key = build.os + "-" + build.arch + "-" + build.installer_kind;
  // Security-critical for the package manager's records: a package-managed
  // installation takes only a package, never the plain entry's archive.
  if (build.installer_kind == kDebianPackage) {
    if (manifest.platforms) {
      if (auto entry = download_for(manifest, kind_key)) return *entry;
    }
    return fail("The release feed offers no " + std::string(kDebianPackage) +
                " package (platform `" + kind_key +
                "`), which this installation is updated with; install the new version with "
                "your package manager");
  }
  // The more specific key wins: os linux, arch x86_64 and kind K try linux-x86_64-K first, then
  // linux-x86_64.
  const std::string keys[] = {kind_key, build.os + "-" + build.arch};
  for (const auto& key : keys) {
    if (auto entry = download_for(manifest, key)) return *entry;
  }
  return fail("None of the fallback platforms `[\"" + keys[0] + "\", \"" + keys[1] +
              "\"]` were found in the response `platforms` object");
}

}  // namespace

Result<std::optional<Update>> check_for_update(const UpdaterSettings& settings,
                                               const CheckOptions& options,
                                               const BuildFacts& build) {
  if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  if (!build.executable) return build.executable.error();
  auto extract_path = install_location(*build.executable);
  if (!extract_path) return extract_path.error();
  if (auto valid = validate_headers(options.headers); !valid) return valid.error();
  auto current = parse_version(build.version);
  if (!current) return fail("invalid running version: " + current.error().message);

  // The latest failure that let the loop go on, returned if no endpoint yields a manifest.
  std::optional<Error> remembered;
  std::optional<ReleaseManifest> manifest;
  for (const auto& endpoint : settings.endpoints) {
    // An endpoint that does not parse as a URL ends the whole check, even when others follow it.
    auto url = parse_url(substitute_variables(endpoint, build, options));
    if (!url) return url.error();
    HttpRequest request;
    request.url = url->text;
    request.headers = options.headers;
    request.default_accept = "application/json";
    request.proxy = options.proxy;
    request.timeout = options.timeout;
    if (!options.timeout) request.deadline = options.deadline;
    request.ca_bundle = settings.ca_bundle;
    request.allow_http = settings.allow_http;
    request.stop = options.stop;
    std::optional<long> status;
    std::string body;
    bool too_large = false;
    auto response = http_get(
        request,
        [&](const HttpResponseHead& head) {
          status = head.status;
          return is_success(head.status) && head.status != 204;
        },
        [&](std::span<const std::uint8_t> chunk) {
          // An endless or huge answer is cut off here, not read into memory.
          if (chunk.size() > kMaxFeedBytes - body.size()) {
            // The subtraction above cannot wrap, because the body never grows past the limit. With
            // 1,048,000 bytes held, 576 remain, so a chunk of 577 sets this flag, which ends the
            // check after the transfer.
            too_large = true;
            return false;
          }
          body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
          return true;
        });
    if (too_large) {
      return fail("The release feed at " + url->text +
                  " answered with more than 1 MiB; it was not read further");
    }
    if (!response) {
      // A body that breaks off ends the check; a request without response tries the next endpoint.
      if (status && is_success(*status)) return response.error();
      if (options.stop.stop_requested()) return response.error();
      remembered = response.error();
      continue;
    }
    // "No content" is a final answer: no update, and later endpoints are not asked.
    if (response->status == 204) return std::optional<Update>{};
    // Leaves `remembered` as it is: if one endpoint cannot be reached and the next answers 404,
    // the connection error is what the caller gets.
    if (!is_success(response->status)) continue;

    // Text that does not parse ends the check, while a document that is no valid manifest only
    // moves the loop to the next endpoint.
    auto document = parse_feed_body(body);
    if (!document) return document.error();
    auto parsed = parse_manifest(*document);
    if (!parsed) {
      remembered = parsed.error();
      continue;
    }
    manifest = std::move(*parsed);
    remembered.reset();
    break;
  }
  if (!manifest) {
    if (remembered) return *remembered;
    return fail("Could not fetch a valid release JSON from the remote");
  }

  // Comes before the version comparison, so a feed without an entry for this platform fails even
  // when it has nothing newer.
  auto download = choose_download(*manifest, build, options);
  if (!download) return download.error();

  const auto order = compare_versions(manifest->version, *current);
  // An equal version is never offered. Running 2.0.0 with 1.9.0 in the feed gives a negative
  // order: offered with allow_downgrades, otherwise nothing.
  if (options.allow_downgrades ? order == 0 : order <= 0) return std::optional<Update>{};

  Update update;
  update.version = manifest->version.to_string();
  update.current_version = build.version;
  if (manifest->pub_date) update.date = format_rfc3339(*manifest->pub_date);
  update.body = manifest->notes;
  update.download_url = std::move(download->url);
  update.signature = std::move(download->signature);
  // download_update takes its headers, proxy, CA bundle and HTTP permission from the Update; the
  // timeout of the check is not passed on.
  update.headers = options.headers;
  update.proxy = options.proxy;
  update.extract_path = std::move(*extract_path);
  update.installer_kind = build.installer_kind;
  update.pubkey = settings.pubkey;
  update.ca_bundle = settings.ca_bundle;
  update.allow_http = settings.allow_http;
  update.allow_downgrades = options.allow_downgrades;
  update.raw_json = manifest->raw.dump();
  return std::optional<Update>{std::move(update)};
}

}  // namespace talvorin::update
