// The tray's portable part: the menu's language and labels, the menu built
// over the scripted backend, its handlers, quit and update_ready.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "fake_backend.hpp"
#include "shell/gtk/status_notifier.hpp"
#include "shell/runtime.hpp"
#include "tray/language.hpp"
#include "tray/tray.hpp"

namespace tarvix::tray {
namespace {

using shell::MenuEntryKind;
using test::FakeBackend;
using test::Log;

// The first two bytes decide, whatever their case, and what follows is not looked at: "thx" is
// Thai for that reason. Shorter, absent or other values mean English. In the row that starts with
// \xc3, the first two bytes are one non-ASCII character, which matches neither language.
TEST(TrayLanguage, LangOf) {
  struct Case {
    std::optional<std::string_view> locale;
    Lang expected;
  };
  const Case cases[] = {
      {std::nullopt, Lang::english},
      {"", Lang::english},
      {"t", Lang::english},
      {"th", Lang::thai},
      {"th-TH", Lang::thai},
      {"TH_th", Lang::thai},
      {"thx", Lang::thai},
      {"ja", Lang::japanese},
      {"ja-JP", Lang::japanese},
      {"JA", Lang::japanese},
      {"jv", Lang::english},
      {"en-US", Lang::english},
      {"zh-Hans-CN", Lang::english},
      {"tH", Lang::thai},
      {"j", Lang::english},
      {"\xc3\x9fh", Lang::english},
      {"ja_JP.UTF-8", Lang::japanese},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale ? std::string(*c.locale) : "absent");
    EXPECT_EQ(lang_of(c.locale), c.expected);
  }
}

TEST(TrayLanguage, LabelsAreTheExactBytes) {
  // Byte lengths of the UTF-8 texts, a check on every character.
  const std::size_t lengths[4][3] = {{11, 19, 15}, {13, 60, 24}, {11, 25, 15}, {22, 43, 39}};
  // The order of these two lists must match the rows and columns of the table of lengths: a new
  // label needs a row, a new language a column. As an example, the Thai text for quitting has six
  // letters of 3 bytes, a space and the six bytes of the name, which makes 25.
  const Label labels[] = {Label::open_window, Label::login, Label::quit, Label::quit_and_update};
  const Lang langs[] = {Lang::english, Lang::thai, Lang::japanese};
  for (int l = 0; l < 4; ++l)
    for (int g = 0; g < 3; ++g) {
      SCOPED_TRACE(std::string(label(labels[l], langs[g])));
      EXPECT_EQ(label(labels[l], langs[g]).size(), lengths[l][g]);
      // The login label is the one that does not carry the product's name.
      EXPECT_EQ(label(labels[l], langs[g]).contains("Tarvix"), labels[l] != Label::login);
    }
  EXPECT_EQ(label(Label::open_window, Lang::english), "Open Tarvix");
  EXPECT_EQ(label(Label::login, Lang::english), "Open at login");
  EXPECT_EQ(label(Label::quit, Lang::english), "Quit Tarvix");
  EXPECT_EQ(label(Label::quit_and_update, Lang::english), "Quit and update Tarvix");
  EXPECT_EQ(label(Label::open_window, Lang::japanese), "Tarvix\u3092\u958b\u304f");
  EXPECT_EQ(label(Label::quit, Lang::thai), "\u0e2d\u0e2d\u0e01\u0e08\u0e32\u0e01 Tarvix");
}

// The dialogs and notifications speak the menu's language: every text of
// each language is its own (none left in English), valid, and a button keeps
// exactly one access key.
TEST(TrayLanguage, WindowTextsAreTheMenusLanguageThroughout) {
  // The order matters, because the loop below picks out the buttons by their index. A field put in
  // anywhere but at the end shifts them.
  const auto fields = [](const shell::Texts& t) {
    return std::vector<std::string>{
        t.leave_question,        t.leave_detail,  t.stay,   t.leave, t.not_responding,
        t.not_responding_detail, t.wait,          t.reload, t.open,  t.download_complete,
        t.download_failed,       t.show_in_folder};
  };
  const std::vector<std::string> english = fields(window_texts(Lang::english));
  // The default texts of the shell and the tray's English ones must not drift apart.
  EXPECT_EQ(english, fields(shell::Texts{}));
  for (Lang lang : {Lang::thai, Lang::japanese}) {
    const std::vector<std::string> texts = fields(window_texts(lang));
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(texts[i]);
      EXPECT_NE(texts[i], english[i]);
      EXPECT_FALSE(texts[i].empty());
      EXPECT_TRUE(base::is_valid_utf8(texts[i]));
      // Indices 2, 3, 6 and 7 are stay, leave, wait and reload. In GTK labels an underscore marks
      // the access key, so these four need exactly one, while in the other texts it would be a
      // stray character.
      const bool button = i == 2 || i == 3 || i == 6 || i == 7;
      EXPECT_EQ(std::count(texts[i].begin(), texts[i].end(), '_'), button ? 1 : 0);
    }
  }
  // Each "{}" is replaced by the name, not just the first one, and a lone brace is left as it
  // stands.
  EXPECT_EQ(shell::with_name(english[0], "Tarvix"), "Leave Tarvix?");
  EXPECT_EQ(shell::with_name("{} and {}", "A"), "A and A");
  EXPECT_EQ(shell::with_name("no name {", "A"), "no name {");
}

