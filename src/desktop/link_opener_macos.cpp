// macOS: LaunchServices through open(1); "--" keeps an address that starts
// with a hyphen from being read as an option.
#include "desktop/link_opener.hpp"

namespace tarvix::desktop {

std::vector<std::string> default_open_command() { return {"/usr/bin/open", "--"}; }

}  // namespace tarvix::desktop
