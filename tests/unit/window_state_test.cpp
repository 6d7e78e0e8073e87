// Window state memory: the file format, the monitor rule, and the store over
// the scripted backend (restore, first capture, events, saves).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/window_state.hpp"
#include "fake_backend.hpp"
#include "shell/runtime.hpp"
#include "update_support.hpp"

namespace tarvix::desktop {

// Feeds window-state text through the parser and writer, checks the corner rule for monitors, then
// runs a whole application on a fake backend to watch the store restore, follow and save one
// window. In the store tests, a record goes into a temporary config directory, run() builds the
// application around a fresh store, and a script plays window events. The results are read from
// three places: the log of backend calls, the store's record in memory, and the file on disk.
// Timing matters throughout, because the exit inside run() captures the window once more and
// saves. A test that wants the state before that capture copies it inside its script.
void PrintTo(const SavedWindowState& s, std::ostream* out) {
  *out << s.width << "x" << s.height << " at " << s.x << "," << s.y << " (before " << s.prev_x
       << "," << s.prev_y << ")" << (s.maximized ? " maximized" : "")
       << (s.visible ? "" : " hidden") << (s.decorated ? "" : " undecorated")
       << (s.fullscreen ? " full screen" : "");
}

namespace {

using shell::Position;
using shell::Size;
using shell::WindowEventKind;

// The file as the shell writes it, with made-up values.
constexpr std::string_view k_example = R"({
  "main": {
    "width": 1280,
    "height": 800,
    "x": 240,
    "y": 120,
    "prev_x": 200,
    "prev_y": 100,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})";
// Positional: width, height, x, y, prev_x, prev_y, then maximized, visible, decorated, fullscreen.
// The numbers differ from one another, so two swapped fields cannot cancel out. The values must
// match k_example, since tests use the pair as text and record of the same state.
constexpr SavedWindowState k_example_main{1280, 800, 240, 120, 200, 100, false, true, true, false};

// A record with every field away from its default.
std::string record_text(std::string_view label, const SavedWindowState& s) {
  // std::to_string would turn a bool into 0 or 1, which the parser refuses where it expects a
  // boolean.
  const auto b = [](bool on) { return on ? "true" : "false"; };
  // The label goes in unescaped, so pass one without quotes or backslashes. The text is a single
  // line, unlike what the writer makes, so it serves as input and not as expected file content.
  return "{\"" + std::string(label) + "\": {\"width\": " + std::to_string(s.width) +
         ", \"height\": " + std::to_string(s.height) + ", \"x\": " + std::to_string(s.x) +
         ", \"y\": " + std::to_string(s.y) + ", \"prev_x\": " + std::to_string(s.prev_x) +
         ", \"prev_y\": " + std::to_string(s.prev_y) + ", \"maximized\": " + b(s.maximized) +
         ", \"visible\": " + b(s.visible) + ", \"decorated\": " + b(s.decorated) +
         ", \"fullscreen\": " + b(s.fullscreen) + "}}";
}

// Compares whole strings, so a change of indentation, member order or final newline fails here
// even where the JSON would mean the same.
TEST(WindowStateFile, WrittenByteForByte) {
  EXPECT_EQ(render_window_states({}), "{}");
  EXPECT_EQ(render_window_states({{"main", k_example_main}}), k_example);
  // "main" is an empty record and shows the defaults: zeros, not maximized, not full screen, but
  // visible and decorated. "other" takes the numbers to the ends of their ranges, 4294967295 for
  // the unsigned width and -2147483648 to 2147483647 for the signed place.
  const std::string two = render_window_states(
      {{"main", {}},
       {"other", {4294967295u, 1, -2147483648, 2147483647, -1, 0, true, false, false, true}}});
  EXPECT_EQ(two, R"({
  "main": {
    "width": 0,
    "height": 0,
    "x": 0,
    "y": 0,
    "prev_x": 0,
    "prev_y": 0,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  },
  "other": {
    "width": 4294967295,
    "height": 1,
    "x": -2147483648,
    "y": 2147483647,
    "prev_x": -1,
    "prev_y": 0,
    "maximized": true,
    "visible": false,
    "decorated": false,
    "fullscreen": true
  }
})");
  // Reading the text and writing it again must give the same bytes, which would catch an extreme
  // value clipped or wrapped on the way in.
  auto read_back = parse_window_states(two);
  ASSERT_TRUE(read_back);
  EXPECT_EQ(render_window_states(*read_back), two);
}