TEST(TrayLanguage, ReadLocaleTakesTheFirstEntryOfTheFirstVariableSet) {
  struct Case {
    const char* name;
    // The fields are, in order, LANGUAGE, LC_ALL, LC_MESSAGES and LANG, which is also the order in
    // which they are asked.
    LocaleEnvironment env;
    std::optional<std::string> expected;
  };
  // An empty variable counts as unset. LANGUAGE may hold a list; if its first entry is empty, the
  // search moves on to the next variable and not to the second entry, so ":ja" with LANG en_US
  // gives "en_US". A value that is not UTF-8 ends the search with nothing, even though LANG would
  // have had an answer. Encoding suffixes are kept here, since choosing the language looks at the
  // first two bytes anyway.
  const Case cases[] = {
      {"nothing set", {}, std::nullopt},
      {"LANGUAGE's first entry", {"th:ja:en", "ja_JP", "ja_JP", "ja_JP"}, "th"},
      {"LANGUAGE with one entry", {"ja", {}, {}, "th_TH"}, "ja"},
      {"empty LANGUAGE", {"", "th_TH", {}, "ja_JP"}, "th_TH"},
      {"LANGUAGE with an empty first entry", {":ja", {}, {}, "en_US"}, "en_US"},
      {"LC_ALL before LC_MESSAGES", {{}, "ja_JP.UTF-8", "th_TH", "en_US"}, "ja_JP.UTF-8"},
      {"LC_MESSAGES before LANG", {{}, "", "th_TH", "ja_JP"}, "th_TH"},
      {"LANG last", {{}, {}, {}, "ja_JP.UTF-8"}, "ja_JP.UTF-8"},
      {"all empty", {"", "", "", ""}, std::nullopt},
      {"not UTF-8", {"th\xff", {}, {}, "ja_JP"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_locale(c.env), c.expected);
  }
}

TEST(StatusNotifierPixmap, RgbaBecomesArgbInNetworkOrder) {
  // Two whole pixels and one byte left over. The alpha byte moves from the end of each pixel to
  // its front, so 1, 2, 3, 4 becomes 4, 1, 2, 3, and the incomplete third pixel is dropped.
  const std::uint8_t rgba[] = {1, 2, 3, 4, 0xff, 0x80, 0x00, 0x7f, 9};
  EXPECT_EQ(shell::detail::sni::argb32_from_rgba(rgba),
            (std::vector<std::uint8_t>{4, 1, 2, 3, 0x7f, 0xff, 0x80, 0x00}));
}

// ---- over the scripted backend

// Start at login as scripted answers, logging every call.
struct ScriptedLogin {
  Log& log;
  std::deque<Result<bool>> answers;  // is_on, in order; then "off"
  Result<void> switch_result;

  // The functions hold a pointer to this object, so it must stay in place and outlive the hooks
  // made from it. That also lets a test change the answers after the menu has been built.
  LoginSwitch make() {
    return {.is_on = [this]() -> Result<bool> {
              log.add("is_on");
              if (answers.empty()) return false;
              // Copied before the pop, which destroys the element that front() refers to.
              auto answer = answers.front();
              answers.pop_front();
              return answer;
            },
            .switch_on =
                [this] {
                  log.add("switch_on");
                  return switch_result;
                },
            .switch_off =
                [this] {
                  log.add("switch_off");
                  return switch_result;
                }};
  }
};

struct Outcome {
  // Stays -1 when the application could not be built, which tells that apart from a run that ended
  // with a code of its own.
  int code = -1;
  std::vector<std::string> log;
};

// Runs an application whose set-up step is `step`, which must end it.
template <class Step>
Outcome run_app(Log& log, Step step, const std::vector<std::uint8_t>& icon = {}) {
  auto backend = std::make_unique<FakeBackend>(log);
  // Taken before the ownership moves into the application, so that the set-up step can still reach
  // the fake. It must not be used after this function returns.
  FakeBackend* fake = backend.get();
  shell::Builder builder;
  builder.setup([&](shell::App& app) { return step(app, *fake); });
  shell::AppInfo info;
  info.product_name = "Tarvix";
  info.icon_rgba = icon;
  // The icons given here are one pixel of four bytes, or none at all.
  info.icon_width = info.icon_height = icon.empty() ? 0 : 1;
  auto built = shell::detail::build_with_backend(builder, info, std::move(backend));
  if (!built) return {};
  Outcome run;
  run.code = built->run(nullptr);
  run.log = log.take();
  return run;
}

// The hooks write to the log by reference, so the log must outlive the application. The answer to
// leaving is an immediate yes, logged before going on so that the log shows the order; the quit
// test puts its own hook in its place.
Hooks logging_hooks(Log& log, LoginSwitch login) {
  return {.show_main = [&log] { log.add("show_main"); },
          .login = std::move(login),
          .save_window_state = [&log]() -> Result<void> {
            log.add("save window state");
            return {};
          },
          .install_pending = [&log] { log.add("install pending"); },
          .ask_to_leave =
              [&log](std::function<void()> go_on) {
                log.add("ask the page");
                go_on();
              }};
}

TEST(Tray, BuildMakesTheMenuInTheLocalesLanguageWithTheLoginState) {
  struct Case {
    const char* name;
    std::optional<std::string> locale;
    Result<bool> is_on;
    std::vector<std::string> labels;
    bool checked;
  };
  const Case cases[] = {
      {"no locale, on",
       std::nullopt,
       true,
       {"Open Tarvix", "Open at login", "", "Quit Tarvix"},
       true},
      {"Thai, off",
       "th_TH.UTF-8",
       false,
       {"เปิด Tarvix", "เปิดเมื่อเข้าสู่ระบบ", "", "ออกจาก Tarvix"},
       false},
      {"Japanese, the question failed",
       "ja",
       std::unexpected(Error::from_string("Failed to find home directory")),
       {"Tarvixを開く", "ログイン時に開く", "", "Tarvixを終了"},
       false},
  };
  const std::vector<std::uint8_t> icon = {10, 20, 30, 40};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    // One answer is enough, because building the menu asks for the login state once. When the
    // question fails, the entry starts unchecked and the build goes on.
    ScriptedLogin login{log, {c.is_on}, {}};
    std::optional<shell::TrayOptions> made;
    // Starts as true so that a set-up step that did not run would fail the check below. The item
    // must come into the application's state through build and not be there before.
    bool quit_item_before = true;
    Outcome run = run_app(
        log,
        [&](shell::App& app, FakeBackend& fake) -> Result<void> {
          quit_item_before = app.try_state<QuitItem>() != nullptr;
          TRY(build(app, logging_hooks(log, login.make()), c.locale));
          // A copy, since the backend and its tray are gone once the run has ended, and the checks
          // follow after that.
          made = fake.last_tray->options;
          EXPECT_EQ(app.state<QuitItem>().item.id(), "quit");
          app.exit(0);
          return {};
        },
        icon);
    // The state is asked before the tray is made, so the check mark is right from the start and
    // needs no later correction.
    EXPECT_EQ(run.log, (std::vector<std::string>{"is_on", "create tray main"}));
    EXPECT_FALSE(quit_item_before);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->id, "main");
    EXPECT_EQ(made->tooltip, "Tarvix");
    // A left click is left for the icon's event handler, which shows the window, instead of
    // opening the menu.
    EXPECT_FALSE(made->menu_on_left_click);
    EXPECT_EQ(std::vector<std::uint8_t>(made->icon_rgba.begin(), made->icon_rgba.end()), icon);
    ASSERT_EQ(made->menu.size(), 4u);
    const MenuEntryKind kinds[] = {MenuEntryKind::item, MenuEntryKind::check,
                                   MenuEntryKind::separator, MenuEntryKind::item};
    // The separator has neither an id nor a label, hence the empty third entry here and in the
    // tables.
    const char* ids[] = {"open", "autostart", "", "quit"};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(made->menu[i].kind, kinds[i]);
      EXPECT_EQ(made->menu[i].id, ids[i]);
      EXPECT_EQ(made->menu[i].label, c.labels[i]);
    }
    EXPECT_EQ(made->menu[1].checked, c.checked);
  }
}

