// Manifest reading and offer making, target keys, the bundle path rule and
// the text helpers of the HTTP side: all pure, no network.
#include <gtest/gtest.h>

#include "update/internal.hpp"
#include "update/update.hpp"

namespace tarvix::update {
namespace {

// The version text is dereferenced straight after parsing, so `running` must be a valid version.
// The default build makes the target keys "linux-x86_64-app" and then "linux-x86_64", which is why
// those two names turn up in the expected offers below.
Updater updater_for(std::string_view running, Build build = {"linux", "x86_64", "app"}) {
  Settings settings;
  settings.pubkey = "KEY";
  return Updater{{}, "/opt/Tarvix", *base::Version::parse(running), settings, std::move(build)};
}

// Reads `text` as a manifest body and makes the offer, as the check does.
Result<std::optional<Offer>> offer_from(std::string_view text, const Updater& updater) {
  // Each TRY returns the error of its step, so a caller sees which step refused the text by the
  // message alone. The manifest has to be read before the last line, because that line moves the
  // JSON value into the offer.
  auto json = TRY(decode_json_body(text));
  const auto manifest = TRY(read_manifest(json));
  return make_offer(manifest, std::move(json), updater);
}

// Written in place of an offer when the manifest is valid but holds nothing newer, so that one
// string column can tell the three outcomes apart.
constexpr std::string_view k_no_update = "<no update>";

// Each row runs decoding, reading and offer making in turn, and the result is flattened to one
// string. Error texts are compared whole, so a change of wording, or of which error is found
// first, fails a row.
TEST(Manifest, ReadsIntoOfferOrError) {
  struct Case {
    // Goes into the trace, so a failing row is known by its name and not by its index.
    const char* name;
    std::string_view running;
    // Kept as raw text because a parsed value could not show a name given twice, or the escaped
    // spelling of a name.
    std::string_view json;
    // An error text, k_no_update, or the offer as "version url signature target".
    std::string_view expected;
  };
  // Build metadata counts in the comparison, and by number: 1.0.0+10 is newer than 1.0.0+5, though
  // as text "10" sorts before "5". A pre-release such as 1.0.0-rc.1 is below 1.0.0 and gives no
  // offer. Once `platforms` is an object, the top-level `url` and `signature` are not used, even
  // if it is empty, while a null `platforms` counts as absent. Entries for other targets are
  // checked too: a broken "other" entry is an error of its own, reported before the search for a
  // key of this build.
  const Case cases[] = {
      {"same version", "0.1.0",
       R"({"version":"0.1.0","url":"https://d.example/p.tar.gz","signature":"S"})", k_no_update},
      {"older version", "0.1.0",
       R"({"version":"0.0.9","url":"https://d.example/p.tar.gz","signature":"S"})", k_no_update},
      {"v prefixes dropped", "0.1.0",
       R"({"version":"vv0.1.1","url":"https://d.example/p.tar.gz","signature":"S"})",
       "0.1.1 https://d.example/p.tar.gz S linux-x86_64-app"},
      {"name alone", "0.1.0",
       R"({"name":"0.2.0","url":"https://d.example/p.tar.gz","signature":"S"})",
       "0.2.0 https://d.example/p.tar.gz S linux-x86_64-app"},
      {"name and version", "0.1.0",
       R"({"name":"0.2.0","version":"0.2.0","url":"https://d.example/p","signature":"S"})",
       "duplicate field `version`"},
      {"no version", "0.1.0", R"({"url":"https://d.example/p","signature":"S"})",
       "missing field `version`"},
      {"null version", "0.1.0", R"({"version":null,"url":"https://d.example/p","signature":"S"})",
       "invalid type for `version`: expected a string, found null"},
      {"number version", "0.1.0", R"({"version":2,"url":"https://d.example/p","signature":"S"})",
       "invalid type for `version`: expected a string, found number"},
      {"bad version", "0.1.0", R"({"version":"0.2","url":"https://d.example/p","signature":"S"})",
       "unexpected end of input while parsing patch version number"},
      {"build metadata numerically", "1.0.0+5",
       R"({"version":"1.0.0+10","url":"https://d.example/p","signature":"S"})",
       "1.0.0+10 https://d.example/p S linux-x86_64-app"},
      {"pre-release below release", "1.0.0",
       R"({"version":"1.0.0-rc.1","url":"https://d.example/p","signature":"S"})", k_no_update},
      {"build metadata after plain", "0.1.0",
       R"({"version":"0.1.0+2","url":"https://d.example/p","signature":"S"})",
       "0.1.0+2 https://d.example/p S linux-x86_64-app"},
      {"null optional members", "0.1.0",
       R"({"version":"0.2.0","notes":null,"pub_date":null,"platforms":null,
           "url":"https://d.example/p","signature":"S"})",
       "0.2.0 https://d.example/p S linux-x86_64-app"},
      {"pub_date not a date", "0.1.0",
       R"({"version":"0.2.0","pub_date":"yesterday","url":"https://d.example/p","signature":"S"})",
       "invalid value for `pub_date`: input contains invalid characters"},
      {"pub_date day out of range", "0.1.0",
       R"({"version":"0.2.0","pub_date":"2025-02-29T00:00:00Z","url":"https://d.example/p",
           "signature":"S"})",
       "invalid value for `pub_date`: day out of range"},
      {"pub_date without offset", "0.1.0",
       R"({"version":"0.2.0","pub_date":"2024-02-29T10:00:00","url":"https://d.example/p",
           "signature":"S"})",
       "invalid value for `pub_date`: premature end of input"},
      {"notes not a string", "0.1.0",
       R"({"version":"0.2.0","notes":[],"url":"https://d.example/p","signature":"S"})",
       "invalid type for `notes`: expected a string, found array"},
      {"single form without url", "0.1.0", R"({"version":"0.2.0","signature":"S"})",
       "the `url` field was not set on the updater response"},
      {"single form without signature", "0.1.0",
       R"({"version":"0.2.0","url":"https://d.example/p"})",
       "the `signature` field was not set on the updater response"},
      {"only the os-arch key", "0.1.0",
       R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://d.example/b","signature":"B"}}})",
       "0.2.0 https://d.example/b B linux-x86_64"},
      {"app key first", "0.1.0",
       R"({"version":"0.2.0","platforms":{
           "linux-x86_64":{"url":"https://d.example/b","signature":"B"},
           "linux-x86_64-app":{"url":"https://d.example/a","signature":"A","extra":1}}})",
       "0.2.0 https://d.example/a A linux-x86_64-app"},
      {"empty platforms ignore top level", "0.1.0",
       R"({"version":"0.2.0","platforms":{},"url":"https://d.example/p","signature":"S"})",
       "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in "
       "the response `platforms` object"},
      {"key match is case-sensitive", "0.1.0",
       R"({"version":"0.2.0","platforms":{"Linux-x86_64":{"url":"https://d.example/b","signature":"B"}}})",
       "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in "
       "the response `platforms` object"},
      {"entry without url", "0.1.0",
       R"({"version":"0.2.0","platforms":{"other":{"signature":"B"}}})", "missing field `url`"},
      {"entry without signature", "0.1.0",
       R"({"version":"0.2.0","platforms":{"other":{"url":"https://d.example/b"}}})",
       "missing field `signature`"},
      {"not an object", "0.1.0", R"(["0.2.0"])",
       "invalid type: expected the release manifest to be an object, found array"},
      // A name given twice in one object would let two readers see two releases.
      {"url twice", "0.1.0",
       R"({"version":"0.2.0","url":"https://d.example/a","signature":"S","url":"https://d.example/b"})",
       "duplicate field `url`"},
      {"version twice", "0.1.0",
       R"({"version":"0.2.0","version":"0.3.0","url":"https://d.example/p","signature":"S"})",
       "duplicate field `version`"},
      {"name twice, same value", "0.1.0",
       R"({"name":"0.2.0","name":"0.2.0","url":"https://d.example/p","signature":"S"})",
       "duplicate field `name`"},
      {"target key twice", "0.1.0",
       R"({"version":"0.2.0","platforms":{
           "linux-x86_64":{"url":"https://d.example/a","signature":"A"},
           "linux-x86_64":{"url":"https://d.example/b","signature":"B"}}})",
       "duplicate field `linux-x86_64`"},
      {"entry url twice", "0.1.0",
       R"({"version":"0.2.0","platforms":{
           "linux-x86_64":{"url":"https://d.example/a","signature":"A","url":"https://d.example/b"}}})",
       "duplicate field `url`"},
      {"platforms twice", "0.1.0",
       R"({"version":"0.2.0","platforms":{},"platforms":{"linux-x86_64":{"url":"https://d.example/b",
           "signature":"B"}}})",
       "duplicate field `platforms`"},
      {"escaped spelling of the same name", "0.1.0",
       R"({"version":"0.2.0","url":"https://d.example/a","signature":"S","u\u0072l":"https://d.example/b"})",
       "duplicate field `url`"},
      {"twice inside an unknown member", "0.1.0",
       R"({"version":"0.2.0","url":"https://d.example/p","signature":"S","x":[{"k":1,"k":1}]})",
       "duplicate field `k`"},
      {"same name in different objects", "0.1.0",
       R"({"version":"0.2.0","url":"https://d.example/p","signature":"S","x":{"url":1},
           "platforms":{"linux-x86_64":{"url":"https://d.example/b","signature":"B"}}})",
       "0.2.0 https://d.example/b B linux-x86_64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The updater is made anew for each row, since the rows differ in the running version.
    const auto outcome = offer_from(c.json, updater_for(c.running));
    std::string got;
    if (!outcome) {
      // The outer result failed, so there is no optional to look into yet.
      got = outcome.error().message();
    } else if (!*outcome) {
      // The outer result succeeded but the optional inside it is empty: the manifest was read and
      // its version is not above the running one.
      got = k_no_update;
    } else {
      const Offer& o = **outcome;
      // The target is the key whose entry was chosen, so the fallback from "linux-x86_64-app" to
      // "linux-x86_64" shows in the text. In the single form, without `platforms`, it is the first
      // key.
      got = o.version + " " + o.download_url.href() + " " + o.signature + " " + o.target;
    }
    // EXPECT and not ASSERT, so that one failing row does not hide the rows after it.
    EXPECT_EQ(got, c.expected);
  }
}

