// Windows of the GTK backend: a GtkWindow holding a WebKitWebView, its
// navigation hooks, its events, and the pop-ups a page opens.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/file.hpp"
#include "base/stamps.hpp"
#include "shell/gtk/backend_gtk.hpp"
#include "shell/gtk/drops.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/offline_page.hpp"
#include "shell/page_revival.hpp"
#include "shell/page_zoom.hpp"
#include "shell/wire.hpp"

namespace tarvix::shell::detail::gtk {

using shell::gtk::GCharPtr;
using shell::gtk::GObjectPtr;

namespace {

constexpr std::string_view k_blank_page = "about:blank";
// The page bridge's message handler: window.webkit.messageHandlers.tarvix.
constexpr const char* k_bridge_handler = "tarvix";
constexpr int k_max_extent = 32767;
// How long a page may take to say whether it may be left before it is left
// anyway: a page that hangs never holds the user's quit.
constexpr guint k_leave_patience_ms = 3000;
// A page that stops answering: shown, the user is asked after this long...
constexpr guint k_unresponsive_shown_ms = 5000;
// ...hidden, it is loaded again after this long, so its messages come again.
constexpr guint k_unresponsive_hidden_ms = 60000;
constexpr int k_min_coordinate = -32768;

Result<void> ok() { return {}; }

// The codes the rule of offline pages reads, as these headers have them.
static_assert(load_error::k_io_cancelled == G_IO_ERROR_CANCELLED);
static_assert(load_error::k_io_timed_out == G_IO_ERROR_TIMED_OUT);
static_assert(load_error::k_io_host_not_found == G_IO_ERROR_HOST_NOT_FOUND);
static_assert(load_error::k_io_host_unreachable == G_IO_ERROR_HOST_UNREACHABLE);
static_assert(load_error::k_io_network_unreachable == G_IO_ERROR_NETWORK_UNREACHABLE);
static_assert(load_error::k_io_connection_refused == G_IO_ERROR_CONNECTION_REFUSED);
static_assert(load_error::k_io_proxy_failed == G_IO_ERROR_PROXY_FAILED);
static_assert(load_error::k_io_broken_pipe == G_IO_ERROR_BROKEN_PIPE);
static_assert(load_error::k_io_broken_pipe == G_IO_ERROR_CONNECTION_CLOSED);
static_assert(load_error::k_io_not_connected == G_IO_ERROR_NOT_CONNECTED);
static_assert(load_error::k_resolver_not_found == G_RESOLVER_ERROR_NOT_FOUND);
static_assert(load_error::k_resolver_temporary_failure == G_RESOLVER_ERROR_TEMPORARY_FAILURE);
static_assert(load_error::k_tls_bad_certificate == G_TLS_ERROR_BAD_CERTIFICATE);
static_assert(load_error::k_tls_not_tls == G_TLS_ERROR_NOT_TLS);
static_assert(load_error::k_tls_eof == G_TLS_ERROR_EOF);
static_assert(load_error::k_webkit_network_cancelled == WEBKIT_NETWORK_ERROR_CANCELLED);

// An X11 startup notification id ends with "_TIME" and the time of the user's
// action that started the launch; presenting with that time lets the window
// manager see the request as the user's. Anything else: no time known.
guint32 time_of_startup_id(std::string_view id) {
  const auto at = id.rfind("_TIME");
  if (at == std::string_view::npos) return GDK_CURRENT_TIME;
  std::string_view digits = id.substr(at + 5);
  guint64 time = 0;
  if (digits.empty() || digits.size() > 10) return GDK_CURRENT_TIME;
  for (char c : digits) {
    if (c < '0' || c > '9') return GDK_CURRENT_TIME;
    time = time * 10 + static_cast<guint64>(c - '0');
  }
  return time <= G_MAXUINT32 ? static_cast<guint32>(time) : GDK_CURRENT_TIME;
}

// ---- the keys a desktop app answers ----

enum class Shortcut {
  none,
  reload,
  reload_from_server,
  close,
  quit,
  back,
  forward,
  print,
  zoom_in,
  zoom_out,
  zoom_reset,
};

// The mouse's side buttons, as X11 and Wayland number them for GTK.
constexpr guint k_button_back = 8;
constexpr guint k_button_forward = 9;

Shortcut shortcut_of(guint keyval, GdkModifierType state) {
  const guint modifiers = state & gtk_accelerator_get_default_mod_mask();
  const bool control = modifiers == GDK_CONTROL_MASK;
  const bool control_shift = modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  const bool alt = modifiers == GDK_MOD1_MASK;
  switch (gdk_keyval_to_lower(keyval)) {
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return alt ? Shortcut::back : Shortcut::none;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return alt ? Shortcut::forward : Shortcut::none;
    case GDK_KEY_Back:
      return modifiers == 0 ? Shortcut::back : Shortcut::none;
    case GDK_KEY_Forward:
      return modifiers == 0 ? Shortcut::forward : Shortcut::none;
    case GDK_KEY_F5:
      if (modifiers == 0) return Shortcut::reload;
      if (control) return Shortcut::reload_from_server;
      return Shortcut::none;
    case GDK_KEY_r:
      if (control) return Shortcut::reload;
      if (control_shift) return Shortcut::reload_from_server;
      return Shortcut::none;
    case GDK_KEY_w:
      return control ? Shortcut::close : Shortcut::none;
    case GDK_KEY_q:
      return control ? Shortcut::quit : Shortcut::none;
    case GDK_KEY_p:
      return control ? Shortcut::print : Shortcut::none;
    // Control and "+" whether the layout puts it under Shift or not.
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return control || control_shift ? Shortcut::zoom_in : Shortcut::none;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      return control || control_shift ? Shortcut::zoom_out : Shortcut::none;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      return control ? Shortcut::zoom_reset : Shortcut::none;
    default:
      return Shortcut::none;
  }
}

// The key as typed, else as the same key reads in the keyboard's first
// layout: with a Thai or Japanese layout active, Control+R types no "r", yet
// users expect it to reload, as it does in their browser.
Shortcut shortcut_of(const GdkEventKey* event) {
  const auto state = static_cast<GdkModifierType>(event->state);
  if (auto typed = shortcut_of(event->keyval, state); typed != Shortcut::none) return typed;
  guint first_layout = 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  if (!gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, state, 0, &first_layout,
                                           nullptr, nullptr, nullptr))
    return Shortcut::none;
  return shortcut_of(first_layout, state);
}

void print_page(WebKitWebView* view);

// Reload keys work in any window of ours; what closing and quitting mean is
// the window's owner's to say (quit); a pop-up just closes. A zoom is told
// to `zoomed`, when given, to be kept.
gboolean answer_key(GtkWindow* window, WebKitWebView* view, const GdkEventKey* event,
                    const std::function<void()>& quit,
                    const std::function<void(double)>& zoomed = {}) {
  const auto zoom = [&](double level) {
    webkit_web_view_set_zoom_level(view, level);
    if (zoomed) zoomed(level);
    return TRUE;
  };
  switch (shortcut_of(event)) {
    case Shortcut::zoom_in:
      return zoom(zoom_in(webkit_web_view_get_zoom_level(view)));
    case Shortcut::zoom_out:
      return zoom(zoom_out(webkit_web_view_get_zoom_level(view)));
    case Shortcut::zoom_reset:
      return zoom(k_default_zoom);
    case Shortcut::none:
      return FALSE;
    case Shortcut::reload:
    case Shortcut::reload_from_server:
      // A page that does not answer cannot reload itself: its process goes
      // first, and the page comes back in a new one.
      if (!webkit_web_view_get_is_web_process_responsive(view))
        webkit_web_view_terminate_web_process(view);
      if (shortcut_of(event) == Shortcut::reload)
        webkit_web_view_reload(view);
      else
        webkit_web_view_reload_bypass_cache(view);
      return TRUE;
    case Shortcut::close:
      // As the title bar's close button does: a close request.
      gtk_window_close(window);
      return TRUE;
    case Shortcut::quit:
      if (!quit) return FALSE;
      quit();
      return TRUE;
    case Shortcut::back:
      webkit_web_view_go_back(view);
      return TRUE;
    case Shortcut::forward:
      webkit_web_view_go_forward(view);
      return TRUE;
    case Shortcut::print:
      print_page(view);
      return TRUE;
  }
  return FALSE;
}

// The mouse's back and forward buttons, as in a browser.
gboolean answer_button(WebKitWebView* view, const GdkEventButton* event) {
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  if (event->button == k_button_back) {
    webkit_web_view_go_back(view);
    return TRUE;
  }
  if (event->button == k_button_forward) {
    webkit_web_view_go_forward(view);
    return TRUE;
  }
  return FALSE;
}

Initiator initiator_of(WebKitNavigationAction* action) {
  return webkit_navigation_action_is_user_gesture(action) ? Initiator::user : Initiator::page;
}

// ---- the rules every page of a window and of its pop-ups follows ----

// Shared by a window's view and the pop-ups its pages open, which may
// outlive it: each view holds a reference, dropped with its handlers.
struct PageRules {
  std::function<Decision(const base::Url&, Initiator)> on_navigation;
  std::function<Decision(const base::Url&, Initiator)> on_new_window;
  GdkPixbuf* icon = nullptr;     // owned by the backend
  GtkWindow* owner = nullptr;    // the window pop-ups open over; null once gone
  Notifier* notifier = nullptr;  // owned by the backend
  std::string own_origin;        // may notify
  const Texts* texts = nullptr;  // owned by the backend
  // A notification of the owner's page was clicked, with the click's token.
  std::function<void(const std::optional<std::string>&)> on_owner_notification;
};
using SharedRules = std::shared_ptr<PageRules>;

void drop_rules(gpointer rules, GClosure*) { delete static_cast<SharedRules*>(rules); }

void connect_with_rules(GtkWidget* view, const char* signal, GCallback handler,
                        const SharedRules& rules) {
  g_signal_connect_data(view, signal, handler, new SharedRules(rules), drop_rules,
                        static_cast<GConnectFlags>(0));
}

GtkWidget* make_popup(WebKitWebView* opener, const SharedRules& rules);
void open_popup(WebKitWebView* opener, const SharedRules& rules, const std::string& uri);

// A link clicked with Control or Shift held, or with the middle button.
bool asks_for_new_window(WebKitNavigationAction* action) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    return false;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  return (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 ||
         webkit_navigation_action_get_mouse_button(action) == GDK_BUTTON_MIDDLE;
}

// A response the view cannot show (an archive, say) is saved, as a browser
// saves it, rather than dropped; attachments are saved by the view's own
// rule.
gboolean decide_response(WebKitPolicyDecision* decision) {
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
  webkit_policy_decision_download(decision);
  return TRUE;
}

// Every navigation action, top frame and frames, whose target parses.
gboolean decide_navigation(WebKitWebView* view, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(decision);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  const PageRules& rules = **static_cast<SharedRules*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto target = base::Url::parse(uri ? uri : "");
  if (!target) return FALSE;
  const Initiator initiator = initiator_of(action);
  if (asks_for_new_window(action)) {
    // The web view would follow the link in place; a browser opens it in a
    // new window, and so does this one, through the new-window hook.
    webkit_policy_decision_ignore(decision);
    if (!rules.on_new_window || rules.on_new_window(*target, initiator) == Decision::allow)
      open_popup(view, *static_cast<SharedRules*>(data), target->href());
    return TRUE;
  }
  if (!rules.on_navigation || rules.on_navigation(*target, initiator) == Decision::allow)
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A page asks for a new window (a link with a new-window target, or a script).
GtkWidget* create_window(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  const SharedRules& rules = *static_cast<SharedRules*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view text = uri && *uri ? std::string_view(uri) : k_blank_page;
  auto target = base::Url::parse(text);
  if (!target) return nullptr;
  if (rules->on_new_window &&
      rules->on_new_window(*target, initiator_of(action)) != Decision::allow)
    return nullptr;
  return make_popup(view, rules);
}

// ---- what else a page may ask of its window ----

bool is_own_origin(const PageRules& rules, WebKitSecurityOrigin* origin) {
  if (rules.own_origin.empty() || !origin) return false;
  GCharPtr text(webkit_security_origin_to_string(origin));
  return text && rules.own_origin == text.get();
}

bool shows_own_origin(const PageRules& rules, WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  const bool own = is_own_origin(rules, origin);
  webkit_security_origin_unref(origin);
  return own;
}

// Notifications: the web application's own pages may show them; nothing else
// may, and what a page reads of its permission says the same.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  const PageRules& rules = **static_cast<SharedRules*>(data);
  if (shows_own_origin(rules, view))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_permission_query(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
  if (std::string_view(webkit_permission_state_query_get_name(query)) != "notifications")
    return FALSE;
  const PageRules& rules = **static_cast<SharedRules*>(data);
  webkit_permission_state_query_finish(
      query, is_own_origin(rules, webkit_permission_state_query_get_security_origin(query))
                 ? WEBKIT_PERMISSION_STATE_GRANTED
                 : WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

// The page's notification as a desktop one. A click on it brings the page's
// window forward and tells the page; the page closing it closes it.
gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                              gpointer data) {
  const SharedRules& rules = *static_cast<SharedRules*>(data);
  if (!rules->notifier || !shows_own_origin(*rules, view)) return TRUE;
  Notice notice{.summary = webkit_notification_get_title(notification)
                               ? webkit_notification_get_title(notification)
                               : "",
                .body = webkit_notification_get_body(notification)
                            ? webkit_notification_get_body(notification)
                            : "",
                .actions = {{notify::k_default_action, rules->texts->open}}};
  GObjectPtr<WebKitNotification> held(WEBKIT_NOTIFICATION(g_object_ref(notification)));
  GObjectPtr<GtkWidget> held_view(GTK_WIDGET(g_object_ref(view)));
  auto on_click = [rules,
                   notification = std::shared_ptr<WebKitNotification>(
                       held.release(), [](WebKitNotification* n) { g_object_unref(n); }),
                   view = std::shared_ptr<GtkWidget>(held_view.release(), [](GtkWidget* w) {
                     g_object_unref(w);
                   })](const std::string&, const std::optional<std::string>& token) {
    GtkWidget* top = gtk_widget_get_toplevel(view.get());
    if (GTK_IS_WINDOW(top) && GTK_WINDOW(top) == rules->owner) {
      if (rules->on_owner_notification) rules->on_owner_notification(token);
    } else if (GTK_IS_WINDOW(top) && gtk_widget_is_toplevel(top)) {
      gtk_window_present(GTK_WINDOW(top));
    }
    webkit_notification_clicked(notification.get());
  };
  Notifier* notifier = rules->notifier;
  GObjectPtr<WebKitNotification> for_close(WEBKIT_NOTIFICATION(g_object_ref(notification)));
  notifier->show(std::move(notice), std::move(on_click),
                 [notifier, page = std::shared_ptr<WebKitNotification>(
                                for_close.release(), [](WebKitNotification* n) {
                                  g_object_unref(n);
                                })](std::optional<std::uint32_t> id) {
                   if (!id) return;
                   struct Closing {
                     Notifier* notifier;
                     std::uint32_t id;
                   };
                   g_signal_connect_data(
                       page.get(), "closed", G_CALLBACK(+[](WebKitNotification*, gpointer closing) {
                         auto* c = static_cast<Closing*>(closing);
                         c->notifier->close(c->id);
                       }),
                       new Closing{notifier, *id},
                       [](gpointer closing, GClosure*) { delete static_cast<Closing*>(closing); },
                       static_cast<GConnectFlags>(0));
                 });
  return TRUE;
}

// Control+P: the desktop's print dialog for the page, at the user's word.
// (A page's own window.print() is a page call, refused like every other.)
void print_page(WebKitWebView* view) {
  GObjectPtr<WebKitPrintOperation> operation(webkit_print_operation_new(view));
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  webkit_print_operation_run_dialog(operation.get(),
                                    GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
}

void follow_rules(GtkWidget* view, const SharedRules& rules) {
  connect_with_rules(view, "decide-policy", G_CALLBACK(decide_navigation), rules);
  connect_with_rules(view, "create", G_CALLBACK(create_window), rules);
  connect_with_rules(view, "permission-request", G_CALLBACK(on_permission_request), rules);
  connect_with_rules(view, "query-permission-state", G_CALLBACK(on_permission_query), rules);
  connect_with_rules(view, "show-notification", G_CALLBACK(on_show_notification), rules);
  take_dropped_files(view);
}

// ---- pop-up windows that a page opens and the web view runs itself ----

// Where the page asked for none, over the window that opened it, as a
// browser places a pop-up over its own window.
void on_popup_ready(WebKitWebView* view, gpointer window) {
  WebKitWindowProperties* properties = webkit_web_view_get_window_properties(view);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(properties, &geometry);
  if (geometry.width > 0 && geometry.height > 0)
    gtk_window_set_default_size(GTK_WINDOW(window), geometry.width, geometry.height);
  if (geometry.x != 0 || geometry.y != 0)
    gtk_window_move(GTK_WINDOW(window), geometry.x, geometry.y);
  gtk_widget_show_all(GTK_WIDGET(window));
}

void on_popup_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

gboolean on_popup_key(GtkWidget* window, GdkEventKey* event, gpointer view) {
  return answer_key(GTK_WINDOW(window), WEBKIT_WEB_VIEW(view), event, {});
}

gboolean on_popup_button(GtkWidget* view, GdkEventButton* event, gpointer) {
  return answer_button(WEBKIT_WEB_VIEW(view), event);
}

// The pop-up's title is its page's, as a browser's window shows it.
void on_popup_title(WebKitWebView* view, GParamSpec*, gpointer window) {
  const char* title = webkit_web_view_get_title(view);
  gtk_window_set_title(GTK_WINDOW(window), title && *title ? title : g_get_application_name());
}

GtkWidget* make_popup(WebKitWebView* opener, const SharedRules& rules) {
  GtkWidget* view = webkit_web_view_new_with_related_view(opener);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), g_get_application_name());
  if (rules->icon) gtk_window_set_icon(GTK_WINDOW(window), rules->icon);
  auto* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(opener)));
  int width = 0, height = 0;
  gtk_window_get_size(parent, &width, &height);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  // Tied to the application's window: over it, and placed on it.
  if (rules->owner) gtk_window_set_transient_for(GTK_WINDOW(window), rules->owner);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), webkit_web_view_get_zoom_level(opener));
  follow_rules(view, rules);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_popup_ready), window);
  g_signal_connect(view, "close", G_CALLBACK(on_popup_close), window);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_popup_title), window);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_popup_button), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_popup_key), view);
  return view;
}

