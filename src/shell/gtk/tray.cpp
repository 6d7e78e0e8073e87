// The tray icon on Linux desktops: our own StatusNotifierItem over GDBus with
// its menu exported by libdbusmenu-glib (see status_notifier.hpp). Designed
// for the hosts of KDE Plasma, GNOME with the AppIndicator extension, XFCE's
// panel, Cinnamon, and the bars of sway and other wlroots compositors.
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/stamps.hpp"
#include "shell/gtk/backend_gtk.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/status_notifier.hpp"

namespace tarvix::shell::detail {

// Alpha moves to the front: 10 20 30 ff becomes ff 10 20 30. With 10 bytes the loop runs at 0 and
// 4 and stops at 8, because 8 + 4 is past the end, so 8 bytes come out.
std::vector<std::uint8_t> sni::argb32_from_rgba(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> argb;
  argb.reserve(rgba.size());
  for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4)
    argb.insert(argb.end(), {rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]});
  return argb;
}

namespace gtk {

using shell::gtk::GObjectPtr;

namespace {

// The key under which a menu item carries its entry's id, set in make_menu and read in
// item_activated.
constexpr const char* k_entry_id_key = "tarvix-entry-id";

// GLib wants terminated strings, which a string_view does not promise. In text(x).c_str() the
// temporary lives until the end of the full expression, long enough for the call it is passed to,
// but not for a pointer kept afterwards.
std::string text(std::string_view view) { return std::string(view); }

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// One icon on the session bus. start() must succeed before announce(), since the watcher is told
// the bus name that start() obtains. GDBus and the menu items keep a plain pointer to this object,
// so it must stay at one address until the destructor has taken those callbacks away.
class StatusNotifierTray final : public NativeTray {
 public:
  // The icon is converted once here, and each read of the property then only copies it. No icon
  // gives an empty m_pixmap.
  StatusNotifierTray(const AppInfo& info, const TrayOptions& options,
                     std::function<void(std::string)> on_activation_token)
      : m_on_activation_token(std::move(on_activation_token)),
        m_options(options),
        m_title(info.product_name),
        m_pixmap(sni::argb32_from_rgba(options.icon_rgba)) {}

  // Also runs after a start() that failed halfway, hence the checks: an id of 0 means that step
  // was never reached. Callbacks go first. The items are disconnected while the root still keeps
  // them alive, because m_items only borrows them; resetting m_root earlier would leave dangling
  // pointers in this loop.
  ~StatusNotifierTray() override {
    if (m_watch) g_bus_unwatch_name(m_watch);
    if (m_registration) g_dbus_connection_unregister_object(m_connection.get(), m_registration);
    for (auto& [id, item] : m_items) g_signal_handlers_disconnect_by_data(item, this);
    m_server.reset();
    m_root.reset();
    // The host's last call (the quit entry's click) gets its answer before
    // the process ends.
    if (m_connection) g_dbus_connection_flush_sync(m_connection.get(), nullptr, nullptr);
  }

  Result<void> start() {
    // Stays null unless the call fails, so it is wrapped for freeing only on the failure path.
    GError* raw = nullptr;
    m_connection.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!m_connection) {
      GErrorPtr error(raw);
      return base::fail(std::string("could not connect to the session bus: ") + error->message);
    }
    // The item and its menu are on the bus before the name is: a host that
    // asks as soon as the name appears finds them.
    make_menu();
    // The first step that fails ends the start; what was already exported is withdrawn by the
    // destructor.
    TRY(export_item());
    TRY(own_name());
    return {};
  }

  // Told as soon as a watcher runs, and again each time one starts.
  void announce() {
    base::stamp("tray_announced");
    // The callback comes from the main loop, for a watcher already running as well as for later
    // ones. There is no callback for a watcher that goes away, as the next one to appear is simply
    // told again. Call this once: m_watch holds a single id, and the destructor can end only that
    // watch.
    m_watch = g_bus_watch_name_on_connection(m_connection.get(), text(sni::k_watcher_name).c_str(),
                                             G_BUS_NAME_WATCHER_FLAGS_NONE, watcher_appeared,
                                             nullptr, this, nullptr);
  }

