// When a page's web process ends (it crashed, the kernel's out-of-memory
// killer took it, a driver fault), the window loads the page again. A page
// that ends again soon after it came back is loading something that kills
// it; it waits longer each time rather than looping. A page that had run for
// a while comes back at once, every time.
#pragma once

#include <chrono>
#include <optional>

namespace tarvix::shell {

struct Revival {
  std::chrono::milliseconds delay{0};
  int quick_ends = 0;  // ends in a row soon after coming back
};

// Soon: within this of the last revival.
inline constexpr std::chrono::seconds k_revival_soon{10};

// `alive_for`: how long since the page was last brought back; none when it
// never was (its first end). `quick_ends`: the previous revival's count.
// Delays after quick ends: 1 s, 10 s, then 60 s each time.
Revival next_revival(int quick_ends, std::optional<std::chrono::milliseconds> alive_for);

}  // namespace tarvix::shell
