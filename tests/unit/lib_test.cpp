/*
 * Checks the start-up flag, the main window's options and marker script, showing that window from
 * different threads, and the limit on log lines for dropped page calls. Most tests call a function
 * directly and compare its result with a literal. The window test runs an app over a scripted
 * backend that records requests in a log, so the order of events is what it compares. The log
 * limit takes its time as an argument, so minutes pass without waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_backend.hpp"
#include "lib/main_window.hpp"
#include "lib/page_calls.hpp"
#include "lib/run.hpp"
#include "shell/runtime.hpp"

namespace tarvix {
namespace {

TEST(AutostartFlag, OnlyAnExactArgumentCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool expected;
  };
  // The whole argument must match, case included, at any position, even that of the program name.
  // The NUL case passes its length, 11 + 1 + 1 = 13, because a comparison that stopped at the NUL
  // would see the bare flag and accept it.
  const Case cases[] = {
      {"no arguments", {"tarvix-desktop"}, false},
      {"exact", {"tarvix-desktop", "--autostart"}, true},
      {"among others", {"tarvix-desktop", "--verbose", "--autostart", "x"}, true},
      {"twice", {"tarvix-desktop", "--autostart", "--autostart"}, true},
      {"as the program name", {"--autostart"}, true},
      {"prefix only", {"tarvix-desktop", "--autostart=yes"}, false},
      {"with a suffix", {"tarvix-desktop", "--autostarted"}, false},
      {"shorter", {"tarvix-desktop", "--autostar"}, false},
      {"upper case", {"tarvix-desktop", "--AUTOSTART"}, false},
      {"mixed case", {"tarvix-desktop", "--Autostart"}, false},
      {"one dash", {"tarvix-desktop", "-autostart"}, false},
      {"value of another option", {"tarvix-desktop", "--mode=--autostart"}, false},
      {"with a space", {"tarvix-desktop", "--autostart "}, false},
      {"with a NUL after", {"tarvix-desktop", std::string("--autostart\0x", 13)}, false},
      {"empty arguments", {"", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_autostart_flag(c.arguments), c.expected);
  }
}

TEST(MainWindow, Options) {
  auto start = base::Url::parse("https://app.tarvix.com/");
  ASSERT_TRUE(start);
  // Visibility is the only option that depends on how the program was started; a start at login
  // keeps the window hidden.
  for (bool login_start : {false, true}) {
    SCOPED_TRACE(login_start);
    shell::WindowOptions options = main_window_options(*start, login_start);
    EXPECT_EQ(options.label, "main");
    EXPECT_EQ(options.title, "Tarvix");
    EXPECT_EQ(options.start_url.href(), "https://app.tarvix.com/");
    EXPECT_EQ(options.inner_size, (shell::Size{1200, 800}));
    EXPECT_EQ(options.min_inner_size, (shell::Size{380, 560}));
    EXPECT_FALSE(options.position) << "no position: centred on first use";
    EXPECT_EQ(options.visible, !login_start);
    EXPECT_TRUE(options.resizable);
    EXPECT_TRUE(options.decorated);
  }
}

TEST(MainWindow, MarkerScriptIsTheExactText) {
  // defineProperty makes the property read-only by default and freeze does the same for the object
  // in it, so page scripts can't alter the version.
  EXPECT_EQ(k_marker_script,
            "Object.defineProperty(window, 'tarvixDesktop', "
            "{ value: Object.freeze({ version: '0.0.1' }) })");
  EXPECT_EQ(k_marker_script.size(), 94u);
}

// show_main over the scripted backend: the three requests in order, queued to
// the main thread when called from a worker, and nothing at all without a
// main window.
TEST(MainWindow, ShowMainShowsUnminimizesAndFocusesFromAnyThread) {
  test::Log log;
  shell::Builder builder;
  builder.setup([&](shell::App& app) -> Result<void> {
    // With no window yet this must do nothing, so the log has to begin with the line below.
    show_main(app);
    log.add("no window yet");
    // login_start creates the window hidden, so the first "window show" can only come from
    // show_main.
    TRY(app.create_window(main_window_options(*base::Url::parse("https://app.tarvix.com/"),
                                              /*login_start=*/true)));
    show_main(app);
    // app is captured by value because the worker may outlive the setup call. log can be a
    // reference, since run() returns only after the worker's last task calls exit.
    app.runtime().spawn([app, &log] {
      show_main(app);
      // Queued after show_main's own requests, so "worker done" comes last only if those were
      // queued in order.
      app.run_on_main([app, &log] {
        log.add("worker done");
        app.exit(0);
      });
    });
    return {};
  });
  shell::AppInfo info;
  info.identifier = "com.tarvix.desktop";
  auto built = shell::detail::build_with_backend(builder, std::move(info),
                                                 std::make_unique<test::FakeBackend>(log));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->run(nullptr), 0);
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"no window yet", "create main", "window show",
                                      "window unminimize", "window focus", "window show",
                                      "window unminimize", "window focus", "worker done"}));
}

// A flood of posts with a wrong key writes a few lines, then at most one line
// a minute, which counts the rest.
TEST(DroppedCallLines, AFloodIsCountedNotWritten) {
  using Clock = DroppedCallLines::Clock;
  using namespace std::chrono_literals;
  DroppedCallLines lines;
  // The starting point is arbitrary; only the distances between times matter.
  const Clock::time_point start;
  std::vector<std::string> written;
  const auto drop = [&](int n, Clock::time_point at) {
    if (auto line = lines.line_for("dropped " + std::to_string(n), at)) written.push_back(*line);
  };
  // All 100,000 calls fall within 0.1 s, so the first five are written and 99,995 are held back.
  for (int n = 1; n <= 100000; ++n) drop(n, start + std::chrono::microseconds(n));
  // More than a minute after the fifth line, so a line is due: 100001 - 5 = 99996 calls, this one
  // included.
  drop(100001, start + 61s);
  // One second after that line, so it is only counted. The call at 200 s then reports 2, itself
  // and this one.
  drop(100002, start + 62s);
  drop(100003, start + 200s);
  EXPECT_EQ(written, (std::vector<std::string>{
                         "dropped 1",
                         "dropped 2",
                         "dropped 3",
                         "dropped 4",
                         "dropped 5",
                         "99996 more page calls with a wrong key were dropped; the last: dropped "
                         "100001",
                         "2 more page calls with a wrong key were dropped; the last: dropped "
                         "100003",
                     }));
}

}  // namespace
}  // namespace tarvix
