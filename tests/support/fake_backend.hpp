// A scripted backend for the portable window shell: a loop on the calling
// thread, windows that log every call, no display. Unit tests of the shell and
// of the code built on it run start-up, events and exit with it.
#pragma once

#include <condition_variable>
#include <deque>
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

// Logs "window NAME" for each command (a navigation with its address), with
// " OFF MAIN" when it ran off the thread that made the window; queries answer
// from the fields below. Commands named in `failing` fail.
class FakeWindow final : public shell::detail::NativeWindow {
 public:
  FakeWindow(Log& log, shell::detail::WindowCallbacks callbacks)
      : callbacks(std::move(callbacks)), m_log(log) {}

#define TARVIX_FAKE_COMMAND(name) \
  Result<void> name() override { return note(#name); }
#define TARVIX_FAKE_SETTER(name, Type) \
  Result<void> name(Type value) override { return note(#name, describe(value)); }
#define TARVIX_FAKE_QUERY(name, Type) \
  Result<Type> name() override { return answer<Type>(); }
  TARVIX_WINDOW_CALLS(TARVIX_FAKE_COMMAND, TARVIX_FAKE_SETTER, TARVIX_FAKE_QUERY)
#undef TARVIX_FAKE_COMMAND
#undef TARVIX_FAKE_SETTER
#undef TARVIX_FAKE_QUERY

  shell::detail::WindowCallbacks callbacks;
  shell::Size size{1200, 800};
  shell::Position position{3, 4};
  bool flag = false;
  std::set<std::string> failing;

 private:
  Result<void> note(std::string what, std::string detail = {}) {
    m_log.add("window " + what + detail +
              (std::this_thread::get_id() == m_main_thread ? "" : " OFF MAIN"));
    if (failing.contains(what)) return base::fail("scripted failure of " + what);
    return {};
  }
  static std::string describe(const base::Url& url) { return " " + url.href(); }
  template <class T>
  static std::string describe(const T&) {
    return {};
  }
  template <class T>
  T answer() const {
    if constexpr (std::is_same_v<T, shell::Size>)
      return size;
    else if constexpr (std::is_same_v<T, shell::Position>)
      return position;
    else
      return flag;
  }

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
  Result<std::vector<shell::Monitor>> monitors() override {
    return std::vector<shell::Monitor>{{.name = "fake", .position = {}, .size = {1920, 1080}}};
  }
  void on_terminate(std::function<void()> handler) override { terminate = std::move(handler); }

  FakeWindow* last_window = nullptr;
  FakeTray* last_tray = nullptr;
  std::string tray_failure;
  std::vector<shell::WindowOptions> created;  // hooks included
  std::function<void()> terminate;

 private:
  Log& m_log;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;
  bool m_quit = false;
};

}  // namespace tarvix::test
