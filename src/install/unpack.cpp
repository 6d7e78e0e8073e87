// Unpacking a package: one gzip stream (RFC 1952) around a tar archive
// (ustar, pax or GNU) of the new bundle. Every entry's path begins with the
// bundle's own directory name, which is dropped.
//
// The package is outside input even though it is signed: a leaked key or a
// broken release tool must not reach outside the extraction directory. So,
// besides libarchive's own secure-extraction flags, every entry is judged
// before it is written:
//   - its path (after libarchive has applied pax and GNU long names) must be
//     relative and hold no ".." component, be at most 4096 bytes long with
//     names of at most 255 bytes, and lie at most 64 folders deep (a
//     symbolic link's target is at most 4096 bytes too): a bundle's paths are
//     a few levels deep, and checking or making a path costs its depth times
//     its length, so 5,000 nested folders once took minutes;
//   - no component above it may be a symbolic link (or anything but a
//     directory this archive made); the extraction directory starts empty and
//     only this code writes there, so a table of what was made decides it
//     without asking the file system;
//   - a hard link must name a regular file this archive already made;
//   - it must be a file, directory, symbolic link or hard link: no devices,
//     FIFOs or sockets; no set-user-ID or set-group-ID bits (sticky bits are
//     dropped);
//   - the top-level entry, which maps onto the extraction directory, must be
//     a directory;
//   - contents plus 512 bytes per entry must stay within a bound, so a small
//     package cannot fill the disk.
// Two libarchive readers are chained: the outer one only undoes gzip, the
// inner one reads tar from the outer one's output. The whole decompressed
// stream thus passes through here, so what follows the tar end marker must be
// zero padding and the gzip stream must end where the package ends: data
// after the archive is refused, not ignored.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/late_library.hpp"
#include "base/sys.hpp"
#include "install/bundle.hpp"
#include "install/install.hpp"
#include "install/wire.hpp"

namespace tarvix::install {

namespace {

constexpr std::uint64_t k_entry_cost = 512;  // one tar header
constexpr std::uint64_t k_min_bound = std::uint64_t{1} << 30;
constexpr std::size_t k_shown_path = 160;
constexpr std::size_t k_file_piece = 64 * 1024;  // read from a package file at a time

// libarchive, loaded at the first unpack rather than at every start (with
// its compression and ACL libraries it costs start-up time for a step that
// comes only with an update).
constexpr const char* k_archive_soname = "libarchive.so.13";

struct Archive {
  decltype(&archive_entry_filetype) entry_filetype;
  decltype(&archive_entry_hardlink) entry_hardlink;
  decltype(&archive_entry_mode) entry_mode;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&archive_entry_perm) entry_perm;
  decltype(&archive_entry_set_hardlink) entry_set_hardlink;
  decltype(&archive_entry_set_pathname) entry_set_pathname;
  decltype(&archive_entry_set_perm) entry_set_perm;
  decltype(&archive_entry_size) entry_size;
  decltype(&archive_entry_symlink) entry_symlink;
  decltype(&archive_errno) error_number;
  decltype(&archive_error_string) error_string;
  decltype(&archive_filter_bytes) filter_bytes;
  decltype(&archive_filter_code) filter_code;
  decltype(&archive_filter_count) filter_count;
  decltype(&archive_read_data_block) read_data_block;
  decltype(&archive_read_free) read_free;
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_next_header) read_next_header;
  decltype(&archive_read_open) read_open;
  decltype(&archive_read_open_memory) read_open_memory;
  decltype(&archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&archive_read_support_format_raw) read_support_format_raw;
  decltype(&archive_read_support_format_tar) read_support_format_tar;
  decltype(&archive_set_error) set_error;
  decltype(&archive_write_close) write_close;
  decltype(&archive_write_data_block) write_data_block;
  decltype(&archive_write_disk_new) write_disk_new;
  decltype(&archive_write_disk_set_options) write_disk_set_options;
  decltype(&archive_write_finish_entry) write_finish_entry;
  decltype(&archive_write_free) write_free;
  decltype(&archive_write_header) write_header;
};

