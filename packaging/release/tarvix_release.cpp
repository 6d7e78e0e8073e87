// tarvix-release: the maker's check of a release before publishing it, with
// the shell's own manifest reader, offer making and Verify.
//
//   tarvix-release check MANIFEST.json [--running-version V]   (default: this build's version)
//   tarvix-release verify (--pubkey BASE64 | --pubkey-file FILE.pub)
//                         (--signature BASE64 | --signature-file FILE.minisig)
//                         --version V [--require-signed-version] PACKAGE
//   tarvix-release package BUNDLE_DIR [--version V] --secret-key KEY.key [--out-dir DIR]
//   tarvix-release manifest --version V --notes TEXT --url-base URL
//                           [--previous latest.json] [--output latest.json] PACKAGE...
//
// `package` takes only a bundle that `cmake --install` laid out: its mark
// ("tarvix-bundle") names the version, which must be the one built into its
// tarvix-desktop-app ("tarvix-version:" in the program's bytes) and, when
// given, --version. A `--previous` manifest that does not exist yet is a
// first release. Manifests are read as the shell reads them: at most 1 MiB,
// the same reader, the same words when refused.
//
// A package is "Tarvix-<version>-<os>-<arch>.tar.gz": gzip around a pax tar
// whose one top-level folder, "Tarvix", is the bundle, with modes and times
// kept; "<package>.minisig" beside it is minisign's signature with the
// trusted comment "timestamp:<unix time>\tfile:<name>\tversion:<version>".
// The part of the name after the version is the manifest's platform key.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/minisign.hpp"
#include "base/sys.hpp"
#include "config/settings.hpp"
#include "install/bundle.hpp"
#include "install/install.hpp"
#include "update/internal.hpp"
#include "update/update.hpp"
#include "update/wire.hpp"

extern char** environ;

namespace {

using tarvix::Result;
using namespace tarvix;
using base::fail;

constexpr std::string_view k_usage =
    "usage: tarvix-release check MANIFEST.json [--running-version V]\n"
    "       tarvix-release verify (--pubkey BASE64 | --pubkey-file FILE.pub)\n"
    "                             (--signature BASE64 | --signature-file FILE.minisig)\n"
    "                             --version V [--require-signed-version] PACKAGE\n"
    "       tarvix-release package BUNDLE_DIR [--version V] --secret-key KEY.key [--out-dir DIR]\n"
    "       tarvix-release manifest --version V --notes TEXT --url-base URL\n"
    "                               [--previous latest.json] [--output latest.json] PACKAGE...\n";
// Read size when a file is hashed as it streams past.
constexpr std::size_t k_stream_buffer_bytes = std::size_t{1} << 18;

// ---- Files: regular files only, read with read(2) (base::sys retries EINTR).

// An error about a file, one line on stderr: "PATH: what".
std::unexpected<Error> file_error(const std::string& path, std::string_view what) {
  return std::unexpected(Error::from_string(path + ": " + std::string(what)));
}

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "an unknown kind of file";
}

struct RegularFile {
  base::sys::Fd fd;
  std::size_t size;  // as fstat gave it
};

// Opens path for reading and refuses anything but a regular file: a
// directory, FIFO or device has no end a tool can wait for. O_NONBLOCK keeps
// open() from waiting for a FIFO's writer; it changes nothing for a regular file.
Result<RegularFile> open_regular(const std::string& path) {
  auto fd = base::sys::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return file_error(path, fd.error().message());
  const auto info = base::sys::fstat(fd->get());
  if (!info) return file_error(path, info.error().message());
  if (!S_ISREG(info->st_mode))
    return file_error(path, "is " + std::string(kind_of(info->st_mode)) + ", not a regular file");
  return RegularFile{std::move(*fd), static_cast<std::size_t>(info->st_size)};
}

// A whole file in one buffer of the size fstat gave, not zero-filled first.
struct FileBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data.get()), size}; }
};

