// Semantic Versioning 2.0.0 (https://semver.org/spec/v2.0.0.html):
//   version    = major "." minor "." patch ["-" pre-release] ["+" build]
//   identifier = 1*( ALPHA / DIGIT / "-" ), dot-separated
// Numeric parts and numeric pre-release identifiers have no leading zeros;
// build identifiers may have them.
#include "base/semver.hpp"

#include <algorithm>
#include <limits>

namespace tarvix::base {

namespace {

// A plain range test, unlike std::isdigit, ignores the locale and takes negative chars.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Empty text needs its own test, since all_of is true for an empty range.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// `what` only names the part in error messages. The checks run in order, so the loop below sees
// nothing but digits.
Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
  if (text.empty()) return fail("unexpected end of input while parsing " + std::string(what));
  if (!all_digits(text)) {
    return fail("unexpected character in " + std::string(what) + " number: \"" + std::string(text) +
                "\"");
  }
  // A lone "0" passes, "01" does not.
  if (text.size() > 1 && text[0] == '0') {
    return fail("invalid leading zero in " + std::string(what) + " version number");
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a next digit 5 still fits (2^64 - 1 ends in 5), while 6 lowers the bound
    // to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail("value of " + std::string(what) + " version number exceeds 2^64 - 1");
    }
    value = value * 10 + digit;
  }
  return value;
}

enum class Section { pre_release, build };

// Splits at the dots, so "rc.1" gives "rc" and "1". Success yields at least one identifier, which
// lets an empty list in Version mean that the part is absent.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, Section section) {
  const char* what = section == Section::pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Covers empty text, "a..b" and a trailing dot: after "a." start equals the text's size, where
    // find and substr are still valid.
    if (id.empty()) return fail(std::string("empty identifier segment in ") + what);
    for (char c : id) {
      if (!is_identifier_char(c)) {
        return fail(std::string("unexpected character '") + c + "' in " + what + " identifier");
      }
    }
    // Refuses "01" but not "0" or "01a"; in build metadata "01" passes.
    if (section == Section::pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return fail("invalid leading zero in pre-release identifier");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Compares two all-digit texts by value; texts of any length work.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const std::size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  const std::string_view sa = strip(a);
  const std::string_view sb = strip(b);
  // Without leading zeros the longer number is the larger ("10" above "9"), and equal lengths
  // compare as text. Zero strips to nothing, so "0" and "00" are equal. No conversion takes place,
  // hence no overflow.
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  return sa.compare(sb) <=> 0;
}

// Case counts: capitals rank below small letters, so "RC" comes before "alpha".
std::strong_ordering compare_ascii(std::string_view a, std::string_view b) {
  return a.compare(b) <=> 0;
}

// How numeric identifiers equal in value rank: pre-release identifiers have
// no leading zeros, build metadata may, and there fewer leading zeros rank lower.
enum class LeadingZeros { impossible, rank_lower_when_fewer };

// SemVer 2.0.0 item 11.4, used for build metadata too: identifiers in turn,
// numeric below alphanumeric, the longer list higher when all shared
// identifiers are equal.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b,
                                         LeadingZeros leading_zeros) {
  const std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const bool na = all_digits(a[i]);
    const bool nb = all_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (na && nb) {
      order = compare_numeric(a[i], b[i]);
      // "1" and "01" have the same value, so length decides and "1" ranks lower; only identical
      // texts stay equal.
      if (order == 0 && leading_zeros == LeadingZeros::rank_lower_when_fewer)
        order = a[i].size() <=> b[i].size();
    } else if (na != nb) {
      order = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = compare_ascii(a[i], b[i]);
    }
    if (order != 0) return order;
  }
  // Reached when the shared identifiers tie: "alpha" ranks below "alpha.1".
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += '.';
    out += ids[i];
  }
  return out;
}

}  // namespace

// Cuts the optional parts off the end first, leaving only the dotted numbers in `core`.
Result<Version> Version::parse(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  Version v;

  // Split off build metadata first: "+" may not appear elsewhere.
  std::string_view core = text;
  // Has to come before the search for "-", which build metadata may contain, as in "1.0.0+a-b". A
  // second "+" stays in the build text and is refused there.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = TRY(parse_identifiers(core.substr(plus + 1), Section::build));
    core = core.substr(0, plus);
  }
  // The first "-" starts the pre-release; later ones belong to its identifiers, so "1.0.0-a-b"
  // yields "a-b".
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = TRY(parse_identifiers(core.substr(dash + 1), Section::pre_release));
    core = core.substr(0, dash);
  }

  const std::size_t dot1 = core.find('.');
  if (dot1 == std::string_view::npos) {
    // The version fails either way, but a malformed major number is reported ahead of the missing
    // minor.
    v.major = TRY(parse_number(core, "major"));
    return fail("unexpected end of input while parsing minor version number");
  }
  const std::size_t dot2 = core.find('.', dot1 + 1);
  v.major = TRY(parse_number(core.substr(0, dot1), "major"));
  if (dot2 == std::string_view::npos) {
    v.minor = TRY(parse_number(core.substr(dot1 + 1), "minor"));
    return fail("unexpected end of input while parsing patch version number");
  }
  v.minor = TRY(parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor"));
  v.patch = TRY(parse_number(core.substr(dot2 + 1), "patch"));
  return v;
}

// For a parsed version this gives back the accepted text exactly, since parse refuses leading
// zeros in numbers and keeps identifiers as written.
std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre_release.empty()) out += '-' + join(pre_release);
  if (!build.empty()) out += '+' + join(build);
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto o = a.major <=> b.major; o != 0) return o;
  if (auto o = a.minor <=> b.minor; o != 0) return o;
  if (auto o = a.patch <=> b.patch; o != 0) return o;
  // A version without pre-release ranks above the same version with one.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto o = compare_identifiers(a.pre_release, b.pre_release, LeadingZeros::impossible); o != 0)
    return o;
  // SemVer gives build metadata no precedence; here it breaks the remaining ties, so 1.0.0 <
  // 1.0.0+1 < 1.0.0+01.
  return compare_identifiers(a.build, b.build, LeadingZeros::rank_lower_when_fewer);
}

}  // namespace tarvix::base
