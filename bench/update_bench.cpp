// update_bench [MiB] [--shell-only | --resume]: download and Verify a package (256 MiB by default)
// from a loopback HTTPS server, against a plain libcurl download of the same file to memory in the
// same run. Prints seconds for both (best of 3, alternating), their ratio, what Verify costs once
// the transfer has ended, and this process's peak resident memory (VmHWM) over the package size.
//
// Targets: download + Verify at most 1.1 x the plain download; peak memory at
// most 1.1 x package + 32 MiB.
//
// --resume times a download continued from half the package kept against one
// from nothing, both into the kept-update folder.
//
// For reference it also times Verify on held bytes (as before an install)
// against `minisign -V` on the same file: both are libsodium's BLAKE2b-512
// over the same bytes, so they tie.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "update/resume.hpp"
#include "update/update.hpp"
#include "update_support.hpp"

namespace {

using namespace tarvix;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system CPU time of this process so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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

// One GET with the given writer, certificate checks on; the handle is
// cleaned up. Whether it ended with status 200.
bool transfer(CURL* handle, const std::string& url, const std::string& ca_file,
              curl_write_callback write, void* sink) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, sink);
  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(handle);
  return code == CURLE_OK && status == 200;
}

// The peer: libcurl's easy interface into one buffer, reserved from the
// announced length, with the same certificate checks. Empty on failure.
std::vector<std::uint8_t> plain_download(const std::string& url, const std::string& ca_file) {
  struct Sink {
    CURL* handle;
    std::vector<std::uint8_t> bytes;
  };
  CURL* handle = curl_easy_init();
  Sink sink{handle, {}};
  const auto write = +[](char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    if (sink->bytes.capacity() == 0) {
      curl_off_t length = -1;
      curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0) sink->bytes.reserve(static_cast<std::size_t>(length));
    }
    sink->bytes.insert(sink->bytes.end(), data, data + size * count);
    return size * count;
  };
  const bool done = transfer(handle, url, ca_file, write, &sink);
  if (!done) return {};
  return std::move(sink.bytes);
}