// One flaw refuses the whole text: the expected result is either the full set of records or an
// error, with no partial set. Unknown members inside a record are the tolerated exception.
TEST(WindowStateFile, Read) {
  const std::string array_form =
      R"({"main": [1280, 800, 240, 120, 200, 100, false, true, true, false]})";
  const std::string with_unknown =
      R"({"main": {"zoom": {"a": [1, {"b": null}]}, "width": 1280, "height": 800, "x": 240,)"
      R"( "y": 120, "prev_x": 200, "prev_y": 100, "maximized": false, "visible": true,)"
      R"( "decorated": true, "fullscreen": false, "tabs": 3}})";
  const std::string limits = record_text(
      "main",
      {4294967295u, 0, -2147483648, 2147483647, -2147483648, 2147483647, true, false, false, true});
  // Changes the first match only, in its own copy of the text. In the example the first "1280" is
  // the width and the first "240" is x. The searched text has to be present: otherwise find gives
  // npos and replace throws std::out_of_range.
  const auto replace = [](std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string example(k_example);
  // The brackets balance, so this is well-formed JSON that still holds no record. The "nested
  // endlessly" case opens 200000 and closes none; a parser that recursed once per bracket without
  // a limit could run out of stack there.
  const std::string deep = "{\"main\": " + std::string(100, '[') + std::string(100, ']') + "}";

  struct Case {
    const char* name;
    std::string text;
    std::optional<WindowStates> expected;  // none: refused
  };
  // The range cases sit one step outside the limits: 4294967296 for the width, 2147483648 and
  // -2147483649 for x. For the duplicate label, substr(1) drops the example's opening brace, so
  // its "main" lands in the same object as the empty one put before it.
  const Case cases[] = {
      {"as written", example, WindowStates{{"main", k_example_main}}},
      {"empty object", "{}", WindowStates{}},
      {"array form", array_form, WindowStates{{"main", k_example_main}}},
      {"unknown members ignored", with_unknown, WindowStates{{"main", k_example_main}}},
      {"a label whose value is no record", R"({"notes": "not a record"})", std::nullopt},
      {"widest values", limits,
       WindowStates{{"main",
                     {4294967295u, 0, -2147483648, 2147483647, -2147483648, 2147483647, true, false,
                      false, true}}}},
      {"empty text", "", std::nullopt},
      {"corrupt", "\x01garbage{", std::nullopt},
      {"truncated", example.substr(0, example.size() / 2), std::nullopt},
      {"truncated at the end", example.substr(0, example.size() - 1), std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"record of another kind", R"({"main": "1280x800"})", std::nullopt},
      {"missing member", replace(example, "\"fullscreen\": false", "\"fullscreen_\": false"),
       std::nullopt},
      {"array of nine", R"({"main": [1280, 800, 240, 120, 200, 100, false, true, true]})",
       std::nullopt},
      {"array of eleven",
       R"({"main": [1280, 800, 240, 120, 200, 100, false, true, true, false, 0]})", std::nullopt},
      {"width below zero", replace(example, "1280", "-1"), std::nullopt},
      {"width past 32 bits", replace(example, "1280", "4294967296"), std::nullopt},
      {"x past 32 bits", replace(example, "240", "2147483648"), std::nullopt},
      {"x below 32 bits", replace(example, "240", "-2147483649"), std::nullopt},
      {"beyond 64 bits", replace(example, "240", "99999999999999999999999"), std::nullopt},
      {"fraction", replace(example, "1280", "1280.5"), std::nullopt},
      {"exponent", replace(example, "1280", "1.28e3"), std::nullopt},
      {"number as text", replace(example, "1280", "\"1280\""), std::nullopt},
      {"boolean as number", replace(example, "\"maximized\": false", "\"maximized\": 0"),
       std::nullopt},
      {"null", replace(example, "240", "null"), std::nullopt},
      {"duplicate label", "{\"main\": {}, " + example.substr(1), std::nullopt},
      {"duplicate member", replace(example, "\"x\": 240", "\"x\": 240, \"x\": 241"), std::nullopt},
      {"nested deep", deep, std::nullopt},
      {"nested endlessly", "{\"main\": " + std::string(200000, '['), std::nullopt},
      {"two documents", example + example, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_window_states(c.text);
    // A refused case must not reach the dereferences below, hence the continue.
    if (!c.expected) {
      EXPECT_FALSE(read);
      continue;
    }
    // A failed ASSERT leaves the test function, so the cases after it do not run; the EXPECT
    // checks let the loop go on.
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, *c.expected);
  }
}

// A rectangle counts as on a monitor when one of its four corners is, with the monitor's left and
// top edges included and its right and bottom edges excluded. The left monitor thus covers x 0 to
// 1919 and y 0 to 1079, the right one x 1920 to 3199 and y -200 to 823.
TEST(WindowStateMonitors, ASavedRectangleTouchesAMonitorByACorner) {
  const shell::Monitor left{.name = "left", .position = {0, 0}, .size = {1920, 1080}};
  const shell::Monitor right{.name = "right", .position = {1920, -200}, .size = {1280, 1024}};
  struct Case {
    const char* name;
    SavedWindowState state;
    bool on_left;
    bool on_right;
  };
  // Sets the place and size and leaves the rest at the defaults. Places are signed because a
  // monitor may lie left of or above the origin.
  const auto at = [](std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    SavedWindowState state;
    state.x = x;
    state.y = y;
    state.width = width;
    state.height = height;
    return state;
  };
  // The far corner is x + width, not one less: -800 + 800 = 0 touches the left monitor, -801 + 800
  // = -1 does not. The rectangle at -10,-10 covers the left monitor entirely yet has no corner
  // there; its top-right corner, 1930,-10, falls on the right one. In the "past 32 bits" case the
  // far corner is 6442450942, beyond what either 32-bit type holds.
  const Case cases[] = {
      {"inside", at(100, 100, 800, 600), true, false},
      {"top-left corner on the left edge", at(0, 0, 800, 600), true, false},
      {"only the bottom-right corner on", at(-700, -500, 800, 600), true, false},
      {"only the top-right corner on", at(-700, 900, 800, 600), true, false},
      {"right edge touching the monitor's left edge", at(-800, 100, 800, 600), true, false},
      {"left edge on the monitor's right edge", at(1920, 100, 800, 600), false, true},
      {"bottom edge on the monitor's top", at(100, -600, 800, 600), true, false},
      {"one pixel short of the left edge", at(-801, 100, 800, 600), false, false},
      {"below the monitor", at(100, 1080, 800, 600), false, false},
      {"across two monitors", at(1500, 100, 800, 600), true, true},
      {"over the whole monitor, no corner on it", at(-10, -10, 1940, 1100), false, true},
      {"far away", at(100000, 100000, 800, 600), false, false},
      {"past 32 bits", at(2147483647, 2147483647, 4294967295u, 4294967295u), false, false},
      {"negative place on the right monitor", at(2000, -150, 100, 100), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(touches_monitor(c.state, left), c.on_left);
    EXPECT_EQ(touches_monitor(c.state, right), c.on_right);
  }
}

// ---- the store over the scripted backend ----

class WindowStateStoreTest : public testing::Test {
 protected:
  // The variable belongs to the whole process, so each test sets it again for its own temporary
  // directory. It has to be set before run(), where the store reads its file.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", m_home.path().c_str(), 1); }

  // The last part must equal the identifier that run() gives the application, or the tests would
  // write and read a different file from the store's.
  std::filesystem::path dir() const { return m_home.path() / "com.tarvix.desktop"; }
  std::filesystem::path file() const { return dir() / k_window_state_file; }
  void write(std::string_view text) {
    std::filesystem::create_directories(dir());
    test::write_file(file(), text);
  }
  std::string written() const { return test::read_file(file()); }

  // The application with the store, making the window "main" in its set-up
  // step; `script` runs next, then the application exits (the exit hooks save).
  struct Options {
    // Becomes the window's own visible option; with false, no "window show" is expected in the
    // log.
    bool visible = true;
    // Called before the window exists, so it is the place to change how the backend or a new
    // window behaves during the restore. A script is too late for that.
    std::function<void(test::FakeBackend&)> prepare = {};
    bool script_exits = false;  // the script calls app.exit itself, later
    // The test of delayed saving shortens this; the others get their file from the save at exit or
    // from an explicit save.
    std::chrono::milliseconds save_delay = k_window_state_save_delay;
  };
  // Returns only after the application has ended, so the file and the captured variables are
  // settled by then. The ASSERT in here leaves just this helper, not the test that called it.
  void run(const std::function<void(shell::App&, test::FakeWindow&)>& script, Options options) {
    auto backend = std::make_unique<test::FakeBackend>(log);
    // Ownership of the backend moves away further down; this pointer keeps it reachable for the
    // set-up step.
    test::FakeBackend* fake = backend.get();
    if (options.prepare) options.prepare(*fake);
    // A new store for each run knows nothing but what the file holds, as after a real restart.
    // Keeping it in the fixture lets a test ask for records once the application is gone.
    store = std::make_shared<WindowStateStore>(k_remembered_window_state, options.save_delay);
    shell::Builder builder;
    builder.facility(store).setup([&](shell::App& app) -> Result<void> {
      shell::WindowOptions window;
      window.label = "main";
      window.start_url = *base::Url::parse("https://app.tarvix.com/");
      window.visible = options.visible;
      TRY(app.create_window(std::move(window)));
      // last_window is read after create_window has succeeded, and the restore is already over
      // when the script gets the window.
      if (script) script(app, *fake->last_window);
      if (!options.script_exits) app.exit(0);
      return {};
    });
    shell::AppInfo info;
    info.identifier = "com.tarvix.desktop";
    auto built = shell::detail::build_with_backend(builder, std::move(info), std::move(backend));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->run(nullptr), 0);
  }
  // A separate overload in place of a default argument: Options has member initializers, and those
  // cannot be used in a default argument while the enclosing class is still incomplete. Inside a
  // function body they can.
  void run(const std::function<void(shell::App&, test::FakeWindow&)>& script = {}) {
    run(script, {});
  }

  // Shared by successive runs in one test; the loops rely on take() emptying it between cases.
  test::Log log;
  std::shared_ptr<WindowStateStore> store;

 private:
  test::TempDir m_home;
};

// Each aspect in its turn, before the window first shows: the frame, the
// place, the size, then maximized and full screen over them.
TEST_F(WindowStateStoreTest, RestoresInOrderBeforeTheWindowShows) {
  // `saved` goes into the file, and `calls` is what the log must hold after "create main".
  struct Case {
    const char* name;
    SavedWindowState saved;
    std::vector<std::string> calls;
  };
  // A maximized record is placed by prev_x and prev_y: with x,y at 0,0 and the earlier place at
  // 200,100, the request is 200,100, so leaving maximized leads back there. Full screen is
  // requested on or off each time, whereas maximized is requested only when it was saved as true.
  // In the third case x is 5000, no corner meets a monitor, and the position request is left out.
  const Case cases[] = {
      {"normal, undecorated, full screen",
       {1280, 800, 240, 120, 200, 100, false, true, false, true},
       {"window set_decorated off", "window set_outer_position 240,120",
        "window set_inner_size 1280x800", "window set_fullscreen on", "window show"}},
      {"maximized: the earlier normal place and size, then maximized",
       {1280, 800, 0, 0, 200, 100, true, true, true, false},
       {"window set_decorated on", "window set_outer_position 200,100",
        "window set_inner_size 1280x800", "window set_maximized on", "window set_fullscreen off",
        "window show"}},
      {"on no monitor: the size, and the system places it",
       {1280, 800, 5000, 120, 200, 100, false, true, true, false},
       {"window set_decorated on", "window set_inner_size 1280x800", "window set_fullscreen off",
        "window show"}},
      {"hidden when saved: visibility is not restored",
       {1280, 800, 240, 120, 200, 100, false, false, true, false},
       {"window set_decorated on", "window set_outer_position 240,120",
        "window set_inner_size 1280x800", "window set_fullscreen off", "window show"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(record_text("main", c.saved));
    run();
    auto calls = log.take();
    ASSERT_FALSE(calls.empty());
    // Creation is checked apart, so the expected lists hold just the restore and the first show.
    EXPECT_EQ(calls.front(), "create main");
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()), c.calls);
  }
}

TEST_F(WindowStateStoreTest, AFailedRequestEndsTheRestore) {
  write(k_example);
  // The failure is planted through prepare_window because the restore is finished before a script
  // could plant it. The failed call still appears in the log; the size and full screen requests
  // that would follow do not, yet the window shows and the run ends with 0.
  run({}, {.prepare = [](test::FakeBackend& fake) {
        fake.prepare_window = [](test::FakeWindow& w) { w.failing = {"set_outer_position"}; };
      }});
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"create main", "window set_decorated on",
                                      "window set_outer_position 240,120", "window show"}));
}

