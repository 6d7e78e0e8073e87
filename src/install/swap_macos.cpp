// macOS: the atomic exchange is renamex_np(2) with RENAME_SWAP; the
// administrator replacement is an AppleScript `do shell script ... with
// administrator privileges`, for which the system shows its password prompt.
// The script is compiled and run by /usr/bin/osascript, on the calling
// thread; both callers are on the main thread.
#include <stdio.h>

#include <cerrno>

#include "base/sys.hpp"
#include "install/bundle.hpp"
#include "install/wire.hpp"

namespace tarvix::install {

Result<void> exchange_paths(const std::filesystem::path& first,
                            const std::filesystem::path& second) {
  if (::renamex_np(first.c_str(), second.c_str(), RENAME_SWAP) != 0) {
    return std::unexpected(Error::from_errno("renamex_np", errno));
  }
  return {};
}

void start_writeback(const std::string&) {}

Result<void> run_elevated(const WorkingPaths& paths) {
  const std::string script = administrator_script(osascript_command(paths));
  // Cancelling, a wrong password and exit status 1 all end osascript with a failure.
  const auto ended = TRY(base::sys::spawn_and_wait({std::string(k_osascript), "-e", script}));
  if (!ended.succeeded()) return fail("the administrator script did not succeed");
  return {};
}

}  // namespace tarvix::install
