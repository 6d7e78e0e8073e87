// Manifest bodies: JSON decoding, the manifest reader and offer making.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvix;
  static const update::Updater updater{
      {}, "/opt/Tarvix", *base::Version::parse("0.1.0"), {}, {"linux", "x86_64", "app"}};
  auto json = update::decode_json_body({reinterpret_cast<const char*>(data), size});
  if (!json) return 0;
  const auto manifest = update::read_manifest(*json);
  if (!manifest) return 0;
  (void)update::make_offer(*manifest, std::move(*json), updater);
  (void)manifest->version.to_string();
  return 0;
}