TEST(Tray, AnIconThatCannotBeMadeEndsTheBuildWithItsError) {
  Log log;
  ScriptedLogin login{log, {}, {}};
  std::optional<Result<void>> built;
  run_app(log, [&](shell::App& app, FakeBackend& fake) -> Result<void> {
    fake.tray_failure = "could not connect to the session bus: no bus";
    // Kept instead of returned, so that the set-up step itself succeeds and the run ends in an
    // orderly way. The error is then compared outside, where it must be the backend's message
    // unchanged.
    built = build(app, logging_hooks(log, login.make()), std::nullopt);
    app.exit(0);
    return {};
  });
  ASSERT_TRUE(built);
  ASSERT_FALSE(*built);
  EXPECT_EQ(built->error().message(), "could not connect to the session bus: no bus");
}

// Events as the backend delivers them: on the main thread, inside the loop.
template <class Events>
Outcome with_tray(Log& log, ScriptedLogin& login, Events events) {
  return run_app(log, [&](shell::App& app, FakeBackend& fake) -> Result<void> {
    TRY(build(app, logging_hooks(log, login.make()), std::nullopt));
    // Throws away what building logged, so that a test sees just the calls its events cause.
    log.take();
    // The work is queued for the main loop, after the set-up step has returned. The application
    // and the tray are therefore captured by value, while the events live in the caller's frame,
    // which lasts until the run is over.
    app.run_on_main([&, app, tray = fake.last_tray] {
      events(tray->options);
      app.exit(3);  // ends the run unless quit ended it first
    });
    return {};
  });
}

