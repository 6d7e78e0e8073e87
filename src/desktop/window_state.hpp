// Window state memory: each window's size, position and state, kept by label.
//
// The store reads ".window-state.json" from the configuration directory once
// at start-up, puts a window's record back on it when the window is made,
// follows its moves and resizes while the application runs, writing the
// file again a moment after each change (the session may end by taking the
// display away, and then no exit hook runs), and writes every record back
// when the user quits and again at exit.
//
// The file is one JSON object whose member names are window labels. Each
// record is an object with exactly these ten members, written in this order:
//   width, height     inner size (content area), unsigned 32-bit
//   x, y              outer top-left corner (the frame's), signed 32-bit
//   prev_x, prev_y    x and y before the latest move: where a maximized
//                     window goes back to, signed 32-bit
//   maximized, visible, decorated, fullscreen     true or false
// Sizes and positions are physical pixels. Written with two spaces per level,
// ": " after each name, and no line break after the closing brace; no records
// give "{}". Read leniently: unknown members are ignored and a record may be
// an array of the ten values in order; but all ten are required, every value
// must fit its type, and any fault leaves the whole file unread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace tarvix::desktop {

// Aspects of a window that an operation reads or applies.
enum class WindowStateFlags : std::uint32_t {
  none = 0,
  size = 1,
  position = 2,
  maximized = 4,
  visible = 8,
  decorations = 16,
  fullscreen = 32,
};

constexpr WindowStateFlags operator|(WindowStateFlags a, WindowStateFlags b) {
  return static_cast<WindowStateFlags>(static_cast<std::uint32_t>(a) |
                                       static_cast<std::uint32_t>(b));
}
constexpr bool has(WindowStateFlags set, WindowStateFlags aspect) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(aspect)) != 0;
}

// What this shell remembers: everything but visibility. A window started
// hidden at login stays hidden.
inline constexpr WindowStateFlags k_remembered_window_state =
    WindowStateFlags::size | WindowStateFlags::position | WindowStateFlags::maximized |
    WindowStateFlags::decorations | WindowStateFlags::fullscreen;
static_assert(static_cast<std::uint32_t>(k_remembered_window_state) == 55);

inline constexpr std::string_view k_window_state_file = ".window-state.json";
// Said once a run, the first time the file cannot be written (a read-only or
// full configuration folder): "could not save the window state: <why>".
inline constexpr std::string_view k_save_failed = "could not save the window state: ";
// A file of a few records is a few hundred bytes; anything near this is not ours.
inline constexpr std::uint64_t k_window_state_file_limit = 1024 * 1024;
// How long after a window's last move, resize or change of state the file is
// written: a drag ends in one write.
inline constexpr std::chrono::milliseconds k_window_state_save_delay{1000};

struct SavedWindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const SavedWindowState&) const = default;
  // A record equal to the default in every field counts as nothing saved.
  bool is_default() const { return *this == SavedWindowState{}; }
};

using WindowStates = std::map<std::string, SavedWindowState, std::less<>>;

// The file's text for these records, byte for byte.
std::string render_window_states(const WindowStates& states);
// The records of a file's text; an error for anything but a complete, valid file.
Result<WindowStates> parse_window_states(std::string_view text);

// Whether the saved rectangle (x, y, width, height) has a corner on the
// monitor: left <= corner x < left + width, and likewise downwards.
bool touches_monitor(const SavedWindowState& state, const shell::Monitor& monitor);

// Reads the aspects in `flags` from the window into `state`. A maximized or
// minimized window's size and position are not its own, so they are kept;
// prev_x and prev_y are never changed here. Stops at the first failed query,
// keeping what it had read.
Result<void> capture_window_state(const shell::App& app, const shell::Window& window,
                                  SavedWindowState& state, WindowStateFlags flags);

class WindowStateStore final : public shell::Facility,
                               public std::enable_shared_from_this<WindowStateStore> {
 public:
  explicit WindowStateStore(WindowStateFlags flags = k_remembered_window_state,
                            std::chrono::milliseconds save_delay = k_window_state_save_delay)
      : m_flags(flags), m_save_delay(save_delay) {}

  // Loads the file (any fault: no records) and manages the store, so
  // app.state<WindowStateStore>() finds it.
  Result<void> setup(shell::App& app) override;
  // Restores the window, or records it as it is; then follows its events.
  void on_window_ready(shell::App& app, const shell::Window& window) override;
  void on_window_event(shell::App& app, const shell::WindowEvent& event) override;
  // Saves every record; the result is ignored.
  void on_exit(shell::App& app) override;

  // Applies the window's record when there is one other than the default;
  // otherwise records the window as it is. Stops at the first failed request.
  Result<void> restore_window_state(const shell::App& app, const shell::Window& window,
                                    WindowStateFlags flags);
  // Captures every open window that has a record, then writes all records,
  // those of labels without a window too, replacing the file whole. Nothing
  // is written when a capture fails. Runs on the main thread (called from
  // another, it runs there and is waited for).
  Result<void> save_all_window_states(const shell::App& app, WindowStateFlags flags);

  std::optional<SavedWindowState> saved(std::string_view label) const;

 private:
  void on_moved(const shell::App& app, const shell::Window& window, WindowStateFlags flags,
                shell::Position to);
  void on_resized(const shell::Window& window, WindowStateFlags flags, shell::Size to);
  Result<void> save_on_main(const shell::App& app, WindowStateFlags flags);
  // Writes the file a moment from now, unless another change comes first.
  void save_soon(const shell::App& app);
  // Writes every record; the first failure of a run is said on the error
  // stream, later ones are not.
  Result<void> write_file(const std::filesystem::path& dir);

  const WindowStateFlags m_flags;
  const std::chrono::milliseconds m_save_delay;
  // The restoring guard, held for the whole of a restore, the cache lock
  // inside it. What the window does while it is being put back is not the
  // user's doing: the listener skips moves and resizes while the flag beside
  // it is up (a flag, not a try_lock, since an event may arrive on the very
  // thread that holds the guard).
  std::mutex m_restoring;
  std::atomic<bool> m_restore_running = false;
  mutable std::mutex m_cache_mutex;
  WindowStates m_cache;
  // The windows whose events are followed: the aspects to follow, and
  // whether the window was maximized when it last moved. A lock of its own,
  // so a window's events during a restore find them.
  struct Followed {
    WindowStateFlags flags;
    bool maximized = false;
  };
  std::mutex m_followed_mutex;
  std::map<std::string, Followed, std::less<>> m_followed;
  // The save to come after the latest change.
  std::mutex m_save_mutex;
  std::shared_ptr<shell::Runtime::Timer> m_save_timer;
  std::atomic<bool> m_said_unwritable = false;
};

// Saves through the application's store (the tray's quit calls it with
// k_remembered_window_state); an error when there is no store.
Result<void> save_all_window_states(const shell::App& app, WindowStateFlags flags);

}  // namespace tarvix::desktop
