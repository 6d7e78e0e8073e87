// What a platform backend supplies to the portable window shell: an event
// loop with a thread-safe queue, native windows with a web view, the tray
// icon, monitors.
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
#define TARVIX_NATIVE_COMMAND(name) virtual Result<void> name() = 0;
#define TARVIX_NATIVE_SETTER(name, Type) virtual Result<void> name(Type value) = 0;
#define TARVIX_NATIVE_QUERY(name, Type) virtual Result<Type> name() = 0;
  TARVIX_WINDOW_CALLS(TARVIX_NATIVE_COMMAND, TARVIX_NATIVE_SETTER, TARVIX_NATIVE_QUERY)
#undef TARVIX_NATIVE_COMMAND
#undef TARVIX_NATIVE_SETTER
#undef TARVIX_NATIVE_QUERY
  // Window::ask_to_leave; a window with no page to ask answers at once.
  virtual void ask_to_leave(std::function<void(Leave)> answer) { answer(Leave::leave); }
};

// The tray icon with its menu. Its events reach the handlers of the options
// it was made with, on the main thread.
class NativeTray {
 public:
  virtual ~NativeTray() = default;
  virtual Result<void> set_item_label(const std::string& id, const std::string& label) = 0;
  virtual Result<void> set_item_checked(const std::string& id, bool checked) = 0;
};

struct WindowCallbacks {
  // A close request; true lets the window close.
  std::function<bool()> on_close_requested;
  // Every other event; moved and resized carry their position and size.
  std::function<void(WindowEventKind, WindowEventData)> on_event;
  // The native window is gone (closed by the user, or at exit).
  std::function<void()> on_destroyed;
  // Pages of the window call through the page bridge; both are empty when the
  // application installed no page-call handler, and the bridge is left out.
  std::string page_bridge_script;
  std::function<PageAnswer(PageMessage)> on_page_call;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the loop until quit(); on_ready runs once, from inside the loop.
  virtual void run(std::function<void()> on_ready) = 0;
  virtual void quit() = 0;
  // Any thread.
  virtual void post(std::function<void()> task) = 0;
  // The first window starts the web engine (its processes and its data
  // folders); nothing before it does, so a process that ends during set-up
  // leaves nothing behind. The window is made hidden whatever options.visible
  // says (on X11 it exists on the display, unmapped); the shell shows it.
  virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowOptions& options,
                                                              WindowCallbacks callbacks) = 0;
  virtual Result<std::unique_ptr<NativeTray>> create_tray(const TrayOptions& options) = 0;
  virtual Result<std::vector<Monitor>> monitors() = 0;
  // The proxies to try, in order, for a request to `url`, as the desktop's
  // settings say ("direct://" for none). Any thread; it may block.
  virtual Result<std::vector<std::string>> proxies_for(const std::string& url) = 0;
  // Fixed for the life of the process; any thread.
  virtual bool can_position_windows() const = 0;
  // Kept for the next window that is asked to take the focus.
  virtual void use_activation_token(std::string token) = 0;
  // The session asks the program to end (SIGTERM at logout, SIGINT, SIGHUP).
  virtual void on_terminate(std::function<void()> handler) = 0;
  // The session bus closed its end of the connection (it ended, as at the
  // end of the session): the error's text, once. Nothing is told while the
  // program has not used the bus.
  virtual void on_session_bus_lost(std::function<void(std::string)> handler) = 0;
};

// Builder::build: the facilities' before_display hooks, then the backend
// from the factory, then the facilities' set-up.
Result<Application> build_with_backend(Builder& builder, AppInfo info,
                                       const BackendFactory& make_backend);
// The same with a backend made already (the seam the unit tests use).
Result<Application> build_with_backend(Builder& builder, AppInfo info,
                                       std::unique_ptr<Backend> backend);

}  // namespace tarvix::shell::detail