Result<FileBytes> read_whole(const std::string& path) {
  auto file = TRY(open_regular(path));
  FileBytes out{std::unique_ptr<std::uint8_t[]>(
                    new (std::nothrow) std::uint8_t[std::max<std::size_t>(file.size, 1)]),
                0};
  if (!out.data) return file_error(path, "too large to hold in memory");
  while (out.size < file.size) {
    const auto n =
        base::sys::read(file.fd.get(), {out.data.get() + out.size, file.size - out.size});
    if (!n) return file_error(path, n.error().message());
    if (*n == 0) break;
    out.size += *n;
  }
  // A file that shrinks or grows while it is read is not the file that was asked for.
  std::uint8_t past_end;
  const auto more = base::sys::read(file.fd.get(), {&past_end, 1});
  if (!more) return file_error(path, more.error().message());
  if (out.size != file.size || *more != 0) return file_error(path, "changed while it was read");
  return out;
}

// BLAKE2b-512 of a file, read in pieces and never held whole.
Result<base::minisign::Hash> blake2b_512_of(const std::string& path) {
  auto file = TRY(open_regular(path));
  ::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint; nothing to do if refused
  // The shell's own hasher: it starts libsodium, which picks the fastest
  // BLAKE2b code for this processor (without that, the portable code takes
  // about three times as long).
  auto hasher = TRY(base::minisign::Hasher::create());
  const std::size_t buffer_size = std::clamp<std::size_t>(file.size, 1, k_stream_buffer_bytes);
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size);
  while (true) {
    const auto n = base::sys::read(file.fd.get(), {buffer.get(), buffer_size});
    if (!n) return file_error(path, n.error().message());
    if (*n == 0) break;
    hasher.update({buffer.get(), *n});
  }
  return hasher.finish();
}

std::string base64_of(std::span<const std::uint8_t> bytes) { return base::encode_base64(bytes); }

// Options with a value ("--name value"), switches ("--name") and positionals.
struct Args {
  std::map<std::string, std::string> values;
  std::vector<std::string> switches;
  std::vector<std::string> positional;
};

bool parse_args(int argc, char** argv, const std::vector<std::string>& with_value,
                const std::vector<std::string>& switches, Args& out) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (std::find(with_value.begin(), with_value.end(), arg) != with_value.end()) {
      if (i + 1 >= argc) return false;
      out.values[arg] = argv[++i];
    } else if (std::find(switches.begin(), switches.end(), arg) != switches.end()) {
      out.switches.push_back(arg);
    } else if (arg.starts_with("--")) {
      return false;
    } else {
      out.positional.push_back(arg);
    }
  }
  return true;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// A manifest file read as the shell reads a manifest body: at most 1 MiB,
// then the same JSON reader (depth, names given twice).
Result<nlohmann::json> read_manifest_file(const std::string& path) {
  const auto file = TRY(open_regular(path));
  if (file.size > update::k_max_manifest_bytes) {
    return file_error(path, std::string(update::k_manifest_too_large_after.substr(3)));
  }
  const auto body = TRY(read_whole(path));
  if (body.size > update::k_max_manifest_bytes) {
    return file_error(path, std::string(update::k_manifest_too_large_after.substr(3)));
  }
  return update::decode_json_body(body.text());
}

Result<std::string> run_check(const std::string& manifest_file, std::string_view running_text) {
  const auto running = TRY(base::Version::parse(running_text));
  auto json = TRY(read_manifest_file(manifest_file));
  const auto manifest = TRY(update::read_manifest(json));
  update::Updater updater;
  updater.running = running;
  updater.build = update::this_build();
  const auto offer = TRY(update::make_offer(manifest, std::move(json), updater));
  if (!offer) return std::string("no update");
  const nlohmann::ordered_json out = {
      {"version", offer->version},
      {"notes", optional_text(offer->notes)},
      {"pub_date", optional_text(offer->pub_date)},
      {"url", offer->download_url.href()},
      {"signature", offer->signature},
      {"target", offer->target},
  };
  return out.dump(2);
}

// A prehashed signature needs only the package's hash, so the package
// streams through BLAKE2b-512; a legacy one signs the bytes themselves.
Result<void> verify_file(const update::SignatureCheck& check, const std::string& package_file) {
  if (update::signs_prehashed(check)) {
    const auto hash = TRY(blake2b_512_of(package_file));
    return update::verify(check, {}, hash);
  }
  const auto package = TRY(read_whole(package_file));
  return update::verify(check, package.bytes());
}

