// The URL Standard's basic URL parser (https://url.spec.whatwg.org/#concept-basic-url-parser)
// without url or state override, its serializer and the URL API's getters.
//
// The parser writes the serialization straight into one buffer as it goes:
// the state machine meets the components in serialization order (scheme,
// credentials, host, port, path, query, fragment), so every component is
// appended where it belongs and path segments are popped off the end. The
// URL's path "buffer" of the standard is the segment at the end of the output.
#include "base/url.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/url_internal.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvix::base {

using namespace url_detail;

namespace {

constexpr int k_eof = -1;

struct SchemeInfo {
  bool special = false;
  int default_port = -1;
};

// https://url.spec.whatwg.org/#special-scheme
SchemeInfo scheme_info(std::string_view scheme) {
  switch (scheme.size()) {
    case 2:
      if (scheme == "ws") return {true, 80};
      break;
    case 3:
      if (scheme == "ftp") return {true, 21};
      if (scheme == "wss") return {true, 443};
      break;
    case 4:
      if (scheme == "http") return {true, 80};
      if (scheme == "file") return {true, -1};
      break;
    case 5:
      if (scheme == "https") return {true, 443};
      break;
    default:
      break;
  }
  return {};
}

bool is_ascii_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

constexpr std::array<bool, 256> make_scheme_chars() {
  std::array<bool, 256> set{};
  for (int c = 'a'; c <= 'z'; ++c) set[c] = set[c - 0x20] = true;
  for (int c = '0'; c <= '9'; ++c) set[c] = true;
  set['+'] = set['-'] = set['.'] = true;
  return set;
}
constexpr std::array<bool, 256> k_scheme_chars = make_scheme_chars();

// Code points at which the host state has something to decide.
constexpr std::array<bool, 256> make_host_stops() {
  std::array<bool, 256> set{};
  for (char c : std::string_view(":[]")) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr std::array<bool, 256> k_host_stops = make_host_stops();

// Code points at which the authority state has something to decide.
constexpr std::array<bool, 256> make_authority_stops() {
  std::array<bool, 256> set{};
  for (char c : std::string_view("/?#\\@")) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr std::array<bool, 256> k_authority_stops = make_authority_stops();

constexpr std::array<bool, 256> make_plain_host_stops() {
  std::array<bool, 256> set = k_authority_stops;
  set[':'] = true;
  return set;
}
constexpr std::array<bool, 256> k_plain_host_stops = make_plain_host_stops();

// Code points that end a run of path code points copied as they are: the path
// percent-encode set and the segment separators.
constexpr EncodeSet make_path_stops() {
  EncodeSet set = k_path_set;
  set['/'] = set['\\'] = true;
  return set;
}
constexpr EncodeSet k_path_stops = make_path_stops();

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

// https://url.spec.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view s) {
  // Its length is greater than or equal to 2, its first two code points are a
  // Windows drive letter, and its length is 2 or its third code point is
  // U+002F (/), U+005C (\), U+003F (?), or U+0023 (#).
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_percent_2e(std::string_view s) {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e';
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot(std::string_view s) {
  return (s.size() == 1 && s[0] == '.') || is_percent_2e(s);
}

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s[0] == '.' && s[1] == '.';
    case 4:
      return (s[0] == '.' && is_percent_2e(s.substr(1))) ||
             (is_percent_2e(s.substr(0, 3)) && s[3] == '.');
    case 6:
      return is_percent_2e(s.substr(0, 3)) && is_percent_2e(s.substr(3));
    default:
      return false;
  }
}

// The first position in [p, end) whose byte is in stops, 16 bytes at a time
// where SSE2 is there. Chars are the stop bytes to look for with vector
// compares; with controls, also every byte below U+0021, U+007F and above.
// (The table says the same and covers the tail.)
// The input starts at begin: a tail shorter than 16 bytes is read as the last
// 16 bytes of the input, with the hits before p masked off.
#if defined(__SSE2__)
template <bool controls, char... chars>
unsigned stop_mask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_setzero_si128();
  ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(chars)))), ...);
  if constexpr (controls) {
    // Signed compare: bytes from 0x80 up are negative, so below 0x21 too.
    hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_set1_epi8(0x21)));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

template <bool controls, char... chars>
const char* scan_to(const char* begin, const char* p, const char* end,
                    const std::array<bool, 256>& stops) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    if (unsigned mask = stop_mask<controls, chars...>(p)) return p + __builtin_ctz(mask);
    p += 16;
  }
  if (p != end && end - begin >= 16) {
    const char* q = end - 16;
    unsigned mask = stop_mask<controls, chars...>(q) & (~0u << (p - q));
    return mask ? q + __builtin_ctz(mask) : end;
  }
#else
  (void)begin;
#endif
  while (p != end && !stops[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool is_tuple_origin_scheme(std::string_view scheme) {
  return scheme == "https" || scheme == "http" || scheme == "wss" || scheme == "ws" ||
         scheme == "ftp";
}

}  // namespace

class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base, std::size_t domain_chunk_bytes)
      : m_in(input), m_base(base), m_out(m_url.m_href), m_domain_chunk_bytes(domain_chunk_bytes) {}

  Result<Url> run();

  // A URL of the most common shape, parsed without the state machine into url;
  // false when input has another shape (the state machine then takes it).
  static bool parse_plain(std::string_view input, Url& url);

 private:
  enum class State : std::uint8_t {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  void set_scheme_from_output();
  void no_authority();
  void copy_base_scheme();
  void copy_base_authority();
  void copy_base_path();
  void copy_base_query();
  void begin_query() {
    m_out += '?';
    m_query_start = m_out.size();
    m_state = State::query;
  }
  void begin_fragment() {
    m_out += '#';
    m_fragment_start = m_out.size();
    m_state = State::fragment;
  }
  void set_path_start() { m_url.m_path_start = static_cast<std::uint32_t>(m_out.size()); }
  void shorten_path();
  bool base_is_file() const { return m_base && m_base->m_scheme == "file"; }
  Result<void> append_host(std::string_view input, bool is_opaque);
  std::string_view rest(std::ptrdiff_t i) const { return m_in.substr(static_cast<std::size_t>(i)); }

  std::string_view m_in;
  const Url* m_base;
  Url m_url;
  std::string& m_out;
  std::size_t m_domain_chunk_bytes;
  State m_state = State::scheme_start;
  SchemeInfo m_info;
  bool m_is_file = false;
  std::size_t m_query_start = 0;
  std::size_t m_fragment_start = 0;
  std::ptrdiff_t m_authority_end = 0;  // where the authority state saw the authority end
};

