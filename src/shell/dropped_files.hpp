// Files the user drops on a page: which of what another program offers are
// files, and handing exactly those, once, to the page they were dropped on.
//
// WebKitGTK (Debian's 2.50.6) gives a page's drop no files of its own: since
// WebKit's fix for CVE-2025-13947 (303828@main) its DataTransfer allows file
// access on Apple's ports only, so dataTransfer.files of a drop is empty and
// its types are those of the URI list. The view still gives files to a page that asks for them
// through a file input and the file chooser. So the window reads the URI list of a drop as it
// arrives, and a script of its own, in a script world the page cannot reach, takes the dropped
// files through a file input of its own that the window answers with those files alone, and gives
// the page its drop again with them in dataTransfer.files. The files reach the page as the view's
// own File objects, read by the engine's own processes; nothing is opened to the sandboxed web
// process. (When WebKit gives drops their files again, webkit.org/b/323277, this can go.)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::shell {

// More than this many files in one drop are not handed over at all: a drag
// of that many is no upload, and the list came from another program.
inline constexpr std::size_t k_max_dropped_files = 256;

// The local paths a text/uri-list (RFC 2483: one URI a line, CRLF or LF,
// "#" starts a comment) names: file: URIs of this machine (no host, or
// "localhost"), in order, each once, percent-escapes decoded. Other schemes,
// other hosts, relative or unreadable forms, a NUL byte, a query or a
// fragment: left out. Over k_max_dropped_files paths: none.
std::vector<std::filesystem::path> dropped_paths(std::string_view uri_list);

// Of those, the ones a page may be given: regular files (a link followed),
// not folders, devices, sockets or names that are not there.
std::vector<std::filesystem::path> regular_files(const std::vector<std::filesystem::path>& paths);

// The files of the last drop, waiting for the window's own script to ask
// for them: taken once, and only soon after the drop. A later drop replaces
// them; a drop without files clears them.
class DropHandOff {
 public:
  using Clock = std::chrono::steady_clock;
  // Time enough for the script's ask to come back through the web process.
  static constexpr std::chrono::seconds k_patience{10};

  void offer(std::vector<std::filesystem::path> files, Clock::time_point now);
  std::optional<std::vector<std::filesystem::path>> take(Clock::time_point now);

 private:
  std::vector<std::filesystem::path> m_files;
  std::optional<Clock::time_point> m_offered_at;
};

// The script world the window's drop script runs in, apart from the page's.
inline constexpr std::string_view k_drop_world = "tarvix-drops";

// The window's drop script, placed into each top-level document before the
// page's scripts, in k_drop_world.
std::string_view dropped_files_script();

// When a file was last changed, in milliseconds since 1970, as a File's
// lastModified reads; none when it cannot be read.
std::optional<std::int64_t> modified_ms(const std::filesystem::path& file);

// What the window runs in that world, with the user's gesture, when a drop
// arrives: with files (given by their lastModified, in the order the file
// chooser is answered with them, 0 where unknown), the script asks for them;
// with none, it forgets any drop it was waiting for.
std::string take_dropped_files_call(const std::vector<std::int64_t>& modified);

}  // namespace tarvix::shell
