// Semantic versions (https://semver.org/spec/v2.0.0.html), ordered with build
// metadata as the last key so that 0.1.0+2 is newer than 0.1.0.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarvix::base {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;        // dot-separated identifiers

  // Strict SemVer 2.0.0 text, no leading "v".
  static Result<Version> parse(std::string_view text);
  std::string to_string() const;  // canonical text

  // Full equality: pre-release and build metadata included.
  bool operator==(const Version&) const = default;
};

// major, minor, patch; then pre-release as SemVer; then build metadata
// (none lowest, numeric identifiers numerically with fewer leading zeros lower,
// below alphanumeric ones, longer list higher).
std::strong_ordering operator<=>(const Version& a, const Version& b);

}  // namespace tarvix::base
