// Package files: a package is read from its file in pieces, never held whole.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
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

PackageFile::PackageFile(PackageFile&& other) noexcept
    : m_fd(std::move(other.m_fd)),
      m_size(std::exchange(other.m_size, 0)),
      m_owned(std::exchange(other.m_owned, {})) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    if (!m_owned.empty()) ::unlink(m_owned.c_str());
    m_fd = std::move(other.m_fd);
    m_size = std::exchange(other.m_size, 0);
    m_owned = std::exchange(other.m_owned, {});
  }
  return *this;
}

PackageFile::~PackageFile() {
  if (!m_owned.empty()) ::unlink(m_owned.c_str());
}

Result<PackageFile> PackageFile::open(const std::filesystem::path& path, std::uint64_t limit) {
  // O_NOFOLLOW: a link planted at the name is refused; O_NONBLOCK: a FIFO is
  // refused without waiting for a writer.
  auto fd = base::sys::open(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fd.error().code() == ELOOP) return fail("not a regular file");
    return std::unexpected(fd.error());
  }
  const auto info = TRY(base::sys::fstat(fd->get()));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > limit) return fail("the file is too large");
  return PackageFile(std::move(*fd), static_cast<std::uint64_t>(info.st_size));
}

Result<std::size_t> PackageFile::read_at(std::uint64_t offset,
                                         std::span<std::uint8_t> buffer) const {
  while (true) {
    const ssize_t n = ::pread(m_fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::from_errno("pread", errno));
  }
}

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
