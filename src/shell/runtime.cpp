/*
 * Runs tasks and timer callbacks on one asio thread pool. A mutex-guarded flag ties the parts
 * together: shutdown sets it and wakes sleepers, while spawn and expiring timers check it before
 * going on.
 */
#include "shell/runtime.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace tarvix::shell {

struct Runtime::Pool {
  explicit Pool(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

namespace {
class AsioTimer final : public Runtime::Timer {
 public:
  explicit AsioTimer(asio::thread_pool& pool) : m_timer(pool.get_executor()) {}
  void cancel() override { m_timer.cancel(); }
  asio::steady_timer m_timer;
};
}  // namespace

Runtime::Runtime(std::size_t threads) : m_pool(std::make_unique<Pool>(threads)) {}

Runtime::~Runtime() {
  shutdown();
  // Drops queued work, then waits for running tasks, which may still use the mutex and the flag.
  m_pool->pool.stop();
  m_pool->pool.join();
}

void Runtime::spawn(std::function<void()> task) {
  if (is_shut_down()) return;
  asio::post(m_pool->pool, std::move(task));
}

std::shared_ptr<Runtime::Timer> Runtime::after(Duration delay, std::function<void()> task) {
  auto timer = std::make_shared<AsioTimer>(m_pool->pool);
  timer->m_timer.expires_after(delay);
  // The handler holds the timer, so it still fires if the caller drops the returned pointer.
  timer->m_timer.async_wait([this, timer, task = std::move(task)](const asio::error_code& ec) {
    if (!ec && !is_shut_down()) task();
  });
  return timer;
}

bool Runtime::sleep_for(Duration duration) {
  std::unique_lock lock(m_mutex);
  // The flag is tested before waiting too, so a sleep begun after shutdown returns false
  // immediately.
  return !m_wake.wait_for(lock, duration, [this] { return m_shut_down; });
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(m_mutex);
    m_shut_down = true;
  }
  m_wake.notify_all();
}

bool Runtime::in_worker_thread() const {
  return m_pool->pool.get_executor().running_in_this_thread();
}

bool Runtime::is_shut_down() const {
  std::lock_guard lock(m_mutex);
  return m_shut_down;
}

}  // namespace tarvix::shell
