// The build's own target values, set by CMake from the toolchain's target.
#include "update/update.hpp"

namespace tarvix::update {

Build this_build() { return {TARVIX_TARGET_OS, TARVIX_TARGET_ARCH, TARVIX_BUNDLE_KIND}; }

}  // namespace tarvix::update
