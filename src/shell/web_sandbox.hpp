// The web view runs every page's web process in bubblewrap's sandbox and
// hands it the session bus only through xdg-dbus-proxy. WebKitGTK starts both
// programs by fixed paths, set when WebKit itself is built (Debian's are
// below). When one of them is missing, WebKit neither runs the page unsandboxed
// nor says what to install: it ends the whole program from inside the engine,
// once the window is up, with a line about a child process. So the shell
// looks first, before it opens the display, and does not start without them,
// naming the packages that bring them: a web view without its sandbox is
// never the fallback.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace tarvix::shell {

struct SandboxProgram {
  std::string_view path;
  std::string_view package;  // the Debian package that installs it
};

inline constexpr std::array<SandboxProgram, 2> k_sandbox_programs = {{
    {"/usr/bin/bwrap", "bubblewrap"},
    {"/usr/bin/xdg-dbus-proxy", "xdg-dbus-proxy"},
}};

inline constexpr std::string_view k_sandbox_needs = "the web view's sandbox needs ";
inline constexpr std::string_view k_sandbox_missing =
    ", which cannot be run here; install: apt install ";

// Success when `runnable` says every program can be run; otherwise the error
// naming each one that cannot, with the packages to install.
Result<void> check_web_sandbox(const std::function<bool(std::string_view path)>& runnable);

}  // namespace tarvix::shell
