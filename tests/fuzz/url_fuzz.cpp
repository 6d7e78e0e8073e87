// libFuzzer target for the URL parser: no crash, no sanitizer report, and every
// URL that parses serializes to an href that parses back to the same href.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "base/url_internal.hpp"

namespace {

using tarvix::base::Url;

void check(const Url& url) {
  const std::string href = url.href();
  auto again = Url::parse(href);
  if (!again || again->href() != href) {
    std::fprintf(stderr, "href does not parse back to itself: \"%s\" -> %s\n", href.c_str(),
                 again ? ("\"" + again->href() + "\"").c_str() : again.error().message().c_str());
    std::abort();
  }
  // The getters cut the same buffer; they must agree with the parse of href.
  if (url.origin() != again->origin() || url.host() != again->host() ||
      url.pathname() != again->pathname() || url.search() != again->search() ||
      url.hash() != again->hash() || url.username() != again->username() ||
      url.password() != again->password() || url.port() != again->port()) {
    std::fprintf(stderr, "getters differ after a round trip of \"%s\"\n", href.c_str());
    std::abort();
  }
  (void)url.protocol();
  (void)url.port_or_default();
  Url copy = url;
  copy.set_fragment("f g");
  auto with_fragment = Url::parse(copy.href());
  if (!with_fragment || with_fragment->href() != copy.href()) {
    std::fprintf(stderr, "set_fragment broke \"%s\"\n", href.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const Url bases[] = {
      *Url::parse("https://user:pass@example.com:8080/a/b/c?q#f"),
      *Url::parse("file:///C:/dir/file"),
      *Url::parse("sc://host/a/b"),
      *Url::parse("web+demo:/.//not-a-host/"),
      *Url::parse("about:blank"),
  };
  auto url = Url::parse(input);
  if (url) check(*url);
  // The shortcut for common URLs and the state machine must agree.
  auto slow = tarvix::base::url_detail::parse_with_state_machine(input);
  if (url.has_value() != slow.has_value() ||
      (url && (url->href() != slow->href() || url->host() != slow->host() ||
               url->pathname() != slow->pathname() || url->query() != slow->query() ||
               url->fragment() != slow->fragment()))) {
    std::fprintf(stderr, "shortcut and state machine disagree on \"%.*s\"\n",
                 static_cast<int>(input.size()), input.data());
    std::abort();
  }
  for (const Url& base : bases)
    if (auto url = Url::parse(input, &base)) check(*url);
  (void)tarvix::base::parse_form(input);
  return 0;
}
