// Preparing the updater (endpoints, bundle path), target keys and the offer.
#include <system_error>

#include "update/internal.hpp"
#include "update/update.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {

constexpr std::string_view k_macos_bundle_marker = "Contents/MacOS";

// The lexical parent, when there is one ("/" and "name" have none).
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  // The root's parent_path() is the root again, so without this test "/" would count as its own
  // parent.
  if (!path.has_relative_path()) return std::nullopt;
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::string platform_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"' + keys[i] + '"';
  }
  return out + "]";
}

}  // namespace

// Most specific key first, because make_offer takes the first that matches: os "linux", arch
// "x86_64" and kind "deb" give "linux-x86_64-deb", then "linux-x86_64".
std::vector<std::string> target_keys(const Build& build) {
  const std::string os_arch = build.os + "-" + build.arch;
  return {os_arch + "-" + build.bundle_kind, os_arch};
}

// Purely lexical, the disk is not consulted. "/opt/app/bin/app" gives "/opt/app/bin";
// "/Applications/App.app/Contents/MacOS/app" contains the marker, so two more levels are dropped
// and "/Applications/App.app" remains. A path that runs out of parents on the way is an error.
Result<std::filesystem::path> bundle_path_of(std::string_view executable) {
  const auto directory = parent_of(std::filesystem::path(executable));
  if (!directory) return fail(std::string(k_no_extract_path));
  if (directory->native().find(k_macos_bundle_marker) == std::string::npos) return *directory;
  const auto contents = parent_of(*directory);
  if (!contents) return fail(std::string(k_no_extract_path));
  const auto bundle = parent_of(*contents);
  if (!bundle) return fail(std::string(k_no_extract_path));
  return *bundle;
}

Result<std::filesystem::path> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(Error::from_errno("readlink", error.value()));
  return path;
}

Result<Installation> installation_of(std::filesystem::path executable) {
  // Must come before the return, which moves `executable` away.
  auto bundle = TRY(bundle_path_of(executable.native()));
  return Installation{std::move(executable), std::move(bundle)};
}

Result<Installation> installation_of_running_program() {
  return installation_of(TRY(current_executable()));
}

RequestSettings request_settings_from_environment(
    const std::function<const char*(const char*)>& getenv) {
  RequestSettings settings;
  const auto non_empty = [&](std::string_view name) -> std::optional<std::string> {
    // The name is copied into a string because getenv needs a terminating NUL, which a string_view
    // does not promise.
    const char* value = getenv(std::string(name).c_str());
    // An empty variable counts as unset, so http_get leaves libcurl's own certificate locations in
    // place.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  settings.ca_file = non_empty(k_env_cert_file);
  settings.ca_dir = non_empty(k_env_cert_dir);
  return settings;
}

Result<Updater> prepare(std::vector<base::Url> endpoints, base::Version running, Settings settings,
                        const std::function<Result<std::filesystem::path>()>& executable) {
  // One endpoint that is not https refuses the whole list. An empty list passes this loop and is
  // caught below; `executable` is called only after both checks.
  for (const auto& endpoint : endpoints) {
    if (endpoint.scheme() != k_scheme_https) return fail(std::string(k_insecure_endpoint));
  }
  if (endpoints.empty()) return fail(std::string(k_no_endpoints));
  const auto exe = TRY(executable());
  auto bundle_path = TRY(bundle_path_of(exe.native()));
  return Updater{std::move(endpoints), std::move(bundle_path), std::move(running),
                 std::move(settings), this_build()};
}

Result<std::optional<Offer>> make_offer(const Manifest& manifest, nlohmann::json json,
                                        const Updater& updater) {
  // Strictly newer only: running 1.2.0 and offered 1.2.0 gives an empty optional, not an error.
  // This comes before the platform look-up, so an up-to-date program never fails over a missing
  // platform entry.
  if (!(manifest.version > updater.running)) return std::optional<Offer>();

  const auto keys = target_keys(updater.build);
  const PlatformEntry* chosen = nullptr;
  std::string chosen_key;
  // With a platforms table only its entries count, and the first key found wins. The
  // single-package form matches on the first pass, so its target is always the longer key.
  for (const auto& key : keys) {
    if (manifest.platforms) {
      if (const auto it = manifest.platforms->find(key); it != manifest.platforms->end()) {
        chosen = &it->second;
      }
    } else if (manifest.package) {
      chosen = &*manifest.package;
    }
    if (chosen != nullptr) {
      chosen_key = key;
      break;
    }
  }
  if (chosen == nullptr) {
    return fail(std::string(k_no_platform_before) + platform_list(keys) +
                std::string(k_no_platform_after));
  }

  // `chosen` points into `manifest`, not into `json`, so moving `json` out leaves it valid. The
  // versions are stored as text, which replace_bundle parses again.
  return Offer{
      .running_version = updater.running.to_string(),
      .version = manifest.version.to_string(),
      .notes = manifest.notes,
      .pub_date = manifest.pub_date,
      .download_url = chosen->url,
      .signature = chosen->signature,
      .target = std::move(chosen_key),
      .manifest = std::move(json),
      .bundle_path = updater.bundle_path,
      .request = updater.settings.request,
      .pubkey = updater.settings.pubkey,
      .signed_version = updater.settings.signed_version,
  };
}

}  // namespace tarvix::update
