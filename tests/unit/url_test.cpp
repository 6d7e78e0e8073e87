// The URL parser against the URL Standard's own conformance data (the WPT files
// in TARVIX_TESTDATA_DIR/url, read as they are) and against the cases the shell
// itself relies on.
#include <gtest/gtest.h>
#include <unicode/uversion.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>

#include "base/url.hpp"
#include "base/url_internal.hpp"

namespace tarvix::base {
namespace {

using nlohmann::json;

const std::string k_data_dir = std::string(TARVIX_TESTDATA_DIR) + "/url/";

// The data hold lone surrogates (a "\ud900" escape), which JavaScript strings can carry
// and UTF-8 cannot; as the data's README asks, they become U+FFFD, the code
// point a UTF-8 string has in their place.
std::string replace_lone_surrogates(const std::string& text) {
  auto surrogate_at = [&](std::size_t at, unsigned low, unsigned high) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    unsigned value = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      int digit = std::isxdigit(static_cast<unsigned char>(text[k]))
                      ? std::stoi(std::string(1, text[k]), nullptr, 16)
                      : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return value >= low && value <= high;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == 'u' && surrogate_at(i, 0xD800, 0xDFFF)) {
      if (surrogate_at(i, 0xD800, 0xDBFF) && surrogate_at(i + 6, 0xDC00, 0xDFFF)) {
        out.append(text, i, 12);
        i += 11;
      } else {
        out += "\\uFFFD";
        i += 5;
      }
      continue;
    }
    out.append(text, i, 2);  // any other escape, "\\\\" included
    ++i;
  }
  return out;
}

// Reads one data file; nlohmann's exceptions stop here.
Result<json> load(const std::string& name) {
  std::ifstream file(k_data_dir + name);
  if (!file) return fail("cannot open " + k_data_dir + name);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  try {
    return json::parse(replace_lone_surrogates(text));
  } catch (const json::exception& e) {
    return fail(name + ": " + e.what());
  }
}

struct Getter {
  const char* name;
  std::string (Url::*get)() const;
};
const Getter k_getters[] = {
    {"href", &Url::href},         {"protocol", &Url::protocol}, {"username", &Url::username},
    {"password", &Url::password}, {"host", &Url::host},         {"hostname", &Url::hostname},
    {"port", &Url::port},         {"pathname", &Url::pathname}, {"search", &Url::search},
    {"hash", &Url::hash},
};

Result<Url> parse_with_base(const std::string& input, const json& base) {
  if (base.is_null()) return Url::parse(input);
  auto parsed_base = Url::parse(base.get<std::string>());
  if (!parsed_base) return std::unexpected(parsed_base.error());
  return Url::parse(input, &*parsed_base);
}

// One urltestdata case; returns the differences, empty when it passes.
std::string run_url_case(const json& c) {
  const auto input = c["input"].get<std::string>();
  auto url = parse_with_base(input, c["base"]);
  if (c.value("failure", false)) return url ? "parsed as " + url->href() + " but must fail" : "";
  if (!url) return "failed: " + url.error().message();
  std::string diff;
  for (const auto& g : k_getters) {
    std::string got = ((*url).*g.get)();
    if (got != c[g.name].get<std::string>())
      diff +=
          std::string(g.name) + " \"" + got + "\" != \"" + c[g.name].get<std::string>() + "\"; ";
  }
  if (c.contains("origin") && url->origin() != c["origin"].get<std::string>())
    diff += "origin \"" + url->origin() + "\"; ";
  if (c.contains("searchParams")) {
    auto params = serialize_form(parse_form(url->query().value_or("")));
    if (params != c["searchParams"].get<std::string>()) diff += "searchParams \"" + params + "\"; ";
  }
  // Whatever parsed must parse again to itself.
  auto again = Url::parse(url->href());
  if (!again || again->href() != url->href()) diff += "href does not parse back to itself; ";
  return diff;
}

void report(const char* file, int passed, int total) {
  std::printf("[ conformance ] %s: %d of %d cases pass\n", file, passed, total);
}

TEST(UrlConformance, UrlTestData) {
  for (const char* file : {"urltestdata.json", "urltestdata-later-additions.json"}) {
    auto data = load(file);
    ASSERT_TRUE(data) << data.error().message();
    int total = 0, passed = 0;
    for (const auto& c : *data) {
      if (!c.is_object()) continue;
      ++total;
      std::string diff = run_url_case(c);
      if (diff.empty())
        ++passed;
      else
        ADD_FAILURE() << file << ": input \"" << c["input"].get<std::string>() << "\" base "
                      << c["base"].dump() << ": " << diff;
    }
    report(file, passed, total);
    EXPECT_GT(total, 0);
  }
}

