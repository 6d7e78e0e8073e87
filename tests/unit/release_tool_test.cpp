// tarvix-release, the maker's command-line check of a release, run as a
// program: what it prints, where, and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "update/update.hpp"
#include "update_support.hpp"

namespace tarvix::test {
namespace {

const std::string k_tool = TARVIX_RELEASE_TOOL;
// The same tool built with the end-to-end build's update key, whose secret
// half is kept with that build.
const std::string k_test_tool = TARVIX_RELEASE_TOOL_TEST;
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
    EXPECT_NE(ran.out.find(c.out), std::string::npos) << ran.out;
    EXPECT_EQ(ran.err, c.err);
  }
}

TEST(ReleaseTool, Verify) {
  TempDir dir;
  MinisignKey key = make_minisign_key(dir.path(), "maker");
  MinisignKey other = make_minisign_key(dir.path(), "other");
  const auto package = dir.path() / "tarvix.tar.gz";
  write_file(package, "the package bytes");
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
    write_file(package, bytes);
    sign_file(key, package, "version:0.2.0", c.legacy);
    if (c.tampered) {
      std::string changed = bytes;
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

  Output ran = run_capture({k_tool, "check", directory});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, directory + ": is a directory, not a regular file\n");
}

// ---- package and manifest

namespace fs = std::filesystem;

constexpr std::int64_t k_mtime = 1700000000;

void set_mtime(const fs::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A small bundle: the two programs, an icon in a folder, a link beside them.
fs::path make_bundle(const fs::path& dir) {
  const fs::path bundle = dir / "bundle";
  fs::create_directories(bundle / "icons");
  write_file(bundle / "tarvix-desktop", "#!/bin/sh\n");
  write_file(bundle / "tarvix-desktop-app", "the shell");
  write_file(bundle / "icons" / "tarvix-desktop.png", "an icon");
  ::chmod((bundle / "tarvix-desktop").c_str(), 0755);
  ::chmod((bundle / "tarvix-desktop-app").c_str(), 0750);
  ::chmod((bundle / "icons" / "tarvix-desktop.png").c_str(), 0644);
  fs::create_symlink("tarvix-desktop-app", bundle / "shell");
  for (const char* name : {"tarvix-desktop", "tarvix-desktop-app", "icons/tarvix-desktop.png",
                           "shell", "icons", "."}) {
    set_mtime(bundle / name, k_mtime);
  }
  return bundle;
}

// The key this build's packages are named and listed under (os-arch).
std::string platform_of_this_build() { return update::target_keys(update::this_build()).back(); }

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
  Output ran = run_capture({"tar", "--numeric-owner", "--full-time", "-tvzf", package});
  EXPECT_EQ(ran.status, 0) << ran.err;
  return ran.out;
}

TEST(ReleaseTool, PackageKeepsModesTimesAndOneTopFolderAndSignsTheVersion) {
  TempDir dir;
  const fs::path bundle = make_bundle(dir.path());
  Output ran = package(k_test_tool, bundle.string() + "/", "v0.2.0", k_test_secret_key, dir.path());
  ASSERT_EQ(ran.status, 0) << ran.err;
  const fs::path made = dir.path() / package_name("0.2.0");
  EXPECT_EQ(ran.out, made.string() + "\n" + made.string() + ".minisig\n");

  // Every entry under "Tarvix/", as tar lists it (runs of blanks made one).
  std::set<std::string> entries;
  std::istringstream lines(listing(made));
  for (std::string line; std::getline(lines, line);) {
    entries.insert(std::regex_replace(line, std::regex(" +"), " "));
  }
  const std::string time = " 2023-11-14 22:13:20 ";  // k_mtime in UTC
  EXPECT_EQ(entries, (std::set<std::string>{
                         "drwxr-xr-x 0/0 0" + time + "Tarvix/",
                         "drwxr-xr-x 0/0 0" + time + "Tarvix/icons/",
                         "-rwxr-xr-x 0/0 10" + time + "Tarvix/tarvix-desktop",
                         "-rwxr-x--- 0/0 9" + time + "Tarvix/tarvix-desktop-app",
                         "lrwxrwxrwx 0/0 0" + time + "Tarvix/shell -> tarvix-desktop-app",
                         "-rw-r--r-- 0/0 7" + time + "Tarvix/icons/tarvix-desktop.png",
                     }));

  // The trusted comment: timestamp, file name and version, TAB-separated.
  std::ifstream signature(made.string() + ".minisig");
  std::string comment;
  for (int i = 0; i < 3; ++i) std::getline(signature, comment);
  EXPECT_TRUE(std::regex_match(
      comment, std::regex("trusted comment: timestamp:[0-9]+\tfile:" +
                          std::regex_replace(package_name("0.2.0"), std::regex(R"(\.)"), R"(\.)") +
                          "\tversion:0\\.2\\.0")))
      << comment;
}

