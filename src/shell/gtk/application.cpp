// The application side of the GTK backend: the display, the main loop and its
// queue, session signals, monitors, and the web engine's context, which is
// made with the first window and not before.
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/file.hpp"
#include "base/stamps.hpp"
#include "base/sys.hpp"
#include "shell/gtk/backend_gtk.hpp"
#include "shell/gtk/downloads.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/page_zoom.hpp"
#include "shell/web_sandbox.hpp"
#include "shell/wire.hpp"

namespace tarvix::shell::detail::gtk {

using shell::gtk::GObjectPtr;

// ---- FirstPage ----

namespace {

gboolean pass_first_page(gpointer self) {
  auto* first_page = static_cast<FirstPage*>(self);
  first_page->passed_by_timer();
  return G_SOURCE_REMOVE;
}

}  // namespace

FirstPage::FirstPage() : m_timeout(g_timeout_add(k_patience_ms, pass_first_page, this)) {}

FirstPage::~FirstPage() {
  if (m_timeout) g_source_remove(m_timeout);
}

void FirstPage::ended() {
  if (m_passed || m_ended) return;
  m_ended = true;
  // The grace replaces the patience.
  if (m_timeout) g_source_remove(m_timeout);
  m_timeout = g_timeout_add(k_grace_ms, pass_first_page, this);
}

void FirstPage::passed_by_timer() {
  m_timeout = 0;
  pass();
}

void FirstPage::after(std::function<void()> task) {
  if (m_passed) {
    task();
    return;
  }
  m_waiting.push_back(std::move(task));
}

void FirstPage::pass() {
  if (m_passed) return;
  m_passed = true;
  if (m_timeout) g_source_remove(std::exchange(m_timeout, 0));
  for (auto& task : std::exchange(m_waiting, {})) task();
}

namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// WebKit's sandbox shows the web process the compositor's socket at
// $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY and nowhere else (WebKitGTK 2.4x joins
// the two whatever WAYLAND_DISPLAY holds). A full path, a form libwayland
// reads as it stands, then names a socket the web process cannot see, and it
// ends the program at the first page. So the web engine is given a bare name
// in the runtime folder: the socket's own when it lies there, else a link to
// it, made for this process and removed when it ends.
class WaylandSocketName {
 public:
  void make_bare() {
    const char* display = g_getenv("WAYLAND_DISPLAY");
    if (!display || display[0] != '/') return;
    const std::string path = display;
    const std::string runtime = g_get_user_runtime_dir();
    const auto slash = path.rfind('/');
    if (same_folder(path.substr(0, slash), runtime)) {
      g_setenv("WAYLAND_DISPLAY", path.substr(slash + 1).c_str(), TRUE);
      return;
    }
    const std::string name = "tarvix-wayland-" + std::to_string(::getpid());
    const std::string link = runtime + "/" + name;
    (void)::unlink(link.c_str());
    if (::symlink(path.c_str(), link.c_str()) != 0) return;
    m_link = link;
    g_setenv("WAYLAND_DISPLAY", name.c_str(), TRUE);
  }

  ~WaylandSocketName() { remove(); }
  void remove() {
    if (!m_link.empty()) (void)::unlink(m_link.c_str());
    m_link.clear();
  }

 private:
  static bool same_folder(const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }

  std::string m_link;
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(const AppInfo& info) : m_info(info), m_can_position(x11_display()) {
    g_set_application_name(info.product_name.c_str());
    if (!info.icon_rgba.empty()) {
      GBytes* bytes = g_bytes_new_static(info.icon_rgba.data(), info.icon_rgba.size());
      m_icon.reset(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, info.icon_width,
                                             info.icon_height, info.icon_width * 4));
      g_bytes_unref(bytes);
      gtk_window_set_default_icon(m_icon.get());
    }
  }

  void run(std::function<void()> on_ready) override {
    post(std::move(on_ready));
    gtk_main();
  }

  ~GtkBackend() override {
    if (m_bus) g_signal_handlers_disconnect_by_data(m_bus.get(), this);
  }

  void quit() override {
    // The network process ends with the program: no longer a loss.
    m_network.stop();
    m_downloads.cancel_all();
    m_wayland_socket.remove();
    gtk_main_quit();
  }

  WaylandSocketName& wayland_socket() { return m_wayland_socket; }

