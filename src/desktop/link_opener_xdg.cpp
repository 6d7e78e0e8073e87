// Linux and other freedesktop systems: xdg-utils picks the default handler of
// the address's scheme from the desktop's settings.
#include "desktop/link_opener.hpp"

namespace tarvix::desktop {

std::vector<std::string> default_open_command() { return {"xdg-open"}; }

}  // namespace tarvix::desktop
