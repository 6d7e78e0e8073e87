// The check and the download against a local HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <span>

#include "base/sys.hpp"
#include "update/resume.hpp"
#include "update/update.hpp"
#include "update_support.hpp"

namespace tarvix::update {
namespace {

using nlohmann::json;

// The angle brackets keep it apart from the error texts and from "offer V", so that one string can
// carry each of the three outcomes.
constexpr std::string_view k_no_update = "<no update>";
// These three fields are enough for an offer, and 0.2.0 is above the 0.1.0 that updater_for runs
// by default, so it counts as an update. A check reads the package address but does not fetch it.
const json k_manifest = {
    {"version", "0.2.0"}, {"url", "https://d.example/Tarvix.tar.gz"}, {"signature", "S"}};

// Makes the updater trust the test server's own certificate, without which requests to it would
// fail in the handshake. The version and the addresses must parse, because the results are
// dereferenced unchecked.
Updater updater_for(const test::HttpsServer& server, const std::vector<std::string>& endpoints,
                    std::string_view running = "0.1.0") {
  Updater updater{{}, "/opt/Tarvix", *base::Version::parse(running), {}, this_build()};
  updater.settings.request.ca_file = server.cert_file();
  for (const auto& e : endpoints) {
    // A target ("/x") is on the test server; anything else is a whole address.
    updater.endpoints.push_back(*base::Url::parse(e.starts_with("/") ? server.url(e) : e));
  }
  return updater;
}

// Flattens the two layers of a check's result. The order of the tests matters: the optional inside
// may be looked at only once the error is ruled out, and the offer only once the optional is known
// to hold one.
std::string outcome_text(const Result<std::optional<Offer>>& outcome) {
  if (!outcome) return outcome.error().message();
  if (!*outcome) return std::string(k_no_update);
  return "offer " + (*outcome)->version;
}

// The order of arrival is kept, since the tests compare not just which endpoints were asked but
// also in what sequence.
std::vector<std::string> targets_of(const test::HttpsServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r["target"]);
  return out;
}

struct CheckCase {
  const char* name;
  std::vector<std::string> endpoints;
  std::string expected;  // prefix of the error, k_no_update, or "offer V"
  std::vector<std::string> requested;
  // The empty default matches in any text, because searching for an empty string succeeds at
  // position 0.
  std::string detail = "";  // must appear in the text as well
};

// Runs each case's check against `server` and compares the outcome and the
// requests it made.
void expect_outcomes(const test::HttpsServer& server, std::span<const CheckCase> cases) {
  // The server's list of requests grows over all the cases, so each case is compared with the tail
  // that starts at seen. If two cases have made one request each, seen is 2 and the third is
  // judged from index 2 on.
  std::size_t seen = server.requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome_text(check(updater_for(server, c.endpoints)));
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    EXPECT_NE(got.find(c.detail), std::string::npos) << got;
    const auto all = targets_of(server);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()),
              c.requested);
    // Taken from the real count and not from the expected one, so a case that made the wrong
    // requests does not shift the comparison for those after it.
    seen = all.size();
  }
}

