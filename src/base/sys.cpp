/*
 * Turns Linux and POSIX system calls into functions that hand back a value or an Error naming the
 * call and its errno. New descriptors leave here inside an Fd, which closes them when dropped, and
 * are marked close-on-exec so that programs started later do not inherit them. Interrupted calls
 * go through retry where repeating them is harmless; close, connect and poll deal with EINTR in
 * their own way. The process functions build on each other: spawn gives a pid, wait_for_exit
 * collects its end, and spawn_and_wait joins the two.
 */
#include "base/sys.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

extern char** environ;

namespace tarvix::base::sys {

namespace {

// Runs a call until it is not interrupted by a signal.
template <class Call>
auto retry(Call call) {
  // Fits only calls that report failure as -1 with errno set, and that may be repeated with the
  // same arguments.
  while (true) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Reads errno, so it must come straight after the failed call. The Error is built before the
// caller's locals are destroyed, so an Fd closing on the way out cannot change the code reported.
std::unexpected<Error> os_error(std::string_view call) {
  return std::unexpected(Error::from_errno(call, errno));
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    (void)close();
    m_fd = other.release();
  }
  return *this;
}

// A destructor cannot report a failed close. Code that needs the outcome, as write_and_sync does
// after writing, calls close() itself.
Fd::~Fd() { (void)close(); }

// Leaves -1 behind, so the destructor does nothing and the caller must close the number returned.
int Fd::release() { return std::exchange(m_fd, -1); }

Result<void> Fd::close() {
  // Closing an empty Fd succeeds, so an explicit close followed by the destructor is fine. Below,
  // release() empties the object before the system call, so a failed close is not tried again on a
  // number that may already be reused.
  if (m_fd < 0) return {};
  // Not retried: on Linux the descriptor is gone even when close reports EINTR.
  if (::close(release()) != 0 && errno != EINTR) return os_error("close");
  return {};
}

Result<Fd> open(const std::string& path, int flags, mode_t mode) {
  // The flag is set in the open itself, leaving no moment in which another thread could start a
  // program that inherits the descriptor. The mode counts only when the flags create a file.
  int fd = retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return os_error("open");
  return Fd(fd);
}

Result<Fd> openat(int dir, const std::string& name, int flags, mode_t mode) {
  int fd = retry([&] { return ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return os_error("openat");
  return Fd(fd);
}

Result<struct stat> fstat(int fd) {
  struct stat info {};
  if (retry([&] { return ::fstat(fd, &info); }) != 0) return os_error("fstat");
  return info;
}

Result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) {
  // One read, which may fill less than the buffer; 0 means end of file, or an empty buffer.
  // Callers that want everything loop, as read_whole does.
  ssize_t n = retry([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (n < 0) return os_error("read");
  return static_cast<std::size_t>(n);
}

Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // pread takes its own offset and leaves the descriptor's position alone, so it can be mixed with
  // sequential reads.
  const ssize_t n =
      retry([&] { return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
  if (n < 0) return os_error("pread");
  return static_cast<std::size_t>(n);
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // write may take only part: of 10 bytes it may accept 4, and the next round offers the other
    // 6. After an error some bytes may already be written, and the caller is not told how many.
    ssize_t n = retry([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return os_error("write");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> fsync(int fd) {
  if (retry([&] { return ::fsync(fd); }) != 0) return os_error("fsync");
  return {};
}

Result<void> truncate_at(int fd, std::uint64_t size) {
  const auto offset = static_cast<off_t>(size);
  if (retry([&] { return ::ftruncate(fd, offset); }) != 0) return os_error("ftruncate");
  // ftruncate does not move the file position. If it stood at 100 and the file was cut to 40, the
  // next write would land at 100 and leave 60 zero bytes in between.
  if (::lseek(fd, offset, SEEK_SET) < 0) return os_error("lseek");
  return {};
}

Result<void> rename(const std::string& from, const std::string& to) {
  // Replaces an existing target in one step, which write_whole relies on to show readers either
  // the old file or the new.
  if (retry([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) return os_error("rename");
  return {};
}

Result<void> rename_noreplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  // Fails with EEXIST when the target exists, where a plain rename would replace it.
  if (retry([&] {
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
      }) != 0)
    return os_error("renameat2");
#else
  // A new link fails when the name is taken; then the old name goes.
  if (retry([&] { return ::link(from.c_str(), to.c_str()); }) != 0) return os_error("link");
  (void)retry([&] { return ::unlink(from.c_str()); });
#endif
  return {};
}

Result<void> unlink(const std::string& path) {
  if (retry([&] { return ::unlink(path.c_str()); }) != 0) return os_error("unlink");
  return {};
}

Result<struct stat> lstat(const std::string& path) {
  struct stat info {};
  // Describes a symbolic link itself; stat below follows it.
  if (retry([&] { return ::lstat(path.c_str(), &info); }) != 0) return os_error("lstat");
  return info;
}

Result<struct stat> fstatat(int dir, const std::string& name, int flags) {
  struct stat info {};
  if (retry([&] { return ::fstatat(dir, name.c_str(), &info, flags); }) != 0)
    return os_error("fstatat");
  return info;
}

Result<std::pair<Fd, Fd>> pipe() {
  int ends[2];
  if (::pipe(ends) != 0) return os_error("pipe");
  // Owned before anything else can fail, so an error from fcntl closes both ends.
  Fd read_end(ends[0]), write_end(ends[1]);
  for (int fd : ends)
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return os_error("fcntl");
  return std::pair(std::move(read_end), std::move(write_end));
}

Result<std::size_t> poll(std::span<struct pollfd> fds, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout.count() < 0;
  // Fixed once, so signals cannot stretch the wait: a 1000 ms timeout interrupted after 300 ms
  // goes on with about 700. That is why retry, which would repeat the full timeout, is not used.
  // With a negative timeout the deadline is not looked at.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int wait_ms = -1;
    if (!forever) {
      // Rounded up, so that 0.4 ms left becomes a wait of 1 ms rather than a return before the
      // deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      // A deadline already passed must give 0, since poll takes a negative number as "wait
      // forever".
      wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    // 0 here means that the time ran out with no descriptor ready.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error("poll");
  }
}

Result<void> set_nonblocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return os_error("fcntl");
  return {};
}

namespace {

Result<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating zero must fit.
  if (path.size() >= sizeof(address.sun_path))
    return std::unexpected(Error::from_errno("socket address", ENAMETOOLONG));
  // The size check leaves room for the extra byte, the terminating zero. A path too long is
  // refused rather than cut, since a cut path would name another socket.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

Result<Fd> unix_stream_socket() {
#ifdef SOCK_CLOEXEC
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("socket");
  return Fd(fd);
#else
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return os_error("socket");
  // Owned at once, so that the error returns below close it.
  Fd owned(fd);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return os_error("fcntl");
  // No SIGPIPE from this socket (macOS has no MSG_NOSIGNAL).
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0)
    return os_error("setsockopt");
  return owned;
#endif
}

Result<void> connect_unix(int fd, const std::string& path) {
  sockaddr_un address = TRY(unix_address(path));
  // Not passed to retry: after an interruption a second connect could answer EALREADY or EISCONN
  // instead of the real outcome.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {};
  if (errno != EINTR) return os_error("connect");
  // Interrupted: the connection goes on in the background; wait for its outcome.
  struct pollfd wanted {
    .fd = fd, .events = POLLOUT, .revents = 0
  };
  TRY(poll(std::span(&wanted, 1), std::chrono::milliseconds(-1)));
  int error = 0;
  socklen_t size = sizeof error;
  // POLLOUT tells only that the attempt is over, not that it succeeded; SO_ERROR holds the result.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return os_error("getsockopt");
  // The code comes from the socket option, not from errno, so os_error would report the wrong one.
  if (error != 0) return std::unexpected(Error::from_errno("connect", error));
  return {};
}

Result<void> bind_unix(int fd, const std::string& path) {
  sockaddr_un address = TRY(unix_address(path));
  // Creates the socket's file at the path and fails with EADDRINUSE if the name exists. Closing
  // the socket does not remove the file.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return os_error("bind");
  return {};
}

Result<void> listen(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) return os_error("listen");
  return {};
}

Result<Fd> accept(int fd) {
#ifdef SOCK_CLOEXEC
  // Accepted sockets do not inherit close-on-exec from the listening one, so it is asked for here.
  int connection = retry([&] { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); });
  if (connection < 0) return os_error("accept");
  return Fd(connection);
#else
  int connection = retry([&] { return ::accept(fd, nullptr, nullptr); });
  if (connection < 0) return os_error("accept");
  Fd owned(connection);
  if (::fcntl(connection, F_SETFD, FD_CLOEXEC) != 0) return os_error("fcntl");
  return owned;
#endif
}

Result<void> set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder becomes microseconds: 2500 ms gives 2 s and 500000 µs. A timeout of 0 means no
  // limit.
  limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    return os_error("setsockopt");
  return {};
}

Result<void> send_all(int fd, std::span<const std::uint8_t> bytes) {
#ifdef MSG_NOSIGNAL
  // Writing to a peer that has gone then fails with EPIPE instead of raising SIGPIPE, which by
  // default ends the process.
  constexpr int flags = MSG_NOSIGNAL;
#else
  constexpr int flags = 0;  // the socket was made with SO_NOSIGPIPE
#endif
  while (!bytes.empty()) {
    // A limit from set_send_timeout applies to each send, not to the whole loop; when it expires
    // with nothing sent, the error is EAGAIN.
    ssize_t n = retry([&] { return ::send(fd, bytes.data(), bytes.size(), flags); });
    if (n < 0) return os_error("send");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

#ifdef SO_PEERCRED
namespace {
Result<ucred> peer_credentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The kernel recorded these when the connection was made, so they do not follow later changes in
  // the peer, and the pid may since have ended.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return os_error("getsockopt");
  return credentials;
}
}  // namespace
#endif

Result<uid_t> peer_uid(int fd) {
#ifdef SO_PEERCRED
  return TRY(peer_credentials(fd)).uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return os_error("getpeereid");
  return uid;
#endif
}

Result<pid_t> peer_pid(int fd) {
#ifdef SO_PEERCRED
  return TRY(peer_credentials(fd)).pid;
#else
  (void)fd;
  // Success with 0 means the pid is unknown on this platform, so callers must not take it for a
  // process.
  return 0;
#endif
}

Result<void> shutdown_write(int fd) {
  // The peer sees end of file once it has read what was sent, while this side can still receive
  // its answer.
  if (::shutdown(fd, SHUT_WR) != 0) return os_error("shutdown");
  return {};
}

Result<void> random_bytes(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // May give fewer bytes than asked when a signal arrives during a large request, hence the
    // loop. With flags 0 it waits until the kernel's generator is ready.
    const ssize_t got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error("getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

Result<struct stat> stat(const std::string& path) {
  struct stat info {};
  if (retry([&] { return ::stat(path.c_str(), &info); }) != 0) return os_error("stat");
  return info;
}

Result<void> chmod(const std::string& path, mode_t mode) {
  // Follows links, which open_folder_for_removal needs: it passes a /proc/self/fd path to reach
  // the folder behind a descriptor.
  if (retry([&] { return ::chmod(path.c_str(), mode); }) != 0) return os_error("chmod");
  return {};
}

Result<void> access(const std::string& path, int mode) {
  if (retry([&] { return ::access(path.c_str(), mode); }) != 0) return os_error("access");
  return {};
}

Result<std::string> make_temp_dir(const std::string& prefix) {
  std::string pattern = prefix + "XXXXXX";
  // mkdtemp overwrites the six X in place, so the pattern becomes the name of the new folder, made
  // with mode 0700. Removing it is up to the caller.
  if (::mkdtemp(pattern.data()) == nullptr) return os_error("mkdtemp");
  return pattern;
}

void exit_process(int code) {
  // _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
  // output is written out first.
  std::fflush(nullptr);
  std::_Exit(code);
}

Result<void> exec(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // The pointers borrow the strings' storage, so the arguments must stay unchanged until the call.
  // The cast only suits execv's signature; it does not write through them.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  // Reached only on failure, since a successful execv replaces this program.
  return os_error("execv");
}

namespace {

// posix_spawn's attribute and file-action objects, destroyed when dropped.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  // A copy would destroy the same attribute and action objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<pid_t> spawn(const std::vector<std::string>& arguments) {
  // With no arguments argv[0] would be the null terminator, leaving posix_spawnp no name to look
  // up.
  if (arguments.empty()) return fail("no program to start");
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  // The event loop may block or catch signals; the started program gets none of that.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  // The mask and the default set take effect only with these flags.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The program reads end of file at once and its standard output is discarded; standard error
  // stays that of this process.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  pid_t pid = -1;
  // posix_spawnp returns the error rather than setting errno.
  int error = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) return std::unexpected(Error::from_errno("posix_spawnp", error));
  return pid;
}

Result<std::vector<pid_t>> children(pid_t parent) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(parent) + "/task", error);
  if (error) return std::unexpected(Error::from_errno("opendir", error.value()));
  std::vector<pid_t> found;
  // Linux lists a child under the thread that started it, so each thread's list is read. A thread
  // that ends meanwhile has no list to open and adds nothing.
  for (const auto& task : tasks) {
    std::ifstream list(task.path() / "children");
    long pid = 0;
    while (list >> pid) found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

Result<std::string> executable_of(pid_t pid) {
  std::error_code error;
  // The link's target ends in " (deleted)" when the program's file has been removed, as after a
  // replacement.
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::unexpected(Error::from_errno("readlink", error.value()));
  return target.string();
}

Result<Fd> pidfd_open(pid_t pid) {
  // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open
  // without C linkage, so C++ cannot link to it.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return os_error("pidfd_open");
  // pidfd_open sets close-on-exec itself.
  return Fd(fd);
}

Result<std::optional<Ended>> wait_for_exit(pid_t pid, ExitWait how) {
  int status = 0;
  const int options = how == ExitWait::no_hang ? WNOHANG : 0;
  // A successful wait also reaps the child, so a second wait for the same pid fails with ECHILD.
  const pid_t ended = retry([&] { return ::waitpid(pid, &status, options); });
  if (ended < 0) return os_error("waitpid");
  // Only possible with WNOHANG: the child is still running.
  if (ended == 0) return std::nullopt;
  // Look at signal before exit_status: exit code 3 gives {3, 0}, while death by SIGKILL gives {0,
  // 9}, whose exit_status alone would pass for success.
  if (WIFSIGNALED(status)) return Ended{.exit_status = 0, .signal = WTERMSIG(status)};
  return Ended{.exit_status = WEXITSTATUS(status), .signal = 0};
}

Result<Ended> spawn_and_wait(const std::vector<std::string>& arguments) {
  const pid_t pid = TRY(spawn(arguments));
  // Blocking: it answers only once the program has ended.
  return *TRY(wait_for_exit(pid, ExitWait::block));
}

}  // namespace tarvix::base::sys
