/*
 * Ties the application together around one shared AppCore: build_with_backend fills it from the
 * Builder, run drives the backend's loop, and App, Window and MenuItem are light handles on it.
 * Window and tray calls run at once on the main thread and are posted there from other threads;
 * the native object is looked up when the call runs, not when the handle is made. Native events
 * come back through dispatch_window_event, facilities first. The window and state maps have a
 * mutex each, and an orderly end goes through run_exit_hooks, which does its work once.
 */
#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/sys.hpp"
#include "shell/app_core.hpp"
#include "shell/wire.hpp"

namespace tarvix::shell {

using detail::AppCore;
using detail::NativeTray;
using detail::NativeWindow;

namespace {
constexpr std::string_view k_no_window = "the window does not exist";
constexpr std::string_view k_no_tray = "the tray icon does not exist";
// Also the exit status when restart cannot start the new program.
constexpr int k_setup_failure = 101;
}  // namespace

// ---- AppCore ----

template <class R>
Result<R> AppCore::with_window(const std::string& label, bool wait,
                               std::function<Result<R>(NativeWindow&)> fn) {
  // Holds the core, the label and fn by value, because a queued call outlives the caller's frame.
  auto call = [self = shared_from_this(), label, fn]() -> Result<R> {
    NativeWindow* native = nullptr;
    {
      // The lock covers the lookup alone. fn runs without it, so it may lead back into code that
      // takes windows_mutex, such as the on_destroyed callback.
      std::lock_guard lock(self->windows_mutex);
      auto it = self->windows.find(label);
      if (it != self->windows.end()) native = it->second.get();
    }
    if (!native) return base::fail(std::string(k_no_window));
    return fn(*native);
  };
  if (on_main_thread()) return call();
  // A queued call reports success before it has run: if the window is gone by then, the error is
  // dropped with the result.
  if (!wait) {
    post([call] { (void)call(); });
    return Result<R>{};
  }
  std::promise<Result<R>> answer;
  auto future = answer.get_future();
  // Capturing locals by reference works here because get() keeps this frame alive until the main
  // thread has answered.
  post([&answer, &call] { answer.set_value(call()); });
  return future.get();
}

// There is no waiting variant: off the main thread the result means only that the call was queued,
// and a missing tray goes unreported.
Result<void> AppCore::with_tray(std::function<Result<void>(NativeTray&)> fn) {
  auto call = [self = shared_from_this(), fn]() -> Result<void> {
    if (!self->tray) return base::fail(std::string(k_no_tray));
    return fn(*self->tray);
  };
  if (on_main_thread()) return call();
  post([call] { (void)call(); });
  return {};
}

void AppCore::dispatch_window_event(const std::string& label, WindowEventKind kind,
                                    WindowEventData data, bool* close_prevented) {
  App app = handle();
  WindowEvent event(kind, Window(shared_from_this(), label), data);
  // Facilities see the event in the order they were added, the application's handler last. The
  // verdict is read after all of them, so a prevent_close from one of them counts. Events that ask
  // no question pass a null close_prevented.
  for (auto& facility : facilities) facility->on_window_event(app, event);
  if (on_window_event) on_window_event(app, event);
  if (close_prevented) *close_prevented = event.close_prevented();
}

void AppCore::run_exit_hooks() {
  if (exiting) return;
  // Set before the hooks run, so that a hook which asks for the exit again returns at once instead
  // of starting a second round.
  exiting = true;
  App app = handle();
  if (on_run_event) on_run_event(app, RunEvent::exit_requested);
  // Two passes: every facility has had on_exit before the first one releases anything, so an exit
  // hook can still use another facility.
  for (auto& facility : facilities) facility->on_exit(app);
  for (auto& facility : facilities) facility->release(app);
  runtime->shutdown();
}

void AppCore::begin_exit(int code) {
  // The first exit decides the status: after begin_exit(0), a later begin_exit(5) changes nothing.
  // The same test keeps a queued exit from quitting the loop once restart has run the hooks.
  if (exiting) return;
  exit_code = code;
  run_exit_hooks();
  backend->quit();
}

// ---- App ----

const AppInfo& App::info() const { return m_core->info; }

// One value per type: managing a type again replaces the earlier value.
void App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(m_core->state_mutex);
  m_core->states.insert_or_assign(type, std::move(value));
}

// The pointer is borrowed from the map's shared_ptr and is used after the lock is gone, so a type
// should not be managed again while someone still works with its old value.
void* App::find_erased(std::type_index type) const {
  std::lock_guard lock(m_core->state_mutex);
  auto it = m_core->states.find(type);
  return it == m_core->states.end() ? nullptr : it->second.get();
}