// Half of the checked values come from the manifest and half from the updater. A member that
// make_offer forgets to copy shows up here, since the table above looks at only four of them.
TEST(Manifest, OfferCarriesEverythingTheLaterStepsNeed) {
  const std::string_view text =
      R"({"version":"v0.3.0-beta.1+7","notes":"Fixes","pub_date":"2026-01-31t12:00:00.25+09:00",
          "url":"https://d.example/p","signature":"S","unknown":{"x":1}})";
  Updater updater = updater_for("0.1.0");
  // Set after construction because updater_for fills in only the public key.
  updater.settings.signed_version = SignedVersion::required;
  const auto outcome = offer_from(text, updater);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // Both levels must be checked before the double dereference below: the result for an error, then
  // the optional for "nothing newer".
  ASSERT_TRUE(outcome->has_value());
  const Offer& o = **outcome;
  EXPECT_EQ(o.running_version, "0.1.0");
  // Only the leading "v" is dropped; the pre-release part and the build number stay.
  EXPECT_EQ(o.version, "0.3.0-beta.1+7");
  EXPECT_EQ(o.notes, "Fixes");
  // The date is validated but handed on as it was received. The lower-case "t", the fraction and
  // the +09:00 offset are not rewritten to a normal form.
  EXPECT_EQ(o.pub_date, "2026-01-31t12:00:00.25+09:00");
  // The whole manifest travels with the offer, including the unknown member that the reader has no
  // use for.
  EXPECT_EQ(o.manifest, nlohmann::json::parse(text));
  // From here on the values come from the updater, not from the manifest.
  EXPECT_EQ(o.bundle_path, "/opt/Tarvix");
  EXPECT_EQ(o.pubkey, "KEY");
  EXPECT_EQ(o.signed_version, SignedVersion::required);
}

