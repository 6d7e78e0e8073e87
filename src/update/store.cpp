// The kept-update store: "package.bin" and "release.json" in the "update"
// subdirectory of the per-user cache directory, and the `Pending` slot.
//
// Form of "release.json" (the manifest as received, written back): JSON with
// no whitespace between tokens and no final newline; object members in
// ascending byte order of their names; strings with only the quotation mark,
// the reverse solidus and U+0000..U+001F escaped, everything else as UTF-8;
// integers exactly as read, other numbers in their shortest round-trip form.
// Nothing in it is longer than the manifest as received, so the 1 MiB bound
// of a manifest body bounds it too.
#include <fcntl.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/file.hpp"
#include "base/sys.hpp"
#include "shell/shell.hpp"
#include "update/internal.hpp"
#include "update/resume.hpp"
#include "update/update.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {

void write_string(std::string& out, const std::string& text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += k_hex[byte >> 4];
          out += k_hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The shortest text that reads back as the same double and still reads as a
// float: the shortest digits (std::to_chars) written as the shorter of a
// fixed form with a fraction ("100.0") and an exponent form without "+" or
// leading zeros ("1.5e9", "15e8"). So no number comes out longer than the
// shortest way a server could have sent it ("1e9", never "1e+09").
Result<void> write_float(std::string& out, double value) {
  if (!std::isfinite(value)) return fail(std::string(k_not_json_number));
  // "-d.ddde+XX", at most 24 characters.
  char sci_buffer[32];
  const auto sci_end = std::to_chars(sci_buffer, sci_buffer + sizeof sci_buffer, value,
                                     std::chars_format::scientific);
  if (sci_end.ec != std::errc()) return fail(std::string(k_not_json_number));
  const std::string_view sci(sci_buffer, static_cast<std::size_t>(sci_end.ptr - sci_buffer));
  const auto e = sci.find('e');
  const bool negative = sci.starts_with('-');
  const std::string_view mantissa = sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const std::string sign = negative ? "-" : "";
  // d.ddd e X, and dddd e (X - fraction digits).
  const std::string pointed = sign + std::string(mantissa) + "e" + std::to_string(exponent);
  const std::string whole =
      sign + digits + "e" + std::to_string(exponent - static_cast<int>(digits.size()) + 1);
  std::string best = whole.size() < pointed.size() ? whole : pointed;
  // A fixed form longer than the buffer is never the shortest.
  char fixed_buffer[32];
  const auto fixed_end = std::to_chars(fixed_buffer, fixed_buffer + sizeof fixed_buffer, value,
                                       std::chars_format::fixed);
  if (fixed_end.ec == std::errc()) {
    std::string fixed(fixed_buffer, fixed_end.ptr);
    if (fixed.find('.') == std::string::npos) fixed += ".0";  // still a float when read back
    if (fixed.size() <= best.size()) best = std::move(fixed);
  }
  out += best;
  return {};
}

Result<void> write_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return {};
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case Type::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return {};
    case Type::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return {};
    case Type::number_float:
      return write_float(out, value.get<double>());
    case Type::string:
      write_string(out, value.get_ref<const std::string&>());
      return {};
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        TRY(write_value(out, element));
      }
      out += ']';
      return {};
    }
    case Type::object: {
      // nlohmann::json keeps members in a std::map: ascending byte order.
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, name);
        out += ':';
        TRY(write_value(out, member));
      }
      out += '}';
      return {};
    }
    case Type::binary:
    case Type::discarded:
      break;
  }
  return fail("not a JSON value");
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<std::string> release_json(const nlohmann::json& manifest) {
  std::string out;
  TRY(write_value(out, manifest));
  return out;
}

std::filesystem::path part_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension(k_temp_extension);
}

std::optional<std::filesystem::path> cache_dir(const shell::App& app) {
  auto dir = app.cache_dir();
  if (!dir) return std::nullopt;
  return *dir / k_kept_dir;
}

Result<void> write_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return base::write_whole(path, bytes, part_path(path));
}

namespace {

// Everything in the directory goes but a partial download, which the next
// attempt may continue.
void clear_all_but_partial(const std::filesystem::path& dir) {
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, error))) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return;
  }
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (is_partial_download(it->path().filename())) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace

bool prepare_kept_dir(const std::filesystem::path& dir) {
  clear_all_but_partial(dir);
  std::error_code error;
  std::filesystem::create_directories(dir, error);  // 0777 before the umask
  return !error && std::filesystem::is_directory(dir, error);
}

namespace {

// Everything in the directory but `keep` goes; the directory is made when missing.
Result<void> clear_kept_dir(const std::filesystem::path& dir, const std::filesystem::path& keep) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path() == keep) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
  std::filesystem::create_directories(dir, error);  // 0777 before the umask
  if (error) return std::unexpected(Error::from_errno("mkdir", error.value()));
  return {};
}