TEST(Tray, OpenAndALeftClickShowTheWindowAndNothingElseDoes) {
  Log log;
  ScriptedLogin login{log, {}, {}};
  using Kind = shell::TrayIconEvent::Kind;
  using shell::ButtonState;
  using shell::MouseButton;
  Outcome run = with_tray(log, login, [&](const shell::TrayOptions& tray) {
    tray.on_menu_event("open");
    log.add("-");
    tray.on_menu_event("no such entry");
    // Goes through 3 buttons, 2 states and 5 kinds, which makes 30 events, and leaves out the one
    // that opens the window. The other 29 must add nothing between the two dashes. The release of
    // the button counts, not the press, so one click does not show the window twice.
    for (auto button : {MouseButton::left, MouseButton::right, MouseButton::middle})
      for (auto state : {ButtonState::down, ButtonState::up})
        for (auto kind : {Kind::click, Kind::double_click, Kind::enter, Kind::move, Kind::leave})
          if (!(button == MouseButton::left && state == ButtonState::up && kind == Kind::click))
            tray.on_icon_event({.kind = kind, .button = button, .state = state});
    log.add("-");
    tray.on_icon_event(
        {.kind = Kind::click, .button = MouseButton::left, .state = ButtonState::up});
  });
  // The code 3 comes from the helper, so it proves that none of these events quit the program.
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.log, (std::vector<std::string>{"show_main", "-", "-", "show_main"}));
}

