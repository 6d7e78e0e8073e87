// Verify against signatures made by the real minisign tool with throwaway keys.
#include <gtest/gtest.h>

#include <sstream>

#include "base/base64.hpp"
#include "base/minisign.hpp"
#include "update/internal.hpp"
#include "update/update.hpp"
#include "update_support.hpp"

namespace tarvix::update {
namespace {

using test::base64_of;

// Signs one shared package with the minisign keys made for the suite, then alters signature, key,
// version, package or hash and compares the outcome with the expected message. The fixture makes
// the keys and package once, `sign` produces .minisig text, and `offer` wraps that text as an
// update announcement. Results become plain strings, where an empty one means success, so a table
// row can hold either outcome. The later tests hash the package in pieces and check signatures
// against that hash, first in the minisign layer alone and then through a `SignatureCheck` made
// from an offer.
constexpr std::string_view k_mismatch_020_1 =
    "The update was signed for version 0.2.0+1 but the update endpoint announced version 0.2.0. "
    "The endpoint response may have been tampered with to force installing a different release.";
constexpr std::string_view k_missing =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";
constexpr std::string_view k_failed = "The signature verification failed";

// The four lines of a .minisig file.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline yields no extra empty element: "a\nb\n" gives two lines, and `join_lines`
  // turns them back into the same text.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Puts a newline after each line, the last included, so a .minisig file that was split and not
// edited comes back byte for byte.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Decodes Base64 line `index`, lets `edit` change the bytes, encodes it again.
std::string edit_line(const std::string& minisig, std::size_t index,
                      const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  auto lines = lines_of(minisig);
  auto bytes = *base::decode_base64(lines.at(index));
  edit(bytes);
  lines[index] = base::encode_base64(bytes);
  return join_lines(lines);
}

// Keys and package are static and shared by the tests of this suite, so a test that needs other
// bytes must change a copy, as the tests below do with `tampered`.
class Verify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new test::TempDir();
    s_key = test::make_minisign_key(s_dir->path(), "a");
    s_other_key = test::make_minisign_key(s_dir->path(), "b");
    // An array rather than a pointer, because the text holds a zero byte: building a string from a
    // plain pointer would stop there and drop " end".
    static constexpr char k_head[] = "\x1f\x8b package bytes \xff\x00 end";
    // `sizeof` counts the literal's terminating zero, hence the minus one.
    s_package = std::string(k_head, sizeof k_head - 1);
    // The cast keeps the low eight bits, so i = 37 gives 259, stored as 3. As 7 is odd, the
    // pattern runs through all 256 byte values before it repeats.
    for (int i = 0; i < 5000; ++i) s_package += static_cast<char>(i * 7);
    s_package_file = s_dir->path() / "Tarvix.tar.gz";
    // The tool signs a file while the verifier gets bytes from memory, so both must hold the same
    // content.
    test::write_file(s_package_file, s_package);
  }
  static void TearDownTestSuite() { delete s_dir; }

  // Signs the package with `key` and returns the .minisig text.
  static std::string sign(std::string_view comment, bool legacy = false,
                          const test::MinisignKey* key = nullptr) {
    // A null `key` means `s_key`, the key whose public half `offer` announces. Passing
    // `s_other_key` therefore gives a signature that does not belong to the offer.
    return test::sign_file(key ? *key : s_key, s_package_file, comment, legacy);
  }

  // Takes plain .minisig text and encodes it to Base64 here. Text that is already encoded would be
  // encoded twice, so tests of the encoding overwrite the field afterwards.
  static Offer offer(std::string version, std::string signature_text, SignedVersion required) {
    return Offer{.running_version = "0.1.0",
                 .version = std::move(version),
                 .notes = {},
                 .pub_date = {},
                 .download_url = *base::Url::parse("https://d.example/p"),
                 .signature = base64_of(signature_text),
                 .target = "linux-x86_64",
                 .manifest = {},
                 .bundle_path = "/opt/Tarvix",
                 .request = {},
                 .pubkey = s_key.pubkey_base64(),
                 .signed_version = required};
  }

  // Gives "" on success and the error message otherwise, which lets one string comparison check
  // both whether verification failed and why.
  static std::string result_of(const Offer& o, std::string_view package) {
    const auto r =
        verify(o, {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()});
    return r ? "" : r.error().message();
  }

  static inline test::TempDir* s_dir = nullptr;
  static inline test::MinisignKey s_key, s_other_key;
  static inline std::string s_package;
  static inline std::filesystem::path s_package_file;
};

