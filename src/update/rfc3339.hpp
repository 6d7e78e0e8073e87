// RFC 3339 section 5.6 date-time:
//   full-date "T" partial-time time-offset, e.g. 2026-01-31T12:00:00.5+09:00
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tarvix::update {

// Succeeds when `text` is a valid date-time (calendar and clock ranges checked;
// "T" and "Z" in either case, as the RFC's ABNF is case-insensitive).
Result<void> check_rfc3339(std::string_view text);

}  // namespace tarvix::update
