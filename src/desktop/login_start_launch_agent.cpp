// macOS: a per-user launch agent, ~/Library/LaunchAgents/Tarvix.plist, which
// launchd runs at the next login. Its existence is the switch.
#include <mach-o/dyld.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "desktop/login_start_mechanism.hpp"

namespace tarvix::desktop::mechanism {

const std::string_view k_entry_extension = ".plist";

Result<std::filesystem::path> entry_folder(const shell::DirEnvironment& env) {
  if (!env.home || env.home->empty()) return base::fail("no home directory");
  return std::filesystem::path(*env.home) / "Library" / "LaunchAgents";
}

// One level only, with the default permissions.
Result<void> create_entry_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0777) != 0) return std::unexpected(Error::from_errno("mkdir", errno));
  return {};
}

Result<std::string> entry_text(const LoginEntry& entry) { return launch_agent_plist(entry); }

bool entry_reads_on(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::filesystem::path> running_executable() {
  char buffer[PATH_MAX];
  std::uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) != 0) return base::fail("executable path too long");
  std::error_code error;
  auto path = std::filesystem::canonical(buffer, error);
  if (error) return std::unexpected(Error::from_errno("realpath", error.value()));
  return path;
}

}  // namespace tarvix::desktop::mechanism
