#include "lib/run.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/stamps.hpp"
#include "base/sys.hpp"
#include "config/config.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/link_opener.hpp"
#include "desktop/login_start.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/window_state.hpp"
#include "lib/main_window.hpp"
#include "lib/page_calls.hpp"
#include "lib/sign_in.hpp"
#include "shell/shell.hpp"
#include "tray/language.hpp"
#include "tray/tray.hpp"
#include "update/flow.hpp"
#include "update/update.hpp"

namespace tarvix {

namespace {

constexpr std::size_t k_config_stack_size = 8 * 1024 * 1024;
constexpr int k_startup_failure = 101;

[[noreturn]] void fail_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  base::sys::exit_process(k_startup_failure);
}

// The configuration record is built on a thread of its own with an 8 MiB
// stack; the main thread waits for it.
config::Record build_config_on_thread() {
  struct Job {
    std::optional<Result<config::Record>> record;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attributes, k_config_stack_size) == 0 &&
                 pthread_create(
                     &thread, &attributes,
                     [](void* data) -> void* {
                       pthread_setname_np(pthread_self(), "config");
                       static_cast<Job*>(data)->record = config::Record::build();
                       return nullptr;
                     },
                     &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) fail_startup("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.record || !*job.record)
    fail_startup("the generated configuration failed while it was being created: " +
                 (job.record ? job.record->error().message() : std::string("no record")));
  return std::move(**job.record);
}

shell::AppInfo app_info(const config::Record& record, std::vector<std::string> arguments,
                        std::string page_key) {
  const config::Icon& icon = record.default_window_icon();
  return {.arguments = std::move(arguments),
          .product_name = record.product_name(),
          .identifier = record.identifier(),
          .desktop_id = record.package_info().package_name,
          .icon_rgba = icon.rgba,
          .icon_width = icon.width,
          .icon_height = icon.height,
          .trusted_certificate_file = std::string(record.trusted_certificate_file()),
          .trusted_certificate_host = record.front_end_address().hostname(),
          .page_bridge_key = std::move(page_key),
          .own_origin = record.front_end_address().origin(),
          .texts = tray::window_texts(
              tray::lang_of(tray::read_locale(tray::LocaleEnvironment::from_process())))};
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event == shell::RunEvent::reopen) show_main(app);
}

// The check item switches the LoginStart component, looked up at each use: its
// absence is a programming error that stops the program.
tray::LoginSwitch tray_login_switch(const shell::App& app) {
  return {.is_on = [app] { return app.state<desktop::LoginStart>().is_on(); },
          .switch_on = [app] { return app.state<desktop::LoginStart>().switch_on(); },
          .switch_off = [app] { return app.state<desktop::LoginStart>().switch_off(); }};
}

// What the tray menu calls outside the tray.
tray::Hooks tray_hooks(const shell::App& app) {
  return {.show_main = [app] { show_main(app); },
          .login = tray_login_switch(app),
          // Every window, with all but visibility.
          .save_window_state =
              [app] {
                return desktop::save_all_window_states(app, desktop::k_remembered_window_state);
              },
          .install_pending = [app] { update::install_pending(app); },
          .ask_to_leave =
              [app](std::function<void()> go_on) {
                auto window = app.window(k_main_label);
                if (!window) {
                  go_on();
                  return;
                }
                window->ask_to_leave([go_on = std::move(go_on)](shell::Leave answer) {
                  if (answer == shell::Leave::leave) go_on();
                });
              }};
}

// A close request on the main window hides it instead: the page and its web
// view stay alive, and the tray, a second launch or a sign-in link bring it back.
//
// Control+Q in the main window quits as the tray's quit item does.
void on_window_event(shell::App& app, const shell::WindowEvent& event) {
  if (event.label() != k_main_label) return;
  switch (event.kind()) {
    case shell::WindowEventKind::close_requested:
      event.prevent_close();
      (void)event.window().hide();
      return;
    case shell::WindowEventKind::quit_requested:
      quit_if_the_page_agrees(app, tray_hooks(app));
      return;
    case shell::WindowEventKind::user_input:
      if (auto* gate = app.try_state<SignInGate>()) gate->user_acted();
      return;
    case shell::WindowEventKind::notification_clicked:
      show_main(app);
      return;
    default:
      return;
  }
}

}  // namespace

