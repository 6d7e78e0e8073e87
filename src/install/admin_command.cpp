// Texts of the bundle replacement: the previous-version copy's name and the
// administrator commands of both platforms, rendered apart from running them.
//
// Linux runs `pkexec /bin/sh -c CMD` with CMD the move-aside. macOS runs the
// AppleScript `do shell script "CMD" with administrator privileges`, where
// CMD first tries the atomic exchange through osascript and a JavaScript for
// Automation script, then the same move-aside.
#include "install/bundle.hpp"
#include "install/wire.hpp"

namespace tarvix::install {

namespace {

constexpr std::string_view k_replacement_character = "\xEF\xBF\xBD";  // U+FFFD

// Bytes of `text` from `at` that form one well-formed UTF-8 sequence (RFC
// 3629), or 0 with `bad` set to the length of the ill-formed prefix to
// replace (the "maximal subpart" of Unicode's recommended practice, at least 1).
std::size_t utf8_sequence(std::string_view text, std::size_t at, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const bool in_range = at + k < text.size() && byte(at + k) >= (k == 1 ? low : 0x80) &&
                          byte(at + k) <= (k == 1 ? high : 0xBF);
    if (!in_range) {
      bad = k;
      return 0;
    }
  }
  return length;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence(text, at, bad);
    if (length == 0) {
      out += k_replacement_character;
      at += bad;
    } else {
      out += text.substr(at, length);
      at += length;
    }
  }
  return out;
}

// The move-aside in shell words: the bundle to the backup path, and only if
// that worked the new bundle into place, putting the old one back when that
// fails. `mv` is given as the platform's form of the command.
std::string move_aside(std::string_view mv, std::string_view rm, const std::string& extraction,
                       const std::string& bundle, const std::string& backup) {
  const std::string mv_(mv), rm_(rm);
  return mv_ + bundle + " " + backup + " || exit $?; if " + mv_ + extraction + " " + bundle +
         "; then " + rm_ + backup + "; else " + mv_ + backup + " " + bundle + "; exit 1; fi";
}

}  // namespace

std::string previous_version_name(const std::filesystem::path& bundle) {
  const std::filesystem::path name =
      bundle.has_filename() ? bundle.filename() : bundle.parent_path().filename();
  std::string out = name.stem().string() + std::string(k_previous_version);
  // std::filesystem keeps the dot in the extension: ".app".
  out += name.extension().string();
  return out;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shell_quote_utf8(std::string_view text) { return shell_quote(lossy_utf8(text)); }

std::string move_aside_command(const WorkingPaths& paths) {
  const std::string extraction = shell_quote(paths.extraction.native());
  const std::string bundle = shell_quote(paths.bundle.native());
  const std::string backup = shell_quote(paths.backup.native());
  // The new tree is copied by root into a fresh folder beside the bundle, so
  // no file of it stays the unpacking user's (nor open for writing by one of
  // that user's processes); it gets the old bundle's owner and loses group
  // and other write bits before anything moves. -T: never move into a
  // directory that happens to stand at the target. A backup that cannot be
  // removed does not undo the replacement: exit 0.
  return "new=$(mktemp -d -- " + bundle + ".new-XXXXXX) || exit 1; if cp -RP " +
         "--preserve=mode,timestamps,links -- " + extraction + "/. \"$new\" && chmod " +
         "--reference=" + extraction + " -- \"$new\" && chown -hR --reference=" + bundle +
         " -- \"$new\" && chmod -R go-w -- \"$new\"; then :; else rm -rf -- \"$new\"; exit 1; " +
         "fi; mv -fT -- " + bundle + " " + backup + " || { rm -rf -- \"$new\"; exit 1; }; " +
         "if mv -fT -- \"$new\" " + bundle + "; then rm -rf -- " + backup + "; else mv -fT -- " +
         backup + " " + bundle + "; rm -rf -- \"$new\"; exit 1; fi; exit 0";
}

std::vector<std::string> elevated_move_aside(const WorkingPaths& paths) {
  return {std::string(k_pkexec), std::string(k_sh), "-c", move_aside_command(paths)};
}

std::string_view swap_script() {
  return "ObjC.import(\"stdlib\");"
         "ObjC.bindFunction(\"renamex_np\",[\"int\",[\"char *\",\"char *\",\"unsigned int\"]]);"
         "function run(argv){return $.renamex_np(argv[0],argv[1],2)===0?\"swapped\":\"failed\";}";
}

std::string osascript_command(const WorkingPaths& paths) {
  const std::string extraction = shell_quote_utf8(paths.extraction.native());
  const std::string bundle = shell_quote_utf8(paths.bundle.native());
  const std::string backup = shell_quote_utf8(paths.backup.native());
  return "result=$(" + std::string(k_osascript) + " -l JavaScript -e " +
         shell_quote_utf8(swap_script()) + " " + extraction + " " + bundle +
         " 2>/dev/null); if [ \"$result\" = " + std::string(k_swapped) + " ]; then rm -rf " +
         extraction + "; elif [ \"$result\" = " + std::string(k_swap_failed) + " ]; then " +
         move_aside("mv -f ", "rm -rf ", extraction, bundle, backup) + "; else exit 1; fi; exit 0";
}

std::string applescript_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string administrator_script(std::string_view command) {
  return "do shell script " + applescript_literal(command) + " with administrator privileges";
}

std::string printable(std::string_view text) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      out += "\\x";
      out += k_hex[byte >> 4];
      out += k_hex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarvix::install
