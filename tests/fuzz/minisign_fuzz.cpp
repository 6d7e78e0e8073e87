// minisign public-key and signature texts, as read from outside (decoded
// Base64 of the update key and of a manifest's signature), and Verify.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/minisign.hpp"
#include "update/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto key = base::minisign::read_public_key(text);
  const auto signature = base::minisign::read_signature(text);
  if (key && signature) (void)base::minisign::verify(*key, *signature, {data, size});
  (void)base::decode_base64(text);

  // The same text as the signature of an offer, through Verify.
  static const std::string k_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0Y3QzkxNDY1QTM4MkM4NQpSV1NGTERoYVJwRj"
      "h6eW5CUmw0MFV4b3FYU1dXbFF1NTJ1Wk1vbUZ4ck9hR3J6bXUvVEp0ZTd2cAo=";
  const std::string encoded = base::encode_base64({data, size});
  (void)update::verify(
      update::SignatureCheck{k_key, encoded, "0.2.0", update::SignedVersion::required},
      {data, size});
  return 0;
}
