// libFuzzer target for unpacking an update package: the input is a tar stream
// (gzipped here, as packages are, so the fuzzer works on the archive and not
// on the compression). Whatever it holds, unpacking ends and never writes
// outside the folder it was given (links may point out; nothing is written
// through them).
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "install/bundle.hpp"

namespace {

std::vector<std::uint8_t> gzip(const std::uint8_t* data, std::size_t size) {
  z_stream stream{};
  // 15 window bits + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    std::abort();
  std::vector<std::uint8_t> out(deflateBound(&stream, size) + 64);
  stream.next_in = const_cast<std::uint8_t*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

const std::filesystem::path& scratch() {
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvix-unpack-fuzz-XXXXXX");
    if (!::mkdtemp(pattern.data())) std::abort();
    return std::filesystem::canonical(pattern);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const fs::path into = scratch() / "into";
  std::error_code error;
  fs::remove_all(scratch(), error);
  fs::create_directories(into);

  const auto package = gzip(data, size);
  // A small bound, so that size bombs are refused quickly.
  (void)tarvix::install::unpack(package, into, 1 << 20);

  // Nothing beside the folder it was given.
  for (const auto& entry : fs::directory_iterator(scratch())) {
    if (entry.path() != into) {
      std::fprintf(stderr, "written outside: %s\n", entry.path().c_str());
      std::abort();
    }
  }
  return 0;
}