void UrlParser::set_scheme_from_output() {
  m_url.m_scheme.assign(m_out);
  m_info = scheme_info(m_out);
  m_url.m_special = m_info.special;
  m_is_file =
      m_info.special && m_info.default_port < 0;  // file is the one special scheme without one
  m_out += ':';
  no_authority();
}

// A URL with a null host: every authority offset sits right after "scheme:".
void UrlParser::no_authority() {
  auto at = static_cast<std::uint32_t>(m_out.size());
  m_url.m_username_end = m_url.m_host_start = m_url.m_host_end = m_url.m_port_end =
      m_url.m_path_start = at;
  m_url.m_port = -1;
  m_url.m_host_kind = HostKind::none;
}

// The base's scheme, as the relative states take it.
void UrlParser::copy_base_scheme() {
  m_out.assign(m_base->m_href, 0, m_base->m_scheme.size());
  set_scheme_from_output();
}

// The base's scheme, username, password, host and port.
void UrlParser::copy_base_authority() {
  m_out.assign(m_base->m_href, 0, m_base->m_port_end);
  m_url.m_scheme = m_base->m_scheme;
  m_info = scheme_info(m_url.m_scheme);
  m_url.m_special = m_info.special;
  m_is_file = m_url.m_scheme == "file";
  m_url.m_username_end = m_base->m_username_end;
  m_url.m_host_start = m_base->m_host_start;
  m_url.m_host_end = m_base->m_host_end;
  m_url.m_port_end = m_base->m_port_end;
  m_url.m_port = m_base->m_port;
  m_url.m_host_kind = m_base->m_host_kind;
  set_path_start();
}

// A clone of the base's path (the "/." a serialization may carry is left out).
void UrlParser::copy_base_path() {
  set_path_start();
  m_out.append(m_base->m_href, m_base->m_path_start, m_base->path_end() - m_base->m_path_start);
  m_url.m_opaque_path = m_base->m_opaque_path;
}

void UrlParser::copy_base_query() {
  if (!m_base->m_query) return;
  m_out += '?';
  m_out += *m_base->m_query;
  m_url.m_query = m_base->m_query;
}

// https://url.spec.whatwg.org/#shorten-a-urls-path
void UrlParser::shorten_path() {
  // 1. Assert: url does not have an opaque path. 2. Let path be url's path.
  const std::size_t start = m_url.m_path_start;
  const std::size_t end = m_out.size();
  // 3. If url's scheme is "file", path's size is 1, and path[0] is a normalized
  //    Windows drive letter, then return.
  if (m_is_file && end - start == 3 &&
      is_normalized_windows_drive_letter(std::string_view(m_out).substr(start + 1, 2)))
    return;
  // 4. Remove path's last item, if any.
  if (end == start) return;
  m_out.resize(m_out.rfind('/', end - 1));
}

Result<void> UrlParser::append_host(std::string_view input, bool is_opaque) {
  auto kind = parse_host(input, is_opaque, m_out, m_domain_chunk_bytes);
  if (!kind) return fail("invalid host: " + kind.error().message());
  m_url.m_host_kind = *kind;
  m_url.m_host_end = m_url.m_port_end = static_cast<std::uint32_t>(m_out.size());
  return {};
}

