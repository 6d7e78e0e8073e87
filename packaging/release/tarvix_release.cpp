// tarvix-release: the maker's check of a release before publishing it, with
// the shell's own manifest reader, offer making and Verify.
//
//   tarvix-release check MANIFEST.json [--running-version V]
//   tarvix-release verify (--pubkey BASE64 | --pubkey-file FILE.pub)
//                         (--signature BASE64 | --signature-file FILE.minisig)
//                         --version V [--require-signed-version] PACKAGE
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/minisign.hpp"
#include "base/sys.hpp"
#include "update/internal.hpp"
#include "update/update.hpp"

namespace {

using tarvix::Result;
using namespace tarvix;

constexpr std::string_view k_usage =
    "usage: tarvix-release check MANIFEST.json [--running-version V]\n"
    "       tarvix-release verify (--pubkey BASE64 | --pubkey-file FILE.pub)\n"
    "                             (--signature BASE64 | --signature-file FILE.minisig)\n"
    "                             --version V [--require-signed-version] PACKAGE\n";
constexpr std::string_view k_default_running_version = "0.1.0";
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
  crypto_generichash_state state;
  base::minisign::Hash hash{};
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  const std::size_t buffer_size = std::clamp<std::size_t>(file.size, 1, k_stream_buffer_bytes);
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size);
  while (true) {
    const auto n = base::sys::read(file.fd.get(), {buffer.get(), buffer_size});
    if (!n) return file_error(path, n.error().message());
    if (*n == 0) break;
    crypto_generichash_update(&state, buffer.get(), *n);
  }
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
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

Result<std::string> run_check(const std::string& manifest_file, std::string_view running_text) {
  const auto running = TRY(base::Version::parse(running_text));
  const auto body = TRY(read_whole(manifest_file));
  auto json = TRY(update::decode_json_body(body.text()));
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
  const std::string& package_file = args.positional.at(0);
  // A prehashed signature needs only the package's hash, so the package
  // streams through BLAKE2b-512; a legacy one signs the bytes themselves.
  if (update::signs_prehashed(check)) {
    const auto hash = TRY(blake2b_512_of(package_file));
    TRY(update::verify(check, {}, hash));
  } else {
    const auto package = TRY(read_whole(package_file));
    TRY(update::verify(check, package.bytes()));
  }
  return std::string("verified");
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

}  // namespace

int main(int argc, char** argv) {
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
                                                    : k_default_running_version));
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
  return usage();
}