Result<std::string> run_verify(const Args& args) {
  const auto text_or_file = [&](const std::string& text_option,
                                const std::string& file_option) -> Result<std::string> {
    if (const auto it = args.values.find(text_option); it != args.values.end()) return it->second;
    return base64_of(TRY(read_whole(args.values.at(file_option))).bytes());
  };
  const std::string pubkey = TRY(text_or_file("--pubkey", "--pubkey-file"));
  const std::string signature = TRY(text_or_file("--signature", "--signature-file"));
  // The shell compares against the offer's canonical version text.
  std::string version = args.values.at("--version");
  std::string_view stripped = version;
  while (stripped.starts_with('v')) stripped.remove_prefix(1);
  if (const auto parsed = base::Version::parse(stripped)) version = parsed->to_string();

  const bool required = !args.switches.empty();
  const update::SignatureCheck check{
      pubkey, signature, version,
      required ? update::SignedVersion::required : update::SignedVersion::optional};
  TRY(verify_file(check, args.positional.at(0)));
  return std::string("verified");
}

// ---- Releases: the package and the manifest.

namespace fs = std::filesystem;

// The package's top-level folder and the first word of its file name.
constexpr std::string_view k_product = "Tarvix";
constexpr std::string_view k_package_suffix = ".tar.gz";
constexpr std::string_view k_signature_suffix = ".minisig";
constexpr std::string_view k_minisign = "minisign";
constexpr std::string_view k_default_manifest = "latest.json";
constexpr std::string_view k_other_key =
    "the package was signed with a key other than the one this build trusts "
    "(TARVIX_UPDATE_PUBKEY): configure the build with -DTARVIX_UPDATE_PUBKEY=\"$(base64 -w0 "
    "KEY.pub)\" for the key's public half KEY.pub";
// The program whose bytes carry the version, and the launcher beside it.
constexpr std::string_view k_shell_program = "tarvix-desktop-app";
constexpr std::string_view k_launcher_program = "tarvix-desktop";
constexpr std::string_view k_version_stamp = "tarvix-version:";
// The manifest is written here first and moved into place once it reads
// back and every package verifies.
constexpr std::string_view k_unchecked_suffix = ".unchecked";

// --version as the offer carries it: leading "v" dropped, canonical SemVer.
Result<base::Version> release_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  auto version = base::Version::parse(text);
  if (!version) return fail("--version: " + version.error().message());
  return version;
}

std::string package_prefix(const base::Version& version) {
  return std::string(k_product) + "-" + version.to_string() + "-";
}

// The key an installed copy of this build finds its package under: the
// general one (os-arch), which every bundle kind of the platform falls back to.
std::string this_platform() { return update::target_keys(update::this_build()).back(); }

// The update key this build carries; a package the shell would refuse is
// refused here too. The check holds views: signature and version text must
// outlive it.
update::SignatureCheck embedded_check(std::string_view signature, std::string_view version) {
  return {config::k_build_settings.update_pubkey, signature, version,
          update::SignedVersion::required};
}

// Verify against the key this build carries. A signature by another key is
// the maker's key and the build's disagreeing, which minisign's own words
// ("... than the one provided") do not say: the maker provided no key here.
Result<void> verify_with_build_key(std::string_view signature, std::string_view version,
                                   const std::string& package_file) {
  auto verified = verify_file(embedded_check(signature, version), package_file);
  if (!verified && verified.error().message() == base::minisign::k_different_key) {
    return fail(std::string(k_other_key));
  }
  return verified;
}

struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t append_to_buffer(archive*, void* buffer, const void* data, size_t size) {
  auto& out = *static_cast<std::vector<std::uint8_t>*>(buffer);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
  return static_cast<la_ssize_t>(size);
}

std::unexpected<Error> archive_failure(archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  return file_error(what, text != nullptr ? text : "archive error");
}

