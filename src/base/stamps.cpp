/*
 * Appends timed lines to a file named by an environment variable; the descriptor is opened on
 * first use and shared by later calls.
 */
#include "base/stamps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tarvix::base {

namespace {

int stamps_file() {
  static const int fd = [] {
    const char* path = std::getenv(k_stamps_variable);
    if (!path || !*path) return -1;
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }();
  return fd;
}

}  // namespace

bool stamps_on() { return stamps_file() >= 0; }

void stamp(const char* name) {
  const int fd = stamps_file();
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char line[128];
  const int length =
      std::snprintf(line, sizeof line, "%s %lld\n", name,
                    static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
  // snprintf returns the length it needed, so a line of 128 characters or more is dropped whole
  // instead of being written cut.
  if (length > 0 && static_cast<std::size_t>(length) < sizeof line)
    (void)!::write(fd, line, static_cast<std::size_t>(length));
}

}  // namespace tarvix::base
