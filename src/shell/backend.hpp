// What a platform backend supplies to the portable window shell: an event
// loop with a thread-safe queue, native windows with a web view, monitors.
// Every call except post() happens on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "shell/shell.hpp"

namespace tarvix::shell::detail {

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> focus() = 0;
  virtual Result<void> navigate(const base::Url& url) = 0;
  virtual Result<Size> inner_size() = 0;
  virtual Result<Position> outer_position() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Result<bool> is_resizable() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<void> set_inner_size(Size size) = 0;
  virtual Result<void> set_outer_position(Position position) = 0;
  virtual Result<void> set_maximized(bool maximized) = 0;
  virtual Result<void> set_minimized(bool minimized) = 0;
  virtual Result<void> set_fullscreen(bool fullscreen) = 0;
  virtual Result<void> set_decorated(bool decorated) = 0;
  virtual Result<void> set_resizable(bool resizable) = 0;
};

struct WindowCallbacks {
  // A close request; true lets the window close.
  std::function<bool()> on_close_requested;
  std::function<void(WindowEventKind)> on_event;
  // The native window is gone (closed by the user, or at exit).
  std::function<void()> on_destroyed;
};

class Backend {
 public:
  // Opens the display; fails when there is none.
  static Result<std::unique_ptr<Backend>> create(const AppInfo& info);

  virtual ~Backend() = default;
  // Runs the loop until quit(); on_ready runs once, from inside the loop.
  virtual void run(std::function<void()> on_ready) = 0;
  virtual void quit() = 0;
  // Any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowOptions& options,
                                                              WindowCallbacks callbacks) = 0;
  virtual Result<std::vector<Monitor>> monitors() = 0;
  // The session asks the program to end (SIGTERM at logout, SIGINT, SIGHUP).
  virtual void on_terminate(std::function<void()> handler) = 0;
};

// Builder::build with a given backend (the seam the unit tests use).
Result<Application> build_with_backend(Builder& builder, AppInfo info,
                                       std::unique_ptr<Backend> backend);

}  // namespace tarvix::shell::detail
