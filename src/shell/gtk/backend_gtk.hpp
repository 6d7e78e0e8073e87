// Pieces of the GTK 3 + WebKitGTK 4.1 backend shared between its files.
// Internal to src/shell/gtk.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/backend.hpp"

namespace tarvix::shell::detail::gtk {

// The token the backend keeps for the next window that takes the focus.
using ActivationToken = std::shared_ptr<std::optional<std::string>>;

// A window of the application holding a web view in `context`.
std::unique_ptr<NativeWindow> make_window(const WindowOptions& options, WindowCallbacks callbacks,
                                          WebKitWebContext* context, GdkPixbuf* icon,
                                          ActivationToken activation_token);

// The tray icon as a StatusNotifierItem on the session bus; fails when the
// bus cannot be reached.
Result<std::unique_ptr<NativeTray>> make_tray(const AppInfo& info, const TrayOptions& options,
                                              std::function<void(std::string)> on_activation_token);

// Initialises GTK on the display; fails when there is none.
Result<std::unique_ptr<Backend>> create_backend(const AppInfo& info);

}  // namespace tarvix::shell::detail::gtk
