/*
 * Moves a zoom factor along a fixed ascending table and converts it to and from text. The level
 * need not be a table entry: 1.2 steps up to 1.25 and down to 1.1.
 */
#include "shell/page_zoom.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarvix::shell {

namespace {

constexpr std::array<double, 17> k_steps = {0.25, 0.33, 0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                            1.25, 1.5,  1.75, 2.0,  2.5,  3.0, 4.0, 5.0};
// Keeps a level that is a rounding error away from a step from moving to that same step.
constexpr double k_same = 0.001;

}  // namespace

double zoom_in(double level) {
  for (double step : k_steps)
    if (step > level + k_same) return step;
  return k_steps.back();
}

double zoom_out(double level) {
  for (auto step = k_steps.rbegin(); step != k_steps.rend(); ++step)
    if (*step < level - k_same) return *step;
  return k_steps.front();
}

std::optional<double> parse_zoom(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  double level = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
  // from_chars stops at the first unusable character, so "1.25x" fails the end test. It also
  // accepts "nan", which would pass both range comparisons below.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(level))
    return std::nullopt;
  if (level < k_steps.front() - k_same || level > k_steps.back() + k_same) return std::nullopt;
  return level;
}

std::string render_zoom(double level) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f\n", level);
  return text;
}

}  // namespace tarvix::shell
