// Per-user directories after the XDG Base Directory rules: $XDG_CONFIG_HOME
// and $XDG_CACHE_HOME when set to an absolute path, else ~/.config and
// ~/.cache; joined with the application's identifier.
#include <cstdlib>

#include "shell/shell.hpp"

namespace tarvix::shell {

namespace {
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool usable(const std::optional<std::string>& path) {
  return path && !path->empty() && path->front() == '/';
}
}  // namespace

DirEnvironment DirEnvironment::from_process() {
  return {.xdg_config_home = env("XDG_CONFIG_HOME"),
          .xdg_cache_home = env("XDG_CACHE_HOME"),
          .home = env("HOME")};
}

Result<std::filesystem::path> user_dir(DirKind kind, std::string_view identifier,
                                       const DirEnvironment& env) {
  const auto& xdg = kind == DirKind::config ? env.xdg_config_home : env.xdg_cache_home;
  if (usable(xdg)) return std::filesystem::path(*xdg) / identifier;
  if (!usable(env.home)) return base::fail("no home directory (HOME is not set)");
  const char* fallback = kind == DirKind::config ? ".config" : ".cache";
  return std::filesystem::path(*env.home) / fallback / identifier;
}

}  // namespace tarvix::shell
