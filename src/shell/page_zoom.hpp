// The page's zoom, stepped as browsers step it and kept between runs in a
// small file of its own beside the window state ("zoom-level": the factor as
// text, "1.25").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvix::shell {

inline constexpr std::string_view k_zoom_file = "zoom-level";
inline constexpr double k_default_zoom = 1.0;

// The next step up or down from `level` (25 % to 500 %); the same at the ends.
double zoom_in(double level);
double zoom_out(double level);

// The file's text; none for anything but a factor within the steps' range.
std::optional<double> parse_zoom(std::string_view text);
std::string render_zoom(double level);

}  // namespace tarvix::shell