void App::missing_state(const char* type_name) {
  std::fprintf(stderr, "state() called before manage() for %s\n", type_name);
  std::abort();
}

// Tells only that the window exists now. The handle can outlive it, and each call through the
// handle looks the label up again.
std::optional<Window> App::window(std::string_view label) const {
  std::lock_guard lock(m_core->windows_mutex);
  if (!m_core->windows.contains(label)) return std::nullopt;
  return Window(m_core, std::string(label));
}

Result<Window> App::create_window(WindowOptions options) const {
  if (!is_main_thread()) {
    std::optional<Result<Window>> made;
    // Reference captures are fine, as this frame waits for the task; the inner call then takes the
    // main-thread path below.
    run_on_main_and_wait([&] { made = create_window(std::move(options)); });
    return std::move(*made);
  }
  std::string label = options.label;
  {
    // This check and the emplace further down both run on the main thread, so a create_window from
    // another thread cannot slip in between, although the lock is let go for the backend's work.
    std::lock_guard lock(m_core->windows_mutex);
    if (m_core->windows.contains(label))
      return base::fail("a window labelled \"" + label + "\" already exists");
  }
  // The core owns the windows and these callbacks go to the window's backend side; a strong
  // reference here could keep the core alive through its own window.
  std::weak_ptr<AppCore> weak = m_core;
  detail::WindowCallbacks callbacks{
      .on_close_requested =
          [weak, label] {
            auto core = weak.lock();
            if (!core) return true;
            bool prevented = false;
            core->dispatch_window_event(label, WindowEventKind::close_requested, {}, &prevented);
            // True lets the window close. When a handler calls prevent_close, prevented becomes
            // true and the answer is false. With the core gone nobody can object, so it closes.
            return !prevented;
          },
      .on_event =
          [weak, label](WindowEventKind kind, WindowEventData data) {
            if (auto core = weak.lock()) core->dispatch_window_event(label, kind, data, nullptr);
          },
      .on_destroyed =
          [weak, label] {
            auto core = weak.lock();
            if (!core) return;
            std::unique_ptr<NativeWindow> gone;
            std::lock_guard lock(core->windows_mutex);
            auto it = core->windows.find(label);
            if (it != core->windows.end()) {
              // The backend is inside the native window's teardown: let it finish.
              gone = std::move(it->second);
              // From here on the label is free again, and handles that still carry it get
              // k_no_window.
              core->windows.erase(it);
              // The empty task exists only to own the window: it is freed when the loop drops the
              // task. The shared_ptr keeps the lambda copyable, which a unique_ptr capture would
              // not.
              core->post([dead = std::shared_ptr<NativeWindow>(std::move(gone))] {});
            }
          },
      .page_bridge_script = {},
      .on_page_call = {},
  };
  // Without a page-call handler the script stays empty and the callback unset, so the window gets
  // no bridge.
  if (m_core->on_page_call) {
    callbacks.page_bridge_script = page_bridge_script(m_core->info.page_bridge_key);
    callbacks.on_page_call = [weak, label](PageMessage message) {
      auto core = weak.lock();
      if (!core || !core->on_page_call) return PageAnswer{};
      // The label comes from this closure, overwriting whatever the message held, so the handler
      // knows which window really called.
      message.window_label = label;
      return core->on_page_call(message);
    };
  }
  auto native = m_core->backend->create_window(options, std::move(callbacks));
  if (!native) return std::unexpected(native.error());
  {
    // Must come before the on_window_ready hooks: their calls through Window look the label up in
    // this map.
    std::lock_guard lock(m_core->windows_mutex);
    m_core->windows.emplace(label, std::move(*native));
  }
  Window window(m_core, label);
  App app = *this;
  for (auto& facility : m_core->facilities) facility->on_window_ready(app, window);
  // Shown only now, where the hooks have put it: no jump from the default place.
  if (options.visible) (void)window.show();
  return window;
}

Result<void> App::create_tray(TrayOptions options) const {
  if (!is_main_thread()) {
    std::optional<Result<void>> made;
    run_on_main_and_wait([&] { made = create_tray(std::move(options)); });
    return std::move(*made);
  }
  if (m_core->tray) return base::fail("the tray icon exists already");
  m_core->tray = TRY(m_core->backend->create_tray(options));
  return {};
}

MenuItem App::menu_item(std::string_view id) const { return MenuItem(m_core, std::string(id)); }

bool App::can_position_windows() const { return m_core->backend->can_position_windows(); }

