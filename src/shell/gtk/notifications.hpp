// Desktop notifications over the session bus
// (https://specifications.freedesktop.org/notification-spec/latest/): the
// shell's own (a download finished or failed) and the page's (the Web
// Notifications API). Each carries the application's name and icon; a click
// or an action of one comes back to the handler given with it, on the main
// thread, with the activation token the server handed over, if any.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/shell.hpp"

namespace tarvix::shell::detail::gtk {

namespace notify {
inline constexpr const char* k_name = "org.freedesktop.Notifications";
inline constexpr const char* k_path = "/org/freedesktop/Notifications";
inline constexpr const char* k_interface = "org.freedesktop.Notifications";
inline constexpr const char* k_notify = "Notify";
inline constexpr const char* k_close = "CloseNotification";
inline constexpr const char* k_action_invoked = "ActionInvoked";
inline constexpr const char* k_activation_token = "ActivationToken";
inline constexpr const char* k_closed = "NotificationClosed";
// The action a click on the notification's body sends.
inline constexpr const char* k_default_action = "default";
}  // namespace notify

struct Notice {
  std::string summary;
  std::string body;
  // (key, label) pairs; "default" is a click on the notification itself.
  std::vector<std::pair<std::string, std::string>> actions;
};

// action key, activation token (when the server gave one)
using NoticeHandler = std::function<void(const std::string&, const std::optional<std::string>&)>;

class Notifier {
 public:
  explicit Notifier(const AppInfo& info);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Sends the notice; `shown` (optional) gets the server's id for it, or
  // nothing when there is no notification server, and an error line is
  // written once per run then.
  void show(Notice notice, NoticeHandler on_action,
            std::function<void(std::optional<std::uint32_t>)> shown = {});
  void close(std::uint32_t id);

 private:
  bool connect();
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant*, gpointer);
  GVariant* hints() const;

  std::string m_app_name;
  std::string m_desktop_id;
  std::span<const std::uint8_t> m_icon;
  int m_icon_width = 0;
  int m_icon_height = 0;
  shell::gtk::GObjectPtr<GDBusConnection> m_bus;
  guint m_subscription = 0;
  bool m_reported_missing = false;
  std::map<std::uint32_t, NoticeHandler> m_handlers;
  std::map<std::uint32_t, std::string> m_tokens;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tarvix::shell::detail::gtk
