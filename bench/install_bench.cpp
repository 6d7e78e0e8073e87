// install_bench [MiB]: installs a package of a bundle of about 200 MiB (by
// default) with the shell's bundle replacement, against `tar -xzf` of the
// same package file into an empty directory, in the same run. Best of 3 for
// each, alternating. Also shows the replacement's parts: unpacking alone, and
// the fsync of the unpacked tree.
//
// Target: the replacement at most 1.0 x `tar -xzf`.
//
// The bundle: one large program file, a few libraries and many small files
// (icons, locale files), of mixed compressibility, as a real bundle has.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "archive_support.hpp"
#include "install/bundle.hpp"
#include "update_support.hpp"

namespace {

using namespace tarvix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes that gzip shrinks to about a third, like machine code and data.
std::string content(std::mt19937_64& random, std::size_t size) {
  static const std::string k_words[] = {"push rbp", "mov rax, [rdi+8]", "call _ZN6tarvix",
                                        "ret",      "\x48\x89\xe5",     "\x00\x00\x00\x00"};
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    if (random() % 3 == 0) {
      const std::uint64_t word = random();
      out.append(reinterpret_cast<const char*>(&word), 8);
    } else {
      out += k_words[random() % std::size(k_words)];
    }
  }
  out.resize(size);
  return out;
}

std::vector<test::TarEntry> bundle_entries(std::size_t total) {
  std::mt19937_64 random(7);
  std::vector<test::TarEntry> entries;
  entries.push_back({.path = "Tarvix/", .kind = test::TarEntry::Kind::directory, .mode = 0755});
  const std::size_t program = total * 6 / 10, libraries = total * 2 / 10;
  entries.push_back(
      {.path = "Tarvix/tarvix-desktop-app", .data = content(random, program), .mode = 0755});
  entries.push_back({.path = "Tarvix/tarvix-desktop", .data = "launcher", .mode = 0755});
  entries.push_back({.path = "Tarvix/tarvix-bundle", .data = "com.tarvix.desktop 0.2.0\n"});
  for (int i = 0; i < 8; ++i) {
    entries.push_back({.path = "Tarvix/lib/libpart" + std::to_string(i) + ".so",
                       .data = content(random, libraries / 8)});
  }
  const std::size_t small = 40 * 1024;
  const std::size_t count = (total - program - libraries) / small;
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back(
        {.path = "Tarvix/share/" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".dat",
         .data = content(random, small)});
  }
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path package_file = root / "Tarvix.tar.gz";
  std::printf("making a %zu MiB bundle and its package...\n", mib);
  const auto entries = bundle_entries(mib << 20);
  const std::string package = test::gzip(test::make_tar(entries));
  test::write_file(package_file, package);
  std::printf("package: %.1f MiB, %zu entries\n", package.size() / 1048576.0, entries.size());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()),
                                            package.size());

  const fs::path bundle = root / "apps" / "Tarvix";
  fs::create_directories(bundle);
  test::write_file(bundle / "tarvix-bundle", "com.tarvix.desktop 0.2.0\n");
  // Each round puts release 0.2.0 in place of itself.
  const auto release = *base::Version::parse("0.2.0");
  auto seams = install::ReplaceSeams::system();
  seams.temp_dir = root / "tmp";
  fs::create_directories(*seams.temp_dir);
  // Drop what the last round left before timing the next, so both start alike.
  const auto settle = [&] { test::run({"sync"}); };

  double tar_best = 1e9, install_best = 1e9, unpack_best = 1e9, sync_best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const fs::path out = root / "tar-out";
    fs::create_directories(out);
    settle();
    auto start = Clock::now();
    if (test::run({"tar", "-xzf", package_file, "-C", out}) != 0) {
      std::fprintf(stderr, "tar -xzf failed\n");
      return 1;
    }
    tar_best = std::min(tar_best, seconds_since(start));
    fs::remove_all(out);

    settle();
    start = Clock::now();
    if (auto replaced = install::replace_bundle(bundle, bytes, {release, release}, seams);
        !replaced) {
      std::fprintf(stderr, "install failed: %s\n", replaced.error().message().c_str());
      return 1;
    }
    install_best = std::min(install_best, seconds_since(start));

    const fs::path into = root / "unpack-out";
    fs::create_directories(into);
    settle();
    start = Clock::now();
    if (!install::unpack(bytes, into, install::unpack_bound(bytes.size()))) return 1;
    unpack_best = std::min(unpack_best, seconds_since(start));
    start = Clock::now();
    if (!install::sync_tree(into)) return 1;
    sync_best = std::min(sync_best, seconds_since(start));
    fs::remove_all(into);
  }
  std::printf("tar -xzf:                       %.3f s\n", tar_best);
  std::printf("install (replace_bundle):       %.3f s\n", install_best);
  std::printf("  of which unpacking about:     %.3f s\n", unpack_best);
  std::printf("  of which fsync of the tree:   %.3f s\n", sync_best);
  std::printf("install / tar -xzf:             %.3f (target <= 1.0)\n", install_best / tar_best);
  return 0;
}
