// Hosts of the URL Standard (https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)):
// domains through UTS #46 (ICU's uidna_openUTS46), IPv4 addresses in all the
// number forms the standard accepts, IPv6 addresses, and opaque hosts.
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/url_internal.hpp"

namespace tarvix::base::url_detail {
namespace {

// https://url.spec.whatwg.org/#forbidden-host-code-point
constexpr EncodeSet make_forbidden_host() {
  EncodeSet set{};
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18))
    set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr EncodeSet k_forbidden_host = make_forbidden_host();

// https://url.spec.whatwg.org/#forbidden-domain-code-point: the forbidden host
// code points, the C0 controls, U+0025 (%) and U+007F DELETE.
constexpr EncodeSet make_forbidden_domain() {
  EncodeSet set = k_forbidden_host;
  for (int c = 0; c < 0x20; ++c) set[c] = true;
  set['%'] = true;
  set[0x7F] = true;
  return set;
}
constexpr EncodeSet k_forbidden_domain = make_forbidden_domain();

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// https://url.spec.whatwg.org/#ipv4-number-parser. Values above 2^32 saturate:
// every caller rejects them anyway.
bool parse_ipv4_number(std::string_view input, std::uint64_t& out) {
  // 1. If input is the empty string, then return failure.
  if (input.empty()) return false;
  // 2. Let validationError be false. 3. Let R be 10.
  int radix = 10;
  // 4. If input contains at least two code points and the first two code points
  //    are either "0X" or "0x", then remove them and set R to 16.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // 5. Otherwise, if input contains at least two code points and the first
    //    code point is U+0030 (0), then remove it and set R to 8.
    input.remove_prefix(1);
    radix = 8;
  }
  // 6. If input is the empty string, then return (0, true).
  std::uint64_t value = 0;
  // 7. If input contains a code point that is not a radix-R digit, then return failure.
  // 8. Let output be the mathematical integer value that is represented by input
  //    in radix-R notation.
  for (char c : input) {
    int digit;
    if (radix == 16) {
      digit = hex_value(c);
      if (digit < 0) return false;
    } else {
      if (!is_ascii_digit(c)) return false;
      digit = c - '0';
      if (digit >= radix) return false;
    }
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  out = value;
  return true;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
  // 1. Let parts be the result of strictly splitting input on U+002E (.).
  // 2. If the last item in parts is the empty string, then:
  if (!input.empty() && input.back() == '.') {
    //  1. If parts's size is 1, then return false.
    //  2. Remove the last item from parts.
    input.remove_suffix(1);
    if (input.empty()) return false;
  }
  // 3. Let last be the last item in parts.
  auto dot = input.rfind('.');
  std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // 4. If last is non-empty and contains only ASCII digits, then return true.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  // 5. If parsing last as an IPv4 number does not return failure, then return true.
  //    (Only the hexadecimal form can still succeed here.)
  std::uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
Result<std::uint32_t> parse_ipv4(std::string_view input) {
  // 1. Let parts be the result of strictly splitting input on U+002E (.).
  // 2. If the last item in parts is the empty string, then: (IPv4-empty-part
  //    validation error) if parts's size is greater than 1, remove the last item.
  if (input.size() > 1 && input.back() == '.') input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  // 5. For each part of parts:
  while (true) {
    auto dot = input.find('.');
    std::string_view part = input.substr(0, dot);
    // 3. If parts's size is greater than 4, IPv4-too-many-parts validation error, return failure.
    if (count == 4) return fail("IPv4 address has too many parts");
    //  1. Let result be the result of parsing part.
    //  2. If result is failure, IPv4-non-numeric-part validation error, return failure.
    if (!parse_ipv4_number(part, numbers[count]))
      return fail("IPv4 address has a non-numeric part");
    ++count;
    if (dot == std::string_view::npos) break;
    input.remove_prefix(dot + 1);
  }
  // 7. If any item in numbers is greater than 255, IPv4-out-of-range-part
  //    validation error. If any but the last item in numbers is greater than
  //    255, then return failure.
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  // 8. If the last item in numbers is greater than or equal to 256^(5 − numbers's
  //    size), then return failure.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
    return fail("IPv4 address out of range");
  // 9. Let ipv4 be the last item in numbers. 10. Remove the last item from numbers.
  std::uint64_t ipv4 = numbers[count - 1];
  // 11-12. For each n of numbers: increment ipv4 by n × 256^(3 − counter).
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
void serialize_ipv4(std::uint32_t address, std::string& out) {
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  // 1. Let address be a new IPv6 address whose IPv6 pieces are all 0.
  std::array<std::uint16_t, 8> address{};
  // 2. Let pieceIndex be 0. 3. Let compress be null. 4. Let pointer be a pointer for input.
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  const std::size_t n = input.size();
  auto c = [&](std::size_t at) -> int {
    return at < n ? static_cast<unsigned char>(input[at]) : -1;
  };
  // 5. If c is U+003A (:), then:
  if (c(pointer) == ':') {
    //  1. If remaining does not start with U+003A (:), IPv6-invalid-compression
    //     validation error, return failure.
    if (c(pointer + 1) != ':') return fail("IPv6 address starts with a single ':'");
    //  2. Increase pointer by 2. 3. Increase pieceIndex by 1 and then set compress to pieceIndex.
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  // 6. While c is not the EOF code point:
  while (c(pointer) != -1) {
    //  1. If pieceIndex is 8, IPv6-too-many-pieces validation error, return failure.
    if (piece_index == 8) return fail("IPv6 address has too many pieces");
    //  2. If c is U+003A (:), then:
    if (c(pointer) == ':') {
      // If compress is non-null, IPv6-multiple-compression validation error, return failure.
      if (compress != -1) return fail("IPv6 address has more than one '::'");
      // Increase pointer and pieceIndex by 1, set compress to pieceIndex, and then continue.
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    //  3. Let value and length be 0.
    unsigned value = 0;
    int length = 0;
    //  4. While length is less than 4 and c is an ASCII hex digit, set value to
    //     value × 0x10 + c interpreted as hexadecimal number, and increase pointer
    //     and length by 1.
    while (length < 4 && c(pointer) != -1 && hex_value(static_cast<char>(c(pointer))) >= 0) {
      value = value * 0x10 + hex_value(static_cast<char>(c(pointer)));
      ++pointer;
      ++length;
    }
    //  5. If c is U+002E (.), then:
    if (c(pointer) == '.') {
      //  1. If length is 0, IPv4-in-IPv6-invalid-code-point validation error, return failure.
      if (length == 0) return fail("IPv6 address has an invalid embedded IPv4 address");
      //  2. Decrease pointer by length.
      pointer -= length;
      //  3. If pieceIndex is greater than 6, IPv4-in-IPv6-too-many-pieces validation error, return
      //  failure.
      if (piece_index > 6) return fail("IPv6 address has too many pieces before its IPv4 part");
      //  4. Let numbersSeen be 0.
      int numbers_seen = 0;
      //  5. While c is not the EOF code point:
      while (c(pointer) != -1) {
        //  1. Let ipv4Piece be null.
        int ipv4_piece = -1;
        //  2. If numbersSeen is greater than 0, then: if c is a U+002E (.) and
        //     numbersSeen is less than 4, increase pointer by 1; otherwise failure.
        if (numbers_seen > 0) {
          if (c(pointer) == '.' && numbers_seen < 4)
            ++pointer;
          else
            return fail("IPv6 address has an invalid embedded IPv4 address");
        }
        //  3. If c is not an ASCII digit, IPv4-in-IPv6-invalid-code-point validation error, return
        //  failure.
        if (c(pointer) == -1 || !is_ascii_digit(static_cast<char>(c(pointer))))
          return fail("IPv6 address has an invalid embedded IPv4 address");
        //  4. While c is an ASCII digit:
        while (c(pointer) != -1 && is_ascii_digit(static_cast<char>(c(pointer)))) {
          //  1. Let number be c interpreted as decimal number.
          int number = c(pointer) - '0';
          //  2. If ipv4Piece is null, set it to number; otherwise, if ipv4Piece is
          //     0, failure; otherwise set ipv4Piece to ipv4Piece × 10 + number.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return fail("IPv6 address has an invalid embedded IPv4 address");
          else
            ipv4_piece = ipv4_piece * 10 + number;
          //  3. If ipv4Piece is greater than 255, IPv4-in-IPv6-out-of-range-part
          //     validation error, return failure.
          if (ipv4_piece > 255) return fail("IPv6 address has an embedded IPv4 part out of range");
          //  4. Increase pointer by 1.
          ++pointer;
        }
        //  5. Set address[pieceIndex] to address[pieceIndex] × 0x100 + ipv4Piece.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        //  6. Increase numbersSeen by 1.
        ++numbers_seen;
        //  7. If numbersSeen is 2 or 4, then increase pieceIndex by 1.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      //  6. If numbersSeen is not 4, IPv4-in-IPv6-too-few-parts validation error, return failure.
      if (numbers_seen != 4) return fail("IPv6 address has an invalid embedded IPv4 address");
      //  7. Break.
      break;
    }
    //  6. Otherwise, if c is U+003A (:): increase pointer by 1; if c is the EOF
    //     code point, IPv6-invalid-code-point validation error, return failure.
    if (c(pointer) == ':') {
      ++pointer;
      if (c(pointer) == -1) return fail("IPv6 address ends in ':'");
    } else if (c(pointer) != -1) {
      //  7. Otherwise, if c is not the EOF code point, IPv6-invalid-code-point
      //     validation error, return failure.
      return fail("IPv6 address has an invalid code point");
    }
    //  8. Set address[pieceIndex] to value. 9. Increase pieceIndex by 1.
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // 7. If compress is non-null, then:
  if (compress != -1) {
    //  1. Let swaps be pieceIndex − compress. 2. Set pieceIndex to 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    //  3. While pieceIndex is not 0 and swaps is greater than 0, swap
    //     address[pieceIndex] with address[compress + swaps − 1], and then
    //     decrease both pieceIndex and swaps by 1.
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // 8. Otherwise, if compress is null and pieceIndex is not 8,
    //    IPv6-too-few-pieces validation error, return failure.
    return fail("IPv6 address has too few pieces");
  }
  // 9. Return address.
  return address;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer
void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out) {
  // 2. Let compress be an index to the first IPv6 piece in the first longest
  //    sequences of address's IPv6 pieces that are 0. 3. If there is no sequence
  //    of address's IPv6 pieces that are 0 that is longer than 1, set compress to null.
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  // 4. Let ignore0 be false. 5. For each pieceIndex in the range 0 to 7, inclusive:
  static constexpr char k_hex_lower[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (compress == i) {
      // 3. If compress is pieceIndex: append "::" if pieceIndex is 0, ":" otherwise;
      //    set ignore0 to true and continue.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    // 4. Append address[pieceIndex], represented as the shortest possible
    //    lowercase hexadecimal number, to output.
    unsigned v = address[i];
    char buf[4];
    int len = 0;
    do {
      buf[len++] = k_hex_lower[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (len > 0) out += buf[--len];
    // 5. If pieceIndex is not 7, then append U+003A (:) to output.
    if (i != 7) out += ':';
  }
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
Result<void> parse_opaque_host(std::string_view input, std::string& out) {
  // 1. If input contains a forbidden host code point, host-invalid-code-point
  //    validation error, return failure.
  for (char c : input)
    if (k_forbidden_host[static_cast<unsigned char>(c)])
      return fail("host contains a forbidden code point");
  // 2-3. (validation errors only)
  // 4. Return the result of running UTF-8 percent-encode on input using the C0
  //    control percent-encode set.
  append_encoded(out, input, k_c0_control_set);
  return {};
}

const UIDNA* uts46() {
  // The standard's flags: CheckBidi, CheckJoiners, non-transitional; UseSTD3ASCIIRules,
  // CheckHyphens and VerifyDnsLength are false (ICU has no switch for the last two,
  // so their errors are masked out below). ICU's UTS46 object is immutable and
  // safe to share between threads.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* created = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? created : nullptr;
  }();
  return idna;
}

constexpr std::uint32_t k_ignored_idna_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One call of ICU's UTS #46 ToASCII on a whole domain: the result and the
// errors it reports, less the ignored ones. False when ICU itself fails.
bool icu_name_to_ascii(std::string_view domain, std::string& result, std::uint32_t& errors) {
  const UIDNA* idna = uts46();
  if (!idna || domain.size() > 0x7FFFFFF) return false;
  result.resize(domain.size() * 4 + 64);
  while (true) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t len =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               result.data(), static_cast<int32_t>(result.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      result.resize(static_cast<std::size_t>(len) + 1);
      continue;
    }
    if (U_FAILURE(status)) return false;
    result.resize(static_cast<std::size_t>(len));
    errors = info.errors & ~k_ignored_idna_errors;
    return true;
  }
}

// The label separators of UTS #46 as they appear in the input, before mapping
// turns them into U+002E: U+002E FULL STOP, U+FF0E FULLWIDTH FULL STOP,
// U+3002 IDEOGRAPHIC FULL STOP and U+FF61 HALFWIDTH IDEOGRAPHIC FULL STOP.
// Returns the byte length of the separator at `at` of valid UTF-8, 0 if none.
std::size_t separator_length(std::string_view s, std::size_t at) {
  if (s[at] == '.') return 1;
  if (at + 3 > s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[at]), b1 = static_cast<unsigned char>(s[at + 1]),
             b2 = static_cast<unsigned char>(s[at + 2]);
  if (b0 == 0xEF && ((b1 == 0xBC && b2 == 0x8E) || (b1 == 0xBD && b2 == 0xA1))) return 3;
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x82) return 3;
  return 0;
}

// Cuts domain into chunks of whole labels: a chunk takes the next label while
// it stays within chunk_bytes (so a domain that fits is one chunk), and a
// longer label is a chunk of its own. The separators between chunks are left out.
std::vector<std::string_view> split_into_chunks(std::string_view domain, std::size_t chunk_bytes) {
  std::vector<std::string_view> chunks;
  std::size_t chunk_start = 0;
  std::size_t chunk_end = std::string_view::npos;  // npos: no label yet
  std::size_t label_start = 0;
  for (std::size_t at = 0; at <= domain.size(); ++at) {
    const std::size_t separator = at == domain.size() ? 0 : separator_length(domain, at);
    if (at != domain.size() && separator == 0) continue;
    // The label [label_start, at) ends here.
    if (chunk_end != std::string_view::npos && at - chunk_start > chunk_bytes) {
      chunks.push_back(domain.substr(chunk_start, chunk_end - chunk_start));
      chunk_start = label_start;
    }
    chunk_end = at;
    at += separator == 0 ? 0 : separator - 1;
    label_start = at + 1;
  }
  chunks.push_back(domain.substr(chunk_start, chunk_end - chunk_start));
  return chunks;
}

// Labels that, put after a chunk, tell what the chunk holds for the Bidi check:
// U+05D0 HEBREW LETTER ALEF makes the domain a Bidi domain name and meets every
// condition of the Bidi Rule (RFC 5893, Section 2) itself; "1a" has no R, AL or
// AN character and, starting with a European number, breaks condition 1 once
// the domain is a Bidi domain name.
constexpr std::string_view k_rtl_probe = ".xn--4db";
constexpr std::string_view k_bidi_rule_breaking_probe = ".1a";

enum class Probe : std::uint8_t { no_error, bidi_error, failed };

Probe probe(std::string_view chunk, std::string_view label, std::string& scratch) {
  std::string domain;
  domain.reserve(chunk.size() + label.size());
  domain.append(chunk).append(label);
  std::uint32_t errors = 0;
  if (!icu_name_to_ascii(domain, scratch, errors)) return Probe::failed;
  if (errors == 0) return Probe::no_error;
  return errors == UIDNA_ERROR_BIDI ? Probe::bidi_error : Probe::failed;
}

// UTS #46 ToASCII through ICU (https://www.unicode.org/reports/tr46/#ToASCII);
// false on failure.
//
// ICU's whole-domain call takes time quadratic in the number of labels, so a
// long domain goes to ICU in chunks of whole labels. Every step of UTS #46
// Processing works on one label at a time (mapping is per code point, and
// normalization never composes or reorders across U+002E, a starter that
// composes with nothing) except CheckBidi, which applies the
// Bidi Rule to every label when the domain is a Bidi domain name, i.e. when any
// label holds an R, AL or AN character. The chunks' results are therefore
// joined with U+002E, and the Bidi error is put together from two facts per
// chunk: does it make the domain a Bidi domain name, and do all its labels meet
// the Bidi Rule.
bool icu_to_ascii(std::string_view domain, std::string& result, std::size_t chunk_bytes) {
  std::uint32_t errors = 0;
  if (domain.size() <= chunk_bytes) return icu_name_to_ascii(domain, result, errors) && errors == 0;
  const auto chunks = split_into_chunks(domain, chunk_bytes);
  if (chunks.size() == 1) return icu_name_to_ascii(domain, result, errors) && errors == 0;

  // 1. Each chunk alone: any error but the Bidi one belongs to a label and so
  //    to the whole domain, and a Bidi error inside a chunk is one of the domain.
  result.clear();
  std::string piece;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!icu_name_to_ascii(chunks[i], piece, errors) || errors != 0) return false;
    if (i != 0) result += '.';
    result += piece;
  }
  // 2. Find a chunk with a label that breaks the Bidi Rule: with an RTL label
  //    after it, the domain is a Bidi domain name, so ICU checks every label.
  //    None: there is no Bidi error.
  bool some_label_breaks_rule = false;
  for (std::string_view chunk : chunks) {
    const Probe p = probe(chunk, k_rtl_probe, piece);
    if (p == Probe::failed) return false;
    if (p == Probe::bidi_error) {
      some_label_breaks_rule = true;
      break;
    }
  }
  if (!some_label_breaks_rule) return true;
  // 3. Then the domain fails exactly when it is a Bidi domain name: a chunk
  //    followed by a label that breaks the rule without being RTL has a Bidi
  //    error exactly when the chunk holds an R, AL or AN character.
  for (std::string_view chunk : chunks) {
    const Probe p = probe(chunk, k_bidi_rule_breaking_probe, piece);
    if (p != Probe::no_error) return false;
  }
  return true;
}

// A label of the lower-cased domain starts with "xn--".
bool has_xn_label(std::string_view s) {
  for (auto at = s.find("xn--"); at != std::string_view::npos; at = s.find("xn--", at + 1))
    if (at == 0 || s[at - 1] == '.') return true;
  return false;
}

bool has_forbidden_domain_code_point(std::string_view s) {
  for (char c : s)
    if (k_forbidden_domain[static_cast<unsigned char>(c)]) return true;
  return false;
}

void append_ascii_lowercase(std::string& out, std::string_view s) {
  std::size_t at = out.size();
  out.append(s);
  for (char* p = out.data() + at; p != out.data() + out.size(); ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 0x20);
}

// Bytes of a domain that steps 4 to 6 of the host parser leave as they are,
// mapped to their ASCII lower case; 0 for every other byte: the forbidden
// domain code points ("%" among them) and all non-ASCII bytes.
constexpr std::array<char, 256> make_plain_domain_bytes() {
  std::array<char, 256> map{};
  for (int c = 0x21; c < 0x7F; ++c)
    if (!k_forbidden_domain[c]) map[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  return map;
}
constexpr std::array<char, 256> k_plain_domain_bytes = make_plain_domain_bytes();

// The common case of steps 4 to 6 of the host parser in one pass: a non-empty
// ASCII domain without "%", forbidden code points or "xn--" labels is its own
// percent-decoding and comes out of domain to ASCII lower-cased. Appends that
// to out and returns true; returns false (out then holds garbage past its old
// size) when the domain needs the general path.
bool append_plain_domain(std::string_view input, std::string& out) {
  if (input.empty()) return false;
  const std::size_t start = out.size();
  out.resize(start + input.size());
  char* dst = out.data() + start;
  for (std::size_t i = 0; i < input.size(); ++i) {
    char m = k_plain_domain_bytes[static_cast<unsigned char>(input[i])];
    if (m == 0) return false;
    dst[i] = m;
    if (m == '-' && i >= 3 && dst[i - 1] == '-' && dst[i - 2] == 'n' && dst[i - 3] == 'x' &&
        (i == 3 || dst[i - 4] == '.'))
      return false;
  }
  return true;
}

}  // namespace

bool host_ends_in_a_number(std::string_view ascii_domain) {
  // (Only a last label ending in a digit, a hex letter or "x" can, which is a
  // cheap first test.)
  const char last = ascii_domain.size() > 1 && ascii_domain.back() == '.'
                        ? ascii_domain[ascii_domain.size() - 2]
                        : ascii_domain.back();
  return (hex_value(last) >= 0 || last == 'x' || last == 'X') && ends_in_a_number(ascii_domain);
}

bool append_plain_ascii_domain(std::string_view input, std::string& out) {
  return append_plain_domain(input, out);
}

// https://url.spec.whatwg.org/#concept-domain-to-ascii (beStrict false)
Result<void> domain_to_ascii(std::string_view domain, std::string& out, std::size_t chunk_bytes) {
  // With beStrict false, an ASCII domain none of whose labels starts with "xn--"
  // comes out of ToASCII lower-cased: take that path without ICU, in one pass
  // that lower-cases into out and notes forbidden and non-ASCII code points.
  const std::size_t start = out.size();
  out.resize(start + domain.size());
  char* dst = out.data() + start;
  bool forbidden = false;
  bool ascii = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    forbidden |= k_forbidden_domain[c];
    dst[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  }
  if (ascii && !has_xn_label(std::string_view(dst, domain.size()))) {
    // 4. If result contains a forbidden domain code point,
    //    domain-invalid-code-point validation error, return failure.
    // 3. If result is the empty string, domain-to-ASCII validation error, return failure.
    if (forbidden || domain.empty()) {
      out.resize(start);
      return fail(forbidden ? "domain contains a forbidden code point" : "domain is empty");
    }
    return {};
  }
  out.resize(start);
  // 1. Let result be the result of running UTS #46 ToASCII with domain_name set
  //    to domain, CheckHyphens set to beStrict, CheckBidi set to true,
  //    CheckJoiners set to true, UseSTD3ASCIIRules set to beStrict,
  //    Transitional_Processing set to false, VerifyDnsLength set to beStrict,
  //    and IgnoreInvalidPunycode set to false.
  std::string result;
  if (!icu_to_ascii(domain, result, chunk_bytes)) {
    // 2. If result is a failure value: if domain is an ASCII string that does not
    //    contain a forbidden domain code point, return domain, ASCII lowercased;
    //    otherwise domain-to-ASCII validation error, return failure.
    if (ascii && !domain.empty() && !has_forbidden_domain_code_point(domain)) {
      append_ascii_lowercase(out, domain);
      return {};
    }
    return fail("domain is not a valid internationalized domain name");
  }
  // 3. If result is the empty string, domain-to-ASCII validation error, return failure.
  if (result.empty()) return fail("domain is empty");
  // 4. If result contains a forbidden domain code point,
  //    domain-invalid-code-point validation error, return failure.
  if (has_forbidden_domain_code_point(result))
    return fail("domain contains a forbidden code point");
  // 5. Return result.
  out += result;
  return {};
}

// https://url.spec.whatwg.org/#concept-host-parser
Result<HostKind> parse_host(std::string_view input, bool is_opaque, std::string& out,
                            std::size_t chunk_bytes) {
  // 1. If input starts with U+005B ([), then:
  if (!input.empty() && input.front() == '[') {
    //  1. If input does not end with U+005D (]), IPv6-unclosed validation error, return failure.
    if (input.size() < 2 || input.back() != ']') return fail("IPv6 address is missing its ']'");
    //  2. Return the result of IPv6 parsing input with its leading U+005B ([) and
    //     trailing U+005D (]) removed.
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(std::move(address).error());
    out += '[';
    serialize_ipv6(*address, out);
    out += ']';
    return HostKind::ipv6;
  }
  // 2. If isOpaque is true, then return the result of opaque-host parsing input.
  if (is_opaque) {
    TRY(parse_opaque_host(input, out));
    return input.empty() ? HostKind::empty : HostKind::opaque;
  }
  // 3. Assert: input is not the empty string.
  const std::size_t start = out.size();
  if (!append_plain_domain(input, out)) {
    out.resize(start);
    // 4. Let domain be the result of running UTF-8 decode without BOM on the
    //    percent-decoding of input.
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
      decoded = percent_decode(input);
      if (!is_valid_utf8(decoded)) decoded = utf8_with_replacement(decoded);
      domain = decoded;
    }
    // 5. Let asciiDomain be the result of running domain to ASCII with domain and false.
    // 6. If asciiDomain is failure, then return failure.
    TRY(domain_to_ascii(domain, out, chunk_bytes));
  }
  std::string_view ascii_domain(out.data() + start, out.size() - start);
  // 7. If asciiDomain ends in a number, then return the result of IPv4 parsing asciiDomain.
  if (host_ends_in_a_number(ascii_domain)) {
    auto ipv4 = parse_ipv4(ascii_domain);
    if (!ipv4) return std::unexpected(std::move(ipv4).error());
    out.resize(start);
    serialize_ipv4(*ipv4, out);
    return HostKind::ipv4;
  }
  // 8. Return asciiDomain.
  return HostKind::domain;
}

}  // namespace tarvix::base::url_detail