TEST(Manifest, BodyThatIsNotJsonIsADecodingError) {
  const auto json = decode_json_body("<html><body>Not here</body></html>");
  ASSERT_FALSE(json.has_value());
  // Only the prefix is compared, because what follows it is the JSON parser's own text.
  EXPECT_TRUE(json.error().message().starts_with("error decoding response body: "))
      << json.error().message();
  // Any JSON type decodes; the manifest reader then names the type.
  EXPECT_TRUE(decode_json_body("5").has_value());
}

// `levels` nested containers in all: the manifest object, then arrays (or
// objects) in an unknown member. Closed, unless `closed` is false.
std::string nested_manifest(std::size_t levels, bool objects = false, bool closed = true) {
  // The manifest object is level 1 and "x" is its last member, so whatever is appended nests
  // inside it. With `levels` = 3 the member becomes "x":[[0]].
  std::string text = R"({"version":"0.2.0","url":"https://d.example/p","signature":"S","x":)";
  // Starts at 1 because the manifest object already counts as one level: 64 levels means 63
  // containers added here.
  for (std::size_t i = 1; i < levels; ++i) text += objects ? R"({"x":)" : "[";
  // Stops before the innermost value, leaving a text that is both too deep and incomplete.
  if (!closed) return text;
  text += "0";
  // Closes as many containers as were opened; the last brace, for the manifest object, is added on
  // return.
  for (std::size_t i = 1; i < levels; ++i) text += objects ? "}" : "]";
  return text + "}";
}

