// tarvix-release: the maker's check of a release before publishing it, with
// the shell's own manifest reader, offer making and Verify.
//
//   tarvix-release check MANIFEST.json [--running-version V]
//   tarvix-release verify (--pubkey BASE64 | --pubkey-file FILE.pub)
//                         (--signature BASE64 | --signature-file FILE.minisig)
//                         --version V [--require-signed-version] PACKAGE
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/base64.hpp"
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

Result<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::from_errno("open " + path, errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(Error::from_errno("read " + path, errno));
  return bytes;
}

std::string base64_of(const std::string& bytes) {
  return base::encode_base64({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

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
  auto json = TRY(update::decode_json_body(body));
  const auto manifest = TRY(update::read_manifest(json));
  update::Updater updater;
  updater.running = running;
  updater.build = update::this_build();
  const auto offer = TRY(update::make_offer(manifest, std::move(json), updater));
  if (!offer) return std::string("no update");
  const nlohmann::ordered_json out = {
      {"version", offer->version},         {"notes", optional_text(offer->notes)},
      {"pub_date", optional_text(offer->pub_date)}, {"url", offer->download_url.href()},
      {"signature", offer->signature},     {"target", offer->target},
  };
  return out.dump(2);
}

Result<std::string> run_verify(const Args& args) {
  const auto text_or_file = [&](const std::string& text_option,
                                const std::string& file_option) -> Result<std::string> {
    if (const auto it = args.values.find(text_option); it != args.values.end()) return it->second;
    return base64_of(TRY(read_whole(args.values.at(file_option))));
  };
  const std::string pubkey = TRY(text_or_file("--pubkey", "--pubkey-file"));
  const std::string signature = TRY(text_or_file("--signature", "--signature-file"));
  // The shell compares against the offer's canonical version text.
  std::string version = args.values.at("--version");
  std::string_view stripped = version;
  while (stripped.starts_with('v')) stripped.remove_prefix(1);
  if (const auto parsed = base::Version::parse(stripped)) version = parsed->to_string();

  const auto package = TRY(read_whole(args.positional.at(0)));
  const bool required = !args.switches.empty();
  TRY(update::verify(
      update::SignatureCheck{pubkey, signature, version,
                             required ? update::SignedVersion::required
                                      : update::SignedVersion::optional},
      {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()}));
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
