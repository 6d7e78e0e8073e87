// The tray menu's language and its labels. The menu speaks English, Thai or
// Japanese, chosen from the first two bytes of the user's preferred language;
// the shell's own dialogs and notifications speak the menu's language.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace tarvix::tray {

enum class Lang { english, thai, japanese };
enum class Label { open_window, login, quit, quit_and_update };

// Indexed by Label, then by Lang. UTF-8, "Tarvix" written as is everywhere.
inline constexpr std::array<std::array<std::string_view, 3>, 4> k_labels = {{
    {"Open Tarvix", "เปิด Tarvix", "Tarvixを開く"},            // open_window
    {"Open at login", "เปิดเมื่อเข้าสู่ระบบ", "ログイン時に開く"},  // login
    {"Quit Tarvix", "ออกจาก Tarvix", "Tarvixを終了"},         // quit
    {"Quit and update Tarvix", "ออกและอัปเดต Tarvix",
     "終了してTarvixをアップデート"},  // quit_and_update
}};

constexpr std::string_view label(Label which, Lang lang) {
  return k_labels[static_cast<std::size_t>(which)][static_cast<std::size_t>(lang)];
}

// The words of the shell's dialogs (leaving with unsaved work, a page that
// does not answer) and notifications (downloads) in the menu's language.
shell::Texts window_texts(Lang lang);

// Absent, empty or one byte long: English. Otherwise the first two bytes,
// ASCII letters lowered, decide: "th" is Thai, "ja" Japanese, anything else
// English. Separators, regions and scripts after them are not looked at.
Lang lang_of(std::optional<std::string_view> locale);

// Where the user's preferred language comes from on this system: gettext's
// variables, the environment seam.
struct LocaleEnvironment {
  std::optional<std::string> language;  // LANGUAGE: a colon-separated list
  std::optional<std::string> lc_all;
  std::optional<std::string> lc_messages;
  std::optional<std::string> lang;
  static LocaleEnvironment from_process();
};

// The first entry of LANGUAGE, else the first of LC_ALL, LC_MESSAGES and LANG
// that is set and not empty. Absent when none is, or when the text found is
// not valid UTF-8.
std::optional<std::string> read_locale(const LocaleEnvironment& env);

}  // namespace tarvix::tray