// A package file's bytes into a new file at `path`, written whole.
Result<void> copy_whole(const PackageFile& package, const std::filesystem::path& path) {
  auto temp = TRY(base::create_temp_file(part_path(path).string() + "-"));
  const auto removed_on_failure = [&](Result<void> outcome) -> Result<void> {
    if (!outcome) (void)base::sys::unlink(temp.path);
    return outcome;
  };
  std::vector<std::uint8_t> piece(256 * 1024);
  for (std::uint64_t offset = 0;;) {
    const auto n = package.read_at(offset, piece);
    if (!n) return removed_on_failure(std::unexpected(n.error()));
    if (*n == 0) break;
    TRY(removed_on_failure(base::sys::write_all(temp.fd.get(), std::span(piece).first(*n))));
    offset += *n;
  }
  TRY(removed_on_failure(base::sys::fsync(temp.fd.get())));
  TRY(removed_on_failure(temp.fd.close()));
  return removed_on_failure(base::sys::rename(temp.path, path.string()));
}

Result<void> save_manifest(const std::filesystem::path& dir, const nlohmann::json& manifest) {
  // The manifest last: its presence means the package is whole.
  const auto text = TRY(release_json(manifest));
  // Never written unless it can be read back at the next start. (No manifest
  // the check accepts comes out longer than it came in, so this does not
  // happen; it keeps the writer and the reader from drifting apart.)
  if (text.size() > k_max_kept_release_bytes) return fail(std::string(k_kept_release_too_large));
  return write_whole(dir / k_kept_release, bytes_of(text));
}

void sync_folder(const std::filesystem::path& dir) {
  if (auto fd = base::sys::open(dir.string(), O_RDONLY | O_DIRECTORY)) {
    (void)base::sys::fsync(fd->get());
  }
}

}  // namespace

Result<void> save(const std::filesystem::path& dir, const nlohmann::json& manifest,
                  PackageFile& package) {
  const auto& downloaded = package.owned_path();
  const bool inside = !downloaded.empty() && downloaded.parent_path() == dir;
  TRY(clear_kept_dir(dir, inside ? downloaded : std::filesystem::path()));
  if (inside) {
    // Written by the download: on disk first, then a rename keeps it.
    TRY(base::sys::fsync(package.fd()));
    TRY(base::sys::rename(downloaded.string(), (dir / k_kept_package).string()));
    package.disown();
    sync_folder(dir);
  } else {
    TRY(copy_whole(package, dir / k_kept_package));
  }
  return save_manifest(dir, manifest);
}

Result<void> save(const std::filesystem::path& dir, const nlohmann::json& manifest,
                  std::span<const std::uint8_t> package) {
  TRY(clear_kept_dir(dir, {}));
  TRY(write_whole(dir / k_kept_package, package));
  return save_manifest(dir, manifest);
}

std::optional<KeptUpdate> read_back(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return std::nullopt;
  const auto read = [&]() -> std::optional<KeptUpdate> {
    const auto release = base::read_whole(*dir / k_kept_release, k_max_kept_release_bytes);
    if (!release) return std::nullopt;
    auto manifest =
        decode_json_body({reinterpret_cast<const char*>(release->data()), release->size()});
    if (!manifest) return std::nullopt;
    // Opened, not read: Verify and the unpacker read it in pieces, and the
    // open file outlives its name, which goes with the directory below.
    auto package = PackageFile::open(*dir / k_kept_package, k_max_kept_package_bytes);
    if (!package) return std::nullopt;
    return KeptUpdate{std::move(*manifest), std::move(*package)};
  };
  auto kept = read();
  // A partial download stays for the update task; the folder goes when empty.
  clear_all_but_partial(*dir);
  std::error_code ignored;
  std::filesystem::remove(*dir, ignored);
  return kept;
}

// ---- Pending ----

bool Pending::with_slot(const std::function<void(std::optional<PendingUpdate>&)>& change) {
  const std::lock_guard lock(m_mutex);
  if (m_broken) return false;
  try {
    change(m_slot);
  } catch (...) {
    m_broken = true;
    throw;
  }
  return true;
}

bool Pending::broken() const {
  const std::lock_guard lock(m_mutex);
  return m_broken;
}

Result<void> Pending::set(PendingUpdate update) {
  const bool held =
      with_slot([&](std::optional<PendingUpdate>& slot) { slot = std::move(update); });
  if (!held) return fail(std::string(k_pending_lock));
  return {};
}

std::optional<PendingUpdate> Pending::take() {
  std::optional<PendingUpdate> taken;
  if (!with_slot([&](std::optional<PendingUpdate>& slot) { taken.swap(slot); })) return {};
  return taken;
}

}  // namespace tarvix::update
