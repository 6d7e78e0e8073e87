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
  std::string host() const;      // host[:port]
  std::string hostname() const;
  std::string port() const;      // "" when absent
  std::string pathname() const;
  std::string search() const;    // "" or "?" + query
  std::string hash() const;      // "" or "#" + fragment

  // Raw parts, as stored (already percent-encoded).
  const std::string& scheme() const;
  std::optional<std::uint16_t> port_or_default() const;
  const std::optional<std::string>& query() const;
  const std::optional<std::string>& fragment() const;
  void set_fragment(std::optional<std::string_view> fragment);
  bool has_opaque_path() const;

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  // Storage is the parser's choice; the public API above is the contract.
  std::string m_scheme;
  std::optional<std::string> m_query;
  std::optional<std::string> m_fragment;
};

// https://html.spec.whatwg.org/#same-origin (tuple origins equal; opaque origins never).
bool same_origin(const Url& a, const Url& b);

// https://url.spec.whatwg.org/#concept-urlencoded-parser
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input);

}  // namespace tarvix::base