// The same into a file (what the shell does with a package now): each chunk
// written with write(2), as curl -o does. The bytes written, 0 on failure.
std::uint64_t plain_download_to_file(const std::string& url, const std::string& ca_file,
                                     const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  struct Sink {
    int fd;
    std::uint64_t written = 0;
  } sink{fd};
  const auto write = +[](char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t done = 0;
    while (done < size * count) {
      const ssize_t n = ::write(sink->fd, data + done, size * count - done);
      if (n <= 0) return std::size_t{0};
      done += static_cast<std::size_t>(n);
    }
    sink->written += done;
    return done;
  };
  CURL* handle = curl_easy_init();
  const bool done = transfer(handle, url, ca_file, write, &sink);
  ::close(fd);
  ::unlink(path.c_str());
  if (!done) return 0;
  return sink.written;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  // --shell-only: one download by the shell and its peak memory, nothing else
  // (for /usr/bin/time; the plain peer holds the whole package by design).
  const bool shell_only = argc > 2 && std::string_view(argv[2]) == "--shell-only";
  // --resume: a download from nothing against one continued from half.
  const bool resume = argc > 2 && std::string_view(argv[2]) == "--resume";
  const std::uint64_t size = mib << 20;
  test::TempDir dir;
  const auto package_file = dir.path() / "Tarvix.tar.gz";
  write_package(package_file, size);
  const auto key = test::make_minisign_key(dir.path(), "bench");
  const std::string signature = test::sign_file(key, package_file, "version:0.2.0");

  // Range answered (206 with the rest) for --resume.
  const test::HttpsServer server(nlohmann::json{{"/Tarvix.tar.gz",
                                                 {{"status", 200},
                                                  {"body_file", package_file.string()},
                                                  {"ranges", "honour"},
                                                  {"headers", {{"ETag", "\"bench\""}}}}}});
  if (!server.started()) {
    std::cerr << "the test server did not start\n";
    return 1;
  }
  const std::string url = server.url("/Tarvix.tar.gz");
  update::Offer offer{.running_version = "0.1.0",
                      .version = "0.2.0",
                      .notes = {},
                      .pub_date = {},
                      .download_url = *base::Url::parse(url),
                      .signature = test::base64_of(signature),
                      .target = "linux-x86_64",
                      .manifest = {},
                      .bundle_path = dir.path(),
                      .request = {},
                      .pubkey = key.pubkey_base64(),
                      .signed_version = update::SignedVersion::optional};
  offer.request.ca_file = server.cert_file();

  if (shell_only) {
    const auto start = Clock::now();
    const auto downloaded = update::download(offer, {}, dir.path());
    if (!downloaded || downloaded->size() != size) {
      std::cerr << "download failed\n";
      return 1;
    }
    std::printf("download + Verify into a file  %.3f s\n", seconds_since(start));
    std::printf("peak resident (VmHWM)          %.1f MiB for a %llu MiB package\n",
                static_cast<double>(peak_resident()) / (1 << 20),
                static_cast<unsigned long long>(mib));
    return 0;
  }

  if (resume) {
    // A download from nothing and one that continues from half the package
    // kept (the rest asked for with Range, the whole file hashed after the
    // transfer), alternating, best of 3 each.
    const auto folder = dir.path() / "update";
    std::filesystem::create_directories(folder);
    double whole_seconds = 1e9, resumed_seconds = 1e9, whole_after = 1e9, resumed_after = 1e9;
    std::uint64_t resumed_bytes = 0;
    for (int round = 0; round < 3; ++round) {
      for (const bool from_half : {false, true}) {
        if (from_half) {
          std::ifstream in(package_file, std::ios::binary);
          std::string half(size / 2, '\0');
          in.read(half.data(), static_cast<std::streamsize>(half.size()));
          test::write_file(update::partial_package_path(folder), half);
          const update::ResumeRecord record{.url = url,
                                            .version = offer.version,
                                            .signature = offer.signature,
                                            .validator = "\"bench\"",
                                            .total = size};
          if (!update::write_record(folder, record)) return 1;
        }
        std::uint64_t received = 0;
        Clock::time_point transfer_end;
        const auto start = Clock::now();
        const auto downloaded =
            update::download(offer,
                             {.on_chunk = [&](std::size_t n, auto) { received += n; },
                              .on_complete = [&] { transfer_end = Clock::now(); }},
                             folder);
        const double took = seconds_since(start);
        const double after = seconds_since(transfer_end);
        if (!downloaded || downloaded->size() != size) {
          std::cerr << "download failed\n";
          return 1;
        }
        if (from_half) {
          resumed_seconds = std::min(resumed_seconds, took);
          resumed_after = std::min(resumed_after, after);
          resumed_bytes = received;
        } else {
          whole_seconds = std::min(whole_seconds, took);
          whole_after = std::min(whole_after, after);
        }
      }
    }
    std::printf("package                        %llu MiB\n", static_cast<unsigned long long>(mib));
    std::printf("download + Verify from nothing %.3f s (Verify after the transfer %.3f s)\n",
                whole_seconds, whole_after);
    std::printf(
        "download + Verify from half    %.3f s (Verify after the transfer %.3f s), "
        "%llu bytes transferred\n",
        resumed_seconds, resumed_after, static_cast<unsigned long long>(resumed_bytes));
    std::printf("from half / from nothing       %.3f\n", resumed_seconds / whole_seconds);
    return 0;
  }

  // The shell's download (into a file in the same temporary folder, ending
  // with Verify) and the plain one (into one buffer) alternate, one package
  // alive at a time; the best of k_rounds each, as the machine may be shared
  // with other work. The last package is kept.
  constexpr int k_rounds = 3;
  double plain_seconds = 1e9, file_seconds = 1e9, download_seconds = 1e9,
         after_transfer_seconds = 1e9;
  update::PackageFile package;
  double plain_cpu = 1e9, download_cpu = 1e9;
  for (int round = 0; round < k_rounds; ++round) {
    package = update::PackageFile();  // removes the file
    auto start = Clock::now();
    double cpu_start = cpu_seconds();
    const std::size_t plain_size = plain_download(url, server.cert_file()).size();
    plain_seconds = std::min(plain_seconds, seconds_since(start));
    plain_cpu = std::min(plain_cpu, cpu_seconds() - cpu_start);
    if (plain_size != size) {
      std::cerr << "plain download failed\n";
      return 1;
    }

    start = Clock::now();
    if (plain_download_to_file(url, server.cert_file(), dir.path() / "plain.bin") != size) {
      std::cerr << "plain download into a file failed\n";
      return 1;
    }
    file_seconds = std::min(file_seconds, seconds_since(start));

    Clock::time_point transfer_end;
    start = Clock::now();
    cpu_start = cpu_seconds();
    auto downloaded = update::download(
        offer, {.on_chunk = {}, .on_complete = [&] { transfer_end = Clock::now(); }}, dir.path());
    download_seconds = std::min(download_seconds, seconds_since(start));
    download_cpu = std::min(download_cpu, cpu_seconds() - cpu_start);
    after_transfer_seconds = std::min(after_transfer_seconds, seconds_since(transfer_end));
    if (!downloaded || downloaded->size() != size) {
      std::cerr << "download failed: " << (downloaded ? "short" : downloaded.error().message())
                << '\n';
      return 1;
    }
    package = std::move(*downloaded);
  }
  const std::uint64_t peak = peak_resident();

  // Verify on the kept file and minisign -V alternate, best of k_rounds each.
  double verify_seconds = 1e9, minisign_seconds = 1e9;
  for (int round = 0; round < k_rounds; ++round) {
    auto start = Clock::now();
    const auto verified = update::verify(offer, package);
    verify_seconds = std::min(verify_seconds, seconds_since(start));
    if (!verified) {
      std::cerr << "verify failed\n";
      return 1;
    }
    start = Clock::now();
    const int status = test::run(
        {"minisign", "-V", "-q", "-p", key.public_file.string(), "-m", package_file.string()});
    minisign_seconds = std::min(minisign_seconds, seconds_since(start));
    if (status != 0) {
      std::cerr << "minisign -V failed\n";
      return 1;
    }
  }

  const double budget = 1.1 * static_cast<double>(size) + 32.0 * (1 << 20);
  // The shell keeps the package in a file, so its peer is the plain download
  // into a file; the one into memory is printed for reference.
  const double ratio = download_seconds / file_seconds;
  std::printf("package                        %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("plain libcurl download         %.3f s (best of 3)\n", plain_seconds);
  std::printf("plain libcurl download, file   %.3f s (best of 3)\n", file_seconds);
  std::printf("download + Verify (to a file)  %.3f s (best of 3)\n", download_seconds);
  std::printf("download + Verify / plain file %.3f (target <= 1.1)\n", ratio);
  std::printf("download + Verify / plain mem  %.3f (reference)\n",
              download_seconds / plain_seconds);
  std::printf("CPU of this process            plain %.3f s, download + Verify %.3f s\n", plain_cpu,
              download_cpu);
  std::printf("Verify after the transfer      %.3f ms (best of 3)\n", after_transfer_seconds * 1e3);
  std::printf("Verify (package file)          %.3f s (best of 3)\n", verify_seconds);
  std::printf("minisign -V                    %.3f s (best of 3)\n", minisign_seconds);
  std::printf("Verify / minisign -V           %.3f (reference)\n",
              verify_seconds / minisign_seconds);
  std::printf("peak resident (VmHWM)          %.1f MiB = %.3f x package (budget %.1f MiB)\n",
              static_cast<double>(peak) / (1 << 20),
              static_cast<double>(peak) / static_cast<double>(size), budget / (1 << 20));
  const bool ok = ratio <= 1.1 && static_cast<double>(peak) <= budget;
  std::printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
  return ok ? 0 : 1;
}
