/*
 * Probes the sandbox programs in table order and gathers every failure into one error, so that a
 * single start names all there is to install.
 */
#include "shell/web_sandbox.hpp"

#include <string>

namespace tarvix::shell {

Result<void> check_web_sandbox(const std::function<bool(std::string_view path)>& runnable) {
  std::string paths;
  std::string packages;
  for (const SandboxProgram& program : k_sandbox_programs) {
    if (runnable(program.path)) continue;
    if (!paths.empty()) {
      paths += " and ";
      packages += ' ';
    }
    // With both missing, paths reads "/usr/bin/bwrap (bubblewrap) and /usr/bin/xdg-dbus-proxy
    // (xdg-dbus-proxy)".
    paths.append(program.path).append(" (").append(program.package).append(")");
    packages += program.package;
  }
  if (paths.empty()) return {};
  return base::fail(std::string(k_sandbox_needs) + paths + std::string(k_sandbox_missing) +
                    packages);
}

}  // namespace tarvix::shell
