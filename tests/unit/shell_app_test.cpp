// The portable window shell over a scripted backend: order of facilities,
// events, the main-thread queue and the exit sequence. The GTK backend itself
// is exercised by the end-to-end tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_backend.hpp"
#include "shell/runtime.hpp"

namespace tarvix::shell {
namespace {

using test::FakeBackend;
using test::Log;

// Names the hook in which a Recorder reports failure; "nothing" lets it succeed throughout.
enum class FailIn { nothing, before_display, setup };

// Writes one log line per hook, prefixed with its own name, so that a test can compare the whole
// order of calls across several facilities as a single list.
class Recorder final : public Facility {
 public:
  // The log is held by reference and the facility by shared pointer, so the Log has to outlive the
  // builder and the application. The tests get this by declaring it first.
  Recorder(Log& log, std::string name, FailIn fail = FailIn::nothing)
      : m_log(log), m_name(std::move(name)), m_fail(fail) {}
  Result<void> before_display(const AppInfo&) override {
    m_log.add(m_name + " before display");
    // The hook is logged before it fails, so a failing facility still leaves its line: "second
    // before display" is the last entry when the second one fails here.
    if (m_fail == FailIn::before_display) return base::fail(m_name + " could not start early");
    return {};
  }
  Result<void> setup(App&) override {
    m_log.add(m_name + " setup");
    if (m_fail == FailIn::setup) return base::fail(m_name + " could not start");
    return {};
  }
  void on_window_ready(App&, const Window& window) override {
    m_log.add(m_name + " window ready " + window.label());
  }
  void on_window_event(App&, const WindowEvent& event) override {
    // Other window events are dropped on purpose; logging them would add lines to the exact lists
    // the tests compare.
    if (event.kind() == WindowEventKind::close_requested) m_log.add(m_name + " close requested");
  }
  void on_exit(App&) override { m_log.add(m_name + " exit"); }
  void release(App&) override { m_log.add(m_name + " release"); }