// First run, and a record with nothing in it: the window stays where it was
// made, is recorded as it is, and the save writes that one record.
TEST_F(WindowStateStoreTest, WithNothingSavedTheWindowIsRecordedAsItIs) {
  // This parses without error, yet it must count as nothing saved: restoring it literally would
  // ask for a window of 0x0.
  const std::string defaults = record_text("main", SavedWindowState{});
  // The empty string stands for having no file at all, not for an empty file.
  for (const std::string& before : {std::string(), defaults, std::string("not json")}) {
    SCOPED_TRACE(before.empty() ? "no file" : before);
    // The previous round's exit saved a record, which would otherwise be restored in this one.
    std::filesystem::remove_all(dir());
    if (!before.empty()) write(before);
    run({}, {.visible = false, .prepare = [](test::FakeBackend& fake) {
               fake.prepare_window = [](test::FakeWindow& w) {
                 w.maximized = true;  // made so; the size is still the one it has
                 w.decorated = false;
               };
             }});
    EXPECT_EQ(log.take(), (std::vector<std::string>{"create main"})) << "nothing moved or shown";
    // x and y take the window's place, 3,4, while prev_x and prev_y stay 0: a first capture where
    // positions are available fills in no earlier place.
    EXPECT_EQ(written(),
              render_window_states({{"main", {1200, 800, 3, 4, 0, 0, true, true, false, false}}}));
  }
}

