// The hand-over to the installer: an offer's bundle, going from the running
// version to the offered one.
#include "install/install.hpp"
#include "update/update.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

Result<void> replace_bundle(const Offer& offer, const PackageFile& package) {
  const auto installed = TRY(base::Version::parse(offer.running_version));
  const auto offered = TRY(base::Version::parse(offer.version));
  return install::replace_bundle(offer.bundle_path, package, {installed, offered});
}

}  // namespace tarvix::update