// https://url.spec.whatwg.org/#concept-basic-url-parser
Result<Url> UrlParser::run() {
  const char* in = m_in.data();
  const auto n = static_cast<std::ptrdiff_t>(m_in.size());
  m_out.reserve(m_in.size() + 8);
  // Start of the path segment being written by the path state, or -1.
  std::ptrdiff_t segment_start = -1;

  // 9. Keep running the following state machine by switching on state. If after
  //    a run pointer points to the EOF code point, go to the next step.
  //    Otherwise, increase pointer by 1 and continue with the state machine.
  for (std::ptrdiff_t i = 0;; ++i) {
    const int c = i < n ? static_cast<unsigned char>(in[i]) : k_eof;
    switch (m_state) {
      // https://url.spec.whatwg.org/#scheme-start-state
      case State::scheme_start:
        // 1. If c is an ASCII alpha, append c, lowercased, to buffer, and set
        //    state to scheme state.
        if (c == k_eof || !is_ascii_alpha(c)) {
          // 2. Otherwise, if state override is not given, set state to no scheme
          //    state and decrease pointer by 1.
          m_state = State::no_scheme;
          --i;
          break;
        }
        m_out += static_cast<char>(c | 0x20);
        m_state = State::scheme;
        ++i;
        // The common transitions below go straight to the next state's code
        // instead of round the loop; each state then starts at pointer i.
        [[fallthrough]];

      // https://url.spec.whatwg.org/#scheme-state
      case State::scheme: {
        // 1. If c is an ASCII alphanumeric, U+002B (+), U+002D (-), or U+002E (.),
        //    append c, lowercased, to buffer.
        std::ptrdiff_t j = i;
        while (j < n && k_scheme_chars[static_cast<unsigned char>(in[j])]) ++j;
        const std::size_t scheme_at = m_out.size();
        m_out.append(in + i, static_cast<std::size_t>(j - i));
        for (std::size_t k = scheme_at; k < m_out.size(); ++k)
          if (m_out[k] >= 'A' && m_out[k] <= 'Z') m_out[k] = static_cast<char>(m_out[k] | 0x20);
        if (j < n && in[j] == ':') {
          // 2. Otherwise, if c is U+003A (:), then:
          i = j;
          //  5. Set url's scheme to buffer. 6. Set buffer to the empty string.
          set_scheme_from_output();
          if (m_is_file) {
            //  7. If url's scheme is "file", then set state to file state.
            m_state = State::file;
          } else if (m_info.special && m_base && m_base->m_scheme == m_url.m_scheme) {
            //  8. Otherwise, if url is special, base is non-null, and base's scheme
            //     is url's scheme: set state to special relative or authority state.
            m_state = State::special_relative_or_authority;
          } else if (m_info.special) {
            //  9. Otherwise, if url is special, set state to special authority slashes state.
            m_state = State::special_authority_slashes;
            ++i;
            goto special_authority_slashes;
          } else if (i + 1 < n && in[i + 1] == '/') {
            // 10. Otherwise, if remaining starts with an U+002F (/), set state to
            //     path or authority state and increase pointer by 1.
            m_state = State::path_or_authority;
            ++i;
          } else {
            // 11. Otherwise, set url's path to the empty string and set state to
            //     opaque path state.
            m_url.m_opaque_path = true;
            set_path_start();
            m_state = State::opaque_path;
          }
        } else {
          // 3. Otherwise, if state override is not given, set buffer to the empty
          //    string, state to no scheme state, and start over (from the first
          //    code point in input).
          m_out.clear();
          m_state = State::no_scheme;
          i = -1;
        }
        break;
      }

      // https://url.spec.whatwg.org/#no-scheme-state
      case State::no_scheme:
        // 1. If base is null, or base has an opaque path and c is not U+0023 (#),
        //    missing-scheme-non-relative-URL validation error, return failure.
        if (!m_base || (m_base->m_opaque_path && c != '#'))
          return fail(m_base ? "relative URL against a base with an opaque path"
                             : "URL has no scheme");
        if (m_base->m_opaque_path) {
          // 2. Otherwise, if base has an opaque path and c is U+0023 (#), set url's
          //    scheme to base's scheme, url's path to base's path, url's query to
          //    base's query, url's fragment to the empty string, and set state to
          //    fragment state.
          copy_base_authority();
          copy_base_path();
          copy_base_query();
          begin_fragment();
        } else if (m_base->m_scheme != "file") {
          // 3. Otherwise, if base's scheme is not "file", set state to relative
          //    state and decrease pointer by 1.
          m_state = State::relative;
          --i;
        } else {
          // 4. Otherwise, set state to file state and decrease pointer by 1.
          m_state = State::file;
          --i;
        }
        break;

      // https://url.spec.whatwg.org/#special-relative-or-authority-state
      case State::special_relative_or_authority:
        // 1. If c is U+002F (/) and remaining starts with U+002F (/), then set
        //    state to special authority ignore slashes state and increase pointer by 1.
        if (c == '/' && i + 1 < n && in[i + 1] == '/') {
          m_state = State::special_authority_ignore_slashes;
          ++i;
        } else {
          // 2. Otherwise, special-scheme-missing-following-solidus validation
          //    error, set state to relative state and decrease pointer by 1.
          m_state = State::relative;
          --i;
        }
        break;

      // https://url.spec.whatwg.org/#path-or-authority-state
      case State::path_or_authority:
        // 1. If c is U+002F (/), then set state to authority state.
        if (c == '/') {
          m_state = State::authority;
        } else {
          // 2. Otherwise, set state to path state, and decrease pointer by 1.
          set_path_start();
          m_state = State::path;
          --i;
        }
        break;

      // https://url.spec.whatwg.org/#relative-state
      case State::relative:
        // 1. Assert: base's scheme is not "file". 2. Set url's scheme to base's scheme.
        copy_base_scheme();
        if (c == '/') {
          // 3. If c is U+002F (/), then set state to relative slash state.
          m_state = State::relative_slash;
        } else if (m_info.special && c == '\\') {
          // 4. Otherwise, if url is special and c is U+005C (\),
          //    invalid-reverse-solidus validation error, set state to relative slash state.
          m_state = State::relative_slash;
        } else {
          // 5. Otherwise:
          //  1. Set url's username to base's username, url's password to base's
          //     password, url's host to base's host, url's port to base's port,
          //     url's path to a clone of base's path, and url's query to base's query.
          copy_base_authority();
          copy_base_path();
          if (c == '?') {
            //  2. If c is U+003F (?), then set url's query to the empty string,
            //     and state to query state.
            begin_query();
          } else if (c == '#') {
            //  3. Otherwise, if c is U+0023 (#), set url's fragment to the empty
            //     string and state to fragment state.
            copy_base_query();
            begin_fragment();
          } else if (c != k_eof) {
            //  4. Otherwise, if c is not the EOF code point: set url's query to
            //     null, shorten url's path, set state to path state and decrease
            //     pointer by 1.
            shorten_path();
            m_state = State::path;
            --i;
          } else {
            copy_base_query();
          }
        }
        break;

      // https://url.spec.whatwg.org/#relative-slash-state
      case State::relative_slash:
        if (m_info.special && (c == '/' || c == '\\')) {
          // 1. If url is special and c is U+002F (/) or U+005C (\), then set state
          //    to special authority ignore slashes state.
          m_state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          // 2. Otherwise, if c is U+002F (/), then set state to authority state.
          m_state = State::authority;
        } else {
          // 3. Otherwise, set url's username to base's username, url's password
          //    to base's password, url's host to base's host, url's port to base's
          //    port, state to path state, and then, decrease pointer by 1.
          copy_base_authority();
          m_state = State::path;
          --i;
        }
        break;

      // https://url.spec.whatwg.org/#file-state
      case State::file:
        // 1. Set url's scheme to "file". 2. Set url's host to the empty string.
        m_out.assign("file");
        set_scheme_from_output();
        m_out += "//";
        no_authority();
        m_url.m_host_kind = HostKind::empty;
        if (c == '/' || c == '\\') {
          // 3. If c is U+002F (/) or U+005C (\), then set state to file slash state.
          m_state = State::file_slash;
        } else if (base_is_file()) {
          // 4. Otherwise, if base is non-null and base's scheme is "file":
          //  1. Set url's host to base's host, url's path to a clone of base's
          //     path, and url's query to base's query.
          copy_base_authority();
          copy_base_path();
          if (c == '?') {
            //  2. If c is U+003F (?), then set url's query to the empty string and
            //     state to query state.
            begin_query();
          } else if (c == '#') {
            //  3. Otherwise, if c is U+0023 (#), set url's fragment to the empty
            //     string and state to fragment state.
            copy_base_query();
            begin_fragment();
          } else if (c != k_eof) {
            //  4. Otherwise, if c is not the EOF code point:
            //   1. Set url's query to null.
            //   2. If the code point substring from pointer to the end of input does
            //      not start with a Windows drive letter, then shorten url's path.
            //   3. Otherwise: file-invalid-Windows-drive-letter validation error,
            //      set url's path to « ».
            if (!starts_with_windows_drive_letter(rest(i)))
              shorten_path();
            else
              m_out.resize(m_url.m_path_start);
            //   4. Set state to path state and decrease pointer by 1.
            m_state = State::path;
            --i;
          } else {
            copy_base_query();
          }
        } else {
          // 5. Otherwise, set state to path state, and decrease pointer by 1.
          set_path_start();
          m_state = State::path;
          --i;
        }
        break;

      // https://url.spec.whatwg.org/#file-slash-state
      case State::file_slash:
        if (c == '/' || c == '\\') {
          // 1. If c is U+002F (/) or U+005C (\), then set state to file host state.
          m_state = State::file_host;
        } else {
          // 2. Otherwise:
          set_path_start();
          //  1. If base is non-null and base's scheme is "file", then:
          if (base_is_file()) {
            //  1. Set url's host to base's host.
            copy_base_authority();
            //  2. If the code point substring from pointer to the end of input does
            //     not start with a Windows drive letter and base's path[0] is a
            //     normalized Windows drive letter, then append base's path[0] to url's path.
            std::string_view base_path(m_base->m_href.data() + m_base->m_path_start,
                                       m_base->path_end() - m_base->m_path_start);
            if (!starts_with_windows_drive_letter(rest(i)) && base_path.size() >= 3 &&
                is_normalized_windows_drive_letter(base_path.substr(1, 2)) &&
                (base_path.size() == 3 || base_path[3] == '/'))
              m_out.append(base_path.substr(0, 3));
          }
          //  2. Set state to path state, and decrease pointer by 1.
          m_state = State::path;
          --i;
        }
        break;

      // https://url.spec.whatwg.org/#file-host-state
      case State::file_host: {
        // 1. If c is the EOF code point, U+002F (/), U+005C (\), U+003F (?), or
        //    U+0023 (#), then decrease pointer by 1 and then:
        // 2. Otherwise, append c to buffer.
        std::ptrdiff_t j = i;
        while (j < n && in[j] != '/' && in[j] != '\\' && in[j] != '?' && in[j] != '#') ++j;
        std::string_view buffer(in + i, static_cast<std::size_t>(j - i));
        i = j - 1;
        if (is_windows_drive_letter(buffer)) {
          //  1. If state override is not given and buffer is a Windows drive letter,
          //     file-invalid-Windows-drive-letter-host validation error, set state to
          //     path state. (The buffer is not reset: it is the first path segment.)
          set_path_start();
          segment_start = static_cast<std::ptrdiff_t>(m_out.size());
          m_out += '/';
          m_out.append(buffer);
          m_state = State::path;
        } else if (buffer.empty()) {
          //  2. Otherwise, if buffer is the empty string, then set url's host to
          //     the empty string and state to path start state.
          m_state = State::path_start;
        } else {
          //  3. Otherwise, run these steps:
          //   1. Let host be the result of host parsing buffer with url is not special.
          //   2. If host is failure, then return failure.
          TRY(append_host(buffer, false));
          //   3. If host is "localhost", then set host to the empty string.
          if (std::string_view(m_out).substr(m_url.m_host_start) == "localhost") {
            m_out.resize(m_url.m_host_start);
            m_url.m_host_end = m_url.m_port_end = m_url.m_host_start;
            m_url.m_host_kind = HostKind::empty;
          }
          //   4. Set url's host to host. 6. Set buffer to the empty string and
          //      state to path start state.
          m_state = State::path_start;
        }
        break;
      }

      // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
      case State::opaque_path: {
        std::ptrdiff_t j = i;
        for (; j < n && in[j] != '?' && in[j] != '#'; ++j) {
          auto d = static_cast<unsigned char>(in[j]);
          if (d == ' ') {
            // 3. Otherwise, if c is U+0020 SPACE: if remaining starts with U+003F
            //    (?) or U+0023 (#), then append "%20" to url's path; otherwise
            //    append U+0020 SPACE to url's path.
            if (j + 1 < n && (in[j + 1] == '?' || in[j + 1] == '#'))
              m_out += "%20";
            else
              m_out += ' ';
          } else if (k_c0_control_set[d]) {
            // 4. Otherwise, if c is not the EOF code point: UTF-8 percent-encode c
            //    using the C0 control percent-encode set and append the result to url's path.
            append_percent_encoded_byte(m_out, d);
          } else {
            m_out += static_cast<char>(d);
          }
        }
        i = j;
        // 1. If c is U+003F (?), then set url's query to the empty string and state to query state.
        // 2. Otherwise, if c is U+0023 (#), then set url's fragment to the empty
        //    string and state to fragment state.
        if (j < n) {
          if (in[j] == '?')
            begin_query();
          else
            begin_fragment();
        }
        break;
      }

      // https://url.spec.whatwg.org/#special-authority-slashes-state
      case State::special_authority_slashes:
        // 1. If c is U+002F (/) and remaining starts with U+002F (/), then set
        //    state to special authority ignore slashes state and increase pointer by 1.
        // 2. Otherwise, special-scheme-missing-following-solidus validation error,
        //    set state to special authority ignore slashes state and decrease pointer by 1.
      special_authority_slashes:
        // Both ways lead to the next state, which skips every U+002F (/) and U+005C (\).
        [[fallthrough]];

      // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
      case State::special_authority_ignore_slashes:
        // 1. If c is neither U+002F (/) nor U+005C (\), then set state to
        //    authority state and decrease pointer by 1.
        // 2. Otherwise, special-scheme-missing-following-solidus validation error.
        while (i < n && (in[i] == '/' || in[i] == '\\')) ++i;
        m_state = State::authority;
        [[fallthrough]];

      // https://url.spec.whatwg.org/#authority-state
      case State::authority: {
        m_out += "//";
        // The standard buffers code points until "@" and then appends them to the
        // username, or to the password once a ":" was seen, prepending "%40" for
        // every "@" after the first. That comes down to: everything before the last
        // "@" of the authority is the credentials, split at its first ":", with
        // the other "@" and ":" percent-encoded by the userinfo set.
        std::ptrdiff_t j = i;
        std::ptrdiff_t last_at = -1;
        while (true) {
          j = scan_to<false, '/', '?', '#', '\\', '@'>(in, in + j, in + n, k_authority_stops) - in;
          if (j == n) break;
          char d = in[j];
          if (d != '@' && (d != '\\' || m_info.special)) break;
          if (d == '@') last_at = j;
          ++j;
        }
        m_authority_end = j;
        const std::size_t user_start = m_out.size();
        if (last_at >= 0) {
          std::string_view credentials(in + i, static_cast<std::size_t>(last_at - i));
          auto colon = credentials.find(':');
          append_encoded(m_out, credentials.substr(0, colon), k_userinfo_set);
          m_url.m_username_end = static_cast<std::uint32_t>(m_out.size());
          if (colon != std::string_view::npos && colon + 1 < credentials.size()) {
            m_out += ':';
            append_encoded(m_out, credentials.substr(colon + 1), k_userinfo_set);
          }
          if (m_out.size() != user_start) m_out += '@';
          m_url.m_host_start = static_cast<std::uint32_t>(m_out.size());
          // 2. Otherwise, if c is the EOF code point, U+002F (/), U+003F (?), or
          //    U+0023 (#), or url is special and c is U+005C (\): if atSignSeen is
          //    true and buffer is the empty string, host-missing validation error,
          //    return failure.
          if (last_at + 1 == j) return fail("URL has credentials but no host");
          i = last_at + 1;
        } else {
          m_url.m_username_end = m_url.m_host_start = static_cast<std::uint32_t>(user_start);
        }
        //  Decrease pointer by buffer's code point length + 1, set buffer to the
        //  empty string, and set state to host state.
        m_state = State::host;
      }
        [[fallthrough]];

      // https://url.spec.whatwg.org/#host-state
      case State::host: {
        std::ptrdiff_t j = i;
        bool inside_brackets = false;
        // The authority state found where the host ends at the latest.
        const std::ptrdiff_t end = m_authority_end;
        while (j < end) {
          j = scan_to<false, ':', '[', ']'>(in, in + j, in + end, k_host_stops) - in;
          if (j == end) break;
          char d = in[j];
          // 2. Otherwise, if c is U+003A (:) and insideBrackets is false, then: ...
          if (d == ':' && !inside_brackets) break;
          // 3. Otherwise, if one of: c is the EOF code point, U+002F (/), U+003F (?),
          //    or U+0023 (#); url is special and c is U+005C (\), then: ...
          // 4. Otherwise: if c is U+005B ([), set insideBrackets to true; if c is
          //    U+005D (]), set insideBrackets to false; append c to buffer.
          if (d == '[') inside_brackets = true;
          if (d == ']') inside_brackets = false;
          ++j;
        }
        std::string_view buffer(in + i, static_cast<std::size_t>(j - i));
        if (j < n && in[j] == ':') {
          //  1. If buffer is the empty string, host-missing validation error, return failure.
          if (buffer.empty()) return fail("URL has a port but no host");
          //  3. Let host be the result of host parsing buffer with url is not special.
          //  4. If host is failure, then return failure.
          //  5. Set url's host to host, buffer to the empty string, and state to port state.
          TRY(append_host(buffer, !m_info.special));
          m_state = State::port;
          i = j + 1;
        } else {
          //  1. Decrease pointer by 1.
          //  2. If url is special and buffer is the empty string, host-missing
          //     validation error, return failure.
          if (m_info.special && buffer.empty()) return fail("URL is missing its host");
          //  4. Let host be the result of host parsing buffer with url is not special.
          //  5. If host is failure, then return failure.
          //  6. Set url's host to host, buffer to the empty string, and state to path start state.
          TRY(append_host(buffer, !m_info.special));
          m_state = State::path_start;
          i = j;
          goto path_start;
        }
      }
        [[fallthrough]];

      // https://url.spec.whatwg.org/#port-state
      case State::port: {
        // 1. If c is an ASCII digit, append c to buffer.
        std::ptrdiff_t j = i;
        std::uint32_t port = 0;
        while (j < n && is_ascii_digit(static_cast<unsigned char>(in[j]))) {
          port = std::min<std::uint32_t>(port * 10 + (in[j] - '0'), 65536);
          ++j;
        }
        // 2. Otherwise, if one of: c is the EOF code point, U+002F (/), U+003F (?),
        //    or U+0023 (#); url is special and c is U+005C (\), then:
        const int d = j < n ? static_cast<unsigned char>(in[j]) : k_eof;
        if (d == k_eof || d == '/' || d == '?' || d == '#' || (m_info.special && d == '\\')) {
          //  1. If buffer is not the empty string:
          if (j > i) {
            //  2. If port is not a 16-bit unsigned integer, port-out-of-range
            //     validation error, return failure.
            if (port > 65535) return fail("URL port is out of range");
            //  3. Set url's port to null, if port is url's scheme's default port;
            //     otherwise to port.
            if (static_cast<int>(port) != m_info.default_port) {
              m_out += ':';
              m_out += std::to_string(port);
              m_url.m_port = static_cast<std::int32_t>(port);
            }
          }
          m_url.m_port_end = static_cast<std::uint32_t>(m_out.size());
          //  3. Set state to path start state and decrease pointer by 1.
          m_state = State::path_start;
          i = j;
        } else {
          // 3. Otherwise, port-invalid validation error, return failure.
          return fail("URL port is not a number");
        }
      }
        [[fallthrough]];

      // https://url.spec.whatwg.org/#path-start-state
      case State::path_start:
      path_start : {
        const int cur = i < n ? static_cast<unsigned char>(in[i]) : k_eof;
        set_path_start();
        if (!m_info.special) {
          if (cur == '?') {
            // 2. Otherwise, if state override is not given and c is U+003F (?), set
            //    url's query to the empty string and state to query state.
            begin_query();
          } else if (cur == '#') {
            // 3. Otherwise, if state override is not given and c is U+0023 (#), set
            //    url's fragment to the empty string and state to fragment state.
            begin_fragment();
          } else if (cur != k_eof) {
            // 4. Otherwise, if c is not the EOF code point: set state to path state;
            //    if c is not U+002F (/), then decrease pointer by 1.
            m_state = State::path;
            if (cur != '/') --i;
          }
          break;
        }
        // 1. If url is special: set state to path state; if c is neither U+002F
        //    (/) nor U+005C (\), then decrease pointer by 1.
        m_state = State::path;
        if (cur == '/' || cur == '\\') ++i;
      }
        [[fallthrough]];

      // https://url.spec.whatwg.org/#path-state
      case State::path: {
        // One segment per round; a separator starts the next one right away.
        int d;
        while (true) {
          if (segment_start < 0) {
            segment_start = static_cast<std::ptrdiff_t>(m_out.size());
            m_out += '/';
          }
          // 2. Otherwise: UTF-8 percent-encode c using the path percent-encode set
          //    and append the result to buffer.
          std::ptrdiff_t j = i;
          while (true) {
            std::ptrdiff_t run = j;
            j = scan_to<true, '"', '#', '<', '>', '?', '^', '`', '{', '}', '/', '\\'>(
                    in, in + j, in + n, k_path_stops) -
                in;
            m_out.append(in + run, static_cast<std::size_t>(j - run));
            if (j == n) break;
            auto d = static_cast<unsigned char>(in[j]);
            if (d == '/' || d == '?' || d == '#' || (d == '\\' && m_info.special)) break;
            if (k_path_set[d])
              append_percent_encoded_byte(m_out, d);
            else
              m_out += static_cast<char>(d);
            ++j;
          }
          // 1. If one of: c is the EOF code point or U+002F (/); url is special and c
          //    is U+005C (\); state override is not given and c is U+003F (?) or
          //    U+0023 (#), then:
          d = j < n ? static_cast<unsigned char>(in[j]) : k_eof;
          const bool slash = d == '/' || (d == '\\' && m_info.special);
          std::string_view segment(m_out.data() + segment_start + 1,
                                   m_out.size() - segment_start - 1);
          if (is_double_dot(segment)) {
            //  2. If buffer is a double-dot URL path segment, then: shorten url's
            //     path; if neither c is U+002F (/), nor url is special and c is
            //     U+005C (\), append the empty string to url's path.
            m_out.resize(static_cast<std::size_t>(segment_start));
            shorten_path();
            if (!slash) m_out += '/';
          } else if (is_single_dot(segment)) {
            //  3. Otherwise, if buffer is a single-dot URL path segment and if neither
            //     c is U+002F (/), nor url is special and c is U+005C (\), append the
            //     empty string to url's path.
            m_out.resize(static_cast<std::size_t>(segment_start));
            if (!slash) m_out += '/';
          } else if (m_is_file &&
                     segment_start == static_cast<std::ptrdiff_t>(m_url.m_path_start) &&
                     is_windows_drive_letter(segment)) {
            //  4. Otherwise, if buffer is not a single-dot URL path segment, then:
            //   1. If url's scheme is "file", url's path is empty, and buffer is a
            //      Windows drive letter, then replace the second code point in buffer
            //      with U+003A (:).
            //   2. Append buffer to url's path.
            m_out[static_cast<std::size_t>(segment_start) + 2] = ':';
          }
          //  5. Set buffer to the empty string.
          segment_start = -1;
          i = j;
          if (!slash) break;
          ++i;
        }
        //  6. If c is U+003F (?), then set url's query to the empty string and state to query
        //  state.
        //  7. If c is U+0023 (#), then set url's fragment to the empty string and state to fragment
        //  state.
        if (d == k_eof) break;
        ++i;
        if (d == '#') {
          begin_fragment();
          goto fragment;
        }
        begin_query();
      }
        [[fallthrough]];

      // https://url.spec.whatwg.org/#query-state
      case State::query: {
        // 2. If one of: state override is not given and c is U+0023 (#); c is the
        //    EOF code point, then:
        //  1. Let queryPercentEncodeSet be the special-query percent-encode set if
        //     url is special; otherwise the query percent-encode set.
        //  2. Percent-encode after encoding, with encoding, buffer, and
        //     queryPercentEncodeSet, and append the result to url's query.
        // 3. Otherwise, if c is not the EOF code point: append c to buffer.
        const auto* hash =
            static_cast<const char*>(std::memchr(in + i, '#', static_cast<std::size_t>(n - i)));
        std::ptrdiff_t j = hash ? hash - in : n;
        append_encoded(m_out, std::string_view(in + i, static_cast<std::size_t>(j - i)),
                       m_info.special ? k_special_query_set : k_query_set);
        m_url.m_query = m_out.substr(m_query_start);
        i = j;
        //  4. If c is U+0023 (#), then set url's fragment to the empty string and
        //     state to fragment state.
        if (j == n) break;
        begin_fragment();
        ++i;
      }
        [[fallthrough]];

      // https://url.spec.whatwg.org/#fragment-state
      case State::fragment:
      fragment:
        // 1. If c is not the EOF code point: UTF-8 percent-encode c using the
        //    fragment percent-encode set and append the result to url's fragment.
        append_encoded(m_out, std::string_view(in + i, static_cast<std::size_t>(n - i)),
                       k_fragment_set);
        m_url.m_fragment = m_out.substr(m_fragment_start);
        i = n;
        break;
    }
    if (i >= n) break;
  }

  // https://url.spec.whatwg.org/#concept-url-serializer
  // 3. If url's host is null, url does not have an opaque path, url's path's size
  //    is greater than 1, and url's path[0] is the empty string, then append
  //    U+002F (/) followed by U+002E (.) to output.
  if (m_url.m_host_kind == HostKind::none && !m_url.m_opaque_path &&
      m_out.size() >= m_url.m_path_start + 2 && m_out[m_url.m_path_start] == '/' &&
      m_out[m_url.m_path_start + 1] == '/') {
    m_out.insert(m_url.m_path_start, "/.");
    m_url.m_path_start += 2;
  }
  return std::move(m_url);
}

