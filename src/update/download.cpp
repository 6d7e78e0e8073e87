// The download: the package streamed into a file of its own, then Verify.
//
// Nothing is held whole in memory: the transfer thread writes each chunk to
// the file as it comes, as a plain download to a file does. For a prehashed
// ("ED") signature it also copies the chunk into one of a few fixed blocks,
// and a second thread takes BLAKE2b-512 of them, so Verify after the transfer
// only checks two signatures. Memory stays at the blocks whatever the
// package's size (hashing on the transfer thread made download + Verify take
// 1.3 x a plain download of the same bytes; bench/update_bench).
//
// A download cut short is continued by the next one from the bytes kept in
// the folder (resume.hpp): the rest is asked for with Range and If-Range and
// appended only when the answer is exactly that rest.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/file.hpp"
#include "update/http.hpp"
#include "update/internal.hpp"
#include "update/resume.hpp"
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

// A new unnamed file in the temporary folder (its name is removed at once),
// for a download with no kept-update folder to resume in.
Result<base::sys::Fd> unnamed_package_file() {
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  auto file = TRY(base::create_temp_file((temp / k_download_prefix).string()));
  (void)base::sys::unlink(file.path);
  return std::move(file.fd);
}

// The file a download writes into: the folder's partial download, continued
// from `offset` when its record allows (else emptied), or an unnamed file.
struct Target {
  base::sys::Fd fd;
  std::uint64_t offset = 0;
  std::optional<ResumeRecord> record;
};

Result<Target> target_for(const Offer& offer, const std::optional<std::filesystem::path>& folder) {
  if (!folder) return Target{.fd = TRY(unnamed_package_file()), .offset = 0, .record = {}};
  auto partial = TRY(open_partial(*folder));
  const std::uint64_t offset =
      resumable_bytes(partial.record, offer, partial.kept, offer.request.package_limit);
  if (offset == 0) {
    // Bytes of another address or manifest, or without a validator: gone.
    (void)base::sys::unlink(partial_record_path(*folder).string());
    partial.record.reset();
  }
  TRY(base::sys::truncate_at(partial.fd.get(), offset));
  return Target{.fd = std::move(partial.fd), .offset = offset, .record = std::move(partial.record)};
}

// BLAKE2b-512 of the kept bytes, read back in pieces before the rest is
// asked for: the rest is then hashed on the way, and Verify after the
// transfer has only the signatures left (hashing the whole file after it made
// a download continued from half of 256 MiB take 1.1 x one from nothing,
// against 0.9 x; bench/update_bench --resume).
Result<base::minisign::Hasher> hash_of_kept(int fd, std::uint64_t kept) {
  constexpr std::size_t k_piece = 256 * 1024;
  auto hasher = TRY(base::minisign::Hasher::create());
  std::vector<std::uint8_t> piece(k_piece);
  for (std::uint64_t offset = 0; offset < kept;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(k_piece, kept - offset));
    const auto n = TRY(base::sys::read_at(fd, offset, std::span(piece).first(wanted)));
    if (n == 0) return fail("the kept part of the download is shorter than its size");
    hasher.update(std::span(piece).first(n));
    offset += n;
  }
  return hasher;
}

