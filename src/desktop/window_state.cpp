#include "desktop/window_state.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <system_error>

#include "base/file.hpp"

namespace tarvix::desktop {

namespace {

std::uint32_t extent(std::int32_t value) { return static_cast<std::uint32_t>(std::max(value, 0)); }
std::int32_t extent(std::uint32_t value) {
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

// Where the system would first place a window of this size: the middle of the
// first monitor.
shell::Position centred(const std::vector<shell::Monitor>& monitors, shell::Size size) {
  if (monitors.empty()) return {};
  const shell::Monitor& monitor = monitors.front();
  return {monitor.position.x + (monitor.size.width - size.width) / 2,
          monitor.position.y + (monitor.size.height - size.height) / 2};
}

// A window's state as it is now, for a window that has no record yet. Where
// no program may learn its place (Wayland), the record says it is centred, as
// the window first is: a record read later where places count (X11) then
// keeps it there, not pinned to a corner by a made-up (0, 0).
Result<void> record_as_is(const shell::App& app, const shell::Window& window,
                          SavedWindowState& state, WindowStateFlags flags) {
  if (has(flags, WindowStateFlags::size)) {
    const auto size = TRY(window.inner_size());
    state.width = extent(size.width);
    state.height = extent(size.height);
  }
  if (has(flags, WindowStateFlags::position)) {
    if (app.can_position_windows()) {
      const auto position = TRY(window.outer_position());
      state.x = position.x;
      state.y = position.y;
    } else {
      const auto position = centred(TRY(app.monitors()), TRY(window.inner_size()));
      state.x = state.prev_x = position.x;
      state.y = state.prev_y = position.y;
    }
  }
  if (has(flags, WindowStateFlags::maximized)) state.maximized = TRY(window.is_maximized());
  if (has(flags, WindowStateFlags::visible)) state.visible = TRY(window.is_visible());
  if (has(flags, WindowStateFlags::decorations)) state.decorated = TRY(window.is_decorated());
  if (has(flags, WindowStateFlags::fullscreen)) state.fullscreen = TRY(window.is_fullscreen());
  return {};
}

// Puts a record back on its window, in an order that lets each step build on
// the last: the frame first (it changes where the content sits), the normal
// place and size, and only then maximized or full screen over them.
Result<void> apply(const shell::App& app, const shell::Window& window,
                   const SavedWindowState& state, WindowStateFlags flags) {
  if (has(flags, WindowStateFlags::decorations)) TRY(window.set_decorated(state.decorated));
  if (has(flags, WindowStateFlags::position) && app.can_position_windows()) {
    // On a monitor that is no longer there, the system places the window.
    const auto monitors = TRY(app.monitors());
    const bool on_a_monitor = std::ranges::any_of(
        monitors, [&](const shell::Monitor& monitor) { return touches_monitor(state, monitor); });
    if (on_a_monitor) {
      TRY(window.set_outer_position(state.maximized ? shell::Position{state.prev_x, state.prev_y}
                                                    : shell::Position{state.x, state.y}));
    }
  }
  if (has(flags, WindowStateFlags::size))
    TRY(window.set_inner_size({extent(state.width), extent(state.height)}));
  if (has(flags, WindowStateFlags::maximized) && state.maximized) TRY(window.set_maximized(true));
  if (has(flags, WindowStateFlags::fullscreen)) TRY(window.set_fullscreen(state.fullscreen));
  if (has(flags, WindowStateFlags::visible) && state.visible) {
    TRY(window.show());
    TRY(window.focus());
  }
  return {};
}

// A failed query counts as no.
bool answers_yes(const Result<bool>& answer) { return answer && *answer; }

}  // namespace

bool touches_monitor(const SavedWindowState& state, const shell::Monitor& monitor) {
  // 64 bits: a saved rectangle may reach past what 32 bits hold.
  const std::int64_t left = monitor.position.x;
  const std::int64_t top = monitor.position.y;
  const std::int64_t right = left + monitor.size.width;
  const std::int64_t bottom = top + monitor.size.height;
  const auto inside = [&](std::int64_t x, std::int64_t y) {
    return left <= x && x < right && top <= y && y < bottom;
  };
  const std::int64_t x = state.x;
  const std::int64_t y = state.y;
  const std::int64_t width = state.width;
  const std::int64_t height = state.height;
  return inside(x, y) || inside(x + width, y) || inside(x, y + height) ||
         inside(x + width, y + height);
}

Result<void> capture_window_state(const shell::App& app, const shell::Window& window,
                                  SavedWindowState& state, WindowStateFlags flags) {
  const bool geometry =
      has(flags, WindowStateFlags::position) || has(flags, WindowStateFlags::size);
  const bool maximized =
      (has(flags, WindowStateFlags::maximized) || geometry) && TRY(window.is_maximized());
  const bool minimized = geometry && TRY(window.is_minimized());
  if (has(flags, WindowStateFlags::maximized)) state.maximized = maximized;
  if (has(flags, WindowStateFlags::fullscreen)) state.fullscreen = TRY(window.is_fullscreen());
  if (has(flags, WindowStateFlags::decorations)) state.decorated = TRY(window.is_decorated());
  if (has(flags, WindowStateFlags::visible)) state.visible = TRY(window.is_visible());
  if (maximized || minimized) return {};
  if (has(flags, WindowStateFlags::size)) {
    const auto size = TRY(window.inner_size());
    if (size.width > 0 && size.height > 0) {
      state.width = extent(size.width);
      state.height = extent(size.height);
    }
  }
  if (has(flags, WindowStateFlags::position) && app.can_position_windows()) {
    const auto position = TRY(window.outer_position());
    state.x = position.x;
    state.y = position.y;
  }
  return {};
}

// ---- the store ----

Result<void> WindowStateStore::setup(shell::App& app) {
  // Whatever goes wrong, the store starts empty: a first run has no file, and
  // a damaged one is replaced at the next save.
  if (auto dir = app.config_dir()) {
    if (auto bytes = base::read_whole(*dir / k_window_state_file, k_window_state_file_limit)) {
      std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (auto states = parse_window_states(text)) {
        std::lock_guard lock(m_cache_mutex);
        m_cache = std::move(*states);
      }
    }
  }
  app.manage(shared_from_this());
  return {};
}

void WindowStateStore::on_window_ready(shell::App& app, const shell::Window& window) {
  (void)restore_window_state(app, window, m_flags);
  bool maximized = false;
  {
    std::lock_guard lock(m_cache_mutex);
    maximized = m_cache.try_emplace(window.label()).first->second.maximized;
  }
  std::lock_guard lock(m_followed_mutex);
  m_followed.insert_or_assign(window.label(), Followed{m_flags, maximized});
}

Result<void> WindowStateStore::restore_window_state(const shell::App& app,
                                                    const shell::Window& window,
                                                    WindowStateFlags flags) {
  std::lock_guard restoring(m_restoring);
  m_restore_running = true;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{m_restore_running};
  std::lock_guard lock(m_cache_mutex);
  const auto it = m_cache.find(window.label());
  if (it != m_cache.end() && !it->second.is_default()) return apply(app, window, it->second, flags);
  SavedWindowState state;
  TRY(record_as_is(app, window, state, flags));
  m_cache.insert_or_assign(window.label(), state);
  if (has(flags, WindowStateFlags::visible)) {
    TRY(window.show());
    TRY(window.focus());
  }
  return {};
}

void WindowStateStore::on_window_event(shell::App& app, const shell::WindowEvent& event) {
  WindowStateFlags flags;
  {
    std::lock_guard lock(m_followed_mutex);
    const auto followed = m_followed.find(event.label());
    if (followed == m_followed.end()) return;
    flags = followed->second.flags;
  }
  switch (event.kind()) {
    case shell::WindowEventKind::moved:
      if (auto to = event.position()) on_moved(app, event.window(), flags, *to);
      break;
    case shell::WindowEventKind::resized:
      if (auto to = event.size()) on_resized(event.window(), flags, *to);
      break;
    case shell::WindowEventKind::close_requested: {
      std::lock_guard lock(m_cache_mutex);
      const auto it = m_cache.find(event.label());
      if (it != m_cache.end()) (void)capture_window_state(app, event.window(), it->second, flags);
      break;
    }
    case shell::WindowEventKind::state_changed:
      break;
    default:
      return;
  }
  save_soon(app);
}

void WindowStateStore::save_soon(const shell::App& app) {
  std::lock_guard lock(m_save_mutex);
  if (m_save_timer) m_save_timer->cancel();
  std::weak_ptr<WindowStateStore> weak = weak_from_this();
  m_save_timer = app.runtime().after(m_save_delay, [weak, app] {
    app.run_on_main([weak, app] {
      if (auto store = weak.lock()) (void)store->save_on_main(app, store->m_flags);
    });
  });
}

void WindowStateStore::on_moved(const shell::App& app, const shell::Window& window,
                                WindowStateFlags flags, shell::Position to) {
  if (!has(flags, WindowStateFlags::position) || !app.can_position_windows()) return;
  if (m_restore_running) return;
  // An iconified window is somewhere the user did not put it.
  if (answers_yes(window.is_minimized())) return;
  // prev_x and prev_y keep the place before the latest move, which for a
  // maximized window is its normal place. A window manager maximizes a
  // window in more than one step (the frame loses its border, then moves),
  // and a window restored maximized appears at its maximized place: only the
  // first move of a window that has become maximized counts as leaving.
  const bool maximized = answers_yes(window.is_maximized());
  {
    // The window reporting the place it was put back at, or any place the
    // record already holds, is no move: it must not shift prev_x and prev_y.
    std::lock_guard lock(m_cache_mutex);
    const auto it = m_cache.find(window.label());
    if (it == m_cache.end() || (it->second.x == to.x && it->second.y == to.y)) return;
  }
  bool stays_maximized = false;
  {
    std::lock_guard lock(m_followed_mutex);
    const auto followed = m_followed.find(window.label());
    if (followed == m_followed.end()) return;
    stays_maximized = maximized && followed->second.maximized;
    followed->second.maximized = maximized;
  }
  std::lock_guard lock(m_cache_mutex);
  const auto it = m_cache.find(window.label());
  if (it == m_cache.end()) return;
  SavedWindowState& state = it->second;
  if (!stays_maximized) {
    state.prev_x = state.x;
    state.prev_y = state.y;
  }
  state.x = to.x;
  state.y = to.y;
}

void WindowStateStore::on_resized(const shell::Window& window, WindowStateFlags flags,
                                  shell::Size to) {
  if (!has(flags, WindowStateFlags::size)) return;
  if (m_restore_running) return;
  if (answers_yes(window.is_minimized())) return;
  // A maximized window's size is the screen's, not the one to go back to. Only
  // a decorated, resizable window counts as maximized here.
  if (answers_yes(window.is_decorated()) && answers_yes(window.is_resizable()) &&
      answers_yes(window.is_maximized()))
    return;
  std::lock_guard lock(m_cache_mutex);
  const auto it = m_cache.find(window.label());
  if (it == m_cache.end()) return;
  it->second.width = extent(to.width);
  it->second.height = extent(to.height);
}

void WindowStateStore::on_exit(shell::App& app) {
  {
    std::lock_guard lock(m_save_mutex);
    if (m_save_timer) m_save_timer->cancel();
    m_save_timer.reset();
  }
  (void)save_all_window_states(app, m_flags);
}

Result<void> WindowStateStore::save_all_window_states(const shell::App& app,
                                                      WindowStateFlags flags) {
  if (app.is_main_thread()) return save_on_main(app, flags);
  std::optional<Result<void>> saved;
  app.run_on_main_and_wait([&] { saved = save_on_main(app, flags); });
  return std::move(*saved);
}

Result<void> WindowStateStore::save_on_main(const shell::App& app, WindowStateFlags flags) {
  const auto dir = TRY(app.config_dir());
  std::lock_guard lock(m_cache_mutex);
  for (auto& [label, state] : m_cache) {
    if (auto window = app.window(label)) TRY(capture_window_state(app, *window, state, flags));
  }
  auto written = write_file(dir);
  if (!written && !m_said_unwritable.exchange(true)) {
    // One write, so the line cannot interleave with another thread's.
    const std::string line = std::string(k_save_failed) + written.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return written;
}

Result<void> WindowStateStore::write_file(const std::filesystem::path& dir) {
  const auto named = [](const std::filesystem::path& path, const Error& error) {
    return std::unexpected(
        Error::with_errno(path.string() + ": " + error.message(), error.call(), error.code()));
  };
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (made) return named(dir, Error::from_errno("mkdir", made.value()));
  const auto file = dir / k_window_state_file;
  if (auto written = base::write_whole(file, render_window_states(m_cache)); !written)
    return named(file, written.error());
  return {};
}

std::optional<SavedWindowState> WindowStateStore::saved(std::string_view label) const {
  std::lock_guard lock(m_cache_mutex);
  const auto it = m_cache.find(label);
  if (it == m_cache.end()) return std::nullopt;
  return it->second;
}

Result<void> save_all_window_states(const shell::App& app, WindowStateFlags flags) {
  auto* store = app.try_state<WindowStateStore>();
  if (!store) return base::fail("no window state is kept");
  return store->save_all_window_states(app, flags);
}

}  // namespace tarvix::desktop
