// minisign public-key and signature files (https://jedisct1.github.io/minisign/),
// read as published, and Ed25519 verification of data against them.
//
// Public-key file:            Signature file:
//   untrusted comment: ...      untrusted comment: ...
//   base64("Ed" id[8] pk[32])   base64(tag[2] id[8] sig[64])   tag "Ed": raw data, "ED":
//   BLAKE2b-512
//                               trusted comment: <text>
//                               base64(global_sig[64])         over sig[64] || <text>
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarvix::base::minisign {

// The error of a signature made by another key than the one given.
inline constexpr std::string_view k_different_key =
    "The signature was created with a different key than the one provided";

using KeyId = std::array<std::uint8_t, 8>;

enum class Algorithm {
  legacy,     // "Ed": Ed25519 over the data itself
  prehashed,  // "ED": Ed25519 over BLAKE2b-512 of the data
};

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  Algorithm algorithm = Algorithm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

Result<PublicKey> read_public_key(std::string_view text);
Result<Signature> read_signature(std::string_view text);

// BLAKE2b-512 of the data, what a prehashed ("ED") signature signs.
using Hash = std::array<std::uint8_t, 64>;

// BLAKE2b-512 of data that arrives in pieces, so a prehashed signature can be
// checked without going over the data a second time.
class Hasher {
 public:
  static Result<Hasher> create();

  void update(std::span<const std::uint8_t> piece);
  // The hash of everything given so far; the hasher is spent after it.
  Hash finish();

 private:
  Hasher() = default;
  crypto_generichash_state m_state;
};

// Key ids equal, the signature over the data (or its hash) and the global
// signature over signature || trusted comment both verify.
Result<void> verify(const PublicKey& key, const Signature& signature,
                    std::span<const std::uint8_t> data);

// The same for a prehashed signature, given the data's hash. A legacy
// signature signs the data itself, so it never verifies against a hash.
Result<void> verify_prehashed(const PublicKey& key, const Signature& signature, const Hash& hash);

}  // namespace tarvix::base::minisign