 private:
  Log& m_log;
  std::string m_name;
  FailIn m_fail;
};

AppInfo info() {
  AppInfo info;
  info.product_name = "Tarvix";
  info.identifier = "com.tarvix.desktop";
  return info;
}

// The label is the key by which a window is later looked up, and no two windows may share one.
WindowOptions options(std::string label) {
  WindowOptions options;
  options.label = std::move(label);
  // The parse result is dereferenced unchecked, which relies on the literal being a valid URL.
  options.start_url = *base::Url::parse("https://app.tarvix.com/");
  return options;
}

// Every before_display hook runs before the backend is made (the display
// opened), then every set-up; a failure in either stops the build there.
TEST(ShellApp, FacilitiesRunBeforeTheDisplayThenSetUpInOrderAndAFailureStopsTheBuild) {
  struct Case {
    const char* name;
    FailIn second_fails_in;
    std::vector<std::string> log;
    // Null means that the build must succeed; otherwise this is the exact message the build must
    // return.
    const char* error;
  };
  const Case cases[] = {
      {"no failure",
       FailIn::nothing,
       {"first before display", "second before display", "third before display", "backend made",
        "first setup", "second setup", "third setup"},
       nullptr},
      {"set-up fails",
       FailIn::setup,
       {"first before display", "second before display", "third before display", "backend made",
        "first setup", "second setup"},
       "second could not start"},
      {"before the display fails",
       FailIn::before_display,
       {"first before display", "second before display"},
       "second could not start early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    Builder builder;
    builder.facility(std::make_shared<Recorder>(log, "first"))
        .facility(std::make_shared<Recorder>(log, "second", c.second_fails_in))
        .facility(std::make_shared<Recorder>(log, "third"));
    // The backend is passed as a factory here, so its log line shows the moment of creation
    // relative to the hooks. In the third case the factory must not be called at all.
    auto app = detail::build_with_backend(
        builder, info(), [&](const AppInfo&) -> Result<std::unique_ptr<detail::Backend>> {
          log.add("backend made");
          return std::make_unique<FakeBackend>(log);
        });
    // Taken while the application still exists and has not been run, so the expected lists hold no
    // exit or release lines.
    EXPECT_EQ(log.take(), c.log);
    // An assertion rather than an expectation, because reading error() below needs a failed
    // result. It leaves the whole test, so later cases are then skipped.
    ASSERT_EQ(app.has_value(), c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(app.error().message(), c.error);
    }
  }
}

TEST(ShellApp, WindowsEventsAndTheExitSequence) {
  Log log;
  auto backend = std::make_unique<FakeBackend>(log);
  // Ownership moves into the build below; this pointer stays usable only while the application
  // holds the backend.
  FakeBackend* fake = backend.get();
  Builder builder;
  builder.facility(std::make_shared<Recorder>(log, "a"))
      .facility(std::make_shared<Recorder>(log, "b"))
      .on_window_event([&](App&, const WindowEvent& event) {
        if (event.kind() != WindowEventKind::close_requested) return;
        log.add("handler close requested " + event.label());
        // Only "main" refuses to close. The refusal travels back as the false result of
        // on_close_requested, which the set-up step checks.
        if (event.label() == "main") event.prevent_close();
      })
      .setup([&](App& app) -> Result<void> {
        log.add("setup step");
        TRY(app.create_window(options("main")));
        // The refused duplicate leaves no trace in the log: "create main" appears once in the
        // expected list.
        EXPECT_FALSE(app.create_window(options("main"))) << "labels are unique";
        EXPECT_TRUE(app.window("main"));
        EXPECT_FALSE(app.window("other"));
        // A close request goes to the facilities in order, then the handler.
        EXPECT_FALSE(fake->last_window->callbacks.on_close_requested()) << "prevented";
        // From a worker: commands are queued to the main thread, queries wait.
        app.runtime().spawn([app, &log] {
          // The worker holds its own copy of the app handle but only a reference to the log, which
          // is declared before the application and so outlives it.
          Window window = *app.window("main");
          (void)window.show();
          // A query needs an answer from the main thread, so this blocks until the loop serves it;
          // the size is the one the fake backend reports.
          EXPECT_EQ(window.inner_size(), (Size{1200, 800}));
          // Capturing by reference is sound only because the call returns after the lambda has
          // run. The flag prints as 1 when the lambda is on the main thread, giving "waited on
          // main 1", and its place after the second "window show" shows that queued work keeps its
          // order.
          app.run_on_main_and_wait(
              [&] { log.add("waited on main " + std::to_string(app.is_main_thread())); });
          // The code given here, from a worker, is what run() returns on the main thread.
          app.exit(7);
        });
        return {};
      });
  auto built = detail::build_with_backend(builder, info(), std::move(backend));
  ASSERT_TRUE(built);
  // A handle kept beyond the loop, to look at what is left of the application after run() has
  // returned.
  App handle = built->handle();
  std::vector<std::string> run_events;
  int code = built->run([&](App&, RunEvent event) {
    // Whatever is not one of the first three falls through to "reopen", so an unexpected event
    // spoils the comparison instead of passing unseen.
    run_events.push_back(event == RunEvent::ready            ? "ready"
                         : event == RunEvent::exit_requested ? "exit requested"
                         : event == RunEvent::exit           ? "exit"
                                                             : "reopen");
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(run_events, (std::vector<std::string>{"ready", "exit requested", "exit"}));
  // The first "window show" comes from the shell, the second from the worker. Every exit hook runs
  // before the first release, so a facility can still count on the others while it handles exit.
  EXPECT_EQ(
      log.take(),
      (std::vector<std::string>{
          "a before display", "b before display", "a setup", "b setup", "setup step", "create main",
          // Shown only after the hooks, which may put it elsewhere.
          "a window ready main", "b window ready main", "window show", "a close requested",
          "b close requested", "handler close requested main", "window show", "waited on main 1",
          "a exit", "b exit", "a release", "b release"}));
  // The worker runtime is already stopped when run() returns, though a handle is still held.
  EXPECT_TRUE(handle.runtime().is_shut_down());
  EXPECT_FALSE(handle.window("main")) << "windows are released when the loop ends";
}

// Menu entries are reached by identifier, on the main thread; there is one
// tray at most, and it goes when the loop ends (its handlers hold the app).
TEST(ShellApp, TrayEntriesByIdentifier) {
  Log log;
  // Watches the lifetime of the menu handler without extending it.
  std::weak_ptr<int> alive;
  Builder builder;
  builder.setup([&](App& app) -> Result<void> {
    // Taken before there is a tray: the item is only looked up when used. The same object fails
    // with "the tray icon does not exist" now and works once the tray has been created.
    MenuItem quit = app.menu_item("quit");
    auto before = quit.set_label("early");
    EXPECT_FALSE(before);
    if (!before) log.add(before.error().message());
    TrayOptions options;
    options.id = "main";
    auto held = std::make_shared<int>();
    alive = held;
    // The handler's copy of "held" is what keeps the watched object alive after this step ends.
    // Its copy of the app makes a cycle, application to tray to handler to application, which ends
    // only when the tray is dropped.
    options.on_menu_event = [app, held](const std::string&) {};
    TRY(app.create_tray(options));
    // The refusal comes without a second "create tray main" in the log.
    EXPECT_FALSE(app.create_tray(options)) << "one tray";
    (void)quit.set_checked(true);
    app.runtime().spawn([app, quit] {
      EXPECT_TRUE(quit.set_label("from a worker"));
      app.exit(0);
    });
    return {};
  });
  auto built = detail::build_with_backend(builder, info(), std::make_unique<FakeBackend>(log));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->run(nullptr), 0);
  // Checked while "built" is still in scope, so it is the end of the loop, not the destruction of
  // the application, that must have freed the handler.
  EXPECT_TRUE(alive.expired()) << "the tray and its handlers are gone";
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"the tray icon does not exist", "create tray main",
                                      "tray set_item_checked quit 1",
                                      "tray set_item_label quit from a worker"}));
}

TEST(ShellApp, TerminationIsAnOrderlyExitWithStatusZero) {
  Log log;
  auto backend = std::make_unique<FakeBackend>(log);
  FakeBackend* fake = backend.get();
  Builder builder;
  builder.facility(std::make_shared<Recorder>(log, "a")).setup([&](App&) -> Result<void> {
    // Takes the same way out as exit(): the hook, then the release, with 0 as the result of run().
    fake->terminate();
    return {};
  });
  auto built = detail::build_with_backend(builder, info(), std::move(backend));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->run(nullptr), 0);
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"a before display", "a setup", "a exit", "a release"}));
}

