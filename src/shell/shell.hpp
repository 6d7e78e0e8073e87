// The window shell: an application with facilities registered in order, managed
// state, windows holding a web view, a main-thread queue and a task runtime.
// Plain C++ on top; the platform backend (src/shell/gtk) supplies the windows
// and the event loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/url.hpp"
#include "shell/window_calls.hpp"

namespace tarvix::shell {

class App;
class Runtime;
class Application;
class Builder;
struct AppInfo;
namespace detail {
struct AppCore;
class Backend;
using BackendFactory = std::function<Result<std::unique_ptr<Backend>>(const AppInfo&)>;
Result<Application> build_with_backend(Builder&, AppInfo, const BackendFactory&);
}  // namespace detail

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

struct Monitor {
  std::string name;
  Position position;  // physical pixels
  Size size;          // physical pixels
  double scale_factor = 1.0;
};

enum class Decision { allow, cancel };

// Who asked for a navigation or a new window: the user, with a click or a key
// the web view saw them make, or the page by itself.
enum class Initiator { page, user };

// The words of the shell's own dialogs and notifications, in the user's
// language. "{}" stands for the product's name; GTK's mnemonic underscores
// mark the buttons' access keys.
struct Texts {
  std::string leave_question = "Leave {}?";
  std::string leave_detail = "Changes you made may not be saved.";
  std::string stay = "_Stay";
  std::string leave = "_Leave";
  std::string not_responding = "{} is not responding";
  std::string not_responding_detail = "You can wait for the page to answer, or load it again.";
  std::string wait = "_Wait";
  std::string reload = "_Reload";
  std::string open = "Open";
  std::string download_complete = "Download complete";
  std::string download_failed = "Download failed";
  std::string show_in_folder = "Show in Folder";
};

// `text` with each "{}" replaced by `name`.
std::string with_name(std::string_view text, std::string_view name);

// What the program tells the shell about itself, taken from its configuration.
struct AppInfo {
  // The process's arguments as main received them, program name first.
  std::vector<std::string> arguments;
  std::string product_name;
  std::string identifier;  // names the per-user directories
  // The id of the desktop file that describes the program. The desktop shows
  // a window with that file's name and icon only when the window says it
  // belongs to it (its Wayland app id, its X11 WM_CLASS), so it is set from
  // here, never from the name the program was started by.
  std::string desktop_id;
  std::span<const std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  // A certificate file the web views trust for one host besides the system
  // roots; empty unless the build says otherwise (test builds only).
  std::string trusted_certificate_file;
  std::string trusted_certificate_host;
  // The per-run key the page bridge places into every page; the bridge is
  // left out of pages when no page-call handler is installed.
  std::string page_bridge_key;
  // The web application's origin ("https://host[:port]"): its pages, and
  // only they, may show desktop notifications.
  std::string own_origin;
  Texts texts;
};

// A call that a page's script made through the page bridge: what the page
// sent, and which window it came from.
struct PageMessage {
  std::string key;
  std::string command;
  std::string page_address;  // the calling document, as it started
  std::string window_label;
};

struct PageAnswer {
  enum class Kind {
    none,   // the call gets no answer and stays pending in the page
    value,  // the call succeeds; `text` is its result as JSON
    error,  // the call fails with the message `text`
  };
  Kind kind = Kind::none;
  std::string text;
};

using PageCallHandler = std::function<PageAnswer(const PageMessage&)>;

// The page side of the bridge, placed into every document of every frame
// before the page's own scripts: `window.__tarvixBridge.invoke(command, args)`
// returns a promise settled by the shell's answer, with the key kept out of
// the page's reach.
std::string page_bridge_script(std::string_view key);
// The answer as the bridge's script reads it: {"id":N,"ok":true,"value":V}
// or {"id":N,"ok":false,"error":"text"}. None for an answer of kind none.
std::optional<std::string> page_bridge_reply(std::int64_t id, const PageAnswer& answer);

struct WindowOptions {
  std::string label;
  base::Url start_url;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  std::optional<Position> position;  // none: centred on the screen
  bool visible = true;
  bool resizable = true;
  bool decorated = true;
  // Runs before the page's own scripts, in the top-level document only.
  std::string document_start_script;
  // Every navigation the web view submits, in the top frame and in frames,
  // whose target parses as a URL, in this window and in the pop-ups its pages
  // open.
  std::function<Decision(const base::Url&, Initiator)> on_navigation;
  // A page asks for a new window; an empty target arrives as "about:blank".
  std::function<Decision(const base::Url&, Initiator)> on_new_window;
};

// The tray icon and its menu (a status item in the menu bar on macOS, a
// StatusNotifierItem on Linux desktops). One per application.
enum class MenuEntryKind { item, check, separator };

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::item;
  std::string id;  // what menu events carry; empty for a separator
  std::string label;
  bool checked = false;  // check items only
};

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

