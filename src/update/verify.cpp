// Verify: the minisign signature of the package under the update key, then
// the version named in the trusted comment against the offered version.
#include <vector>

#include "base/base64.hpp"
#include "base/minisign.hpp"
#include "update/internal.hpp"
#include "update/update.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {

// Well-formed UTF-8 (RFC 3629): no overlong forms, surrogates or code points
// above U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// Base64 text whose bytes are the UTF-8 text of a minisign file.
Result<std::string> decode_minisign_text(std::string_view base64) {
  const auto bytes = TRY(base::decode_base64(base64));
  if (!is_utf8(bytes)) {
    return fail(std::string(k_undecodable_before) + std::string(base64) +
                std::string(k_undecodable_after));
  }
  return std::string(bytes.begin(), bytes.end());
}

// The rest of the first TAB-separated field that begins with "version:".
std::optional<std::string_view> signed_version_of(std::string_view trusted_comment) {
  while (true) {
    const std::size_t tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(k_trusted_version_field)) {
      return field.substr(k_trusted_version_field.size());
    }
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

bool same_release(std::string_view signed_text, std::string_view offered_text) {
  const auto signed_version = base::Version::parse(strip_leading_v(signed_text));
  const auto offered_version = base::Version::parse(strip_leading_v(offered_text));
  if (signed_version && offered_version) return *signed_version == *offered_version;
  return signed_text == offered_text;
}

struct DecodedCheck {
  base::minisign::PublicKey key;
  base::minisign::Signature signature;
};

// 1-2. The key and the signature files.
Result<DecodedCheck> decode(const SignatureCheck& check) {
  const auto key_text = TRY(decode_minisign_text(check.pubkey));
  auto key = TRY(base::minisign::read_public_key(key_text));
  const auto signature_text = TRY(decode_minisign_text(check.signature));
  auto signature = TRY(base::minisign::read_signature(signature_text));
  return DecodedCheck{std::move(key), std::move(signature)};
}

// 4. The release the signature was made for.
Result<void> check_signed_version(const SignatureCheck& check,
                                  const base::minisign::Signature& signature) {
  if (const auto signed_text = signed_version_of(signature.trusted_comment)) {
    if (!same_release(*signed_text, check.version)) {
      return fail(std::string(k_signed_for_before) + std::string(*signed_text) +
                  std::string(k_signed_for_middle) + std::string(check.version) +
                  std::string(k_signed_for_after));
    }
  } else if (check.signed_version == SignedVersion::required) {
    return fail(std::string(k_signed_version_missing));
  }
  return {};
}

}  // namespace

SignatureCheck signature_check_of(const Offer& offer) {
  return SignatureCheck{offer.pubkey, offer.signature, offer.version, offer.signed_version};
}

Result<void> verify(const Offer& offer, std::span<const std::uint8_t> package) {
  return verify(signature_check_of(offer), package);
}

Result<void> verify(const SignatureCheck& check, std::span<const std::uint8_t> package) {
  const auto decoded = TRY(decode(check));
  // 3. Key id, signature over the package (or its hash), global signature.
  TRY(base::minisign::verify(decoded.key, decoded.signature, package));
  return check_signed_version(check, decoded.signature);
}

bool signs_prehashed(const SignatureCheck& check) {
  const auto decoded = decode(check);
  return decoded && decoded->signature.algorithm == base::minisign::Algorithm::prehashed;
}

Result<void> verify(const SignatureCheck& check, std::span<const std::uint8_t> package,
                    const base::minisign::Hash& package_hash) {
  const auto decoded = TRY(decode(check));
  // 3. As above; a prehashed signature against the hash taken on the way in.
  if (decoded.signature.algorithm == base::minisign::Algorithm::prehashed) {
    TRY(base::minisign::verify_prehashed(decoded.key, decoded.signature, package_hash));
  } else {
    TRY(base::minisign::verify(decoded.key, decoded.signature, package));
  }
  return check_signed_version(check, decoded.signature);
}

}  // namespace tarvix::update
