// libFuzzer target for the single-instance message, as a listener reads it from
// any local client: no crash, no sanitizer report; a message that splits
// composes back to the same bytes when nothing was lost in the split.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "desktop/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto launch = tarvix::desktop::split_message(input);
  if (!launch) return 0;
  // With a separator, splitting loses nothing: composing gives the input back.
  if (input.find(tarvix::desktop::k_separator) != std::string_view::npos &&
      tarvix::desktop::compose_message(launch->working_directory, launch->arguments) != input) {
    std::fprintf(stderr, "compose(split(message)) differs from the message\n");
    std::abort();
  }
  if (launch->arguments.empty()) std::abort();  // at least one, perhaps empty
  return 0;
}