TEST(Manifest, NestingDeeperThan64LevelsIsADecodingError) {
  // One message for arrays, objects and unclosed text alike, so the rows can share it.
  const std::string too_deep = "error decoding response body: JSON nested deeper than 64 levels";
  struct Case {
    const char* name;
    std::string json;
    std::string expected;  // the error, or "" for an offer
  };
  // The last rows fix which error wins when a text has two. Too much nesting is reported ahead of
  // a missing end and ahead of a name given twice, and a syntax error is also reported ahead of a
  // duplicate. In the last row the text is 37 characters long, so the parser meets the end of
  // input at column 38.
  const Case cases[] = {
      {"64 levels of arrays", nested_manifest(64), ""},
      {"64 levels of objects", nested_manifest(64, true), ""},
      {"65 levels of arrays", nested_manifest(65), too_deep},
      {"65 levels of objects", nested_manifest(65, true), too_deep},
      // ~180 KB; copying this value recursively overflows the stack.
      {"90,000 levels", nested_manifest(90000), too_deep},
      {"90,000 levels, never closed", nested_manifest(90000, false, false), too_deep},
      {"too deep after a name given twice", R"({"a":1,"a":2,"b":)" + nested_manifest(70), too_deep},
      {"name twice, then not JSON", R"({"version":"0.2.0","version":"0.2.0",)",
       "error decoding response body: [json.exception.parse_error.101] parse error at line 1, "
       "column 38: syntax error while parsing object key - unexpected end of input; expected "
       "string literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = offer_from(c.json, updater_for("0.1.0"));
    if (c.expected.empty()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
      ASSERT_TRUE(outcome->has_value());
      // The offer holds the manifest as received, every level of it.
      EXPECT_EQ((*outcome)->manifest, nlohmann::json::parse(c.json));
    } else {
      // If a bad text is accepted, "<decoded>" is compared instead of asking a successful result
      // for its error, so the row fails with a readable message.
      EXPECT_EQ(outcome ? std::string("<decoded>") : outcome.error().message(), c.expected);
    }
  }
}

// The order of the keys matters as well as their names: the one with the bundle kind comes first
// and is preferred when a manifest has both.
TEST(Targets, KeysFromOsArchAndBundleKind) {
  EXPECT_EQ(target_keys({"darwin", "x86_64", "app"}),
            (std::vector<std::string>{"darwin-x86_64-app", "darwin-x86_64"}));
  EXPECT_EQ(target_keys({"linux", "x86_64", "app"}),
            (std::vector<std::string>{"linux-x86_64-app", "linux-x86_64"}));
#if defined(__linux__) && defined(__x86_64__)
  // this_build() describes the platform the test is compiled for, so the expected keys hold only
  // under the condition above.
  EXPECT_EQ(target_keys(this_build()),
            (std::vector<std::string>{"linux-x86_64-app", "linux-x86_64"}));
#endif
}

TEST(BundlePath, FromTheExecutablesLocation) {
  struct Case {
    std::string_view executable;
    std::string_view expected;  // a path, or the error text
  };
  // Normally the result is the folder of the executable. Where the path holds "Contents/MacOS",
  // the result lies two levels above that folder: /Applications/Tarvix.app/Contents/MacOS gives
  // /Applications/Tarvix.app, and /x/Contents/MacOSX/bin gives /x/Contents. A relative path that
  // runs out of folders on the way up is an error, while an absolute one can end at "/".
  const Case cases[] = {
      {"/Applications/Tarvix.app/Contents/MacOS/tarvix", "/Applications/Tarvix.app"},
      {"/home/u/.local/opt/Tarvix/tarvix-desktop", "/home/u/.local/opt/Tarvix"},
      {"/x/Contents/MacOSX/bin/tarvix", "/x/Contents"},  // the text holds the marker
      {"/tarvix", "/"},
      {"tarvix", "Failed to determine updater package extract path."},
      {"Contents/MacOS/tarvix", "Failed to determine updater package extract path."},
      {"/Contents/MacOS/tarvix", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    const auto path = bundle_path_of(c.executable);
    EXPECT_EQ(path ? path->string() : path.error().message(), c.expected);
  }
  // Takes the place of the lookup of the running executable, so its failure can be produced at
  // will.
  const auto failing = [] {
    return Result<std::filesystem::path>(std::unexpected(Error::from_errno("readlink", ENOENT)));
  };
  const auto url = base::Url::parse("https://d.example/latest.json");
  ASSERT_TRUE(url.has_value());
  // The endpoint is a good one, so the lookup is the only thing that can fail here, and its errno
  // must come through unchanged.
  const auto prepared = prepare({*url}, {}, {}, failing);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().code(), ENOENT);
  // The real lookup, run on the test program itself. Only success is checked, since the path
  // depends on where the tests are built.
  EXPECT_TRUE(current_executable().has_value());
}

TEST(Prepare, EndpointRules) {
  // A fixed path makes the result of a successful prepare predictable: its folder, /opt/Tarvix.
  const auto executable = [] { return Result<std::filesystem::path>("/opt/Tarvix/tarvix"); };
  struct Case {
    std::vector<std::string_view> endpoints;
    std::string_view expected;
  };
  const Case cases[] = {
      {{}, "Updater does not have any endpoints set."},
      {{"http://d.example/latest.json"},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {{"https://d.example/latest.json", "HTTP://d.example/"},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {{"https://d.example/latest.json"}, "/opt/Tarvix"},
  };
  for (const auto& c : cases) {
    std::vector<base::Url> urls;
    // Dereferenced without a check, so each endpoint in the table must parse as a URL. What is
    // tested is the rule about the scheme, not the parsing.
    for (auto e : c.endpoints) urls.push_back(*base::Url::parse(e));
    const auto prepared = prepare(urls, {}, {}, executable);
    EXPECT_EQ(prepared ? prepared->bundle_path.string() : prepared.error().message(), c.expected);
  }
}

TEST(WireText, PlaceholdersContentLengthAndStatus) {
  const Build build{"linux", "x86_64", "app"};
  // Placeholders are found both as plain braces and as %7B and %7D, in the path and in the query.
  // The "+" of the version is written as %2B, since a bare "+" in a query is commonly read as a
  // space.
  EXPECT_EQ(substitute_placeholders(
                "https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/{{bundle_type}}/"
                "%7B%7Bcurrent_version%7D%7D?v={{current_version}}&t={{target}}-{{arch}}"
                "&b=%7B%7Bbundle_type%7D%7D",
                "1.0.0-rc.1+build.5", build),
            "https://h/linux/x86_64/app/1.0.0-rc.1%2Bbuild.5?v=1.0.0-rc.1%2Bbuild.5&t=linux-x86_64"
            "&b=app");
  // Works byte by byte: the two bytes of "é" become %C3%A9, and control bytes and "+" are escaped
  // too, but the space is left as it is. The 8 counts bytes, not characters.
  EXPECT_EQ(encode_version(std::string_view("a\x01\x7f\xc3\xa9+ b", 8)), "a%01%7F%C3%A9%2B b");

  // One leading "+" is accepted, but only with digits after it. The largest 64-bit value parses,
  // and one more gives no length instead of wrapping round to 0.
  const std::pair<std::string_view, std::optional<std::uint64_t>> lengths[] = {
      {"0", 0},
      {"1234", 1234},
      {"+12", 12},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, expected] : lengths)
    EXPECT_EQ(parse_content_length(text), expected) << text;

  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code without a known reason still gives a text, so a message can be built for it.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(Settings, TrustRootsFromTheEnvironment) {
  const std::map<std::string, const char*> env = {{"SSL_CERT_FILE", "/c/cert.pem"},
                                                  {"SSL_CERT_DIR", ""}};
  // The lookup is passed in as a function, so the test need not change the environment of the
  // process. Like getenv, it returns a null pointer for a name that is not set.
  const auto settings = request_settings_from_environment([&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second;
  });
  EXPECT_EQ(settings.ca_file, "/c/cert.pem");
  EXPECT_EQ(settings.ca_dir, std::nullopt);
  // Not taken from the environment: this is the limit that holds when nothing else sets one.
  EXPECT_EQ(settings.stall_limit, std::chrono::seconds(60));
}

}  // namespace
}  // namespace tarvix::update