// The bus went: said, then an orderly end that is no success.
TEST(ShellApp, ALostSessionBusIsSaidAndEndsTheApplicationUnsuccessfully) {
  Log log;
  auto backend = std::make_unique<FakeBackend>(log);
  FakeBackend* fake = backend.get();
  Builder builder;
  builder.facility(std::make_shared<Recorder>(log, "a")).setup([&](App&) -> Result<void> {
    fake->session_bus_lost("Underlying GIOStream returned 0 bytes on an async read");
    return {};
  });
  auto built = detail::build_with_backend(builder, info(), std::move(backend));
  ASSERT_TRUE(built);
  // Capturing has to start before run(), since the message is written while it executes; reading
  // the captured text below also ends the capture.
  testing::internal::CaptureStderr();
  EXPECT_EQ(built->run(nullptr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "lost the session bus: Underlying GIOStream returned 0 bytes on an async read\n");
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"a before display", "a setup", "a exit", "a release"}));
}

// Facilities read state managed on the builder (the configuration record)
// from their own set-up, before the application exists.
TEST(ShellApp, BuilderStateIsThereForTheFacilitiesSetUp) {
  struct Settings {
    std::string scheme;
  };
  class Reader final : public Facility {
   public:
    Result<void> setup(App& app) override {
      // State is found by its exact type, const included: it was managed as const Settings and is
      // asked for as such. The string is copied so the test can read it after the build.
      seen = app.state<const Settings>().scheme;
      return {};
    }
    std::string seen;
  };
  Log log;
  auto reader = std::make_shared<Reader>();
  Builder builder;
  builder.manage(std::make_shared<const Settings>(Settings{"com.tarvix.desktop"})).facility(reader);
  auto built = detail::build_with_backend(builder, info(), std::make_unique<FakeBackend>(log));
  ASSERT_TRUE(built);
  // run() is never called, so the value can only have been read during the build.
  EXPECT_EQ(reader->seen, "com.tarvix.desktop");
}