// Url::parse, or a variant of it the conformance data also hold to.
using Parse = Result<Url> (*)(std::string_view);

Result<Url> parse_default(std::string_view input) { return Url::parse(input); }
// Domain to ASCII with every label handed to ICU on its own: the results of the
// chunks and their Bidi facts must add up to the whole domain's.
Result<Url> parse_one_label_per_chunk(std::string_view input) {
  return url_detail::parse_with_domain_chunk_bytes(input, 0);
}

// Runs a host case the way WPT does: "https://" + input + "/x" must give host and
// hostname equal to output (pathname "/x"), or fail when output is null.
std::string run_host_case(const json& c, Parse parse) {
  const auto input = c["input"].get<std::string>();
  auto url = parse("https://" + input + "/x");
  if (c["output"].is_null())
    return url ? "parsed with host \"" + url->host() + "\" but must fail" : "";
  if (!url) return "failed: " + url.error().message();
  const auto output = c["output"].get<std::string>();
  if (url->host() != output || url->hostname() != output || url->pathname() != "/x" ||
      url->href() != "https://" + output + "/x")
    return "host \"" + url->host() + "\" != \"" + output + "\"";
  return "";
}

// Cases ICU 72 (Unicode 15.0 data) cannot get right, each with its reason.
// A case listed here must fail, and every other case must pass.
struct KnownFailure {
  const char* input;
  const char* reason;
};

#include "url_test_known_failures.inc"

void run_host_file(const char* file, const KnownFailure* known, std::size_t known_count,
                   Parse parse = parse_default) {
  auto data = load(file);
  ASSERT_TRUE(data) << data.error().message();
  std::map<std::string, std::string> expected_failures;
  for (std::size_t i = 0; i < known_count; ++i) expected_failures[known[i].input] = known[i].reason;
  int total = 0, passed = 0;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    const auto input = c["input"].get<std::string>();
    if (input.empty()) continue;  // the WPT harness skips it too
    ++total;
    std::string diff = run_host_case(c, parse);
    auto known_it = expected_failures.find(input);
    if (diff.empty()) {
      ++passed;
      // A case that starts passing (newer ICU) leaves the list.
      if (known_it != expected_failures.end() && U_ICU_VERSION_MAJOR_NUM == 72)
        ADD_FAILURE() << file << ": \"" << input << "\" is listed as a known failure but passes";
    } else if (known_it == expected_failures.end()) {
      ADD_FAILURE() << file << ": input \"" << input << "\": " << diff;
    }
  }
  report(file, passed, total);
  std::printf("[ conformance ] %s: %zu known failures (ICU %s)\n", file, known_count,
              U_ICU_VERSION);
}

TEST(UrlConformance, ToAscii) {
  run_host_file("toascii.json", k_toascii_known_failures, std::size(k_toascii_known_failures));
}

TEST(UrlConformance, IdnaTestV2) {
  run_host_file("IdnaTestV2.json", k_idna_known_failures, std::size(k_idna_known_failures));
}

TEST(UrlConformance, IdnaTestV2Removed) { run_host_file("IdnaTestV2-removed.json", nullptr, 0); }

// Url::parse takes a shortcut for the most common shape of URL; it must agree
// with the state machine on every component, for the conformance inputs and
// for the real-world list the benchmark reads.
TEST(UrlConformance, ShortcutMatchesStateMachine) {
  std::vector<std::string> inputs;
  auto data = load("urltestdata.json");
  ASSERT_TRUE(data) << data.error().message();
  for (const auto& c : *data)
    if (c.is_object()) inputs.push_back(c["input"].get<std::string>());
  std::ifstream list(k_data_dir + "bench-urls-kasztp.txt");
  ASSERT_TRUE(list);
  for (std::string line; std::getline(list, line);) inputs.push_back(line);
  ASSERT_GT(inputs.size(), 48000u);
  for (const auto& input : inputs) {
    auto fast = Url::parse(input);
    auto slow = url_detail::parse_with_state_machine(input);
    ASSERT_EQ(fast.has_value(), slow.has_value()) << input;
    if (!fast) continue;
    for (const auto& g : k_getters)
      ASSERT_EQ(((*fast).*g.get)(), ((*slow).*g.get)()) << g.name << " of " << input;
    ASSERT_EQ(fast->query(), slow->query()) << input;
    ASSERT_EQ(fast->fragment(), slow->fragment()) << input;
    ASSERT_EQ(fast->host_kind(), slow->host_kind()) << input;
    ASSERT_EQ(fast->origin(), slow->origin()) << input;
  }
}

