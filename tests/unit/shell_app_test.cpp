// The portable window shell over a scripted backend: order of facilities,
// events, the main-thread queue and the exit sequence. The GTK backend itself
// is exercised by the end-to-end tests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "shell/backend.hpp"
#include "shell/runtime.hpp"

namespace tarvix::shell {
namespace {

using detail::Backend;
using detail::NativeWindow;
using detail::WindowCallbacks;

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

class FakeWindow final : public NativeWindow {
 public:
  FakeWindow(Log& log, WindowCallbacks callbacks) : m_log(log), callbacks(std::move(callbacks)) {}
  Result<void> show() override { return note("show"); }
  Result<void> hide() override { return note("hide"); }
  Result<void> unminimize() override { return note("unminimize"); }
  Result<void> focus() override { return note("focus"); }
  Result<void> navigate(const base::Url& url) override { return note("navigate " + url.href()); }
  Result<Size> inner_size() override { return Size{1200, 800}; }
  Result<Position> outer_position() override { return Position{3, 4}; }
  Result<bool> is_maximized() override { return false; }
  Result<bool> is_minimized() override { return false; }
  Result<bool> is_fullscreen() override { return false; }
  Result<bool> is_decorated() override { return true; }
  Result<bool> is_resizable() override { return true; }
  Result<bool> is_visible() override { return true; }
  Result<void> set_inner_size(Size) override { return note("set_inner_size"); }
  Result<void> set_outer_position(Position) override { return note("set_outer_position"); }
  Result<void> set_maximized(bool) override { return note("set_maximized"); }
  Result<void> set_minimized(bool) override { return note("set_minimized"); }
  Result<void> set_fullscreen(bool) override { return note("set_fullscreen"); }
  Result<void> set_decorated(bool) override { return note("set_decorated"); }
  Result<void> set_resizable(bool) override { return note("set_resizable"); }

  Log& m_log;
  WindowCallbacks callbacks;

 private:
  Result<void> note(std::string what) {
    m_log.add("window " + what + (std::this_thread::get_id() == main_thread ? "" : " OFF MAIN"));
    return {};
  }

 public:
  std::thread::id main_thread = std::this_thread::get_id();
};

// A loop on the calling thread that runs posted tasks until quit().
class FakeBackend final : public Backend {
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
  Result<std::unique_ptr<NativeWindow>> create_window(const WindowOptions& options,
                                                      WindowCallbacks callbacks) override {
    m_log.add("create " + options.label);
    auto window = std::make_unique<FakeWindow>(m_log, std::move(callbacks));
    last_window = window.get();
    return std::unique_ptr<NativeWindow>(std::move(window));
  }
  Result<std::vector<Monitor>> monitors() override {
    return std::vector<Monitor>{{.name = "fake", .position = {}, .size = {1920, 1080}}};
  }
  void on_terminate(std::function<void()> handler) override { terminate = std::move(handler); }

  FakeWindow* last_window = nullptr;
  std::function<void()> terminate;

 private:
  Log& m_log;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;
  bool m_quit = false;
};

class Recorder final : public Facility {
 public:
  Recorder(Log& log, std::string name, bool fail = false)
      : m_log(log), m_name(std::move(name)), m_fail(fail) {}
  Result<void> setup(App&) override {
    m_log.add(m_name + " setup");
    if (m_fail) return base::fail(m_name + " could not start");
    return {};
  }
  void on_window_ready(App&, const Window& window) override {
    m_log.add(m_name + " window ready " + window.label());
  }
  void on_window_event(App&, const WindowEvent& event) override {
    if (event.kind() == WindowEventKind::close_requested) m_log.add(m_name + " close requested");
  }
  void on_exit(App&) override { m_log.add(m_name + " exit"); }

