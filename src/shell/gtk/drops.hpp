// Files the user drops on a web view reach its page (shell/dropped_files.hpp
// says how and why).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tarvix::shell::detail::gtk {

// The drop script of the window, for the views that share `content`.
void add_drop_script(WebKitUserContentManager* content);

// From now on the files dropped on `view` from another program reach its
// page.
void take_dropped_files(GtkWidget* view);

}  // namespace tarvix::shell::detail::gtk
