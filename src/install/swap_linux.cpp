// Linux: the atomic exchange is renameat2(2) with RENAME_EXCHANGE; the
// administrator replacement is the move-aside run by `pkexec /bin/sh -c`,
// which asks through the desktop's polkit agent.
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys.hpp"
#include "install/bundle.hpp"
#include "install/wire.hpp"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)  // <linux/fs.h>
#endif

namespace tarvix::install {

namespace {

// glibc has the wrapper since 2.28; the system call itself since Linux 3.15.
int rename_exchange(const char* first, const char* second) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
#else
  return static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE));
#endif
}

}  // namespace

Result<void> exchange_paths(const std::filesystem::path& first,
                            const std::filesystem::path& second) {
  int status = 0;
  do {
    status = rename_exchange(first.c_str(), second.c_str());
  } while (status != 0 && errno == EINTR);
  if (status != 0) return std::unexpected(Error::from_errno("renameat2", errno));
  return {};
}

void start_writeback(const std::string& path) {
  auto fd = base::sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd) (void)::sync_file_range(fd->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Result<void> run_elevated(const WorkingPaths& paths) {
  const auto ended = TRY(base::sys::spawn_and_wait(elevated_move_aside(paths)));
  if (!ended.succeeded()) return fail("the elevated move-aside did not succeed");
  return {};
}

}  // namespace tarvix::install
