// A scripted backend for the portable window shell: a loop on the calling
// thread, windows that log every call, no display. Unit tests of the shell and
// of the code built on it run start-up, events and exit with it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/backend.hpp"

namespace tarvix::test {

// What happened, in order, from any thread.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

// Logs "window NAME" for each command and setter, with its value (a
// navigation's address, a size as WxH, a position as X,Y, a switch as on or
// off), and " OFF MAIN" when it ran off the thread that made the window.
// Setters change the state below, which the queries answer from. Calls named
// in `failing`, queries included, fail and change nothing.
class FakeWindow final : public shell::detail::NativeWindow {
 public:
  FakeWindow(Log& log, shell::detail::WindowCallbacks callbacks)
      : callbacks(std::move(callbacks)), m_log(log) {}

  Result<void> show() override { return note("show", {}, visible, true); }
  Result<void> hide() override { return note("hide", {}, visible, false); }
  Result<void> unminimize() override { return note("unminimize", {}, minimized, false); }
  Result<void> focus() override { return note("focus"); }
  Result<void> navigate(const base::Url& url) override {
    return note("navigate", " " + url.href());
  }
  Result<void> set_inner_size(shell::Size value) override {
    return note("set_inner_size", describe(value), size, value);
  }
  Result<void> set_outer_position(shell::Position value) override {
    return note("set_outer_position", describe(value), position, value);
  }
  Result<void> set_maximized(bool on) override {
    return note("set_maximized", describe(on), maximized, on);
  }
  Result<void> set_minimized(bool on) override {
    return note("set_minimized", describe(on), minimized, on);
  }
  Result<void> set_fullscreen(bool on) override {
    return note("set_fullscreen", describe(on), fullscreen, on);
  }
  Result<void> set_decorated(bool on) override {
    return note("set_decorated", describe(on), decorated, on);
  }
  Result<void> set_resizable(bool on) override {
    return note("set_resizable", describe(on), resizable, on);
  }
  Result<shell::Size> inner_size() override { return answer("inner_size", size); }
  Result<shell::Position> outer_position() override { return answer("outer_position", position); }
  Result<bool> is_maximized() override { return answer("is_maximized", maximized); }
  Result<bool> is_minimized() override { return answer("is_minimized", minimized); }
  Result<bool> is_fullscreen() override { return answer("is_fullscreen", fullscreen); }
  Result<bool> is_decorated() override { return answer("is_decorated", decorated); }
  Result<bool> is_resizable() override { return answer("is_resizable", resizable); }
  Result<bool> is_visible() override { return answer("is_visible", visible); }

  // Sends an event from the window, as the platform would.
  void emit(shell::WindowEventKind kind, shell::WindowEventData data = {}) {
    callbacks.on_event(kind, data);
  }

  shell::detail::WindowCallbacks callbacks;
  shell::Size size{1200, 800};
  shell::Position position{3, 4};
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool visible = false;  // made hidden; the shell shows it
  std::set<std::string> failing;
  // Runs inside each command and setter, with its name (events the platform
  // sends while it carries out a request).
  std::function<void(const std::string&)> during_call;

 private:
  Result<void> note(std::string what, std::string detail = {}) {
    m_log.add("window " + what + detail +
              (std::this_thread::get_id() == m_main_thread ? "" : " OFF MAIN"));
    if (during_call) during_call(what);
    if (failing.contains(what)) return base::fail("scripted failure of " + what);
    return {};
  }
  template <class T>
  Result<void> note(std::string what, std::string detail, T& field, T value) {
    TRY(note(std::move(what), std::move(detail)));
    field = value;
    return {};
  }
  template <class T>
  Result<T> answer(const std::string& what, const T& field) const {
    if (failing.contains(what)) return base::fail("scripted failure of " + what);
    return field;
  }
  static std::string describe(shell::Size size) {
    return " " + std::to_string(size.width) + "x" + std::to_string(size.height);
  }
  static std::string describe(shell::Position position) {
    return " " + std::to_string(position.x) + "," + std::to_string(position.y);
  }
  static std::string describe(bool on) { return on ? " on" : " off"; }