TEST(Check, ResponsesInEndpointOrder) {
  // A path without a route, such as /missing, is answered with 404. The body of /none shows that a
  // 204 is decided by its status, and /downgraded points to plain http, where the client must not
  // follow.
  const json routes = {
      {"/ok", {{"status", 200}, {"body", k_manifest.dump()}}},
      {"/ok-as-text",
       {{"status", 200},
        {"body", k_manifest.dump()},
        {"headers", {{"Content-Type", "text/plain"}}}}},
      {"/none", {{"status", 204}, {"body", "not JSON, never read"}}},
      {"/fail", {{"status", 500}, {"body", "{}"}}},
      {"/html", {{"status", 200}, {"body", "<html><body>Hello</body></html>"}}},
      {"/no-version",
       {{"status", 200}, {"body", R"({"url":"https://d.example/p","signature":"S"})"}}},
      {"/number", {{"status", 200}, {"body", "42"}}},
      {"/moved", {{"status", 302}, {"headers", {{"Location", "/ok"}}}}},
      {"/downgraded", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/ok"}}}}},
  };
  const test::HttpsServer server(routes);
  ASSERT_TRUE(server.started());
  // Port 1 on the loopback address, where no listener is expected, so the connection fails at
  // once. The test server does not see this endpoint, which is why it is absent from the lists of
  // requests.
  const std::string refused = "https://127.0.0.1:1/latest.json";
  // Endpoints are asked in order until one settles the matter. An offer, a 204 and a body that is
  // not JSON end the check; a 404, a 500, a bad manifest and a failed connection lead on to the
  // next endpoint. When none is left, a remembered error wins over the general text: /no-version
  // followed by /missing reports the missing field, not that nothing valid could be fetched.
  const CheckCase cases[] = {
      {"200", {"/ok"}, "offer 0.2.0", {"/ok"}},
      {"JSON whatever the media type", {"/ok-as-text"}, "offer 0.2.0", {"/ok-as-text"}},
      {"204 ends the check", {"/none", "/ok"}, std::string(k_no_update), {"/none"}},
      {"404 only",
       {"/missing"},
       "Could not fetch a valid release JSON from the remote",
       {"/missing"}},
      {"500 then success", {"/fail", "/ok"}, "offer 0.2.0", {"/fail", "/ok"}},
      {"HTML ends the check", {"/html", "/ok"}, "error decoding response body: ", {"/html"}},
      {"bad manifest then good", {"/no-version", "/ok"}, "offer 0.2.0", {"/no-version", "/ok"}},
      {"good is not reached after a bad last", {"/ok", "/no-version"}, "offer 0.2.0", {"/ok"}},
      {"bad manifest is remembered",
       {"/no-version", "/missing"},
       "missing field `version`",
       {"/no-version", "/missing"}},
      {"JSON of another type",
       {"/number"},
       "invalid type: expected the release manifest to be an object, found number",
       {"/number"}},
      {"transport failure remembered",
       {refused, "/missing"},
       "error sending request for url (" + refused + "): ",
       {"/missing"}},
      {"transport failure then success", {refused, "/ok"}, "offer 0.2.0", {"/ok"}},
      {"redirect within https", {"/moved"}, "offer 0.2.0", {"/moved", "/ok"}},
      {"no redirect from https to http",
       {"/downgraded"},
       "error sending request for url (",
       {"/downgraded"},
       "Protocol \"http\" not supported"},
  };
  expect_outcomes(server, cases);
}

// k_manifest padded with blanks to `size` bytes.
std::string padded_manifest(std::size_t size) {
  // JSON allows blanks after the value, so the padded text parses like the plain one and its size
  // alone decides. The size must not be below the length of the manifest, or resize would cut the
  // text instead.
  std::string text = k_manifest.dump();
  text.resize(size, ' ');
  return text;
}

TEST(Check, HostileBodiesAreRefused) {
  // The limit is tested to the byte: /1MiB has 1,048,576 bytes and is read, /1MiB+1 has 1,048,577
  // and counts as a failed endpoint.
  constexpr std::size_t k_mib = 1 << 20;
  // 250,000 levels in 500 KB: under the size cap, and a value that copying
  // would recurse into far past the end of the stack.
  const std::string deep = std::string(250000, '[') + std::string(250000, ']');
  // The body of /duplicate names url twice with different addresses. Many JSON parsers would
  // silently keep one of them; here the manifest must count as bad, so that it is never unclear
  // which address was meant.
  const json routes = {
      {"/ok", {{"status", 200}, {"body", k_manifest.dump()}}},
      {"/deep",
       {{"status", 200},
        {"body",
         R"({"version":"0.2.0","url":"https://d.example/p","signature":"S","x":)" + deep + "}"}}},
      {"/duplicate",
       {{"status", 200},
        {"body", R"({"version":"0.2.0","url":"https://d.example/a","signature":"S",)"
                 R"("url":"https://d.example/b"})"}}},
      {"/1MiB", {{"status", 200}, {"body", padded_manifest(k_mib)}}},
      {"/1MiB+1", {{"status", 200}, {"body", padded_manifest(k_mib + 1)}}},
      // 64 MiB of blanks with no length announced, far past any manifest.
      {"/endless", {{"status", 200}, {"body", std::string(64 * 1024, ' ')}, {"repeat", 1024}}},
  };
  const test::HttpsServer server(routes);
  ASSERT_TRUE(server.started());
  // The expected message is split around the address: this part and the URL are compared as a
  // prefix, and the part after it is looked for as the detail of the case.
  const std::string too_large = "error reading response body for url (";
  const std::string too_large_detail = "): larger than 1 MiB, the most a release manifest may be";
  // Too much depth is treated like text that does not decode: it ends the check, and /ok is not
  // asked. A repeated name or an oversized body spoils just its own endpoint: the next one is
  // asked, and the error is reported if that brings nothing.
  const CheckCase cases[] = {
      {"too deep ends the check",
       {"/deep", "/ok"},
       "error decoding response body: JSON nested deeper than 64 levels",
       {"/deep"}},
      {"name twice is a bad manifest", {"/duplicate", "/ok"}, "offer 0.2.0", {"/duplicate", "/ok"}},
      {"name twice is remembered",
       {"/duplicate", "/missing"},
       "duplicate field `url`",
       {"/duplicate", "/missing"}},
      {"1 MiB is read", {"/1MiB"}, "offer 0.2.0", {"/1MiB"}},
      {"past 1 MiB the endpoint failed", {"/1MiB+1", "/ok"}, "offer 0.2.0", {"/1MiB+1", "/ok"}},
      {"past 1 MiB is remembered",
       {"/1MiB+1", "/missing"},
       too_large + server.url("/1MiB+1"),
       {"/1MiB+1", "/missing"},
       too_large_detail},
      {"endless body", {"/endless", "/ok"}, "offer 0.2.0", {"/endless", "/ok"}},
      {"endless body is remembered",
       {"/endless"},
       too_large + server.url("/endless"),
       {"/endless"},
       too_large_detail},
  };
  expect_outcomes(server, cases);
}

TEST(Check, PlaceholdersAndHeadersReachTheServer) {
  // There are no routes at all, so the check ends with the text for a 404; what matters is the one
  // request that the server recorded.
  const test::HttpsServer server(json::object());
  ASSERT_TRUE(server.started());
  // Placeholders are written both plainly and percent-encoded, in the path as well as in the
  // query, and both forms must be replaced.
  const auto updater =
      updater_for(server,
                  {"/m/{{target}}/%7B%7Barch%7D%7D/{{bundle_type}}?v={{current_version}}"
                   "&w=%7B%7Bcurrent_version%7D%7D"},
                  "1.0.0-rc.1+build.5");
  EXPECT_EQ(outcome_text(check(updater)), "Could not fetch a valid release JSON from the remote");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The plus sign of the version arrives as %2B, because a bare + in a query is commonly read as a
  // blank and the server would then see a different version.
  EXPECT_EQ(requests[0]["target"],
            "/m/linux/x86_64/app?v=1.0.0-rc.1%2Bbuild.5&w=1.0.0-rc.1%2Bbuild.5");
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");
  // The updater runs as 1.0.0-rc.1+build.5 here, so the version in the agent's name does not
  // follow the running version it was given.
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "tarvix-updater/0.1.0");
}

TEST(Check, RefusesPlainHttpAndUntrustedCertificates) {
  const test::HttpsServer server(json{{"/ok", {{"status", 200}, {"body", k_manifest.dump()}}}});
  ASSERT_TRUE(server.started());
  const std::string plain = "http://127.0.0.1:" + server.url("").substr(18) + "/ok";
  const auto prepared =
      prepare({*base::Url::parse(plain)}, *base::Version::parse("0.1.0"), {}, current_executable);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message(),
            "The configured updater endpoint must use a secure protocol like `https`.");

  // With the system's roots only, the test server's certificate is not trusted.
  Updater untrusted = updater_for(server, {"/ok"});
  untrusted.settings.request.ca_file = std::nullopt;
  EXPECT_TRUE(outcome_text(check(untrusted)).starts_with("error sending request for url ("));
  // Covers both halves of the test: prepare refused the plain address without asking the server,
  // and the failed handshake ended the check before an HTTP request was sent.
  EXPECT_TRUE(server.requests().empty());
}

// A proxy that accepts the connection (the kernel does, from the listening
// queue) and never answers CONNECT: the request ends at the stall limit, as
// when a host stops sending. (libcurl's connect timeout, 300 s unless set,
// covers the proxy's answer; the speed limit does not.) The deadline of 40 s
// is what ended it before.
TEST(Check, AProxyThatNeverAnswersEndsAtTheStallLimit) {
  base::sys::Fd proxy(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(proxy);
  // Zeroed, so the port is 0 and bind lets the kernel pick a free one. getsockname then reads the
  // chosen port back in network byte order, hence the ntohs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(proxy.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(proxy.get(), 8), 0);
  ASSERT_EQ(::getsockname(proxy.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const test::HttpsServer server(json{{"/ok", {{"status", 200}, {"body", k_manifest.dump()}}}});
  ASSERT_TRUE(server.started());
  Updater updater = updater_for(server, {"/ok"});
  // The two bounds lie far apart, so the elapsed time tells which of them ended the request: about
  // 2 s for the stall limit, 40 s for the deadline. Accepting anything under 20 s leaves slack for
  // a slow machine.
  updater.settings.request.stall_limit = std::chrono::seconds(2);
  updater.settings.request.deadline = std::chrono::seconds(40);
  updater.settings.request.proxies = [&](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{proxy_url};
  };
  const auto start = std::chrono::steady_clock::now();
  const std::string got = outcome_text(check(updater));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The message names the endpoint and not the proxy. An https address is reached through an http
  // proxy by a CONNECT tunnel, so while the proxy is silent the server behind it receives nothing.
  EXPECT_TRUE(got.starts_with("error sending request for url (" + server.url("/ok") + "): "))
      << got;
  EXPECT_TRUE(server.requests().empty()) << "the tunnel never opened";
  EXPECT_LT(elapsed, std::chrono::seconds(20)) << got;
}

// ---- resuming a download ----

ResponseHead head_of(long status, std::vector<Header> headers) {
  return ResponseHead{.status = status, .headers = std::move(headers)};
}

// What an answer to a request for the package means, when the whole package
// was asked for and when the rest of 1000 kept bytes (of 3000) was asked for
// with the validator "v1" (an entity tag) or a date.
TEST(Resume, WhatAnAnswerToARangeRequestMeans) {
  const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
  // Offset 0 with an empty validator describes a plain request. The other three ask from byte
  // 1000, which is the first one missing when bytes 0 to 999 are kept.
  const AskedRange whole{.offset = 0, .validator = "", .total = std::nullopt};
  const AskedRange rest{.offset = 1000, .validator = "\"v1\"", .total = 3000};
  const AskedRange rest_by_date{.offset = 1000, .validator = date, .total = 3000};
  const AskedRange rest_of_unknown{.offset = 1000, .validator = "\"v1\"", .total = std::nullopt};
  struct Case {
    const char* name;
    AskedRange asked;
    ResponseHead head;
    RangeAnswer answer;
    std::optional<std::uint64_t> total;
  };
  const auto cr = [](std::string value) { return Header{"Content-Range", std::move(value)}; };
  // To be appended, a 206 must start at the offset and reach the last byte: "bytes
  // 1000-2999/3000", a body of 2000. A start at 1001 would leave a gap, an end at 1999 a package
  // cut short, and a total of 4000 means another file; these give start_over. A 200 is the whole
  // package and replaces what was kept. Statuses such as 404 and 503, and a 206 or 416 to a
  // request without a range, are failed.
  const Case cases[] = {
      {"200 to a whole request", whole, head_of(200, {{"Content-Length", "3000"}}),
       RangeAnswer::whole, 3000},
      {"200 without a length", whole, head_of(200, {}), RangeAnswer::whole, std::nullopt},
      {"206 never asked for", whole, head_of(206, {cr("bytes 0-2999/3000")}), RangeAnswer::failed,
       std::nullopt},
      {"404", whole, head_of(404, {}), RangeAnswer::failed, std::nullopt},
      {"206, the rest", rest, head_of(206, {cr("bytes 1000-2999/3000"), {"ETag", "\"v1\""}}),
       RangeAnswer::rest, 3000},
      {"206, the rest, unit in capitals", rest, head_of(206, {cr("BYTES 1000-2999/3000")}),
       RangeAnswer::rest, 3000},
      {"206, the rest with its length", rest,
       head_of(206, {cr("bytes 1000-2999/3000"), {"Content-Length", "2000"}}), RangeAnswer::rest,
       3000},
      {"206, the rest of a package of unknown size", rest_of_unknown,
       head_of(206, {cr("bytes 1000-4999/5000")}), RangeAnswer::rest, 5000},
      {"206, the rest by date", rest_by_date,
       head_of(206, {cr("bytes 1000-2999/3000"), {"Last-Modified", date}}), RangeAnswer::rest,
       3000},
      {"206 at another offset", rest, head_of(206, {cr("bytes 0-2999/3000")}),
       RangeAnswer::start_over, std::nullopt},
      {"206 one byte late", rest, head_of(206, {cr("bytes 1001-2999/3000")}),
       RangeAnswer::start_over, std::nullopt},
      {"206 not to the end", rest, head_of(206, {cr("bytes 1000-1999/3000")}),
       RangeAnswer::start_over, std::nullopt},
      {"206 with another total", rest, head_of(206, {cr("bytes 1000-3999/4000")}),
       RangeAnswer::start_over, std::nullopt},
      {"206 of unknown total", rest, head_of(206, {cr("bytes 1000-2999/*")}),
       RangeAnswer::start_over, std::nullopt},
      {"206 without Content-Range", rest, head_of(206, {}), RangeAnswer::start_over, std::nullopt},
      {"206 with several ranges", rest, head_of(206, {{"Content-Type", "multipart/byteranges"}}),
       RangeAnswer::start_over, std::nullopt},
      {"206 with a length that disagrees", rest,
       head_of(206, {cr("bytes 1000-2999/3000"), {"Content-Length", "3000"}}),
       RangeAnswer::start_over, std::nullopt},
      {"206 past 64 bits", rest, head_of(206, {cr("bytes 1000-99999999999999999999/1")}),
       RangeAnswer::start_over, std::nullopt},
      {"206 with signs", rest, head_of(206, {cr("bytes +1000-2999/3000")}), RangeAnswer::start_over,
       std::nullopt},
      {"206 with a changed entity tag", rest,
       head_of(206, {cr("bytes 1000-2999/3000"), {"ETag", "\"v2\""}}), RangeAnswer::start_over,
       std::nullopt},
      {"206 with a changed date", rest_by_date,
       head_of(206,
               {cr("bytes 1000-2999/3000"), {"Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT"}}),
       RangeAnswer::start_over, std::nullopt},
      {"200 to a Range request (ignored, or the validator changed)", rest,
       head_of(200, {{"Content-Length", "3000"}, {"ETag", "\"v2\""}}), RangeAnswer::whole, 3000},
      {"416", rest, head_of(416, {cr("bytes */900")}), RangeAnswer::start_over, std::nullopt},
      {"416 never asked for", whole, head_of(416, {}), RangeAnswer::failed, std::nullopt},
      {"503 to a Range request", rest, head_of(503, {}), RangeAnswer::failed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto judged = judge_answer(c.asked, c.head);
    EXPECT_EQ(judged.answer, c.answer);
    // The total is given for whole and rest when the answer states it. For start_over and failed
    // it is empty, so a size from an answer that was turned down is not carried on.
    EXPECT_EQ(judged.total, c.total);
  }
}

TEST(Resume, WhichValidatorAndHowManyKeptBytesMayContinue) {
  struct ValidatorCase {
    const char* name;
    std::vector<Header> headers;
    std::optional<std::string> validator;
  };
  const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
  // If-Range needs a validator that promises identical bytes. A weak tag, marked W/, does not, so
  // the date takes its place if there is one. The value is sent back later as a header, so a quote
  // inside a tag, a control character, a byte past ASCII and an overlong text are turned down as
  // well.
  const ValidatorCase validators[] = {
      {"strong entity tag", {{"ETag", "\"abc\""}, {"Last-Modified", date}}, "\"abc\""},
      {"weak entity tag: the date", {{"ETag", "W/\"abc\""}, {"Last-Modified", date}}, date},
      {"weak entity tag alone", {{"ETag", "W/\"abc\""}}, std::nullopt},
      {"the date alone", {{"Last-Modified", date}}, date},
      {"neither", {{"Content-Length", "5"}}, std::nullopt},
      {"unquoted tag", {{"ETag", "abc"}}, std::nullopt},
      {"a quote inside", {{"ETag", "\"a\"b\""}}, std::nullopt},
      {"a control character", {{"ETag", "\"a\x01\""}}, std::nullopt},
      {"a byte past ASCII", {{"Last-Modified", "Tue\xc3\xa9"}}, std::nullopt},
      {"too long", {{"ETag", "\"" + std::string(300, 'a') + "\""}}, std::nullopt},
  };
  for (const auto& c : validators) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validator_of(head_of(200, c.headers)), c.validator);
  }

  // The address, version and signature agree with the record below. Those three tie the kept bytes
  // to this offer, and a difference in one of them is enough to discard the bytes.
  Offer offer{.running_version = "0.1.0",
              .version = "0.2.0",
              .notes = {},
              .pub_date = {},
              .download_url = *base::Url::parse("https://d.example/Tarvix.tar.gz"),
              .signature = "S",
              .target = "linux-x86_64",
              .manifest = {},
              .bundle_path = "/opt/Tarvix",
              .request = {},
              .pubkey = "K",
              .signed_version = SignedVersion::optional};
  const ResumeRecord same{.url = "https://d.example/Tarvix.tar.gz",
                          .version = "0.2.0",
                          .signature = "S",
                          .validator = "\"v1\"",
                          .total = 3000};
  // Works on a copy, so that each case differs from same in a single field and a refusal can be
  // laid to that field.
  const auto changed = [&](auto change) {
    ResumeRecord record = same;
    change(record);
    return std::optional(record);
  };
  struct KeptCase {
    const char* name;
    std::optional<ResumeRecord> record;
    std::uint64_t kept;
    std::uint64_t expected;
  };
  // The result is the offset to continue from, and 0 means starting at the beginning. With 1000 of
  // 3000 bytes kept the download goes on at 1000, but with all 3000 kept a range would begin past
  // the end. If no total was recorded, the bound decides: 5000 lies under it and continues, while
  // 1 << 20 equals it and gives 0.
  const KeptCase kept_cases[] = {
      {"the same download", same, 1000, 1000},
      {"nothing kept", same, 0, 0},
      {"no record", std::nullopt, 1000, 0},
      {"another address", changed([](auto& r) { r.url = "https://d.example/Other.tar.gz"; }), 1000,
       0},
      {"another version", changed([](auto& r) { r.version = "0.3.0"; }), 1000, 0},
      {"another manifest's signature", changed([](auto& r) { r.signature = "T"; }), 1000, 0},
      {"missing validator", changed([](auto& r) { r.validator.clear(); }), 1000, 0},
      {"all of it kept", same, 3000, 0},
      {"more than the total", same, 3001, 0},
      {"total unknown", changed([](auto& r) { r.total.reset(); }), 5000, 5000},
      {"at the bound", changed([](auto& r) { r.total.reset(); }), 1 << 20, 0},
  };
  for (const auto& c : kept_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resumable_bytes(c.record, offer, c.kept, 1 << 20), c.expected);
  }
  const auto round_trip = ResumeRecord::from_text(same.to_text());
  ASSERT_TRUE(round_trip) << round_trip.error().message();
  // Comparing the two texts takes in whatever to_text writes, so the test needs no comparison
  // operator for the record.
  EXPECT_EQ(round_trip->to_text(), same.to_text());
  EXPECT_FALSE(ResumeRecord::from_text(R"({"url":"u"})"));
  EXPECT_FALSE(ResumeRecord::from_text("not JSON"));
  // The validator of a stored record ends up in a request header. A carriage return and line feed
  // in it would end that header and begin another, so from_text must refuse the record as a whole
  // and not trim it.
  ResumeRecord injected = same;
  injected.validator = "\"v1\"\r\nX-Injected: 1";
  EXPECT_FALSE(ResumeRecord::from_text(injected.to_text()))
      << "a line break never reaches If-Range";
}

// Gives each test a folder, a key and a signed package of its own, so that download runs its real
// signature check and a test can break one ingredient at a time.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    m_key = test::make_minisign_key(m_dir.path(), "k");
    // 300,001 bytes. The odd size makes the two halves of a cut package differ, 150,000 bytes kept
    // and 150,001 to come, so mixing them up shows in the counts.
    m_package = std::string(300000, 'p') + "\n";
    m_file = m_dir.path() / "package.bin";
    test::write_file(m_file, m_package);
    // The version in this text is the one offer_for puts into the offer, 0.2.0; keep the two in
    // step.
    m_signature = test::sign_file(m_key, m_file, "version:0.2.0");
  }

  // A complete offer that points at a target on the test server; tests change single fields of the
  // returned value. m_signature is the text of a .minisig file, while an offer carries it in
  // Base64. The server must outlive the download, but the offer holds no reference to it.
  Offer offer_for(const test::HttpsServer& server, std::string_view target) {
    Offer o{.running_version = "0.1.0",
            .version = "0.2.0",
            .notes = {},
            .pub_date = {},
            .download_url = *base::Url::parse(server.url(target)),
            .signature = test::base64_of(m_signature),
            .target = "linux-x86_64",
            .manifest = {},
            .bundle_path = "/opt/Tarvix",
            .request = {},
            .pubkey = m_key.pubkey_base64(),
            .signed_version = SignedVersion::optional};
    o.request.ca_file = server.cert_file();
    return o;
  }

  // Declared first and so destroyed last, after the members that were made from files in this
  // folder.
  test::TempDir m_dir;
  test::MinisignKey m_key;
  std::string m_package, m_signature;
  std::filesystem::path m_file;
};

TEST_F(Download, WholeBodyVerifiedWithProgress) {
  const test::HttpsServer server(json{{"/p", {{"status", 200}, {"body_file", m_file.string()}}}});
  ASSERT_TRUE(server.started());
  std::size_t received = 0, chunks = 0, completions = 0;
  std::optional<std::uint64_t> announced;
  // The sizes passed to on_chunk must add up to the body, and the total is the announced length.
  // How the body is split depends on the transport, so the number of chunks has just a lower
  // bound.
  const auto bytes = download(offer_for(server, "/p"),
                              {.on_chunk =
                                   [&](std::size_t size, std::optional<std::uint64_t> total) {
                                     received += size;
                                     ++chunks;
                                     announced = total;
                                   },
                               .on_complete = [&] { ++completions; }});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(test::read_fd(bytes->fd()), m_package);
  EXPECT_EQ(received, m_package.size());
  EXPECT_GE(chunks, 1u);
  EXPECT_EQ(announced, m_package.size());
  EXPECT_EQ(completions, 1u);
  EXPECT_EQ(server.requests().at(0)["headers"]["Accept"], "application/octet-stream");
  EXPECT_EQ(server.requests().at(0)["headers"]["User-Agent"], "tarvix-updater/0.1.0");
}

TEST_F(Download, FailuresEndTheDownload) {
  const test::HttpsServer server(json{
      {"/gone", {{"status", 404}, {"body", "no"}}},
      {"/odd", {{"status", 599}, {"body", "no"}}},
      {"/other", {{"status", 200}, {"body", "not the signed package"}}},
  });
  ASSERT_TRUE(server.started());
  // 599 has no standard reason phrase, which brings out the replacement text. The backticks are
  // part of the messages.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/gone", "`Download request failed with status: 404 Not Found`"},
      {"/odd", "`Download request failed with status: 599 <unknown status code>`"},
      {"/other", "The signature verification failed"},
  };
  for (const auto& [target, expected] : cases) {
    bool completed = false;
    const auto bytes = download(offer_for(server, target),
                                {.on_chunk = {}, .on_complete = [&] { completed = true; }});
    ASSERT_FALSE(bytes.has_value()) << target;
    EXPECT_EQ(bytes.error().message(), expected);
    // on_complete reports the end of the transfer and not a valid package: it runs for /other,
    // whose signature is refused afterwards, but not when the status already failed.
    EXPECT_EQ(completed, target == "/other") << target;
  }
}

TEST_F(Download, EitherSignatureFormAndVerifyErrorsAfterTheTransfer) {
  test::write_file(m_dir.path() / "other.bin", "not the signed package");
  const test::HttpsServer server(json{
      {"/p", {{"status", 200}, {"body_file", m_file.string()}}},
      {"/other", {{"status", 200}, {"body_file", (m_dir.path() / "other.bin").string()}}},
  });
  ASSERT_TRUE(server.started());
  // The last argument asks for minisign's legacy form, which signs the content itself, while the
  // prehashed form signs a BLAKE2b hash of it. The signature decides which applies, so download
  // has to cope with both.
  const std::string legacy = test::sign_file(m_key, m_file, "version:0.2.0", true);
  struct Case {
    const char* name;
    std::string target;
    std::string signature;  // .minisig text, "" for the prehashed one of SetUp
    std::string pubkey;     // Base64, "" for the key of SetUp
    std::string expected;   // prefix of the error, "" for the package
  };
  const Case cases[] = {
      {"prehashed", "/p", "", "", ""},
      {"legacy", "/p", legacy, "", ""},
      {"prehashed, other bytes", "/other", "", "", "The signature verification failed"},
      {"legacy, other bytes", "/other", legacy, "", "The signature verification failed"},
      // Key or signature that do not decode: fetched all the same, then Verify says why.
      {"key not Base64", "/p", "", "not Base64!", "Invalid Base64 text: "},
      {"signature not minisign", "/p", "hello\n", "", "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offer o = offer_for(server, c.target);
    if (!c.signature.empty()) o.signature = test::base64_of(c.signature);
    if (!c.pubkey.empty()) o.pubkey = c.pubkey;
    const std::size_t requests_before = server.requests().size();
    bool completed = false;
    const auto bytes = download(o, {.on_chunk = {}, .on_complete = [&] { completed = true; }});
    EXPECT_TRUE(completed);
    // Counted from the number before, as all cases share the server. One request more means that a
    // failed verification does not lead to a second fetch.
    EXPECT_EQ(server.requests().size(), requests_before + 1);
    if (c.expected.empty()) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
      EXPECT_EQ(test::read_fd(bytes->fd()), m_package);
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_TRUE(bytes.error().message().starts_with(c.expected)) << bytes.error().message();
    }
  }
}

TEST_F(Download, PackageWithoutAnnouncedLength) {
  // The buffer grows as chunks arrive, each time after the hashing has
  // caught up with it.
  std::string piece;
  // A changing pattern and not one repeated letter, so that bytes written to a wrong place within
  // a piece would alter the content and fail the check.
  for (int i = 0; i < 65536; ++i) piece += static_cast<char>('a' + i % 26);
  constexpr int k_pieces = 64;  // 4 MiB
  std::string package;
  for (int i = 0; i < k_pieces; ++i) package += piece;
  const auto file = m_dir.path() / "chunked.bin";
  const test::HttpsServer server(
      json{{"/chunked", {{"status", 200}, {"body", piece}, {"repeat", k_pieces}}}});
  ASSERT_TRUE(server.started());
  struct Case {
    const char* name;
    bool legacy;
    std::size_t flipped;   // a byte of the signed file that differs from the body, or npos
    std::string expected;  // "" for the package
  };
  const Case cases[] = {
      {"prehashed", false, std::string::npos, ""},
      {"legacy", true, std::string::npos, ""},
      {"prehashed, last byte differs", false, package.size() - 1,
       "The signature verification failed"},
      {"prehashed, a middle byte differs", false, package.size() / 2 + 3,
       "The signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string signed_bytes = package;
    // The served body stays the same; it is the signed file that differs, by one bit. The
    // signature then belongs to another package, and the check must notice this at the last byte
    // as well as at index 2,097,155 of 4,194,304.
    if (c.flipped != std::string::npos) signed_bytes[c.flipped] ^= 1;
    test::write_file(file, signed_bytes);
    Offer o = offer_for(server, "/chunked");
    o.signature = test::base64_of(test::sign_file(m_key, file, "version:0.2.0", c.legacy));
    // Starts as 0 and not empty, so that finding nullopt later also proves that on_chunk was
    // called.
    std::optional<std::uint64_t> announced = 0;
    const auto bytes = download(
        o, {.on_chunk = [&](std::size_t, auto total) { announced = total; }, .on_complete = {}});
    EXPECT_EQ(announced, std::nullopt);
    if (c.expected.empty()) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
      EXPECT_EQ(test::read_fd(bytes->fd()), package);
    } else {
      EXPECT_EQ(bytes ? "<package>" : bytes.error().message(), c.expected);
    }
  }
}

TEST_F(Download, StallMidBodyIsATransportFailure) {
  const test::HttpsServer server(
      json{{"/slow", {{"status", 200}, {"body", m_package}, {"stall_after", 1000}}}});
  ASSERT_TRUE(server.started());
  Offer o = offer_for(server, "/slow");
  o.request.stall_limit = std::chrono::seconds(2);
  bool completed = false;
  std::size_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto bytes = download(o, {.on_chunk = [&](std::size_t n, auto) { received += n; },
                                  .on_complete = [&] { completed = true; }});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(bytes.error().message().starts_with("error sending request for url (" +
                                                  server.url("/slow") + "): "))
      << bytes.error().message();
  // The bytes that did arrive are reported as progress even though the download fails; on_complete
  // stays silent, since the body never ended.
  EXPECT_EQ(received, 1000u);
  EXPECT_FALSE(completed);
  // An earlier end would mean that something other than the stall limit of 2 s had broken the
  // transfer.
  EXPECT_GE(elapsed, std::chrono::seconds(2));
  // libcurl averages the speed over a few seconds, so the end comes a little
  // after the limit.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

// A host that keeps sending, but too little, must not hold the update task's
// worker for ever: a trickle below the minimum rate ends like a stall, and a
// faster one ends at the deadline. The server gives up after 40 s, so without
// either bound the download would end only then.
TEST_F(Download, ATrickleEndsAtTheMinimumRateOrTheDeadline) {
  // Neither route can deliver the package while it trickles: 2 bytes a second for 40 s are 80
  // bytes, and 4096 a second are 163,840, both short of 300,001.
  const test::HttpsServer server(json{
      {"/two-bytes-a-second",
       {{"status", 200}, {"body", m_package}, {"trickle", 2}, {"trickle_for", 40}}},
      {"/four-kib-a-second",
       {{"status", 200}, {"body", m_package}, {"trickle", 4096}, {"trickle_for", 40}}},
  });
  ASSERT_TRUE(server.started());
  // Each case puts the other bound out of reach: with a stall limit of 2 s the deadline is an hour
  // away, and with a deadline of 3 s the stall limit is 60 s. The detail then confirms from the
  // message which of the two ended the transfer.
  struct Case {
    const char* name;
    const char* target;
    std::chrono::seconds stall_limit;
    std::chrono::seconds deadline;
    const char* detail;  // part of libcurl's message
  } cases[] = {
      {"below the minimum rate", "/two-bytes-a-second", std::chrono::seconds(2),
       std::chrono::seconds(3600), "too slow"},
      {"above it, past the deadline", "/four-kib-a-second", std::chrono::seconds(60),
       std::chrono::seconds(3), "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offer o = offer_for(server, c.target);
    o.request.stall_limit = c.stall_limit;
    o.request.deadline = c.deadline;
    const auto start = std::chrono::steady_clock::now();
    const auto bytes = download(o);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(bytes.has_value());
    EXPECT_TRUE(bytes.error().message().starts_with("error sending request for url (" +
                                                    server.url(c.target) + "): "))
        << bytes.error().message();
    EXPECT_NE(bytes.error().message().find(c.detail), std::string::npos) << bytes.error().message();
    EXPECT_LT(elapsed, std::chrono::seconds(20));
  }
}

// The package goes to a file, never whole into memory: into the folder given
// (named package.partial, removed when dropped unless kept), else into an
// unnamed temporary file.
TEST_F(Download, ThePackageArrivesInAFileOfItsOwn) {
  const test::HttpsServer server(json{{"/p", {{"status", 200}, {"body_file", m_file.string()}}}});
  ASSERT_TRUE(server.started());
  const auto folder = m_dir.path() / "update";
  std::filesystem::create_directories(folder);
  {
    // Lives in a block of its own, because the file goes when this object is destroyed and the
    // folder is looked at after that.
    const auto named = download(offer_for(server, "/p"), {}, folder);
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(named->size(), m_package.size());
    EXPECT_EQ(named->owned_path().parent_path(), folder);
    EXPECT_EQ(named->owned_path().filename(), "package.partial");
    EXPECT_EQ(test::read_file(named->owned_path()), m_package);
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "dropped, not kept: removed";
  const auto unnamed = download(offer_for(server, "/p"));
  ASSERT_TRUE(unnamed) << unnamed.error().message();
  // An unnamed file has no path to give, so its content is reached through the descriptor.
  EXPECT_TRUE(unnamed->owned_path().empty());
  EXPECT_EQ(test::read_fd(unnamed->fd()), m_package);
}

// A request without the header yields "", so the list tells a plain request from one for the rest
// and keeps one entry for each request.
std::vector<std::string> range_headers_of(const test::HttpsServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r["headers"].value("Range", ""));
  return out;
}

// A package cut after half its bytes leaves them in the folder; the next
// download, in this run or the next (nothing but the folder carries over),
// asks for the rest with Range and If-Range. Only exactly the rest is
// appended: any other answer starts over from zero, in the same download.
// Whatever path the bytes took, the signature is checked over the whole file.
TEST_F(Download, ACutPackageIsContinuedWithRange) {
  // Integer division of 300,001 gives 150,000, so the second request is expected to ask for
  // "bytes=150000-", an open range up to the end of the package.
  const std::string half = std::to_string(m_package.size() / 2);
  const std::string rest = "bytes=" + half + "-";
  // As long as the real package, so the offset, the total and the entity tag of the answer all
  // look right. The joined file is half p and half q, and the signature is what exposes it.
  test::write_file(m_dir.path() / "other.bin", std::string(m_package.size(), 'q'));
  const std::string etag = "\"v1\"";
  struct Case {
    const char* name;
    json route;                       // added to the cut route
    std::vector<std::string> ranges;  // Range of each request ("" none)
    std::string if_range;             // of the second request
    std::string expected;             // "" for the package, else the error
  };
  // Two entries in ranges mean that the second answer was used, as the rest or, where Range was
  // ignored, as the whole. Three mean that it did not fit and the same download asked again
  // without Range. Without a validator nothing is kept, so the second request is a plain one and
  // If-Range is absent.
  const Case cases[] = {
      {"the rest, by entity tag",
       {{"ranges", "honour"}, {"headers", {{"ETag", etag}}}},
       {"", rest},
       etag,
       ""},
      {"the rest, by date",
       {{"ranges", "honour"}, {"headers", {{"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"}}}},
       {"", rest},
       "Tue, 15 Dec 2026 10:00:00 GMT",
       ""},
      {"Range ignored: the whole package", {{"headers", {{"ETag", etag}}}}, {"", rest}, etag, ""},
      {"206 at the wrong offset",
       {{"ranges", "wrong_offset"}, {"headers", {{"ETag", etag}}}},
       {"", rest, ""},
       etag,
       ""},
      {"206 with another total",
       {{"ranges", "wrong_total"}, {"headers", {{"ETag", etag}}}},
       {"", rest, ""},
       etag,
       ""},
      {"416",
       {{"ranges", "unsatisfiable"}, {"headers", {{"ETag", etag}}}},
       {"", rest, ""},
       etag,
       ""},
      {"no validator: not continued", {{"ranges", "honour"}}, {"", ""}, "", ""},
      {"the rest of another package",
       {{"ranges", "honour"},
        {"headers", {{"ETag", etag}}},
        {"range_body_file", (m_dir.path() / "other.bin").string()}},
       {"", rest},
       etag,
       "The signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json route = {
        {"status", 200}, {"body_file", m_file.string()}, {"cut_after", m_package.size() / 2}};
    // Lays the fields of the case over the common ones. The server and the folder are made anew
    // for each case, so the list of requests starts empty and no kept bytes come from the case
    // before.
    route.update(c.route);
    const test::HttpsServer server(json{{"/p", route}});
    ASSERT_TRUE(server.started());
    const test::TempDir folder;
    const auto cut = download(offer_for(server, "/p"), {}, folder.path());
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message().starts_with("error sending request for url ("))
        << cut.error().message();
    // Kept only when it can be continued.
    EXPECT_EQ(test::read_file(folder.path() / "package.partial"),
              c.if_range.empty() ? "" : m_package.substr(0, m_package.size() / 2));

    std::uint64_t received = 0;
    const auto resumed =
        download(offer_for(server, "/p"),
                 {.on_chunk = [&](std::size_t n, auto) { received += n; }, .on_complete = {}},
                 folder.path());
    EXPECT_EQ(range_headers_of(server), c.ranges);
    EXPECT_EQ(server.requests().at(1)["headers"].value("If-Range", ""), c.if_range);
    if (c.expected.empty()) {
      ASSERT_TRUE(resumed) << resumed.error().message();
      EXPECT_EQ(test::read_fd(resumed->fd()), m_package);
      EXPECT_EQ(resumed->size(), m_package.size());
      // Picks out the cases where the rest was really sent: starting over makes three requests, an
      // ignored Range has no "ranges" in its route, and a missing validator leaves ranges[1]
      // empty. In those cases 150,001 bytes are reported, and the 150,000 kept ones are not
      // counted again.
      if (c.ranges.size() == 2 && c.ranges[1] == rest && c.route.contains("ranges")) {
        EXPECT_EQ(received, m_package.size() - m_package.size() / 2) << "only the rest travelled";
      }
      EXPECT_EQ(resumed->owned_path(), folder.path() / "package.partial");
    } else {
      ASSERT_FALSE(resumed);
      EXPECT_EQ(resumed.error().message(), c.expected);
    }
    // Whole and verified, or refused: nothing is left to continue.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "package.partial.json"));
  }
}

// The package's size is bounded like every other input: an announced length
// past the bound is refused before a byte is read, and an endless body as it
// passes the bound; nothing is left behind. (Both once took the shell to
// 2.2 GiB of memory, and ended only when the host stopped.)
TEST_F(Download, APackageLargerThanTheBoundIsRefused) {
  // The first route announces 17,179,869,184 bytes while its body has 300,001, so the refusal has
  // to come from the header. The second would run to about 300 GB if nothing stopped it.
  const test::HttpsServer server(json{
      {"/sixteen-gib",
       {{"status", 200}, {"body", m_package}, {"content_length", std::uint64_t{16} << 30}}},
      {"/endless", {{"status", 200}, {"body", m_package}, {"repeat", 1000000}}},
  });
  ASSERT_TRUE(server.started());
  const auto folder = m_dir.path() / "update";
  std::filesystem::create_directories(folder);
  // Each limit is chosen to meet one of the two checks. 4 GiB lies below the announced 16 GiB. 4
  // MiB is passed during the fourteenth repetition of the body, as 13 make 3,900,013 bytes and 14
  // make 4,200,014.
  struct Case {
    const char* name;
    const char* target;
    std::uint64_t limit;
    std::string message;
  } cases[] = {
      {"16 GiB announced", "/sixteen-gib", std::uint64_t{4} << 30,
       "the package is larger than 4294967296 bytes, the most an update may be"},
      {"an endless body", "/endless", 4 << 20,
       "the package is larger than 4194304 bytes, the most an update may be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offer o = offer_for(server, c.target);
    o.request.package_limit = c.limit;
    std::uint64_t received = 0;
    const auto refused = download(
        o, {.on_chunk = [&](std::size_t n, auto) { received += n; }, .on_complete = {}}, folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
    // The chunk that would pass the limit is not reported, so the progress shown never exceeds the
    // most an update may be.
    EXPECT_LE(received, c.limit);
    // Neither a partial package nor a record may stay behind. The cases share the folder, so each
    // starts from the empty state that the one before had to leave.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

}  // namespace
}  // namespace tarvix::update
