// The mark of an installed bundle. `cmake --install` leaves the file
// "tarvix-bundle" in the bundle folder, holding one line:
//
//   com.tarvix.desktop <version>
//
// An update replaces the folder of the running program only when it carries
// this mark for the running version. A build folder, a shared folder such as
// /usr/local/bin, or an install made by a package manager (built with
// TARVIX_SELF_UPDATE off) has none, and is never replaced. Nor is a folder
// whose mark someone else could have written (held_bundle.cpp, ownership.cpp).
#include <sys/stat.h>

#include "base/file.hpp"
#include "base/sys.hpp"
#include "install/bundle.hpp"
#include "install/install.hpp"
#include "install/wire.hpp"

namespace tarvix::install {

namespace {

// A mark is one short line; anything longer is not one.
constexpr std::uint64_t k_max_mark_bytes = 256;

}  // namespace

std::string bundle_mark(const base::Version& version) {
  return std::string(k_bundle_identifier) + " " + version.to_string() + "\n";
}

Result<base::Version> read_bundle_mark(std::string_view text) {
  const std::string prefix = std::string(k_bundle_identifier) + " ";
  if (!text.starts_with(prefix) || !text.ends_with('\n'))
    return fail(std::string(k_mark_malformed));
  text.remove_prefix(prefix.size());
  text.remove_suffix(1);
  auto version = base::Version::parse(text);
  if (!version) return fail(std::string(k_mark_malformed));
  return version;
}

Result<base::Version> installed_bundle_version(const std::filesystem::path& bundle) {
  const std::string mark = (bundle / k_bundle_mark_file).string();
  const auto info = base::sys::lstat(mark);
  if (!info) {
    if (info.error().code() == ENOENT || info.error().code() == ENOTDIR)
      return fail(std::string(k_mark_missing));
    return fail(std::string(k_mark_unreadable) + info.error().message());
  }
  if (!S_ISREG(info->st_mode)) return fail(std::string(k_mark_malformed));
  const auto bytes = base::read_whole(mark, k_max_mark_bytes);
  if (!bytes) return fail(std::string(k_mark_unreadable) + bytes.error().message());
  return read_bundle_mark(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<void> check_installed_bundle(const std::filesystem::path& bundle,
                                    const base::Version& running, uid_t user) {
  TRY(HeldBundle::hold(bundle, running, user));
  return {};
}

}  // namespace tarvix::install