// Each counted move passes the old place on to prev_x and prev_y. From 240,120 the move to 300,150
// makes 240,120 the earlier place; the minimized moves are skipped; the move to 310,160 then makes
// it 300,150. The capture at exit finds the same place and shifts nothing.
TEST_F(WindowStateStoreTest, MovesAndResizesAreFollowed) {
  write(k_example);
  run([](shell::App&, test::FakeWindow& w) {
    w.emit(WindowEventKind::moved, Position{300, 150});
    w.emit(WindowEventKind::resized, Size{1000, 700});
    // Iconified: neither counts.
    w.minimized = true;
    w.emit(WindowEventKind::moved, Position{-32000, -32000});
    w.emit(WindowEventKind::resized, Size{160, 30});
    // A failed question counts as not minimized.
    w.failing = {"is_minimized"};
    w.emit(WindowEventKind::moved, Position{310, 160});
    // Events of other kinds, and without their payload, change nothing.
    w.emit(WindowEventKind::moved);
    w.emit(WindowEventKind::focused);
    // Leave the window as the events said, for the capture at exit.
    w.failing = {};
    w.minimized = false;
    w.position = {310, 160};
    w.size = {1000, 700};
  });
  EXPECT_EQ(*store->saved("main"),
            (SavedWindowState{1000, 700, 310, 160, 300, 150, false, true, true, false}));
}

