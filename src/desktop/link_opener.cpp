#include "desktop/link_opener.hpp"

#include <string.h>

#include "base/sys.hpp"

namespace tarvix::desktop {

Result<void> LinkOpener::setup(shell::App& app) {
  app.manage(shared_from_this());
  return {};
}

Result<void> LinkOpener::open(std::string_view address) const {
  std::vector<std::string> arguments = m_command;
  arguments.emplace_back(address);
  const base::sys::Ended ended = TRY(base::sys::spawn_and_wait(arguments));
  if (ended.signal != 0)
    return base::fail(m_command.front() + " was ended by signal " + std::to_string(ended.signal) +
                      " (" + ::strsignal(ended.signal) + ")");
  if (ended.exit_status != 0)
    return base::fail(m_command.front() + " exited with status " +
                      std::to_string(ended.exit_status));
  return {};
}

}  // namespace tarvix::desktop
