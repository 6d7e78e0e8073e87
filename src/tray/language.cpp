/*
 * Turns the process's locale variables into a language and supplies the dialog words for it.
 * from_process copies the variables, read_locale picks one text from that copy, and lang_of
 * reduces the text to a Lang, which window_texts maps to words. Only the copying step reads the
 * environment; the later steps depend on their arguments alone.
 */
#include "tray/language.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace tarvix::tray {

namespace {

// Unlike std::tolower, this ignores the C locale and accepts negative char values, so UTF-8 bytes
// pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // getenv returns null for an unset variable, from which a std::string must not be built.
  if (!value) return std::nullopt;
  return std::string(value);
}

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

shell::Texts window_texts(Lang lang) {
  switch (lang) {
    case Lang::english:
      return {};
    case Lang::thai:
      return {.leave_question = "ออกจาก Tarvix ใช่ไหม",
              .leave_detail = "การเปลี่ยนแปลงที่คุณทำไว้อาจไม่ได้รับการบันทึก",
              .stay = "_อยู่ต่อ",
              .leave = "_ออก",
              .not_responding = "Tarvix ไม่ตอบสนอง",
              .not_responding_detail = "คุณสามารถรอให้หน้าเว็บตอบสนอง หรือโหลดหน้าเว็บใหม่",
              .wait = "_รอ",
              .reload = "โ_หลดใหม่",
              .open = "เปิด",
              .download_complete = "ดาวน์โหลดเสร็จแล้ว",
              .download_failed = "ดาวน์โหลดไม่สำเร็จ",
              .show_in_folder = "แสดงในโฟลเดอร์"};
    case Lang::japanese:
      return {.leave_question = "Tarvixを終了しますか?",
              .leave_detail = "行った変更が保存されない可能性があります。",
              .stay = "とどまる(_S)",
              .leave = "終了する(_L)",
              .not_responding = "Tarvixは応答していません",
              .not_responding_detail = "ページの応答を待つか、ページを再読み込みできます。",
              .wait = "待つ(_W)",
              .reload = "再読み込み(_R)",
              .open = "開く",
              .download_complete = "ダウンロードが完了しました",
              .download_failed = "ダウンロードできませんでした",
              .show_in_folder = "フォルダに表示"};
  }
  return {};
}

Lang lang_of(std::optional<std::string_view> locale) {
  // 1, 2 and 4: absent, empty or a single byte.
  if (!locale || locale->size() < 2) return Lang::english;
  // 3: only ASCII capitals are lowered; other bytes stay as they are.
  const char first = ascii_lower((*locale)[0]);
  // "TH_th" gives 't' and 'h', so Thai; "C.UTF-8" gives 'c' and '.', so English.
  const char second = ascii_lower((*locale)[1]);
  // 5 and 6: the first two bytes decide.
  if (first == 't' && second == 'h') return Lang::thai;
  if (first == 'j' && second == 'a') return Lang::japanese;
  // 7.
  return Lang::english;
}

LocaleEnvironment LocaleEnvironment::from_process() {
  return {.language = variable("LANGUAGE"),
          .lc_all = variable("LC_ALL"),
          .lc_messages = variable("LC_MESSAGES"),
          .lang = variable("LANG")};
}

std::optional<std::string> read_locale(const LocaleEnvironment& env) {
  std::optional<std::string> found;
  if (env.language) {
    // Without a colon, find returns npos and substr takes the whole text. "th:en" gives "th";
    // ":en" gives an empty first entry, so the search moves on to LC_ALL and "en" is not tried.
    std::string first = env.language->substr(0, env.language->find(':'));
    if (!first.empty()) found = std::move(first);
  }
  for (const auto* next : {&env.lc_all, &env.lc_messages, &env.lang}) {
    if (found) break;
    if (present(*next)) found = **next;
  }
  // Checked after the choice: invalid text in LC_ALL yields nullopt even when LANG is valid, and
  // lang_of then answers English.
  if (found && !base::is_valid_utf8(*found)) return std::nullopt;
  return found;
}

}  // namespace tarvix::tray
