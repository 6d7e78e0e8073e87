#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/sys.hpp"

namespace tarvix::base {

namespace {

constexpr mode_t k_file_mode = 0666;  // before the umask, as any other file

Result<void> write_and_sync(const std::string& temp, std::span<const std::uint8_t> bytes) {
  auto fd = TRY(sys::open(temp, O_WRONLY | O_CREAT | O_TRUNC, k_file_mode));
  TRY(sys::write_all(fd.get(), bytes));
  TRY(sys::fsync(fd.get()));
  return fd.close();
}

// The rename itself is durable only once the folder's entry is on disk.
Result<void> sync_folder(const std::filesystem::path& folder) {
  auto fd = TRY(sys::open(folder.empty() ? "." : folder.string(), O_RDONLY | O_DIRECTORY));
  return sys::fsync(fd.get());
}

}  // namespace

Result<void> write_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         const std::optional<std::filesystem::path>& temp) {
  const std::string temp_path = temp ? temp->string() : path.string() + ".tmp";
  if (auto written = write_and_sync(temp_path, bytes); !written) {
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
