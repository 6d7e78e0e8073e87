// Where a page's downloads go and under what name: the rules, apart from the
// web view that asks. A download lands in the user's download folder, never
// over a file that is there, and takes its name only once it is whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::shell {

// The user's download folder: XDG's DOWNLOAD directory (user-dirs.dirs, as
// `xdg-user-dir DOWNLOAD` reads it) when it names a folder other than the
// home itself; else ~/Downloads. Relative or empty values count as none.
std::filesystem::path download_folder(const std::optional<std::string>& xdg_download,
                                      const std::filesystem::path& home);

// A file name made from what the server or the page suggests (the
// Content-Disposition's name, the download attribute, the address's last
// segment): its last path segment, without control characters, without
// leading dots or spaces, at most k_max_name_bytes of UTF-8 with the
// extension kept. Nothing usable left: "download".
inline constexpr std::size_t k_max_name_bytes = 200;
inline constexpr std::string_view k_fallback_name = "download";
std::string safe_download_name(std::string_view suggested);

// The n-th choice of a name when the first is taken: "report.pdf",
// "report (1).pdf", "report (2).pdf"; "archive (1).tar.gz" for a compound
// extension; "README (1)" for none.
std::string numbered_name(std::string_view name, int n);

// The bytes arrive under this name beside the final one and take the final
// name when the download is whole.
inline constexpr std::string_view k_partial_suffix = ".part";

}  // namespace tarvix::shell