// prev_x and prev_y keep a maximized window's normal place: a window
// manager moves a window it maximizes in more than one step, and a window
// restored maximized appears at its maximized place.
TEST_F(WindowStateStoreTest, AMaximizedWindowsMovesKeepItsNormalPlace) {
  write(k_example);
  // Copied inside the script, since the capture at exit would replace the place with the fake
  // window's own.
  std::optional<SavedWindowState> seen;
  run([&](shell::App&, test::FakeWindow& w) {
    w.emit(WindowEventKind::moved, Position{300, 150});
    w.maximized = true;
    // The first move after maximizing hands 300,150 to prev_x and prev_y. The second must not hand
    // on 299,149, which was only a step on the way to 0,0.
    w.emit(WindowEventKind::moved, Position{299, 149});  // the frame loses its border
    w.emit(WindowEventKind::moved, Position{0, 0});
    seen = store->saved("main");
  });
  // maximized is still false here: a move updates the places, and the flag waits for a capture.
  EXPECT_EQ(*seen, (SavedWindowState{1280, 800, 0, 0, 300, 150, false, true, true, false}));

  // Now the file itself says maximized. The restore asks for 200,100, then the window reports 0,0,
  // and the earlier place has to survive that report.
  write(record_text("main", {1280, 800, 0, 0, 200, 100, true, true, true, false}));
  run([&](shell::App&, test::FakeWindow& w) {
    w.emit(WindowEventKind::moved, Position{0, 0});
    seen = store->saved("main");
  });
  EXPECT_EQ(*seen, (SavedWindowState{1280, 800, 0, 0, 200, 100, true, true, true, false}));
}

