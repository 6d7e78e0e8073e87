#include "archive_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "update_support.hpp"

namespace tarvix::test {

namespace {

constexpr std::size_t k_block = 512;

void put(std::string& header, std::size_t at, std::size_t width, std::string_view text) {
  header.replace(at, std::min(width, text.size()), text.substr(0, width));
}

// An octal field of `width` bytes: digits, then NUL.
void put_octal(std::string& header, std::size_t at, std::size_t width, std::uint64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
  put(header, at, width - 1, buffer);
}

void pad(std::string& out) { out.append((k_block - out.size() % k_block) % k_block, '\0'); }

struct Header {
  std::string name;
  char type;
  std::uint64_t size;
  mode_t mode = 0644;
  std::int64_t mtime = 0;
  std::string link = {};
  bool gnu = false;
};

std::string header_block(const Header& h) {
  std::string header(k_block, '\0');
  put(header, 0, 100, h.name);
  put_octal(header, 100, 8, h.mode & 07777);
  put_octal(header, 108, 8, 0);
  put_octal(header, 116, 8, 0);
  put_octal(header, 124, 12, h.size);
  put_octal(header, 136, 12, static_cast<std::uint64_t>(h.mtime));
  header[156] = h.type;
  put(header, 157, 100, h.link);
  if (h.gnu) {
    put(header, 257, 8, std::string_view("ustar  \0", 8));
  } else {
    put(header, 257, 6, std::string_view("ustar\0", 6));
    put(header, 263, 2, "00");
  }
  put(header, 265, 32, "root");
  put(header, 297, 32, "root");
  put_octal(header, 329, 8, 0);
  put_octal(header, 337, 8, 0);
  // The checksum counts its own field as eight blanks.
  std::fill(header.begin() + 148, header.begin() + 156, ' ');
  unsigned sum = 0;
  for (const char c : header) sum += static_cast<unsigned char>(c);
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  put(header, 148, 7, std::string_view(checksum, 7));  // six digits and NUL
  return header;
}

void add_record(std::string& out, const Header& header, std::string_view data) {
  out += header_block(header);
  out += data;
  pad(out);
}

// "<length> key=value\n", the length counting itself.
std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = key.size() + value.size() + 3;  // blank, '=', newline
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

char type_of(TarEntry::Kind kind) {
  switch (kind) {
    case TarEntry::Kind::file:
      return '0';
    case TarEntry::Kind::hardlink:
      return '1';
    case TarEntry::Kind::symlink:
      return '2';
    case TarEntry::Kind::char_device:
      return '3';
    case TarEntry::Kind::block_device:
      return '4';
    case TarEntry::Kind::directory:
      return '5';
    case TarEntry::Kind::fifo:
      return '6';
  }
  return '0';
}

}  // namespace

std::string make_tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    const bool gnu = entry.long_name == TarEntry::LongName::gnu;
    if (entry.long_name == TarEntry::LongName::pax) {
      std::string records = pax_record("path", entry.path);
      if (!entry.link.empty()) records += pax_record("linkpath", entry.link);
      add_record(out, {.name = "PaxHeader/entry", .type = 'x', .size = records.size()}, records);
    } else if (gnu) {
      const std::string name = entry.path + '\0';
      add_record(out, {.name = "././@LongLink", .type = 'L', .size = name.size(), .gnu = true},
                 name);
      if (!entry.link.empty()) {
        const std::string link = entry.link + '\0';
        add_record(out, {.name = "././@LongLink", .type = 'K', .size = link.size(), .gnu = true},
                   link);
      }
    }
    const std::uint64_t size = entry.announced_size >= 0
                                   ? static_cast<std::uint64_t>(entry.announced_size)
                                   : entry.data.size();
    add_record(out,
               {.name = entry.long_name == TarEntry::LongName::none ? entry.path : "long",
                .type = type_of(entry.kind),
                .size = size,
                .mode = entry.mode,
                .mtime = entry.mtime,
                .link = entry.link,
                .gnu = gnu},
               entry.data);
  }
  out.append(2 * k_block, '\0');
  out.append((10240 - out.size() % 10240) % 10240, '\0');
  return out;
}

std::string gzip(std::string_view bytes, int level) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", std::to_string(level).c_str());
  archive_write_set_format_raw(a);
  archive_write_set_bytes_per_block(a, 0);  // no padding after the stream
  const auto write = +[](archive*, void* sink, const void* data, std::size_t size) -> la_ssize_t {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "data");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
  archive_write_header(a, entry);
  for (std::size_t at = 0; at < bytes.size();) {
    const auto n = archive_write_data(a, bytes.data() + at, bytes.size() - at);
    if (n <= 0) throw std::runtime_error("gzip failed");
    at += static_cast<std::size_t>(n);
  }
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string tree_listing(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    paths.push_back(it->path());
  }
  if (error) return "unreadable: " + error.message();
  std::sort(paths.begin(), paths.end());
  std::string out;
  for (const auto& path : paths) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(info.st_mode));
    out += path.lexically_relative(root).string() + " " + mode;
    if (S_ISLNK(info.st_mode)) out += " -> " + fs::read_symlink(path).string();
    if (S_ISREG(info.st_mode)) out += " = " + read_file(path);
    out += "\n";
  }
  return out;
}

}  // namespace tarvix::test
