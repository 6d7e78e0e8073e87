// Resuming a package download. The bytes received so far stay in the
// kept-update folder ("package.partial"), and beside them a record written
// whole ("package.partial.json") says which download they belong to and the
// validator the first answer gave. A later attempt, in this run or the next,
// asks for the rest with Range and If-Range (RFC 9110, 13.1.5 and 14.2), and
// the answer is judged before a byte of its body is kept: the rest is
// appended, anything else starts over from zero. The signature is checked over
// the whole file at the end, as for a download in one piece.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sys.hpp"
#include "update/http.hpp"
#include "update/update.hpp"

namespace tarvix::update {

// What the record beside the partial bytes holds.
struct ResumeRecord {
  std::string url;                     // the package address the offer gave
  std::string version;                 // the offered version
  std::string signature;               // the offer's signature: another manifest, another package
  std::string validator;               // a strong ETag, else Last-Modified, of the first answer
  std::optional<std::uint64_t> total;  // the whole package's size, when it was announced

  std::string to_text() const;
  static Result<ResumeRecord> from_text(std::string_view text);
};

// The validator an If-Range may carry: the entity tag when it is a strong
// one, else the modification date; nothing when there is neither or the
// value is not a short run of visible ASCII (it goes back into a header).
std::optional<std::string> validator_of(const ResponseHead& head);

// How many kept bytes this offer's download may continue from: 0 when the
// record is missing or belongs to another address, version or signature,
// when it has no validator, or when the bytes are not fewer than the
// announced total or the bound.
std::uint64_t resumable_bytes(const std::optional<ResumeRecord>& record, const Offer& offer,
                              std::uint64_t kept, std::uint64_t limit);

// What was asked: the kept bytes to continue from (0: the whole package, no
// Range) with the record's validator and total.
struct AskedRange {
  std::uint64_t offset = 0;
  std::string_view validator;
  std::optional<std::uint64_t> total;
};

enum class RangeAnswer {
  whole,       // the whole package from byte 0: what was kept goes
  rest,        // exactly the bytes from the offset asked for to the end: appended
  start_over,  // not the rest of the kept bytes: they go, and the whole package is asked for
  failed,      // an error status (or parts never asked for): the kept bytes wait
};

struct JudgedAnswer {
  RangeAnswer answer;
  // The whole package's size as the answer gives it (Content-Length of a
  // whole body, the complete length of Content-Range for the rest).
  std::optional<std::uint64_t> total;
};

// The meaning of an answer to a request for the package.
JudgedAnswer judge_answer(const AskedRange& asked, const ResponseHead& head);

// The partial download in the kept-update folder.
std::filesystem::path partial_package_path(const std::filesystem::path& folder);
std::filesystem::path partial_record_path(const std::filesystem::path& folder);
// Whether the kept-update folder's clearing leaves this name alone.
bool is_partial_download(const std::filesystem::path& name);
// Removes the partial bytes and their record.
void discard_partial(const std::filesystem::path& folder);

// The partial bytes opened for reading and appending (made when missing; a
// link at the name is refused), with the record when it reads.
struct PartialDownload {
  base::sys::Fd fd;
  std::uint64_t kept = 0;
  std::optional<ResumeRecord> record;
};
Result<PartialDownload> open_partial(const std::filesystem::path& folder);
Result<void> write_record(const std::filesystem::path& folder, const ResumeRecord& record);

}  // namespace tarvix::update
