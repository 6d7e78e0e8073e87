/*
 * Sends desktop notifications as asynchronous D-Bus calls and routes the server's signals back to
 * the handler given with each. The bus connection and the signal subscription are made on the
 * first show that reaches the bus, then kept. A handler is stored only once the server's reply
 * brings the id, and a token only for an id that has a handler. What is left of both goes when the
 * notice is closed, by the program or by the server. A shared flag tells a late reply that the
 * notifier is gone.
 */
#include "shell/gtk/notifications.hpp"

#include <cstdio>

namespace tarvix::shell::detail::gtk {

Notifier::Notifier(const AppInfo& info)
    : m_app_name(info.product_name),
      m_desktop_id(info.desktop_id),
      m_icon(info.icon_rgba),
      m_icon_width(info.icon_width),
      m_icon_height(info.icon_height) {}

// Calls still in flight hold their own share of the flag, so a reply after this point can see that
// its plain pointer to the notifier is dead. The subscription holds such a pointer too and must
// end here.
Notifier::~Notifier() {
  *m_alive = false;
  if (m_bus && m_subscription) g_dbus_connection_signal_unsubscribe(m_bus.get(), m_subscription);
}

// A failure leaves m_bus empty, so the next show tries again.
bool Notifier::connect() {
  if (m_bus) return true;
  GError* error = nullptr;
  m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!m_bus) {
    g_clear_error(&error);
    return false;
  }
  // Every signal of the interface: a server sends them to everyone, and the
  // ids tell ours apart.
  m_subscription = g_dbus_connection_signal_subscribe(
      m_bus.get(), notify::k_name, notify::k_interface, nullptr, notify::k_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  return true;
}

// The icon travels with each notification (image-data), so the desktop shows
// it whether or not the icon theme has it; desktop-entry names the app.
GVariant* Notifier::hints() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  if (!m_desktop_id.empty())
    g_variant_builder_add(&builder, "{sv}", "desktop-entry",
                          g_variant_new_string(m_desktop_id.c_str()));
  if (!m_icon.empty()) {
    // The pixels are copied into the variant, which is floating until the enclosing g_variant_new
    // takes it through the @ in its format.
    GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, m_icon.data(), m_icon.size(),
                                                 sizeof(std::uint8_t));
    // Width, height, bytes per row, alpha, bits per sample, channels. Rows have no padding: an
    // icon 32 pixels wide has 128 bytes per row.
    g_variant_builder_add(&builder, "{sv}", "image-data",
                          g_variant_new("(iiibii@ay)", m_icon_width, m_icon_height,
                                        m_icon_width * 4, TRUE, 8, 4, pixels));
  }
  return g_variant_builder_end(&builder);
}

void Notifier::show(Notice notice, NoticeHandler on_action,
                    std::function<void(std::optional<std::uint32_t>)> shown) {
  if (!connect()) {
    if (shown) shown(std::nullopt);
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The protocol wants one flat list, key then label: the pairs (default, Open) and (x, Hide)
  // become default, Open, x, Hide.
  for (const auto& [key, label] : notice.actions) {
    g_variant_builder_add(&actions, "s", key.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  // The 0 replaces no earlier notification and the -1 leaves the expiry to the server. Building
  // the tuple uses up the actions builder and the floating hints, so neither is freed here.
  GVariant* parameters =
      g_variant_new("(susssas@a{sv}i)", m_app_name.c_str(), 0u, m_desktop_id.c_str(),
                    notice.summary.c_str(), notice.body.c_str(), &actions, hints(), -1);
  struct Call {
    Notifier* self;
    std::shared_ptr<bool> alive;
    NoticeHandler on_action;
    std::function<void(std::optional<std::uint32_t>)> shown;
  };
  // Owned by the callback, which GDBus runs once, on failure as well.
  auto* call = new Call{this, m_alive, std::move(on_action), std::move(shown)};
  g_dbus_connection_call(
      m_bus.get(), notify::k_name, notify::k_path, notify::k_interface, notify::k_notify,
      parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        // Finish comes before the flag is looked at: reply and error belong to us even when the
        // notifier is gone.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!*call->alive) {
          if (reply) g_variant_unref(reply);
          g_clear_error(&error);
          return;
        }
        Notifier* self = call->self;
        if (!reply) {
          // Only the printed line is limited to one; each failed call still tells its own `shown`.
          if (!self->m_reported_missing) {
            self->m_reported_missing = true;
            std::fprintf(stderr, "could not show a notification: %s\n", error->message);
          }
          g_clear_error(&error);
          if (call->shown) call->shown(std::nullopt);
          return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        // Stored before `shown` runs, so that `shown` may already close the notice by its id.
        if (call->on_action) self->m_handlers[id] = std::move(call->on_action);
        if (call->shown) call->shown(id);
      },
      call);
}

void Notifier::close(std::uint32_t id) {
  // Forgotten first, so an action that arrives after this finds no handler.
  m_handlers.erase(id);
  m_tokens.erase(id);
  if (!m_bus) return;
  g_dbus_connection_call(m_bus.get(), notify::k_name, notify::k_path, notify::k_interface,
                         notify::k_close, g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         -1, nullptr, nullptr, nullptr);
}

// ActivationToken comes just before the ActionInvoked it belongs to.
void Notifier::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* signal, GVariant* parameters, gpointer data) {
  auto* self = static_cast<Notifier*>(data);
  const std::string name = signal;
  if (name == notify::k_activation_token &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* token = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &token);
    // Signals for other programs' notifications arrive here too; their tokens are dropped.
    if (self->m_handlers.contains(id)) self->m_tokens[id] = token;
  } else if (name == notify::k_action_invoked &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    auto handler = self->m_handlers.find(id);
    if (handler == self->m_handlers.end()) return;
    std::optional<std::string> token;
    // A token serves one action: it is moved out and erased, so a second action without a new
    // token gets none.
    if (auto kept = self->m_tokens.find(id); kept != self->m_tokens.end()) {
      token = std::move(kept->second);
      self->m_tokens.erase(kept);
    }
    // A copy: the handler may close notifications, this one included.
    NoticeHandler run = handler->second;
    run(action, token);
  } else if (name == notify::k_closed && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    self->m_handlers.erase(id);
    self->m_tokens.erase(id);
  }
}

}  // namespace tarvix::shell::detail::gtk