Result<Archive> load_archive() {
  const auto library = TRY(base::LateLibrary::open(k_archive_soname));
  Archive lib{};
  TRY(library.bind(lib.entry_filetype, "archive_entry_filetype"));
  TRY(library.bind(lib.entry_hardlink, "archive_entry_hardlink"));
  TRY(library.bind(lib.entry_mode, "archive_entry_mode"));
  TRY(library.bind(lib.entry_pathname, "archive_entry_pathname"));
  TRY(library.bind(lib.entry_pathname_utf8, "archive_entry_pathname_utf8"));
  TRY(library.bind(lib.entry_perm, "archive_entry_perm"));
  TRY(library.bind(lib.entry_set_hardlink, "archive_entry_set_hardlink"));
  TRY(library.bind(lib.entry_set_pathname, "archive_entry_set_pathname"));
  TRY(library.bind(lib.entry_set_perm, "archive_entry_set_perm"));
  TRY(library.bind(lib.entry_size, "archive_entry_size"));
  TRY(library.bind(lib.entry_symlink, "archive_entry_symlink"));
  TRY(library.bind(lib.error_number, "archive_errno"));
  TRY(library.bind(lib.error_string, "archive_error_string"));
  TRY(library.bind(lib.filter_bytes, "archive_filter_bytes"));
  TRY(library.bind(lib.filter_code, "archive_filter_code"));
  TRY(library.bind(lib.filter_count, "archive_filter_count"));
  TRY(library.bind(lib.read_data_block, "archive_read_data_block"));
  TRY(library.bind(lib.read_free, "archive_read_free"));
  TRY(library.bind(lib.read_new, "archive_read_new"));
  TRY(library.bind(lib.read_next_header, "archive_read_next_header"));
  TRY(library.bind(lib.read_open, "archive_read_open"));
  TRY(library.bind(lib.read_open_memory, "archive_read_open_memory"));
  TRY(library.bind(lib.read_support_filter_gzip, "archive_read_support_filter_gzip"));
  TRY(library.bind(lib.read_support_format_raw, "archive_read_support_format_raw"));
  TRY(library.bind(lib.read_support_format_tar, "archive_read_support_format_tar"));
  TRY(library.bind(lib.set_error, "archive_set_error"));
  TRY(library.bind(lib.write_close, "archive_write_close"));
  TRY(library.bind(lib.write_data_block, "archive_write_data_block"));
  TRY(library.bind(lib.write_disk_new, "archive_write_disk_new"));
  TRY(library.bind(lib.write_disk_set_options, "archive_write_disk_set_options"));
  TRY(library.bind(lib.write_finish_entry, "archive_write_finish_entry"));
  TRY(library.bind(lib.write_free, "archive_write_free"));
  TRY(library.bind(lib.write_header, "archive_write_header"));
  return lib;
}

