// Pieces of the URL parser shared by its source files: the URL Standard's
// percent-encode sets (https://url.spec.whatwg.org/#percent-encoded-bytes),
// percent-decoding, UTF-8 decoding with replacement, and the host parser.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

namespace tarvix::base::url_detail {

// A percent-encode set as a 256-entry table: true means "encode this byte".
// Every byte from 0x80 up is in every set, so UTF-8 percent-encoding a code
// point is the same as percent-encoding each of its UTF-8 bytes.
using EncodeSet = std::array<bool, 256>;

// https://url.spec.whatwg.org/#c0-control-percent-encode-set
// The C0 controls and all code points greater than U+007E (~).
consteval EncodeSet make_c0_control_set() {
  EncodeSet set{};
  for (int c = 0; c < 0x20; ++c) set[c] = true;
  for (int c = 0x7F; c < 256; ++c) set[c] = true;
  return set;
}

// A set made of base and the code points of extra.
consteval EncodeSet make_set(EncodeSet base, std::string_view extra) {
  for (char c : extra) base[static_cast<unsigned char>(c)] = true;
  return base;
}

inline constexpr EncodeSet k_c0_control_set = make_c0_control_set();
// https://url.spec.whatwg.org/#fragment-percent-encode-set
inline constexpr EncodeSet k_fragment_set = make_set(k_c0_control_set, " \"<>`");
// https://url.spec.whatwg.org/#query-percent-encode-set
inline constexpr EncodeSet k_query_set = make_set(k_c0_control_set, " \"#<>");
// https://url.spec.whatwg.org/#special-query-percent-encode-set
inline constexpr EncodeSet k_special_query_set = make_set(k_query_set, "'");
// https://url.spec.whatwg.org/#path-percent-encode-set
inline constexpr EncodeSet k_path_set = make_set(k_query_set, "?^`{}");
// https://url.spec.whatwg.org/#userinfo-percent-encode-set
inline constexpr EncodeSet k_userinfo_set = make_set(k_path_set, "/:;=@[\\]^|");
// https://url.spec.whatwg.org/#component-percent-encode-set
inline constexpr EncodeSet k_component_set = make_set(k_userinfo_set, "$%&+,");
// https://url.spec.whatwg.org/#application-x-www-form-urlencoded-percent-encode-set
inline constexpr EncodeSet k_form_set = make_set(k_component_set, "!'()~");

inline constexpr char k_hex_upper[] = "0123456789ABCDEF";

inline void append_percent_encoded_byte(std::string& out, unsigned char c) {
  const char triple[3] = {'%', k_hex_upper[c >> 4], k_hex_upper[c & 0xF]};
  out.append(triple, 3);
}

// https://url.spec.whatwg.org/#string-utf-8-percent-encode, onto the end of out.
inline void append_encoded(std::string& out, std::string_view input, const EncodeSet& set) {
  const char* p = input.data();
  const char* end = p + input.size();
  while (p != end) {
    const char* run = p;
    while (p != end && !set[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (p == end) break;
    append_percent_encoded_byte(out, static_cast<unsigned char>(*p));
    ++p;
  }
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using base::percent_decode;

// UTF-8 decoding with replacement (base/utf8.hpp).
using base::is_valid_utf8;
using base::utf8_with_replacement;

// Domain to ASCII hands ICU a domain longer than this many bytes in chunks of
// whole labels, each at most this long unless one label is longer (ICU's
// whole-domain call is quadratic in the number of labels). Every domain that
// fits goes to ICU whole.
inline constexpr std::size_t k_domain_chunk_bytes = 1024;

// Url::parse without its shortcut for the most common shape of URL: for tests
// that hold the two to the same results.
Result<Url> parse_with_state_machine(std::string_view input, const Url* base = nullptr);

// Url::parse with another chunk size for domain to ASCII (0: every label a
// chunk of its own): for tests that hold the chunked path to the standard's results.
Result<Url> parse_with_domain_chunk_bytes(std::string_view input, std::size_t chunk_bytes);

// https://url.spec.whatwg.org/#concept-host-parser: parses input as a host and
// appends its serialization (https://url.spec.whatwg.org/#concept-host-serializer)
// to out. Returns the host's kind.
Result<HostKind> parse_host(std::string_view input, bool is_opaque, std::string& out,
                            std::size_t chunk_bytes = k_domain_chunk_bytes);

// https://url.spec.whatwg.org/#ends-in-a-number-checker on a non-empty ASCII domain.
bool host_ends_in_a_number(std::string_view ascii_domain);

// The common case of the host parser's steps 4 to 6: a non-empty ASCII domain
// without "%", forbidden domain code points or "xn--" labels comes out of domain
// to ASCII lower-cased. Appends that to out and returns true; otherwise returns
// false, and out holds garbage past its old size.
bool append_plain_ascii_domain(std::string_view input, std::string& out);

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false,
// appended to out.
Result<void> domain_to_ascii(std::string_view domain, std::string& out,
                             std::size_t chunk_bytes = k_domain_chunk_bytes);

}  // namespace tarvix::base::url_detail
