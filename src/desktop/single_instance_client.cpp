// The client half of the hand-off, on base alone: where the socket is, the
// message's bytes, and sending them. The launcher links nothing else, and the
// message reader can be fuzzed on its own.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/utf8.hpp"
#include "desktop/single_instance.hpp"

namespace tarvix::desktop {

namespace sys = base::sys;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The same user, and a socket: anything else at the path is somebody else's.
Result<void> check_is_own_socket(const struct stat& info) {
  if (!S_ISSOCK(info.st_mode)) return base::fail("the socket path is not a socket");
  if (info.st_uid != ::getuid())
    return base::fail("the socket path belongs to another user (uid " +
                      std::to_string(info.st_uid) + ")");
  return {};
}

}  // namespace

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

std::string working_directory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string() : path.string();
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

// ---- the client

Result<void> notify_running_instance(const std::string& socket_path, std::string_view message,
                                     std::chrono::milliseconds timeout) {
  // A file of another user (or not a socket) is not looked into: nothing is
  // sent to it and, since the error is of no unclaimed kind, it is not deleted.
  if (auto info = sys::lstat(socket_path)) {
    TRY(check_is_own_socket(*info));
  } else if (info.error().code() != ENOENT) {
    return std::unexpected(info.error());
  }
  sys::Fd socket = TRY(sys::unix_stream_socket());
  TRY(sys::set_send_timeout(socket.get(), timeout));
  TRY(sys::connect_unix(socket.get(), socket_path));
  // The path may have changed hands since it was looked at.
  uid_t listener = TRY(sys::peer_uid(socket.get()));
  if (listener != ::getuid())
    return base::fail("the running copy belongs to another user (uid " + std::to_string(listener) +
                      ")");
  for (std::size_t at = 0; at < message.size(); at += k_write_buffer_bytes)
    TRY(sys::send_all(socket.get(), bytes_of(message.substr(at, k_write_buffer_bytes))));
  TRY(sys::shutdown_write(socket.get()));
  // The message is out: whatever happens from here, the running copy has it.
  // Staying until it hangs up lets it read this launch's activation token.
  struct pollfd hang_up = {.fd = socket.get(), .events = POLLIN, .revents = 0};
  const auto until = std::chrono::steady_clock::now() + k_client_linger;
  for (auto left = k_client_linger; left.count() > 0;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(
           until - std::chrono::steady_clock::now())) {
    auto ready = sys::poll(std::span(&hang_up, 1), left);
    if (!ready || *ready == 0) break;
    std::uint8_t byte = 0;
    auto n = sys::read(socket.get(), std::span(&byte, 1));
    if (!n || *n == 0) break;
  }
  (void)socket.close();
  return {};
}

bool is_unclaimed(const Error& notify_error) {
  return notify_error.code() == ENOENT || notify_error.code() == ECONNREFUSED;
}

// ---- the launch's activation token

std::optional<std::string> find_activation_token(std::string_view environment) {
  constexpr std::string_view names[] = {"XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID="};
  for (std::string_view name : names) {
    for (std::string_view rest = environment; !rest.empty();) {
      const std::size_t end = std::min(rest.find('\0'), rest.size());
      std::string_view entry = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (!entry.starts_with(name)) continue;
      std::string_view value = entry.substr(name.size());
      const bool usable = !value.empty() && value.size() <= k_max_activation_token_bytes &&
                          std::ranges::all_of(value, [](char c) { return c > 0x20 && c < 0x7f; });
      if (usable) return std::string(value);
      break;  // the first of a name counts, as getenv would have it
    }
  }
  return std::nullopt;
}

}  // namespace tarvix::desktop