// Loaded once, by whichever thread asks first; the same answer after.
Result<const Archive*> archive_library() {
  static const Result<Archive> loaded = load_archive();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

struct ReadFree {
  decltype(&archive_read_free) free;
  void operator()(archive* a) const { free(a); }
};
struct WriteFree {
  decltype(&archive_write_free) free;
  void operator()(archive* a) const { free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;
using Writer = std::unique_ptr<archive, WriteFree>;

Error archive_error(const Archive& lib, archive* a, std::string_view otherwise) {
  const char* text = lib.error_string(a);
  std::string message = text != nullptr ? std::string(text) : std::string(otherwise);
  const int code = lib.error_number(a);
  return code > 0 ? Error::with_errno(std::move(message), "archive", code)
                  : Error::from_string(std::move(message));
}

std::unexpected<Error> refuse(std::string_view why, std::string_view path) {
  return fail(std::string(why) + printable(path));
}

// The start of a long path, for a one-line message.
std::string_view shortened(std::string_view path) {
  return path.size() > k_shown_path ? path.substr(0, k_shown_path) : path;
}

bool all_zero(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

// The outer reader's output, handed block by block to the inner reader.
struct Decompressed {
  const Archive& lib;
  archive* outer;
  const void* last = nullptr;
  std::size_t last_size = 0;
  std::uint64_t handed = 0;

  // The next block; size 0 at the end.
  Result<std::size_t> next(const void** block) {
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = lib.read_data_block(outer, block, &size, &offset);
    if (status == ARCHIVE_EOF) {
      last_size = 0;
      return 0;
    }
    if (status < ARCHIVE_WARN) return std::unexpected(archive_error(lib, outer, k_broken_gzip));
    last = *block;
    last_size = size;
    handed += size;
    return size;
  }
};

la_ssize_t read_decompressed(archive* inner, void* data, const void** block) {
  auto* source = static_cast<Decompressed*>(data);
  auto size = source->next(block);
  if (!size) {
    source->lib.set_error(inner, size.error().code() > 0 ? size.error().code() : -1, "%s",
                          size.error().message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(*size);
}

// A package path without its top-level component, as components; ".", empty
// components and the top-level one dropped.
struct EntryPath {
  std::vector<std::string_view> components;
  std::string relative;  // components joined with "/"; empty for the top level
};

// Bounds on a path, checked before anything else looks at it: what is judged
// and made per entry then costs at most depth x length, and nothing reaches
// the file system's own limits half-way through a package.
Result<EntryPath> entry_path(std::string_view path) {
  if (path.starts_with('/')) return refuse(k_absolute_entry, shortened(path));
  if (path.size() > k_max_entry_path) return refuse(k_path_too_long, shortened(path));
  EntryPath out;
  bool top = true;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (component.size() > k_max_entry_name) return refuse(k_name_too_long, shortened(path));
    if (component == "..") return refuse(k_dotdot_entry, path);
    if (top) {
      top = false;  // the bundle's own name, whatever it is
      continue;
    }
    if (component == ".") continue;
    if (out.components.size() == k_max_entry_depth) {
      return refuse(k_nested_too_deep_entry, shortened(path));
    }
    out.components.push_back(component);
  }
  for (const auto component : out.components) {
    if (!out.relative.empty()) out.relative += '/';
    out.relative += component;
  }
  return out;
}

enum class Made { directory, file, link };

class Unpacker {
 public:
  Unpacker(const Archive& lib, const std::filesystem::path& into, std::uint64_t bound)
      : m_lib(lib), m_into(into.native()), m_bound(bound) {}

  // Checks the entry and points it at its place under the extraction directory.
  Result<void> place(archive_entry* entry) {
    const char* raw = m_lib.entry_pathname(entry);
    if (raw == nullptr) raw = m_lib.entry_pathname_utf8(entry);
    if (raw == nullptr || *raw == '\0') return fail(std::string(k_no_entry_path));
    const std::string_view path(raw);
    const auto target = TRY(entry_path(path));

    const char* hardlink = m_lib.entry_hardlink(entry);
    const mode_t type = m_lib.entry_filetype(entry);
    if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return refuse(k_special_entry, path);
    }
    if ((m_lib.entry_mode(entry) & (S_ISUID | S_ISGID)) != 0) return refuse(k_setid_entry, path);
    m_lib.entry_set_perm(entry, m_lib.entry_perm(entry) & 0777);

    if (target.components.empty() && (hardlink != nullptr || type != AE_IFDIR)) {
      return fail(std::string(k_top_not_directory));
    }
    TRY(check_parents(target, path));
    if (type == AE_IFLNK && hardlink == nullptr) {
      const char* to = m_lib.entry_symlink(entry);
      if (to != nullptr && std::string_view(to).size() > k_max_entry_path) {
        return refuse(k_link_too_long, shortened(path));
      }
    }

    Made made = type == AE_IFDIR ? Made::directory : type == AE_IFLNK ? Made::link : Made::file;
    if (hardlink != nullptr) {
      const auto linked = entry_path(hardlink);
      if (!linked) return refuse(k_outside_hard_link, path);
      const auto it = m_made.find(linked->relative);
      if (linked->components.empty() || it == m_made.end() || it->second != Made::file) {
        return refuse(k_outside_hard_link, path);
      }
      m_lib.entry_set_hardlink(entry, join(linked->relative).c_str());
      made = Made::file;
    }

    const auto size = m_lib.entry_size(entry);
    m_declared = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    TRY(charge(k_entry_cost + m_declared));

    m_lib.entry_set_pathname(entry, join(target.relative).c_str());
    if (!target.relative.empty()) m_made[target.relative] = made;
    return {};
  }

  // A data block of the current entry at `offset`.
  Result<void> charge_block(la_int64_t offset, std::size_t size) {
    if (offset < 0 || static_cast<std::uint64_t>(offset) + size > m_declared) {
      return fail(std::string(k_too_large_before) + std::to_string(m_bound) +
                  std::string(k_too_large_after));
    }
    return {};
  }

 private:
  std::string join(const std::string& relative) const {
    return relative.empty() ? m_into : m_into + "/" + relative;
  }

  Result<void> charge(std::uint64_t bytes) {
    if (bytes > m_bound - std::min(m_used, m_bound)) {
      return fail(std::string(k_too_large_before) + std::to_string(m_bound) +
                  std::string(k_too_large_after));
    }
    m_used += bytes;
    return {};
  }

  // Every directory above the entry is one this archive made, or is missing
  // and will be made now; never a link or a file.
  Result<void> check_parents(const EntryPath& target, std::string_view path) {
    std::string prefix;
    for (std::size_t i = 0; i + 1 < target.components.size(); ++i) {
      if (!prefix.empty()) prefix += '/';
      prefix += target.components[i];
      const auto [it, inserted] = m_made.try_emplace(prefix, Made::directory);
      if (!inserted && it->second != Made::directory) return refuse(k_through_link_entry, path);
    }
    return {};
  }

  const Archive& m_lib;
  std::string m_into;
  std::uint64_t m_bound;
  std::uint64_t m_used = 0;
  std::uint64_t m_declared = 0;
  std::unordered_map<std::string, Made> m_made;
};

// RFC 1952's magic first: libarchive would read anything else as is.
bool is_gzip(std::span<const std::uint8_t> start) {
  return start.size() >= 2 && start[0] == 0x1f && start[1] == 0x8b;
}

Result<Reader> new_outer(const Archive& lib) {
  Reader outer(lib.read_new(), ReadFree{lib.read_free});
  if (!outer) return fail("out of memory");
  lib.read_support_filter_gzip(outer.get());
  lib.read_support_format_raw(outer.get());
  return outer;
}

// After the outer reader is open: exactly one layer of gzip over the bytes.
Result<void> start_outer(const Archive& lib, archive* outer) {
  archive_entry* entry = nullptr;
  if (lib.read_next_header(outer, &entry) < ARCHIVE_WARN) {
    return std::unexpected(archive_error(lib, outer, k_broken_gzip));
  }
  if (lib.filter_count(outer) != 2 || lib.filter_code(outer, 0) != ARCHIVE_FILTER_GZIP) {
    return fail(std::string(k_not_gzip));
  }
  return {};
}

// A package file read in pieces at increasing offsets, for the outer reader.
struct FileSource {
  const Archive& lib;
  const PackageFile* file;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(k_file_piece);
};

la_ssize_t read_file(archive* outer, void* data, const void** block) {
  auto* source = static_cast<FileSource*>(data);
  const auto n = source->file->read_at(source->offset, source->buffer);
  if (!n) {
    source->lib.set_error(outer, n.error().code() > 0 ? n.error().code() : -1, "%s",
                          n.error().message().c_str());
    return -1;
  }
  source->offset += *n;
  *block = source->buffer.data();
  return static_cast<la_ssize_t>(*n);
}

Result<void> copy_data(const Archive& lib, archive* inner, archive* disk, Unpacker& unpacker) {
  while (true) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = lib.read_data_block(inner, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return {};
    if (status < ARCHIVE_WARN) return std::unexpected(archive_error(lib, inner, k_broken_tar));
    TRY(unpacker.charge_block(offset, size));
    if (lib.write_data_block(disk, block, size, offset) < ARCHIVE_WARN) {
      return std::unexpected(archive_error(lib, disk, k_unpack_failed));
    }
  }
}

// After the tar end marker: only zero padding, then the end of the gzip
// stream, then the end of the package.
Result<void> check_end(archive* inner, Decompressed& source, archive* outer,
                       std::size_t package_size) {
  const Archive& lib = source.lib;
  const auto consumed = static_cast<std::uint64_t>(lib.filter_bytes(inner, -1));
  const std::uint64_t unconsumed = source.handed - consumed;
  if (unconsumed > source.last_size) return fail(std::string(k_trailing_data));
  const auto* last = static_cast<const unsigned char*>(source.last);
  if (unconsumed > 0 && !all_zero(last + (source.last_size - unconsumed), unconsumed)) {
    return fail(std::string(k_trailing_data));
  }
  while (true) {
    const void* block = nullptr;
    const auto size = TRY(source.next(&block));
    if (size == 0) break;
    if (!all_zero(block, size)) return fail(std::string(k_trailing_data));
  }
  if (static_cast<std::uint64_t>(lib.filter_bytes(outer, -1)) != package_size) {
    return fail(std::string(k_trailing_data));
  }
  return {};
}

}  // namespace

std::uint64_t unpack_bound(std::size_t package_size) {
  const std::uint64_t tenfold =
      package_size > UINT64_MAX / 10 ? UINT64_MAX : std::uint64_t{package_size} * 10;
  return std::max(tenfold, k_min_bound);
}

namespace {

// The tar archive inside the opened outer reader, into `into`.
Result<void> unpack_from(const Archive& lib, archive* outer, std::uint64_t package_size,
                         const std::filesystem::path& into, std::uint64_t bound) {
  TRY(start_outer(lib, outer));
  Decompressed source{lib, outer};
  Reader inner(lib.read_new(), ReadFree{lib.read_free});
  Writer disk(lib.write_disk_new(), WriteFree{lib.write_free});
  if (!inner || !disk) return fail("out of memory");
  lib.read_support_format_tar(inner.get());
  if (lib.read_open(inner.get(), &source, nullptr, read_decompressed, nullptr) != ARCHIVE_OK) {
    return std::unexpected(archive_error(lib, inner.get(), k_broken_tar));
  }
  lib.write_disk_set_options(disk.get(),
                             ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK |
                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  Unpacker unpacker(lib, into, bound);
  while (true) {
    archive_entry* entry = nullptr;
    const int status = lib.read_next_header(inner.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN)
      return std::unexpected(archive_error(lib, inner.get(), k_broken_tar));
    TRY(unpacker.place(entry));
    if (lib.write_header(disk.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(archive_error(lib, disk.get(), k_unpack_failed));
    }
    TRY(copy_data(lib, inner.get(), disk.get(), unpacker));
    if (lib.write_finish_entry(disk.get()) < ARCHIVE_WARN) {
      return std::unexpected(archive_error(lib, disk.get(), k_unpack_failed));
    }
    if (lib.entry_filetype(entry) == AE_IFREG && lib.entry_size(entry) > 0) {
      start_writeback(lib.entry_pathname(entry));
    }
  }
  TRY(check_end(inner.get(), source, outer, package_size));
  // Directory permissions and times are set here, after their contents.
  if (lib.write_close(disk.get()) < ARCHIVE_WARN) {
    return std::unexpected(archive_error(lib, disk.get(), k_unpack_failed));
  }
  return {};
}

}  // namespace

Result<void> unpack(std::span<const std::uint8_t> package, const std::filesystem::path& into,
                    std::uint64_t bound) {
  if (!is_gzip(package)) return fail(std::string(k_not_gzip));
  const Archive& lib = *TRY(archive_library());
  auto outer = TRY(new_outer(lib));
  if (lib.read_open_memory(outer.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return std::unexpected(archive_error(lib, outer.get(), k_broken_gzip));
  }
  return unpack_from(lib, outer.get(), package.size(), into, bound);
}

Result<void> unpack(const PackageFile& package, const std::filesystem::path& into,
                    std::uint64_t bound) {
  std::uint8_t magic[2] = {};
  const auto n = TRY(package.read_at(0, magic));
  if (!is_gzip(std::span(magic).first(n))) return fail(std::string(k_not_gzip));
  const Archive& lib = *TRY(archive_library());
  auto outer = TRY(new_outer(lib));
  FileSource source{lib, &package};
  if (lib.read_open(outer.get(), &source, nullptr, read_file, nullptr) != ARCHIVE_OK) {
    return std::unexpected(archive_error(lib, outer.get(), k_broken_gzip));
  }
  return unpack_from(lib, outer.get(), package.size(), into, bound);
}

Result<void> sync_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const auto type = it->symlink_status(error).type();
    if (error) break;
    if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
    const int flags =
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (type == fs::file_type::directory ? O_DIRECTORY : 0);
    auto fd = TRY(base::sys::open(it->path().string(), flags));
    TRY(base::sys::fsync(fd.get()));
  }
  if (error) return std::unexpected(Error::from_errno("opendir", error.value()));
  auto fd = TRY(base::sys::open(root.string(), O_RDONLY | O_DIRECTORY));
  return base::sys::fsync(fd.get());
}

}  // namespace tarvix::install
