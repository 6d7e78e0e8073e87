// tarvix-release, the maker's command-line check of a release, run as a
// program: what it prints, where, and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "update/update.hpp"
#include "update_support.hpp"

namespace tarvix::test {
namespace {

namespace fs = std::filesystem;

// The paths come from macros set by the build, so the tests run the programs that belong to the
// same build and not ones found on the search path.
const std::string k_tool = TARVIX_RELEASE_TOOL;
// The same tool built with the end-to-end build's update key, whose secret
// half is kept with that build.
const std::string k_test_tool = TARVIX_RELEASE_TOOL_TEST;
// Passed to --secret-key in the same way as the secret_file of a generated key. Packages signed
// with it are accepted by k_test_tool and refused by k_tool, which carries a different public key.
const std::string k_test_secret_key = TARVIX_TEST_UPDATE_KEY;

TEST(ReleaseTool, Check) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::string> extra;
    int status;
    std::string out;  // a part of stdout
    std::string err;  // all of stderr
  };
  const std::string newer =
      R"({"version":"v0.2.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",
      "platforms":{"linux-x86_64":{"url":"https://download.tarvix.com/t.tar.gz","signature":"c2ln"}}})";
  // Finding no update is a normal result with status 0; status 1 is kept for a manifest that
  // cannot be used. The "v" of v0.2.0 is dropped in the output, and in the comparison too, so a
  // running 0.2.0 counts as equal. The last row's text gives the order in which platform keys are
  // tried: the one with the -app suffix first, then the plain one.
  const Case cases[] = {
      {"an update",
       newer,
       {},
       0,
       "\"version\": \"0.2.0\",\n  \"notes\": \"Fixes\",\n  \"pub_date\": "
       "\"2026-12-01T10:00:00Z\",\n  \"url\": \"https://download.tarvix.com/t.tar.gz\",\n"
       "  \"signature\": \"c2ln\",\n  \"target\": \"linux-x86_64\"",
       ""},
      {"not newer than the running version",
       newer,
       {"--running-version", "0.2.0"},
       0,
       "no update\n",
       ""},
      {"a malformed manifest",
       R"({"name":"0.2.0","version":"0.2.0"})",
       {},
       1,
       "",
       "duplicate field `version`\n"},
      {"no target",
       R"({"version":"0.2.0","platforms":{}})",
       {},
       1,
       "",
       "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found "
       "in the response `platforms` object\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.path() / "latest.json", c.manifest);
    std::vector<std::string> argv = {k_tool, "check", dir.path() / "latest.json"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    Output ran = run_capture(argv);
    EXPECT_EQ(ran.status, c.status);
    // An empty string is found in any text, so the rows with an empty out put no demand on stdout.
    // The comparison of stderr is exact in all rows.
    EXPECT_NE(ran.out.find(c.out), std::string::npos) << ran.out;
    EXPECT_EQ(ran.err, c.err);
  }
}

// Manifests the shell refuses, the tool refuses with the same words, and it
// never aborts: the size bound, nesting, names given twice, bytes that are
// not UTF-8, wrong types, wrong file kinds.
TEST(ReleaseTool, RefusesWhatTheShellRefusesInItsWords) {
  TempDir dir;
  const std::string valid = R"({"version":"0.2.0","url":"https://x.test/p","signature":"c2ln"})";
  // Blanks after the closing brace are valid JSON, so the size is the one thing that changes. The
  // size asked for must not be below valid.size(), or the unsigned subtraction would wrap around.
  const auto padded = [&](std::size_t size) {
    return valid + std::string(size - valid.size(), ' ');
  };
  // The brackets balance, so the text is well formed and its depth is the sole ground for refusal.
  // A reader that recursed without a limit could run out of stack here.
  const std::string deep =
      R"({"version":"0.2.0","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    std::string manifest;
    std::string err;    // all of stderr; empty: accepted
    bool shell_reader;  // the shell's reader gives the same text
  };
  const std::string too_large = ": larger than 1 MiB, the most a release manifest may be\n";
  // The bound includes its limit: 1048576 bytes pass and 1048577 do not. That second row is
  // compared with the tool alone, because its message starts with the file's path and the shell's
  // reader is handed just the bytes. In the UTF-8 row the column is the position of the bad byte:
  // 28 characters, up to and including the opening quote of the notes, come before it.
  const Case cases[] = {
      {"exactly 1 MiB", padded(1 << 20), "", true},
      {"one byte more than 1 MiB", padded((1 << 20) + 1), "MANIFEST" + too_large, false},
      {"nested 100,000 deep", deep,
       "error decoding response body: JSON nested deeper than 64 levels\n", true},
      {"a name given twice, nested",
       R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x.test/a",)"
       R"("url":"https://x.test/b","signature":"c2ln"}}})",
       "duplicate field `url`\n", true},
      {"notes that are not UTF-8", "{\"version\":\"0.2.0\",\"notes\":\"\xff\"}",
       "error decoding response body: [json.exception.parse_error.101] parse error at line 1, "
       "column 29: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
       "last read: '\"\xff'\n",
       true},
      {"a null version", R"({"version":null})",
       "invalid type for `version`: expected a string, found null\n", true},
      {"not an object", "[]",
       "invalid type: expected the release manifest to be an object, found array\n", true},
      {"a date that is not one", R"({"version":"0.2.0","pub_date":"yesterday"})",
       "invalid value for `pub_date`: input contains invalid characters\n", true},
      {"empty", "",
       "error decoding response body: [json.exception.parse_error.101] parse error at line 1, "
       "column 1: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal\n",
       true},
  };
  const fs::path file = dir.path() / "latest.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.manifest);
    // The rows are written with a placeholder for the path, and the anchor limits the replacement
    // to the start of the message.
    const std::string err = std::regex_replace(c.err, std::regex("^MANIFEST"), file.string());
    // With 0.3.0 running, the 0.2.0 of the valid manifest is no update, so the accepted row ends
    // with status 0 and an empty stderr.
    Output ran = run_capture({k_tool, "check", file, "--running-version", "0.3.0"});
    EXPECT_EQ(ran.status, err.empty() ? 0 : 1);
    EXPECT_EQ(ran.err, err);
    if (c.shell_reader) {
      // TRY returns from the enclosing function on an error, so the two steps sit in a lambda of
      // their own whose return type can carry that error. Used directly in the test body it would
      // have nowhere to return it.
      const auto shell = [&]() -> Result<void> {
        auto json = TRY(update::decode_json_body(c.manifest));
        TRY(update::read_manifest(json));
        return {};
      }();
      EXPECT_EQ(shell ? "" : shell.error().message() + "\n", err) << "the shell's reader";
    }
  }

  const Output folder = run_capture({k_tool, "check", dir.path()});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, dir.path().string() + ": is a directory, not a regular file\n");
}

