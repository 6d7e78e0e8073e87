// Test helpers for the update tests: a temporary directory, running the
// real minisign tool, and the local HTTPS server of tests/support.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvix::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);
// Everything in an open file from its start (pread: its offset is left alone).
std::string read_fd(int fd);
void write_file(const std::filesystem::path& path, std::string_view content);
std::string base64_of(std::string_view bytes);
// Runs argv without a shell, stdin from /dev/null; returns the exit status.
int run(const std::vector<std::string>& argv);

struct Output {
  int status;  // exit status, -1 when it did not run or exit
  std::string out;
  std::string err;
};
// Like run, with standard output and error captured.
Output run_capture(const std::vector<std::string>& argv);

// A throwaway minisign key pair in `dir` (no password).
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string pubkey_base64() const { return base64_of(read_file(public_file)); }
};
MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name);
// Signs `file` into `file`.minisig; legacy: "Ed" over the raw bytes.
std::string sign_file(const MinisignKey& key, const std::filesystem::path& file,
                      std::string_view trusted_comment, bool legacy = false);

// tests/support/https_server.py on 127.0.0.1 with a test certificate.
class HttpsServer {
 public:
  explicit HttpsServer(const nlohmann::json& routes);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string url(std::string_view target) const;
  std::string cert_file() const { return (m_cert_dir / "cert.pem").string(); }
  // Every request so far: {"target": ..., "headers": {...}}.
  std::vector<nlohmann::json> requests() const;
  bool started() const { return m_port != 0; }

 private:
  TempDir m_dir;
  std::filesystem::path m_cert_dir;
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace tarvix::test
