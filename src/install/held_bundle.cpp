// The bundle held from the check to the swap. The check reads the folder and
// its mark through descriptors opened once (O_PATH, no link followed), and
// every later look at the path compares what it names with the held folder
// (device and inode): a folder moved away and another put at its path during
// a long unpack is not the one that was checked, and is never swapped out.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/sys.hpp"
#include "install/bundle.hpp"
#include "install/wire.hpp"

#ifndef O_PATH
#define O_PATH O_RDONLY  // macOS: a read-only descriptor does as well
#endif

namespace tarvix::install {

namespace {

namespace fs = std::filesystem;
namespace sys = base::sys;

// A mark is one short line; anything longer is not one.
constexpr std::size_t k_max_mark_bytes = 256;

FileFacts facts_of(const struct stat& info) { return {info.st_mode, info.st_uid}; }

// The mark, opened through the folder's descriptor; the error is the reason
// a folder is not a bundle.
Result<sys::Fd> open_mark(int folder) {
  // O_NOFOLLOW: a link is not a mark; O_NONBLOCK: a FIFO does not wait.
  auto fd = sys::openat(folder, std::string(k_bundle_mark_file),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd) return fd;
  const int code = fd.error().code();
  if (code == ENOENT || code == ENOTDIR) return fail(std::string(k_mark_missing));
  if (code == ELOOP) return fail(std::string(k_mark_malformed));
  return fail(std::string(k_mark_unreadable) + fd.error().message());
}

// The mark's text, when its owner and mode are ones the user may trust.
Result<std::string> read_mark(int mark, uid_t user) {
  const auto info = sys::fstat(mark);
  if (!info) return fail(std::string(k_mark_unreadable) + info.error().message());
  if (auto fault = ownership_fault(Role::mark, facts_of(*info), user)) return fail(*fault);
  std::string text;
  std::array<std::uint8_t, k_max_mark_bytes + 1> piece{};
  for (;;) {
    const auto n = sys::read(mark, piece);
    if (!n) return fail(std::string(k_mark_unreadable) + n.error().message());
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(piece.data()), *n);
    if (text.size() > k_max_mark_bytes)
      return fail(std::string(k_mark_unreadable) + "the file is too large");
  }
  return text;
}

}  // namespace

Result<HeldBundle> HeldBundle::hold(const fs::path& bundle, const base::Version& installed,
                                    uid_t user) {
  HeldBundle held;
  std::error_code error;
  held.m_path = fs::absolute(bundle, error).lexically_normal();
  if (error) held.m_path = bundle;
  if (!held.m_path.has_filename()) held.m_path = held.m_path.parent_path();
  held.m_installed = installed;
  held.m_user = user;
  held.m_name = held.m_path.filename();
  const fs::path above = held.m_path.has_parent_path() ? held.m_path.parent_path() : fs::path("/");
  auto above_fd = sys::open(above.string(), O_PATH | O_DIRECTORY);
  if (!above_fd) return std::unexpected(held.why_not(above_fd.error().message()));
  held.m_above = std::move(*above_fd);
  auto folder = sys::openat(held.m_above.get(), held.m_name, O_PATH | O_NOFOLLOW);
  if (!folder) return std::unexpected(held.why_not(folder.error().message()));
  held.m_folder = std::move(*folder);
  const auto info = sys::fstat(held.m_folder.get());
  if (!info) return std::unexpected(held.why_not(info.error().message()));
  held.m_device = info->st_dev;
  held.m_inode = info->st_ino;
  TRY(held.check(*info));
  return held;
}

Result<void> HeldBundle::check_again() const {
  // The path still leads through the held folder above to the held folder.
  const auto above_held = sys::fstat(m_above.get());
  const auto above_now = sys::lstat(m_path.parent_path().string());
  if (!above_held || !above_now || above_held->st_dev != above_now->st_dev ||
      above_held->st_ino != above_now->st_ino) {
    return std::unexpected(why_not(k_bundle_replaced));
  }
  const auto at_path = sys::fstatat(m_above.get(), m_name, AT_SYMLINK_NOFOLLOW);
  if (!at_path || !is(*at_path)) return std::unexpected(why_not(k_bundle_replaced));
  const auto info = sys::fstat(m_folder.get());
  if (!info) return std::unexpected(why_not(info.error().message()));
  return check(*info);
}

bool HeldBundle::is(const struct stat& info) const {
  return info.st_dev == m_device && info.st_ino == m_inode;
}

Result<void> HeldBundle::check(const struct stat& folder) const {
  // A folder without a mark (a build folder, /usr/local/bin) is told so
  // first: that is the reason a user most often meets.
  if (!S_ISDIR(folder.st_mode)) return std::unexpected(why_not(k_not_a_folder));
  const auto mark = open_mark(m_folder.get());
  if (!mark) return std::unexpected(why_not(mark.error().message()));
  if (auto fault = ownership_fault(Role::bundle, facts_of(folder), m_user))
    return std::unexpected(why_not(*fault));
  // Every folder above, up to /: whoever may write one may swap what is below.
  for (fs::path above = m_path.parent_path();; above = above.parent_path()) {
    const auto info = sys::lstat(above.string());
    if (!info) return std::unexpected(why_not(info.error().message()));
    if (auto fault = ownership_fault(Role::above, facts_of(*info), m_user, above.native()))
      return std::unexpected(why_not(*fault));
    if (above == above.root_path() || !above.has_relative_path()) break;
  }
  const auto text = read_mark(mark->get(), m_user);
  if (!text) return std::unexpected(why_not(text.error().message()));
  const auto version = read_bundle_mark(*text);
  if (!version) return std::unexpected(why_not(version.error().message()));
  if (*version != m_installed) {
    return std::unexpected(why_not(std::string(k_mark_other_version_before) + version->to_string() +
                                   std::string(k_mark_other_version_after) +
                                   m_installed.to_string()));
  }
  return {};
}

Error HeldBundle::why_not(std::string_view reason) const {
  return Error::from_string(printable(m_path.native()) + std::string(k_not_a_bundle) +
                            std::string(reason) + ")");
}

Result<void> check_new_mark(const fs::path& tree, const base::Version& offered) {
  const std::string mark = (tree / k_bundle_mark_file).string();
  const auto info = sys::lstat(mark);
  if (!info) {
    if (info.error().code() == ENOENT)
      return fail(std::string(k_program_missing) + std::string(k_bundle_mark_file));
    return std::unexpected(info.error());
  }
  if (!S_ISREG(info->st_mode)) {
    return fail(std::string(k_program_before) + std::string(k_bundle_mark_file) +
                std::string(k_program_not_file));
  }
  if ((info->st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(std::string(k_new_mark_others_write));
  auto fd = TRY(sys::open(mark, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  std::string text;
  std::array<std::uint8_t, k_max_mark_bytes + 1> piece{};
  for (;;) {
    const auto n = TRY(sys::read(fd.get(), piece));
    if (n == 0) break;
    text.append(reinterpret_cast<const char*>(piece.data()), n);
    if (text.size() > k_max_mark_bytes) return fail(std::string(k_new_mark_malformed));
  }
  const auto version = read_bundle_mark(text);
  if (!version) return fail(std::string(k_new_mark_malformed));
  if (*version != offered) {
    return fail(std::string(k_new_mark_other_version_before) + version->to_string() +
                std::string(k_new_mark_other_version_after) + offered.to_string());
  }
  return {};
}

}  // namespace tarvix::install
