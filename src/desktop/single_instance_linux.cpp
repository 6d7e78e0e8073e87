// Linux: the socket lives in the user's runtime directory, private to the user.
#include <fcntl.h>

#include <array>
#include <cstdlib>

#include "base/sys.hpp"
#include "desktop/single_instance.hpp"

namespace tarvix::desktop {

namespace {
// An environment is at most a few MiB (ARG_MAX); the tokens are set by the
// desktop's launcher, which puts them among the first entries in practice.
constexpr std::size_t k_max_environment_bytes = 1024 * 1024;
}  // namespace

std::optional<std::string> activation_token_of(pid_t process) {
  auto file =
      base::sys::open("/proc/" + std::to_string(process) + "/environ", O_RDONLY | O_CLOEXEC);
  if (!file) return std::nullopt;
  std::string environment;
  std::array<std::uint8_t, 16384> buffer{};
  while (environment.size() < k_max_environment_bytes) {
    auto n = base::sys::read(file->get(), buffer);
    if (!n || *n == 0) break;
    environment.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return find_activation_token(environment);
}

SocketEnvironment SocketEnvironment::from_process() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return {.xdg_runtime_dir = runtime ? std::optional<std::string>(runtime) : std::nullopt};
}

}  // namespace tarvix::desktop