// For an ordinary framed window the maximized size is ignored, because width and height must keep
// the normal size to return to. Without a frame, or with a fixed size, the reported size is taken
// even while maximized.
TEST_F(WindowStateStoreTest, AMaximizedWindowsResizeIsItsOwnOnlyWithoutFrameOrFixedSize) {
  struct Case {
    const char* name;
    bool decorated;
    bool resizable;
    bool recorded;
  };
  const Case cases[] = {
      {"decorated and resizable", true, true, false},
      {"undecorated", false, true, true},
      {"fixed size", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(k_example);
    std::optional<SavedWindowState> seen;
    run([&](shell::App&, test::FakeWindow& w) {
      w.maximized = true;
      w.decorated = c.decorated;
      w.resizable = c.resizable;
      w.emit(WindowEventKind::resized, Size{1920, 1050});
      seen = store->saved("main");
    });
    ASSERT_TRUE(seen);
    // The event carries 1920x1050 and the file 1280x800, so the number tells which of the two was
    // kept.
    EXPECT_EQ(seen->width, c.recorded ? 1920u : 1280u);
    EXPECT_EQ(seen->height, c.recorded ? 1050u : 800u);
  }
  // A zero size is recorded too.
  write(k_example);
  std::optional<SavedWindowState> seen;
  run([&](shell::App&, test::FakeWindow& w) {
    w.emit(WindowEventKind::resized, Size{0, 0});
    seen = store->saved("main");
  });
  EXPECT_EQ(seen->width, 0u);
}

// While a restore runs, the window's moves and resizes are its doing, not
// the user's; after it, they count again. (Without the guard the listener
// would wait for the cache lock that the restore holds: this test hangs.)
// GTK reports the restored place and size only later, from an idle callback,
// once the guard is gone: those reports must not shift prev_x and prev_y
// either, or every start would lose the place a maximized window goes back to.
TEST_F(WindowStateStoreTest, TheRestoringGuardKeepsARestoresOwnEventsOut) {
  write(k_example);
  std::optional<SavedWindowState> after_restore;
  std::optional<SavedWindowState> after_late_reports;
  std::optional<SavedWindowState> after_move;
  run([&](shell::App& app, test::FakeWindow& w) {
    // The events are sent from inside the setter calls, while the restore is still running. Their
    // values, 7,7 and 640x480, differ from the record, so one that slipped through would show.
    w.during_call = [&w](const std::string& call) {
      if (call == "set_outer_position") w.emit(WindowEventKind::moved, Position{7, 7});
      if (call == "set_inner_size") w.emit(WindowEventKind::resized, Size{640, 480});
    };
    // A second restore on top of the one done at creation, started by hand so that the hook is
    // already in place.
    EXPECT_TRUE(store->restore_window_state(app, *app.window("main"), k_remembered_window_state));
    after_restore = store->saved("main");
    // Removed before the later events, which stand for reports that arrive after the restore.
    w.during_call = nullptr;
    // Reports the place already on record. Taking it as a move would copy 240,120 into prev_x and
    // prev_y and lose 200,100.
    w.emit(WindowEventKind::moved, Position{k_example_main.x, k_example_main.y});
    w.emit(WindowEventKind::resized,
           Size{static_cast<int>(k_example_main.width), static_cast<int>(k_example_main.height)});
    after_late_reports = store->saved("main");
    // The same place that was ignored during the restore now counts, which shows that the guard
    // has been lifted.
    w.emit(WindowEventKind::moved, Position{7, 7});
    after_move = store->saved("main");
  });
  EXPECT_EQ(*after_restore, k_example_main);
  EXPECT_EQ(*after_late_reports, k_example_main);
  EXPECT_EQ(after_move->x, 7);
  EXPECT_EQ(after_move->prev_x, k_example_main.x);
}

// The fields are changed without any event, so the new values can come only from the capture made
// on the close request. That capture sets x and y but leaves prev_x and prev_y at 200,100, where a
// move event would have shifted them to 240,120.
TEST_F(WindowStateStoreTest, ACloseRequestRefreshesTheRecord) {
  write(k_example);
  std::optional<SavedWindowState> seen;
  run([&](shell::App&, test::FakeWindow& w) {
    w.size = {900, 600};
    w.position = {50, 60};
    w.fullscreen = true;
    (void)w.callbacks.on_close_requested();
    seen = store->saved("main");
  });
  EXPECT_EQ(*seen, (SavedWindowState{900, 600, 50, 60, 200, 100, false, true, true, true}));
}

// Every record is written, those of windows that are not open too; a failed
// capture writes nothing; the directory is made with its parents.
TEST_F(WindowStateStoreTest, Saves) {
  // "other" has no window in this run and arrives in array form; it must come out again as an
  // object with the same values.
  const SavedWindowState other{640, 480, 1, 2, 3, 4, false, true, true, false};
  write("{\"other\": [640, 480, 1, 2, 3, 4, false, true, true, false], " +
        std::string(k_example).substr(1));
  run([](shell::App&, test::FakeWindow& w) {
    // The window is maximized as well, so the capture at exit keeps the recorded 1280x800 and
    // takes only the flag. A first capture with nothing saved does take the size of a maximized
    // window.
    w.size = {1000, 700};
    w.maximized = true;
  });
  EXPECT_EQ(written(), render_window_states(
                           {{"main", {1280, 800, 240, 120, 200, 100, true, true, true, false}},
                            {"other", other}}));

  const std::string before = written();
  Result<void> saved;
  run([&](shell::App& app, test::FakeWindow& w) {
    // Stays set until the run ends, so the explicit save and the one at exit both fail to capture.
    w.failing = {"is_fullscreen"};
    saved = save_all_window_states(app, k_remembered_window_state);
  });
  EXPECT_FALSE(saved);
  EXPECT_EQ(written(), before) << "nothing written, at quit or at exit";

  // From a worker thread the save runs on the main thread.
  std::filesystem::remove_all(dir());
  ::setenv("XDG_CONFIG_HOME", (dir().parent_path() / "a" / "b").c_str(), 1);
  // The application must stay alive until the worker has saved, so the worker is the one that ends
  // it.
  run(
      [&](shell::App& app, test::FakeWindow&) {
        // `app` is copied because the script returns while the worker may still be running.
        // `saved` can be a reference: it lives in the test body, which waits in run() until the
        // exit.
        app.runtime().spawn([app, &saved] {
          saved = save_all_window_states(app, k_remembered_window_state);
          app.exit(0);
        });
      },
      {.script_exits = true});
  EXPECT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir().parent_path() / "a" / "b" / "com.tarvix.desktop" /
                                      k_window_state_file));
}