TEST(Tray, TheCheckItemSwitchesAndShowsWhatTheSystemSaysAfterwards) {
  const auto failed = [] {
    return std::unexpected(Error::from_string("Permission denied (os error 13)"));
  };
  struct Case {
    const char* name;
    // One click asks twice: the first answer chooses the direction, the second sets the check
    // mark. The mark thus follows the system and not the wish, and stays off when switching on
    // fails. A question that fails counts as off.
    std::deque<Result<bool>> answers;  // before, after
    Result<void> switch_result;
    std::vector<std::string> log;
    std::string stderr_text;
  };
  // Printed when the switch itself fails. Failed questions alone print nothing, as the last row
  // shows.
  const std::string line =
      "could not change start with the computer: Permission denied (os error 13)\n";
  const Case cases[] = {
      {"on: switched off",
       {true, false},
       {},
       {"is_on", "switch_off", "is_on", "tray set_item_checked autostart 0"},
       ""},
      {"off: switched on",
       {false, true},
       {},
       {"is_on", "switch_on", "is_on", "tray set_item_checked autostart 1"},
       ""},
      {"off: switching on fails",
       {false, false},
       failed(),
       {"is_on", "switch_on", "is_on", "tray set_item_checked autostart 0"},
       line},
      {"on: switching off fails",
       {true, true},
       failed(),
       {"is_on", "switch_off", "is_on", "tray set_item_checked autostart 1"},
       line},
      {"asking fails before and after",
       {failed(), failed()},
       {},
       {"is_on", "switch_on", "is_on", "tray set_item_checked autostart 0"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    ScriptedLogin login{log, {}, c.switch_result};
    std::string stderr_text;
    Outcome run = with_tray(log, login, [&](const shell::TrayOptions& tray) {
      // Set only now, because building the menu has already asked once; answers given earlier
      // would have lost their first entry to it.
      login.answers = c.answers;
      // Captures just what the handler prints. The handler does its work before it returns, so the
      // text is complete when the capture ends.
      testing::internal::CaptureStderr();
      tray.on_menu_event("autostart");
      stderr_text = testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(run.log, c.log);
    EXPECT_EQ(stderr_text, c.stderr_text);
  }
}

// The menu's quit asks the page first; a page that keeps its user stops it.
TEST(Tray, QuitAsksThePageThenSavesInstallsAndExitsWithZeroThroughTheLoop) {
  // Logs when the application runs its exit hooks. Its entry after "quit returned" shows that
  // quitting asks the loop to end and lets the handler return, rather than ending the process on
  // the spot.
  class ExitHook final : public shell::Facility {
   public:
    explicit ExitHook(Log& log) : m_log(log) {}
    void on_exit(shell::App&) override { m_log.add("exit hook"); }

   private:
    Log& m_log;
  };
  struct Case {
    const char* name;
    bool page_leaves;
    bool save_fails;
    int code;
    std::vector<std::string> log;
  };
  // The first two rows expect the same log on purpose: failing to save the window's state must not
  // keep the update from being installed or the program from ending with 0. When the page stays,
  // nothing is saved or installed.
  const Case cases[] = {
      {"leave",
       true,
       false,
       0,
       {"ask the page", "save window state", "install pending", "quit returned", "exit hook"}},
      {"leave, the state not saved",
       true,
       true,
       0,
       {"ask the page", "save window state", "install pending", "quit returned", "exit hook"}},
      // The program goes on; the test ends it with a code of its own.
      {"stay", false, false, 3, {"ask the page", "quit returned", "exit hook"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    // Sets the application up by hand, since run_app has no way to register a facility.
    auto backend = std::make_unique<FakeBackend>(log);
    FakeBackend* fake = backend.get();
    ScriptedLogin login{log, {}, {}};
    Hooks hooks = logging_hooks(log, login.make());
    hooks.save_window_state = [&log, &c]() -> Result<void> {
      log.add("save window state");
      if (c.save_fails) return base::fail("the file is not writable");
      return {};
    };
    // Not calling go_on is how a page keeps its user: everything after the question hangs on that
    // call.
    hooks.ask_to_leave = [&log, &c](std::function<void()> go_on) {
      log.add("ask the page");
      if (c.page_leaves) go_on();
    };
    shell::Builder builder;
    builder.facility(std::make_shared<ExitHook>(log)).setup([&](shell::App& app) -> Result<void> {
      TRY(build(app, hooks, std::nullopt));
      log.take();
      fake->last_tray->options.on_menu_event("quit");
      log.add("quit returned");
      if (!c.page_leaves) app.exit(3);
      return {};
    });
    auto built = shell::detail::build_with_backend(builder, {}, std::move(backend));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->run(nullptr), c.code);
    EXPECT_EQ(log.take(), c.log);
  }
}

TEST(Tray, UpdateReadyRelabelsQuitInTheCurrentLanguageOnTheMainThreadAndWaits) {
  Log log;
  ScriptedLogin login{log, {}, {}};
  Outcome run = run_app(log, [&](shell::App& app, FakeBackend&) -> Result<void> {
    // No tray yet: nothing happens, nothing fails.
    update_ready(app, "th");
    log.add("no tray: nothing");
    TRY(build(app, logging_hooks(log, login.make()), "en_US"));
    // Called from a task of the runtime, while the label must be changed on the main thread. The
    // set-up step returns without waiting for the task; blocking here would hold up the very loop
    // that has to do the change. The application is captured by value because the task can outlive
    // this step.
    app.runtime().spawn([app, &log] {
      update_ready(app, "ja_JP.UTF-8");
      log.add("returned");
      app.exit(0);
    });
    return {};
  });
  // The menu was built in English, yet the new label is Japanese: the locale passed to
  // update_ready decides. "returned" after the label shows that the call waits until the change is
  // made.
  EXPECT_EQ(run.log, (std::vector<std::string>{
                         "no tray: nothing", "is_on", "create tray main",
                         "tray set_item_label quit 終了してTarvixをアップデート", "returned"}));
}

}  // namespace
}  // namespace tarvix::tray
