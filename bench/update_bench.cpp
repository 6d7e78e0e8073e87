// update_bench [MiB]: download from a loopback HTTPS server and Verify a
// package (256 MiB by default), against `minisign -V` on the same file in the
// same run. Prints seconds for both, their ratio and this process's peak
// resident memory (VmHWM) over the package size.
//
// Targets: Verify no slower than minisign -V; peak memory at most
// 1.1 x package + 32 MiB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "update/update.hpp"
#include "update_support.hpp"

namespace {

using namespace tarvix;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// VmHWM of this process in bytes.
std::uint64_t peak_resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Streams pseudo-random bytes to `path` without holding them in memory.
void write_package(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) word = random();
    const auto n = std::min<std::uint64_t>(size - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t size = mib << 20;
  test::TempDir dir;
  const auto package_file = dir.path() / "Tarvix.tar.gz";
  write_package(package_file, size);
  const auto key = test::make_minisign_key(dir.path(), "bench");
  const std::string signature = test::sign_file(key, package_file, "version:0.2.0");

  const test::HttpsServer server(
      nlohmann::json{{"/Tarvix.tar.gz", {{"status", 200}, {"body_file", package_file.string()}}}});
  if (!server.started()) {
    std::cerr << "the test server did not start\n";
    return 1;
  }
  update::Offer offer{.running_version = "0.1.0",
                      .version = "0.2.0",
                      .notes = {},
                      .pub_date = {},
                      .download_url = *base::Url::parse(server.url("/Tarvix.tar.gz")),
                      .signature = test::base64_of(signature),
                      .target = "linux-x86_64",
                      .manifest = {},
                      .bundle_path = dir.path(),
                      .request = {},
                      .pubkey = key.pubkey_base64(),
                      .signed_version = update::SignedVersion::optional};
  offer.request.ca_file = server.cert_file();

  // The shell's path: download (which ends with Verify), then Verify alone on
  // the bytes at hand, as before an install.
  auto start = Clock::now();
  const auto package = update::download(offer);
  const double download_seconds = seconds_since(start);
  if (!package) {
    std::cerr << "download failed: " << package.error().message() << '\n';
    return 1;
  }
  const std::uint64_t peak = peak_resident();

  // Verify and minisign -V alternate; the best of k_rounds each, as the
  // machine may be shared with other work.
  constexpr int k_rounds = 3;
  double verify_seconds = 1e9, minisign_seconds = 1e9;
  for (int round = 0; round < k_rounds; ++round) {
    start = Clock::now();
    const auto verified = update::verify(offer, *package);
    verify_seconds = std::min(verify_seconds, seconds_since(start));
    if (!verified || package->size() != size) {
      std::cerr << "verify failed\n";
      return 1;
    }
    start = Clock::now();
    const int status = test::run({"minisign", "-V", "-q", "-p", key.public_file.string(), "-m",
                                  package_file.string()});
    minisign_seconds = std::min(minisign_seconds, seconds_since(start));
    if (status != 0) {
      std::cerr << "minisign -V failed\n";
      return 1;
    }
  }

  const double budget = 1.1 * static_cast<double>(size) + 32.0 * (1 << 20);
  std::printf("package                 %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("download + Verify       %.3f s\n", download_seconds);
  std::printf("Verify (held bytes)     %.3f s (best of 3)\n", verify_seconds);
  std::printf("minisign -V             %.3f s (best of 3)\n", minisign_seconds);
  std::printf("Verify / minisign -V    %.3f (target <= 1)\n", verify_seconds / minisign_seconds);
  std::printf("peak resident (VmHWM)   %.1f MiB = %.3f x package (budget %.1f MiB)\n",
              static_cast<double>(peak) / (1 << 20),
              static_cast<double>(peak) / static_cast<double>(size), budget / (1 << 20));
  const bool ok = verify_seconds <= minisign_seconds && static_cast<double>(peak) <= budget;
  std::printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
  return ok ? 0 : 1;
}
