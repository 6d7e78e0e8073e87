// WebKit's network process: every request of every page goes through it.
// WebKitGTK 4.1 tells an embedder when a web process ends, but not when the
// network process does; WebKit starts a new one only when asked for one, and
// the new one has forgotten what the last was told (the extra certificate the
// context trusts). So the shell finds it among its own children, waits for its
// end in the main loop through a pidfd, and then starts the next one itself,
// tells it again, and loads the pages again.
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/sys.hpp"
#include "shell/gtk/backend_gtk.hpp"
#include "shell/page_revival.hpp"
#include "shell/wire.hpp"

namespace tarvix::shell::detail::gtk {

namespace {
// The program's name, whatever folder the distribution keeps it in.
constexpr std::string_view k_network_program = "WebKitNetworkProcess";
}  // namespace

NetworkProcess::NetworkProcess(std::function<void()> start) : m_start(std::move(start)) {}

NetworkProcess::~NetworkProcess() { stop(); }

void NetworkProcess::watch() {
  if (m_watch || m_stopped) return;
  auto children = base::sys::children(::getpid());
  if (!children) return;
  for (pid_t pid : *children) {
    if (pid == m_pid) continue;  // the one that ended, not yet waited for
    auto program = base::sys::executable_of(pid);
    if (!program || std::filesystem::path(*program).filename() != k_network_program) continue;
    auto fd = base::sys::pidfd_open(pid);
    // The process may have ended, and its number gone to another, since the
    // look: only a descriptor of the process still running that program counts.
    if (!fd) continue;
    auto again = base::sys::executable_of(pid);
    if (!again || *again != *program) continue;
    m_pid = pid;
    m_fd = std::move(*fd);
    m_watch = g_unix_fd_add(m_fd.get(), G_IO_IN, ended, this);
    return;
  }
}

void NetworkProcess::stop() {
  m_stopped = true;
  if (m_watch) g_source_remove(std::exchange(m_watch, 0));
  if (m_reload) g_source_remove(std::exchange(m_reload, 0));
  m_fd = {};
}

void NetworkProcess::add(WebKitWebView* view) { m_views.push_back(view); }

void NetworkProcess::remove(WebKitWebView* view) { std::erase(m_views, view); }

gboolean NetworkProcess::ended(gint, GIOCondition, gpointer self) {
  auto* process = static_cast<NetworkProcess*>(self);
  process->m_watch = 0;
  process->m_fd = {};
  process->restart();
  return G_SOURCE_REMOVE;
}

// At once, so that nothing a page asks for meanwhile goes to a process that
// does not trust what the last one trusted; the pages themselves come back
// as a page whose own process ended does, with the same back-off.
void NetworkProcess::restart() {
  m_start();
  watch();
  std::optional<std::chrono::milliseconds> alive_for;
  if (m_restarted_at)
    alive_for = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - *m_restarted_at);
  const Revival next = next_revival(m_quick_ends, alive_for);
  m_quick_ends = next.quick_ends;
  std::string line =
      std::string(wire::k_network_process_ended) + std::string(wire::k_loading_again);
  if (const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(next.delay).count())
    line += std::string(wire::k_loading_again_in) + std::to_string(seconds) +
            std::string(wire::k_seconds);
  wire::say(std::move(line));
  if (m_reload) g_source_remove(m_reload);
  m_reload = g_timeout_add(static_cast<guint>(next.delay.count()), reload, this);
}

gboolean NetworkProcess::reload(gpointer self) {
  auto* process = static_cast<NetworkProcess*>(self);
  process->m_reload = 0;
  process->m_restarted_at = std::chrono::steady_clock::now();
  for (WebKitWebView* view : process->m_views) webkit_web_view_reload(view);
  return G_SOURCE_REMOVE;
}

}  // namespace tarvix::shell::detail::gtk
