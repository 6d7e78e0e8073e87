// Updates: is there a newer release for this build, and are these bytes the
// maker's own release of it?
//
//   prepare -> check -> (offer) -> download -> verify
//   kept manifest -> read_manifest -> make_offer -> verify   (at the next start)
//   verified bytes -> save (kept for the next start) / Pending (this run)
//   verified package -> replace_bundle (the installer, src/install)
//
// The update flow that runs these steps in the application is in flow.hpp.
//
// Nothing here includes GTK, GLib or WebKit; the HTTP client is libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/semver.hpp"
#include "base/sys.hpp"
#include "base/url.hpp"
#include "install/install.hpp"

namespace tarvix::shell {
class App;
}

namespace tarvix::update {

// Whether a signature must name the release it was signed for ("version:" in
// its trusted comment). Off after a check, on for a kept update.
enum class SignedVersion { optional, required };

struct Header {
  std::string name;
  std::string value;
};

// Request settings of the check, reused by the download.
struct RequestSettings {
  std::vector<Header> headers;  // configured headers; none in this build
  // Custom trust roots (SSL_CERT_FILE / SSL_CERT_DIR); certificate and
  // host-name verification stay on whatever is set here.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  // The most a package download may bring; past it the download is refused.
  std::uint64_t package_limit = std::uint64_t{4} << 30;
  // A transfer slower than `stall_rate` bytes a second for `stall_limit` ends
  // as a transport failure: a host that trickles a few bytes a second is cut
  // like one that sends nothing.
  std::chrono::seconds stall_limit{60};
  std::uint32_t stall_rate = 1024;
  // No request lasts longer than this, however it moves: the update task's
  // one worker is never held past the interval between two attempts. A
  // package of the largest size allowed needs an average of 200 KB/s in it.
  std::chrono::seconds deadline{21600};
  // The proxies to try for a request to an address, as the desktop's
  // settings give them ("direct://" for none), asked before each request;
  // the first is used. Unset: libcurl's own (the *_proxy variables).
  std::function<Result<std::vector<std::string>>(const std::string& url)> proxies;
};

// Reads SSL_CERT_FILE / SSL_CERT_DIR from `getenv` (a seam for tests).
RequestSettings request_settings_from_environment(
    const std::function<const char*(const char*)>& getenv = ::getenv);

struct Settings {
  std::string pubkey;  // Base64 of a minisign public-key file
  SignedVersion signed_version = SignedVersion::optional;
  RequestSettings request;
};

// Values fixed by the build, used for target keys and placeholders.
struct Build {
  std::string os;           // "linux", "darwin"
  std::string arch;         // "x86_64", ...
  std::string bundle_kind;  // "app"
};
Build this_build();
// os-arch-kind, then os-arch.
std::vector<std::string> target_keys(const Build& build);

// The directory an install replaces: the executable's directory, or two
// levels above it when that directory's path contains "Contents/MacOS".
Result<std::filesystem::path> bundle_path_of(std::string_view executable);
// The running executable (/proc/self/exe).
Result<std::filesystem::path> current_executable();

// Where the running program lies, worked out at start. After an update has
// swapped the bundle, /proc/self/exe names the old, moved file, while these
// paths name the new program: a restart starts `executable`.
struct Installation {
  std::filesystem::path executable;
  std::filesystem::path bundle;
};
Result<Installation> installation_of(std::filesystem::path executable);
Result<Installation> installation_of_running_program();

// A prepared updater: checked endpoints and the bundle path.
struct Updater {
  std::vector<base::Url> endpoints;
  std::filesystem::path bundle_path;
  base::Version running;
  Settings settings;
  Build build;
};

Result<Updater> prepare(
    std::vector<base::Url> endpoints, base::Version running, Settings settings,
    const std::function<Result<std::filesystem::path>()>& executable = current_executable);

struct PlatformEntry {
  base::Url url;
  std::string signature;
};

struct Manifest {
  base::Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // valid RFC 3339, as given
  // Per-platform form when set (even empty); else the single-package form.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> package;
};

Result<Manifest> read_manifest(const nlohmann::json& json);

struct Offer {
  std::string running_version;
  std::string version;  // canonical, no leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  base::Url download_url;
  std::string signature;    // Base64 of a minisign signature file
  std::string target;       // the target key that matched
  nlohmann::json manifest;  // as received
  std::filesystem::path bundle_path;
  RequestSettings request;
  std::string pubkey;
  SignedVersion signed_version;
};

// No value: the release is not newer than the running version. `json` is the
// manifest as received; it moves into the offer.
Result<std::optional<Offer>> make_offer(const Manifest& manifest, nlohmann::json json,
                                        const Updater& updater);

// Parses a manifest body as JSON whatever its media type. Nesting deeper than
// 64 levels is a decoding error; an object naming a member twice is refused
// with "duplicate field `name`".
Result<nlohmann::json> decode_json_body(std::string_view body);

// One GET per endpoint until a manifest is read; no value means no update.
// Blocks the calling thread while it waits on the network.
Result<std::optional<Offer>> check(const Updater& updater);

// ---- Package files ----
//
// The download streams a package into a file of its own, which the store
// keeps and the installer unpacks: that file type, and the check of the
// bundle it goes into, are the installer's.
using install::check_installed_bundle;
using install::k_max_package_bytes;
using install::PackageFile;

struct Progress {
  // Each received chunk: its size and the whole package's announced size,
  // when known (a resumed download's chunks add up to the rest only).
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
  std::function<void()> on_complete;
};

// The package, verified, in "package.partial" in `folder` (removed when the
// result is dropped unless the store keeps it), or without a folder in an
// unnamed file in the temporary folder. A download cut short leaves its bytes
// there with a record of where they came from, and the next download of the
// same offer asks for the rest (resume.hpp). A package larger than
// offer.request.package_limit (kept bytes included) is refused: an announced
// size before any byte is read, a longer body as soon as it passes the bound.
// Blocks the calling thread.
Result<PackageFile> download(const Offer& offer, const Progress& progress = {},
                             const std::optional<std::filesystem::path>& folder = std::nullopt);

// What Verify needs of an offer.
struct SignatureCheck {
  std::string_view pubkey;     // Base64 of a minisign public-key file
  std::string_view signature;  // Base64 of a minisign signature file
  std::string_view version;    // the offered version text
  SignedVersion signed_version = SignedVersion::optional;
};

// The minisign signature of `package` under the key, and the signed version
// against the offered one.
Result<void> verify(const SignatureCheck& check, std::span<const std::uint8_t> package);
Result<void> verify(const Offer& offer, std::span<const std::uint8_t> package);
// The same on a package file, read in pieces for a prehashed signature (a
// legacy one signs the bytes themselves: the file is mapped for it).
Result<void> verify(const SignatureCheck& check, const PackageFile& package);
Result<void> verify(const Offer& offer, const PackageFile& package);

// ---- Kept-update store ----
//
// A verified update waits in "update" under the per-user cache directory:
// "package.bin" (the package as downloaded) and "release.json" (the manifest
// as received, keys sorted, no whitespace). The manifest is written last, so
// a directory holding "release.json" also holds a whole "package.bin".

// The kept-update directory; nothing when the cache directory is unknown.
std::optional<std::filesystem::path> cache_dir(const shell::App& app);

// Writes the file whole through a sibling temporary named after it with the
// extension "part" (package.bin -> package.part).
Result<void> write_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Replaces the directory's contents with this update. A package downloaded
// into the directory itself is moved to "package.bin" (and disowned);
// otherwise its bytes are copied there.
Result<void> save(const std::filesystem::path& dir, const nlohmann::json& manifest,
                  PackageFile& package);
// The same with bytes at hand.
Result<void> save(const std::filesystem::path& dir, const nlohmann::json& manifest,
                  std::span<const std::uint8_t> package);

struct KeptUpdate {
  nlohmann::json manifest;  // any JSON value; its meaning is checked by the caller
  PackageFile package;      // open; its name is already gone with the directory
};
// The kept update, if both files read and the manifest parses. The directory
// is emptied whatever the outcome (a kept update gets one chance), but for a
// partial download, which the update task continues.
std::optional<KeptUpdate> read_back(const std::optional<std::filesystem::path>& dir);

struct PendingUpdate {
  Offer offer;
  PackageFile package;
};

// The update ready for a quit from the tray, shared between the update task
// (which sets it) and the main thread (which takes it). If a holder fails
// while holding the lock, the slot may be half-changed, so the lock stays
// broken from then on: setting fails and taking yields nothing.
class Pending {
 public:
  // Fails with "pending update lock" when the lock is broken.
  Result<void> set(PendingUpdate update);
  // Nothing when the slot is empty or the lock is broken.
  std::optional<PendingUpdate> take();

  // Runs `change` on the slot under the lock. An exception leaving `change`
  // breaks the lock and goes on to the caller. False when already broken.
  bool with_slot(const std::function<void(std::optional<PendingUpdate>&)>& change);
  bool broken() const;

 private:
  mutable std::mutex m_mutex;
  bool m_broken = false;
  std::optional<PendingUpdate> m_slot;
};

// ---- Installing ----
//
// Puts the verified package in place of the offer's bundle
// (install::replace_bundle), going from the offer's running version to its
// offered one. Blocks, including while the system asks for the
// administrator's password.
Result<void> replace_bundle(const Offer& offer, const PackageFile& package);

}  // namespace tarvix::update