  void post(std::function<void()> task) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)),
                    delete_posted);
  }

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowOptions& options,
                                                      WindowCallbacks callbacks) override {
    const bool first = !m_context;
    WebKitWebContext* web = context();
    // The network process looks the first page's host up while the web
    // process is still starting, instead of after it asks for the page.
    // That also starts the network process, which is watched from then on.
    if (first) {
      m_network_host = options.start_url.hostname();
      webkit_web_context_prefetch_dns(web, m_network_host.c_str());
      m_network.watch();
    }
    return make_window(options, std::move(callbacks),
                       {.context = web,
                        .icon = m_icon.get(),
                        .activation_token = m_activation_token,
                        .first_page = m_first_page,
                        .notifier = &m_notifier,
                        .own_origin = m_info.own_origin,
                        .zoom_file = zoom_file(),
                        .texts = &m_texts,
                        .network_process = &m_network});
  }

  Result<std::unique_ptr<NativeTray>> create_tray(const TrayOptions& options) override {
    watch_session_bus();
    return make_tray(
        m_info, options,
        [token = m_activation_token](std::string given) { *token = std::move(given); },
        m_first_page);
  }

  // GLib's default resolver, the one WebKit's network process follows:
  // GNOME's settings, a PAC file, libproxy or the environment, whichever
  // glib-networking offers here.
  Result<std::vector<std::string>> proxies_for(const std::string& url) override {
    GError* error = nullptr;
    gchar** proxies =
        g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error);
    if (proxies == nullptr) {
      std::string message = error != nullptr ? error->message : "no proxy answer";
      g_clear_error(&error);
      return base::fail("could not look up the proxy for " + url + ": " + message);
    }
    std::vector<std::string> result;
    for (gchar** proxy = proxies; *proxy != nullptr; ++proxy) result.emplace_back(*proxy);
    g_strfreev(proxies);
    return result;
  }

  Result<std::vector<Monitor>> monitors() override {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<Monitor> result;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      int scale = gdk_monitor_get_scale_factor(monitor);
      const char* model = gdk_monitor_get_model(monitor);
      result.push_back({.name = model ? model : "",
                        .position = {area.x * scale, area.y * scale},
                        .size = {area.width * scale, area.height * scale},
                        .scale_factor = static_cast<double>(scale)});
    }
    return result;
  }

  // Only X11 lets a program read and set where its windows are; a Wayland
  // compositor answers every position with (0, 0) and ignores every move.
  bool can_position_windows() const override { return m_can_position; }
  void use_activation_token(std::string token) override { *m_activation_token = std::move(token); }

  void on_terminate(std::function<void()> handler) override {
    m_on_terminate = std::move(handler);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, terminate, this);
  }

  void on_session_bus_lost(std::function<void(std::string)> handler) override {
    m_on_bus_lost = std::move(handler);
  }

 private:
  static bool x11_display() {
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
    return false;
#endif
  }

  // The tray is the first to use the session bus, and every user of it shares
  // one connection. Left alone, GDBus ends the program with SIGTERM when the
  // bus goes, which reads as the session asking and ends it with success,
  // saying nothing.
  void watch_session_bus() {
    if (m_bus) return;
    m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!m_bus) return;  // the tray says why
    g_dbus_connection_set_exit_on_close(m_bus.get(), FALSE);
    g_signal_connect(m_bus.get(), "closed", G_CALLBACK(bus_closed), this);
  }

  static void bus_closed(GDBusConnection*, gboolean remote_peer_vanished, GError* error,
                         gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    if (!remote_peer_vanished || !backend->m_on_bus_lost) return;
    backend->m_on_bus_lost(error ? error->message : "the bus closed the connection");
  }

  static gboolean terminate(gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    if (backend->m_on_terminate) backend->m_on_terminate();
    return G_SOURCE_CONTINUE;
  }

  WebKitWebContext* context() {
    if (!m_context) m_context.reset(make_context());
    return m_context.get();
  }

  // Website data (cookies, storage) lives with the user's data and survives
  // restarts, so a signed-in user stays signed in.
  WebKitWebContext* make_context() {
    std::string data = std::string(g_get_user_data_dir()) + "/" + m_info.identifier;
    std::string cache = std::string(g_get_user_cache_dir()) + "/" + m_info.identifier;
    // WebKit says nothing when it cannot keep them: the user would find
    // themselves signed out at every start, with no word why.
    if (auto writable = base::check_writable(data); !writable)
      wire::say(std::string(wire::k_web_data_not_kept) + writable.error().message());
    GObjectPtr<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr)));
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager.get());
    // Web content runs in bubblewrap's sandbox: a page that breaks out of the
    // engine still sees only what the web process needs.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    if (base::stamps_on())
      g_signal_connect(context, "initialize-web-extensions",
                       G_CALLBACK(+[](WebKitWebContext*) { base::stamp("web_process"); }), nullptr);
    m_downloads.attach(context);
    // The web application's own origin may notify from the start, so that
    // Notification.permission says so before any request; no other origin
    // may (they are refused when they ask).
    g_signal_connect(context, "initialize-notification-permissions",
                     G_CALLBACK(initialize_notifications), this);
    std::string cookies = data + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                 cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    if (!m_info.trusted_certificate_file.empty()) {
      GError* error = nullptr;
      m_certificate.reset(
          g_tls_certificate_new_from_file(m_info.trusted_certificate_file.c_str(), &error));
      if (!m_certificate) g_error_free(error);
    }
    trust_certificate(context);
    return context;
  }

  void trust_certificate(WebKitWebContext* context) {
    if (m_certificate)
      webkit_web_context_allow_tls_certificate_for_host(context, m_certificate.get(),
                                                        m_info.trusted_certificate_host.c_str());
  }

  // Either call needs a network process and starts one.
  void start_network_process() {
    if (!m_context) return;
    trust_certificate(m_context.get());
    webkit_web_context_prefetch_dns(m_context.get(), m_network_host.c_str());
  }

  std::filesystem::path zoom_file() const {
    auto config = user_dir(DirKind::config, m_info.identifier, DirEnvironment::from_process());
    return config ? *config / k_zoom_file : std::filesystem::path();
  }

  static void initialize_notifications(WebKitWebContext* context, gpointer self) {
    const std::string& origin = static_cast<GtkBackend*>(self)->m_info.own_origin;
    if (origin.empty()) return;
    WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri(origin.c_str());
    GList* allowed = g_list_append(nullptr, own);
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    g_list_free(allowed);
    webkit_security_origin_unref(own);
  }

  static Texts named(const AppInfo& info) {
    Texts texts = info.texts;
    for (std::string* text :
         {&texts.leave_question, &texts.leave_detail, &texts.stay, &texts.leave,
          &texts.not_responding, &texts.not_responding_detail, &texts.wait, &texts.reload,
          &texts.open, &texts.download_complete, &texts.download_failed, &texts.show_in_folder})
      *text = with_name(*text, info.product_name);
    return texts;
  }

  AppInfo m_info;
  const Texts m_texts = named(m_info);
  Notifier m_notifier{m_info};
  Downloads m_downloads{m_notifier, m_texts};
  WaylandSocketName m_wayland_socket;
  const bool m_can_position;
  ActivationToken m_activation_token = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<FirstPage> m_first_page = std::make_shared<FirstPage>();
  GObjectPtr<GdkPixbuf> m_icon;
  GObjectPtr<WebKitWebContext> m_context;
  GObjectPtr<GTlsCertificate> m_certificate;  // trusted besides the system's roots
  std::string m_network_host;
  NetworkProcess m_network{[this] { start_network_process(); }};
  GObjectPtr<GDBusConnection> m_bus;
  std::function<void()> m_on_terminate;
  std::function<void(std::string)> m_on_bus_lost;
};

}  // namespace

Result<std::unique_ptr<Backend>> create_backend(const AppInfo& info) {
  // Before the display opens: without its sandbox the shell shows nothing.
  TRY(check_web_sandbox([](std::string_view path) {
    return base::sys::access(std::string(path), X_OK).has_value();
  }));
  // GTK takes the Wayland app id and both halves of WM_CLASS from these two
  // names; left alone they follow whatever name started the program (a link,
  // a wrapper), and the desktop then knows the window by no desktop file.
  if (!info.desktop_id.empty()) g_set_prgname(info.desktop_id.c_str());
  const bool opened = gtk_init_check(nullptr, nullptr);
  // GTK's start-up derives the class from the program name again, capitalised.
  if (!info.desktop_id.empty()) gdk_set_program_class(info.desktop_id.c_str());
  base::stamp("display");
  if (!opened) {
    const char* display = gdk_get_display_arg_name();
    if (!display) display = std::getenv("DISPLAY");
    if (!display || !*display) return base::fail("cannot open display: DISPLAY is not set");
    return base::fail(std::string("cannot open display: ") + display);
  }
  auto backend = std::make_unique<GtkBackend>(info);
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) backend->wayland_socket().make_bare();
#endif
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace tarvix::shell::detail::gtk