// gzip around a pax tar of the bundle under one top-level folder. Regular
// files, folders and symbolic links only; modes and modification times as
// on disk; owner root; no extended attributes, ACLs or access times, so the
// package says nothing about the maker's machine.
Result<std::vector<std::uint8_t>> pack(const fs::path& bundle) {
  std::vector<std::uint8_t> out;
  std::unique_ptr<archive, ArchiveWriteFree> writer(archive_write_new());
  std::unique_ptr<archive, ArchiveReadFree> disk(archive_read_disk_new());
  if (!writer || !disk) return fail("out of memory");
  archive_write_set_format_pax_restricted(writer.get());
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  if (archive_write_open2(writer.get(), &out, nullptr, append_to_buffer, nullptr, nullptr) !=
      ARCHIVE_OK) {
    return archive_failure(writer.get(), bundle.string());
  }
  archive_read_disk_set_symlink_physical(disk.get());
  archive_read_disk_set_behavior(disk.get(), ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL |
                                                 ARCHIVE_READDISK_NO_FFLAGS |
                                                 ARCHIVE_READDISK_NO_SPARSE);
  const std::string root = bundle.string();
  if (archive_read_disk_open(disk.get(), root.c_str()) != ARCHIVE_OK) {
    return archive_failure(disk.get(), root);
  }
  std::vector<std::uint8_t> buffer(k_stream_buffer_bytes);
  while (true) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    const int status = archive_read_next_header2(disk.get(), entry.get());
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return archive_failure(disk.get(), root);
    archive_read_disk_descend(disk.get());
    const char* source_path = archive_entry_sourcepath(entry.get());
    if (source_path == nullptr) return file_error(root, "an entry without a path");
    const std::string source = source_path;
    const auto type = archive_entry_filetype(entry.get());
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return file_error(source, "is not a file, folder or symbolic link");
    }
    if ((archive_entry_perm(entry.get()) & (S_ISUID | S_ISGID)) != 0) {
      return file_error(source, "is set-user-ID or set-group-ID");
    }
    const std::string relative = source.size() > root.size() ? source.substr(root.size()) : "";
    const std::string name = std::string(k_product) + relative;
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_set_uname(entry.get(), "root");
    archive_entry_set_gname(entry.get(), "root");
    archive_entry_set_mtime(entry.get(), archive_entry_mtime(entry.get()), 0);
    archive_entry_unset_atime(entry.get());
    archive_entry_unset_ctime(entry.get());
    archive_entry_unset_birthtime(entry.get());
    if (archive_write_header(writer.get(), entry.get()) < ARCHIVE_WARN) {
      return archive_failure(writer.get(), source);
    }
    if (type == AE_IFREG) {
      while (true) {
        const la_ssize_t n = archive_read_data(disk.get(), buffer.data(), buffer.size());
        if (n < 0) return archive_failure(disk.get(), source);
        if (n == 0) break;
        if (archive_write_data(writer.get(), buffer.data(), static_cast<size_t>(n)) != n) {
          return archive_failure(writer.get(), source);
        }
      }
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return archive_failure(writer.get(), bundle.string());
  }
  return out;
}

// Runs a program with our standard streams (minisign asks for the key's
// password on them) and waits for it.
Result<void> run_tool(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int error = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)) {
    return std::unexpected(
        Error::with_errno(arguments[0] + ": " + std::strerror(error), "posix_spawnp", error));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error::from_errno("waitpid", errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(arguments[0] + " failed");
  }
  return {};
}

