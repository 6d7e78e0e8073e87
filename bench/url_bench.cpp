// Parses and serializes every URL of a list (one per line), as bench/url_node.mjs
// does with Node's URL class, and prints the best time per URL over a few rounds.
//   url_bench [FILE] [ROUNDS]
//
// With --long-hosts, parses URLs whose host is 64 Ki, 256 Ki and 1 Mi labels of
// "\u00FC" (3 bytes per label with its dot) and prints the time per host byte
// for each, which stays flat when domain to ASCII is linear in the labels.
//   url_bench --long-hosts [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"

namespace {

// Hosts of `labels` labels: all "\u00FC", or with "1a" last, which breaks the
// Bidi Rule, found only in the last chunk, after which domain to ASCII asks of
// every chunk whether it holds an RTL label as well (its slowest path).
std::string long_host(std::size_t labels, bool bidi_rule_breaking_last) {
  std::string host = "\u00FC";
  host.reserve(labels * 3);
  for (std::size_t i = 2; i < labels; ++i) host += ".\u00FC";
  host += bidi_rule_breaking_last ? ".1a" : ".\u00FC";
  return host;
}

int long_hosts(int rounds) {
  const std::size_t counts[] = {std::size_t{64} << 10, std::size_t{256} << 10,
                                std::size_t{1} << 20};
  for (bool bidi_rule_breaking_last : {false, true}) {
    double first_ns_per_byte = 0, last_ns_per_byte = 0;
    for (std::size_t labels : counts) {
      const std::string host = long_host(labels, bidi_rule_breaking_last);
      const std::string url = "https://" + host + "/";
      double best = 1e300;
      for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        auto parsed = tarvix::base::Url::parse(url);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!parsed ||
            parsed->hostname().size() != labels * 8 - (bidi_rule_breaking_last ? 6 : 1)) {
          std::fprintf(stderr, "url_bench: the host of %zu labels did not parse as expected\n",
                       labels);
          return 1;
        }
        best = std::min(best, seconds);
      }
      const double ns_per_byte = best * 1e9 / static_cast<double>(host.size());
      if (first_ns_per_byte == 0) first_ns_per_byte = ns_per_byte;
      last_ns_per_byte = ns_per_byte;
      std::printf(
          "tarvix url: host of %7zu labels %-14s (%7zu bytes): %7.1f ms, %5.1f ns/byte (best of "
          "%d)\n",
          labels, bidi_rule_breaking_last ? "\u00FC, \"1a\" last" : "\u00FC", host.size(),
          best * 1e3, ns_per_byte, rounds);
    }
    std::printf("tarvix url: ns/byte at 1 Mi labels / at 64 Ki labels: %.2f\n",
                last_ns_per_byte / first_ns_per_byte);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--long-hosts")
    return long_hosts(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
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
    const double ns = std::chrono::duration<double, std::nano>(elapsed).count() /
                      static_cast<double>(lines.size());
    if (round >= 2) best_ns = std::min(best_ns, ns);
    valid = round_valid;
    href_bytes = round_bytes;
  }
  std::printf("tarvix url: %zu urls, %zu valid, %zu href bytes, %.1f ns/url (best of %d rounds)\n",
              lines.size(), valid, href_bytes, best_ns, rounds);
  return 0;
}