update::UpdaterConfig updater_config(const shell::App& app) {
  const auto& record = app.state<const config::Record>();
  return {.manifest_url = std::string(record.manifest_url()),
          .running = record.version(),
          .settings = {.pubkey = std::string(record.update_pubkey()),
                       .signed_version = update::SignedVersion::optional,
                       .request = update::request_settings_from_environment()}};
}

Result<void> setup_step(shell::App& app, bool login_start) {
  base::stamp("setup");
  // An update kept from an earlier run installs before anything shows, and
  // the new program starts in this one's place.
  update::install_waiting(app);
  // APP_URL: the front-end address, parsed and checked once, with the record.
  const base::Url& app_url = app.state<const config::Record>().front_end_address();
  app.manage(std::make_shared<SignInGate>());
  // A sign-in callback link present at launch picks the start page.
  auto& deep_links = app.state<desktop::DeepLinks>();
  TRY(build_main_window(app, start_page(deep_links.current(), app_url), app_url, login_start));
  install_deep_link_handler(app, app_url);
  // The tray before the update task, so that QuitItem is there when an update
  // is ready; a tray that cannot be made ends the set-up.
  TRY(tray::build(app, tray_hooks(app)));
  base::stamp("tray");
  // Last, so that a kept update was read back before the task can write one.
  update::start(app, [](const shell::App& ready) { tray::update_ready(ready); });
  base::stamp("setup_done");
  return {};
}

void on_second_launch(const shell::App& app, const std::vector<std::string>& arguments,
                      const std::string&) {
  show_main(app);
  // On Linux a sign-in callback link reaches the running copy as an argument
  // of a later launch.
  app.state<desktop::DeepLinks>().handle_arguments(app, arguments);
}

void add_facilities(shell::Builder& builder, const desktop::SocketEnvironment& socket_env) {
  // In this order; each one joins here when it is built. The single instance
  // comes first: a later launch hands over before anything else starts.
  builder.facility(std::make_shared<desktop::SingleInstance>(on_second_launch, socket_env));
  builder.facility(std::make_shared<desktop::DeepLinks>());
  builder.facility(std::make_shared<desktop::LinkOpener>());
  // Size, place, maximized, decorations and full screen; never visibility,
  // so a window started hidden at login stays hidden.
  builder.facility(std::make_shared<desktop::WindowStateStore>(desktop::k_remembered_window_state));
  builder.facility(std::make_shared<desktop::LoginStart>());
  // A build that a package manager updates has no updater: no task, no
  // request to the download host, nothing about updates in the tray.
  if (config::k_build_settings.self_update)
    builder.facility(std::make_shared<update::UpdaterFacility>(updater_config));
}

bool has_autostart_flag(std::span<const std::string> arguments) {
  return std::ranges::find(arguments, desktop::k_autostart_argument) != arguments.end();
}

void run(std::vector<std::string> arguments) {
  base::stamp("main");
  const bool login_start = has_autostart_flag(arguments);

  shell::Builder builder;
  add_facilities(builder, desktop::SocketEnvironment::from_process());
  builder.on_window_event(on_window_event);
  builder.setup([login_start](shell::App& app) { return setup_step(app, login_start); });

  auto record = std::make_shared<const config::Record>(build_config_on_thread());
  base::stamp("config");
  // The facilities read their settings (the sign-in scheme, the updater's key)
  // from the record during their own set-up.
  builder.manage(record);
  // Where this program lies, worked out before an update can replace it.
  if (auto installation = update::installation_of_running_program())
    builder.manage(std::make_shared<const update::Installation>(std::move(*installation)));

  // Pages may call through the bridge; every call is refused.
  auto page_key = make_page_key();
  if (!page_key)
    fail_startup("could not make the page bridge's key: " + page_key.error().message());
  builder.on_page_call([record, key = *page_key, dropped = std::make_shared<DroppedCallLines>()](
                           const shell::PageMessage& message) {
    return answer_page_call(*record, key, message, *dropped);
  });

  auto application = builder.build(app_info(*record, std::move(arguments), *page_key));
  if (!application)
    fail_startup("error while building the Tarvix desktop app: " + application.error().message());
  base::stamp("app_built");
  base::sys::exit_process(application->run(on_run_event));
}

}  // namespace tarvix
