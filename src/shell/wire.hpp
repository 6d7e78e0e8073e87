// The window shell's lines on the error stream, word for word. Each says what
// was lost or what the shell does about it, once.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tarvix::shell::wire {

// Writes the line and its line break in one write, so that lines from two
// threads never interleave.
inline void say(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// "the page's process crashed or was killed; loading the page again" and,
// when it keeps ending as it loads, " in 10 s" at the end.
inline constexpr std::string_view k_page_process = "the page's process ";
inline constexpr std::string_view k_page_process_crashed = "crashed or was killed";
inline constexpr std::string_view k_page_process_memory = "went over its memory limit";
inline constexpr std::string_view k_loading_again = "; loading the page again";
inline constexpr std::string_view k_loading_again_in = " in ";
inline constexpr std::string_view k_seconds = " s";
inline constexpr std::string_view k_page_stopped_answering =
    "the page stopped answering; loading it again";

// WebKit's network process (every request of every page goes through it):
// "the web view's network process ended; loading the page again".
inline constexpr std::string_view k_network_process_ended = "the web view's network process ended";

// "could not keep the web data for the next start: <folder>: <error>":
// cookies and storage live only until the shell ends, so the user signs in
// again at every start.
inline constexpr std::string_view k_web_data_not_kept =
    "could not keep the web data for the next start: ";

// "lost the session bus: <error>": the shell then ends with
// k_session_bus_lost_status.
inline constexpr std::string_view k_session_bus_lost = "lost the session bus: ";
// Not a success: the shell did not end because anyone asked it to.
inline constexpr int k_session_bus_lost_status = 1;

}  // namespace tarvix::shell::wire
