#include "base/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/sys.hpp"

namespace tarvix::base {

namespace {

constexpr mode_t k_file_mode = 0666;  // before the umask, as any other file
constexpr int k_name_tries = 16;

Result<void> write_and_sync(sys::Fd fd, std::span<const std::uint8_t> bytes) {
  TRY(sys::write_all(fd.get(), bytes));
  TRY(sys::fsync(fd.get()));
  return fd.close();
}

// The rename itself is durable only once the folder's entry is on disk.
Result<void> sync_folder(const std::filesystem::path& folder) {
  auto fd = TRY(sys::open(folder.empty() ? "." : folder.string(), O_RDONLY | O_DIRECTORY));
  return sys::fsync(fd.get());
}

// Opens the folder `name` under `parent` for reading its entries, without
// following a link there. A folder of ours that we may not read, write or
// search is given u+rwx first (through /proc/self/fd, since fchmod does not
// take an O_PATH descriptor and fchmodat cannot refuse to follow a link).
Result<sys::Fd> open_folder_for_removal(int parent, const char* name) {
  const int path_fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0) return std::unexpected(Error::from_errno("openat", errno));
  sys::Fd handle(path_fd);
  const auto info = TRY(sys::fstat(handle.get()));
  if ((info.st_mode & S_IRWXU) != S_IRWXU && info.st_uid == ::geteuid()) {
    const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
    TRY(sys::chmod(self, (info.st_mode & 07777) | S_IRWXU));
  }
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno("openat", errno));
  sys::Fd folder(fd);
  // The same folder that was opened above, not one put there since.
  const auto opened = TRY(sys::fstat(folder.get()));
  if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
    return std::unexpected(Error::from_errno("openat", ESTALE));
  }
  return folder;
}

// Removes everything in the open folder; the first failure is kept in `first`.
void empty_folder(sys::Fd folder, std::optional<Error>& first) {
  DIR* listing = ::fdopendir(folder.get());
  if (listing == nullptr) {
    if (!first) first = Error::from_errno("fdopendir", errno);
    return;
  }
  const int fd = folder.release();  // closedir closes it
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const auto& name : names) {
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) {
      if (!first) first = Error::from_errno("unlinkat", errno);
      continue;
    }
    if (auto inner = open_folder_for_removal(fd, name.c_str())) {
      empty_folder(std::move(*inner), first);
    } else if (!first) {
      first = inner.error();
    }
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
      first = Error::from_errno("unlinkat", errno);
    }
  }
  ::closedir(listing);
}

}  // namespace

Result<void> remove_tree(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (::unlink(text.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return std::unexpected(Error::from_errno("unlink", errno));
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  auto parent_fd = TRY(sys::open(parent.string(), O_RDONLY | O_DIRECTORY));
  const std::string name = path.filename().string();
  std::optional<Error> first;
  if (auto folder = open_folder_for_removal(parent_fd.get(), name.c_str())) {
    empty_folder(std::move(*folder), first);
  } else {
    first = folder.error();
  }
  if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = Error::from_errno("unlinkat", errno);
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

Result<TempFile> create_temp_file(const std::string& prefix) {
  static constexpr char k_alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0;; ++attempt) {
    std::uint8_t random[k_temp_random_chars];
    TRY(sys::random_bytes(random));
    std::string path = prefix;
    for (const auto byte : random) path += k_alphabet[byte % (sizeof k_alphabet - 1)];
    // A new file or nothing: whatever stands at the name, a planted link
    // included, is never opened.
    auto fd = sys::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, k_file_mode);
    if (fd) return TempFile{std::move(*fd), std::move(path)};
    if (fd.error().code() != EEXIST || attempt + 1 == k_name_tries)
      return std::unexpected(fd.error());
  }
}

Result<void> write_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         const std::optional<std::filesystem::path>& temp) {
  auto file = TRY(create_temp_file((temp ? temp->string() : path.string() + ".tmp") + "-"));
  const std::string temp_path = file.path;
  if (auto written = write_and_sync(std::move(file.fd), bytes); !written) {
    (void)sys::unlink(temp_path);
    return written;
  }
  if (auto renamed = sys::rename(temp_path, path.string()); !renamed) {
    (void)sys::unlink(temp_path);
    return renamed;
  }
  return sync_folder(path.parent_path());
}

Result<void> write_whole(const std::filesystem::path& path, std::string_view text,
                         const std::optional<std::filesystem::path>& temp) {
  return write_whole(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, temp);
}

Result<void> check_writable(const std::filesystem::path& folder) {
  const auto named = [&](const Error& error) {
    return std::unexpected(
        Error::with_errno(folder.string() + ": " + error.message(), error.call(), error.code()));
  };
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return named(Error::from_errno("mkdir", made.value()));
  auto file = create_temp_file((folder / ".writable-").string());
  if (!file) return named(file.error());
  static constexpr std::uint8_t k_byte[] = {'\n'};
  // No flush: it would cost the start its time, and a full disk refuses the
  // write already (tmpfs, and ext4 when it reserves the delayed block).
  auto written = sys::write_all(file->fd.get(), k_byte);
  (void)sys::unlink(file->path);
  if (!written) return named(written.error());
  return {};
}

Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path,
                                             std::uint64_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it is refused.
  auto fd = TRY(sys::open(path.string(), O_RDONLY | O_NONBLOCK));
  const auto info = TRY(sys::fstat(fd.get()));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > limit) return fail("the file is too large");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      // The file may have grown since fstat: read on, within the limit.
      if (bytes.size() >= limit) {
        std::uint8_t extra = 0;
        if (TRY(sys::read(fd.get(), std::span(&extra, 1))) != 0)
          return fail("the file is too large");
        break;
      }
      bytes.resize(std::min<std::uint64_t>(limit, bytes.size() + 64 * 1024));
    }
    const auto n = TRY(sys::read(fd.get(), std::span(bytes).subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace tarvix::base
