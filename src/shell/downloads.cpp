#include "shell/downloads.hpp"

#include <array>

namespace tarvix::shell {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Extensions that are two: "archive.tar.gz" numbers as "archive (1).tar.gz".
constexpr std::array<std::string_view, 5> k_compound = {".tar.gz", ".tar.bz2", ".tar.xz",
                                                        ".tar.zst", ".tar.Z"};

// Where the extension starts; npos for none. A name that is all extension
// (".bashrc") has none: it is the stem.
std::size_t extension_at(std::string_view name) {
  for (std::string_view compound : k_compound)
    if (name.size() > compound.size() && name.ends_with(compound))
      return name.size() - compound.size();
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  return dot;
}

// Back to the start of the UTF-8 character that `at` falls in.
std::size_t character_boundary(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// "/home/u/" and "/home/u/." are "/home/u".
std::filesystem::path plain(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

}  // namespace

std::filesystem::path download_folder(const std::optional<std::string>& xdg_download,
                                      const std::filesystem::path& home) {
  if (xdg_download && !xdg_download->empty() && xdg_download->front() == '/') {
    const std::filesystem::path folder = plain(*xdg_download);
    if (folder != plain(home) && folder.has_relative_path()) return folder;
  }
  return home / "Downloads";
}

std::string safe_download_name(std::string_view suggested) {
  // The last path segment, whichever separator the sender used.
  if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
    suggested.remove_prefix(slash + 1);
  std::string name;
  name.reserve(suggested.size());
  for (char c : suggested) name.push_back(is_control(static_cast<unsigned char>(c)) ? '_' : c);
  // No hidden files, nothing that reads as "." or "..".
  const auto first = name.find_first_not_of(". ");
  name.erase(0, first == std::string::npos ? name.size() : first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.empty()) return std::string(k_fallback_name);
  if (name.size() <= k_max_name_bytes) return name;
  // Too long: the stem is cut, the extension kept when it is short.
  std::string extension;
  if (const auto at = extension_at(name); at != std::string::npos && name.size() - at <= 16)
    extension = name.substr(at);
  const std::size_t room = k_max_name_bytes - extension.size();
  return name.substr(0, character_boundary(name, room)) + extension;
}

std::string numbered_name(std::string_view name, int n) {
  if (n <= 0) return std::string(name);
  const auto at = extension_at(name);
  const std::string_view stem = name.substr(0, at);
  const std::string_view extension = at == std::string_view::npos ? "" : name.substr(at);
  std::string result(stem);
  result.append(" (").append(std::to_string(n)).append(")").append(extension);
  return result;
}

}  // namespace tarvix::shell