// Nothing is left behind when a package cannot be made.
TEST(ReleaseTool, PackageRefusals) {
  TempDir dir;
  const fs::path bundle = make_bundle(dir.path());
  const fs::path fifo_bundle = make_bundle(dir.path() / "with_fifo");
  ASSERT_EQ(::mkfifo((fifo_bundle / "pipe").c_str(), 0600), 0);
  const fs::path setuid_bundle = make_bundle(dir.path() / "with_setuid");
  ::chmod((setuid_bundle / "tarvix-desktop-app").c_str(), 04755);
  MinisignKey other = make_minisign_key(dir.path(), "other");
  struct Case {
    const char* name;
    std::string tool;
    fs::path bundle;
    std::string secret_key;
    std::string err;
  };
  const Case cases[] = {
      {"signed with a key the build does not carry", k_test_tool, bundle, other.secret_file,
       package_name("0.2.0") +
           " not made: The signature was created with a different key than the one provided\n"},
      {"the release build, signed with the test key", k_tool, bundle, k_test_secret_key,
       package_name("0.2.0") +
           " not made: The signature was created with a different key than the one provided\n"},
      {"a FIFO in the bundle", k_test_tool, fifo_bundle, k_test_secret_key,
       (fifo_bundle / "pipe").string() + ": is not a file, folder or symbolic link\n"},
      {"a set-user-ID program", k_test_tool, setuid_bundle, k_test_secret_key,
       (setuid_bundle / "tarvix-desktop-app").string() + ": is set-user-ID or set-group-ID\n"},
      {"no bundle", k_test_tool, dir.path() / "missing", k_test_secret_key,
       (dir.path() / "missing").string() + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    Output ran = package(c.tool, c.bundle, "0.2.0", c.secret_key, out);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
    EXPECT_TRUE(fs::is_empty(out));
  }
}

class ReleaseManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = make_bundle(dir.path());
    ASSERT_EQ(package(k_test_tool, bundle, "0.2.0", k_test_secret_key, dir.path()).status, 0);
    made = dir.path() / package_name("0.2.0");
    output = dir.path() / "latest.json";
    previous = dir.path() / "previous.json";
  }

  Output manifest(const std::string& version, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {k_test_tool, "manifest",   "--version", version,    "--notes",
                                     "Fixes",     "--url-base", k_url_base,  "--output", output};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_capture(argv);
  }

  const std::string k_url_base = "https://download.tarvix.com/desktop/";
  TempDir dir;
  fs::path bundle, made, output, previous;
};

TEST_F(ReleaseManifest, PerPlatformFormReadByTheShell) {
  write_file(previous, R"({"version":"0.1.0","url":"https://x.test/a","signature":"c2ln"})");
  Output ran = manifest("0.2.0", {"--previous", previous, made});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, output.string() + "\n");
  const auto json = nlohmann::ordered_json::parse(read_file(output));
  std::vector<std::string> members;
  for (const auto& [name, value] : json.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"version", "notes", "pub_date", "platforms"}));
  EXPECT_EQ(json["version"], "0.2.0");
  EXPECT_EQ(json["notes"], "Fixes");
  EXPECT_TRUE(std::regex_match(json["pub_date"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  const nlohmann::ordered_json entry = {
      {"signature", base64_of(read_file(made.string() + ".minisig"))},
      {"url", k_url_base + package_name("0.2.0")}};
  EXPECT_EQ(json["platforms"], nlohmann::ordered_json({{platform_of_this_build(), entry}}));
  EXPECT_FALSE(fs::exists(output.string() + ".unchecked"));

  // What an installed 0.1.0 makes of it.
  Output check = run_capture({k_test_tool, "check", output});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("\"target\": \"linux-x86_64\""), std::string::npos) << check.out;
}

// A refused manifest is not written: an earlier one stays as it was.
TEST_F(ReleaseManifest, Refusals) {
  TempDir other_dir;
  MinisignKey other = make_minisign_key(other_dir.path(), "other");
  const fs::path foreign = other_dir.path() / package_name("0.2.0");
  fs::copy_file(made, foreign);
  sign_file(other, foreign, "version:0.2.0");
  const fs::path unversioned = other_dir.path() / "unversioned" / package_name("0.2.0");
  fs::create_directories(unversioned.parent_path());
  fs::copy_file(made, unversioned);
  sign_file({"", k_test_secret_key}, unversioned, "timestamp:1\tfile:x");

  struct Case {
    const char* name;
    std::string version;
    std::string previous_version;  // empty: no --previous
    std::vector<std::string> args;
    std::string err;
  };
  const std::string not_written = output.string() + " not written: ";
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
           ": The signature was created with a different key than the one provided\n"},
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
    write_file(output, "earlier");
    std::vector<std::string> args = c.args;
    if (!c.previous_version.empty()) {
      write_file(previous, R"({"version":")" + c.previous_version +
                               R"(","url":"https://x.test/a","signature":"c2ln"})");
      args.insert(args.begin(), {"--previous", previous});
    }
    Output ran = manifest(c.version, args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(read_file(output), "earlier");
    EXPECT_FALSE(fs::exists(output.string() + ".unchecked"));
  }

  Output plain = run_capture({k_test_tool, "manifest", "--version", "0.2.0", "--notes", "x",
                              "--url-base", "http://download.tarvix.com/", made});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "--url-base must be an https address, not \"http://download.tarvix.com\"\n");
}

}  // namespace
}  // namespace tarvix::test
