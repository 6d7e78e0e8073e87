// Pure text helpers of the HTTP side: placeholders, Content-Length, status lines.
#include <array>
#include <utility>

#include "update/internal.hpp"
#include "update/wire.hpp"

namespace tarvix::update {

namespace {

// Each search resumes after the text just inserted, so a replacement that itself contains `from`
// is not expanded again. `from` must not be empty, since an empty one matches at every position
// and the loop would not end. Neither view may point into `text`, which `replace` can move.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Printable ASCII other than the plus sign is copied as it stands, so "1.0.0+5" becomes
// "1.0.0%2B5" while "0.2.0" is unchanged.
std::string encode_version(std::string_view version) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : version) {
    // Plain `char` may be signed; without the cast, bytes from 0x80 up could turn negative and
    // index outside `k_hex`.
    const auto byte = static_cast<unsigned char>(c);
    // A bare plus in a URL query is commonly decoded as a space, which would alter a version with
    // build metadata.
    if (byte <= 0x1F || byte >= 0x7F || c == '+') {
      out += '%';
      out += k_hex[byte >> 4];
      out += k_hex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Both the literal and the percent-encoded spelling of each placeholder are replaced, matched
// exactly, so "%7b" in lower case stays. Only the version is encoded; the build's values go in as
// they are.
std::string substitute_placeholders(std::string_view address, std::string_view running_version,
                                    const Build& build) {
  const std::string version = encode_version(running_version);
  // The pairs hold views, so `version` has to be a named local that outlives the loop below.
  const std::array<std::pair<std::string_view, std::string_view>, 8> replacements{{
      {"%7B%7Bcurrent_version%7D%7D", version},
      {"%7B%7Btarget%7D%7D", build.os},
      {"%7B%7Barch%7D%7D", build.arch},
      {"%7B%7Bbundle_type%7D%7D", build.bundle_kind},
      {"{{current_version}}", version},
      {"{{target}}", build.os},
      {"{{arch}}", build.arch},
      {"{{bundle_type}}", build.bundle_kind},
  }};
  std::string out(address);
  for (const auto& [from, to] : replacements) replace_all(out, from, to);
  return out;
}

// Gives nullopt for an empty value, a lone plus, any non-digit or a number beyond 64 bits. "+42"
// reads as 42 and "007" as 7.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (const char c : value) {
    if (c < 0x21 || c > 0x7E) return std::nullopt;  // visible ASCII only
  }
  // Just one plus is dropped; a second one fails the digit test below.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow wraps silently. With total
    // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes, while digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (total > (UINT64_MAX - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

// The number is kept even without a known reason: 404 gives "404 Not Found", 306 gives "306
// <unknown status code>".
std::string status_text(long status) {
  // IANA HTTP Status Code Registry reason phrases.
  static constexpr std::pair<long, std::string_view> k_reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string out = std::to_string(status) + " ";
  for (const auto& [code, reason] : k_reasons) {
    if (code == status) return out + std::string(reason);
  }
  return out + std::string(k_unknown_status);
}

// The macro has to expand to a string literal, as the two are joined at compile time.
std::string user_agent() { return "tarvix-updater/" TARVIX_UPDATER_VERSION; }

}  // namespace tarvix::update
