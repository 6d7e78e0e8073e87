// The start-at-login switch and the two entry texts. The texts are rendered
// here for every platform, so both are tested wherever the tests run; where
// the entry lives and how an existing one reads is the mechanism's (a sibling
// file, chosen by CMake).
#include "desktop/login_start.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/file.hpp"
#include "base/sys.hpp"
#include "desktop/login_start_mechanism.hpp"

namespace tarvix::desktop {

namespace {

constexpr std::string_view k_no_home = "Failed to find home directory";
constexpr std::string_view k_path_missing = "app path doesn't exist: ";
constexpr std::string_view k_path_relative = "app path is not absolute: ";

// Text inside an XML element.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// https://specifications.freedesktop.org/desktop-entry-spec/latest/exec-variables.html
// An argument holding a reserved character is quoted, and inside the quotes
// the double quote, backtick, dollar and backslash take a backslash. The string escapes of the file
// format apply first when it is read, so every backslash is doubled on top,
// and a literal % is written %% in either form.
constexpr std::string_view k_exec_reserved = " \t\n\"'\\><~|&;$*?#()`";

Result<std::string> exec_argument(std::string_view argument) {
  if (argument.empty()) return std::string("\"\"");
  for (char c : argument)
    if (is_control(c)) return base::fail("an Exec line cannot hold a control character");
  const bool quoted = argument.find_first_of(k_exec_reserved) != std::string_view::npos;
  std::string out;
  if (quoted) out += '"';
  for (char c : argument) {
    if (c == '%') {
      out += "%%";
    } else if (quoted && c == '\\') {
      out += "\\\\\\\\";
    } else if (quoted && (c == '"' || c == '`' || c == '$')) {
      out += "\\\\";
      out += c;
    } else {
      out += c;
    }
  }
  if (quoted) out += '"';
  return out;
}

// A value of the format's string type: backslash escapes for the backslash
// and the line breaks that would end the line.
std::string string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The system's description of a failed call, as the menu shows it.
Error with_os_error(const Error& error) {
  if (error.code() == 0) return error;
  return Error::from_string(error.message() + " (os error " + std::to_string(error.code()) + ")");
}

Result<void> os_result(Result<void> result) {
  if (!result) return std::unexpected(with_os_error(result.error()));
  return {};
}

Result<struct stat> metadata(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(Error::from_errno("stat", errno));
  return info;
}

}  // namespace

std::string launch_agent_plist(const LoginEntry& entry) {
  const std::string name = xml_text(entry.name);
  const std::string program = xml_text(entry.program.native());
  const std::string argument = xml_text(entry.argument);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "  <dict>\n"
         "  <key>Label</key>\n"
         "  <string>" +
         name +
         "</string>\n"
         "  <key>AssociatedBundleIdentifiers</key>\n"
         "  <array></array>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array><string>" +
         program + "</string><string>" + argument +
         "</string></array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  </dict>\n"
         "</plist>";
}

Result<std::string> autostart_entry(const LoginEntry& entry) {
  const std::string program = TRY(exec_argument(entry.program.native()));
  const std::string argument = TRY(exec_argument(entry.argument));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         string_value(entry.name) +
         "\n"
         "Exec=" +
         program + " " + argument + "\n" +
         (entry.icon.empty() ? "" : "Icon=" + string_value(entry.icon) + "\n") +
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_entry_enabled(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

Result<std::filesystem::path> login_entry_path(const LoginEntry& entry,
                                               const shell::DirEnvironment& env) {
  auto folder = mechanism::entry_folder(env);
  if (!folder) return base::fail(std::string(k_no_home));
  return *folder / (entry.name + std::string(mechanism::k_entry_extension));
}

Result<void> LoginStart::setup(shell::App& app) {
  if (m_entry.program.empty()) {
    m_entry = {.name = app.info().product_name,
               .program = TRY(mechanism::running_executable()),
               .argument = std::string(k_autostart_argument),
               .icon = app.info().desktop_id};
    m_env = shell::DirEnvironment::from_process();
  }
  app.manage(shared_from_this());
  return {};
}

Result<bool> LoginStart::is_on() const {
  const auto path = TRY(login_entry_path(m_entry, m_env));
  return mechanism::entry_reads_on(path);
}

Result<void> LoginStart::switch_on() const {
  if (!metadata(m_entry.program))
    return base::fail(std::string(k_path_missing) + m_entry.program.native());
  if (!m_entry.program.is_absolute())
    return base::fail(std::string(k_path_relative) + m_entry.program.native());
  const auto path = TRY(login_entry_path(m_entry, m_env));
  if (!metadata(path.parent_path()))
    TRY(os_result(mechanism::create_entry_folder(path.parent_path())));
  const std::string text = TRY(mechanism::entry_text(m_entry));
  return os_result(base::write_whole(path, text));
}

Result<void> LoginStart::switch_off() const {
  const auto path = TRY(login_entry_path(m_entry, m_env));
  if (!metadata(path)) return {};
  if (auto removed = base::sys::unlink(path.native()); !removed) {
    // Gone in between: off is what was asked.
    if (removed.error().code() == ENOENT) return {};
    return std::unexpected(with_os_error(removed.error()));
  }
  return {};
}

}  // namespace tarvix::desktop
