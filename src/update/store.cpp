// The kept-update store: "package.bin" and "release.json" in the "update"
// subdirectory of the per-user cache directory, and the `Pending` slot.
//
// Form of "release.json" (the manifest as received, written back): JSON with
// no whitespace between tokens and no final newline; object members in
// ascending byte order of their names; strings with only the quotation mark,
// the reverse solidus and U+0000..U+001F escaped, everything else as UTF-8;
// integers exactly as read, other numbers in their shortest round-trip form.
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/file.hpp"
#include "shell/shell.hpp"
#include "update/bundle.hpp"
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

Result<void> write_float(std::string& out, double value) {
  if (!std::isfinite(value)) return fail(std::string(k_not_json_number));
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return fail(std::string(k_not_json_number));
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out += text;
  // A float stays a float when read back.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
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

Result<void> save(const std::filesystem::path& dir, const nlohmann::json& manifest,
                  std::span<const std::uint8_t> package) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::error_code error;
  std::filesystem::create_directories(dir, error);  // 0777 before the umask
  if (error) return std::unexpected(Error::from_errno("mkdir", error.value()));
  TRY(write_whole(dir / k_kept_package, package));
  // The manifest last: its presence means the package is whole.
  const auto text = TRY(release_json(manifest));
  return write_whole(dir / k_kept_release, bytes_of(text));
}

std::optional<KeptUpdate> read_back(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return std::nullopt;
  const auto read = [&]() -> std::optional<KeptUpdate> {
    const auto release = base::read_whole(*dir / k_kept_release, k_max_manifest_bytes);
    if (!release) return std::nullopt;
    auto manifest =
        decode_json_body({reinterpret_cast<const char*>(release->data()), release->size()});
    if (!manifest) return std::nullopt;
    auto package = base::read_whole(*dir / k_kept_package, k_max_kept_package_bytes);
    if (!package) return std::nullopt;
    return KeptUpdate{std::move(*manifest), std::move(*package)};
  };
  auto kept = read();
  std::error_code ignored;
  std::filesystem::remove_all(*dir, ignored);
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