// The shape "scheme://host[/path][?query][#fragment]" with a special scheme
// other than file, a host that needs neither IDNA nor percent-decoding and is
// no IPv4 address, no credentials or port, no dot segments and nothing that the
// path, special-query or fragment percent-encode sets would change, in ASCII
// without tabs or newlines. For such input the basic URL parser's result
// serializes as the input itself, with scheme and host lower-cased and "/" as
// an empty path; its base, if any, plays no part. Any byte below U+0021 or
// above U+007E makes it answer false.
bool UrlParser::parse_plain(std::string_view input, Url& url) {
  if (input.size() > 0x7FFFFFF0) return false;
  const char* in = input.data();
  const char* const end = in + input.size();
  // Scheme: an ASCII alpha, then scheme code points, then "://".
  const char* p = in;
  if (p == end || !is_ascii_alpha(static_cast<unsigned char>(*p))) return false;
  while (p != end && k_scheme_chars[static_cast<unsigned char>(*p)]) ++p;
  const auto scheme_length = static_cast<std::size_t>(p - in);
  if (end - p < 3 || p[0] != ':' || p[1] != '/' || p[2] != '/' || scheme_length > 5) return false;
  char scheme[5];
  for (std::size_t k = 0; k < scheme_length; ++k) scheme[k] = static_cast<char>(in[k] | 0x20);
  const SchemeInfo info = scheme_info(std::string_view(scheme, scheme_length));
  if (!info.special || info.default_port < 0) return false;
  // Host: up to "/" or the end; a ":", "@", "?", "#" or "\" first means another shape.
  const char* host = p + 3;
  const char* host_end =
      scan_to<false, '/', '?', '#', '\\', '@', ':'>(in, host, end, k_plain_host_stops);
  if (host_end != end && *host_end != '/') return false;
  // Path: no dot segments, nothing the path percent-encode set encodes, no "\".
  const char* q = host_end;
  while (q != end) {
    const char* segment = q + 1;  // *q is "/"
    q = scan_to<true, '"', '#', '<', '>', '?', '^', '`', '{', '}', '/', '\\'>(in, segment, end,
                                                                              k_path_stops);
    std::string_view text(segment, static_cast<std::size_t>(q - segment));
    if (!text.empty() && (text[0] == '.' || text[0] == '%') &&
        (is_single_dot(text) || is_double_dot(text)))
      return false;
    if (q == end || *q == '?' || *q == '#') break;
    if (*q != '/') return false;
  }
  const char* const path_end = q;
  // Query and fragment: nothing their percent-encode sets encode.
  const char* query_end = path_end;
  if (q != end && *q == '?') {
    for (++q; q != end && *q != '#'; ++q)
      if (k_special_query_set[static_cast<unsigned char>(*q)]) return false;
    query_end = q;
  }
  if (q != end) {
    for (++q; q != end; ++q)
      if (k_fragment_set[static_cast<unsigned char>(*q)]) return false;
  }

  std::string& out = url.m_href;
  out.reserve(input.size() + 1);
  out.append(scheme, scheme_length);
  out += "://";
  const auto host_start = static_cast<std::uint32_t>(out.size());
  if (!append_plain_ascii_domain(std::string_view(host, static_cast<std::size_t>(host_end - host)),
                                 out) ||
      host_ends_in_a_number(std::string_view(out).substr(host_start)))
    return false;
  const auto host_stop = static_cast<std::uint32_t>(out.size());
  if (host_end == end)
    out += '/';
  else
    out.append(host_end, static_cast<std::size_t>(end - host_end));
  url.m_scheme.assign(scheme, scheme_length);
  url.m_special = true;
  url.m_host_kind = HostKind::domain;
  url.m_username_end = url.m_host_start = host_start;
  url.m_host_end = url.m_port_end = url.m_path_start = host_stop;
  if (path_end != end && *path_end == '?')
    url.m_query.emplace(path_end + 1, static_cast<std::size_t>(query_end - path_end - 1));
  if (query_end != end)
    url.m_fragment.emplace(query_end + 1, static_cast<std::size_t>(end - query_end - 1));
  return true;
}

