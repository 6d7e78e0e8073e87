// The download: the package streamed into a file of its own, then Verify.
//
// Nothing is held whole in memory: the transfer thread writes each chunk to
// the file as it comes, as a plain download to a file does. For a prehashed
// ("ED") signature it also copies the chunk into one of a few fixed blocks,
// and a second thread takes BLAKE2b-512 of them, so Verify after the transfer
// only checks two signatures. Memory stays at the blocks whatever the
// package's size (hashing on the transfer thread made download + Verify take
// 1.3 x a plain download of the same bytes; bench/update_bench).
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/file.hpp"
#include "update/http.hpp"
#include "update/internal.hpp"
#include "update/update.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {

constexpr std::size_t k_block_size = 1 << 20;
constexpr std::size_t k_blocks = 8;  // at most 8 MiB waiting to be hashed

// Writes the file on the transfer thread and hashes copies of the bytes on a
// second one. Without a second thread the hashing happens in push() instead.
class BackgroundSink {
 public:
  BackgroundSink(int fd, std::optional<base::minisign::Hasher> hasher)
      : m_fd(fd), m_hasher(std::move(hasher)) {
    if (!m_hasher) return;  // nothing for a second thread to do
    for (std::size_t i = 0; i < k_blocks; ++i) m_free.emplace_back();
    try {
      m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Write and hash on the transfer thread.
    }
  }
  BackgroundSink(const BackgroundSink&) = delete;
  BackgroundSink& operator=(const BackgroundSink&) = delete;

  ~BackgroundSink() { stop(); }

  // Copies the bytes on their way; waits while every block is in use. The
  // first write error comes back here (and from finish()).
  Result<void> push(std::span<const std::uint8_t> bytes) {
    // The file is written here, as a plain download writes it; only the
    // hashing goes to the second thread, which needs its own copy.
    TRY(base::sys::write_all(m_fd, bytes));
    if (!m_hasher) return {};
    while (!bytes.empty()) {
      if (m_current.capacity() == 0) TRY(take_free_block());
      const std::size_t room = k_block_size - m_current.size();
      const std::size_t n = std::min(room, bytes.size());
      m_current.insert(m_current.end(), bytes.begin(), bytes.begin() + n);
      bytes = bytes.subspan(n);
      if (m_current.size() == k_block_size) TRY(hand_over());
    }
    return {};
  }

  // Everything written; the hash, when one was asked for.
  Result<std::optional<base::minisign::Hash>> finish() {
    if (m_hasher && !m_current.empty()) TRY(hand_over());
    stop();
    if (m_error) return std::unexpected(*m_error);
    if (!m_hasher) return std::optional<base::minisign::Hash>();
    return std::optional(m_hasher->finish());
  }

 private:
  Result<void> take_free_block() {
    if (!m_thread.joinable()) {
      m_current.reserve(k_block_size);
      return {};
    }
    std::unique_lock lock(m_mutex);
    m_freed.wait(lock, [&] { return !m_free.empty() || m_error; });
    if (m_error) return std::unexpected(*m_error);
    m_current = std::move(m_free.front());
    m_free.pop_front();
    m_current.clear();
    m_current.reserve(k_block_size);
    return {};
  }

  Result<void> hand_over() {
    if (!m_thread.joinable()) {
      auto written = consume(m_current);
      m_current.clear();
      return written;
    }
    {
      const std::lock_guard lock(m_mutex);
      if (m_error) return std::unexpected(*m_error);
      m_full.push_back(std::move(m_current));
    }
    m_current = {};
    m_filled.notify_one();
    return {};
  }

  Result<void> consume(std::span<const std::uint8_t> block) {
    m_hasher->update(block);
    return {};
  }

  void run() {
    std::unique_lock lock(m_mutex);
    while (true) {
      m_filled.wait(lock, [&] { return m_stopping || !m_full.empty(); });
      if (m_full.empty()) return;  // stopping, all written
      auto block = std::move(m_full.front());
      m_full.pop_front();
      lock.unlock();
      auto written = m_error ? Result<void>() : consume(block);
      lock.lock();
      if (!written && !m_error) m_error = written.error();
      m_free.push_back(std::move(block));
      m_freed.notify_one();
    }
  }