// Tried at quit and again at exit; the error stream hears of it once a run.
TEST_F(WindowStateStoreTest, ASaveThatCannotWriteSaysWhyOnceARun) {
  test::write_file(dir(), "a file where the directory would be");
  Result<void> saved;
  testing::internal::CaptureStderr();
  run([&](shell::App& app, test::FakeWindow&) {
    saved = save_all_window_states(app, k_remembered_window_state);
  });
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().call(), "mkdir");
  EXPECT_EQ(said, std::string(k_save_failed) + dir().string() + ": Not a directory\n");
  EXPECT_EQ(test::read_file(dir()), "a file where the directory would be");
}

// Where windows cannot be placed (Wayland), a position is neither read nor
// set nor followed; the size and maximized still are.
TEST_F(WindowStateStoreTest, WithoutWindowPositionsOnlySizeAndStateAreKept) {
  write(record_text("main", {1280, 800, 240, 120, 200, 100, true, true, true, false}));
  run(
      [](shell::App&, test::FakeWindow& w) {
        // The restore had just maximized it. Clearing this first lets the resize below count as
        // the normal size.
        w.maximized = false;  // the user puts it back to its normal size, and moves it
        w.size = {1000, 700};
        w.emit(WindowEventKind::resized, w.size);
        w.emit(WindowEventKind::moved, Position{0, 0});
      },
      {.prepare = [](test::FakeBackend& fake) { fake.can_position = false; }});
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"create main", "window set_decorated on",
                                      "window set_inner_size 1280x800", "window set_maximized on",
                                      "window set_fullscreen off", "window show"}));
  // The places from the file, 240,120 and 200,100, pass through unchanged, so a later start on a
  // system that can place windows still has them.
  EXPECT_EQ(*store->saved("main"),
            (SavedWindowState{1000, 700, 240, 120, 200, 100, false, true, true, false}));

  // A first run there records the place the window first has, the middle of
  // the screen, not (0, 0): that would pin the next start on X11 to a corner.
  std::filesystem::remove_all(dir());
  run({}, {.prepare = [](test::FakeBackend& fake) { fake.can_position = false; }});
  // Centring 1200x800 on a 1920x1080 screen gives (1920 - 1200) / 2 = 360 and (1080 - 800) / 2 =
  // 140. The earlier place gets the same values, unlike a first run with positions, where it stays
  // 0,0.
  EXPECT_EQ(*store->saved("main"),
            (SavedWindowState{1200, 800, 360, 140, 360, 140, false, true, true, false}));
}