// Restart starts the file now at the path it is given, not the running image:
// an update has swapped a new program in there. Exit hooks and releases run
// first, and the arguments go along.
TEST(ShellAppDeathTest, RestartStartsTheSwappedInExecutableAfterTheExitHooks) {
  // In this style the child process runs the test body again from the top, so the preparation
  // below happens in both processes, each in a directory named after its own process id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // earlier tests left worker threads
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarvix-restart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto executable = dir / "tarvix-desktop";
  const auto socket_file = dir / "si.sock";
  const auto write_script = [](const std::filesystem::path& path, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is complete, and no
    // longer open for writing, before it is made executable and started.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  // Exits with 1, so starting the old file could not be mistaken for the 42 of the new one.
  write_script(executable, "echo 'the old program ran' >&2; exit 1\n");
  // Looks for the socket file as soon as it starts and reports "released" if it is gone.
  // Everything goes to stderr because that is the stream a death test matches.
  write_script(dir / "new", "[ -e '" + socket_file.string() +
                                "' ] && s=kept || s=released\n"
                                "echo \"new program: $*; socket $s\" >&2; exit 42\n");

  // Stands for a resource that must be given up before the successor starts: the file appears in
  // set-up and goes in release.
  class Socket final : public Facility {
   public:
    explicit Socket(std::filesystem::path file) : m_file(std::move(file)) {}
    Result<void> setup(App&) override {
      std::ofstream(m_file) << "listening";
      return {};
    }
    void release(App&) override { std::filesystem::remove(m_file); }

   private:
    std::filesystem::path m_file;
  };

  const auto restart = [&] {
    Log log;
    Builder builder;
    builder.facility(std::make_shared<Socket>(socket_file)).setup([&](App& app) -> Result<void> {
      // The update replaces the program on disk while this one runs.
      std::filesystem::rename(dir / "new", executable);
      // The lambda has no return statement, so it depends on restart() never coming back to it.
      app.restart(executable);
    });
    AppInfo with_arguments = info();
    // The first entry is the program's own name and is not among the arguments the script prints;
    // the other two arrive as "--autostart two words".
    with_arguments.arguments = {"tarvix-desktop", "--autostart", "two words"};
    auto built = detail::build_with_backend(builder, std::move(with_arguments),
                                            std::make_unique<FakeBackend>(log));
    // A failed build needs no check of its own: the lambda then returns normally, and the death
    // test fails because the process did not exit.
    if (built) (void)built->run(nullptr);
  };
  EXPECT_EXIT(restart(), testing::ExitedWithCode(42),
              "new program: --autostart two words; socket released");
  std::filesystem::remove_all(dir);
}

TEST(ShellAppDeathTest, ARestartThatCannotStartEndsWith101AndSaysWhy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto restart = [] {
    Log log;
    Builder builder;
    builder.setup([](App& app) -> Result<void> { app.restart("/nonexistent/tarvix-desktop"); });
    auto built = detail::build_with_backend(builder, info(), std::make_unique<FakeBackend>(log));
    if (built) (void)built->run(nullptr);
  };
  // The message is made of the path and the system's text for a missing file. A code of its own
  // sets this failure apart from the 0 and 1 of an ordinary end.
  EXPECT_EXIT(restart(), testing::ExitedWithCode(101),
              "could not restart /nonexistent/tarvix-desktop: No such file or directory");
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
  // try_state() answers null for a type that was never managed, whereas state() ends the process,
  // as the last check shows.
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  app.manage(std::make_shared<Counter>(Counter{41}));
  // state() gives access to the shared object itself, not a copy: 41 becomes 42 and the next
  // lookup sees it.
  app.state<Counter>().value += 1;
  EXPECT_EQ(app.try_state<Counter>()->value, 42);
  app.manage(std::make_shared<const std::string>("read-only"));
  EXPECT_EQ(app.state<const std::string>(), "read-only");
  // The call dies in a child process, so the test itself goes on. The pattern is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(app.state<double>(), "state\\(\\) called before manage\\(\\)");
}

}  // namespace
}  // namespace tarvix::shell
