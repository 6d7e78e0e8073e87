// tarvix-desktop on Linux: the program the desktop, the login entry and the
// user start. It hands a later launch over to the running copy and ends with
// status 0, or else starts the shell itself, tarvix-desktop-app beside it, in
// its place (same process, same arguments).
//
// It is a program of its own because the shell links GTK and WebKitGTK, and
// loading them alone takes many times longer than a whole hand-off: a later
// launch that needs none of them should cost little more than starting a
// small program. The shell tries the hand-off again before it opens the
// display (a copy may have started meanwhile), then claims the socket.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/stamps.hpp"
#include "base/sys.hpp"
#include "config/config.hpp"
#include "desktop/single_instance.hpp"

namespace {

constexpr int k_startup_failure = 101;

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvix;
  base::stamp("launcher");
  const std::vector<std::string> arguments(argv, argv + argc);
  const std::string socket = desktop::instance_socket_path(
      config::k_identifier, desktop::SocketEnvironment::from_process());
  auto message = desktop::compose_message(desktop::working_directory(), arguments);
  if (desktop::notify_running_instance(socket, message)) base::sys::exit_process(0);

  // Why it failed is the shell's to judge, when it tries again.
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "error while building the Tarvix desktop app: %s\n",
                 error.message().c_str());
    base::sys::exit_process(k_startup_failure);
  }
  const auto shell = self.parent_path() / desktop::k_shell_program;
  auto started = base::sys::exec(shell.string(), arguments);
  std::fprintf(stderr, "error while building the Tarvix desktop app: could not start %s: %s\n",
               shell.c_str(), started.error().message().c_str());
  base::sys::exit_process(k_startup_failure);
}
