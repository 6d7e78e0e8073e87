#include "lib/run.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/sys.hpp"
#include "config/config.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/link_opener.hpp"
#include "desktop/window_state.hpp"
#include "lib/main_window.hpp"
#include "lib/sign_in.hpp"
#include "shell/shell.hpp"
#include "update/update.hpp"

namespace tarvix {

namespace {

constexpr std::string_view k_autostart_flag = "--autostart";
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

shell::AppInfo app_info(const config::Record& record, std::vector<std::string> arguments) {
  const config::Icon& icon = record.default_window_icon();
  return {.arguments = std::move(arguments),
          .product_name = record.product_name(),
          .identifier = record.identifier(),
          .icon_rgba = icon.rgba,
          .icon_width = icon.width,
          .icon_height = icon.height,
          .trusted_certificate_file = std::string(record.trusted_certificate_file()),
          .trusted_certificate_host = record.front_end_address().hostname()};
}

// A close request on the main window hides it instead: the page and its web
// view stay alive, and the tray, a second launch or a sign-in link bring it back.
void on_window_event(shell::App&, const shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::close_requested) return;
  if (event.label() != k_main_label) return;
  event.prevent_close();
  (void)event.window().hide();
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event == shell::RunEvent::reopen) show_main(app);
}

}  // namespace

Result<void> setup_step(shell::App& app, bool login_start) {
  // Slot: install an update kept from an earlier run, restarting if one installs.
  // APP_URL: the front-end address, parsed and checked once, with the record.
  const base::Url& app_url = app.state<const config::Record>().front_end_address();
  // A sign-in callback link present at launch picks the start page.
  auto& deep_links = app.state<desktop::DeepLinks>();
  TRY(build_main_window(app, start_page(deep_links.current(), app_url), app_url, login_start));
  install_deep_link_handler(app, app_url);
  // Slots: the tray, then the background update task.
  return {};
}

void add_facilities(shell::Builder& builder) {
  // In this order; each one joins here when it is built:
  //   1. single instance
  builder.facility(std::make_shared<desktop::DeepLinks>());
  builder.facility(std::make_shared<desktop::LinkOpener>());
  // Size, place, maximized, decorations and full screen; never visibility,
  // so a window started hidden at login stays hidden.
  builder.facility(std::make_shared<desktop::WindowStateStore>(desktop::k_remembered_window_state));
  //   5. start at login ("--autostart")   6. updater
}

bool has_autostart_flag(std::span<const std::string> arguments) {
  return std::ranges::find(arguments, k_autostart_flag) != arguments.end();
}

void run(std::vector<std::string> arguments) {
  const bool login_start = has_autostart_flag(arguments);

  shell::Builder builder;
  add_facilities(builder);
  builder.on_window_event(on_window_event);
  builder.setup([login_start](shell::App& app) { return setup_step(app, login_start); });

  auto record = std::make_shared<const config::Record>(build_config_on_thread());
  // The facilities read their settings (the sign-in scheme, the updater's key)
  // from the record during their own set-up.
  builder.manage(record);
  // Where this program lies, worked out before an update can replace it.
  if (auto installation = update::installation_of_running_program())
    builder.manage(std::make_shared<const update::Installation>(std::move(*installation)));

  auto application = builder.build(app_info(*record, std::move(arguments)));
  if (!application)
    fail_startup("error while building the Tarvix desktop app: " + application.error().message());
  base::sys::exit_process(application->run(on_run_event));
}

}  // namespace tarvix
