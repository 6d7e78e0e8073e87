// A URL following the WHATWG URL Standard (https://url.spec.whatwg.org/):
// the basic URL parser, the serializer, origins and the
// application/x-www-form-urlencoded parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tarvix::base {

class UrlParser;

// The kind of a URL's host (https://url.spec.whatwg.org/#concept-host).
enum class HostKind : std::uint8_t { none, domain, ipv4, ipv6, opaque, empty };

class Url {
 public:
  // https://url.spec.whatwg.org/#concept-basic-url-parser (no url or state override).
  // A failure names what failed.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The URL Standard API's getters, with its results.
  std::string href() const;      // serialized, fragment included
  std::string origin() const;    // ASCII serialization; "null" when opaque
  std::string protocol() const;  // scheme + ":"
  std::string username() const;
  std::string password() const;
  std::string host() const;  // host[:port]
  std::string hostname() const;
  std::string port() const;  // "" when absent
  std::string pathname() const;
  std::string search() const;  // "" or "?" + query
  std::string hash() const;    // "" or "#" + fragment

  // Raw parts, as stored (already percent-encoded).
  const std::string& scheme() const;
  std::optional<std::uint16_t> port_or_default() const;
  const std::optional<std::string>& query() const;
  const std::optional<std::string>& fragment() const;
  void set_fragment(std::optional<std::string_view> fragment);
  bool has_opaque_path() const;

  // Helpers beyond the URL Standard API.
  HostKind host_kind() const { return m_host_kind; }
  // The scheme is one of the URL Standard's special schemes (ftp, file, http, https, ws, wss).
  bool is_special() const { return m_special; }
  // https://url.spec.whatwg.org/#concept-url-origin is a tuple origin (not opaque).
  bool has_tuple_origin() const;

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  friend class UrlParser;

  // The whole serialization lives in m_href; the offsets below cut it into
  // components, so the getters are substrings and href() is one copy:
  //   scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path ["?" query] ["#"
  //   fragment]
  // With a null host, m_username_end..m_port_end all equal the scheme's length + 1.
  std::string m_href;
  std::string m_scheme;
  std::optional<std::string> m_query;     // copies of the query and fragment,
  std::optional<std::string> m_fragment;  // handed out by reference
  std::uint32_t m_username_end = 0;       // username is m_href[scheme + 3, m_username_end)
  std::uint32_t m_host_start = 0;
  std::uint32_t m_host_end = 0;
  std::uint32_t m_port_end = 0;  // end of the authority, before any "/."
  std::uint32_t m_path_start = 0;
  std::int32_t m_port = -1;  // -1: null
  HostKind m_host_kind = HostKind::none;
  bool m_special = false;
  bool m_opaque_path = false;

  std::size_t path_end() const;
  std::size_t query_end() const;
};

// The HTML Standard's "same origin": tuple origins that are equal; opaque origins never.
bool same_origin(const Url& a, const Url& b);

// https://url.spec.whatwg.org/#percent-decode. With `decodes`, only the
// escapes of the bytes it accepts are decoded; the others stay as they are.
std::string percent_decode(std::string_view input, bool (*decodes)(unsigned char byte) = nullptr);

// https://url.spec.whatwg.org/#concept-urlencoded-parser
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input);

// https://url.spec.whatwg.org/#concept-urlencoded-serializer (UTF-8).
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tarvix::base
