// The state behind every App and Window handle.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "shell/backend.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace tarvix::shell::detail {

// Workers: the update task and the single-instance listener, with room to spare.
inline constexpr std::size_t k_worker_threads = 3;

struct AppCore : std::enable_shared_from_this<AppCore> {
  AppInfo info;
  std::unique_ptr<Backend> backend;
  std::thread::id main_thread = std::this_thread::get_id();
  std::vector<std::shared_ptr<Facility>> facilities;
  WindowEventHandler on_window_event;
  SetupStep setup;
  PageCallHandler on_page_call;
  RunEventHandler on_run_event;
  // The program ends with std::exit from inside run(), so this core, and the
  // runtime with it, is never destroyed there: a worker may still be inside
  // a download. Only tests drop a core, with idle workers.
  Runtime* runtime = new Runtime(k_worker_threads);
  ~AppCore() {
    runtime->shutdown();
    // The last handle may be dropped by a task, and a pool cannot join itself
    // from one of its threads: another thread waits for the pool to finish.
    if (runtime->in_worker_thread())
      std::thread([dying = runtime] { delete dying; }).detach();
    else
      delete runtime;
  }

  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // Inserted and erased on the main thread; looked up from any thread.
  std::mutex windows_mutex;
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows;

  // Made and used on the main thread only.
  std::unique_ptr<NativeTray> tray;

  bool exiting = false;
  int exit_code = 0;

  App handle() { return App(shared_from_this()); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  void post(std::function<void()> task) { backend->post(std::move(task)); }

  // Runs fn on the main thread with the native window. Off the main thread a
  // query waits for its answer and a command is queued.
  template <class R>
  Result<R> with_window(const std::string& label, bool wait,
                        std::function<Result<R>(NativeWindow&)> fn);

  // Runs fn on the main thread with the tray; off it, queued.
  Result<void> with_tray(std::function<Result<void>(NativeTray&)> fn);

  void dispatch_window_event(const std::string& label, WindowEventKind kind, WindowEventData data,
                             bool* close_prevented);
  // The orderly end, once: exit hooks in order, then every facility's
  // release, then the runtime stops taking work.
  void run_exit_hooks();
  void begin_exit(int code);
};

}  // namespace tarvix::shell::detail
