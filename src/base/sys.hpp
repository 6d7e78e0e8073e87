// Thin wrappers over the system calls the program makes on files and
// processes: each reads errno into an Error naming the call and retries EINTR,
// so nothing else has to.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tarvix::base::sys {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release();
  // Closes now and reports a failure (a write-back error of NFS, say).
  Result<void> close();

 private:
  int m_fd = -1;
};

// O_CLOEXEC is always added: no descriptor of ours leaks into a started program.
Result<Fd> open(const std::string& path, int flags, mode_t mode = 0);
// `name` in the folder open at `dir` (O_CLOEXEC added too).
Result<Fd> openat(int dir, const std::string& name, int flags, mode_t mode = 0);
Result<struct stat> fstat(int fd);
// Up to buffer.size() bytes; 0 at the end of the file.
Result<std::size_t> read(int fd, std::span<std::uint8_t> buffer);
// Up to buffer.size() bytes from `offset` (pread: the file offset stays).
Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer);
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);
Result<void> fsync(int fd);
// Cuts or extends the file to `size` bytes and puts the offset there, where
// the next write_all continues.
Result<void> truncate_at(int fd, std::uint64_t size);
Result<void> rename(const std::string& from, const std::string& to);
// Fails with EEXIST instead of replacing a file at `to` (Linux renameat2).
Result<void> rename_noreplace(const std::string& from, const std::string& to);
Result<void> unlink(const std::string& path);
// Does not follow a final symbolic link.
Result<struct stat> lstat(const std::string& path);
// `name` in the folder open at `dir`; AT_SYMLINK_NOFOLLOW in `flags` as lstat.
Result<struct stat> fstatat(int dir, const std::string& name, int flags);

// A pipe, read end first.
Result<std::pair<Fd, Fd>> pipe();
// Waits for the descriptors' events; the count of ready ones, 0 on timeout.
// A negative timeout waits for ever. Interrupted waits go on with the time left.
Result<std::size_t> poll(std::span<struct pollfd> fds, std::chrono::milliseconds timeout);
Result<void> set_nonblocking(int fd);

// Unix-domain stream sockets. A path longer than the socket address holds is
// refused with ENAMETOOLONG.
Result<Fd> unix_stream_socket();
// A connection in progress is waited for, bounded by the send timeout.
Result<void> connect_unix(int fd, const std::string& path);
Result<void> bind_unix(int fd, const std::string& path);
Result<void> listen(int fd, int backlog);
Result<Fd> accept(int fd);
// Bounds every send and the wait for a connection.
Result<void> set_send_timeout(int fd, std::chrono::milliseconds timeout);
// Like write_all, but a peer that has gone is an error (EPIPE), not SIGPIPE.
Result<void> send_all(int fd, std::span<const std::uint8_t> bytes);
// The effective user of the process at the other end of a connected socket,
// as it was when the connection was made.
Result<uid_t> peer_uid(int fd);
// The process at the other end of a connected Unix-domain socket, as it was
// when it connected; 0 where the system does not tell.
Result<pid_t> peer_pid(int fd);
// Ends the sending half of a connected socket (the peer reads its end).
Result<void> shutdown_write(int fd);

// Fills the buffer from the kernel's random source (getrandom).
Result<void> random_bytes(std::span<std::uint8_t> buffer);
Result<struct stat> stat(const std::string& path);
Result<void> chmod(const std::string& path, mode_t mode);
// Whether this process may do `mode` (R_OK, W_OK, X_OK) to the file at path (access).
Result<void> access(const std::string& path, int mode);
// A new directory (mode 0700) named `prefix` followed by 6 random characters.
Result<std::string> make_temp_dir(const std::string& prefix);

// The one way the program ends its process: stdio is flushed, then the
// process ends at once. Static destructors do not run, since worker threads
// may still be inside a download or a socket call.
[[noreturn]] void exit_process(int code);

// Replaces the process image; returns only on failure. argv[0] is the first argument.
Result<void> exec(const std::string& path, const std::vector<std::string>& arguments);

// How a waited-for program ended: its exit status, or the signal that ended it.
struct Ended {
  int exit_status = 0;  // when signal is 0
  int signal = 0;
  bool succeeded() const { return signal == 0 && exit_status == 0; }
  bool operator==(const Ended&) const = default;
};

// Starts a program and waits for it to end. arguments[0] names it, looked up
// on PATH when it has no slash; no shell is involved. Its standard input and
// output are /dev/null, its standard error is ours, and it starts with the
// default signal dispositions and an empty signal mask.
Result<Ended> spawn_and_wait(const std::vector<std::string>& arguments);

// The same start, without the wait: the program's process id, for
// wait_for_exit. Every program started so must be waited for once.
Result<pid_t> spawn(const std::vector<std::string>& arguments);

// The processes `parent` started that have not been waited for, whichever of
// its threads started them (Linux: /proc/PID/task/TID/children).
Result<std::vector<pid_t>> children(pid_t parent);
// The file a process runs (the link /proc/PID/exe); an error once it has
// ended, also before anyone has waited for it.
Result<std::string> executable_of(pid_t pid);
// A descriptor that becomes readable when the process ends (Linux 5.3's
// pidfd_open): its end can be waited for in a loop, without a child handler.
Result<Fd> pidfd_open(pid_t pid);

enum class ExitWait { block, no_hang };
// How the program ended; with no_hang, none while it still runs.
Result<std::optional<Ended>> wait_for_exit(pid_t pid, ExitWait how);

}  // namespace tarvix::base::sys