TEST(UrlConformance, HostFilesOneLabelPerChunk) {
  run_host_file("toascii.json", k_toascii_known_failures, std::size(k_toascii_known_failures),
                parse_one_label_per_chunk);
  run_host_file("IdnaTestV2.json", k_idna_known_failures, std::size(k_idna_known_failures),
                parse_one_label_per_chunk);
  run_host_file("IdnaTestV2-removed.json", nullptr, 0, parse_one_label_per_chunk);
}

// Domain to ASCII in chunks of several sizes against one ICU call on the whole
// domain (a chunk size no domain exceeds), for every sequence of up to three
// labels, and for random sequences of five to fourteen, from a set
// that covers the Bidi cases: RTL labels that meet the Bidi Rule or not, LTR
// labels that break it only in a Bidi domain name, Arabic-Indic digits (AN),
// ACE labels, empty labels, the other separators, and labels with errors of
// their own.
TEST(Url, DomainChunksAddUpToTheWholeDomain) {
  const std::string labels[] = {
      "",              // empty
      "a",             // LTR, meets the rule
      "1a",            // starts with a European number: breaks rule 1 in a Bidi domain name
      "a\u05D0",       // L then R: breaks rule 5 in a Bidi domain name (error alone too)
      "\u05D0",        // R
      "\u05D01",       // R then EN: meets the rule
      "\u05D0a",       // R then L: breaks rule 2 (error alone too)
      "\u0627\u0661",  // AL then AN
      "\u0661",        // AN first: breaks rule 1 (error alone too)
      "xn--4db",       // ACE form of U+05D0
      "XN--4DB",       // the same, upper case
      "\u00FC",        // non-ASCII LTR
      "a\u200Db",      // ZWJ without a virama: CheckJoiners error
      "-x-",           // hyphens: ignored with CheckHyphens false
      "\u0300a",       // leading combining mark
  };
  const std::string separators[] = {".", "\u3002", "\uFF0E", "\uFF61"};
  std::vector<std::string> domains;
  for (const auto& a : labels) {
    domains.push_back(a);
    for (const auto& b : labels) {
      domains.push_back(a + "." + b);
      for (const auto& c : labels) domains.push_back(a + separators[c.size() % 4] + b + "." + c);
    }
  }
  // And longer ones, so that chunks of several labels meet, from the labels
  // without an error of their own so that the Bidi check decides.
  const std::string fine_alone[] = {"",        "a",      "1a", "\u05D0", "\u05D01", "\u0627\u0661",
                                    "xn--4db", "\u00FC", "-x-"};
  std::mt19937 random(46);
  for (int i = 0; i < 2000; ++i) {
    std::string domain = fine_alone[random() % std::size(fine_alone)];
    for (int n = 4 + static_cast<int>(random() % 10); n > 0; --n)
      domain += separators[random() % 4] + fine_alone[random() % std::size(fine_alone)];
    domains.push_back(domain);
  }
  int differing = 0;
  for (const auto& domain : domains) {
    std::string whole = "seed";
    const auto whole_result = url_detail::domain_to_ascii(domain, whole, SIZE_MAX);
    for (std::size_t chunk_bytes : {0, 2, 5, 12, 25}) {
      std::string chunked = "seed";
      const auto chunked_result = url_detail::domain_to_ascii(domain, chunked, chunk_bytes);
      if (whole_result.has_value() != chunked_result.has_value() || whole != chunked) {
        ++differing;
        ADD_FAILURE() << domain << ": whole " << (whole_result ? whole : "failure")
                      << ", chunks of " << chunk_bytes << " bytes "
                      << (chunked_result ? chunked : "failure");
      }
    }
  }
  EXPECT_EQ(differing, 0) << "of " << domains.size() << " domains";
}

