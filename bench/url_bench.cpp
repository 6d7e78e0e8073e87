// Parses and serializes every URL of a list (one per line), as bench/url_node.mjs
// does with Node's URL class, and prints the best time per URL over a few rounds.
//   url_bench [FILE] [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : TARVIX_TESTDATA_DIR "/url/bench-urls-kasztp.txt";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "url_bench: cannot open %s\n", path.c_str());
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Split on "\n" and drop empty lines, as the Node script does.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.emplace_back(text.data() + start, end - start);
    start = end + 1;
  }

  std::size_t valid = 0;
  std::size_t href_bytes = 0;
  double best_ns = 1e300;
  for (int round = 0; round < rounds + 2; ++round) {  // two warm-up rounds
    std::size_t round_valid = 0, round_bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::string_view line : lines) {
      auto url = tarvix::base::Url::parse(line);
      if (!url) continue;
      ++round_valid;
      round_bytes += url->href().size();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double ns = std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(lines.size());
    if (round >= 2) best_ns = std::min(best_ns, ns);
    valid = round_valid;
    href_bytes = round_bytes;
  }
  std::printf("tarvix url: %zu urls, %zu valid, %zu href bytes, %.1f ns/url (best of %d rounds)\n", lines.size(),
              valid, href_bytes, best_ns, rounds);
  return 0;
}
