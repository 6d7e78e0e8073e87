// What the shell answers a page that calls through the page bridge: every
// call is judged against the record's page permissions, which grant nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"
#include "shell/shell.hpp"

namespace tarvix {

// This run's key for the page bridge: 32 bytes of the system's random source,
// in hex.
Result<std::string> make_page_key();

// The lines that dropped calls leave on the error stream. Any frame of any
// site can post to the bridge as often as it likes, so only the first few
// are written as they come; the rest are counted, and one line now and then
// says how many went unwritten.
class DroppedCallLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int k_written_in_full = 5;
  static constexpr std::chrono::seconds k_summary_interval{60};

  // The lines to write for one more dropped call, its own line given: that
  // line, or nothing, or a summary of the ones held back.
  std::optional<std::string> line_for(std::string line, Clock::time_point now);

 private:
  int m_written = 0;
  std::uint64_t m_held_back = 0;
  std::optional<Clock::time_point> m_last_summary;
};

// The answer to one call. A call with a wrong key gets none, and a line on
// the error stream through `dropped`.
shell::PageAnswer answer_page_call(const config::Record& record, std::string_view run_key,
                                   const shell::PageMessage& message, DroppedCallLines& dropped);

}  // namespace tarvix
