/*
 * Judges each page call against the run's key and the record, and turns the verdict into a value,
 * an error or an empty answer. Dropped calls also go through DroppedCallLines, which the caller
 * must keep from call to call because the counts live in it.
 */
#include "lib/page_calls.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/sys.hpp"
#include "config/page_calls.hpp"

namespace tarvix {

Result<std::string> make_page_key() {
  std::array<std::uint8_t, 32> bytes{};
  TRY(base::sys::random_bytes(bytes));
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string key;
  for (std::uint8_t byte : bytes) {
    // High half first, two digits a byte: 0x0a gives "0a", and 32 bytes give 64 characters.
    key += k_hex[byte >> 4];
    key += k_hex[byte & 0xf];
  }
  return key;
}

std::optional<std::string> DroppedCallLines::line_for(std::string line, Clock::time_point now) {
  if (m_written < k_written_in_full) {
    ++m_written;
    // The fifth full line starts the clock, so m_last_summary is set before the code below reads
    // it.
    if (m_written == k_written_in_full) m_last_summary = now;
    return line;
  }
  ++m_held_back;
  if (now - *m_last_summary < k_summary_interval) return std::nullopt;
  m_last_summary = now;
  // The count includes this call and restarts at zero: seven held back and then this one give "8
  // more". With no further dropped call, held-back ones stay unreported.
  return std::to_string(std::exchange(m_held_back, 0)) +
         " more page calls with a wrong key were dropped; the last: " + line;
}

shell::PageAnswer answer_page_call(const config::Record& record, std::string_view run_key,
                                   const shell::PageMessage& message, DroppedCallLines& dropped) {
  const config::PageCall call{.key = message.key,
                              .command = message.command,
                              .page_address = message.page_address,
                              .window_label = message.window_label,
                              .webview_label = message.window_label};
  const config::Verdict verdict =
      config::judge(call, run_key, record.front_end_address(), record.permissions());
  switch (verdict.kind) {
    case config::Verdict::Kind::drop:
      if (auto line = dropped.line_for(verdict.text, DroppedCallLines::Clock::now()))
        std::fputs((*line + "\n").c_str(), stderr);
      return {};
    case config::Verdict::Kind::refuse:
      return {shell::PageAnswer::Kind::error, verdict.text};
    case config::Verdict::Kind::answer:
      return {shell::PageAnswer::Kind::value, verdict.text};
  }
  return {};
}

}  // namespace tarvix