// One request for the package, asking for the rest of what is kept when
// there is something to continue.
struct Transfer {
  JudgedAnswer judged{RangeAnswer::failed, std::nullopt};
  long status = 0;
  std::uint64_t received = 0;  // bytes of this answer's body
  bool too_large = false;
  std::optional<Error> error;  // a transport failure
  std::optional<base::minisign::Hash> hash;
};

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
  const bool prehashed = signs_prehashed(signature_check);

  auto target = TRY(target_for(offer, folder));
  // A partial download without a record can never be continued: it goes.
  const auto drop_partial_without_record = [&] {
    if (folder && !target.record) discard_partial(*folder);
  };

  Transfer transfer;
  // At most two requests: the rest of the kept bytes, and when the answer is
  // not that rest, the whole package.
  for (int round = 0; round < 2; ++round) {
    const AskedRange asked{.offset = target.offset,
                           .validator = target.record ? std::string_view(target.record->validator)
                                                      : std::string_view(),
                           .total = target.record ? target.record->total : std::nullopt};
    std::vector<Header> request_headers = headers;
    if (asked.offset > 0) {
      request_headers.push_back(
          {std::string(k_header_range),
           std::string(k_range_unit) + "=" + std::to_string(asked.offset) + "-"});
      request_headers.push_back({std::string(k_header_if_range), std::string(asked.validator)});
    }
    transfer = Transfer{};
    // For the rest of the kept bytes, the hash starts from them. (When it
    // cannot, the whole file is hashed after the transfer.)
    std::optional<base::minisign::Hasher> kept_hash;
    if (prehashed && asked.offset > 0) {
      if (auto hashed = hash_of_kept(target.fd.get(), asked.offset))
        kept_hash.emplace(std::move(*hashed));
    }
    std::optional<std::string> validator;
    std::optional<BackgroundSink> sink;
    // Before the first byte of the body (or after an empty one): the file is
    // set where this answer's bytes go, and a whole body gets a new record.
    const auto start_body = [&]() -> Result<void> {
      std::optional<base::minisign::Hasher> hasher;
      if (transfer.judged.answer == RangeAnswer::whole) {
        target.offset = 0;
        TRY(base::sys::truncate_at(target.fd.get(), 0));
        target.record.reset();
        if (folder) {
          (void)base::sys::unlink(partial_record_path(*folder).string());
          ResumeRecord record{.url = offer.download_url.href(),
                              .version = offer.version,
                              .signature = offer.signature,
                              .validator = validator.value_or(""),
                              .total = transfer.judged.total};
          // Written whole before the bytes it vouches for; without a
          // validator there is nothing to continue with.
          if (validator && write_record(*folder, record)) target.record = std::move(record);
        }
        if (prehashed) {
          if (auto created = base::minisign::Hasher::create()) hasher.emplace(std::move(*created));
        }
      } else {
        hasher = std::move(kept_hash);
      }
      sink.emplace(target.fd.get(), std::move(hasher));
      return {};
    };
    const auto head = http_get(
        offer.download_url.href(), request_headers, offer.request,
        [&](const ResponseHead& h) {
          transfer.status = h.status;
          transfer.judged = judge_answer(asked, h);
          if (transfer.judged.answer != RangeAnswer::whole &&
              transfer.judged.answer != RangeAnswer::rest) {
            return false;
          }
          validator = validator_of(h);
          // Refused before a byte of the body is read.
          if (transfer.judged.total && *transfer.judged.total > limit) {
            transfer.too_large = true;
            return false;
          }
          return true;
        },
        [&](std::span<const char> chunk) -> Result<void> {
          if (!sink) TRY(start_body());
          // The bound holds over the whole file, kept bytes included.
          if (chunk.size() > limit - target.offset - transfer.received) {
            transfer.too_large = true;
            return fail(too_large(limit));
          }
          transfer.received += chunk.size();
          TRY(sink->push({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()}));
          if (progress.on_chunk) progress.on_chunk(chunk.size(), transfer.judged.total);
          return {};
        });
    if (!head) {
      transfer.error = head.error();
    } else if ((transfer.judged.answer == RangeAnswer::whole ||
                transfer.judged.answer == RangeAnswer::rest) &&
               !transfer.too_large && !sink) {
      if (auto started = start_body(); !started) transfer.error = started.error();
    }
    if (sink) {
      auto finished = sink->finish();
      sink.reset();
      if (!finished && !transfer.error) transfer.error = finished.error();
      if (finished && *finished) transfer.hash = **finished;
    }
    if (transfer.judged.answer != RangeAnswer::start_over || transfer.error) break;
    // Not the rest of what is kept: from zero, in a second request.
    if (folder) (void)base::sys::unlink(partial_record_path(*folder).string());
    target.record.reset();
    target.offset = 0;
    TRY(base::sys::truncate_at(target.fd.get(), 0));
  }

  if (transfer.too_large) {
    if (folder) discard_partial(*folder);
    return fail(too_large(limit));
  }
  if (transfer.error) {
    // What arrived waits for the next attempt, when it can be continued.
    drop_partial_without_record();
    return std::unexpected(*transfer.error);
  }
  if (transfer.judged.answer != RangeAnswer::whole && transfer.judged.answer != RangeAnswer::rest) {
    drop_partial_without_record();
    return fail("`" + std::string(k_download_status) + status_text(transfer.status) + "`");
  }
  // Whole: the record has done its work, and the file is the download's own
  // (removed when it is dropped unkept, or when Verify refuses it).
  if (folder) (void)base::sys::unlink(partial_record_path(*folder).string());
  PackageFile file(std::move(target.fd), target.offset + transfer.received,
                   folder ? partial_package_path(*folder) : std::filesystem::path());
  if (progress.on_complete) progress.on_complete();
  if (transfer.hash) {
    TRY(verify(signature_check, {}, *transfer.hash));
  } else {
    TRY(verify(signature_check, file));
  }
  return file;
}

}  // namespace tarvix::update
