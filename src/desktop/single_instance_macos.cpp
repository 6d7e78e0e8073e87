// macOS: the socket lives in /tmp, as every copy of the shell expects; the
// owner checks on both sides keep the hand-off within one user.
#include "desktop/single_instance.hpp"

namespace tarvix::desktop {

SocketEnvironment SocketEnvironment::from_process() { return {}; }

}  // namespace tarvix::desktop
