// On this platform the application is built on the GTK backend.
#include "shell/gtk/backend_gtk.hpp"

namespace tarvix::shell {

Result<Application> Builder::build(AppInfo info) {
  return detail::build_with_backend(*this, std::move(info), detail::gtk::create_backend);
}

}  // namespace tarvix::shell
