/*
 * Pins the parsing, printing and ordering of versions with tables of text. Accepted text must give
 * the expected fields and print back unchanged, rejected text must give an error with a message,
 * and ordered rows are compared pairwise. The accepting and ordering tests share one helper, which
 * records a parse failure and still returns a value, so a bad row does not end the test.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

namespace tarvix::base {
namespace {

Version parsed(std::string_view text) {
  auto v = Version::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message());
  if (v) return *v;
  Version sentinel;
  sentinel.major = 999999;
  return sentinel;
}

TEST(Version, ParsesAndPrintsCanonically) {
  struct Case {
    std::string_view text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // Since to_string() must reproduce the input, a row has to be canonical already. Build
  // identifiers stay text, so "001" keeps its zeros.
  const Case cases[] = {
      {"0.1.0", 0, 1, 0, {}, {}},
      {"1.2.3-beta.1", 1, 2, 3, {"beta", "1"}, {}},
      {"1.0.0+001.sha-5114f85", 1, 0, 0, {}, {"001", "sha-5114f85"}},
      {"1.0.0-x-y.0+z-", 1, 0, 0, {"x-y", "0"}, {"z-"}},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Version v = parsed(c.text);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.pre_release, c.pre);
    EXPECT_EQ(v.build, c.build);
    EXPECT_EQ(v.to_string(), c.text);
  }
}

TEST(Version, RejectsTextThatIsNotSemver) {
  // The limits mirror the accepted rows: 18446744073709551615 parses and one more does not, and
  // "-01" fails although "+001" is fine.
  const std::string_view bad[] = {
      "",           "1",        "1.2",     "1.2.3.4",   "v1.2.3",
      "01.2.3",     "1.02.3",   "1.2.03",  "1.2.3-",    "1.2.3+",
      "1.2.3-a..b", "1.2.3-01", "1.2.3-ä", "1.2.3+a_b", " 1.2.3",
      "1.2.3 ",     "1.2.-3",   "a.b.c",   "1.2.3+a+b", "18446744073709551616.0.0",
      "1..3",
  };
  for (auto text : bad) {
    SCOPED_TRACE(text);
    auto v = Version::parse(text);
    // Must be fatal, because error() is read next.
    ASSERT_FALSE(v.has_value());
    EXPECT_FALSE(v.error().message().empty());
  }
}

// Each row is strictly ascending; every pair across the row is checked both ways.
TEST(Version, OrdersAsSemverWithBuildMetadataLast) {
  // The 23-digit identifier exceeds 64 bits, so numeric identifiers cannot be compared by
  // converting them to a 64-bit integer.
  const std::vector<std::vector<std::string_view>> ascending = {
      // SemVer 2.0.0 item 11 example.
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"0.1.0", "0.1.0+2", "0.1.1"},
      {"0.1.0", "0.2.0-beta.1", "0.2.0"},
      {"1.0.0+5", "1.0.0+10"},
      // Leading zeros: equal value, fewer zeros lower; numeric below alphanumeric.
      {"1.0.0+1", "1.0.0+01", "1.0.0+001", "1.0.0+2", "1.0.0+a", "1.0.0+a.0", "1.0.0+b"},
      {"1.0.0-rc.1", "1.0.0", "1.0.0+0"},
      {"1.9.9", "1.10.0", "2.0.0", "10.0.0"},
      {"1.0.0-9", "1.0.0-10", "1.0.0-99999999999999999999999", "1.0.0-A", "1.0.0-a"},
  };
  for (const auto& row : ascending) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      const Version a = parsed(row[i]);
      EXPECT_EQ(a <=> a, std::strong_ordering::equal) << row[i];
      // Covers non-neighbours too: a row of eight gives 28 pairs.
      for (std::size_t j = i + 1; j < row.size(); ++j) {
        const Version b = parsed(row[j]);
        EXPECT_EQ(a <=> b, std::strong_ordering::less) << row[i] << " < " << row[j];
        EXPECT_EQ(b <=> a, std::strong_ordering::greater) << row[j] << " > " << row[i];
      }
    }
  }
}

}  // namespace
}  // namespace tarvix::base
