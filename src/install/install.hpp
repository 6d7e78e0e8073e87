// Installing: put a verified package in place of the installed bundle.
//
//   package file -> unpack (a fresh folder on the bundle's device)
//                -> the new tree carries the launcher, the shell and the mark
//                   of the offered version
//                -> the bundle is checked again: the very folder that was
//                   checked, still marked, still only its owner's
//                -> exchange (else move aside, else the administrator's move)
//
// Whether there is a newer release and whether its bytes are the maker's is
// the update module's question (src/update); this one only acts on a package
// that has been verified. It depends on nothing above src/base: no network,
// no window.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/semver.hpp"
#include "base/sys.hpp"

namespace tarvix::install {

// ---- Package files ----
//
// A package is never held in memory: the download streams it into a file of
// its own, the store keeps that file as "package.bin", and Verify and the
// unpacker read it from there in pieces. So memory stays flat however large
// the package (at most 4 GiB).

// The most a package may be, downloaded or kept.
inline constexpr std::uint64_t k_max_package_bytes = std::uint64_t{4} << 30;

// A package file, open for reading. While it has an owned path the file is a
// download not yet kept, and it is removed when this is dropped.
class PackageFile {
 public:
  PackageFile() = default;
  PackageFile(base::sys::Fd fd, std::uint64_t size, std::filesystem::path owned = {})
      : m_fd(std::move(fd)), m_size(size), m_owned(std::move(owned)) {}
  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  // A regular file of at most `limit` bytes; a link, FIFO, device or folder is
  // refused without waiting ("not a regular file").
  static Result<PackageFile> open(const std::filesystem::path& path,
                                  std::uint64_t limit = k_max_package_bytes);

  int fd() const { return m_fd.get(); }
  std::uint64_t size() const { return m_size; }
  // The name of a download not yet kept; empty once kept or when unnamed.
  const std::filesystem::path& owned_path() const { return m_owned; }
  // The store has moved the file where it keeps it: no longer ours to remove.
  void disown() { m_owned.clear(); }
  // The download has written this many bytes.
  void set_size(std::uint64_t size) { m_size = size; }

  // Bytes [offset, offset + buffer.size()) or fewer at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

 private:
  base::sys::Fd m_fd;
  std::uint64_t m_size = 0;
  std::filesystem::path m_owned;
};

// ---- The installed bundle ----
//
// `cmake --install` leaves the file "tarvix-bundle" in the bundle folder,
// holding "com.tarvix.desktop <version>" and a line break. Only a folder
// with this mark for the running version is ever replaced; a build folder, a
// shared folder or a package manager's install is not. And only a folder
// that nobody but its user (or root) could have marked or could swap: the
// folder and its mark belong to the user who runs the shell or to root, and
// no one else may write them or any folder above them (a sticky folder such
// as /tmp excepted, where no one may move what is not theirs).
inline constexpr std::string_view k_bundle_mark_file = "tarvix-bundle";
// The mark's text for a version.
std::string bundle_mark(const base::Version& version);
// The version a mark's text names.
Result<base::Version> read_bundle_mark(std::string_view text);
// The version the folder's mark names, whoever may have written it; the error
// says what is missing or wrong. The release tool reads a bundle it is given
// with this; the shell asks check_installed_bundle.
Result<base::Version> installed_bundle_version(const std::filesystem::path& bundle);
// Nothing when the folder is an installed bundle of `running` that only the
// user `user` (or root) could have made so; else one line saying why not
// ("PATH is not an installed Tarvix bundle (REASON)").
Result<void> check_installed_bundle(const std::filesystem::path& bundle,
                                    const base::Version& running, uid_t user = ::geteuid());

// ---- Bundle replacement ----

// The versions one install goes between: the running program's, whose mark
// the bundle must carry, and the offered release's, whose mark the package's
// tree must carry (a tree without it would never be updated again).
struct Versions {
  base::Version installed;
  base::Version offered;
};

// Unpacks the package (gzip around tar; its top-level directory's name is
// dropped) into a fresh directory on the bundle's device and puts it at the
// bundle path: an atomic exchange, else the old bundle moved aside, else the
// same move with administrator rights. The bundle is checked when the install
// starts and again right before anything moves, and only the folder checked
// then is ever moved. Blocks, including while the system asks for the
// administrator's password.
Result<void> replace_bundle(const std::filesystem::path& bundle_path,
                            std::span<const std::uint8_t> package, const Versions& versions);
Result<void> replace_bundle(const std::filesystem::path& bundle_path, const PackageFile& package,
                            const Versions& versions);

}  // namespace tarvix::install
