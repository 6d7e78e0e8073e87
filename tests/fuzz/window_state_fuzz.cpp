// The window-state file: any text is read or refused, never more; what reads
// is written back to text that reads as the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/window_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvix;
  const auto states = desktop::parse_window_states({reinterpret_cast<const char*>(data), size});
  if (!states) return 0;
  const auto again = desktop::parse_window_states(desktop::render_window_states(*states));
  if (!again || *again != *states) std::abort();
  return 0;
}
