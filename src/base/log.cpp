/*
 * Hands notes to one process-wide receiver; a mutex guards its use and its replacement.
 */
#include "base/log.hpp"

#include <mutex>
#include <utility>

namespace tarvix::base::log {

namespace {
std::mutex g_mutex;
Receiver g_receiver;
}  // namespace

void write(Level level, std::string_view text) {
  std::lock_guard lock(g_mutex);
  // Runs under the lock: a receiver must not call write or set_receiver.
  if (g_receiver) g_receiver(level, text);
}

Receiver set_receiver(Receiver receiver) {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_receiver, std::move(receiver));
}

}  // namespace tarvix::base::log