namespace {

Result<Url> parse_url(std::string_view input, const Url* base, bool allow_plain,
                      std::size_t domain_chunk_bytes = k_domain_chunk_bytes) {
  // 1. If url is not given: remove any leading and trailing C0 control or space from input.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // The shortcut rejects every input with a tab, a newline or a non-ASCII byte,
  // so it may come before step 2.
  if (allow_plain) {
    Url url;
    if (UrlParser::parse_plain(input, url)) return url;
  }
  // 2. Remove all ASCII tab or newline from input.
  // One pass over eight bytes at a time finds whether anything below U+0020 or
  // above U+007F is there at all; only then look closer.
  constexpr std::uint64_t k_ones = 0x0101010101010101ULL;
  constexpr std::uint64_t k_highs = 0x8080808080808080ULL;
  std::uint64_t any_high = 0, any_below_space = 0;
  std::size_t k = 0;
  for (; k + 8 <= input.size(); k += 8) {
    std::uint64_t word;
    std::memcpy(&word, input.data() + k, 8);
    any_high |= word;
    any_below_space |= (word - k_ones * 0x20) & ~word;  // a byte below 0x20 sets its high bit
  }
  for (; k < input.size(); ++k) {
    auto b = static_cast<unsigned char>(input[k]);
    any_high |= b;
    any_below_space |= b < 0x20 ? 0x80 : 0;
  }
  const bool has_non_ascii = (any_high & k_highs) != 0;
  const bool has_tab_or_newline =
      (any_below_space & k_highs) != 0 &&
      input.find_first_of(std::string_view("\t\n\r", 3)) != std::string_view::npos;
  std::string cleaned;
  if (has_tab_or_newline) {
    cleaned.reserve(input.size());
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    input = cleaned;
  }
  // Input is a string of code points; bytes that are not UTF-8 stand for U+FFFD,
  // as they would after decoding.
  std::string replaced;
  if (has_non_ascii && !is_valid_utf8(input)) {
    replaced = utf8_with_replacement(input);
    input = replaced;
  }
  if (input.size() > 0x7FFFFFF0) return fail("URL is too long");

  UrlParser parser(input, base, domain_chunk_bytes);
  return parser.run();
}

}  // namespace