// Long domains take the chunked path with the default chunk size; a Bidi error
// between labels far apart is still found, in either order.
TEST(Url, LongDomains) {
  std::string many, many_ascii;
  for (int i = 0; i < 20000; ++i) {
    many += "\u00FC.";  // 60 kB of "ü" labels
    many_ascii += "xn--tda.";
  }
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> hostname;  // none: must fail
  };
  const Case cases[] = {
      {"LTR labels", many + "example", many_ascii + "example"},
      {"an RTL label after them", many + "\u05D0", many_ascii + "xn--4db"},
      {"an RTL label, and a label breaking the Bidi Rule far from it", "\u05D0." + many + "1a",
       std::nullopt},
      {"a label breaking the Bidi Rule, and an RTL label far from it", "1a." + many + "\u05D0",
       std::nullopt},
      {"a joiner error at the end", many + "a\u200Db", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = Url::parse("https://" + c.input + "/");
    if (!c.hostname) {
      EXPECT_FALSE(url);
      continue;
    }
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->hostname(), *c.hostname);
  }
}

// The special-query percent-encode set, as WPT's UTF-8 document sees it.
TEST(UrlConformance, PercentEncoding) {
  auto data = load("percent-encoding.json");
  ASSERT_TRUE(data) << data.error().message();
  int total = 0, passed = 0;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    ++total;
    const auto input = c["input"].get<std::string>();
    const auto expected = "?" + c["output"]["utf-8"].get<std::string>();
    auto url = Url::parse("https://doesnotmatter.invalid/?" + input);
    if (url && url->search() == expected)
      ++passed;
    else
      ADD_FAILURE() << "input \"" << input
                    << "\": " << (url ? url->search() : url.error().message());
  }
  report("percent-encoding.json", passed, total);
}

TEST(UrlConformance, UrlencodedParser) {
  auto data = load("urlencoded-parser-data.json");
  ASSERT_TRUE(data) << data.error().message();
  int total = 0, passed = 0;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    ++total;
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& pair : c["output"])
      expected.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    const auto input = c["input"].get<std::string>();
    if (parse_form(input) == expected)
      ++passed;
    else
      ADD_FAILURE() << "input \"" << input << "\"";
  }
  report("urlencoded-parser-data.json", passed, total);
}

// What the shell relies on: APP_URL's origin, the sign-in callback link, the
// pages that always stay in the app, and form decoding of the sign-in start.
TEST(Url, ShellCases) {
  struct Case {
    const char* input;
    const char* base;
    const char* href;  // nullptr: must fail
    const char* origin;
    bool same_origin_as_app;
  };
  const Case cases[] = {
      {"https://app.tarvix.com/", nullptr, "https://app.tarvix.com/", "https://app.tarvix.com",
       true},
      {"https://app.tarvix.com:443/x?y#z", nullptr, "https://app.tarvix.com/x?y#z",
       "https://app.tarvix.com", true},
      {"https://app.tarvix.com:8443/", nullptr, "https://app.tarvix.com:8443/",
       "https://app.tarvix.com:8443", false},
      {"http://app.tarvix.com/", nullptr, "http://app.tarvix.com/", "http://app.tarvix.com", false},
      {"wss://app.tarvix.com/", nullptr, "wss://app.tarvix.com/", "wss://app.tarvix.com", false},
      {"https://sub.app.tarvix.com/", nullptr, "https://sub.app.tarvix.com/",
       "https://sub.app.tarvix.com", false},
      {"HTTPS://APP.Tarvix.COM/Path", nullptr, "https://app.tarvix.com/Path",
       "https://app.tarvix.com", true},
      {"https://app.tarvix.com./", nullptr, "https://app.tarvix.com./", "https://app.tarvix.com.",
       false},
      {"https://bücher.example/", nullptr, "https://xn--bcher-kva.example/",
       "https://xn--bcher-kva.example", false},
      {"https://ＡＰＰ.tarvix.com/", nullptr, "https://app.tarvix.com/", "https://app.tarvix.com",
       true},
      {"/auth/callback", "https://app.tarvix.com/", "https://app.tarvix.com/auth/callback",
       "https://app.tarvix.com", true},
      {"blob:https://app.tarvix.com/0b5e", nullptr, "blob:https://app.tarvix.com/0b5e",
       "https://app.tarvix.com", true},
      {"blob:null/0b5e", nullptr, "blob:null/0b5e", "null", false},
      {"about:blank", nullptr, "about:blank", "null", false},
      {"com.tarvix.desktop://auth/callback#a=1&b=%20c d", nullptr,
       "com.tarvix.desktop://auth/callback#a=1&b=%20c%20d", "null", false},
      {"COM.Tarvix.Desktop://auth/callback#", nullptr, "com.tarvix.desktop://auth/callback#",
       "null", false},
      {"com.tarvix.desktop://auth/callback?x=1#f", nullptr,
       "com.tarvix.desktop://auth/callback?x=1#f", "null", false},
      {"com.tarvix.desktop://u:p@auth:8080/callback", nullptr,
       "com.tarvix.desktop://u:p@auth:8080/callback", "null", false},
      {"com.tarvix.desktop://AUTH/callback", nullptr, "com.tarvix.desktop://AUTH/callback", "null",
       false},
      {"mailto:someone@example.com", nullptr, "mailto:someone@example.com", "null", false},
      {"file:///etc/hosts", nullptr, "file:///etc/hosts", "null", false},
      {"https://exa mple.com/", nullptr, nullptr, nullptr, false},
      {"https://app.tarvix.com:65536/", nullptr, nullptr, nullptr, false},
      {"/auth/callback", nullptr, nullptr, nullptr, false},
      {"", nullptr, nullptr, nullptr, false},
  };
  auto app = Url::parse("https://app.tarvix.com/");
  ASSERT_TRUE(app);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<Url> base;
    if (c.base) base = Url::parse(c.base).value();
    auto url = Url::parse(c.input, base ? &*base : nullptr);
    if (!c.href) {
      ASSERT_FALSE(url);
      EXPECT_FALSE(url.error().message().empty());
      continue;
    }
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(same_origin(*url, *app), c.same_origin_as_app);
  }
}

