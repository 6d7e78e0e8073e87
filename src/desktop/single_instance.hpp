// The single-instance hand-off: one running copy of the shell per user.
//
// A launch first tries to reach a running copy over a Unix-domain socket
// named after the application's identifier. When one answers, the launch
// sends it its working directory and arguments and ends at once with status
// 0; the running copy brings its main window forward (and, on Linux, turns the
// sign-in links among the arguments into deep links). When nobody answers, the
// launch claims the socket and listens for the launches after it.
//
// The message, client to server, one per connection, ended by the end of the
// stream (no length, no terminator, no reply):
//
//   working directory (UTF-8) | 0x00 0x00 | argument 0 | 0x00 | argument 1 | ...
//
// Texts that are not valid UTF-8 are sent with U+FFFD in place of each bad
// sequence; a message that is not valid UTF-8 is dropped by the server.
//
// The hand-off carries sign-in links with their tokens, so it never reaches
// another user: the socket lives in the user's private runtime directory
// ($XDG_RUNTIME_DIR; the shared /tmp only without one, and always on macOS),
// is usable by its owner only, and each side checks the other's user. A path
// that belongs to someone else is left alone: neither used nor deleted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sys.hpp"
#include "shell/shell.hpp"

namespace tarvix::desktop {

// The diagnostics, word for word, each followed by the error's text.
inline constexpr std::string_view k_notify_failed =
    "single_instance failed to notify - launching normally: ";
inline constexpr std::string_view k_listen_failed =
    "single_instance failed to listen to other processes - launching normally: ";
inline constexpr std::string_view k_notified_failed = "single_instance failed to be notified: ";

// The socket's name: the identifier with "." and "-" as "_", then this.
// On Linux the program users start is a small launcher that hands a later
// launch over, or else starts the shell lying beside it.
inline constexpr std::string_view k_launcher_program = "tarvix-desktop";
inline constexpr std::string_view k_shell_program = "tarvix-desktop-app";

inline constexpr std::string_view k_socket_suffix = "_si.sock";
// The folder shared by every user, used when the user has no runtime directory.
inline constexpr std::string_view k_shared_socket_dir = "/tmp";
// The two zero bytes between the working directory and the arguments.
inline constexpr std::string_view k_separator{"\0\0", 2};
// The client writes the message through a buffer of this size.
inline constexpr std::size_t k_write_buffer_bytes = 8192;

// Environment seam for the socket's folder.
struct SocketEnvironment {
  std::optional<std::string> xdg_runtime_dir;
  // On macOS the runtime directory is not looked at: the socket is in /tmp.
  static SocketEnvironment from_process();
};

// $XDG_RUNTIME_DIR/<name> when that is an absolute path, else /tmp/<name>,
// where <name> is the identifier with every "." and "-" replaced by "_",
// followed by "_si.sock": com.tarvix.desktop gives com_tarvix_desktop_si.sock.
std::string instance_socket_path(std::string_view identifier, const SocketEnvironment& env);

// What a later launch hands over.
struct SecondLaunch {
  std::string working_directory;
  std::vector<std::string> arguments;  // program name first
  bool operator==(const SecondLaunch&) const = default;
};

// The process's working directory for the message; empty when unknown.
std::string working_directory();
// The message for a launch; invalid UTF-8 becomes U+FFFD.
std::string compose_message(std::string_view working_directory,
                            std::span<const std::string> arguments);
// Splits at the first pair of zero bytes (none: both parts empty), then the
// arguments at every zero byte: an empty argument text is one empty argument,
// neighbouring zero bytes give empty arguments. Not UTF-8: an error.
Result<SecondLaunch> split_message(std::string_view message);

// How long a client may take to connect and to write; a running copy that
// takes longer is treated as one that cannot be reached.
inline constexpr std::chrono::milliseconds k_client_timeout{5000};

// The client half: checks that the path is a socket of this user, connects,
// checks that the listener is this user's, and writes the message through
// the 8 KiB buffer. The error's code tells a path nobody holds (ENOENT) or a
// file left by a copy that is gone (ECONNREFUSED) from everything else.
Result<void> notify_running_instance(const std::string& socket_path, std::string_view message,
                                     std::chrono::milliseconds timeout = k_client_timeout);
// Nobody holds the path: it may be claimed.
bool is_unclaimed(const Error& notify_error);

// After its message, a client stays until the running copy hangs up, at most
// this long: the running copy looks at the launch while it is still there.
inline constexpr std::chrono::milliseconds k_client_linger{1000};

// The token with which the desktop lets a launch bring a window forward, from
// a process environment (NAME=value entries, each ended by a zero byte): the
// Wayland activation token (XDG_ACTIVATION_TOKEN), else the X11 startup
// notification id (DESKTOP_STARTUP_ID). Only printable ASCII of at most
// k_max_activation_token_bytes counts; anything else is no token.
inline constexpr std::size_t k_max_activation_token_bytes = 1024;
std::optional<std::string> find_activation_token(std::string_view environment);
// The token in the environment of a running process of this user, if it has
// one and the system shows it (Linux: /proc/PID/environ).
std::optional<std::string> activation_token_of(pid_t process);

// The running copy's claim on the path: a listening socket usable by this
// user only, and a way to wake its listener. Releasing it wakes the listener
// and deletes the file, if the file is still the one this claim made; errors
// are ignored.
class InstanceSocket {
 public:
  // Deletes whatever is at the path (the caller found it unclaimed), then
  // binds and listens there.
  static Result<std::shared_ptr<InstanceSocket>> claim(const std::string& path);
  ~InstanceSocket();
  InstanceSocket(const InstanceSocket&) = delete;
  InstanceSocket& operator=(const InstanceSocket&) = delete;

