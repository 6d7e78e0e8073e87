// The socket half of the hand-off: the client, the claim and the listener.
#include "desktop/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

enum class Wait { ready, woken, timed_out };

// Waits for `fd` to be readable, or for the claim to be released.
Result<Wait> wait_readable(int fd, int wake_fd, std::chrono::milliseconds timeout) {
  struct pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                          {.fd = wake_fd, .events = POLLIN, .revents = 0}};
  std::size_t ready = TRY(sys::poll(fds, timeout));
  if (fds[1].revents != 0) return Wait::woken;
  if (ready == 0) return Wait::timed_out;
  return Wait::ready;
}

constexpr std::chrono::milliseconds k_forever{-1};
constexpr std::chrono::milliseconds k_pause_after_failure{100};

// A short pause; true when the claim was released meanwhile.
bool pause(int wake_fd) {
  struct pollfd wake = {.fd = wake_fd, .events = POLLIN, .revents = 0};
  auto woken = sys::poll(std::span(&wake, 1), k_pause_after_failure);
  return woken && *woken > 0;
}

struct Received {
  bool woken = false;
  std::string message;
};

// The whole stream of one connection, within the limits.
Result<Received> read_message(int connection, int wake_fd, const ListenerLimits& limits) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limits.read_timeout;
  TRY(sys::set_nonblocking(connection));
  Received received;
  std::uint8_t buffer[16384];
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    switch (TRY(wait_readable(connection, wake_fd, left))) {
      case Wait::woken:
        received.woken = true;
        return received;
      case Wait::timed_out:
        return base::fail("the message did not end within " +
                          std::to_string(limits.read_timeout.count()) + " ms");
      case Wait::ready:
        break;
    }
    auto n = sys::read(connection, buffer);
    if (!n && n.error().code() == EAGAIN) continue;
    std::size_t count = TRY(std::move(n));
    if (count == 0) return received;
    if (count > limits.max_message_bytes - received.message.size())
      return base::fail("the message is longer than " + std::to_string(limits.max_message_bytes) +
                        " bytes");
    received.message.append(reinterpret_cast<const char*>(buffer), count);
  }
}

}  // namespace

void listen_for_instances(const InstanceSocket& socket, const shell::App& app,
                          const SecondLaunchHandler& on_second_launch,
                          const ListenerLimits& limits) {
  while (true) {
    auto waited = wait_readable(socket.listening_fd(), socket.wake_fd(), k_forever);
    if (waited && *waited == Wait::woken) return;
    auto connection = waited ? sys::accept(socket.listening_fd())
                             : Result<sys::Fd>(std::unexpected(waited.error()));
    // The client went away before it was accepted: nothing to wait for.
    if (!connection && connection.error().code() == EAGAIN) continue;
    if (!connection) {
      note(Level::debug, k_notified_failed, connection.error());
      // Out of descriptors, say: give it a moment rather than spin.
      if (connection.error().code() != ECONNABORTED && pause(socket.wake_fd())) return;
      continue;
    }
    auto peer = sys::peer_uid(connection->get());
    if (!peer) {
      note(Level::debug, k_notified_failed, peer.error());
      continue;
    }
    if (*peer != ::getuid()) {
      note(Level::debug, k_notified_failed,
           Error::from_string("the other process belongs to another user (uid " +
                              std::to_string(*peer) + ")"));
      continue;
    }
    auto received = read_message(connection->get(), socket.wake_fd(), limits);
    if (received && received->woken) return;
    if (!received) {
      note(Level::debug, k_notified_failed, received.error());
      continue;
    }
    auto launch = split_message(received->message);
    if (!launch) {
      note(Level::debug, k_notified_failed, launch.error());
      continue;
    }
    // The launch is still there (it waits for the hang-up): the token the
    // desktop gave it lets our window come forward in its place.
    if (auto pid = sys::peer_pid(connection->get()); pid && *pid > 0) {
      if (auto token = activation_token_of(*pid)) app.use_activation_token(std::move(*token));
    }
    on_second_launch(app, launch->arguments, launch->working_directory);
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