Result<Url> Url::parse(std::string_view input, const Url* base) {
  return parse_url(input, base, true);
}

Result<Url> url_detail::parse_with_state_machine(std::string_view input, const Url* base) {
  return parse_url(input, base, false);
}

Result<Url> url_detail::parse_with_domain_chunk_bytes(std::string_view input,
                                                      std::size_t chunk_bytes) {
  return parse_url(input, nullptr, true, chunk_bytes);
}

std::size_t Url::query_end() const {
  return m_href.size() - (m_fragment ? m_fragment->size() + 1 : 0);
}

std::size_t Url::path_end() const { return query_end() - (m_query ? m_query->size() + 1 : 0); }

std::string Url::href() const { return m_href; }

std::string Url::protocol() const { return m_href.substr(0, m_scheme.size() + 1); }

std::string Url::username() const {
  if (m_host_kind == HostKind::none) return {};
  const std::size_t start = m_scheme.size() + 3;
  return m_href.substr(start, m_username_end - start);
}

std::string Url::password() const {
  if (m_username_end >= m_host_start || m_href[m_username_end] != ':') return {};
  return m_href.substr(m_username_end + 1, m_host_start - 1 - (m_username_end + 1));
}

std::string Url::host() const { return m_href.substr(m_host_start, m_port_end - m_host_start); }