// Something happened on the icon itself. A platform reports what it can: a
// StatusNotifierItem host reports clicks only, each once, as released.
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  // Off: a left click is an icon event, and the other button opens the menu.
  bool menu_on_left_click = false;
  // 8 bits per channel, rows top to bottom; empty: the platform's default image.
  std::span<const std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  // Both on the main thread.
  std::function<void(const std::string& id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

// A handle on one entry of the tray's menu, by identifier; it may be made
// before the tray exists. Calls made off the main thread are queued to it and
// return at once. A call fails when there is no tray or no such entry.
class MenuItem {
 public:
  const std::string& id() const { return m_id; }
  Result<void> set_label(std::string label) const;
  Result<void> set_checked(bool checked) const;

 private:
  friend class App;
  MenuItem(std::shared_ptr<detail::AppCore> core, std::string id)
      : m_core(std::move(core)), m_id(std::move(id)) {}

  std::shared_ptr<detail::AppCore> m_core;
  std::string m_id;
};

// What the page answers when asked whether it may be left (its
// beforeunload): stay keeps it, leave lets the program go on.
enum class Leave { stay, leave };

// A handle on a window by label. Calls made off the main thread are queued to
// it: commands return at once, queries wait for the answer.
class Window {
 public:
  const std::string& label() const { return m_label; }

  // Asks the page whether it may be left, as closing a browser tab does: a
  // page that wants to keep its user gets its prompt (the window is shown
  // for it); a page that does not answer in a few seconds is left. The
  // answer comes once, on the main thread; without the window, `leave` at
  // once.
  void ask_to_leave(std::function<void(Leave)> answer) const;

#define TARVIX_DECLARE_COMMAND(name) Result<void> name() const;
#define TARVIX_DECLARE_SETTER(name, Type) Result<void> name(Type value) const;
#define TARVIX_DECLARE_QUERY(name, Type) Result<Type> name() const;
  TARVIX_WINDOW_CALLS(TARVIX_DECLARE_COMMAND, TARVIX_DECLARE_SETTER, TARVIX_DECLARE_QUERY)
#undef TARVIX_DECLARE_COMMAND
#undef TARVIX_DECLARE_SETTER
#undef TARVIX_DECLARE_QUERY

 private:
  friend class App;
  friend struct detail::AppCore;
  Window(std::shared_ptr<detail::AppCore> core, std::string label)
      : m_core(std::move(core)), m_label(std::move(label)) {}

  std::shared_ptr<detail::AppCore> m_core;
  std::string m_label;
};

// quit_requested: the user pressed the desktop's quit key (Control+Q) in the
// window; what quitting means is the program's to say. user_input: the user
// pressed a key or a mouse button in the window's page. notification_clicked:
// the user clicked a desktop notification of the window's page, which wants
// its window brought forward (the click's activation token is in use).
enum class WindowEventKind {
  close_requested,
  moved,
  resized,
  focused,
  unfocused,
  state_changed,
  quit_requested,
  user_input,
  notification_clicked,
};

// What an event carries besides its kind: a moved window's new outer position
// (the frame's top-left corner), a resized window's new inner size; physical
// pixels. Other kinds carry nothing.
using WindowEventData = std::variant<std::monostate, Position, Size>;

class WindowEvent {
 public:
  WindowEventKind kind() const { return m_kind; }
  const Window& window() const { return m_window; }
  const std::string& label() const { return m_window.label(); }
  // Moved: where to. Resized: to what size.
  std::optional<Position> position() const {
    if (auto* position = std::get_if<Position>(&m_data)) return *position;
    return std::nullopt;
  }
  std::optional<Size> size() const {
    if (auto* size = std::get_if<Size>(&m_data)) return *size;
    return std::nullopt;
  }
  // On a close request: keep the window open.
  void prevent_close() const { *m_prevented = true; }
  bool close_prevented() const { return *m_prevented; }

 private:
  friend struct detail::AppCore;
  WindowEvent(WindowEventKind kind, Window window, WindowEventData data)
      : m_kind(kind),
        m_window(std::move(window)),
        m_data(data),
        m_prevented(std::make_shared<bool>(false)) {}

  WindowEventKind m_kind;
  Window m_window;
  WindowEventData m_data;
  std::shared_ptr<bool> m_prevented;
};

// ready: the loop runs (the set-up step follows); reopen: the user asked the
// running application to come forward (the Dock on macOS; nothing sends it on
// Linux); exit_requested: the loop is about to end; exit: it ended.
enum class RunEvent { ready, reopen, exit_requested, exit };

// A capability plugged into the application; every hook is optional.
class Facility {
 public:
  virtual ~Facility() = default;
  // First of all, in registration order, before the display, the event loop
  // and the application exist: the place for a decision that may end the
  // process at once (a later launch hands over to the running copy here), so
  // that it costs little more than starting a small program. An error stops
  // the build.
  virtual Result<void> before_display(const AppInfo&) { return {}; }
  virtual Result<void> setup(App&) { return {}; }
  virtual void on_window_ready(App&, const Window&) {}
  virtual void on_window_event(App&, const WindowEvent&) {}
  // Before the event loop ends, in registration order: save what is to be kept.
  virtual void on_exit(App&) {}
  // After every facility's exit hook, before the process ends or starts the
  // next program: give back what another process will need (a socket file).
  virtual void release(App&) {}
};

// Environment seams for the per-user directories.
struct DirEnvironment {
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_cache_home;
  std::optional<std::string> home;
  static DirEnvironment from_process();
};
enum class DirKind { config, cache };
// $XDG_CONFIG_HOME (or ~/.config) / identifier; likewise for the cache. A
// relative XDG value is ignored, as the XDG base directory rules say.
Result<std::filesystem::path> user_dir(DirKind kind, std::string_view identifier,
                                       const DirEnvironment& env);

// A cheap, copyable handle on the running application.
class App {
 public:
  const AppInfo& info() const;

  template <class T>
  void manage(std::shared_ptr<T> value) const {
    manage_erased(typeid(T), std::const_pointer_cast<std::remove_const_t<T>>(std::move(value)));
  }
  // Absent state is a programming error: the program stops.
  template <class T>
  T& state() const {
    T* value = try_state<T>();
    if (!value) missing_state(typeid(T).name());
    return *value;
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_erased(typeid(T)));
  }

  std::optional<Window> window(std::string_view label) const;
  // Makes the window, runs the facilities' window-ready hooks, and only then
  // shows it (when options.visible says so): what they restore is in place
  // before the window first appears. From another thread it is made on the
  // main thread, waited for.
  Result<Window> create_window(WindowOptions options) const;
  // Whether windows' positions can be read and set. A Wayland compositor
  // places windows itself and tells no program where they are.
  bool can_position_windows() const;
  // A token from the desktop for bringing a window forward (a later launch's
  // activation token or startup id, a tray host's token for a click). The
  // next window asked to take the focus presents it, so the desktop lets it
  // come ahead of others. Any thread; a newer token replaces an unused one.
  void use_activation_token(std::string token) const;

  // Made on the main thread (a call from elsewhere waits for it there). The
  // icon stays until the application ends; there is one at most.
  Result<void> create_tray(TrayOptions options) const;
  MenuItem menu_item(std::string_view id) const;

  bool is_main_thread() const;
  void run_on_main(std::function<void()> task) const;  // any thread
  // Runs the task on the main thread and waits for it; on the main thread it
  // just runs it.
  void run_on_main_and_wait(std::function<void()> task) const;

  // Through the event loop: exit hooks of the facilities in order, resources
  // released, then the process ends with the code.
  void exit(int code) const;
  // Like exit, then `executable` starts in place of this process with the same
  // arguments. The caller names the file: after an update has replaced the
  // bundle, the running image's own path (/proc/self/exe) is the old program.
  // Returns only if the new program could not be started.
  [[noreturn]] void restart(const std::filesystem::path& executable) const;

  Result<std::filesystem::path> config_dir() const;
  Result<std::filesystem::path> cache_dir() const;
  Result<std::vector<Monitor>> monitors() const;
  // The proxies the desktop's settings give for a request to `url`, in the
  // order to try them ("http://host:port", "socks5://...", "direct://" for
  // none): the resolver the web view follows too. Any thread; it may block.
  Result<std::vector<std::string>> proxies_for(const std::string& url) const;
  Runtime& runtime() const;

 private:
  friend struct detail::AppCore;
  friend class Application;
  explicit App(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

  void manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  void* find_erased(std::type_index type) const;
  [[noreturn]] static void missing_state(const char* type_name);

  std::shared_ptr<detail::AppCore> m_core;
};

using SetupStep = std::function<Result<void>(App&)>;
using WindowEventHandler = std::function<void(App&, const WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

// A built application, ready to run its event loop.
class Application {
 public:
  // Managed state, facilities, hooks and the tray hold handles on the
  // application; when its owner lets it go (tests do; the program ends from
  // inside run), they are dropped and the workers stopped, so nothing keeps
  // it alive.
  ~Application();
  Application(Application&&) noexcept = default;
  Application& operator=(Application&&) noexcept = default;

  App handle() const { return App(m_core); }
  // Runs the event loop; calls the set-up step once when the loop is ready.
  // Returns the exit code when the loop ends.
  int run(RunEventHandler on_run_event);

 private:
  friend Result<Application> detail::build_with_backend(Builder&, AppInfo,
                                                        const detail::BackendFactory&);
  explicit Application(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}
  std::shared_ptr<detail::AppCore> m_core;
};

class Builder {
 public:
  Builder();
  Builder& facility(std::shared_ptr<Facility> facility);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupStep step);
  // Every call a page makes through the page bridge, on the main thread.
  Builder& on_page_call(PageCallHandler handler);
  // State managed before the first facility's set-up, so facilities can read it.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    m_states.emplace_back(typeid(T),
                          std::const_pointer_cast<std::remove_const_t<T>>(std::move(value)));
    return *this;
  }
  // Runs each facility's before_display hook, opens the display and the event
  // loop, then runs each facility's set-up, both in registration order. The
  // platform's backend provides it.
  Result<Application> build(AppInfo info);

 private:
  friend Result<Application> detail::build_with_backend(Builder&, AppInfo,
                                                        const detail::BackendFactory&);
  std::vector<std::shared_ptr<Facility>> m_facilities;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> m_states;
  WindowEventHandler m_on_window_event;
  SetupStep m_setup;
  PageCallHandler m_on_page_call;
};

}  // namespace tarvix::shell