// The session may end by taking the display away, and then no exit hook
// runs: a moment after each change the file is written, with no exit.
TEST_F(WindowStateStoreTest, AChangeIsWrittenSoonWithoutAnExit) {
  write(k_example);
  std::string seen;
  run(
      [&](shell::App& app, test::FakeWindow& w) {
        // The field and the event agree, so a capture before the write finds the same place that
        // the event reported.
        w.position = {7, 8};
        w.emit(WindowEventKind::moved, w.position);
        // The waiting is done on a worker thread, so that the script can return and leave the main
        // thread free for the delayed save.
        app.runtime().spawn([this, app, &seen] {
          // Waits up to 500 x 10 ms, about 5 seconds, then goes on, so a missing save fails the
          // comparison instead of hanging. The opening quote in the search keeps "prev_x" from
          // matching, and the comma keeps out longer numbers such as 70.
          for (int i = 0; i < 500 && written().find("\"x\": 7,") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // Read before the exit is requested; afterwards the save at exit could have written the
          // same text and hidden a missing delayed save.
          seen = written();
          app.exit(0);
        });
      },
      {.script_exits = true, .save_delay = std::chrono::milliseconds(20)});
  EXPECT_EQ(seen, render_window_states(
                      {{"main", {1280, 800, 7, 8, 240, 120, false, true, true, false}}}));
}

// Whatever the file holds, start-up goes on with nothing saved.
TEST_F(WindowStateStoreTest, AnUnreadableFileIsNothingSaved) {
  struct Case {
    const char* name;
    // Receives the file's path once its directory exists and the file does not.
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"too large",
       [](const auto& file) {
         // Blanks after the opening brace keep the JSON valid, so only its length can be the
         // reason to refuse it.
         std::string text(k_example);
         text.insert(1, std::string(k_window_state_file_limit, ' '));
         test::write_file(file, text);
       }},
      {"a directory", [](const auto& file) { std::filesystem::create_directory(file); }},
      {"a FIFO without a writer", [](const auto& file) { ::mkfifo(file.c_str(), 0600); }},
      {"garbage", [](const auto& file) { test::write_file(file, std::string(4096, '\xff')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path may hold a directory, a FIFO or a saved file from the case before, and remove_all
    // clears each of them.
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    c.make(file());
    run();
    // No request lies between creation and show, so nothing was restored.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"create main", "window show"}));
    // The fields left out take their defaults, among them an earlier place of 0,0, as on a first
    // run.
    EXPECT_EQ(*store->saved("main"), (SavedWindowState{1200, 800, 3, 4}));
  }
}

}  // namespace
}  // namespace tarvix::desktop
