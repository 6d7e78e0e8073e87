// The pure half of the hand-off: where the socket is, and the message's bytes.
// Free of the shell's runtime so the message reader can be fuzzed on its own.
#include "base/utf8.hpp"
#include "desktop/single_instance.hpp"

namespace tarvix::desktop {

std::string instance_socket_path(std::string_view identifier, const SocketEnvironment& env) {
  std::string name(identifier);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  name += k_socket_suffix;
  // A relative value is ignored, as the XDG base directory rules say.
  const auto& runtime = env.xdg_runtime_dir;
  std::string dir = runtime && !runtime->empty() && runtime->front() == '/'
                        ? *runtime
                        : std::string(k_shared_socket_dir);
  if (dir.back() != '/') dir += '/';
  return dir + name;
}

std::string compose_message(std::string_view working_directory,
                            std::span<const std::string> arguments) {
  std::string message = base::utf8_with_replacement(working_directory);
  message += k_separator;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) message += '\0';
    message += base::utf8_with_replacement(arguments[i]);
  }
  return message;
}

Result<SecondLaunch> split_message(std::string_view message) {
  if (!base::is_valid_utf8(message)) return base::fail("the message is not valid UTF-8");
  SecondLaunch launch;
  std::string_view arguments;
  if (auto separator = message.find(k_separator); separator != std::string_view::npos) {
    launch.working_directory = message.substr(0, separator);
    arguments = message.substr(separator + k_separator.size());
  }
  while (true) {
    auto zero = arguments.find('\0');
    launch.arguments.emplace_back(arguments.substr(0, zero));
    if (zero == std::string_view::npos) break;
    arguments.remove_prefix(zero + 1);
  }
  return launch;
}

}  // namespace tarvix::desktop