// The version built into a program: the text after "tarvix-version:" in
// its bytes, up to the NUL that ends it. A program may be hundreds of
// megabytes, so it is read in pieces and never held whole; a stamp may lie
// across two pieces. The stamp may come more than once with the same text (a
// build with debug information carries the constant there too), but a
// program whose stamps differ is refused: which version it runs as cannot be
// told from outside.
Result<base::Version> program_version(const std::string& path) {
  constexpr std::size_t k_max_version_text = 256;
  auto file = TRY(open_regular(path));
  ::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint; nothing to do if refused
  const auto piece = std::make_unique_for_overwrite<std::uint8_t[]>(k_stream_buffer_bytes);
  // The bytes not yet searched: what the last piece left that may still
  // begin a stamp, then the new piece.
  std::string window;
  // The first stamp's text, or nothing when it does not end in time.
  std::optional<std::optional<std::string>> version_text;
  for (bool end = false; !end;) {
    const auto n = base::sys::read(file.fd.get(), {piece.get(), k_stream_buffer_bytes});
    if (!n) return file_error(path, n.error().message());
    end = *n == 0;
    window.append(reinterpret_cast<const char*>(piece.get()), *n);
    std::size_t searched = 0;  // every stamp that starts before this has been counted
    std::size_t unfinished = std::string::npos;
    for (;;) {
      const auto at = window.find(k_version_stamp, searched);
      if (at == std::string::npos) break;
      const auto start = at + k_version_stamp.size();
      const auto nul = window.find('\0', start);
      if (nul == std::string::npos && window.size() - start <= k_max_version_text && !end) {
        unfinished = at;  // its text goes on in the next piece
        break;
      }
      std::optional<std::string> text;
      if (nul != std::string::npos && nul - start <= k_max_version_text)
        text = window.substr(start, nul - start);
      if (version_text && *version_text != text)
        return file_error(path, "carries more than one Tarvix version");
      version_text = std::move(text);
      searched = start;
    }
    // Kept for the next piece: an unfinished stamp whole, else the tail too
    // short to hold one.
    const std::size_t tail = k_version_stamp.size() - 1;
    const std::size_t keep_from =
        unfinished != std::string::npos
            ? unfinished
            : std::max(searched, window.size() > tail ? window.size() - tail : 0);
    window.erase(0, keep_from);
  }
  if (!version_text || !*version_text) return file_error(path, "carries no Tarvix version");
  auto version = base::Version::parse(**version_text);
  if (!version) return file_error(path, "carries no Tarvix version");
  return version;
}

// The bundle's own version: its mark's, which its shell must carry too, and
// --version when given.
Result<base::Version> bundle_version(const fs::path& bundle, const Args& args) {
  for (const auto name : {k_launcher_program, k_shell_program}) {
    const std::string program = (bundle / name).string();
    const auto info = base::sys::lstat(program);
    if (!info || !S_ISREG(info->st_mode) || (info->st_mode & S_IXUSR) == 0) {
      return file_error(bundle.string(),
                        "is not a Tarvix bundle (no program " + std::string(name) + ")");
    }
  }
  const auto marked = install::installed_bundle_version(bundle);
  if (!marked) {
    return file_error(bundle.string(), "is not a Tarvix bundle (" + marked.error().message() + ")");
  }
  const std::string shell = (bundle / k_shell_program).string();
  const auto built = TRY(program_version(shell));
  if (built != *marked) {
    return file_error(shell, "is version " + built.to_string() + ", the bundle's " +
                                 std::string(install::k_bundle_mark_file) + " says " +
                                 marked->to_string());
  }
  if (const auto it = args.values.find("--version"); it != args.values.end()) {
    const auto asked = TRY(release_version(it->second));
    if (asked != *marked) {
      return fail("--version " + asked.to_string() + " is not the bundle's version, " +
                  marked->to_string() +
                  ": build the release with -DTARVIX_VERSION=" + asked.to_string());
    }
  }
  return *marked;
}