  void stop() {
    if (!m_thread.joinable()) return;
    {
      const std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_filled.notify_one();
    m_thread.join();
  }

  int m_fd;
  std::optional<base::minisign::Hasher> m_hasher;  // the second thread's while it runs
  std::vector<std::uint8_t> m_current;             // the transfer thread's

  std::mutex m_mutex;
  std::condition_variable m_filled;  // a full block, or stop
  std::condition_variable m_freed;   // a block back, or an error
  std::deque<std::vector<std::uint8_t>> m_full;
  std::deque<std::vector<std::uint8_t>> m_free;
  std::optional<Error> m_error;
  bool m_stopping = false;
  std::thread m_thread;
};

std::string too_large(std::uint64_t limit) {
  return std::string(k_package_too_large_before) + std::to_string(limit) +
         std::string(k_package_too_large_after);
}

// A new file for the package: named in `folder`, or unnamed in the
// temporary folder (its name is removed at once) when there is no folder.
Result<PackageFile> new_package_file(const std::optional<std::filesystem::path>& folder) {
  if (folder) {
    auto file = TRY(base::create_temp_file((*folder / k_download_prefix).string()));
    return PackageFile(std::move(file.fd), 0, std::move(file.path));
  }
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  auto file = TRY(base::create_temp_file((temp / k_download_prefix).string()));
  (void)base::sys::unlink(file.path);
  return PackageFile(std::move(file.fd), 0);
}

}  // namespace

Result<PackageFile> download(const Offer& offer, const Progress& progress,
                             const std::optional<std::filesystem::path>& folder) {
  std::vector<Header> headers = offer.request.headers;
  if (!has_header(headers, k_header_accept)) {
    headers.push_back({std::string(k_header_accept), std::string(k_accept_package)});
  }
  headers.push_back({std::string(k_header_user_agent), user_agent()});
  const std::uint64_t limit = offer.request.package_limit;

  // Key and signature are decoded here only to choose whether to hash; when
  // they do not decode, Verify reports it after the download as it always has.
  const SignatureCheck signature_check = signature_check_of(offer);
  std::optional<base::minisign::Hasher> hasher;
  if (signs_prehashed(signature_check)) {
    if (auto created = base::minisign::Hasher::create()) hasher.emplace(std::move(*created));
  }
  const bool hashing = hasher.has_value();

  auto file = TRY(new_package_file(folder));
  std::optional<BackgroundSink> sink;
  sink.emplace(file.fd(), std::move(hasher));
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  bool announced_too_large = false;
  const auto head = TRY(http_get(
      offer.download_url.href(), headers, offer.request,
      [&](const ResponseHead& h) {
        if (h.status < 200 || h.status > 299) return false;
        if (const auto length = h.header(k_header_content_length)) {
          total = parse_content_length(*length);
        }
        // Refused before a byte of the body is read.
        if (total && *total > limit) {
          announced_too_large = true;
          return false;
        }
        return true;
      },
      [&](std::span<const char> chunk) -> Result<void> {
        if (chunk.size() > limit - received) return fail(too_large(limit));
        received += chunk.size();
        TRY(sink->push({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()}));
        if (progress.on_chunk) progress.on_chunk(chunk.size(), total);
        return {};
      }));
  if (head.status < 200 || head.status > 299) {
    return fail("`" + std::string(k_download_status) + status_text(head.status) + "`");
  }
  if (announced_too_large) return fail(too_large(limit));
  const auto hash = TRY(sink->finish());
  sink.reset();
  file.set_size(received);
  if (progress.on_complete) progress.on_complete();
  if (hashing && hash) {
    TRY(verify(signature_check, {}, *hash));
  } else {
    TRY(verify(signature_check, file));
  }
  return file;
}

}  // namespace tarvix::update
