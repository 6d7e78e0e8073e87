// Verify on a package file: a prehashed signature takes BLAKE2b-512 of the
// package read in pieces; a legacy one signs the bytes themselves, which are
// mapped read-only for it.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "update/internal.hpp"
#include "update/update.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {

// A prehashed signature needs BLAKE2b-512 of the package: read in pieces.
constexpr std::size_t k_read_piece = 256 * 1024;

// A read-only mapping of a whole file, for the legacy signature that signs
// the bytes themselves. Its pages are the file's, not the process's memory.
class Mapping {
 public:
  static Result<Mapping> of(const PackageFile& file) {
    Mapping mapping;
    if (file.size() == 0) return mapping;
    if (file.size() > SIZE_MAX) return std::unexpected(Error::from_errno("mmap", EFBIG));
    void* data = ::mmap(nullptr, static_cast<std::size_t>(file.size()), PROT_READ, MAP_PRIVATE,
                        file.fd(), 0);
    if (data == MAP_FAILED) return std::unexpected(Error::from_errno("mmap", errno));
    mapping.m_data = static_cast<const std::uint8_t*>(data);
    mapping.m_size = static_cast<std::size_t>(file.size());
    return mapping;
  }
  Mapping(Mapping&& other) noexcept
      : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (m_data != nullptr) ::munmap(const_cast<std::uint8_t*>(m_data), m_size);
  }
  std::span<const std::uint8_t> bytes() const { return {m_data, m_size}; }

 private:
  Mapping() = default;
  const std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
};

}  // namespace

Result<void> verify(const Offer& offer, const PackageFile& package) {
  return verify(signature_check_of(offer), package);
}

Result<void> verify(const SignatureCheck& check, const PackageFile& package) {
  if (signs_prehashed(check)) {
    auto hasher = TRY(base::minisign::Hasher::create());
    std::vector<std::uint8_t> piece(k_read_piece);
    for (std::uint64_t offset = 0;;) {
      const auto n = TRY(package.read_at(offset, piece));
      if (n == 0) break;
      hasher.update(std::span(piece).first(n));
      offset += n;
    }
    return verify(check, {}, hasher.finish());
  }
  // A legacy signature, or key and signature that do not decode (Verify
  // reports that before it looks at a byte).
  const auto mapping = TRY(Mapping::of(package));
  return verify(check, mapping.bytes());
}

}  // namespace tarvix::update