Result<std::string> run_package(const Args& args) {
  const fs::path bundle = args.positional.at(0);
  const fs::path out_dir = args.values.contains("--out-dir") ? args.values.at("--out-dir") : ".";
  const auto info = base::sys::lstat(bundle.string());
  if (!info) return file_error(bundle.string(), info.error().message());
  if (!S_ISDIR(info->st_mode)) return file_error(bundle.string(), "is not a folder");
  const auto version = TRY(bundle_version(bundle, args));

  // "bundle/" and "bundle" are the same folder; entry names are cut from its text.
  fs::path folder = bundle.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  const auto bytes = TRY(pack(folder));
  // The shell's own unpacker must take it, and its tree must carry the mark
  // an install asks of the release, or no installed copy could take it.
  {
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    if (error) temp = "/tmp";
    const std::string place = TRY(base::sys::make_temp_dir((temp / "tarvix-release-").string()));
    // Unpacked below a path without symbolic links, as the shell does.
    const fs::path into = fs::canonical(place, error) / "bundle";
    Result<void> unpacked = fail("cannot make " + into.string());
    if (!error && fs::create_directory(into, error)) {
      unpacked = install::unpack(bytes, into, install::unpack_bound(bytes.size()));
    }
    const auto marked = unpacked ? install::check_new_mark(into, version) : Result<void>{};
    fs::remove_all(place, error);
    if (!unpacked) {
      return fail("the shell would not unpack this package: " + unpacked.error().message());
    }
    if (!marked) {
      return fail("the shell would not install this package: " + marked.error().message());
    }
  }

  const std::string name =
      package_prefix(version) + this_platform() + std::string(k_package_suffix);
  const fs::path package = out_dir / name;
  const std::string signature = package.string() + std::string(k_signature_suffix);
  TRY(base::write_whole(package, bytes));
  const std::string comment = "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:" + name +
                              "\tversion:" + version.to_string();
  auto signed_ok = run_tool({std::string(k_minisign), "-S", "-s", args.values.at("--secret-key"),
                             "-m", package.string(), "-x", signature, "-t", comment});
  if (signed_ok) {
    const auto text = read_whole(signature);
    if (!text) {
      signed_ok = std::unexpected(text.error());
    } else {
      const std::string signature_text = base64_of(text->bytes());
      const std::string version_text = version.to_string();
      signed_ok = verify_with_build_key(signature_text, version_text, package.string());
    }
  }
  if (!signed_ok) {
    std::error_code ignored;
    fs::remove(package, ignored);
    fs::remove(signature, ignored);
    return fail(name + " not made: " + signed_ok.error().message());
  }
  return package.string() + "\n" + signature;
}

// Whether the text is UTF-8 as JSON must carry it (nlohmann's writer would
// throw on anything else).
bool is_utf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// RFC 3339 in UTC, to the second: 2026-12-16T22:18:48Z.
std::string now_rfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool is_platform_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

struct Published {
  fs::path file;
  std::string url;
};

// Reads the written manifest back as the shell reads a manifest body and
// verifies every package it names against the key this build carries.
Result<void> check_written(const fs::path& written, const base::Version& version,
                           const std::map<std::string, Published>& packages) {
  const auto json = TRY(read_manifest_file(written.string()));
  const auto manifest = TRY(update::read_manifest(json));
  if (manifest.version != version) {
    return fail("reads back as version " + manifest.version.to_string());
  }
  if (!manifest.platforms || manifest.platforms->size() != packages.size()) {
    return fail("does not read back with one platform per package");
  }
  const std::string version_text = version.to_string();
  for (const auto& [key, entry] : *manifest.platforms) {
    const auto it = packages.find(key);
    if (it == packages.end()) return fail("names a platform no package was given for: " + key);
    if (entry.url.href() != it->second.url) {
      return fail(key + ": the address reads back as " + entry.url.href());
    }
    auto verified = verify_with_build_key(entry.signature, version_text, it->second.file.string());
    if (!verified) return fail(it->second.file.string() + ": " + verified.error().message());
  }
  return {};
}

