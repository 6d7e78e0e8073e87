// A stand-in for pkexec in the install tests: installed set-user-ID root on
// PATH, it notes its arguments in "elevated.log" beside itself and runs them
// as root, as pkexec does after the user has authenticated.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::ofstream log(self.parent_path() / "elevated.log", std::ios::app);
  for (int i = 1; i < argc; ++i) log << argv[i] << (i + 1 < argc ? " " : "\n");
  log.close();
  if (setgid(0) != 0 || setuid(0) != 0) return 127;
  execv(argv[1], argv + 1);
  return 127;
}
