// The task runtime: a small pool of worker threads with timers. Work reaches
// the main thread only through App::run_on_main.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tarvix::shell {

class Runtime {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // A scheduled task; cancelling it before it starts keeps it from running.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
  };

  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  std::shared_ptr<Timer> after(Duration delay, std::function<void()> task);
  // Sleeps the calling thread; returns false at once when the runtime shuts down.
  bool sleep_for(Duration duration);
  // Wakes every sleeper, cancels pending timers and takes no new work. Tasks
  // already running finish on their own; nothing waits for them.
  void shutdown();
  bool is_shut_down() const;
  bool in_worker_thread() const;

 private:
  struct Pool;
  std::unique_ptr<Pool> m_pool;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_shut_down = false;
};

}  // namespace tarvix::shell
