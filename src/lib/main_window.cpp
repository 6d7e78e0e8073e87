/*
 * Sets up the main window in two stages, plain options first and navigation hooks second, and
 * later finds it again by its label alone, so no window handle is kept here.
 */
#include "lib/main_window.hpp"

#include "lib/navigation.hpp"

namespace tarvix {

shell::WindowOptions main_window_options(const base::Url& start_page, bool login_start) {
  shell::WindowOptions options;
  options.label = k_main_label;
  options.start_url = start_page;
  options.title = k_main_title;
  options.inner_size = k_main_inner_size;
  options.min_inner_size = k_main_min_inner_size;
  options.visible = !login_start;
  options.document_start_script = k_marker_script;
  return options;
}

Result<void> build_main_window(shell::App& app, const base::Url& start_page,
                               const base::Url& app_url, bool login_start) {
  shell::WindowOptions options = main_window_options(start_page, login_start);
  // The hooks must be in the options before create_window takes them, as the move leaves nothing
  // here to change afterwards.
  add_navigation_hooks(options, app, app_url);
  TRY(app.create_window(std::move(options)));
  return {};
}

void show_main(const shell::App& app) {
  auto window = app.window(k_main_label);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->focus();
}

}  // namespace tarvix
