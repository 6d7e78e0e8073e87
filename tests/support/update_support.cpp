/*
 * Helpers that let the update tests work with real files, child processes and an HTTPS server.
 * Programs start through one private function, spawn, which returns a process id; run and
 * run_capture wait for the exit and turn it into a status, with -1 for a program that did not
 * start or did not exit normally. A temporary directory holds captured output, and another the
 * server's certificate, routes and request log, each removed with its owner.
 */
#include "update_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/base64.hpp"

// POSIX leaves this declaration to the program. spawn passes it on, so children get the tests'
// environment.
extern char** environ;

namespace tarvix::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvix-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so the pattern must be a writable string; afterwards it
  // is the directory's path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::string read_fd(int fd) {
  std::string out;
  char buffer[1 << 16];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    // Zero is the end of the file and a negative count an error. Both end the loop, so a failed
    // read returns what came before it.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened yields an empty string, so requests() returns an empty list while
  // there is no log.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string base64_of(std::string_view bytes) {
  return base::encode_base64({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

namespace {

// Starts argv[0], looked up on PATH, without waiting for it; the caller has to reap the process. A
// negative stdout_fd discards the output, while a negative stderr_fd leaves the tests' own
// standard error in place.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    // The copy made by dup2 lacks the close-on-exec flag, so run_capture can open its files with
    // O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

}  // namespace

int run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, -1);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Output run_capture(const std::vector<std::string>& argv) {
  TempDir dir;
  // Files rather than pipes: the child can fill both streams without blocking on a reader.
  const auto out_path = dir.path() / "out", err_path = dir.path() / "err";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = spawn(argv, out, err);
  close(out);
  close(err);
  Output result{.status = -1, .out = "", .err = ""};
  if (pid < 0) return result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name) {
  MinisignKey key{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
  if (run({"minisign", "-G", "-W", "-q", "-p", key.public_file, "-s", key.secret_file}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  return key;
}

std::string sign_file(const MinisignKey& key, const std::filesystem::path& file,
                      std::string_view trusted_comment, bool legacy) {
  std::vector<std::string> argv = {"minisign",
                                   "-S",
                                   "-q",
                                   "-s",
                                   key.secret_file,
                                   "-m",
                                   file,
                                   "-t",
                                   std::string(trusted_comment)};
  if (legacy) argv.push_back("-l");
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(file.string() + ".minisig");
}

// A failed step returns early instead of throwing. The port then stays 0, which started() reports.
HttpsServer::HttpsServer(const nlohmann::json& routes) {
  m_cert_dir = m_dir.path() / "cert";
  const std::string source = TARVIX_SOURCE_DIR;
  if (run({source + "/tests/support/make-test-cert", m_cert_dir}) != 0) return;
  write_file(m_dir.path() / "routes.json", routes.dump());
  int fds[2];
  if (pipe(fds) != 0) return;
  m_pid = spawn({"python3", source + "/tests/support/https_server.py", m_cert_dir,
                 m_dir.path() / "routes.json", m_dir.path() / "requests.log"},
                fds[1]);
  // If the parent kept this writing end, the read below would never see the end of the pipe when
  // the server exits without printing a port.
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  if (out != nullptr) {
    // Blocks until the server prints its port, so url() is usable as soon as the constructor
    // returns.
    if (fscanf(out, "%d", &m_port) != 1) m_port = 0;
    fclose(out);
  }
}

HttpsServer::~HttpsServer() {
  if (m_pid > 0) {
    // The server is stopped and reaped before m_dir, which holds its files, is destroyed after
    // this body.
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
}

std::string HttpsServer::url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(m_port) + std::string(target);
}

std::vector<nlohmann::json> HttpsServer::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream log(read_file(m_dir.path() / "requests.log"));
  for (std::string line; std::getline(log, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace tarvix::test
