/*
 * Picks the reload delay without keeping state: the caller passes each returned count into the
 * next call.
 */
#include "shell/page_revival.hpp"

#include <array>

namespace tarvix::shell {

using namespace std::chrono_literals;

Revival next_revival(int quick_ends, std::optional<std::chrono::milliseconds> alive_for) {
  constexpr std::array<std::chrono::milliseconds, 3> k_delays = {1s, 10s, 60s};
  if (!alive_for || *alive_for >= k_revival_soon) return {};
  const int ends = quick_ends + 1;
  // A fourth quick end gives min(4, 3) - 1 = 2, staying on 60 s.
  const auto step = static_cast<std::size_t>(std::min<int>(ends, k_delays.size()) - 1);
  return {.delay = k_delays[step], .quick_ends = ends};
}

}  // namespace tarvix::shell
