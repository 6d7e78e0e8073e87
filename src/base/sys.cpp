#include "base/sys.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace tarvix::base::sys {

namespace {

// Runs a call until it is not interrupted by a signal.
template <class Call>
auto retry(Call call) {
  while (true) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

std::unexpected<Error> os_error(std::string_view call) {
  return std::unexpected(Error::from_errno(call, errno));
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)close();
    m_fd = other.release();
  }
  return *this;
}

Fd::~Fd() { (void)close(); }

int Fd::release() { return std::exchange(m_fd, -1); }

Result<void> Fd::close() {
  if (m_fd < 0) return {};
  // Not retried: on Linux the descriptor is gone even when close reports EINTR.
  if (::close(release()) != 0 && errno != EINTR) return os_error("close");
  return {};
}

Result<Fd> open(const std::string& path, int flags, mode_t mode) {
  int fd = retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return os_error("open");
  return Fd(fd);
}

Result<struct stat> fstat(int fd) {
  struct stat info {};
  if (retry([&] { return ::fstat(fd, &info); }) != 0) return os_error("fstat");
  return info;
}

Result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) {
  ssize_t n = retry([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (n < 0) return os_error("read");
  return static_cast<std::size_t>(n);
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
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

Result<void> rename(const std::string& from, const std::string& to) {
  if (retry([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) return os_error("rename");
  return {};
}

Result<void> unlink(const std::string& path) {
  if (retry([&] { return ::unlink(path.c_str()); }) != 0) return os_error("unlink");
  return {};
}

Result<struct stat> lstat(const std::string& path) {
  struct stat info {};
  if (retry([&] { return ::lstat(path.c_str(), &info); }) != 0) return os_error("lstat");
  return info;
}

Result<struct stat> stat(const std::string& path) {
  struct stat info {};
  if (retry([&] { return ::stat(path.c_str(), &info); }) != 0) return os_error("stat");
  return info;
}

Result<void> chmod(const std::string& path, mode_t mode) {
  if (retry([&] { return ::chmod(path.c_str(), mode); }) != 0) return os_error("chmod");
  return {};
}

Result<std::string> make_temp_dir(const std::string& prefix) {
  std::string pattern = prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return os_error("mkdtemp");
  return pattern;
}

void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

Result<void> exec(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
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
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<Ended> spawn_and_wait(const std::vector<std::string>& arguments) {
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
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  pid_t pid = -1;
  // posix_spawnp returns the error rather than setting errno.
  int error = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) return std::unexpected(Error::from_errno("posix_spawnp", error));

  int status = 0;
  if (retry([&] { return ::waitpid(pid, &status, 0); }) < 0) return os_error("waitpid");
  if (WIFSIGNALED(status)) return Ended{.exit_status = 0, .signal = WTERMSIG(status)};
  return Ended{.exit_status = WEXITSTATUS(status), .signal = 0};
}

}  // namespace tarvix::base::sys