TEST(Url, SignInCallbackParts) {
  auto link = Url::parse("com.tarvix.desktop://auth/callback#token=a%20b&x=é");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->scheme(), "com.tarvix.desktop");
  EXPECT_EQ(link->hostname(), "auth");
  EXPECT_EQ(link->host_kind(), HostKind::opaque);
  EXPECT_EQ(link->pathname(), "/callback");
  EXPECT_FALSE(link->query());
  ASSERT_TRUE(link->fragment());
  EXPECT_EQ(*link->fragment(), "token=a%20b&x=%C3%A9");
  EXPECT_EQ(link->port_or_default(), std::nullopt);

  // callback_page: the link without its fragment, the fragment moved onto APP_URL's page.
  Url bare = *link;
  bare.set_fragment(std::nullopt);
  EXPECT_EQ(bare.href(), "com.tarvix.desktop://auth/callback");
  EXPECT_FALSE(bare.fragment());
  auto app = Url::parse("https://app.tarvix.com/");
  ASSERT_TRUE(app);
  auto page = Url::parse("/auth/callback", &*app);
  ASSERT_TRUE(page);
  page->set_fragment(*link->fragment());
  EXPECT_EQ(page->href(), "https://app.tarvix.com/auth/callback#token=a%20b&x=%C3%A9");
  EXPECT_EQ(page->hash(), "#token=a%20b&x=%C3%A9");
  page->set_fragment("");
  EXPECT_EQ(page->href(), "https://app.tarvix.com/auth/callback#");
  ASSERT_TRUE(page->fragment());
  EXPECT_EQ(page->hash(), "");

  auto empty = Url::parse("com.tarvix.desktop://auth/callback#");
  ASSERT_TRUE(empty && empty->fragment());
  EXPECT_EQ(*empty->fragment(), "");
  auto none = Url::parse("com.tarvix.desktop://auth/callback");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->fragment());

  auto https = Url::parse("https://app.tarvix.com/");
  EXPECT_EQ(https->port_or_default(), 443);
  EXPECT_EQ(Url::parse("https://app.tarvix.com:8443/")->port_or_default(), 8443);
  EXPECT_EQ(Url::parse("http://app.tarvix.com/")->port_or_default(), 80);
  EXPECT_TRUE(Url::parse("about:blank")->has_opaque_path());
  EXPECT_FALSE(https->has_opaque_path());
}

TEST(Url, FormDecoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* input;
    Pairs output;
  };
  const Case cases[] = {
      {"to=desktop", {{"to", "desktop"}}},
      {"a=1&to=desk%74op&b", {{"a", "1"}, {"to", "desktop"}, {"b", ""}}},
      {"t%6F=desktop+app&x=a%2Bb+%26", {{"to", "desktop app"}, {"x", "a+b &"}}},
      {"&&=&to=%zz%", {{"", ""}, {"to", "%zz%"}}},
      {"TO=desktop", {{"TO", "desktop"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_form(c.input), c.output);
  }
  auto start = Url::parse("https://app.tarvix.com/api/auth-bridge/start?next=%2F&to=desktop");
  ASSERT_TRUE(start && start->query());
  EXPECT_EQ(parse_form(*start->query()), (Pairs{{"next", "/"}, {"to", "desktop"}}));
}

}  // namespace
}  // namespace tarvix::base
