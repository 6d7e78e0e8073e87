// Linux: the socket lives in the user's runtime directory, private to the user.
#include <cstdlib>

#include "desktop/single_instance.hpp"

namespace tarvix::desktop {

SocketEnvironment SocketEnvironment::from_process() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return {.xdg_runtime_dir = runtime ? std::optional<std::string>(runtime) : std::nullopt};
}

}  // namespace tarvix::desktop