TEST(ReleaseTool, Verify) {
  TempDir dir;
  MinisignKey key = make_minisign_key(dir.path(), "maker");
  MinisignKey other = make_minisign_key(dir.path(), "other");
  const auto package = dir.path() / "tarvix.tar.gz";
  write_file(package, "the package bytes");
  // The third argument is the trusted comment, which the signature covers. Its TAB-separated
  // version field is what --version is compared with, so the version is vouched for by the key and
  // not by the file name.
  sign_file(key, package, "timestamp:1\tfile:tarvix.tar.gz\tversion:0.2.0");
  const auto signature = package.string() + ".minisig";
  const std::string pub_b64 = key.pubkey_base64();
  const std::string sig_b64 = base64_of(read_file(signature));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // The rows mix the two ways to hand over key and signature, as files or as Base64 of the whole
  // file. A version mismatch is reported though the signature itself is good. Leaving out
  // --version is a mistake in the call and gives status 2, apart from the 1 of a failed check; for
  // that row the text on stderr is not compared.
  const Case cases[] = {
      {"files",
       {"--pubkey-file", key.public_file, "--signature-file", signature, "--version", "0.2.0"},
       0,
       "verified\n",
       ""},
      {"Base64 texts, required version, v prefix",
       {"--pubkey", pub_b64, "--signature", sig_b64, "--version", "v0.2.0",
        "--require-signed-version"},
       0,
       "verified\n",
       ""},
      {"another key",
       {"--pubkey-file", other.public_file, "--signature", sig_b64, "--version", "0.2.0"},
       1,
       "",
       "The signature was created with a different key than the one provided\n"},
      {"another version",
       {"--pubkey", pub_b64, "--signature", sig_b64, "--version", "0.3.0"},
       1,
       "",
       "The update was signed for version 0.2.0 but the update endpoint announced version 0.3.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release.\n"},
      {"no version given", {"--pubkey", pub_b64, "--signature", sig_b64}, 2, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {k_tool, "verify"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(package);
    Output ran = run_capture(argv);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.out, c.out);
    if (c.status != 2) {
      EXPECT_EQ(ran.err, c.err);
    }
  }
}

// Both signature kinds over a package larger than one read, intact and with
// one byte changed: the prehashed one is checked against the package streamed
// through BLAKE2b-512, the legacy one against the bytes read whole.
TEST(ReleaseTool, VerifyReadsThePackage) {
  TempDir dir;
  MinisignKey key = make_minisign_key(dir.path(), "maker");
  // Three bytes more than 1 MiB leave a short remainder after the last full block. The fixed seed
  // makes the content the same on each run.
  std::string bytes((1 << 20) + 3, '\0');
  std::mt19937 random(7);
  for (char& b : bytes) b = static_cast<char>(random());
  const auto package = dir.path() / "tarvix.tar.gz";
  struct Case {
    const char* name;
    bool legacy;
    bool tampered;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"prehashed", false, false, 0, "verified\n", ""},
      {"prehashed, one byte changed", false, true, 1, "", "The signature verification failed\n"},
      {"legacy", true, false, 0, "verified\n", ""},
      {"legacy, one byte changed", true, true, 1, "", "The signature verification failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The package is written afresh for each row because the row before may have altered it.
    // Signing has to come between this write and the tampering: signed afterwards, the changed
    // bytes would verify.
    write_file(package, bytes);
    sign_file(key, package, "version:0.2.0", c.legacy);
    if (c.tampered) {
      std::string changed = bytes;
      // Flips one bit at index 1048577, which lies in the three bytes past the 1 MiB mark, so a
      // check that skipped the short remainder would miss it. XOR with 1 changes the byte whatever
      // its value.
      changed[changed.size() - 2] ^= 1;
      write_file(package, changed);
    }
    Output ran =
        run_capture({k_tool, "verify", "--pubkey-file", key.public_file, "--signature-file",
                     package.string() + ".minisig", "--version", "0.2.0", package});
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }
}

// Anything but a regular file is refused, before a byte is read, with one line
// on stderr naming the file: a directory or FIFO never ends as a file does, and
// a device such as /dev/zero would be read forever.
TEST(ReleaseTool, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  MinisignKey key = make_minisign_key(dir.path(), "maker");
  const auto package = dir.path() / "tarvix.tar.gz";
  write_file(package, "the package bytes");
  const std::string signature = package.string() + ".minisig";
  sign_file(key, package, "version:0.2.0");
  const std::string fifo = dir.path() / "fifo";
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait without end.
  // The test finishing at all is part of what it shows.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir.path();
  const std::string missing = dir.path() / "missing.tar.gz";

  struct Case {
    const char* name;
    std::string package;
    std::string signature_file;
    std::string named;  // the file the message must name
    std::string reason;
  };
  // In the first five rows the signature file is good and the package path is at fault; the last
  // row turns this round. The named field makes sure that the message blames the right one of the
  // two.
  const Case cases[] = {
      {"a directory", directory, signature, directory, "is a directory, not a regular file"},
      {"a FIFO", fifo, signature, fifo, "is a FIFO, not a regular file"},
      {"/dev/zero", "/dev/zero", signature, "/dev/zero",
       "is a character device, not a regular file"},
      {"/dev/null", "/dev/null", signature, "/dev/null",
       "is a character device, not a regular file"},
      {"a missing file", missing, signature, missing, "No such file or directory"},
      {"a directory as the signature file", package, directory, directory,
       "is a directory, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output ran =
        run_capture({k_tool, "verify", "--pubkey-file", key.public_file, "--signature-file",
                     c.signature_file, "--version", "0.2.0", c.package});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.named + ": " + c.reason + "\n");
  }

  // The check command applies the same rule, with the same words, to its manifest path.
  Output ran = run_capture({k_tool, "check", directory});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, directory + ": is a directory, not a regular file\n");
}