  const std::string& path() const { return m_path; }
  int listening_fd() const { return m_listening.get(); }
  // Readable once the claim is released.
  int wake_fd() const { return m_wake_read.get(); }
  // Once; any thread.
  void release();

 private:
  InstanceSocket() = default;

  std::string m_path;
  base::sys::Fd m_listening;
  base::sys::Fd m_wake_read;
  base::sys::Fd m_wake_write;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  std::once_flag m_released;
};

// Bounds on what one client may cost the listener.
struct ListenerLimits {
  // Arguments take at most a few MiB (ARG_MAX), three times that after U+FFFD.
  std::size_t max_message_bytes = 8 * 1024 * 1024;
  // The whole message, from accept to the end of the stream. A real launch
  // writes at once; a client that dawdles is dropped then.
  std::chrono::milliseconds read_timeout{2000};
  // Clients read side by side; a newcomer beyond this many takes the place
  // of the oldest, so idle clients cannot keep a real launch out.
  std::size_t max_connections = 32;
};

// The program's handler of a later launch; it runs on the listener's thread.
using SecondLaunchHandler =
    std::function<void(const shell::App& app, const std::vector<std::string>& arguments,
                       const std::string& working_directory)>;

// The server half: every client side by side, until the claim is released.
// Connections of other users, over-size, slow or non-UTF-8 messages are
// dropped with a debug diagnostic; the listener goes on.
void listen_for_instances(const InstanceSocket& socket, const shell::App& app,
                          const SecondLaunchHandler& on_second_launch,
                          const ListenerLimits& limits = {});

enum class HandOff {
  // Another copy runs and has been told: this process ends with status 0.
  notified_running_copy,
  // Nobody held the path; this copy holds it now.
  became_running_copy,
  // The path cannot be used (another user's file, a failed bind, ...): this
  // copy runs beside any other, neither claiming nor listening.
  running_alongside,
};

struct StartUp {
  HandOff hand_off = HandOff::running_alongside;
  std::shared_ptr<InstanceSocket> socket;  // when it became the running copy
};

// The start-up decision: notify a running copy, else claim the path when
// nobody holds it, else run alongside. Failures are written as diagnostics.
StartUp hand_off_or_claim(const std::string& socket_path, std::string_view message);

// The facility, registered first. Before the display is opened it hands a
// later launch over (and ends the process) or claims the path; its set-up
// starts the listener on the application's runtime; its release deletes the
// socket file.
class SingleInstance final : public shell::Facility {
 public:
  explicit SingleInstance(SecondLaunchHandler on_second_launch,
                          SocketEnvironment env = SocketEnvironment::from_process(),
                          ListenerLimits limits = {})
      : m_on_second_launch(std::move(on_second_launch)), m_env(std::move(env)), m_limits(limits) {}

  Result<void> before_display(const shell::AppInfo& info) override;
  Result<void> setup(shell::App& app) override;
  void release(shell::App& app) override;

  HandOff hand_off() const { return m_hand_off; }
  const std::string& socket_path() const { return m_path; }

 private:
  SecondLaunchHandler m_on_second_launch;
  SocketEnvironment m_env;
  ListenerLimits m_limits;
  std::string m_path;
  HandOff m_hand_off = HandOff::running_alongside;
  std::shared_ptr<InstanceSocket> m_socket;
};

}  // namespace tarvix::desktop