Result<std::string> run_manifest(const Args& args) {
  const auto version = TRY(release_version(args.values.at("--version")));
  std::string url_base = args.values.at("--url-base");
  while (url_base.ends_with('/')) url_base.pop_back();
  const auto base_url = base::Url::parse(url_base + "/");
  if (!base_url || base_url->scheme() != "https") {
    return fail("--url-base must be an https address, not \"" + url_base + "\"");
  }
  const std::string& notes = args.values.at("--notes");
  if (!is_utf8(notes)) return fail("--notes is not UTF-8 text, which a manifest must be");
  // A first release has no previous manifest yet.
  const auto previous_file = args.values.find("--previous");
  bool first_release = false;
  if (previous_file != args.values.end()) {
    const auto found = base::sys::lstat(previous_file->second);
    first_release = !found && found.error().code() == ENOENT;
  }
  if (first_release) {
    std::cerr << previous_file->second << ": not found; this is the first release\n";
  } else if (previous_file != args.values.end()) {
    const auto it = previous_file;
    const auto json = TRY(read_manifest_file(it->second));
    const auto previous = update::read_manifest(json);
    if (!previous) return file_error(it->second, previous.error().message());
    if (!(version > previous->version)) {
      return fail("version " + version.to_string() + " is not newer than " +
                  previous->version.to_string() + ", the version of " + it->second);
    }
  }

  const std::string prefix = package_prefix(version);
  std::map<std::string, Published> packages;
  nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
  for (const auto& file : args.positional) {
    const std::string name = fs::path(file).filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(k_package_suffix)) {
      return file_error(file,
                        "is not named " + prefix + "<platform>" + std::string(k_package_suffix));
    }
    const std::string key =
        name.substr(prefix.size(), name.size() - prefix.size() - k_package_suffix.size());
    if (!is_platform_key(key)) return file_error(file, "names no platform");
    if (packages.contains(key)) return file_error(file, "is the second package for " + key);
    const auto signature = TRY(read_whole(file + std::string(k_signature_suffix)));
    const auto url = base::Url::parse(name, &*base_url);
    if (!url) return file_error(file, url.error().message());
    packages[key] = {file, url->href()};
    platforms[key] = {{"signature", base64_of(signature.bytes())}, {"url", url->href()}};
  }

  const nlohmann::ordered_json manifest = {{"version", version.to_string()},
                                           {"notes", notes},
                                           {"pub_date", now_rfc3339()},
                                           {"platforms", platforms}};
  const fs::path output =
      args.values.contains("--output") ? args.values.at("--output") : k_default_manifest;
  const fs::path unchecked = output.string() + std::string(k_unchecked_suffix);
  TRY(base::write_whole(unchecked, manifest.dump(2) + "\n"));
  if (auto checked = check_written(unchecked, version, packages); !checked) {
    (void)base::sys::unlink(unchecked.string());
    return fail(output.string() + " not written: " + checked.error().message());
  }
  TRY(base::sys::rename(unchecked.string(), output.string()));
  return output.string();
}

int finish(const Result<std::string>& result) {
  if (!result) {
    std::cerr << result.error().message() << '\n';
    return 1;
  }
  std::cout << *result << '\n';
  return 0;
}

int usage() {
  std::cerr << k_usage;
  return 2;
}

int run_command(int argc, char** argv);

}  // namespace

// A library's exception is the tool's error, one line; it never aborts.
int main(int argc, char** argv) {
  try {
    return run_command(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  } catch (...) {
    std::cerr << "an unknown error\n";
  }
  return 1;
}

namespace {

int run_command(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  Args args;
  if (command == "check") {
    if (!parse_args(argc, argv, {"--running-version"}, {}, args) || args.positional.size() != 1) {
      return usage();
    }
    const auto it = args.values.find("--running-version");
    return finish(run_check(args.positional[0], it != args.values.end()
                                                    ? std::string_view(it->second)
                                                    : config::k_build_settings.version));
  }
  if (command == "verify") {
    if (!parse_args(argc, argv,
                    {"--pubkey", "--pubkey-file", "--signature", "--signature-file", "--version"},
                    {"--require-signed-version"}, args) ||
        args.positional.size() != 1 || !args.values.contains("--version") ||
        args.values.contains("--pubkey") == args.values.contains("--pubkey-file") ||
        args.values.contains("--signature") == args.values.contains("--signature-file")) {
      return usage();
    }
    return finish(run_verify(args));
  }
  if (command == "package") {
    if (!parse_args(argc, argv, {"--version", "--secret-key", "--out-dir"}, {}, args) ||
        args.positional.size() != 1 || !args.values.contains("--secret-key")) {
      return usage();
    }
    return finish(run_package(args));
  }
  if (command == "manifest") {
    if (!parse_args(argc, argv, {"--version", "--notes", "--url-base", "--previous", "--output"},
                    {}, args) ||
        args.positional.empty() || !args.values.contains("--version") ||
        !args.values.contains("--notes") || !args.values.contains("--url-base")) {
      return usage();
    }
    return finish(run_manifest(args));
  }
  return usage();
}

}  // namespace