// ---- package and manifest

constexpr std::int64_t k_mtime = 1700000000;

void set_mtime(const fs::path& path, std::int64_t seconds) {
  // The two entries are access time and modification time. AT_SYMLINK_NOFOLLOW makes the call set
  // the time of a link itself; without it the link in the bundle would keep its creation time and
  // its target would be set twice.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a program built as `version` carries in its bytes.
std::string program_of_version(std::string_view version) {
  // The lengths are given because the text holds NUL bytes, at which a C string would end. 25 is
  // "the shell" (9), the NUL (1) and "tarvix-version:" (15). The NUL before "more" ends the
  // version. For 0.2.0 the whole comes to 35 bytes, the size the listing test expects.
  return std::string("the shell\0tarvix-version:", 25) + std::string(version) +
         std::string("\0more", 5);
}

// A small bundle of release 0.2.0 as `cmake --install` lays it out: the two
// programs, the mark, an icon in a folder, a link beside them.
fs::path make_bundle(const fs::path& dir) {
  // The result is a subfolder of dir, so two bundles need two parents. The files get deliberately
  // different modes, 0755, 0750 and 0644, set by chmod so that the umask has no say; a package
  // that flattened modes would show in the listing.
  const fs::path bundle = dir / "bundle";
  fs::create_directories(bundle / "icons");
  write_file(bundle / "tarvix-desktop", "#!/bin/sh\n");
  write_file(bundle / "tarvix-desktop-app", program_of_version("0.2.0"));
  write_file(bundle / "tarvix-bundle", "com.tarvix.desktop 0.2.0\n");
  ::chmod((bundle / "tarvix-bundle").c_str(), 0644);
  write_file(bundle / "icons" / "tarvix-desktop.png", "an icon");
  ::chmod((bundle / "tarvix-desktop").c_str(), 0755);
  ::chmod((bundle / "tarvix-desktop-app").c_str(), 0750);
  ::chmod((bundle / "icons" / "tarvix-desktop.png").c_str(), 0644);
  fs::create_symlink("tarvix-desktop-app", bundle / "shell");
  // The times are set after the last file is created, since adding an entry to a folder renews
  // that folder's modification time. The list has to name everything in the bundle, the link and
  // the top folder included, or the listing would show the current time for what is left out.
  for (const char* name : {"tarvix-desktop", "tarvix-desktop-app", "tarvix-bundle",
                           "icons/tarvix-desktop.png", "shell", "icons", "."}) {
    set_mtime(bundle / name, k_mtime);
  }
  return bundle;
}

// The key this build's packages are named and listed under (os-arch).
std::string platform_of_this_build() { return update::target_keys(update::this_build()).back(); }

// The version goes in without a leading "v". On a build whose last target key is linux-x86_64,
// 0.2.0 gives Tarvix-0.2.0-linux-x86_64.tar.gz. The manifest command checks this name, so tests
// that copy a package must keep it.
std::string package_name(std::string_view version) {
  return "Tarvix-" + std::string(version) + "-" + platform_of_this_build() + ".tar.gz";
}

Output package(const std::string& tool, const fs::path& bundle, std::string_view version,
               const std::string& secret_key, const fs::path& out_dir) {
  return run_capture({tool, "package", bundle, "--version", std::string(version), "--secret-key",
                      secret_key, "--out-dir", out_dir});
}

// The package as tar lists it: one line per entry with mode, owner, time and name.
std::string listing(const fs::path& package) {
  // Numeric owners make the output independent of the user names on the machine, and --full-time
  // shows seconds, which tar's usual listing leaves out.
  Output ran = run_capture({"tar", "--numeric-owner", "--full-time", "-tvzf", package});
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not compile
  // in a function that returns one.
  EXPECT_EQ(ran.status, 0) << ran.err;
  return ran.out;
}

TEST(ReleaseTool, PackageKeepsModesTimesAndOneTopFolderAndSignsTheVersion) {
  TempDir dir;
  const fs::path bundle = make_bundle(dir.path());
  // The trailing slash and the "v" are both given on purpose: the top folder must still be
  // "Tarvix/" and the file name must carry the bare 0.2.0.
  Output ran = package(k_test_tool, bundle.string() + "/", "v0.2.0", k_test_secret_key, dir.path());
  ASSERT_EQ(ran.status, 0) << ran.err;
  const fs::path made = dir.path() / package_name("0.2.0");
  EXPECT_EQ(ran.out, made.string() + "\n" + made.string() + ".minisig\n");

  // Every entry under "Tarvix/", as tar lists it (runs of blanks made one).
  std::set<std::string> entries;
  std::istringstream lines(listing(made));
  for (std::string line; std::getline(lines, line);) {
    // tar pads its columns to line them up, and the width depends on the sizes shown. Collecting
    // the lines in a set also leaves the order of the entries in the archive open.
    entries.insert(std::regex_replace(line, std::regex(" +"), " "));
  }
  const std::string time = " 2023-11-14 22:13:20 ";  // k_mtime in UTC
  // The owner is 0/0 whoever runs the tool, and the link is stored as a link and not as a copy of
  // its target. The sizes follow from make_bundle: 10 for the script, 35 for the stamped program,
  // 25 for the mark with its line break, and 7 for the icon.
  EXPECT_EQ(entries, (std::set<std::string>{
                         "drwxr-xr-x 0/0 0" + time + "Tarvix/",
                         "drwxr-xr-x 0/0 0" + time + "Tarvix/icons/",
                         "-rwxr-xr-x 0/0 10" + time + "Tarvix/tarvix-desktop",
                         "-rwxr-x--- 0/0 35" + time + "Tarvix/tarvix-desktop-app",
                         "-rw-r--r-- 0/0 25" + time + "Tarvix/tarvix-bundle",
                         "lrwxrwxrwx 0/0 0" + time + "Tarvix/shell -> tarvix-desktop-app",
                         "-rw-r--r-- 0/0 7" + time + "Tarvix/icons/tarvix-desktop.png",
                     }));

  // The trusted comment: timestamp, file name and version, TAB-separated.
  std::ifstream signature(made.string() + ".minisig");
  std::string comment;
  // The trusted comment is the third line of a signature file, after the untrusted comment and the
  // signature itself.
  for (int i = 0; i < 3; ++i) std::getline(signature, comment);
  // The dots of the file name are escaped before it becomes part of the pattern; a bare dot would
  // match any character there.
  EXPECT_TRUE(std::regex_match(
      comment, std::regex("trusted comment: timestamp:[0-9]+\tfile:" +
                          std::regex_replace(package_name("0.2.0"), std::regex(R"(\.)"), R"(\.)") +
                          "\tversion:0\\.2\\.0")))
      << comment;
}

// Nothing is left behind when a package cannot be made.
TEST(ReleaseTool, PackageRefusals) {
  TempDir dir;
  // Builds a complete bundle in a folder of its own and applies one change, so that a row has a
  // single reason to be refused. The change runs after the times and modes are set, which does not
  // matter here because no package comes out of it.
  const auto bundle_with = [&](const char* name,
                               const std::function<void(const fs::path&)>& change) {
    const fs::path bundle = make_bundle(dir.path() / name);
    change(bundle);
    return bundle;
  };
  const fs::path bundle = make_bundle(dir.path());
  const fs::path fifo_bundle = bundle_with(
      "with_fifo", [](const fs::path& b) { ASSERT_EQ(::mkfifo((b / "pipe").c_str(), 0600), 0); });
  const fs::path setuid_bundle = bundle_with(
      "with_setuid", [](const fs::path& b) { ::chmod((b / "tarvix-desktop-app").c_str(), 04755); });
  const fs::path unmarked =
      bundle_with("unmarked", [](const fs::path& b) { fs::remove(b / "tarvix-bundle"); });
  // The mark now says 0.3.0 while the program's bytes still carry 0.2.0. The tool has to compare
  // the two and not believe the mark alone.
  const fs::path marked_other = bundle_with("marked_other", [](const fs::path& b) {
    write_file(b / "tarvix-bundle", "com.tarvix.desktop 0.3.0\n");
  });
  const fs::path no_program =
      bundle_with("no_program", [](const fs::path& b) { fs::remove(b / "tarvix-desktop-app"); });
  // A folder with the program's name passes a mere test for existence, so this case needs the tool
  // to look at the kind of file. It gets the same text as a missing program.
  const fs::path program_folder = bundle_with("program_folder", [](const fs::path& b) {
    fs::remove(b / "tarvix-desktop-app");
    fs::create_directory(b / "tarvix-desktop-app");
  });
  const fs::path no_launcher =
      bundle_with("no_launcher", [](const fs::path& b) { fs::remove(b / "tarvix-desktop"); });
  const fs::path unstamped = bundle_with(
      "unstamped", [](const fs::path& b) { write_file(b / "tarvix-desktop-app", "the shell"); });
  MinisignKey other = make_minisign_key(dir.path(), "other");
  struct Case {
    const char* name;
    std::string tool;
    fs::path bundle;
    std::string secret_key;
    std::string version;  // --version; empty: not given
    std::string err;
  };
  // One text serves two rows: the test build given a foreign key, and the release build given the
  // test key. What counts is whether the signing key matches the public key inside the tool that
  // runs.
  const std::string other_key =
      package_name("0.2.0") +
      " not made: the package was signed with a key other than the one this build trusts "
      "(TARVIX_UPDATE_PUBKEY): configure the build with -DTARVIX_UPDATE_PUBKEY=\"$(base64 -w0 "
      "KEY.pub)\" for the key's public half KEY.pub\n";
  // The rows with an empty version leave --version out, so the bundle's own version applies and
  // the refusal must come from somewhere else. Where a file inside the bundle is at fault the
  // message names that file; where something is missing it names the bundle folder.
  const Case cases[] = {
      {"signed with a key the build does not carry", k_test_tool, bundle, other.secret_file,
       "0.2.0", other_key},
      {"the release build, signed with the test key", k_tool, bundle, k_test_secret_key, "",
       other_key},
      {"a FIFO in the bundle", k_test_tool, fifo_bundle, k_test_secret_key, "0.2.0",
       (fifo_bundle / "pipe").string() + ": is not a file, folder or symbolic link\n"},
      {"a set-user-ID program", k_test_tool, setuid_bundle, k_test_secret_key, "0.2.0",
       (setuid_bundle / "tarvix-desktop-app").string() + ": is set-user-ID or set-group-ID\n"},
      {"no bundle", k_test_tool, dir.path() / "missing", k_test_secret_key, "0.2.0",
       (dir.path() / "missing").string() + ": No such file or directory\n"},
      {"--version other than the bundle's", k_test_tool, bundle, k_test_secret_key, "0.3.0",
       "--version 0.3.0 is not the bundle's version, 0.2.0: build the release with "
       "-DTARVIX_VERSION=0.3.0\n"},
      {"a folder without the mark (a build folder)", k_test_tool, unmarked, k_test_secret_key, "",
       unmarked.string() +
           ": is not a Tarvix bundle (no tarvix-bundle file, which `cmake --install` writes)\n"},
      {"the mark names another version than the program", k_test_tool, marked_other,
       k_test_secret_key, "",
       (marked_other / "tarvix-desktop-app").string() +
           ": is version 0.2.0, the bundle's tarvix-bundle says 0.3.0\n"},
      {"no tarvix-desktop-app", k_test_tool, no_program, k_test_secret_key, "0.2.0",
       no_program.string() + ": is not a Tarvix bundle (no program tarvix-desktop-app)\n"},
      {"tarvix-desktop-app is a folder", k_test_tool, program_folder, k_test_secret_key, "0.2.0",
       program_folder.string() + ": is not a Tarvix bundle (no program tarvix-desktop-app)\n"},
      {"no launcher", k_test_tool, no_launcher, k_test_secret_key, "0.2.0",
       no_launcher.string() + ": is not a Tarvix bundle (no program tarvix-desktop)\n"},
      {"a program without a version", k_test_tool, unstamped, k_test_secret_key, "0.2.0",
       (unstamped / "tarvix-desktop-app").string() + ": carries no Tarvix version\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share this output folder, and it is checked to be empty after each one, so a
    // leftover package, signature or temporary file is noticed in the row that made it.
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    std::vector<std::string> argv = {c.tool,       "package",   c.bundle, "--secret-key",
                                     c.secret_key, "--out-dir", out};
    if (!c.version.empty()) argv.insert(argv.end(), {"--version", c.version});
    Output ran = run_capture(argv);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
    EXPECT_TRUE(fs::is_empty(out));
  }
}

// The program's version is read in pieces (256 KiB at a time): a stamp that
// lies across two pieces is found whole. The same stamp twice is one version
// (a build with debug information carries it there too); stamps that differ
// are refused rather than the first taken. The bundle's mark names 0.3.0, so
// the line that comes back tells which version was read from the program.
TEST(ReleaseTool, PackageReadsTheProgramsVersionWhereverItLiesAndRefusesTwo) {
  // Must stay equal to the tool's read size, since the offsets below are counted from its
  // multiples. With another size the rows would still pass, but the stamps would no longer lie
  // across two pieces.
  constexpr std::size_t k_piece = 256 * 1024;
  // A stamp for a five-character version takes 21 bytes: 15 for the name, 5 for the version and 1
  // for the NUL that ends it. The offsets in the rows rest on this count.
  const auto stamp = [](std::string_view version) {
    return "tarvix-version:" + std::string(version) + std::string(1, '\0');
  };
  // `size` bytes of 'x' with the stamps at the offsets.
  const auto program = [&](std::vector<std::pair<std::size_t, std::string>> stamps,
                           std::size_t size) {
    std::string bytes(size, 'x');
    for (const auto& [offset, version] : stamps) {
      const auto text = stamp(version);
      // Overwrites as many bytes as the stamp is long, so the size stays as asked, provided the
      // stamp fits between the offset and the end. At 3 * k_piece - 21 it fits exactly, and its
      // NUL is the last byte.
      bytes.replace(offset, text.size(), text);
    }
    return bytes;
  };
  struct Case {
    const char* name;
    std::string program;
    std::string reason;  // after "PATH: "
  };
  const std::string read_020 = "is version 0.2.0, the bundle's tarvix-bundle says 0.3.0";
  const std::string two = "carries more than one Tarvix version";
  // The distance before a piece's end tells where the stamp is split. 7 leaves "tarvix-" in the
  // first piece; 17 leaves the name and "0."; 20 leaves everything but the NUL. In the refused
  // rows it does not help that one stamp matches the mark's 0.3.0. Versions are compared as text,
  // so 0.2.0+1 differs from 0.2.0 although build metadata has no weight in version order, and a
  // stamp without its closing NUL still counts as a second one.
  const Case cases[] = {
      {"in the first piece", program({{100, "0.2.0"}}, 2 * k_piece), read_020},
      {"the stamp's name across two pieces", program({{k_piece - 7, "0.2.0"}}, 2 * k_piece),
       read_020},
      {"its version across two pieces", program({{k_piece - 17, "0.2.0"}}, 2 * k_piece), read_020},
      {"the version's NUL first in the next piece", program({{k_piece - 20, "0.2.0"}}, 2 * k_piece),
       read_020},
      {"at the very end", program({{3 * k_piece - 21, "0.2.0"}}, 3 * k_piece), read_020},
      {"the same stamp twice, pieces apart",
       program({{10, "0.2.0"}, {k_piece - 9, "0.2.0"}, {2 * k_piece + 3, "0.2.0"}}, 3 * k_piece),
       read_020},
      {"two versions in one piece", program({{10, "0.2.0"}, {500, "0.3.0"}}, 2 * k_piece), two},
      {"the second version pieces apart",
       program({{10, "0.2.0"}, {2 * k_piece + 3, "0.3.0"}}, 3 * k_piece), two},
      {"the second version across two pieces",
       program({{10, "0.2.0"}, {k_piece - 9, "0.3.0"}}, 2 * k_piece), two},
      {"the first version across two pieces",
       program({{k_piece - 9, "0.3.0"}, {k_piece + 40, "0.2.0"}}, 2 * k_piece), two},
      {"a second version that differs only in build metadata",
       program({{10, "0.2.0"}, {k_piece, "0.2.0+1"}}, 2 * k_piece), two},
      {"a second stamp cut short at the end",
       program({{100, "0.2.0"}}, k_piece) + "tarvix-version:0.2", two},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name doubles as a folder name, so it has to be unique and free of slashes.
    const fs::path bundle = make_bundle(dir.path() / c.name);
    write_file(bundle / "tarvix-bundle", "com.tarvix.desktop 0.3.0\n");
    write_file(bundle / "tarvix-desktop-app", c.program);
    Output ran = run_capture({k_test_tool, "package", bundle, "--secret-key", k_test_secret_key,
                              "--out-dir", dir.path()});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, (bundle / "tarvix-desktop-app").string() + ": " + c.reason + "\n");
  }
}

// A program larger than the memory the tool may use is read all the same:
// 2 GiB and a little more (a sparse file), under a 1 GiB address-space
// limit, its stamp at the end across two pieces.
TEST(ReleaseTool, PackageReadsAHugeProgramWithoutHoldingIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
  TempDir dir;
  const fs::path bundle = make_bundle(dir.path());
  write_file(bundle / "tarvix-bundle", "com.tarvix.desktop 0.3.0\n");
  const fs::path shell = bundle / "tarvix-desktop-app";
  // 2 GiB and three pieces make 8195 pieces of 256 KiB. The size is above 2147483647, so an offset
  // kept in a signed 32-bit number would overflow on the way to the stamp.
  const std::uint64_t size = (std::uint64_t{2} << 30) + 3 * 256 * 1024;
  {
    // Truncating drops the stamp that make_bundle wrote, which would otherwise be found near the
    // start. The stream closes at the end of this block, before the file is lengthened to its full
    // size.
    std::ofstream out(shell, std::ios::binary | std::ios::trunc);
    // Starts 9 bytes before the last piece, so "tarvix-ve" lies in one piece and the remaining 12
    // bytes in the next. Seeking past the end leaves a hole that takes up no disk space on file
    // systems with sparse files and reads as zeros.
    out.seekp(static_cast<std::streamoff>(size - 256 * 1024 - 9));
    out.write("tarvix-version:0.2.0\0", 21);
  }
  ::truncate(shell.c_str(), static_cast<off_t>(size));
  ASSERT_EQ(fs::file_size(shell), size);
  // The limit is 1 GiB in bytes and holds for the tool alone, not for the test. Reading the
  // program whole or mapping it whole would need twice that, so the version can come back only if
  // the file is read in parts.
  Output ran = run_capture({"prlimit", "--as=1073741824", "--", k_test_tool, "package", bundle,
                            "--secret-key", k_test_secret_key, "--out-dir", dir.path()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err,
            shell.string() + ": is version 0.2.0, the bundle's tarvix-bundle says 0.3.0\n");
}

// Without --version the package takes the bundle's own.
TEST(ReleaseTool, PackageTakesTheBundlesVersion) {
  TempDir dir;
  const fs::path bundle = make_bundle(dir.path());
  Output ran = run_capture(
      {k_test_tool, "package", bundle, "--secret-key", k_test_secret_key, "--out-dir", dir.path()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(fs::exists(dir.path() / package_name("0.2.0")));
}

// Prepares one good package of 0.2.0, signed with the key the test tool accepts, and the paths
// around it. The previous manifest is just named, not written, so each test decides whether there
// is one.
class ReleaseManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = make_bundle(dir.path());
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on to work with a
    // package that was never made.
    ASSERT_EQ(package(k_test_tool, bundle, "0.2.0", k_test_secret_key, dir.path()).status, 0);
    made = dir.path() / package_name("0.2.0");
    output = dir.path() / "latest.json";
    previous = dir.path() / "previous.json";
  }

  // The extra arguments come last because they end with the package paths, which follow the
  // options. Status and output are handed back unchecked, as the tests expect both success and
  // refusal.
  Output manifest(const std::string& version, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {k_test_tool, "manifest",   "--version", version,    "--notes",
                                     "Fixes",     "--url-base", k_url_base,  "--output", output};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_capture(argv);
  }

  // Ends in a slash, and the address expected in the manifest is this text directly followed by
  // the file name, so the join must not add a second slash.
  const std::string k_url_base = "https://download.tarvix.com/desktop/";
  TempDir dir;
  fs::path bundle, made, output, previous;
};

TEST_F(ReleaseManifest, PerPlatformFormReadByTheShell) {
  write_file(previous, R"({"version":"0.1.0","url":"https://x.test/a","signature":"c2ln"})");
  Output ran = manifest("0.2.0", {"--previous", previous, made});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, output.string() + "\n");
  // The ordered variant keeps members as they stand in the file. The plain type sorts them by
  // name, and the comparison of their order below would then say nothing about what was written.
  const auto json = nlohmann::ordered_json::parse(read_file(output));
  std::vector<std::string> members;
  for (const auto& [name, value] : json.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"version", "notes", "pub_date", "platforms"}));
  EXPECT_EQ(json["version"], "0.2.0");
  EXPECT_EQ(json["notes"], "Fixes");
  EXPECT_TRUE(std::regex_match(json["pub_date"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // The signature is the Base64 of the whole .minisig file, comments included, and not just of its
  // signature line. The ordered type makes the order of these two members part of the comparison.
  const nlohmann::ordered_json entry = {
      {"signature", base64_of(read_file(made.string() + ".minisig"))},
      {"url", k_url_base + package_name("0.2.0")}};
  EXPECT_EQ(json["platforms"], nlohmann::ordered_json({{platform_of_this_build(), entry}}));
  // The finished manifest must have no sibling with this suffix left beside it; the refusal test
  // asks the same after a failure.
  EXPECT_FALSE(fs::exists(output.string() + ".unchecked"));

  // What an installed 0.1.0 makes of it.
  Output check = run_capture({k_test_tool, "check", output});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("\"target\": \"linux-x86_64\""), std::string::npos) << check.out;
}

// A first release names a --previous that does not exist yet.
TEST_F(ReleaseManifest, AFirstReleaseHasNoPreviousManifest) {
  Output ran = manifest("0.2.0", {"--previous", previous, made});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The missing file is mentioned on stderr while the status stays 0, so a mistyped path shows up
  // as this line and not as a failure.
  EXPECT_EQ(ran.err, previous.string() + ": not found; this is the first release\n");
  EXPECT_EQ(nlohmann::json::parse(read_file(output))["version"], "0.2.0");
}

// A refused manifest is not written: an earlier one stays as it was.
TEST_F(ReleaseManifest, Refusals) {
  // A second folder is needed because the tool insists on the package's file name. The copies have
  // to be called the same as the good package and so cannot lie beside it.
  TempDir other_dir;
  MinisignKey other = make_minisign_key(other_dir.path(), "other");
  const fs::path foreign = other_dir.path() / package_name("0.2.0");
  fs::copy_file(made, foreign);
  // The bytes are those of the good package and the signed version is right, so the key is the one
  // thing wrong with this copy.
  sign_file(other, foreign, "version:0.2.0");
  const fs::path unversioned = other_dir.path() / "unversioned" / package_name("0.2.0");
  fs::create_directories(unversioned.parent_path());
  fs::copy_file(made, unversioned);
  // The public half is left empty since signing uses the secret one. The trusted comment has the
  // usual fields except version, so the signature verifies and the missing version alone is
  // refused.
  sign_file({"", k_test_secret_key}, unversioned, "timestamp:1\tfile:x");

  struct Case {
    const char* name;
    std::string version;
    std::string previous_version;  // empty: no --previous
    std::vector<std::string> args;
    std::string err;
  };
  const std::string not_written = output.string() + " not written: ";
  // Equal versions are refused like older ones, so a release cannot be announced twice. 0.3.0-rc.1
  // comes before 0.3.0 but after 0.2.0, which makes the second row a step back. The package of
  // another version is caught by its file name, and its message comes without the "not written"
  // prefix that the signature refusals have.
  const Case cases[] = {
      {"the same version as the previous",
       "0.2.0",
       "0.2.0",
       {made},
       "version 0.2.0 is not newer than 0.2.0, the version of " + previous.string() + "\n"},
      {"older than the previous",
       "v0.2.0",
       "0.3.0-rc.1",
       {made},
       "version 0.2.0 is not newer than 0.3.0-rc.1, the version of " + previous.string() + "\n"},
      {"signed with another key",
       "0.2.0",
       "",
       {foreign},
       not_written + foreign.string() +
           ": the package was signed with a key other than the one this build trusts "
           "(TARVIX_UPDATE_PUBKEY): configure the build with -DTARVIX_UPDATE_PUBKEY=\"$(base64 "
           "-w0 KEY.pub)\" for the key's public half KEY.pub\n"},
      {"no signed version",
       "0.2.0",
       "",
       {unversioned},
       not_written + unversioned.string() +
           ": The update signature does not specify the version it was signed for, which "
           "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
           "`requireSignedVersion`.\n"},
      {"a package of another version",
       "0.2.1",
       "",
       {made},
       made.string() + ": is not named Tarvix-0.2.1-<platform>.tar.gz\n"},
      {"not a version",
       "0.2",
       "",
       {made},
       // The version parser's own words, written here, not asked of the tool.
       "--version: unexpected end of input while parsing patch version number\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted anew for each row, so the comparison at the end shows that the refusal left the old
    // content alone and did not empty or replace the file.
    write_file(output, "earlier");
    std::vector<std::string> args = c.args;
    if (!c.previous_version.empty()) {
      write_file(previous, R"({"version":")" + c.previous_version +
                               R"(","url":"https://x.test/a","signature":"c2ln"})");
      // Put in front of the row's own arguments so that the package path stays last. A previous
      // file left over from an earlier row does no harm, because it is not named unless the row
      // asks for it.
      args.insert(args.begin(), {"--previous", previous});
    }
    Output ran = manifest(c.version, args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(read_file(output), "earlier");
    EXPECT_FALSE(fs::exists(output.string() + ".unchecked"));
  }

  // Hostile --previous and --notes: refused in the shell's words, nothing written.
  const std::string deep =
      R"({"version":"0.1.0","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Hostile {
    const char* name;
    std::string previous;  // its content
    std::string notes;
    std::string err;
  };
  // The first manifest is valid JSON of 19 bytes followed by exactly 1 MiB of blanks, so it is
  // refused for its size alone. In the last row the byte e9 opens a multi-byte sequence in UTF-8
  // and nothing follows it. JSON has to be UTF-8, so the notes are turned away before they reach
  // the manifest.
  const Hostile hostile[] = {
      {"a previous manifest over 1 MiB", R"({"version":"0.1.0"})" + std::string(1 << 20, ' '),
       "Fixes", previous.string() + ": larger than 1 MiB, the most a release manifest may be\n"},
      {"a previous manifest nested deep", deep, "Fixes",
       "error decoding response body: JSON nested deeper than 64 levels\n"},
      {"notes that are not UTF-8", R"({"version":"0.1.0"})", "caf\xe9",
       "--notes is not UTF-8 text, which a manifest must be\n"},
  };
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.name);
    write_file(output, "earlier");
    write_file(previous, c.previous);
    // Calls the tool directly because the fixture's manifest() always passes "Fixes" as the notes.
    Output ran =
        run_capture({k_test_tool, "manifest", "--version", "0.2.0", "--notes", c.notes,
                     "--url-base", k_url_base, "--previous", previous, "--output", output, made});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(read_file(output), "earlier");
  }

  Output plain = run_capture({k_test_tool, "manifest", "--version", "0.2.0", "--notes", "x",
                              "--url-base", "http://download.tarvix.com/", made});
  EXPECT_EQ(plain.status, 1);
  // The message quotes the address without the slash it was given with, so the text to compare is
  // the trimmed form and not the argument itself.
  EXPECT_EQ(plain.err, "--url-base must be an https address, not \"http://download.tarvix.com\"\n");
}

}  // namespace
}  // namespace tarvix::test