TEST_F(Verify, SignaturesFromMinisign) {
  // `optional` only tolerates a signature that names no version. One that names a different
  // version fails all the same, as the build metadata and pre-release rows show.
  const auto opt = SignedVersion::optional;
  const auto req = SignedVersion::required;
  const std::string full = "timestamp:1700000000\tfile:Tarvix.tar.gz\tversion:v0.2.0";
  const std::string prehashed = sign(full);
  const std::string legacy = sign(full, true);
  const std::string no_version = sign("timestamp:1700000000\tfile:Tarvix.tar.gz");
  struct Case {
    const char* name;
    std::string signature;  // .minisig text
    std::string version;    // offered
    SignedVersion required;
    std::string expected;  // "" for success
  };
  const Case cases[] = {
      {"prehashed, v-prefixed version", prehashed, "0.2.0", req, ""},
      {"legacy Ed over raw bytes", legacy, "0.2.0", req, ""},
      {"no version field, not required", no_version, "0.2.0", opt, ""},
      {"no version field, required", no_version, "0.2.0", req, std::string(k_missing)},
      {"version field is a prefix only", sign("versions:0.3.0"), "0.2.0", req,
       std::string(k_missing)},
      {"build metadata differs", sign("version:0.2.0+1"), "0.2.0", opt,
       std::string(k_mismatch_020_1)},
      {"pre-release differs", sign("file:x\tversion:vv0.2.0-rc.1"), "0.2.0", opt,
       "The update was signed for version vv0.2.0-rc.1 but the update endpoint announced version "
       "0.2.0. The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"first of two version fields counts", sign("version:0.2.0\tversion:0.3.0"), "0.2.0", req,
       ""},
      {"second version field ignored", sign("version:0.2.0\tversion:0.3.0"), "0.3.0", req,
       "The update was signed for version 0.2.0 but the update endpoint announced version 0.3.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"non-semver text equal byte for byte", sign("version:nightly-7"), "nightly-7", req, ""},
      {"non-semver text, v kept", sign("version:v2"), "2", req,
       "The update was signed for version v2 but the update endpoint announced version 2. The "
       "endpoint response may have been tampered with to force installing a different "
       "release."},
      {"another key", sign(full, false, &s_other_key), "0.2.0", opt,
       "The signature was created with a different key than the one provided"},
      {"flipped signature byte", edit_line(prehashed, 1, [](auto& b) { b[40] ^= 1; }), "0.2.0", opt,
       std::string(k_failed)},
      {"flipped legacy signature byte", edit_line(legacy, 1, [](auto& b) { b[73] ^= 0x80; }),
       "0.2.0", opt, std::string(k_failed)},
      {"legacy tag on a prehashed signature", edit_line(prehashed, 1, [](auto& b) { b[1] = 'd'; }),
       "0.2.0", opt, std::string(k_failed)},
      {"flipped global signature byte", edit_line(prehashed, 3, [](auto& b) { b[0] ^= 1; }),
       "0.2.0", opt, std::string(k_failed)},
      {"edited trusted comment",
       [&] {
         auto lines = lines_of(prehashed);
         // The offer in this row also says 0.2.1, so the version comparison would succeed. Only
         // the global signature, which covers the trusted comment, can reject the edit.
         lines[2].back() = '1';  // version:v0.2.1
         return join_lines(lines);
       }(),
       "0.2.1", opt, std::string(k_failed)},
      {"unknown algorithm tag", edit_line(prehashed, 1, [](auto& b) { b[1] = 'X'; }), "0.2.0", opt,
       "This signature algorithm is not supported by this implementation"},
      {"no trusted comment line",
       [&] {
         auto lines = lines_of(prehashed);
         // "trusted comment: " is 17 characters long, so the rest of the line is kept and only the
         // space inside the prefix becomes a hyphen.
         lines[2] = "trusted-comment: " + lines[2].substr(17);
         return join_lines(lines);
       }(),
       "0.2.0", opt, "Invalid encoding in minisign data"},
      {"not a minisign file", "hello\n", "0.2.0", opt, "Invalid encoding in minisign data"},
      {"short signature line", edit_line(prehashed, 1, [](auto& b) { b.pop_back(); }), "0.2.0", opt,
       "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(result_of(offer(c.version, c.signature, c.required), s_package), c.expected);
  }
}

TEST_F(Verify, FlippedPackageByteFailsBothForms) {
  std::string tampered = s_package;
  // Flips one bit and keeps the length, so this covers changed content; the shortened package
  // below covers changed length.
  tampered[1000] ^= 1;
  for (bool legacy : {false, true}) {
    const auto o = offer("0.2.0", sign("version:0.2.0", legacy), SignedVersion::required);
    // The untouched package must pass first, otherwise the two failures below could come from a
    // bad signature instead of the changed package.
    EXPECT_EQ(result_of(o, s_package), "");
    EXPECT_EQ(result_of(o, tampered), k_failed) << legacy;
    EXPECT_EQ(result_of(o, s_package.substr(0, s_package.size() - 1)), k_failed) << legacy;
  }
}

TEST_F(Verify, Base64AndUtf8OfKeyAndSignature) {
  const std::string good = base64_of(sign("version:0.2.0"));
  // Non-canonical forms of valid text: the last character's unused bits set,
  // padding removed, a line break added.
  std::string trailing_bits = good;
  // The edits below need padding, for only then does the last character carry unused bits.
  // Changing the signed comment changes the length of the text and could remove the padding, which
  // stops the test here.
  ASSERT_EQ(trailing_bits.back(), '=');
  const std::size_t last = trailing_bits.find_last_not_of('=');
  // Canonical text has these unused bits at zero, so adding one stays within the alphabet and
  // decodes to the same bytes: 'g' (32) becomes 'h' (33). A lenient decoder would accept it.
  trailing_bits[last] = static_cast<char>(trailing_bits[last] + 1);
  // Cut from `good`, not from `trailing_bits`, so that the missing padding is the only defect.
  std::string unpadded = good.substr(0, last + 1);
  const std::string not_utf8 = base64_of("untrusted comment: \xff\xfe\nRW\n");

  struct Case {
    const char* name;
    std::string pubkey, signature;
    std::string expected_prefix;
  };
  const std::string key = s_key.pubkey_base64();
  const Case cases[] = {
      {"canonical", key, good, ""},
      {"signature with trailing bits", key, trailing_bits, "Invalid Base64 text: "},
      {"signature without padding", key, unpadded, "Invalid Base64 text: "},
      {"signature with a line break", key, good + "\n", "Invalid Base64 text: "},
      {"key in URL-safe alphabet",
       [&] {
         std::string k = key;
         for (auto& ch : k) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
         // Keys are generated for each run and may contain neither '+' nor '/'. The swap would
         // then change nothing, so a '-' is appended to make sure the key holds a character
         // outside the standard alphabet.
         return k == key ? k + "-" : k;
       }(),
       good, "Invalid Base64 text: "},
      {"signature not UTF-8", key, not_utf8,
       "The signature " + not_utf8 +
           " could not be decoded, please check if it is a valid base64 string. The signature "
           "must be the contents of the .minisig file made by the packaging tool, given as a "
           "string."},
      {"key not UTF-8", not_utf8, good, "The signature " + not_utf8 + " could not be decoded"},
      {"key is a signature file", good, good, "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty signature is a placeholder: `offer` would encode its argument again, and these
    // rows need their exact text to reach the verifier.
    Offer o = offer("0.2.0", "", SignedVersion::required);
    o.pubkey = c.pubkey;
    o.signature = c.signature;
    const std::string got = result_of(o, s_package);
    // Any string starts with an empty prefix, so success needs an exact comparison or a row
    // expecting it could not fail.
    if (c.expected_prefix.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.starts_with(c.expected_prefix)) << got;
    }
  }
}

// The span refers to the caller's characters without owning them, so `text` must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    // Indexing the literal gives a single character: 0xba has the high half 11 and the low half
    // 10, which appends 'b' and then 'a'.
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

// BLAKE2b-512 of `text`, given to the hasher in pieces of `piece` bytes.
base::minisign::Hash hash_in_pieces(std::string_view text, std::size_t piece) {
  auto hasher = base::minisign::Hasher::create();
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns a hash.
  EXPECT_TRUE(hasher.has_value());
  // `piece` must not be zero, or `at` would stay put and the loop would not end. `substr` shortens
  // the last piece: 100000 bytes in pieces of 16384 make six full ones and one of 1696.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    hasher->update(bytes_of(text.substr(at, piece)));
  }
  return hasher->finish();
}

TEST(Hasher, Blake2b512InAnyPieces) {
  // RFC 7693, Appendix A: BLAKE2b-512("abc").
  EXPECT_EQ(hex_of(hash_in_pieces("abc", 3)),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_EQ(hash_in_pieces("abc", 1), hash_in_pieces("abc", 3));
  std::string long_text;
  for (int i = 0; i < 100000; ++i) long_text += static_cast<char>(i * 31);
  const auto whole = hash_in_pieces(long_text, long_text.size());
  // BLAKE2b works on blocks of 128 bytes, so 127, 128 and 129 end a piece just before, on and just
  // after a block boundary, where buffering mistakes would show.
  for (const std::size_t piece : {1, 127, 128, 129, 16384}) {
    EXPECT_EQ(hash_in_pieces(long_text, piece), whole) << piece;
  }
  // Guards against a hasher that gives the same result whatever its input, which the equalities
  // above would not notice.
  EXPECT_NE(hash_in_pieces(long_text.substr(1), 4096), whole);
}

TEST_F(Verify, PrehashedSignatureAgainstAHash) {
  namespace minisign = base::minisign;
  // This layer reads the key file's own text, whereas an offer carries the Base64 of it.
  const auto key = minisign::read_public_key(test::read_file(s_key.public_file));
  ASSERT_TRUE(key.has_value());
  const auto read = [](const std::string& text) {
    const auto sig = minisign::read_signature(text);
    EXPECT_TRUE(sig.has_value());
    return *sig;
  };
  const auto prehashed = read(sign("version:0.2.0"));
  const auto legacy = read(sign("version:0.2.0", true));
  const auto other_key = read(sign("version:0.2.0", false, &s_other_key));
  std::string tampered = s_package;
  tampered[0] ^= 1;
  const auto hash = hash_in_pieces(s_package, 1000);
  struct Case {
    const char* name;
    minisign::Signature signature;
    minisign::Hash hash;
    std::string_view expected;
  };
  const Case cases[] = {
      {"the package's hash", prehashed, hash, ""},
      {"another package's hash", prehashed, hash_in_pieces(tampered, 1000), k_failed},
      {"a legacy signature signs bytes, not a hash", legacy, hash, k_failed},
      {"another key", other_key, hash,
       "The signature was created with a different key than the one provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No version is passed at this level; the comparison with the announced version belongs to
    // `verify` in the update layer.
    const auto verified = minisign::verify_prehashed(*key, c.signature, c.hash);
    EXPECT_EQ(verified ? "" : verified.error().message(), c.expected);
  }
}

TEST_F(Verify, WithTheHashTakenOnTheWayIn) {
  const auto prehashed = offer("0.2.0", sign("version:0.2.0"), SignedVersion::required);
  const auto legacy = offer("0.2.0", sign("version:0.2.0", true), SignedVersion::required);
  // The signature and the hash used with it are good, so the version is the only thing left to
  // fail.
  const auto mismatch = offer("0.3.0", sign("version:0.2.0"), SignedVersion::required);
  Offer undecodable = prehashed;
  undecodable.pubkey = "not Base64!";
  const auto hash = hash_in_pieces(s_package, 4096);
  const auto wrong_hash = hash_in_pieces("something else", 4096);
  // An empty span stands for a download whose bytes were not kept. A prehashed signature can still
  // succeed with it, a legacy one cannot.
  const std::span<const std::uint8_t> none;
  struct Case {
    const char* name;
    // A reference, like `hash` below, so the offers and hashes declared above must stay alive as
    // long as the table.
    const Offer& offer;
    bool hashable;  // what the download decides before the transfer
    std::span<const std::uint8_t> package;
    const base::minisign::Hash& hash;
    std::string expected_prefix;  // "" for success
  };
  const Case cases[] = {
      // A prehashed signature is checked against the hash alone...
      {"prehashed, bytes not held", prehashed, true, none, hash, ""},
      {"prehashed, wrong hash", prehashed, true, bytes_of(s_package), wrong_hash,
       std::string(k_failed)},
      // ...a legacy one over the bytes, whatever the hash.
      {"legacy, over the bytes", legacy, false, bytes_of(s_package), wrong_hash, ""},
      {"legacy, bytes not held", legacy, false, none, hash, std::string(k_failed)},
      {"signed version still checked", mismatch, true, none, hash,
       "The update was signed for version 0.2.0 but the update endpoint announced version 0.3.0."},
      {"key does not decode", undecodable, false, bytes_of(s_package), hash,
       "Invalid Base64 text: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns no error itself: for the key that does not decode, the check reports that it is not
    // prehashed, and the Base64 message appears only when `verify` is called.
    const SignatureCheck check = signature_check_of(c.offer);
    EXPECT_EQ(signs_prehashed(check), c.hashable);
    // Gets both the bytes and the hash, and the kind of signature decides which one counts. The
    // rows with `wrong_hash` prove it: the prehashed one fails despite good bytes, the legacy one
    // passes despite the bad hash.
    const auto verified = verify(check, c.package, c.hash);
    const std::string got = verified ? "" : verified.error().message();
    if (c.expected_prefix.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.starts_with(c.expected_prefix)) << got;
    }
  }
}

}  // namespace
}  // namespace tarvix::update