  Log& m_log;
  std::thread::id m_main_thread = std::this_thread::get_id();
};

// Logs "tray set_item_label ID TEXT" and "tray set_item_checked ID 0|1", with
// " OFF MAIN" as windows do. Calls named in `failing` fail.
class FakeTray final : public shell::detail::NativeTray {
 public:
  FakeTray(Log& log, shell::TrayOptions options) : options(std::move(options)), m_log(log) {}
  Result<void> set_item_label(const std::string& id, const std::string& label) override {
    return note("set_item_label", id + " " + label);
  }
  Result<void> set_item_checked(const std::string& id, bool checked) override {
    return note("set_item_checked", id + (checked ? " 1" : " 0"));
  }
  shell::TrayOptions options;  // the event handlers included
  std::set<std::string> failing;

 private:
  Result<void> note(const std::string& what, const std::string& detail) {
    m_log.add("tray " + what + " " + detail +
              (std::this_thread::get_id() == m_main_thread ? "" : " OFF MAIN"));
    if (failing.contains(what)) return base::fail("scripted failure of " + what);
    return {};
  }
  Log& m_log;
  std::thread::id m_main_thread = std::this_thread::get_id();
};

// A loop on the calling thread that runs posted tasks until quit().
class FakeBackend final : public shell::detail::Backend {
 public:
  explicit FakeBackend(Log& log) : m_log(log) {}
  void run(std::function<void()> on_ready) override {
    post(std::move(on_ready));
    std::unique_lock lock(m_mutex);
    while (!m_quit) {
      m_wake.wait(lock, [&] { return m_quit || !m_tasks.empty(); });
      while (!m_tasks.empty() && !m_quit) {
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
    }
  }
  void quit() override {
    std::lock_guard lock(m_mutex);
    m_quit = true;
    m_wake.notify_all();
  }
  void post(std::function<void()> task) override {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
    m_wake.notify_all();
  }
  Result<std::unique_ptr<shell::detail::NativeWindow>> create_window(
      const shell::WindowOptions& options, shell::detail::WindowCallbacks callbacks) override {
    m_log.add("create " + options.label);
    created.push_back(options);
    auto window = std::make_unique<FakeWindow>(m_log, std::move(callbacks));
    last_window = window.get();
    if (prepare_window) prepare_window(*window);
    return std::unique_ptr<shell::detail::NativeWindow>(std::move(window));
  }
  // Logs "create tray ID". A set `tray_failure` makes the creation fail with it.
  Result<std::unique_ptr<shell::detail::NativeTray>> create_tray(
      const shell::TrayOptions& options) override {
    m_log.add("create tray " + options.id);
    if (!tray_failure.empty()) return base::fail(tray_failure);
    auto tray = std::make_unique<FakeTray>(m_log, options);
    last_tray = tray.get();
    return std::unique_ptr<shell::detail::NativeTray>(std::move(tray));
  }
  Result<std::vector<shell::Monitor>> monitors() override { return monitor_list; }
  // What a desktop without proxy settings answers.
  Result<std::vector<std::string>> proxies_for(const std::string&) override {
    return std::vector<std::string>{"direct://"};
  }
  bool can_position_windows() const override { return can_position; }
  void use_activation_token(std::string token) override { m_log.add("activation token " + token); }
  void on_terminate(std::function<void()> handler) override { terminate = std::move(handler); }
  void on_session_bus_lost(std::function<void(std::string)> handler) override {
    session_bus_lost = std::move(handler);
  }

  FakeWindow* last_window = nullptr;
  FakeTray* last_tray = nullptr;
  std::string tray_failure;
  std::vector<shell::WindowOptions> created;  // hooks included
  std::vector<shell::Monitor> monitor_list{{.name = "fake", .position = {}, .size = {1920, 1080}}};
  bool can_position = true;  // false: as on Wayland
  // Runs on each new window before the shell sees it (a window the platform
  // made elsewhere, or in another state).
  std::function<void(FakeWindow&)> prepare_window;
  std::function<void()> terminate;
  std::function<void(std::string)> session_bus_lost;

 private:
  Log& m_log;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;
  bool m_quit = false;
};

}  // namespace tarvix::test
