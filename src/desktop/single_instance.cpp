// The socket half of the hand-off: the client, the claim and the listener.
#include "desktop/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "shell/runtime.hpp"

namespace tarvix::desktop {

namespace sys = base::sys;
using base::log::Level;

namespace {

void note(Level level, std::string_view prefix, const Error& error) {
  base::log::write(level, std::string(prefix) + error.message());
}

}  // namespace

// ---- the claim

Result<std::shared_ptr<InstanceSocket>> InstanceSocket::claim(const std::string& path) {
  std::shared_ptr<InstanceSocket> claimed(new InstanceSocket());
  claimed->m_path = path;
  (void)sys::unlink(path);
  claimed->m_listening = TRY(sys::unix_stream_socket());
  // Accepting never blocks: the listener waits in poll, where a release wakes it.
  TRY(sys::set_nonblocking(claimed->m_listening.get()));
  // The socket file is made with the process's umask: owner only. Nothing
  // else makes files at this point of start-up.
  mode_t before = ::umask(077);
  auto bound = sys::bind_unix(claimed->m_listening.get(), path);
  ::umask(before);
  TRY(bound);
  auto made = sys::lstat(path);
  if (made) {
    claimed->m_device = made->st_dev;
    claimed->m_inode = made->st_ino;
  }
  if (auto listening = sys::listen(claimed->m_listening.get(), SOMAXCONN); !listening) {
    (void)sys::unlink(path);
    return std::unexpected(listening.error());
  }
  auto [wake_read, wake_write] = TRY(sys::pipe());
  claimed->m_wake_read = std::move(wake_read);
  claimed->m_wake_write = std::move(wake_write);
  return claimed;
}

InstanceSocket::~InstanceSocket() = default;

void InstanceSocket::release() {
  std::call_once(m_released, [this] {
    const std::uint8_t wake = 1;
    (void)sys::write_all(m_wake_write.get(), std::span(&wake, 1));
    // Another copy may have taken the path over since: only our own file goes.
    auto info = sys::lstat(m_path);
    if (info && info->st_dev == m_device && info->st_ino == m_inode) (void)sys::unlink(m_path);
  });
}

// ---- the listener

namespace {

constexpr std::chrono::milliseconds k_forever{-1};
constexpr std::chrono::milliseconds k_pause_after_failure{100};

// A short pause; true when the claim was released meanwhile.
bool pause(int wake_fd) {
  struct pollfd wake = {.fd = wake_fd, .events = POLLIN, .revents = 0};
  auto woken = sys::poll(std::span(&wake, 1), k_pause_after_failure);
  return woken && *woken > 0;
}

// One client being read: what it sent so far, and until when it may send.
struct Connection {
  sys::Fd fd;
  std::chrono::steady_clock::time_point deadline;
  std::string message;
};

enum class Read { more, ended, failed };

// Reads what the client has sent; `ended` once it shut its sending half.
Read read_available(Connection& connection, const ListenerLimits& limits) {
  std::uint8_t buffer[16384];
  while (true) {
    auto n = sys::read(connection.fd.get(), buffer);
    if (!n && n.error().code() == EAGAIN) return Read::more;
    if (!n) {
      note(Level::debug, k_notified_failed, n.error());
      return Read::failed;
    }
    if (*n == 0) return Read::ended;
    if (*n > limits.max_message_bytes - connection.message.size()) {
      note(Level::debug, k_notified_failed,
           Error::from_string("the message is longer than " +
                              std::to_string(limits.max_message_bytes) + " bytes"));
      return Read::failed;
    }
    connection.message.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// A whole message from a launch that still waits for the hang-up.
void hand_over(const Connection& connection, const shell::App& app,
               const SecondLaunchHandler& on_second_launch) {
  auto launch = split_message(connection.message);
  if (!launch) {
    note(Level::debug, k_notified_failed, launch.error());
    return;
  }
  // The launch is still there (it waits for the hang-up): the token the
  // desktop gave it lets our window come forward in its place.
  if (auto pid = sys::peer_pid(connection.fd.get()); pid && *pid > 0) {
    if (auto token = activation_token_of(*pid)) app.use_activation_token(std::move(*token));
  }
  on_second_launch(app, launch->arguments, launch->working_directory);
}

// A new client of this user, readable without blocking; none otherwise.
std::optional<Connection> accept_client(int listening, const ListenerLimits& limits,
                                        bool& pause_needed) {
  auto connection = sys::accept(listening);
  if (!connection) {
    // EAGAIN: the client went away before it was accepted, or none is left.
    if (connection.error().code() != EAGAIN) {
      note(Level::debug, k_notified_failed, connection.error());
      // Out of descriptors, say: give it a moment rather than spin.
      pause_needed = connection.error().code() != ECONNABORTED;
    }
    return std::nullopt;
  }
  auto peer = sys::peer_uid(connection->get());
  if (!peer) {
    note(Level::debug, k_notified_failed, peer.error());
    return std::nullopt;
  }
  if (*peer != ::getuid()) {
    note(Level::debug, k_notified_failed,
         Error::from_string("the other process belongs to another user (uid " +
                            std::to_string(*peer) + ")"));
    return std::nullopt;
  }
  if (auto nonblocking = sys::set_nonblocking(connection->get()); !nonblocking) {
    note(Level::debug, k_notified_failed, nonblocking.error());
    return std::nullopt;
  }
  return Connection{.fd = std::move(*connection),
                    .deadline = std::chrono::steady_clock::now() + limits.read_timeout,
                    .message = {}};
}

}  // namespace

// Every client is read side by side in one poll: a real launch writes its
// message at once and is handed over as soon as it ends, whatever other
// clients (idle, slow, stuck) are doing meanwhile. They only cost a place
// among the connections, and the oldest gives up its place to a newcomer.
void listen_for_instances(const InstanceSocket& socket, const shell::App& app,
                          const SecondLaunchHandler& on_second_launch,
                          const ListenerLimits& limits) {
  using Clock = std::chrono::steady_clock;
  std::deque<Connection> clients;  // oldest first
  std::vector<struct pollfd> fds;
  while (true) {
    fds.clear();
    fds.push_back({.fd = socket.wake_fd(), .events = POLLIN, .revents = 0});
    fds.push_back({.fd = socket.listening_fd(), .events = POLLIN, .revents = 0});
    auto timeout = k_forever;
    const auto now = Clock::now();
    for (const auto& client : clients) {
      fds.push_back({.fd = client.fd.get(), .events = POLLIN, .revents = 0});
      auto left = std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now);
      left = std::max(left, std::chrono::milliseconds(0));
      if (timeout == k_forever || left < timeout) timeout = left;
    }
    auto polled = sys::poll(fds, timeout);
    if (!polled) {
      note(Level::debug, k_notified_failed, polled.error());
      if (pause(socket.wake_fd())) return;
      continue;
    }
    if (fds[0].revents != 0) return;

    // The clients, oldest first: read, hand over, or drop.
    const auto checked = Clock::now();
    std::deque<Connection> still;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Connection& client = clients[i];
      const short events = fds[i + 2].revents;
      Read read = Read::more;
      if (events != 0) read = read_available(client, limits);
      if (read == Read::ended) hand_over(client, app, on_second_launch);
      if (read != Read::more) continue;
      if (checked >= client.deadline) {
        note(Level::debug, k_notified_failed,
             Error::from_string("the message did not end within " +
                                std::to_string(limits.read_timeout.count()) + " ms"));
        continue;
      }
      still.push_back(std::move(client));
    }
    clients = std::move(still);

    if (fds[1].revents == 0) continue;
    bool pause_needed = false;
    for (std::size_t accepted = 0; accepted < limits.max_connections; ++accepted) {
      auto client = accept_client(socket.listening_fd(), limits, pause_needed);
      if (!client) break;
      if (clients.size() >= limits.max_connections) {
        note(Level::debug, k_notified_failed,
             Error::from_string("too many connections at once; the oldest is dropped"));
        clients.pop_front();
      }
      clients.push_back(std::move(*client));
    }
    if (pause_needed && pause(socket.wake_fd())) return;
  }
}

// ---- start-up and the facility

StartUp hand_off_or_claim(const std::string& socket_path, std::string_view message) {
  auto notified = notify_running_instance(socket_path, message);
  if (notified) return {.hand_off = HandOff::notified_running_copy, .socket = nullptr};
  if (!is_unclaimed(notified.error())) {
    note(Level::debug, k_notify_failed, notified.error());
    return {.hand_off = HandOff::running_alongside, .socket = nullptr};
  }
  auto claimed = InstanceSocket::claim(socket_path);
  if (!claimed) {
    note(Level::error, k_listen_failed, claimed.error());
    return {.hand_off = HandOff::running_alongside, .socket = nullptr};
  }
  return {.hand_off = HandOff::became_running_copy, .socket = std::move(*claimed)};
}

Result<void> SingleInstance::before_display(const shell::AppInfo& info) {
  m_path = instance_socket_path(info.identifier, m_env);
  StartUp start = hand_off_or_claim(m_path, compose_message(working_directory(), info.arguments));
  // Handed over: nothing of this process is needed any more, and nothing of
  // it is visible yet.
  if (start.hand_off == HandOff::notified_running_copy) base::sys::exit_process(0);
  m_hand_off = start.hand_off;
  m_socket = std::move(start.socket);
  return {};
}

Result<void> SingleInstance::setup(shell::App& app) {
  if (!m_socket) return {};
  // The task holds the claim and a handle on the application until the claim
  // is released at exit.
  app.runtime().spawn([socket = m_socket, app = shell::App(app), handler = m_on_second_launch,
                       limits = m_limits] { listen_for_instances(*socket, app, handler, limits); });
  return {};
}

void SingleInstance::release(shell::App&) {
  if (!m_socket) return;
  m_socket->release();
  m_socket.reset();
}

}  // namespace tarvix::desktop
