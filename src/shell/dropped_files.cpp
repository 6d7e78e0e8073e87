/*
 * Turns the URI list of a drop into local paths, keeps those that are regular files, and holds
 * them for one timed pick-up. Beside that hand-off stands a page script, and the call that wakes
 * it with one modification time per file. The script pairs times with files by position, so the
 * order set by dropped_paths must last through regular_files to both the offer and the call. An
 * empty list clears a pending drop on either side.
 */
#include "shell/dropped_files.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/url.hpp"

namespace tarvix::shell {

namespace {

// The cast matters where char is signed: bytes of 0x80 and up would be negative there, and
// trimming would eat UTF-8 text.
bool is_space_or_control(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Also drops the CR that a CRLF line keeps after the split at LF. The result points into the
// caller's text.
std::string_view trimmed(std::string_view line) {
  while (!line.empty() && is_space_or_control(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space_or_control(line.back())) line.remove_suffix(1);
  return line;
}

// A file: URI of this machine as a path (RFC 8089, read as the URL
// Standard parses it: "localhost" is no host, "." and ".." segments are
// resolved).
std::optional<std::filesystem::path> local_path(std::string_view uri) {
  auto url = base::Url::parse(uri);
  if (!url || url->scheme() != "file") return std::nullopt;
  if (url->host_kind() != base::HostKind::empty && url->host_kind() != base::HostKind::none)
    return std::nullopt;
  if (url->query() || url->fragment() || url->has_opaque_path()) return std::nullopt;
  std::string path = base::percent_decode(url->pathname());
  // Tested after decoding, since "%00" becomes a NUL only there, and system calls would end the
  // path at it. The size test leaves out the bare root "/".
  if (path.size() < 2 || path.front() != '/' || path.find('\0') != std::string::npos)
    return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace

std::vector<std::filesystem::path> dropped_paths(std::string_view uri_list) {
  std::vector<std::filesystem::path> paths;
  std::size_t at = 0;
  while (at < uri_list.size()) {
    auto end = uri_list.find('\n', at);
    if (end == std::string_view::npos) end = uri_list.size();
    const std::string_view line = trimmed(uri_list.substr(at, end - at));
    // Steps over the LF. For a last line without one this is size + 1, which still ends the loop.
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    auto path = local_path(line);
    // Repeats are skipped before the limit is tested, so they don't count towards it.
    if (!path || std::find(paths.begin(), paths.end(), *path) != paths.end()) continue;
    // The 256th distinct path is still added; a 257th empties the whole answer instead of cutting
    // it short.
    if (paths.size() == k_max_dropped_files) return {};
    paths.push_back(std::move(*path));
  }
  return paths;
}

std::vector<std::filesystem::path> regular_files(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> files;
  for (const auto& path : paths) {
    std::error_code error;
    // With the error_code overload a missing or unreadable path gives false instead of throwing.
    if (std::filesystem::is_regular_file(path, error)) files.push_back(path);
  }
  return files;
}

void DropHandOff::offer(std::vector<std::filesystem::path> files, Clock::time_point now) {
  m_files = std::move(files);
  // No files means no offer, so a later take answers nullopt and not an empty list.
  m_offered_at = m_files.empty() ? std::nullopt : std::optional(now);
}

std::optional<std::vector<std::filesystem::path>> DropHandOff::take(Clock::time_point now) {
  // Both members are cleared before the test, so a take that comes too late uses up the offer as
  // well.
  const auto offered_at = std::exchange(m_offered_at, std::nullopt);
  auto files = std::exchange(m_files, {});
  // Exactly ten seconds after the offer still counts; a time before the offer doesn't.
  if (!offered_at || now < *offered_at || now - *offered_at > k_patience) return std::nullopt;
  return files;
}

namespace {

// The page has its drop as a browser gives it, only later: its own drop
// event is held back (the view's default action with it) until the files
// are there, and then dispatched again, with the same place, keys and
// target, and a DataTransfer that holds the files. A drop that the page
// did not take (no drop event: it did not accept the drag) gets nothing.
constexpr std::string_view k_script = R"JS((() => {
  let taking = null;
  const forget = () => {
    if (taking) clearTimeout(taking.timer);
    taking = null;
  };
  const give = () => {
    if (!taking || !taking.drop || !taking.files) return;
    const {drop, files} = taking;
    forget();
    const data = new DataTransfer();
    for (const file of files) data.items.add(file);
    try { data.dropEffect = drop.dropEffect; } catch (e) {}
    let target = drop.target;
    if (!target.isConnected)
      target = document.elementFromPoint(drop.init.clientX, drop.init.clientY) ||
               document.documentElement;
    target.dispatchEvent(new DragEvent('drop', Object.assign({dataTransfer: data}, drop.init)));
  };
  addEventListener('drop', event => {
    if (!taking || taking.drop || !event.isTrusted) return;
    const target = event.target;
    // A file input is given its files by the view itself.
    if (target instanceof HTMLInputElement && target.type === 'file') {
      forget();
      return;
    }
    event.stopImmediatePropagation();
    event.preventDefault();
    taking.drop = {
      target,
      dropEffect: event.dataTransfer ? event.dataTransfer.dropEffect : 'copy',
      init: {bubbles: true, cancelable: true, composed: true, view: window,
             detail: event.detail, screenX: event.screenX, screenY: event.screenY,
             clientX: event.clientX, clientY: event.clientY, ctrlKey: event.ctrlKey,
             shiftKey: event.shiftKey, altKey: event.altKey, metaKey: event.metaKey,
             button: event.button, buttons: event.buttons},
    };
    give();
  }, true);
  Object.defineProperty(window, '__tarvixTakeDrop', {value: modified => {
    forget();
    if (!modified.length) return;
    const input = document.createElement('input');
    input.type = 'file';
    input.multiple = true;
    const mine = taking = {files: null, drop: null, timer: 0};
    input.addEventListener('change', () => {
      if (taking !== mine) return;
      // The view's File says when it was chosen; a browser's, when the
      // file was last changed. The same bytes, as the view reads them.
      const changed = input.files.length === modified.length;
      mine.files = Array.from(input.files, (file, i) => changed && modified[i]
          ? new File([file], file.name, {type: file.type, lastModified: modified[i]})
          : file);
      give();
    });
    // No files after all: a drop the page took still reaches it, empty.
    mine.timer = setTimeout(() => {
      if (taking !== mine) return;
      if (mine.drop) {
        mine.files = [];
        give();
      } else {
        forget();
      }
    }, 10000);
    input.click();
  }});
})();)JS";

}  // namespace

// In the script the drop event and the files may come in either order; give() acts once both are
// there. The event it dispatches is not trusted, so the script's own listener lets it through to
// the page.
std::string_view dropped_files_script() { return k_script; }

std::optional<std::int64_t> modified_ms(const std::filesystem::path& file) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(file, error);
  if (error) return std::nullopt;
  // file_clock's epoch need not be 1970, hence the conversion to system time before counting.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::file_clock::to_sys(written).time_since_epoch())
      .count();
}

// {1500, 0} gives "[1500,0]" and no files give "[]". Only integers enter the text, so nothing
// needs escaping. A 0 is false in the script, which then keeps the view's File as it is.
std::string take_dropped_files_call(const std::vector<std::int64_t>& modified) {
  std::string list;
  for (std::int64_t ms : modified) list += (list.empty() ? "" : ",") + std::to_string(ms);
  // The guard makes the call do nothing in a document where the script has not run.
  return "window.__tarvixTakeDrop && window.__tarvixTakeDrop([" + list + "]);";
}

}  // namespace tarvix::shell
