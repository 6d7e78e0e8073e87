// What the shell answers a page that calls through the page bridge: every
// call is judged against the record's page permissions, which grant nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"
#include "shell/shell.hpp"

namespace tarvix {

// This run's key for the page bridge: 32 bytes of the system's random source,
// in hex.
Result<std::string> make_page_key();

// The answer to one call. A call with a wrong key gets none, and one line on
// the error stream.
shell::PageAnswer answer_page_call(const config::Record& record, std::string_view run_key,
                                   const shell::PageMessage& message);

}  // namespace tarvix