// A pop-up the shell opens itself (a link clicked to open in a new window):
// like the page's own pop-ups, but it loads the address and shows at once.
void open_popup(WebKitWebView* opener, const SharedRules& rules, const std::string& uri) {
  GtkWidget* view = make_popup(opener, rules);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show_all(gtk_widget_get_toplevel(view));
}

// ---- windows of the application ----

class GtkNativeWindow final : public NativeWindow {
 public:
  GtkNativeWindow(const WindowOptions& options, WindowCallbacks callbacks,
                  const WindowServices& services)
      : m_callbacks(std::move(callbacks)),
        m_rules(std::make_shared<PageRules>(PageRules{.on_navigation = options.on_navigation,
                                                      .on_new_window = options.on_new_window,
                                                      .icon = services.icon,
                                                      .owner = nullptr,
                                                      .notifier = services.notifier,
                                                      .own_origin = services.own_origin,
                                                      .texts = services.texts,
                                                      .on_owner_notification = {}})),
        m_activation_token(services.activation_token),
        m_first_page(services.first_page),
        m_zoom_file(services.zoom_file),
        m_network_process(services.network_process) {
    WebKitWebContext* context = services.context;
    GdkPixbuf* icon = services.icon;
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    m_rules->owner = GTK_WINDOW(m_window);
    // The click's token brings the window forward as the desktop meant it.
    m_rules->on_owner_notification = [this](const std::optional<std::string>& token) {
      if (token) *m_activation_token = *token;
      emit(WindowEventKind::notification_clicked);
    };
    base::stamp("window_created");
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_default_size(window, options.inner_size.width, options.inner_size.height);
    if (options.min_inner_size) {
      GdkGeometry hints{};
      hints.min_width = options.min_inner_size->width;
      hints.min_height = options.min_inner_size->height;
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options.position)
      gtk_window_move(window, options.position->x, options.position->y);
    else
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, options.resizable);
    gtk_window_set_decorated(window, options.decorated);
    if (icon) gtk_window_set_icon(window, icon);

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    add_drop_script(content.get());
    if (!options.document_start_script.empty()) {
      WebKitUserScript* script = webkit_user_script_new(
          options.document_start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content.get(), script);
      webkit_user_script_unref(script);
    }
    if (!m_callbacks.page_bridge_script.empty()) {
      WebKitUserScript* bridge = webkit_user_script_new(
          m_callbacks.page_bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content.get(), bridge);
      webkit_user_script_unref(bridge);
      webkit_user_content_manager_register_script_message_handler_with_reply(
          content.get(), k_bridge_handler, nullptr);
      m_content = content.get();
      g_signal_connect(m_content, "script-message-with-reply-received::tarvix",
                       G_CALLBACK(on_page_message), this);
    }
    m_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                     "user-content-manager", content.get(), nullptr));
    gtk_container_add(GTK_CONTAINER(m_window), m_view);
    gtk_widget_show(m_view);

    follow_rules(m_view, m_rules);
    restore_zoom();
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
    if (m_network_process) m_network_process->add(WEBKIT_WEB_VIEW(m_view));
    // The page's window.close(): a close request, as the title bar's button.
    g_signal_connect(m_view, "close", G_CALLBACK(on_page_close), this);
    g_signal_connect(m_view, "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
    g_signal_connect(m_view, "notify::is-web-process-responsive", G_CALLBACK(on_responsiveness),
                     this);
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    // Before the web view sees them: a page cannot keep the user from these.
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(on_key_press), this);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(m_view), options.start_url.href().c_str());
    base::stamp("load_started");
    // Made hidden and realized: it exists on the display, unmapped, with its
    // size and hints. The shell shows it once the facilities have restored
    // its place, and showing maps it as it is.
    gtk_widget_realize(m_window);
    base::stamp("window_realized");
  }

  ~GtkNativeWindow() override {
    if (m_geometry_idle) g_source_remove(m_geometry_idle);
    stop_waiting_for_network();
    if (m_revival) g_source_remove(m_revival);
    if (m_unresponsive_timer) g_source_remove(m_unresponsive_timer);
    if (m_leave_timeout) g_source_remove(m_leave_timeout);
    if (!m_window) return;
    if (m_network_process) m_network_process->remove(WEBKIT_WEB_VIEW(m_view));
    if (m_content) g_signal_handlers_disconnect_by_data(m_content, this);
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_window, this);
    m_rules->owner = nullptr;
    m_rules->on_owner_notification = {};
    gtk_widget_destroy(m_window);
  }

  // GTK forgets where a window it hides was: it centres it again when it
  // shows it, and the window manager drops its maximized and full-screen
  // state. A hidden window keeps them here, answers queries from them and
  // gets them back when it shows. (A maximized window comes back maximized;
  // where it goes when un-maximized then is the window manager's choice.)
  Result<void> show() override {
    TRY(alive());
    const bool was_hidden = !gtk_widget_get_visible(m_window);
    if (auto kept = std::exchange(m_kept, std::nullopt)) {
      GtkWindow* window = GTK_WINDOW(m_window);
      if (kept->maximized) {
        gtk_window_maximize(window);
      } else {
        gtk_window_unmaximize(window);
        gtk_window_move(window, kept->position.x, kept->position.y);
      }
      kept->fullscreen ? gtk_window_fullscreen(window) : gtk_window_unfullscreen(window);
    }
    gtk_widget_show(m_window);
    base::stamp("window_shown");
    // Brought back to a page that does not answer: the choice comes at once.
    if (!webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(m_view))) offer_reload();
    // Brought back to a page the network kept away: it tries again, once.
    if (was_hidden) reload_offline_page();
    return ok();
  }
  Result<void> hide() override {
    TRY(alive());
    if (gtk_widget_get_mapped(m_window) && !m_kept) {
      GtkWindow* window = GTK_WINDOW(m_window);
      Kept kept;
      gtk_window_get_position(window, &kept.position.x, &kept.position.y);
      gtk_window_get_size(window, &kept.size.width, &kept.size.height);
      kept.maximized = gtk_window_is_maximized(window);
      kept.fullscreen = has_state(GDK_WINDOW_STATE_FULLSCREEN).value_or(false);
      m_kept = kept;
    }
    gtk_widget_hide(m_window);
    return ok();
  }
  Result<void> unminimize() override {
    TRY(alive());
    gtk_window_deiconify(GTK_WINDOW(m_window));
    return ok();
  }
  // With a token from the desktop (a later launch's, a tray host's), the
  // window comes forward as that launch or click would have brought it:
  // Wayland activates it with the token (xdg-activation), X11 presents it with
  // the startup id and its time. Without one, GTK asks for the focus on its
  // own; a Wayland compositor may then only mark the window as wanting it.
  Result<void> focus() override {
    TRY(alive());
    guint32 time = GDK_CURRENT_TIME;
    if (auto token = std::exchange(*m_activation_token, std::nullopt)) {
#ifdef GDK_WINDOWING_WAYLAND
      GdkDisplay* display = gtk_widget_get_display(m_window);
      if (GDK_IS_WAYLAND_DISPLAY(display)) {
        gdk_wayland_display_set_startup_notification_id(display, token->c_str());
      } else
#endif
      {
        gtk_window_set_startup_id(GTK_WINDOW(m_window), token->c_str());
        time = time_of_startup_id(*token);
      }
    }
    gtk_window_present_with_time(GTK_WINDOW(m_window), time);
    return ok();
  }
  Result<void> navigate(const base::Url& url) override {
    TRY(alive());
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(m_view), url.href().c_str());
    return ok();
  }
  // Sizes and positions cross the seam in physical pixels; GTK counts in
  // pixels divided by the window's scale factor.
  //
  // The inner size is the content area: gtk_window_get_size leaves out the
  // window manager's frame and any client-side decoration. The outer position
  // is the frame's top-left corner: with GTK's default north-west gravity,
  // gtk_window_get_position reads it and gtk_window_move places it.
  Result<Size> inner_size() override {
    TRY(alive());
    Size size;
    if (m_kept)
      size = m_kept->size;
    else
      gtk_window_get_size(GTK_WINDOW(m_window), &size.width, &size.height);
    const int scale = gtk_widget_get_scale_factor(m_window);
    return Size{size.width * scale, size.height * scale};
  }
  Result<Position> outer_position() override {
    TRY(alive());
    Position position;
    if (m_kept)
      position = m_kept->position;
    else
      gtk_window_get_position(GTK_WINDOW(m_window), &position.x, &position.y);
    const int scale = gtk_widget_get_scale_factor(m_window);
    return Position{position.x * scale, position.y * scale};
  }
  Result<bool> is_maximized() override {
    TRY(alive());
    if (m_kept) return m_kept->maximized;
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(m_window)));
  }
  Result<bool> is_minimized() override { return has_state(GDK_WINDOW_STATE_ICONIFIED); }
  Result<bool> is_fullscreen() override {
    if (m_kept) return m_kept->fullscreen;
    return has_state(GDK_WINDOW_STATE_FULLSCREEN);
  }
  Result<bool> is_decorated() override {
    TRY(alive());
    return static_cast<bool>(gtk_window_get_decorated(GTK_WINDOW(m_window)));
  }
  Result<bool> is_resizable() override {
    TRY(alive());
    return static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(m_window)));
  }
  Result<bool> is_visible() override {
    TRY(alive());
    return static_cast<bool>(gtk_widget_get_visible(m_window));
  }
  // Within what a window can be: GTK refuses sizes below one pixel, and the X
  // protocol carries sizes and positions in 16 bits (a width of 65536 would
  // arrive as 0, which the server answers with an error that ends the program).
  Result<void> set_inner_size(Size size) override {
    TRY(alive());
    const int scale = gtk_widget_get_scale_factor(m_window);
    const Size logical{std::clamp(size.width / scale, 1, k_max_extent),
                       std::clamp(size.height / scale, 1, k_max_extent)};
    if (m_kept) m_kept->size = logical;
    gtk_window_resize(GTK_WINDOW(m_window), logical.width, logical.height);
    return ok();
  }
  Result<void> set_outer_position(Position position) override {
    TRY(alive());
    const int scale = gtk_widget_get_scale_factor(m_window);
    const Position logical{std::clamp(position.x / scale, k_min_coordinate, k_max_extent),
                           std::clamp(position.y / scale, k_min_coordinate, k_max_extent)};
    if (m_kept) m_kept->position = logical;
    gtk_window_move(GTK_WINDOW(m_window), logical.x, logical.y);
    return ok();
  }
  Result<void> set_maximized(bool on) override {
    TRY(alive());
    if (m_kept) m_kept->maximized = on;
    on ? gtk_window_maximize(GTK_WINDOW(m_window)) : gtk_window_unmaximize(GTK_WINDOW(m_window));
    return ok();
  }
  Result<void> set_minimized(bool on) override {
    TRY(alive());
    on ? gtk_window_iconify(GTK_WINDOW(m_window)) : gtk_window_deiconify(GTK_WINDOW(m_window));
    return ok();
  }
  Result<void> set_fullscreen(bool on) override {
    TRY(alive());
    if (m_kept) m_kept->fullscreen = on;
    on ? gtk_window_fullscreen(GTK_WINDOW(m_window))
       : gtk_window_unfullscreen(GTK_WINDOW(m_window));
    return ok();
  }
  Result<void> set_decorated(bool on) override {
    TRY(alive());
    gtk_window_set_decorated(GTK_WINDOW(m_window), on);
    return ok();
  }
  Result<void> set_resizable(bool on) override {
    TRY(alive());
    gtk_window_set_resizable(GTK_WINDOW(m_window), on);
    return ok();
  }

 private:
  Result<void> alive() const {
    if (!m_window) return base::fail("the window has been destroyed");
    return ok();
  }

  Result<bool> has_state(GdkWindowState state) {
    TRY(alive());
    GdkWindow* gdk = gtk_widget_get_window(m_window);
    return gdk && (gdk_window_get_state(gdk) & state) != 0;
  }

  // A load that ends, loaded or failed, frees what waited for the first page.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    if (event == WEBKIT_LOAD_COMMITTED) {
      base::stamp("load_committed");
      window->m_offline.committed();
      if (!window->m_offline.waits_for_network()) window->stop_waiting_for_network();
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    base::stamp("load_finished");
    window->m_first_page->ended();
    // A load needs the network process: one that was not up when it was
    // first looked for is there now.
    if (window->m_network_process) window->m_network_process->watch();
  }

  // ---- a page the network kept away ----

  // The web view's own error page is kept (FALSE): the page is only told
  // apart, and waited on when the network was the cause.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->m_offline.failed(load_failure_of(g_quark_to_string(error->domain), error->code));
    if (window->m_offline.waits_for_network()) {
      window->m_offline_uri = uri ? uri : "";
      window->wait_for_network();
    }
    return FALSE;
  }

  // The monitor is asked for only once a page waits: a start that loads
  // opens no netlink socket.
  void wait_for_network() {
    if (m_network_monitor) return;
    m_network_monitor = g_network_monitor_get_default();
    g_signal_connect(m_network_monitor, "network-changed", G_CALLBACK(on_network_changed), this);
  }

  void stop_waiting_for_network() {
    if (m_network_settle) g_source_remove(std::exchange(m_network_settle, 0));
    if (m_reach) g_cancellable_cancel(m_reach.get());
    m_reach.reset();
    if (m_network_monitor)
      g_signal_handlers_disconnect_by_data(std::exchange(m_network_monitor, nullptr), this);
  }

  static void on_network_changed(GNetworkMonitor*, gboolean, gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    if (!window->m_offline.waits_for_network()) return;
    if (window->m_network_settle) g_source_remove(window->m_network_settle);
    window->m_network_settle =
        g_timeout_add(static_cast<guint>(k_network_settle.count()), network_settled, self);
  }

  // Once per change: is the page's host there now?
  static gboolean network_settled(gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->m_network_settle = 0;
    if (!window->m_offline.waits_for_network() || !window->m_network_monitor)
      return G_SOURCE_REMOVE;
    GObjectPtr<GSocketConnectable> host(
        g_network_address_parse_uri(window->m_offline_uri.c_str(), 443, nullptr));
    if (!host) return G_SOURCE_REMOVE;
    if (window->m_reach) g_cancellable_cancel(window->m_reach.get());
    window->m_reach.reset(g_cancellable_new());
    g_network_monitor_can_reach_async(window->m_network_monitor, host.get(), window->m_reach.get(),
                                      host_reached, self);
    return G_SOURCE_REMOVE;
  }

  // Cancelled when the window goes, so `self` is only read after a real answer.
  static void host_reached(GObject* monitor, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    const bool reachable =
        g_network_monitor_can_reach_finish(G_NETWORK_MONITOR(monitor), result, &error);
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (cancelled) return;
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->m_reach.reset();
    if (reachable) window->reload_offline_page();
  }

  // A load under way (a reload the user asked for, the last try) decides by
  // itself.
  void reload_offline_page() {
    if (!m_view || !m_offline.waits_for_network() ||
        webkit_web_view_is_loading(WEBKIT_WEB_VIEW(m_view)))
      return;
    webkit_web_view_reload(WEBKIT_WEB_VIEW(m_view));
  }

  // Leaving: the page is asked through its beforeunload; it answers by
  // closing (leave), or through its prompt.
  void ask_to_leave(std::function<void(Leave)> answer) override {
    if (!m_window || m_leaving) {
      // Asked already: this asker waits for nothing more than the first.
      if (!m_window) answer(Leave::leave);
      return;
    }
    m_leaving = std::move(answer);
    m_leave_timeout = g_timeout_add(k_leave_patience_ms, leave_anyway, this);
    webkit_web_view_try_close(WEBKIT_WEB_VIEW(m_view));
  }

  void settle_leaving(Leave answer) {
    if (m_leave_timeout) g_source_remove(std::exchange(m_leave_timeout, 0));
    if (auto leaving = std::exchange(m_leaving, nullptr)) leaving(answer);
  }

  static gboolean leave_anyway(gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->m_leave_timeout = 0;
    window->settle_leaving(Leave::leave);
    return G_SOURCE_REMOVE;
  }

  // The page's prompt, when it is the program that asks: over the window,
  // shown for it, in the desktop's own dialog.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    if (webkit_script_dialog_get_dialog_type(dialog) !=
            WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ||
        !window->m_leaving)
      return FALSE;
    if (window->m_leave_timeout) g_source_remove(std::exchange(window->m_leave_timeout, 0));
    (void)window->show();
    (void)window->focus();
    const Texts& texts = *window->m_rules->texts;
    GtkWidget* prompt = gtk_message_dialog_new(
        GTK_WINDOW(window->m_window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", texts.leave_question.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(prompt), "%s",
                                             texts.leave_detail.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(prompt), texts.stay.c_str(), GTK_RESPONSE_CANCEL,
                           texts.leave.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(prompt), GTK_RESPONSE_CANCEL);
    const bool leave = gtk_dialog_run(GTK_DIALOG(prompt)) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(prompt);
    webkit_script_dialog_confirm_set_confirmed(dialog, leave);
    // Leaving, the page closes next; staying, nothing more comes.
    if (!leave) window->settle_leaving(Leave::stay);
    return TRUE;
  }

  // The page's process ended by no doing of ours: the page is loaded again,
  // shown or hidden (a hidden chat page must keep receiving), at once or,
  // when it keeps ending as it loads, after a growing wait.
  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer self) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* window = static_cast<GtkNativeWindow*>(self);
    std::optional<std::chrono::milliseconds> alive_for;
    if (window->m_revived_at)
      alive_for = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - *window->m_revived_at);
    const Revival next = next_revival(window->m_quick_ends, alive_for);
    window->m_quick_ends = next.quick_ends;
    std::string line = std::string(wire::k_page_process) +
                       std::string(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                       ? wire::k_page_process_memory
                                       : wire::k_page_process_crashed) +
                       std::string(wire::k_loading_again);
    if (const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(next.delay).count())
      line += std::string(wire::k_loading_again_in) + std::to_string(seconds) +
              std::string(wire::k_seconds);
    wire::say(std::move(line));
    if (window->m_revival) g_source_remove(window->m_revival);
    window->m_revival = g_timeout_add(static_cast<guint>(next.delay.count()), revive, self);
  }

  // The page stops answering (a script that never returns): shown, the user
  // gets "Wait" or "Reload" after a few seconds, or at once when they bring
  // the window back; hidden for a minute, the page is loaded again.
  static void on_responsiveness(WebKitWebView* view, GParamSpec*, gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    if (window->m_unresponsive_timer)
      g_source_remove(std::exchange(window->m_unresponsive_timer, 0));
    if (webkit_web_view_get_is_web_process_responsive(view)) {
      if (window->m_not_answering)
        gtk_widget_destroy(std::exchange(window->m_not_answering, nullptr));
      return;
    }
    window->m_unresponsive_timer =
        g_timeout_add(gtk_widget_get_visible(window->m_window) ? k_unresponsive_shown_ms
                                                               : k_unresponsive_hidden_ms,
                      still_unresponsive, self);
  }

  static gboolean still_unresponsive(gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->m_unresponsive_timer = 0;
    if (gtk_widget_get_visible(window->m_window))
      window->offer_reload();
    else
      window->reload_unresponsive();
    return G_SOURCE_REMOVE;
  }

  void reload_unresponsive() {
    if (!m_view) return;
    WebKitWebView* view = WEBKIT_WEB_VIEW(m_view);
    if (webkit_web_view_get_is_web_process_responsive(view)) return;
    wire::say(std::string(wire::k_page_stopped_answering));
    webkit_web_view_terminate_web_process(view);
    webkit_web_view_reload(view);
  }

  void offer_reload() {
    if (m_not_answering || !m_view ||
        webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(m_view)))
      return;
    const Texts& texts = *m_rules->texts;
    m_not_answering = gtk_message_dialog_new(GTK_WINDOW(m_window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             texts.not_responding.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(m_not_answering), "%s",
                                             texts.not_responding_detail.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(m_not_answering), texts.wait.c_str(), GTK_RESPONSE_CANCEL,
                           texts.reload.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(m_not_answering), GTK_RESPONSE_ACCEPT);
    g_signal_connect(m_not_answering, "response", G_CALLBACK(on_reload_answer), this);
    gtk_widget_show(m_not_answering);
  }

  static void on_reload_answer(GtkDialog* dialog, gint response, gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->m_not_answering = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (response == GTK_RESPONSE_ACCEPT) {
      window->reload_unresponsive();
    } else if (window->m_view &&
               !webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(window->m_view))) {
      // Waiting: asked again if it still does not answer.
      window->m_unresponsive_timer =
          g_timeout_add(k_unresponsive_shown_ms, still_unresponsive, self);
    }
  }

  static gboolean revive(gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->m_revival = 0;
    window->m_revived_at = std::chrono::steady_clock::now();
    if (window->m_view) webkit_web_view_reload(WEBKIT_WEB_VIEW(window->m_view));
    return G_SOURCE_REMOVE;
  }

  // The page's window.close(): a close request, as the title bar's button.
  // While the program asks to leave, it is the page's yes.
  static void on_page_close(WebKitWebView*, gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    if (window->m_leaving) {
      window->settle_leaving(Leave::leave);
      return;
    }
    if (window->m_window) gtk_window_close(GTK_WINDOW(window->m_window));
  }

  static gboolean on_button_press(GtkWidget* view, GdkEventButton* event, gpointer self) {
    static_cast<GtkNativeWindow*>(self)->emit(WindowEventKind::user_input);
    return answer_button(WEBKIT_WEB_VIEW(view), event);
  }

  // A page's call through the bridge. Only plain data arrives here (the
  // message is a structured clone); anything else is a call with no key.
  static gboolean on_page_message(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    if (!window->m_callbacks.on_page_call || !jsc_value_is_object(message)) return TRUE;
    PageMessage call{.key = string_member(message, "key"),
                     .command = string_member(message, "command"),
                     .page_address = string_member(message, "address"),
                     .window_label = {}};
    GObjectPtr<JSCValue> id_value(jsc_value_object_get_property(message, "id"));
    const std::int64_t id =
        id_value && jsc_value_is_number(id_value.get()) ? jsc_value_to_int32(id_value.get()) : 0;
    auto text = page_bridge_reply(id, window->m_callbacks.on_page_call(std::move(call)));
    // No reply of ours: WebKit answers `undefined`, which the bridge ignores.
    if (!text) return TRUE;
    GObjectPtr<JSCValue> answer(
        jsc_value_new_from_json(jsc_value_get_context(message), text->c_str()));
    if (answer) webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
  }

  static std::string string_member(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) return {};
    char* text = jsc_value_to_string(value.get());
    std::string result = text ? text : "";
    g_free(text);
    return result;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    bool close =
        !window->m_callbacks.on_close_requested || window->m_callbacks.on_close_requested();
    return close ? FALSE : TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    if (window->m_content) g_signal_handlers_disconnect_by_data(window->m_content, window);
    window->m_content = nullptr;
    if (window->m_geometry_idle) g_source_remove(std::exchange(window->m_geometry_idle, 0));
    if (window->m_revival) g_source_remove(std::exchange(window->m_revival, 0));
    if (window->m_unresponsive_timer)
      g_source_remove(std::exchange(window->m_unresponsive_timer, 0));
    window->stop_waiting_for_network();
    if (window->m_network_process)
      window->m_network_process->remove(WEBKIT_WEB_VIEW(window->m_view));
    window->m_not_answering = nullptr;  // destroyed with its parent
    window->settle_leaving(Leave::leave);
    g_signal_handlers_disconnect_by_data(window->m_view, window);
    g_signal_handlers_disconnect_by_data(window->m_window, window);
    window->m_rules->owner = nullptr;
    window->m_rules->on_owner_notification = {};
    window->m_window = nullptr;
    window->m_view = nullptr;
    if (window->m_callbacks.on_destroyed) window->m_callbacks.on_destroyed();
  }

  // A configure event's own numbers are the client window's, inside the
  // frame, with any client-side shadow; moved and resized report the outer
  // position and inner size that the queries above read. They are reported
  // once the events waiting on the display have been read: a window manager
  // that maximizes a window sends its new geometry and its new state in one
  // burst, in either order, and a listener that asks on a resize whether the
  // window is maximized must get the answer that goes with the new size.
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    static_cast<GtkNativeWindow*>(self)->geometry_may_have_changed();
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->emit(WindowEventKind::state_changed);
    window->geometry_may_have_changed();
    return FALSE;
  }

  // Before GTK's own layout and drawing and before anything else idle: at
  // the default idle priority a page that keeps the engine busy (its first
  // load) starves the report until the user has moved on, and a move and a
  // maximize then arrive as one, with the place before the maximize lost.
  void geometry_may_have_changed() {
    if (!m_geometry_idle)
      m_geometry_idle = g_idle_add_full(G_PRIORITY_HIGH_IDLE, report_geometry, this, nullptr);
  }

  static gboolean report_geometry(gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->m_geometry_idle = 0;
    // A hidden window is where it is kept, whatever GTK says.
    if (!window->m_window || window->m_kept) return G_SOURCE_REMOVE;
    auto size = window->inner_size();
    auto position = window->outer_position();
    if (size && *size != window->m_last_size) {
      window->m_last_size = *size;
      window->emit(WindowEventKind::resized, *size);
    }
    // The window may be gone: a listener of the resize may have closed it.
    if (position && window->m_window && *position != window->m_last_position) {
      window->m_last_position = *position;
      window->emit(WindowEventKind::moved, *position);
    }
    return G_SOURCE_REMOVE;
  }
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* window = static_cast<GtkNativeWindow*>(self);
    window->emit(WindowEventKind::user_input);
    return answer_key(
        GTK_WINDOW(window->m_window), WEBKIT_WEB_VIEW(window->m_view), event,
        [window] { window->emit(WindowEventKind::quit_requested); },
        [window](double level) { window->keep_zoom(level); });
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkNativeWindow*>(self)->emit(WindowEventKind::focused);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkNativeWindow*>(self)->emit(WindowEventKind::unfocused);
    return FALSE;
  }

  // The zoom the user chose is the next run's too. A failure to keep it
  // costs only that.
  void keep_zoom(double level) {
    if (m_zoom_file.empty()) return;
    std::error_code ignored;
    std::filesystem::create_directories(m_zoom_file.parent_path(), ignored);
    (void)base::write_whole(m_zoom_file, render_zoom(level));
  }

  void restore_zoom() {
    if (m_zoom_file.empty()) return;
    auto bytes = base::read_whole(m_zoom_file, 64);
    if (!bytes) return;
    if (auto level = parse_zoom(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
      webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(m_view), *level);
  }

  void emit(WindowEventKind kind, WindowEventData data = {}) {
    if (m_callbacks.on_event) m_callbacks.on_event(kind, data);
  }

  WindowCallbacks m_callbacks;
  SharedRules m_rules;
  ActivationToken m_activation_token;
  std::shared_ptr<FirstPage> m_first_page;
  GtkWidget* m_window = nullptr;
  GtkWidget* m_view = nullptr;
  WebKitUserContentManager* m_content = nullptr;  // owned by the view; set with the bridge
  // What a hidden window had when it was hidden, in GTK's pixels.
  struct Kept {
    Position position;
    Size size;
    bool maximized = false;
    bool fullscreen = false;
  };
  std::optional<Kept> m_kept;
  guint m_geometry_idle = 0;
  std::filesystem::path m_zoom_file;     // empty: zoom is not kept
  std::function<void(Leave)> m_leaving;  // set while the page is asked
  guint m_revival = 0;                   // a reload after the page's process ended
  guint m_unresponsive_timer = 0;
  GtkWidget* m_not_answering = nullptr;  // the "Wait" or "Reload" dialog, while shown
  int m_quick_ends = 0;
  std::optional<std::chrono::steady_clock::time_point> m_revived_at;
  NetworkProcess* m_network_process;  // the backend's; null in a window without one
  OfflinePage m_offline;
  std::string m_offline_uri;                     // the address whose load the network failed
  GNetworkMonitor* m_network_monitor = nullptr;  // GLib's, while the page waits
  guint m_network_settle = 0;
  GObjectPtr<GCancellable> m_reach;  // the question whether the host is there
  guint m_leave_timeout = 0;
  Size m_last_size{-1, -1};
  Position m_last_position{INT32_MIN, INT32_MIN};
};

}  // namespace

std::unique_ptr<NativeWindow> make_window(const WindowOptions& options, WindowCallbacks callbacks,
                                          const WindowServices& services) {
  return std::make_unique<GtkNativeWindow>(options, std::move(callbacks), services);
}

}  // namespace tarvix::shell::detail::gtk
