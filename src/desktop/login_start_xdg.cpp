// Linux and other freedesktop systems: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/Tarvix.desktop (~/.config/autostart by
// default), which the session starts at login unless the user switched it
// off in their desktop settings.
#include <cerrno>
#include <system_error>

#include "base/file.hpp"
#include "desktop/login_start_mechanism.hpp"
#include "desktop/single_instance.hpp"

namespace tarvix::desktop::mechanism {

namespace {
// An entry is a few lines; anything larger is not ours to read whole.
constexpr std::uint64_t k_entry_read_limit = 64 * 1024;

bool usable(const std::optional<std::string>& path) {
  return path && !path->empty() && path->front() == '/';
}
}  // namespace

const std::string_view k_entry_extension = ".desktop";

Result<std::filesystem::path> entry_folder(const shell::DirEnvironment& env) {
  if (usable(env.xdg_config_home)) return std::filesystem::path(*env.xdg_config_home) / "autostart";
  if (usable(env.home)) return std::filesystem::path(*env.home) / ".config" / "autostart";
  return base::fail("no home directory");
}

// ~/.config itself may not exist yet on a fresh account.
Result<void> create_entry_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(Error::from_errno("mkdir", error.value()));
  return {};
}

Result<std::string> entry_text(const LoginEntry& entry) { return autostart_entry(entry); }

bool entry_reads_on(const std::filesystem::path& path) {
  auto bytes = base::read_whole(path, k_entry_read_limit);
  if (!bytes) return false;
  return autostart_entry_enabled({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
}

// The launcher beside the shell, when there is one: a login start while a
// copy runs then hands over without loading the toolkit.
Result<std::filesystem::path> running_executable() {
  std::error_code error;
  auto path = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return std::unexpected(Error::from_errno("readlink", error.value()));
  if (path.filename() == k_shell_program) {
    auto launcher = path.parent_path() / k_launcher_program;
    if (std::filesystem::is_regular_file(launcher, error)) return launcher;
  }
  return path;
}

}  // namespace tarvix::desktop::mechanism
