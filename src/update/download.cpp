// The download: the whole package into one buffer, then Verify.
//
// A prehashed ("ED") signature signs BLAKE2b-512 of the package, so the hash
// is taken while the bytes arrive and Verify after the transfer only checks
// two signatures instead of going over the whole package again. The hashing
// runs on a second thread: on the transfer thread it made download + Verify
// take 1.3 x a plain download of the same bytes (bench/update_bench).
#include <sys/mman.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "update/http.hpp"
#include "update/internal.hpp"
#include "update/update.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {

// Hashes a growing buffer on a second thread. The transfer thread appends and
// announces what is in place; the hashing thread reads only announced bytes,
// which stay where they are until the transfer thread has waited for it to
// catch up (before the buffer grows). Without a second thread the hashing
// happens in announce() instead.
class BackgroundHasher {
 public:
  explicit BackgroundHasher(base::minisign::Hasher hasher) : m_hasher(std::move(hasher)) {
    try {
      m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Hash on the transfer thread.
    }
  }
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  // Lets the hashing thread finish what it is reading, then ends it.
  ~BackgroundHasher() {
    if (!m_thread.joinable()) return;
    {
      const std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }

  // The buffer holds `size` bytes at `data`. Announced in steps, so the
  // hashing thread is woken a few hundred times for a large package rather
  // than once per chunk.
  void append(const std::uint8_t* data, std::size_t size) {
    if (size - m_announced >= k_step) announce(data, size);
  }

  // Returns once every announced byte is hashed; the buffer may move then.
  void wait_idle() {
    if (!m_thread.joinable()) return;
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [&] { return m_hashed == m_announced_shared; });
  }

  // The hash of the whole buffer, `size` bytes at `data`.
  base::minisign::Hash finish(const std::uint8_t* data, std::size_t size) {
    announce(data, size);
    wait_idle();
    return m_hasher.finish();
  }

 private:
  static constexpr std::size_t k_step = 256 * 1024;

  void announce(const std::uint8_t* data, std::size_t size) {
    m_announced = size;
    if (!m_thread.joinable()) {
      m_hasher.update({data + m_hashed, size - m_hashed});
      m_hashed = size;
      return;
    }
    {
      const std::lock_guard lock(m_mutex);
      m_data = data;
      m_announced_shared = size;
    }
    m_wake.notify_one();
  }

  void run() {
    std::unique_lock lock(m_mutex);
    while (true) {
      m_wake.wait(lock, [&] { return m_stopping || m_hashed < m_announced_shared; });
      if (m_stopping) return;
      const std::size_t from = m_hashed, to = m_announced_shared;
      const std::uint8_t* data = m_data;
      lock.unlock();
      m_hasher.update({data + from, to - from});
      lock.lock();
      m_hashed = to;
      if (m_hashed == m_announced_shared) m_idle.notify_one();
    }
  }

  base::minisign::Hasher m_hasher;  // the hashing thread's while it runs
  std::size_t m_announced = 0;      // the transfer thread's own copy

  std::mutex m_mutex;
  std::condition_variable m_wake;  // more to hash, or stop
  std::condition_variable m_idle;  // all announced bytes hashed
  const std::uint8_t* m_data = nullptr;
  std::size_t m_announced_shared = 0;
  std::size_t m_hashed = 0;
  bool m_stopping = false;
  std::thread m_thread;
};

// Asks for huge pages for the whole 2 MiB pages inside a reserved package
// buffer. Faulting hundreds of MiB in 4 KiB at a time took about half of the
// transfer thread's time on the virtual machine the benchmark runs on. Only a
// hint: nothing changes where the kernel offers no huge pages.
void advise_huge_pages(const std::uint8_t* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t k_huge_page = 2 << 20;
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (address + k_huge_page - 1) & ~(k_huge_page - 1);
  const std::uintptr_t end = (address + size) & ~(k_huge_page - 1);
  // A hint that is not taken changes nothing, so its outcome is not needed.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

Result<std::vector<std::uint8_t>> download(const Offer& offer, const Progress& progress) {
  std::vector<Header> headers = offer.request.headers;
  if (!has_header(headers, k_header_accept)) {
    headers.push_back({std::string(k_header_accept), std::string(k_accept_package)});
  }
  headers.push_back({std::string(k_header_user_agent), user_agent()});

  // Key and signature are decoded here only to choose whether to hash; when
  // they do not decode, Verify reports it after the download as it always has.
  // The package outlives the hasher, whose thread may still be reading it
  // when a failed transfer returns early.
  std::vector<std::uint8_t> package;
  const SignatureCheck signature_check = signature_check_of(offer);
  std::optional<BackgroundHasher> hasher;
  if (signs_prehashed(signature_check)) {
    if (auto created = base::minisign::Hasher::create()) hasher.emplace(std::move(*created));
  }

  std::optional<std::uint64_t> total;
  const auto head = TRY(http_get(
      offer.download_url.href(), headers, offer.request,
      [&](const ResponseHead& h) {
        if (h.status < 200 || h.status > 299) return false;
        if (const auto length = h.header(k_header_content_length)) {
          total = parse_content_length(*length);
        }
        // One allocation for an announced length; a length that cannot be
        // reserved falls back to growing as chunks arrive.
        if (total) {
          try {
            package.reserve(static_cast<std::size_t>(*total));
          } catch (const std::exception&) {
          }
          advise_huge_pages(package.data(), package.capacity());
        }
        return true;
      },
      [&](std::span<const char> chunk) -> Result<void> {
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
        if (hasher && package.capacity() - package.size() < bytes.size()) hasher->wait_idle();
        package.insert(package.end(), bytes.data(), bytes.data() + bytes.size());
        if (hasher) hasher->append(package.data(), package.size());
        if (progress.on_chunk) progress.on_chunk(chunk.size(), total);
        return {};
      }));
  if (head.status < 200 || head.status > 299) {
    return fail("`" + std::string(k_download_status) + status_text(head.status) + "`");
  }
  if (progress.on_complete) progress.on_complete();
  if (hasher) {
    TRY(verify(signature_check, package, hasher->finish(package.data(), package.size())));
  } else {
    TRY(verify(signature_check, package));
  }
  return package;
}

}  // namespace tarvix::update