  // Lets a deferred callback find out whether the tray still exists without keeping it alive. The
  // int's value means nothing, only its lifetime counts.
  std::weak_ptr<int> alive() const { return m_alive; }

  Result<void> set_item_label(const std::string& id, const std::string& label) override {
    // Fails for an unknown id. Separators are never in m_items, so they cannot be changed this
    // way.
    DbusmenuMenuitem* item = TRY(find(id));
    if (!dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str()))
      return base::fail("could not set the label of menu entry " + id);
    return {};
  }

  Result<void> set_item_checked(const std::string& id, bool checked) override {
    // The lookup does not tell check entries from plain ones; only make_menu sets the toggle type
    // that makes an entry checkable.
    DbusmenuMenuitem* item = TRY(find(id));
    if (!dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                            checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                    : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED))
      return base::fail("could not set the mark of menu entry " + id);
    return {};
  }

 private:
  // ---- the item's name and registration

  Result<void> own_name() {
    // Process 4321 gets org.kde.StatusNotifierItem-4321-1.
    m_bus_name =
        text(sni::k_item_name_prefix) + std::to_string(::getpid()) + text(sni::k_item_name_suffix);
    GError* raw = nullptr;
    // Waits for the bus to answer, because the name has to be ours before any watcher hears of it.
    // Without the do-not-queue flag, a taken name would put us in a waiting line instead of being
    // refused.
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection.get(), text(sni::k_bus_name).c_str(), text(sni::k_bus_path).c_str(),
        text(sni::k_bus_interface).c_str(), text(sni::k_request_name).c_str(),
        g_variant_new("(su)", m_bus_name.c_str(), sni::k_do_not_queue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
    // Two different failures: no reply means the call itself went wrong, while a refused name
    // arrives as a normal reply with another code, checked below.
    if (!reply) {
      GErrorPtr error(raw);
      return base::fail("could not own the bus name " + m_bus_name + ": " + error->message);
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != sni::k_primary_owner)
      return base::fail("the bus name " + m_bus_name + " belongs to another program");
    return {};
  }

  // The watcher's answer is not waited for: a watcher that refuses leaves the
  // icon waiting for the next one, as having none does.
  static void watcher_appeared(GDBusConnection* connection, const gchar*, const gchar*,
                               gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    // Only the bus name is sent; the object path is the protocol's fixed one, where export_item
    // put the item. With neither callback nor reply type, GDBus drops the answer.
    g_dbus_connection_call(
        connection, text(sni::k_watcher_name).c_str(), text(sni::k_watcher_path).c_str(),
        text(sni::k_watcher_interface).c_str(), text(sni::k_register_item).c_str(),
        g_variant_new("(s)", tray->m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr, nullptr);
  }

  // ---- the menu

  void make_menu() {
    // The root is never shown itself; its children are the entries, in the order of the options.
    m_root.reset(dbusmenu_menuitem_new());
    for (const MenuEntry& entry : m_options.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      switch (entry.kind) {
        // A separator gets no label, id or signal, so it can be neither clicked nor found later.
        case MenuEntryKind::separator:
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                         DBUSMENU_CLIENT_TYPES_SEPARATOR);
          break;
        // A check entry is a plain entry with a toggle added, so it sets the toggle and goes on to
        // the label, id and signal below.
        case MenuEntryKind::check:
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                         DBUSMENU_MENUITEM_TOGGLE_CHECK);
          dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                             entry.checked
                                                 ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                 : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
          [[fallthrough]];
        case MenuEntryKind::item:
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
          // The item owns this copy and frees it with g_free when it is destroyed, so the id lasts
          // as long as a click can arrive.
          g_object_set_data_full(G_OBJECT(item), k_entry_id_key, g_strdup(entry.id.c_str()),
                                 g_free);
          g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                           G_CALLBACK(item_activated), this);
          // emplace keeps the first of two equal ids: find() then returns the first item, while a
          // click on either reports the id.
          m_items.emplace(entry.id, item);
          break;
      }
      dbusmenu_menuitem_child_append(m_root.get(), item);
      g_object_unref(item);  // the root holds it
    }
    // The same path that the Menu property answers with; if the two differed, a host would look
    // for the menu where there is none.
    m_server.reset(dbusmenu_server_new(text(sni::k_menu_path).c_str()));
    dbusmenu_server_set_root(m_server.get(), m_root.get());
  }

  static void item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), k_entry_id_key));
    // The handler is optional, and calling an empty std::function throws.
    if (id && tray->m_options.on_menu_event) tray->m_options.on_menu_event(id);
  }

  // The returned pointer is borrowed from the root; do not unref it.
  Result<DbusmenuMenuitem*> find(const std::string& id) const {
    auto it = m_items.find(id);
    if (it == m_items.end()) return base::fail("the tray menu has no entry " + id);
    return it->second;
  }

  // ---- the exported item: methods and properties dispatch through tables

  struct Method {
    std::string_view name;
    // One character for each argument: "is" stands for an int and then a string.
    std::string_view arguments;
    // The arguments arrive checked against `arguments` by GDBus.
    void (*call)(StatusNotifierTray&, GVariant* arguments);
  };
  // The size is repeated at the definition, and a new row must raise both. A size larger than the
  // number of rows would compile but leave an empty row with a null function.
  static const Method k_methods[5];

  struct Property {
    std::string_view name;
    std::string_view type;
    // Returns a new floating variant, which GDBus takes over.
    GVariant* (*get)(const StatusNotifierTray&);
  };
  static GVariant* empty_string(const StatusNotifierTray&) { return g_variant_new_string(""); }
  static GVariant* no_pixmaps(const StatusNotifierTray&) {
    // With no element to infer it from, the element type has to be given.
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }
  static const Property k_properties[16];

  // Introspection data made from the two tables, so each name is written once.
  static std::string introspection_xml() {
    // The table's strings go in unescaped, so they must hold no quotes, ampersands or angle
    // brackets. Activate with "ii" becomes a method with two int arguments.
    std::string xml = "<node><interface name='" + text(sni::k_item_interface) + "'>";
    for (const Method& method : k_methods) {
      xml += "<method name='" + text(method.name) + "'>";
      for (char type : method.arguments)
        xml += std::string("<arg type='") + type + "' direction='in'/>";
      xml += "</method>";
    }
    // Read access only, which is why the vtable in export_item has no setter.
    for (const Property& property : k_properties)
      xml += "<property name='" + text(property.name) + "' type='" + text(property.type) +
             "' access='read'/>";
    return xml + "</interface></node>";
  }

  GVariant* icon_pixmaps() const {
    // No icon is answered with an empty list, not with a list holding one empty picture.
    if (m_pixmap.empty()) return no_pixmaps(*this);
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, m_pixmap.data(), m_pixmap.size(), 1);
    // The host reads the bytes by this width and height, at 4 bytes a pixel: 32 by 32 needs 4096.
    // The @ hands the floating bytes to the tuple, and the array below takes the tuple in turn.
    GVariant* pixmap = g_variant_new("(ii@ay)", m_options.icon_width, m_options.icon_height, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
  }

  // The protocol reports a finished click, not press and release apart, so one event with the
  // button up is sent.
  void click(MouseButton button) {
    if (m_options.on_icon_event)
      m_options.on_icon_event(
          {.kind = TrayIconEvent::Kind::click, .button = button, .state = ButtonState::up});
  }

  // A host on Wayland hands over a token before it passes a click on, with
  // which the window the click brings up may take the focus.
  // Any program on the bus may call: only a token that looks like one (a
  // short run of printable ASCII) is kept.
  void keep_activation_token(GVariant* arguments) {
    const gchar* token = nullptr;
    // The & borrows the text from `arguments`; it is copied before being passed on.
    g_variant_get(arguments, "(&s)", &token);
    const std::string_view value = token ? token : "";
    // From 1 to 1024 bytes, each between 0x21 and 0x7e, so a space or a line break rejects the
    // whole token. Bytes from 0x80 up fail whether char is signed (they are negative) or not.
    const bool usable = !value.empty() && value.size() <= k_max_token_bytes &&
                        std::ranges::all_of(value, [](char c) { return c > 0x20 && c < 0x7f; });
    if (m_on_activation_token && usable) m_on_activation_token(std::string(value));
  }
  static constexpr std::size_t k_max_token_bytes = 1024;

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GVariant* arguments, GDBusMethodInvocation* invocation,
                          gpointer self) {
    // Shared by all methods of the interface; the table row decides what happens.
    for (const Method& method : k_methods) {
      if (method.name != name) continue;
      // Answer first: the handler may end the program.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      method.call(*static_cast<StatusNotifierTray*>(self), arguments);
      return;
    }
    // An unknown name is answered as well: a call left without an answer keeps its caller waiting
    // until it times out.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", name);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError** error, gpointer self) {
    for (const Property& property : k_properties)
      if (property.name == name) return property.get(*static_cast<StatusNotifierTray*>(self));
    // A null result must come with the error set; GDBus passes it on to the caller.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  Result<void> export_item() {
    GError* raw = nullptr;
    // GDBus registers objects from parsed introspection data, and checks incoming calls against it
    // before method_call runs.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml().c_str(), &raw);
    if (!node) {
      GErrorPtr error(raw);
      return base::fail(std::string("bad StatusNotifierItem description: ") + error->message);
    }
    static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
    m_registration =
        g_dbus_connection_register_object(m_connection.get(), text(sni::k_item_path).c_str(),
                                          node->interfaces[0], &vtable, this, nullptr, &raw);
    // The registration holds its own reference to the interface, so ours is dropped whether or not
    // it succeeded.
    g_dbus_node_info_unref(node);
    // GDBus returns 0 on failure, the same value the destructor reads as "not registered".
    if (!m_registration) {
      GErrorPtr error(raw);
      return base::fail(std::string("could not export the tray icon: ") + error->message);
    }
    return {};
  }

  std::function<void(std::string)> m_on_activation_token;
  TrayOptions m_options;
  std::string m_title;
  // Already in the protocol's byte order, unlike m_options.icon_rgba.
  std::vector<std::uint8_t> m_pixmap;
  // Never handed out as a shared_ptr, so it expires together with the tray.
  std::shared_ptr<int> m_alive = std::make_shared<int>();
  std::string m_bus_name;
  GObjectPtr<GDBusConnection> m_connection;
  GObjectPtr<DbusmenuMenuitem> m_root;
  GObjectPtr<DbusmenuServer> m_server;
  std::map<std::string, DbusmenuMenuitem*> m_items;  // owned by the root
  guint m_registration = 0;
  guint m_watch = 0;
};

