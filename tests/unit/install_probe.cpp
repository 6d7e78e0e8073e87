// install_probe BUNDLE PACKAGE [--stop-at STEP] [--no-exchange]
//
// Replaces BUNDLE with the package file as the shell does (TMPDIR, HOME and
// PATH as given), for tests that need another process: one running as
// another user, or one killed half-way. Prints "installed" or the error text
// on standard output. --stop-at unpacked|swapped|moved_aside prints
// "stopped" there and waits to be killed; --no-exchange makes the atomic
// exchange fail as on a file system without it. The bundle is taken for an
// installed 0.1.0 and the package for release 0.2.0, as the tests mark them.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "install/bundle.hpp"
#include "install/install.hpp"

using namespace tarvix;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: install_probe BUNDLE PACKAGE [--stop-at STEP] [--no-exchange]\n");
    return 2;
  }
  std::string stop_at;
  auto seams = install::ReplaceSeams::system();
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stop-at") == 0 && i + 1 < argc) {
      stop_at = argv[++i];
    } else if (std::strcmp(argv[i], "--no-exchange") == 0) {
      seams.exchange = [](const auto&, const auto&) -> Result<void> {
        return std::unexpected(Error::from_errno("renameat2", EINVAL));
      };
    }
  }
  seams.reached = [&](install::Step step) {
    static constexpr const char* k_names[] = {"unpacked", "swapped", "moved_aside", "elevating"};
    if (stop_at != k_names[static_cast<int>(step)]) return;
    std::printf("stopped\n");
    std::fflush(stdout);
    while (true) pause();
  };
  const auto package = install::PackageFile::open(argv[2]);
  if (!package) {
    std::printf("%s\n", package.error().message().c_str());
    return 1;
  }
  const install::Versions versions{*base::Version::parse("0.1.0"), *base::Version::parse("0.2.0")};
  const auto replaced = install::replace_bundle(argv[1], *package, versions, seams);
  std::printf("%s\n", replaced ? "installed" : replaced.error().message().c_str());
  return replaced ? 0 : 1;
}
