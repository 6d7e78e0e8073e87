#include "tray/tray.hpp"

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace tarvix::tray {

namespace {

bool says_yes(const Result<bool>& answer) { return answer && *answer; }

// One write, so the line cannot interleave with another thread's.
void report_switch_failure(const Error& error) {
  std::string line = std::string(k_switch_failed) + error.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The mark shows what the system says after the attempt, not what was asked.
void toggle_login_start(const shell::App& app, const LoginSwitch& login) {
  auto switched = says_yes(login.is_on()) ? login.switch_off() : login.switch_on();
  if (!switched) report_switch_failure(switched.error());
  (void)app.menu_item(k_autostart_id).set_checked(says_yes(login.is_on()));
}

std::vector<shell::MenuEntry> menu(Lang lang, bool login_start_on) {
  using enum shell::MenuEntryKind;
  return {
      {.kind = item,
       .id = std::string(k_open_id),
       .label = std::string(label(Label::open_window, lang))},
      {.kind = check,
       .id = std::string(k_autostart_id),
       .label = std::string(label(Label::login, lang)),
       .checked = login_start_on},
      {.kind = separator, .id = {}, .label = {}},
      {.kind = item, .id = std::string(k_quit_id), .label = std::string(label(Label::quit, lang))},
  };
}

}  // namespace

Result<void> build(shell::App& app, Hooks hooks) {
  return build(app, std::move(hooks), read_locale(LocaleEnvironment::from_process()));
}

Result<void> build(shell::App& app, Hooks hooks, const std::optional<std::string>& locale) {
  // The language is fixed for the labels made here; only the quit entry's
  // later label is chosen afresh.
  const Lang lang = lang_of(locale);
  // Asking may fail; the item then starts unchecked, and nothing is reported.
  const bool login_start_on = says_yes(hooks.login.is_on());
  app.manage(std::make_shared<QuitItem>(QuitItem{app.menu_item(k_quit_id)}));

  const shell::AppInfo& info = app.info();
  shell::TrayOptions options{
      .id = std::string(k_icon_id),
      .tooltip = std::string(k_tooltip),
      .menu = menu(lang, login_start_on),
      .menu_on_left_click = false,
      .icon_rgba = info.icon_rgba,
      .icon_width = info.icon_width,
      .icon_height = info.icon_height,
      .on_menu_event = [app, hooks](const std::string& id) { on_menu_event(app, hooks, id); },
      .on_icon_event = [hooks](const shell::TrayIconEvent& event) { on_icon_event(hooks, event); },
  };
  return app.create_tray(std::move(options));
}

void update_ready(const shell::App& app) {
  update_ready(app, read_locale(LocaleEnvironment::from_process()));
}

void update_ready(const shell::App& app, const std::optional<std::string>& locale) {
  const QuitItem* quit_item = app.try_state<QuitItem>();
  if (!quit_item) return;
  const std::string text(label(Label::quit_and_update, lang_of(locale)));
  app.run_on_main_and_wait([&] { (void)quit_item->item.set_label(text); });
}

void on_menu_event(const shell::App& app, const Hooks& hooks, const std::string& id) {
  if (id == k_open_id)
    hooks.show_main();
  else if (id == k_autostart_id)
    toggle_login_start(app, hooks.login);
  else if (id == k_quit_id)
    quit_if_the_page_agrees(app, hooks);
}

// A left click shows the window once the button is released; the other
// buttons belong to the platform, which opens the menu on the right one.
void on_icon_event(const Hooks& hooks, const shell::TrayIconEvent& event) {
  using Kind = shell::TrayIconEvent::Kind;
  if (event.kind == Kind::click && event.button == shell::MouseButton::left &&
      event.state == shell::ButtonState::up)
    hooks.show_main();
}

}  // namespace tarvix::tray

namespace tarvix {

void quit(const shell::App& app, const tray::Hooks& hooks) {
  // 1. The window state, visibility left out; a failure does not stop the quit.
  if (hooks.save_window_state) (void)hooks.save_window_state();
  // 2. A kept update goes in now; this reports its own failures.
  if (hooks.install_pending) hooks.install_pending();
  // 3. Through the event loop: the facilities' exit work still runs.
  app.exit(0);
}

void quit_if_the_page_agrees(const shell::App& app, const tray::Hooks& hooks) {
  if (!hooks.ask_to_leave) {
    quit(app, hooks);
    return;
  }
  hooks.ask_to_leave([app, hooks] { quit(app, hooks); });
}

}  // namespace tarvix