 private:
  Log& m_log;
  std::string m_name;
  bool m_fail;
};

AppInfo info() {
  AppInfo info;
  info.product_name = "Tarvix";
  info.identifier = "com.tarvix.desktop";
  return info;
}

WindowOptions options(std::string label) {
  WindowOptions options;
  options.label = std::move(label);
  options.start_url = *base::Url::parse("https://app.tarvix.com/");
  return options;
}

TEST(ShellApp, FacilitiesSetUpInOrderAndAFailureStopsTheBuild) {
  Log log;
  Builder builder;
  builder.facility(std::make_shared<Recorder>(log, "first"))
      .facility(std::make_shared<Recorder>(log, "second", /*fail=*/true))
      .facility(std::make_shared<Recorder>(log, "third"));
  auto app = detail::build_with_backend(builder, info(), std::make_unique<FakeBackend>(log));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(), "second could not start");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"first setup", "second setup"}));
}

TEST(ShellApp, WindowsEventsAndTheExitSequence) {
  Log log;
  auto backend = std::make_unique<FakeBackend>(log);
  FakeBackend* fake = backend.get();
  Builder builder;
  builder.facility(std::make_shared<Recorder>(log, "a"))
      .facility(std::make_shared<Recorder>(log, "b"))
      .on_window_event([&](App&, const WindowEvent& event) {
        if (event.kind() != WindowEventKind::close_requested) return;
        log.add("handler close requested " + event.label());
        if (event.label() == "main") event.prevent_close();
      })
      .setup([&](App& app) -> Result<void> {
        log.add("setup step");
        TRY(app.create_window(options("main")));
        EXPECT_FALSE(app.create_window(options("main"))) << "labels are unique";
        EXPECT_TRUE(app.window("main"));
        EXPECT_FALSE(app.window("other"));
        // A close request goes to the facilities in order, then the handler.
        EXPECT_FALSE(fake->last_window->callbacks.on_close_requested()) << "prevented";
        // From a worker: commands are queued to the main thread, queries wait.
        app.runtime().spawn([app, &log] {
          Window window = *app.window("main");
          (void)window.show();
          EXPECT_EQ(window.inner_size(), (Size{1200, 800}));
          app.run_on_main_and_wait([&] { log.add("waited on main " +
                                                 std::to_string(app.is_main_thread())); });
          app.exit(7);
        });
        return {};
      });
  auto built = detail::build_with_backend(builder, info(), std::move(backend));
  ASSERT_TRUE(built);
  App handle = built->handle();
  std::vector<std::string> run_events;
  int code = built->run([&](App&, RunEvent event) {
    run_events.push_back(event == RunEvent::ready            ? "ready"
                         : event == RunEvent::exit_requested ? "exit requested"
                         : event == RunEvent::exit           ? "exit"
                                                             : "reopen");
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(run_events, (std::vector<std::string>{"ready", "exit requested", "exit"}));
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "a setup", "b setup", "setup step", "create main",
                            "a window ready main", "b window ready main", "a close requested",
                            "b close requested", "handler close requested main", "window show",
                            "waited on main 1", "a exit", "b exit"}));
  EXPECT_TRUE(handle.runtime().is_shut_down());
  EXPECT_FALSE(handle.window("main")) << "windows are released when the loop ends";
}

TEST(ShellApp, TerminationIsAnOrderlyExitWithStatusZero) {
  Log log;
  auto backend = std::make_unique<FakeBackend>(log);
  FakeBackend* fake = backend.get();
  Builder builder;
  builder.facility(std::make_shared<Recorder>(log, "a")).setup([&](App&) -> Result<void> {
    fake->terminate();
    return {};
  });
  auto built = detail::build_with_backend(builder, info(), std::move(backend));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->run(nullptr), 0);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"a setup", "a exit"}));
}

TEST(ShellApp, ManagedStateByType) {
  Log log;
  Builder builder;
  auto built = detail::build_with_backend(builder, info(), std::make_unique<FakeBackend>(log));
  ASSERT_TRUE(built);
  App app = built->handle();
  struct Counter {
    int value = 0;
  };
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  app.manage(std::make_shared<Counter>(Counter{41}));
  app.state<Counter>().value += 1;
  EXPECT_EQ(app.try_state<Counter>()->value, 42);
  app.manage(std::make_shared<const std::string>("read-only"));
  EXPECT_EQ(app.state<const std::string>(), "read-only");
  EXPECT_DEATH(app.state<double>(), "state\\(\\) called before manage\\(\\)");
}

}  // namespace
}  // namespace tarvix::shell
