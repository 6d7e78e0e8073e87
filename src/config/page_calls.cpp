/*
 * Decides what becomes of a call that a page makes to the shell. The call's key is compared first,
 * then the page's origin is classed, and then the command name picks the outcome: dropped,
 * answered with "null", or refused with a message. No outcome runs a command, so the catalogue
 * serves to recognise group names and the grants only change which refusal the page reads.
 * Everything here works on its arguments and constant tables, so calls do not affect one another.
 */
#include "config/page_calls.hpp"

#include <algorithm>
#include <array>

namespace tarvix::config {

namespace {

using namespace std::string_view_literals;

// The sv suffix makes each element a string_view, and std::array takes its length from the list,
// so a name can be added without changing a count. The same holds for the tables below.
constexpr std::array k_application = {"version"sv,
                                      "name"sv,
                                      "identifier"sv,
                                      "bundle_type"sv,
                                      "show"sv,
                                      "hide"sv,
                                      "set_theme"sv,
                                      "set_dock_visibility"sv,
                                      "default_window_icon"sv,
                                      "fetch_data_store_identifiers"sv,
                                      "remove_data_store"sv,
                                      "register_listener"sv,
                                      "remove_listener"sv,
                                      "exit"sv};
constexpr std::array k_events = {"listen"sv, "unlisten"sv, "emit"sv, "emit_to"sv};
constexpr std::array k_images = {"new"sv, "from_bytes"sv, "from_path"sv, "rgba"sv, "size"sv};
constexpr std::array k_menus = {"new"sv,
                                "append"sv,
                                "prepend"sv,
                                "insert"sv,
                                "remove"sv,
                                "remove_at"sv,
                                "items"sv,
                                "get"sv,
                                "popup"sv,
                                "create_default"sv,
                                "set_as_app_menu"sv,
                                "set_as_window_menu"sv,
                                "set_as_help_menu_for_nsapp"sv,
                                "set_as_windows_menu_for_nsapp"sv,
                                "text"sv,
                                "set_text"sv,
                                "is_enabled"sv,
                                "set_enabled"sv,
                                "is_checked"sv,
                                "set_checked"sv,
                                "set_accelerator"sv,
                                "set_icon"sv};
constexpr std::array k_paths = {"resolve_directory"sv, "resolve"sv, "normalize"sv, "join"sv,
                                "dirname"sv,           "extname"sv, "basename"sv,  "is_absolute"sv};
constexpr std::array k_resources = {"close"sv};
constexpr std::array k_tray = {"new"sv,
                               "get_by_id"sv,
                               "remove_by_id"sv,
                               "set_icon"sv,
                               "set_menu"sv,
                               "set_tooltip"sv,
                               "set_title"sv,
                               "set_visible"sv,
                               "set_temp_dir_path"sv,
                               "set_icon_as_template"sv,
                               "set_show_menu_on_left_click"sv};
constexpr std::array k_web_views = {"create_webview"sv,
                                    "create_webview_window"sv,
                                    "get_all_webviews"sv,
                                    "webview_position"sv,
                                    "webview_size"sv,
                                    "set_webview_size"sv,
                                    "set_webview_position"sv,
                                    "set_webview_focus"sv,
                                    "set_webview_zoom"sv,
                                    "set_webview_background_color"sv,
                                    "webview_show"sv,
                                    "webview_hide"sv,
                                    "webview_close"sv,
                                    "reparent"sv,
                                    "print"sv,
                                    "internal_toggle_devtools"sv,
                                    "clear_all_browsing_data"sv};
constexpr std::array k_windows = {"create"sv,
                                  "destroy"sv,
                                  "close"sv,
                                  "get_all_windows"sv,
                                  "title"sv,
                                  "set_title"sv,
                                  "inner_size"sv,
                                  "outer_size"sv,
                                  "set_size"sv,
                                  "inner_position"sv,
                                  "outer_position"sv,
                                  "set_position"sv,
                                  "is_maximized"sv,
                                  "maximize"sv,
                                  "unmaximize"sv,
                                  "is_minimized"sv,
                                  "minimize"sv,
                                  "is_fullscreen"sv,
                                  "set_fullscreen"sv,
                                  "is_decorated"sv,
                                  "set_decorations"sv,
                                  "set_effects"sv,
                                  "set_cursor_icon"sv,
                                  "set_badge_count"sv,
                                  "set_progress_bar"sv,
                                  "start_dragging"sv,
                                  "show"sv,
                                  "hide"sv,
                                  "set_focus"sv};
constexpr std::array k_login_start = {"enable"sv, "disable"sv, "is_enabled"sv};
constexpr std::array k_deep_links = {"get_current"sv, "register"sv, "unregister"sv,
                                     "is_registered"sv};
constexpr std::array k_link_opener = {"open_url"sv, "open_path"sv, "reveal_item_in_dir"sv};
constexpr std::array k_updates = {"check"sv, "download"sv, "install"sv, "download_and_install"sv};
constexpr std::array k_window_state = {"save_window_state"sv, "restore_state"sv, "filename"sv};

// Listing a group here gives its commands no handler. It only makes judge treat every name that
// starts with the group and a dot as subject to the grants. The names within each table play no
// part in that decision.
constexpr std::array k_catalogue = {
    CommandGroup{"app", k_application},
    CommandGroup{"event", k_events},
    CommandGroup{"image", k_images},
    CommandGroup{"menu", k_menus},
    CommandGroup{"path", k_paths},
    CommandGroup{"resources", k_resources},
    CommandGroup{"tray", k_tray},
    CommandGroup{"webview", k_web_views},
    CommandGroup{"window", k_windows},
    CommandGroup{"login-start", k_login_start},
    CommandGroup{"deep-link", k_deep_links},
    CommandGroup{"opener", k_link_opener},
    CommandGroup{"updater", k_updates},
    CommandGroup{"window-state", k_window_state},
};

// Only the part before the first dot is compared. "window.close" gives "window" and is found, and
// so is "window.anything", although no table lists it. A name without a dot, such as "window"
// alone, belongs to no group.
bool names_a_group(std::string_view command) {
  const auto dot = command.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view group = command.substr(0, dot);
  return std::ranges::any_of(k_catalogue,
                             [&](const CommandGroup& entry) { return entry.name == group; });
}

// An entry names the window label it applies to, or "*" for every window;
// grants hold for the application's own pages only.
bool entry_matches(const std::vector<std::string>& entries, const PageCall& call) {
  // An empty list matches nothing, so a command that is listed as allowed but has no entries is
  // still not granted.
  return std::ranges::any_of(entries, [&](const std::string& label) {
    return label == "*" || label == call.window_label || label == call.webview_label;
  });
}

// Denials are looked up before grants, so a command found in both maps is denied. The lookup uses
// the full command name, group included, as in "window.close". With both maps empty, the result is
// false for every call.
bool granted(const PageCall& call, OriginClass origin, const PermissionData& permissions) {
  // A denied command with an empty list counts as not denied, and the grants then decide.
  if (auto denied = permissions.denied.find(call.command); denied != permissions.denied.end())
    if (!denied->second.empty()) return false;  // a denial holds in every window
  auto allowed = permissions.allowed.find(call.command);
  // The order of the conditions matters: the iterator is compared with end() before it is
  // dereferenced. A remote page fails at the first condition, even where the entry is "*".
  return origin == OriginClass::local && allowed != permissions.allowed.end() &&
         entry_matches(allowed->second, call);
}

// Constant time: how long the comparison takes tells nothing of the key.
bool same_key(std::string_view a, std::string_view b) {
  // Equal lengths are a precondition of the loop below, which uses one index for both views.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // Differing bits are gathered with OR and the loop has no early exit, so it runs over the full
  // length wherever the first mismatch lies. For example, 'a' ^ 'c' is 0x61 ^ 0x63 = 0x02, and
  // once set that bit stays set, so the result cannot return to 0.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

// The span stays valid for the whole run, because the table is a constant at namespace scope.
std::span<const CommandGroup> command_catalogue() { return k_catalogue; }

// The address is parsed and compared by origin, not as text, so different pages of the front end
// are classed alike.
OriginClass origin_class(std::string_view page_address, const base::Url& front_end) {
  auto page = base::Url::parse(page_address);
  // The test of page comes first because a failed parse holds no Url to compare. Such an address
  // falls through to remote, the class that gets no grants.
  if (page && base::same_origin(*page, front_end)) return OriginClass::local;
  return OriginClass::remote;
}

// The steps depend on their order. The key is checked before anything else in the call is used, so
// a call with a wrong key learns nothing about commands or grants. The collection call is answered
// ahead of the group check, whatever the page's origin or the grants.
Verdict judge(const PageCall& call, std::string_view run_key, const base::Url& front_end,
              const PermissionData& permissions) {
  // 1. A call without this run's key did not come through the bridge.
  if (!same_key(call.key, run_key)) return {Verdict::Kind::drop, wrong_key_line(call.key)};
  // 2. The application's own pages, or any other.
  const OriginClass origin = origin_class(call.page_address, front_end);
  // 4. The bridge's own collection call needs no grant and finds nothing.
  if (call.command == k_fetch_channel_data) return {Verdict::Kind::answer, "null"};
  // 3. Commands of a group or facility: only what the grants allow.
  if (names_a_group(call.command)) {
    // A grant changes only the wording, since there is no handler to reach. If "window.close" is
    // allowed for "main", a local page in that window reads "Command window.close not found";
    // without the grant it reads "Command window.close not allowed by ACL".
    if (granted(call, origin, permissions))
      return {Verdict::Kind::refuse, "Command " + call.command + " not found"};
    return {Verdict::Kind::refuse, "Command " + call.command + " not allowed by ACL"};
  }
  // 5. Application commands: none are registered.
  return {Verdict::Kind::refuse, "Command " + call.command + " not found"};
}

std::string wrong_key_line(std::string_view received) {
  // What a page sent is printed as escaped text, short enough for one line.
  constexpr std::size_t k_shown = 128;
  std::string shown;
  // substr stops at the end of a shorter key, so no length check is needed. The limit counts bytes
  // received, not characters written: 128 bytes that all need escaping become 512 characters.
  for (char c : received.substr(0, k_shown)) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up could be negative, pass the
    // test for control characters and give a negative index into k_hex.
    const auto byte = static_cast<unsigned char>(c);
    // Quote and backslash are escaped along with the control characters, so the key cannot close
    // the quotes around it or imitate an escape.
    if (byte < 0x20 || byte == 0x7f || c == '\\' || c == '"') {
      static constexpr char k_hex[] = "0123456789abcdef";
      shown += "\\x";
      // The high four bits come first: a line feed, 0x0a, gives digits 0 and a and is written as
      // \x0a.
      shown += k_hex[byte >> 4];
      shown += k_hex[byte & 0xf];
    } else {
      shown += c;
    }
  }
  // The dots mark a cut key: 128 bytes are shown whole without them, and 129 bytes lose the last
  // one and get them.
  if (received.size() > k_shown) shown += "...";
  return "a page call with a wrong key was dropped; it carried \"" + shown + "\"";
}

}  // namespace tarvix::config