void App::use_activation_token(std::string token) const {
  m_core->post([core = m_core, token = std::move(token)]() mutable {
    core->backend->use_activation_token(std::move(token));
  });
}

bool App::is_main_thread() const { return m_core->on_main_thread(); }

void App::run_on_main(std::function<void()> task) const { m_core->post(std::move(task)); }

void App::run_on_main_and_wait(std::function<void()> task) const {
  // Without this branch the main thread would wait for a task that only it can run, and hang.
  if (is_main_thread()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  m_core->post([&] {
    task();
    done.set_value();
  });
  finished.wait();
}

// Returns without waiting for the exit; the hooks and the quit happen in the posted task.
void App::exit(int code) const {
  m_core->post([core = m_core, code] { core->begin_exit(code); });
}

void App::restart(const std::filesystem::path& executable) const {
  // The hooks have to finish first, since a successful exec replaces the process and nothing after
  // it runs. The new program gets this run's arguments, so one started with --autostart restarts
  // with it.
  run_on_main_and_wait([core = m_core] { core->run_exit_hooks(); });
  auto started = base::sys::exec(executable.string(), m_core->info.arguments);
  std::fprintf(stderr, "could not restart %s: %s\n", executable.c_str(),
               started.error().message().c_str());
  base::sys::exit_process(k_setup_failure);
}

Result<std::filesystem::path> App::config_dir() const {
  return user_dir(DirKind::config, m_core->info.identifier, DirEnvironment::from_process());
}

Result<std::filesystem::path> App::cache_dir() const {
  return user_dir(DirKind::cache, m_core->info.identifier, DirEnvironment::from_process());
}

Result<std::vector<Monitor>> App::monitors() const {
  std::optional<Result<std::vector<Monitor>>> answer;
  run_on_main_and_wait([&] { answer = m_core->backend->monitors(); });
  return std::move(*answer);
}

// Asks the backend on the caller's own thread, unlike monitors.
Result<std::vector<std::string>> App::proxies_for(const std::string& url) const {
  return m_core->backend->proxies_for(url);
}

Runtime& App::runtime() const { return *m_core->runtime; }

// ---- Window ----

namespace {
constexpr bool k_wait = true;
constexpr bool k_queue = false;
}  // namespace

#define TARVIX_FORWARD_COMMAND(name)                                                      \
  Result<void> Window::name() const {                                                     \
    return m_core->with_window<void>(m_label, k_queue,                                    \
                                     [](NativeWindow& native) { return native.name(); }); \
  }
// decay_t makes the lambda own a copy even when Type is a reference, as the caller's value may be
// gone when the queued call runs.
#define TARVIX_FORWARD_SETTER(name, Type)                                                          \
  Result<void> Window::name(Type value) const {                                                    \
    return m_core->with_window<void>(                                                              \
        m_label, k_queue,                                                                          \
        [value = std::decay_t<Type>(value)](NativeWindow& native) { return native.name(value); }); \
  }
// Queries block a calling thread until the main thread has answered, since their value is the
// point of the call.
#define TARVIX_FORWARD_QUERY(name, Type)                                                  \
  Result<Type> Window::name() const {                                                     \
    return m_core->with_window<Type>(m_label, k_wait,                                     \
                                     [](NativeWindow& native) { return native.name(); }); \
  }
TARVIX_WINDOW_CALLS(TARVIX_FORWARD_COMMAND, TARVIX_FORWARD_SETTER, TARVIX_FORWARD_QUERY)
#undef TARVIX_FORWARD_COMMAND
#undef TARVIX_FORWARD_SETTER
#undef TARVIX_FORWARD_QUERY

void Window::ask_to_leave(std::function<void(Leave)> answer) const {
  auto asked = m_core->with_window<void>(m_label, k_queue, [answer](NativeWindow& native) {
    native.ask_to_leave(answer);
    return Result<void>{};
  });
  // An error means the window was not found and the question was never put, so answer has not been
  // called yet; with no page to object, it is told to leave.
  if (!asked) answer(Leave::leave);
}

// ---- MenuItem ----

Result<void> MenuItem::set_label(std::string label) const {
  return m_core->with_tray([id = m_id, label = std::move(label)](NativeTray& tray) {
    return tray.set_item_label(id, label);
  });
}

Result<void> MenuItem::set_checked(bool checked) const {
  return m_core->with_tray(
      [id = m_id, checked](NativeTray& tray) { return tray.set_item_checked(id, checked); });
}

// ---- Builder and Application ----

Builder::Builder() = default;

// The order of these calls is the order in which the facilities get their hooks, from
// before_display to release.
Builder& Builder::facility(std::shared_ptr<Facility> facility) {
  m_facilities.push_back(std::move(facility));
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  m_on_window_event = std::move(handler);
  return *this;
}

Builder& Builder::on_page_call(PageCallHandler handler) {
  m_on_page_call = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  m_setup = std::move(step);
  return *this;
}

Result<Application> detail::build_with_backend(Builder& builder, AppInfo info,
                                               const BackendFactory& make_backend) {
  // Runs before any backend exists, so a facility can end the launch before the display is
  // touched. The first failure ends the build.
  for (auto& facility : builder.m_facilities) TRY(facility->before_display(info));
  auto backend = TRY(make_backend(info));
  auto core = std::make_shared<AppCore>();
  core->info = std::move(info);
  core->backend = std::move(backend);
  // The builder is emptied into the core from here on and serves for one build only.
  core->facilities = std::move(builder.m_facilities);
  core->on_window_event = std::move(builder.m_on_window_event);
  core->setup = std::move(builder.m_setup);
  core->on_page_call = std::move(builder.m_on_page_call);
  for (auto& [type, value] : builder.m_states)
    core->states.insert_or_assign(type, std::move(value));
  builder.m_states.clear();
  // An orderly end, as a quit: exit hooks run, and the status is 0.
  std::weak_ptr<AppCore> weak = core;
  // The core owns the backend, which keeps this callback; a weak reference avoids a cycle.
  core->backend->on_terminate([weak] {
    if (auto core = weak.lock()) core->begin_exit(0);
  });
  // Without the bus there is no tray to bring a hidden window back, and the
  // session it belonged to is ending: an orderly end, as a quit, but one
  // that says so and is no success.
  core->backend->on_session_bus_lost([weak](const std::string& why) {
    wire::say(std::string(wire::k_session_bus_lost) + why);
    if (auto core = weak.lock()) core->begin_exit(wire::k_session_bus_lost_status);
  });
  App app = core->handle();
  // States are in place by now, so a facility's setup can read them. The application's own setup
  // step waits until the loop is ready.
  for (auto& facility : core->facilities) {
    if (auto done = facility->setup(app); !done) return std::unexpected(done.error());
  }
  return Application(std::move(core));
}

Result<Application> detail::build_with_backend(Builder& builder, AppInfo info,
                                               std::unique_ptr<Backend> backend) {
  // The shared_ptr makes the factory lambda copyable although it carries a unique_ptr. It can hand
  // the backend over once.
  auto given = std::make_shared<std::unique_ptr<Backend>>(std::move(backend));
  return build_with_backend(
      builder, std::move(info),
      [given](const AppInfo&) -> Result<std::unique_ptr<Backend>> { return std::move(*given); });
}

Application::~Application() {
  if (!m_core) return;
  m_core->runtime->shutdown();
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  {
    std::lock_guard lock(m_core->state_mutex);
    // Swapped out so that the values are destroyed without the lock, which their destructors may
    // need through App. Declared first, this map is destroyed last, after the windows, the tray
    // and the facilities.
    states.swap(m_core->states);
  }
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows;
  {
    std::lock_guard lock(m_core->windows_mutex);
    windows.swap(m_core->windows);
  }
  windows.clear();
  m_core->tray.reset();
  auto facilities = std::move(m_core->facilities);
  // Handlers may capture App handles, which refer back to the core; clearing them breaks such
  // cycles.
  m_core->on_window_event = nullptr;
  m_core->setup = nullptr;
  m_core->on_run_event = nullptr;
  m_core->on_page_call = nullptr;
}

int Application::run(RunEventHandler on_run_event) {
  m_core->on_run_event = std::move(on_run_event);
  m_core->backend->run([core = m_core] {
    App app = core->handle();
    if (core->on_run_event) core->on_run_event(app, RunEvent::ready);
    if (!core->setup) return;
    if (auto done = core->setup(app); !done) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().message().c_str());
      // Ends the process from inside the loop callback, without run_exit_hooks.
      base::sys::exit_process(k_setup_failure);
    }
  });
  App app = m_core->handle();
  if (m_core->on_run_event) m_core->on_run_event(app, RunEvent::exit);
  // Windows go before the loop's owner, so their web processes end cleanly.
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows;
  {
    std::lock_guard lock(m_core->windows_mutex);
    windows.swap(m_core->windows);
  }
  // Done outside the lock, because on_destroyed takes it; the map is empty by then, so that
  // callback finds nothing to erase.
  windows.clear();
  // The tray's handlers hold the application; letting go of the tray ends that.
  m_core->tray.reset();
  return m_core->exit_code;
}

}  // namespace tarvix::shell