// Rows are found by name, so their order is free. The click rows ignore the pointer position the
// host sends. Scroll does nothing but is listed, so a host that sends it gets a normal answer
// instead of an error.
const StatusNotifierTray::Method StatusNotifierTray::k_methods[5] = {
    {sni::k_activate, sni::k_point_arguments,
     [](StatusNotifierTray& tray, GVariant*) { tray.click(MouseButton::left); }},
    {sni::k_secondary_activate, sni::k_point_arguments,
     [](StatusNotifierTray& tray, GVariant*) { tray.click(MouseButton::middle); }},
    {sni::k_context_menu, sni::k_point_arguments,
     [](StatusNotifierTray& tray, GVariant*) { tray.click(MouseButton::right); }},
    {sni::k_scroll, sni::k_scroll_arguments, [](StatusNotifierTray&, GVariant*) {}},
    {sni::k_provide_activation_token, sni::k_token_arguments,
     [](StatusNotifierTray& tray, GVariant* arguments) { tray.keep_activation_token(arguments); }},
};
// The unused overlay and attention properties are listed with empty values, so a host that asks
// for them gets an answer of the right type rather than an error.
const StatusNotifierTray::Property StatusNotifierTray::k_properties[16] = {
    {sni::k_category, sni::k_string_type,
     [](const StatusNotifierTray&) {
       return g_variant_new_string(text(sni::k_application_status).c_str());
     }},
    {sni::k_id, sni::k_string_type,
     [](const StatusNotifierTray& tray) {
       return g_variant_new_string(tray.m_options.id.c_str());
     }},
    {sni::k_title, sni::k_string_type,
     [](const StatusNotifierTray& tray) { return g_variant_new_string(tray.m_title.c_str()); }},
    {sni::k_status, sni::k_string_type,
     [](const StatusNotifierTray&) { return g_variant_new_string(text(sni::k_active).c_str()); }},
    {sni::k_window_id, sni::k_int_type,
     [](const StatusNotifierTray&) { return g_variant_new_int32(0); }},
    {sni::k_icon_name, sni::k_string_type, empty_string},
    {sni::k_icon_pixmap, sni::k_pixmaps_type,
     [](const StatusNotifierTray& tray) { return tray.icon_pixmaps(); }},
    {sni::k_overlay_icon_name, sni::k_string_type, empty_string},
    {sni::k_overlay_icon_pixmap, sni::k_pixmaps_type, no_pixmaps},
    {sni::k_attention_icon_name, sni::k_string_type, empty_string},
    {sni::k_attention_icon_pixmap, sni::k_pixmaps_type, no_pixmaps},
    {sni::k_attention_movie_name, sni::k_string_type, empty_string},
    {sni::k_icon_theme_path, sni::k_string_type, empty_string},
    {sni::k_tool_tip, sni::k_tool_tip_type,
     [](const StatusNotifierTray& tray) {
       // Icon name, pictures, title, text: the tooltip goes in as the title, and the text below it
       // stays empty.
       return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(tray), tray.m_options.tooltip.c_str(),
                            "");
     }},
    {sni::k_item_is_menu, sni::k_bool_type,
     [](const StatusNotifierTray& tray) {
       // Follows the option: true tells a host to open the menu on a left click instead of calling
       // Activate.
       return g_variant_new_boolean(tray.m_options.menu_on_left_click);
     }},
    {sni::k_menu, sni::k_path_type,
     [](const StatusNotifierTray&) {
       return g_variant_new_object_path(text(sni::k_menu_path).c_str());
     }},
};
}  // namespace

// Bus failures are returned at once, but the icon is announced only when first_page runs the
// callback.
Result<std::unique_ptr<NativeTray>> make_tray(const AppInfo& info, const TrayOptions& options,
                                              std::function<void(std::string)> on_activation_token,
                                              const std::shared_ptr<FirstPage>& first_page) {
  auto tray = std::make_unique<StatusNotifierTray>(info, options, std::move(on_activation_token));
  TRY(tray->start());
  // The tray may be destroyed before this callback runs, so it holds a weak reference and checks
  // it before touching the plain pointer. That pointer stays valid across the move below, since
  // moving a unique_ptr does not move the object.
  first_page->after([tray = tray.get(), alive = tray->alive()] {
    if (alive.lock()) tray->announce();
  });
  return std::unique_ptr<NativeTray>(std::move(tray));
}

}  // namespace gtk
}  // namespace tarvix::shell::detail