std::string Url::hostname() const { return m_href.substr(m_host_start, m_host_end - m_host_start); }

std::string Url::port() const { return m_port < 0 ? std::string() : std::to_string(m_port); }

std::string Url::pathname() const { return m_href.substr(m_path_start, path_end() - m_path_start); }

std::string Url::search() const {
  return m_query && !m_query->empty() ? "?" + *m_query : std::string();
}

std::string Url::hash() const {
  return m_fragment && !m_fragment->empty() ? "#" + *m_fragment : std::string();
}

const std::string& Url::scheme() const { return m_scheme; }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (m_port >= 0) return static_cast<std::uint16_t>(m_port);
  int port = scheme_info(m_scheme).default_port;
  if (port >= 0) return static_cast<std::uint16_t>(port);
  return std::nullopt;
}

const std::optional<std::string>& Url::query() const { return m_query; }

const std::optional<std::string>& Url::fragment() const { return m_fragment; }

void Url::set_fragment(std::optional<std::string_view> fragment) {
  m_href.resize(query_end());
  if (!fragment) {
    m_fragment.reset();
    return;
  }
  m_href += '#';
  const std::size_t start = m_href.size();
  // A fragment as the parser stores it comes back unchanged; anything else is
  // encoded as the fragment state would, so href stays a parseable URL.
  append_encoded(m_href, *fragment, k_fragment_set);
  m_fragment = m_href.substr(start);
}

