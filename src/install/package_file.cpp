// Package files: a package is read from its file in pieces, never held whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "install/install.hpp"
#include "install/wire.hpp"

namespace tarvix::install {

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

}  // namespace tarvix::install
