// Pieces of the GTK 3 + WebKitGTK 4.1 backend shared between its files.
// Internal to src/shell/gtk.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sys.hpp"
#include "shell/backend.hpp"
#include "shell/gtk/notifications.hpp"

namespace tarvix::shell::detail::gtk {

// The token the backend keeps for the next window that takes the focus.
using ActivationToken = std::shared_ptr<std::optional<std::string>>;

// Start-up work that the first page does not need waits until that page's
// load has ended (loaded or failed) and a second more has passed, for what a
// page does right after its load (its first requests, its first drawing); or,
// when no load has ended within k_patience_ms of the display opening, until
// then. A desktop panel that is told of a new tray icon fetches and draws it
// at once, in the compositor (GNOME Shell) or beside it (Plasma); on two
// cores that work, beside the web process's start or the page's first
// requests, made them about 60 to 100 ms later.
class FirstPage {
 public:
  static constexpr unsigned k_grace_ms = 1000;
  static constexpr unsigned k_patience_ms = 3000;

  FirstPage();
  ~FirstPage();
  FirstPage(const FirstPage&) = delete;
  FirstPage& operator=(const FirstPage&) = delete;

  // A window's load has ended: the grace starts; later calls change nothing.
  void ended();
  // Runs `task` on the main thread once the first page is done with: now if
  // it is.
  void after(std::function<void()> task);
  // For the timer's callback.
  void passed_by_timer();

 private:
  void pass();

  bool m_passed = false;
  bool m_ended = false;
  unsigned m_timeout = 0;
  std::vector<std::function<void()>> m_waiting;
};

// WebKit's network process, watched for an end that is none of the
// program's doing (network_process.cpp). Then `start` is run at once to bring
// up the next one and tell it what the last one was told; one line says so,
// and the pages of the views added are loaded again.
class NetworkProcess {
 public:
  explicit NetworkProcess(std::function<void()> start);
  ~NetworkProcess();
  NetworkProcess(const NetworkProcess&) = delete;
  NetworkProcess& operator=(const NetworkProcess&) = delete;

  // Finds the network process among the program's children and waits for
  // its end; nothing when it is watched already (cheap to ask again) or none
  // runs.
  void watch();
  // The program is ending, and its network process with it.
  void stop();
  void add(WebKitWebView* view);
  void remove(WebKitWebView* view);

 private:
  static gboolean ended(gint fd, GIOCondition condition, gpointer self);
  static gboolean reload(gpointer self);
  void restart();

  std::function<void()> m_start;
  std::vector<WebKitWebView*> m_views;
  pid_t m_pid = 0;
  base::sys::Fd m_fd;  // the pidfd of m_pid
  guint m_watch = 0;
  guint m_reload = 0;
  bool m_stopped = false;
  int m_quick_ends = 0;
  std::optional<std::chrono::steady_clock::time_point> m_restarted_at;
};

// What the backend lends every window it makes.
struct WindowServices {
  WebKitWebContext* context;
  GdkPixbuf* icon;  // may be null
  ActivationToken activation_token;
  // Told when the window's loads end.
  std::shared_ptr<FirstPage> first_page;
  Notifier* notifier;
  std::string own_origin;  // may notify
  // Where the window keeps its page's zoom; empty: not kept.
  std::filesystem::path zoom_file;
  const Texts* texts;  // the backend's, with the product's name filled in
  // Loads the window's page again when the network process ends.
  NetworkProcess* network_process;
};

// A window of the application holding a web view in the services' context.
std::unique_ptr<NativeWindow> make_window(const WindowOptions& options, WindowCallbacks callbacks,
                                          const WindowServices& services);

// The tray icon as a StatusNotifierItem on the session bus; fails when the
// bus cannot be reached. It is on the bus at once, and announced to the
// desktop's panel once the first page is done with.
Result<std::unique_ptr<NativeTray>> make_tray(const AppInfo& info, const TrayOptions& options,
                                              std::function<void(std::string)> on_activation_token,
                                              const std::shared_ptr<FirstPage>& first_page);

// Initialises GTK on the display; fails when there is none.
Result<std::unique_ptr<Backend>> create_backend(const AppInfo& info);

}  // namespace tarvix::shell::detail::gtk