bool Url::has_opaque_path() const { return m_opaque_path; }

namespace {

// https://url.spec.whatwg.org/#concept-url-origin for "blob": the URL in the path.
std::optional<Url> blob_path_url(const Url& url) {
  // 1. If url's blob URL entry is non-null, then return url's blob URL entry's
  //    environment's origin. (There are no blob URL entries here.)
  // 2. Let pathURL be the result of parsing the result of URL path serializing url.
  auto path_url = Url::parse(url.pathname());
  // 3. If pathURL is failure, then return a new opaque origin.
  // 4. If pathURL's scheme is "http", "https", or "file", then return pathURL's
  //    origin ("file" origins are opaque here).
  // 5. Return a new opaque origin.
  if (path_url && (path_url->scheme() == "http" || path_url->scheme() == "https"))
    return std::move(*path_url);
  return std::nullopt;
}

}  // namespace

bool Url::has_tuple_origin() const {
  if (m_scheme == "blob") return blob_path_url(*this).has_value();
  // "ftp", "http", "https", "ws", "wss": a tuple origin; "file" is left to the
  // implementation and opaque here; anything else: a new opaque origin.
  return is_tuple_origin_scheme(m_scheme);
}

// The HTML Standard's ASCII serialization of an origin.
std::string Url::origin() const {
  if (m_scheme == "blob") {
    auto path_url = blob_path_url(*this);
    return path_url ? path_url->origin() : "null";
  }
  // 1. If origin is an opaque origin, then return "null".
  if (!is_tuple_origin_scheme(m_scheme)) return "null";
  // 2-5. scheme "://" host [":" port]
  std::string out = m_scheme;
  out += "://";
  out.append(m_href, m_host_start, m_port_end - m_host_start);
  return out;
}

bool same_origin(const Url& a, const Url& b) {
  // Two tuple origins are the same when scheme, host and port are; an opaque
  // origin here is always a new one, so it never equals another.
  if (!a.has_tuple_origin() || !b.has_tuple_origin()) return false;
  return a.origin() == b.origin();
}

// https://url.spec.whatwg.org/#concept-urlencoded-parser
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input) {
  auto decode = [](std::string_view bytes) {
    //  3. Replace any 0x2B (+) in name and value with 0x20 (SP).
    std::string plus_replaced(bytes);
    for (char& c : plus_replaced)
      if (c == '+') c = ' ';
    //  4. Let nameString and valueString be the result of running UTF-8 decode
    //     without BOM on the percent-decoding of name and value, respectively.
    std::string decoded = percent_decode(plus_replaced);
    if (!is_valid_utf8(decoded)) decoded = utf8_with_replacement(decoded);
    return decoded;
  };
  // 1. Let sequences be the result of splitting input on 0x26 (&).
  // 2. Let output be an initially empty list of name-value tuples.
  std::vector<std::pair<std::string, std::string>> output;
  // 3. For each byte sequence bytes in sequences:
  while (true) {
    auto amp = input.find('&');
    std::string_view bytes = input.substr(0, amp);
    //  1. If bytes is the empty byte sequence, then continue.
    if (!bytes.empty()) {
      //  2. If bytes contains a 0x3D (=), then let name be the bytes from the start
      //     of bytes up to but excluding its first 0x3D (=), and let value be the
      //     bytes, if any, after the first 0x3D (=) up to the end of bytes. If 0x3D
      //     (=) is the first byte, then name will be the empty byte sequence. If it
      //     is the last, then value will be the empty byte sequence.
      //     Otherwise, let name have the value of bytes and let value be the empty byte sequence.
      auto eq = bytes.find('=');
      std::string_view name = bytes.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : bytes.substr(eq + 1);
      //  5. Append (nameString, valueString) to output.
      output.emplace_back(decode(name), decode(value));
    }
    if (amp == std::string_view::npos) break;
    input.remove_prefix(amp + 1);
  }
  // 4. Return output.
  return output;
}

// https://url.spec.whatwg.org/#concept-urlencoded-serializer
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto serialize = [](std::string& out, std::string_view text) {
    // https://url.spec.whatwg.org/#concept-urlencoded-byte-serializer with
    // spaceAsPlus: the form set, and U+0020 SPACE as "+".
    for (char c : text) {
      auto b = static_cast<unsigned char>(c);
      if (b == ' ')
        out += '+';
      else if (k_form_set[b])
        append_percent_encoded_byte(out, b);
      else
        out += c;
    }
  };
  // 2. Let output be the empty string.
  std::string output;
  // 3. For each tuple of tuples:
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    //  4. If tuple is not the first pair in tuples, then append U+0026 (&) to output.
    if (i != 0) output += '&';
    //  5. Append name, followed by U+003D (=), followed by value, to output.
    serialize(output, pairs[i].first);
    output += '=';
    serialize(output, pairs[i].second);
  }
  // 4. Return output.
  return output;
}

}  // namespace tarvix::base
