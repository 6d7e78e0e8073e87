#include "base/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/base64.hpp"

namespace tarvix::base::minisign {

namespace {

constexpr std::string_view k_tag_legacy = "Ed";
constexpr std::string_view k_tag_prehashed = "ED";
constexpr std::string_view k_trusted_comment_prefix = "trusted comment: ";

constexpr std::string_view k_invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view k_unsupported_algorithm =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view k_verification_failed = "The signature verification failed";

static_assert(std::tuple_size_v<Hash> == crypto_generichash_BYTES_MAX);  // BLAKE2b-512

constexpr std::size_t k_key_bytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t k_signature_bytes = 2 + 8 + crypto_sign_BYTES;

// Splits into exactly `count` lines. A line ends at "\n" (a "\r" before it is
// dropped); after the last wanted line only empty lines may follow, so a final
// line break is fine but extra content is not.
bool split_lines(std::string_view text, std::span<std::string_view> lines) {
  for (auto& line : lines) {
    if (text.empty()) return false;
    const std::size_t end = text.find('\n');
    line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; });
}

Result<std::vector<std::uint8_t>> decode_exact(std::string_view line, std::size_t size) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != size) return fail(std::string(k_invalid_encoding));
  return bytes;
}

std::string_view tag_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), 2};
}

Result<void> ensure_sodium() {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  return {};
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view text) {
  std::array<std::string_view, 2> lines;  // untrusted comment, key
  if (!split_lines(text, lines)) return fail(std::string(k_invalid_encoding));
  const auto bytes = TRY(decode_exact(lines[1], k_key_bytes));
  if (tag_of(bytes) != k_tag_legacy) return fail(std::string(k_unsupported_algorithm));
  PublicKey key;
  std::copy_n(bytes.begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes.begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Result<Signature> read_signature(std::string_view text) {
  // untrusted comment, signature, trusted comment, global signature
  std::array<std::string_view, 4> lines;
  if (!split_lines(text, lines)) return fail(std::string(k_invalid_encoding));
  const auto bytes = TRY(decode_exact(lines[1], k_signature_bytes));
  Signature sig;
  if (tag_of(bytes) == k_tag_prehashed) {
    sig.algorithm = Algorithm::prehashed;
  } else if (tag_of(bytes) == k_tag_legacy) {
    sig.algorithm = Algorithm::legacy;
  } else {
    return fail(std::string(k_unsupported_algorithm));
  }
  std::copy_n(bytes.begin() + 2, sig.key_id.size(), sig.key_id.begin());
  std::copy_n(bytes.begin() + 10, sig.signature.size(), sig.signature.begin());

  if (!lines[2].starts_with(k_trusted_comment_prefix)) return fail(std::string(k_invalid_encoding));
  sig.trusted_comment = lines[2].substr(k_trusted_comment_prefix.size());

  const auto global = TRY(decode_exact(lines[3], crypto_sign_BYTES));
  std::copy(global.begin(), global.end(), sig.global_signature.begin());
  return sig;
}

namespace {

// Key ids, the signature over `message` (the data, or its hash) and the
// global signature over signature || trusted comment.
Result<void> verify_message(const PublicKey& key, const Signature& signature,
                            std::span<const std::uint8_t> message) {
  // Key ids are public, so a plain comparison is fine.
  if (key.key_id != signature.key_id) return fail(std::string(k_different_key));
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0) {
    return fail(std::string(k_verification_failed));
  }

  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    return fail(std::string(k_verification_failed));
  }
  return {};
}

}  // namespace

Result<Hasher> Hasher::create() {
  // sodium_init also picks the fastest BLAKE2b code for this processor.
  TRY(ensure_sodium());
  Hasher hasher;
  if (crypto_generichash_init(&hasher.m_state, nullptr, 0, std::tuple_size_v<Hash>) != 0) {
    return fail("BLAKE2b-512 could not be started");
  }
  return hasher;
}

void Hasher::update(std::span<const std::uint8_t> piece) {
  // Only fails for an output length out of range, which create() rules out.
  crypto_generichash_update(&m_state, piece.data(), piece.size());
}

Hash Hasher::finish() {
  Hash hash{};
  crypto_generichash_final(&m_state, hash.data(), hash.size());
  return hash;
}

Result<void> verify(const PublicKey& key, const Signature& signature,
                    std::span<const std::uint8_t> data) {
  TRY(ensure_sodium());
  if (signature.algorithm == Algorithm::legacy) return verify_message(key, signature, data);
  auto hasher = TRY(Hasher::create());
  hasher.update(data);
  return verify_prehashed(key, signature, hasher.finish());
}

Result<void> verify_prehashed(const PublicKey& key, const Signature& signature, const Hash& hash) {
  TRY(ensure_sodium());
  if (signature.algorithm != Algorithm::prehashed) {
    // Checked after the key ids so a signature by another key still says so.
    if (key.key_id != signature.key_id) return fail(std::string(k_different_key));
    return fail(std::string(k_verification_failed));
  }
  return verify_message(key, signature, hash);
}

}  // namespace tarvix::base::minisign
