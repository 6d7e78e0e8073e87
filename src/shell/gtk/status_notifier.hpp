// The StatusNotifierItem protocol as this shell speaks it: every bus name,
// object path, interface, method and property, named once, and the icon's
// pixel format. Free of GLib, so the pure parts are unit-tested.
//
// The item lives on the session bus under its own name
// (org.kde.StatusNotifierItem-PID-1) at /StatusNotifierItem and tells the
// StatusNotifierWatcher about itself, again whenever a watcher appears. A tray
// host reads its properties; its Menu property names a com.canonical.dbusmenu
// object at /MenuBar (exported by libdbusmenu-glib) that the host shows.
// ItemIsMenu is false, so a host calls Activate on a left click and opens the
// menu on a right click.
// https://www.freedesktop.org/wiki/Specifications/StatusNotifierItem/
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvix::shell::detail::sni {

// The bus itself, for owning our name.
inline constexpr std::string_view k_bus_name = "org.freedesktop.DBus";
inline constexpr std::string_view k_bus_path = "/org/freedesktop/DBus";
inline constexpr std::string_view k_bus_interface = "org.freedesktop.DBus";
inline constexpr std::string_view k_request_name = "RequestName";
inline constexpr std::uint32_t k_do_not_queue = 4;   // DBUS_NAME_FLAG_DO_NOT_QUEUE
inline constexpr std::uint32_t k_primary_owner = 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER

// The watcher, which tells the hosts about items.
inline constexpr std::string_view k_watcher_name = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view k_watcher_path = "/StatusNotifierWatcher";
inline constexpr std::string_view k_watcher_interface = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view k_register_item = "RegisterStatusNotifierItem";

// The item: its name is the prefix, the process id and "-1".
inline constexpr std::string_view k_item_name_prefix = "org.kde.StatusNotifierItem-";
inline constexpr std::string_view k_item_name_suffix = "-1";
inline constexpr std::string_view k_item_path = "/StatusNotifierItem";
inline constexpr std::string_view k_item_interface = "org.kde.StatusNotifierItem";
inline constexpr std::string_view k_menu_path = "/MenuBar";

// Methods a host calls, with their argument signatures.
inline constexpr std::string_view k_activate = "Activate";                     // (ii): left click
inline constexpr std::string_view k_secondary_activate = "SecondaryActivate";  // (ii): middle
inline constexpr std::string_view k_context_menu = "ContextMenu";              // (ii): right
inline constexpr std::string_view k_scroll = "Scroll";                         // (is)
// (s): KDE's addition for Wayland, called before Activate with a token for it
inline constexpr std::string_view k_provide_activation_token = "ProvideXdgActivationToken";
inline constexpr std::string_view k_point_arguments = "ii";
inline constexpr std::string_view k_scroll_arguments = "is";
inline constexpr std::string_view k_token_arguments = "s";

// Properties, with their types.
inline constexpr std::string_view k_category = "Category";       // s
inline constexpr std::string_view k_id = "Id";                   // s
inline constexpr std::string_view k_title = "Title";             // s
inline constexpr std::string_view k_status = "Status";           // s
inline constexpr std::string_view k_window_id = "WindowId";      // i
inline constexpr std::string_view k_icon_name = "IconName";      // s
inline constexpr std::string_view k_icon_pixmap = "IconPixmap";  // a(iiay)
inline constexpr std::string_view k_overlay_icon_name = "OverlayIconName";
inline constexpr std::string_view k_overlay_icon_pixmap = "OverlayIconPixmap";
inline constexpr std::string_view k_attention_icon_name = "AttentionIconName";
inline constexpr std::string_view k_attention_icon_pixmap = "AttentionIconPixmap";
inline constexpr std::string_view k_attention_movie_name = "AttentionMovieName";
inline constexpr std::string_view k_icon_theme_path = "IconThemePath";
inline constexpr std::string_view k_tool_tip = "ToolTip";         // (sa(iiay)ss)
inline constexpr std::string_view k_item_is_menu = "ItemIsMenu";  // b
inline constexpr std::string_view k_menu = "Menu";                // o
inline constexpr std::string_view k_string_type = "s";
inline constexpr std::string_view k_int_type = "i";
inline constexpr std::string_view k_bool_type = "b";
inline constexpr std::string_view k_path_type = "o";
inline constexpr std::string_view k_pixmaps_type = "a(iiay)";
inline constexpr std::string_view k_tool_tip_type = "(sa(iiay)ss)";

inline constexpr std::string_view k_application_status = "ApplicationStatus";
inline constexpr std::string_view k_active = "Active";

// The protocol's pixels are ARGB32 in network byte order: A, R, G, B for each
// pixel. From 8-bit RGBA rows; a trailing partial pixel is dropped.
std::vector<std::uint8_t> argb32_from_rgba(std::span<const std::uint8_t> rgba);

}  // namespace tarvix::shell::detail::sni
