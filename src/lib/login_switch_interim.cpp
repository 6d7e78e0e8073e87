// INTERIM, removed when the LoginStart component lands: start at login for the
// tray's check item over the XDG autostart entry $XDG_CONFIG_HOME/autostart/
// Tarvix.desktop, just enough for the tray to be built and tested before then.
// At merge: delete this file, drop it from CMakeLists.txt, and make
// tray_login_switch in run.cpp return tray_login_switch_of_component(app).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "tray/tray.hpp"

namespace tarvix {

namespace {

Result<std::filesystem::path> entry_path() {
  auto folder = TRY(
      shell::user_dir(shell::DirKind::config, "autostart", shell::DirEnvironment::from_process()));
  return folder / "Tarvix.desktop";
}

Error os_error(int code) {
  return Error::from_string(Error::from_errno("", code).message() + " (os error " +
                            std::to_string(code) + ")");
}

}  // namespace

tray::LoginSwitch interim_login_switch() {
  return {
      .is_on = []() -> Result<bool> {
        auto path = TRY(entry_path());
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0;
      },
      .switch_on = []() -> Result<void> {
        auto path = TRY(entry_path());
        if (::mkdir(path.parent_path().c_str(), 0755) != 0 && errno != EEXIST)
          return std::unexpected(os_error(errno));
        char program[4096] = {};
        ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
        std::string text = "[Desktop Entry]\nType=Application\nName=Tarvix\nExec=\"" +
                           std::string(program, length > 0 ? length : 0) + "\" --autostart\n";
        auto written = base::write_whole(path, text);
        if (!written) return std::unexpected(os_error(written.error().code()));
        return {};
      },
      .switch_off = []() -> Result<void> {
        auto path = TRY(entry_path());
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
        return {};
      },
  };
}

}  // namespace tarvix
