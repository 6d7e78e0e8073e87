// macOS: the socket lives in /tmp, as every copy of the shell expects; the
// owner checks on both sides keep the hand-off within one user.
#include "desktop/single_instance.hpp"

namespace tarvix::desktop {

SocketEnvironment SocketEnvironment::from_process() { return {}; }

// The system opens the application through its own events, which carry what
// it needs to come forward; no launch hands a token over.
std::optional<std::string> activation_token_of(pid_t) { return std::nullopt; }

}  // namespace tarvix::desktop
