// tarvix-release, the maker's command-line check of a release, run as a
// program: what it prints, where, and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "update_support.hpp"

namespace tarvix::test {
namespace {

const std::string k_tool = TARVIX_RELEASE_TOOL;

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

}  // namespace
}  // namespace tarvix::test
