// The kept-update store: the form of "release.json", the temporary names,
// saving over an older update, reading back exactly once, and `Pending` with
// its lock, broken when a holder fails while holding it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "base/file.hpp"
#include "base/sys.hpp"
#include "fake_backend.hpp"
#include "shell/shell.hpp"
#include "update/internal.hpp"
#include "update/update.hpp"
#include "update_support.hpp"

namespace tarvix::update {
namespace {

namespace fs = std::filesystem;

// A literal passed here ends at its first zero byte, because the view is made from a C string.
// Test packages must therefore not contain one.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Sorted, because a directory is listed in no particular order and the tests compare whole lists.
// Folders inside `dir` are named but not entered, and a missing `dir` throws.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReleaseJson, TheFormByteForByte) {
  struct Case {
    const char* name;
    std::string received;  // as the server sent it
    // Numbers with a fraction or exponent are written in whichever form is shortest: 0.001 becomes
    // 1e-3, and 2.5e-7 becomes 25e-8, which saves the point. 1.0 keeps its fraction, so that it
    // reads back as a floating-point number and not as an integer. Integers that fit 64 bits keep
    // every digit, such as 9007199254740993, which a double could not hold.
    std::string kept;
  } cases[] = {
      {"members sorted, whitespace dropped",
       R"({ "version": "0.2.0", "url": "https://x/p.tar.gz",
            "signature": "c2ln", "notes": "n" })",
       R"({"notes":"n","signature":"c2ln","url":"https://x/p.tar.gz","version":"0.2.0"})"},
      {"byte order of names, nested objects too",
       "{\"b\":1,\"B\":2,\"\\u00e9\":3,\"_\":4,\"a\":{\"z\":[],\"y\":{}},\"Z\":5}",
       "{\"B\":2,\"Z\":5,\"_\":4,\"a\":{\"y\":{},\"z\":[]},\"b\":1,\"\xc3\xa9\":3}"},
      {"other targets and unknown members kept",
       R"({"platforms":{"linux-x86_64":{"url":"u","signature":"s","extra":[1,true,null]},
           "darwin-x86_64-app":{"url":"m","signature":"t"}},"version":"v1.0.0","x-unknown":false})",
       R"({"platforms":{"darwin-x86_64-app":{"signature":"t","url":"m"},"linux-x86_64":)"
       R"({"extra":[1,true,null],"signature":"s","url":"u"}},"version":"v1.0.0","x-unknown":false})"},
      {"only the quotation mark, reverse solidus and control characters escaped",
       R"(["q\"b\\s\/\u0001\u001f\b\f\n\r\t\u007f\u00e9 \u65e5\u672c \ud83d\ude00 \u2028"])",
       "[\"q\\\"b\\\\s/\\u0001\\u001f\\b\\f\\n\\r\\t\x7f\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac "
       "\xf0\x9f\x98\x80 \xe2\x80\xa8\"]"},
      {"integers exactly",
       "[0,-0,7,-42,18446744073709551615,-9223372036854775808,9007199254740993]",
       "[0,0,7,-42,18446744073709551615,-9223372036854775808,9007199254740993]"},
      {"other numbers in their shortest round-trip form",
       "[1.5,0.1,1e100,1.0,1E2,-0.0,5e-324,0.30000000000000004,123456789012345678901234567890,"
       "2.5e-7,1e9,1E+09,99e9,12e1,0.001,1e21,1.7976931348623157e308,100.5]",
       "[1.5,0.1,1e100,1.0,1e2,-0.0,5e-324,0.30000000000000004,12345678901234568e13,"
       "25e-8,1e9,1e9,99e9,12e1,1e-3,1e21,17976931348623157e292,100.5]"},
      {"a lone value", R"( "text" )", R"("text")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto json = decode_json_body(c.received);
    ASSERT_TRUE(json) << json.error().message();
    // The text is built from the parsed value, not from the received bytes, so spacing, the order
    // of members and the choice of escapes in the response leave no trace.
    const auto kept = release_json(*json);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, c.kept);
    EXPECT_EQ(nlohmann::json::parse(*kept), *json);  // reads back as the same value
  }
  // JSON has no way to write infinity. The call has to fail, because the parser library's own
  // writer would put null there and the value would be changed in silence.
  EXPECT_FALSE(release_json(nlohmann::json(std::numeric_limits<double>::infinity())));
}

// The kept manifest must read back at the next start whatever the server
// sent: 800,553 bytes of "1e9" were once kept as 1,200,540 bytes of "1e+09",
// past the 1 MiB read-back bound, and the update was silently dropped.
TEST(KeptUpdate, AManifestNearTheBoundIsKeptNoLongerThanReceivedAndReadsBack) {
  test::TempDir dir;
  const fs::path kept = dir.path() / "update";
  struct Case {
    const char* name;
    // Each is a spelling that a plain writer would lengthen. For example, "12e1" takes 4 bytes but
    // 120.0 takes 5, and repeated through a megabyte that would pass the bound.
    std::string element;  // repeated in an unknown member's array
  } cases[] = {
      {"exponents", "1e9"},
      {"upper-case exponents with a sign", "1E+09"},
      {"mantissas of two digits", "99e9"},
      {"an exponent that makes a whole number", "12e1"},
      {"integers too large for 64 bits", "123456789012345678901"},
      {"escaped characters", "\"\\u00e9\\/\\u0001\""},
      {"negative zero", "-0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop below leaves room for the end of the text. One more element with its comma, then
    // the last element with "]}", add 2 * size + 3 bytes, so the finished text comes as near to
    // 1,048,576 bytes as it can without passing it.
    std::string received = R"({"version":"0.2.0","url":"https://x/p","signature":"s","x":[)";
    while (received.size() + 2 * c.element.size() + 3 <= (1 << 20)) received += c.element + ",";
    received += c.element + "]}";
    // Guards the arithmetic above; a text past the bound would test something else.
    ASSERT_LE(received.size(), std::size_t{1} << 20);
    const auto manifest = decode_json_body(received);
    ASSERT_TRUE(manifest) << manifest.error().message();
    ASSERT_TRUE(save(kept, *manifest, bytes("\x1f\x8b package")));
    // The rule the whole test rests on: if the kept form is no longer than what was received, a
    // manifest accepted from the server also fits when it is read back.
    EXPECT_LE(fs::file_size(kept / "release.json"), received.size());
    const auto back = read_back(kept);
    ASSERT_TRUE(back);
    // Compared as values, because the kept text may be spelled differently from the received one.
    EXPECT_EQ(back->manifest, *manifest);
  }
}

TEST(KeptUpdate, TemporaryNames) {
  // Only the last extension is replaced, so "x.tar.gz" keeps its ".tar". A name without an
  // extension gets ".part" added, and a dot in a folder name such as "up.date" does not count as
  // one.
  const std::pair<const char*, const char*> cases[] = {
      {"/c/update/package.bin", "/c/update/package.part"},
      {"/c/update/release.json", "/c/update/release.part"},
      {"/c/up.date/file", "/c/up.date/file.part"},
      {"x.tar.gz", "x.tar.part"},
  };
  for (const auto& [path, temp] : cases) EXPECT_EQ(part_path(path), temp);
}

TEST(KeptUpdate, SavingReplacesAnOlderUpdateAndReadingBackDeletesIt) {
  test::TempDir dir;
  const fs::path kept = dir.path() / "cache" / "com.tarvix.desktop" / "update";
  fs::create_directories(kept);
  // Longer than the new package on purpose: if the old file were overwritten in place without
  // being cut, its tail would remain and the content check below would fail.
  test::write_file(kept / "package.bin", "an older, longer package");
  test::write_file(kept / "release.part", "left over");
  // A file the store did not write. Saving clears it out as well.
  test::write_file(kept / "stray", "x");

  const auto manifest = *decode_json_body(R"({"version":"0.2.0","url":"u","signature":"s"})");
  ASSERT_TRUE(save(kept, manifest, bytes("\x1f\x8b new package")));
  // Neither the temporary names nor the stray file may be left beside the two kept files.
  EXPECT_EQ(names_in(kept), (std::vector<std::string>{"package.bin", "release.json"}));
  EXPECT_EQ(test::read_file(kept / "package.bin"), "\x1f\x8b new package");
  EXPECT_EQ(test::read_file(kept / "release.json"),
            R"({"signature":"s","url":"u","version":"0.2.0"})");
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the folder is expected to have mode 0755.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0777 & ~mask));

  const auto back = read_back(kept);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->manifest, manifest);
  // Read through the descriptor that read_back opened. The folder is already deleted by then, but
  // an open file stays readable after its name is gone.
  EXPECT_EQ(test::read_fd(back->package.fd()), "\x1f\x8b new package");
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(read_back(kept));  // one chance only
  EXPECT_FALSE(read_back(std::nullopt));
}

// A download cut short waits in the folder for the next attempt, in this run
// or the next: reading a kept update back at start and emptying the folder
// for a download leave it (and only it); keeping a whole update replaces it.
TEST(KeptUpdate, APartialDownloadOutlivesReadingBackAndPreparing) {
  test::TempDir dir;
  const fs::path kept = dir.path() / "update";
  const auto manifest = *decode_json_body(R"({"version":"0.2.0","url":"u","signature":"s"})");
  // Called before each of the two steps, because both delete the kept update, and the second needs
  // a full folder again.
  const auto fill = [&] {
    fs::create_directories(kept);
    test::write_file(kept / "release.json", *release_json(manifest));
    test::write_file(kept / "package.bin", "\x1f\x8b kept");
    test::write_file(kept / "package.partial", "half a package");
    test::write_file(kept / "package.partial.json", "{}");
    // Carries the prefix of a download's temporary file, but it is not the resumable
    // "package.partial", so it has to go.
    test::write_file(kept / "package.download-x", "left over");
  };
  // In sorted order, as names_in returns it.
  const std::vector<std::string> partial = {"package.partial", "package.partial.json"};
  fill();
  ASSERT_TRUE(read_back(kept));
  EXPECT_EQ(names_in(kept), partial);
  EXPECT_EQ(test::read_file(kept / "package.partial"), "half a package");
  fill();
  // Emptying the folder for a download also drops the whole update kept there, not just the
  // leftovers.
  ASSERT_TRUE(prepare_kept_dir(kept));
  EXPECT_EQ(names_in(kept), partial);
  // With a complete package in place, the partial one and its description are of no more use.
  ASSERT_TRUE(save(kept, manifest, bytes("\x1f\x8b whole")));
  EXPECT_EQ(names_in(kept), (std::vector<std::string>{"package.bin", "release.json"}));
}

// A kept package is opened, not read: a 4 GiB package.bin was once read whole
// into memory at start (4.1 GiB peak, the window 40 s late). A downloaded
// package is kept by a rename; a link planted at package.bin is not followed.
TEST(KeptUpdate, ThePackageStaysInItsFile) {
  test::TempDir dir;
  const fs::path kept = dir.path() / "update";
  fs::create_directories(kept);
  const auto manifest = *decode_json_body(R"({"version":"0.2.0","url":"u","signature":"s"})");
  test::write_file(kept / "release.json", *release_json(manifest));
  {
    const int fd = ::open((kept / "package.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, std::int64_t{4} << 30), 0);  // sparse: no disk, no memory
    ::close(fd);
  }
  auto back = read_back(kept);
  ASSERT_TRUE(back);
  // The size is that of the open file, 4,294,967,296 bytes, which is the largest size accepted.
  EXPECT_EQ(back->package.size(), std::uint64_t{4} << 30);
  // The folder goes while `back` still holds the package open, so the package lives on only
  // through that descriptor.
  EXPECT_FALSE(fs::exists(kept));

  // One byte more is not a package of ours; nor is a link.
  fs::create_directories(kept);
  test::write_file(kept / "release.json", *release_json(manifest));
  {
    // The limit is exact: 4,294,967,297 bytes is refused, though the manifest beside it is good.
    const int fd = ::open((kept / "package.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, (std::int64_t{4} << 30) + 1), 0);
    ::close(fd);
  }
  EXPECT_FALSE(read_back(kept));
  // Made again because a refused update is deleted together with its folder.
  fs::create_directories(kept);
  test::write_file(kept / "release.json", *release_json(manifest));
  // The target starts with the same two bytes as the other test packages and lies outside the
  // folder, so following the link would find a readable file. The refusal must come from the link
  // itself.
  test::write_file(dir.path() / "elsewhere", "\x1f\x8b");
  fs::create_symlink(dir.path() / "elsewhere", kept / "package.bin");
  EXPECT_FALSE(read_back(kept));

  // A download in the directory is kept by moving it.
  ASSERT_TRUE(prepare_kept_dir(kept));
  // Created inside the kept folder, after it has been emptied, so that keeping it is a rename
  // within one file system.
  auto temp = base::create_temp_file((kept / "package.download-").string());
  ASSERT_TRUE(temp);
  ASSERT_TRUE(base::sys::write_all(temp->fd.get(), bytes("\x1f\x8b downloaded")));
  // Taken before the descriptor is moved into the package below, because `temp` no longer holds it
  // afterwards.
  const struct stat before = *base::sys::fstat(temp->fd.get());
  // 13 is the number of bytes just written: two bytes, a space and "downloaded".
  PackageFile downloaded(std::move(temp->fd), 13, temp->path);
  ASSERT_TRUE(save(kept, manifest, downloaded));
  // The file now belongs to the store under its new name, so the package object must give up the
  // old path.
  EXPECT_TRUE(downloaded.owned_path().empty());
  EXPECT_EQ(names_in(kept), (std::vector<std::string>{"package.bin", "release.json"}));
  EXPECT_EQ(fs::status(kept / "package.bin").type(), fs::file_type::regular);
  struct stat after {};
  ASSERT_EQ(::stat((kept / "package.bin").c_str(), &after), 0);
  // The same inode number shows that the file was moved. A copy would have a new one.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(test::read_file(kept / "package.bin"), "\x1f\x8b downloaded");
}

TEST(KeptUpdate, AHalfWrittenOrBrokenKeptUpdateIsNoneAndIsDeleted) {
  test::TempDir dir;
  const fs::path kept = dir.path() / "update";
  struct Case {
    const char* name;
    // Pairs of name and content. A name that ends in "/" makes a folder, and its content is
    // ignored.
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      {"package and release.part, no release.json",
       {{"package.bin", "p"}, {"release.part", R"({"version":"0.2.0"})"}}},
      {"release.json that is not JSON", {{"package.bin", "p"}, {"release.json", "{not json"}}},
      {"release.json without a package", {{"release.json", "{}"}}},
      {"release.json that is a folder", {{"package.bin", "p"}, {"release.json/", ""}}},
      {"a manifest nested deeper than 64",
       {{"package.bin", "p"}, {"release.json", std::string(65, '[') + std::string(65, ']')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each row, since reading back a broken update removes the folder along with what
    // is in it.
    fs::create_directories(kept);
    for (const auto& [name, content] : c.files) {
      if (name.ends_with('/')) {
        fs::create_directories(kept / name);
      } else {
        test::write_file(kept / name, content);
      }
    }
    EXPECT_FALSE(read_back(kept));
    // A broken update must not stay, or the next start would meet the same failure again.
    EXPECT_FALSE(fs::exists(kept));
  }
}

TEST(KeptUpdate, AFailedSaveReturnsTheError) {
  test::TempDir dir;
  // A plain file stands where a parent folder is needed, so creating the folders fails with
  // ENOTDIR, whose text is expected below.
  test::write_file(dir.path() / "cache", "a file where the cache folder goes");
  auto saved = save(dir.path() / "cache" / "update", nlohmann::json::object(), bytes("p"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Not a directory");
}

TEST(KeptUpdate, AFullDiskFailsTheSaveWithTheIoError) {
  test::TempDir dir;
  const fs::path small = dir.path() / "small";
  fs::create_directories(small);
  // Mounting needs privileges that a test run often lacks, so the test is skipped instead of
  // failed. The file system holds 64 KiB, and the package of 256 KiB cannot fit.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  auto saved =
      save(small / "update", nlohmann::json::object(), std::vector<std::uint8_t>(256 * 1024, 7));
  // Listed before the unmount, because the files vanish with the file system. The checks wait
  // until after it, so that a failed ASSERT cannot return early and leave the mount behind.
  const auto left = names_in(small / "update");
  ::umount(small.c_str());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "No space left on device");
  EXPECT_TRUE(left.empty());  // no half-written package.bin
}

TEST(KeptUpdate, TheDirectoryIsUpdateInTheApplicationsCacheFolder) {
  test::Log log;
  shell::Builder builder;
  shell::AppInfo info;
  info.identifier = "com.tarvix.desktop";
  auto app =
      shell::detail::build_with_backend(builder, info, std::make_unique<test::FakeBackend>(log));
  ASSERT_TRUE(app);
  const auto saved_cache = std::getenv("XDG_CACHE_HOME");
  const auto saved_home = std::getenv("HOME");
  // Copied into strings because the pointers from getenv may no longer be valid once the
  // environment is changed.
  const std::string old_cache = saved_cache ? saved_cache : "",
                    old_home = saved_home ? saved_home : "";

  ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
  EXPECT_EQ(cache_dir(app->handle()), fs::path("/x/cache/com.tarvix.desktop/update"));
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no place for the cache, and the result is empty instead of
  // a relative path.
  EXPECT_EQ(cache_dir(app->handle()), std::nullopt);

  // Only variables that were set before are put back, so later tests in the process see the same
  // environment.
  if (saved_cache) ::setenv("XDG_CACHE_HOME", old_cache.c_str(), 1);
  if (saved_home) ::setenv("HOME", old_home.c_str(), 1);
}

// The temporary folder ends with this function, while the returned package is still read by the
// tests through its open descriptor. The content names the version, which shows whose package was
// taken.
PendingUpdate pending_update(std::string version) {
  Offer offer;
  offer.running_version = "0.1.0";
  offer.version = std::move(version);
  test::TempDir dir;
  test::write_file(dir.path() / "package", "package " + offer.version);
  auto package = PackageFile::open(dir.path() / "package");
  // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
  // one.
  EXPECT_TRUE(package);
  return PendingUpdate{std::move(offer), std::move(*package)};
}

TEST(PendingSlot, SetReplacesAndTakeEmpties) {
  Pending pending;
  EXPECT_FALSE(pending.take());
  ASSERT_TRUE(pending.set(pending_update("0.2.0")));
  // Replaces the first update without an error; the slot holds one at most.
  ASSERT_TRUE(pending.set(pending_update("0.3.0")));
  const auto taken = pending.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->offer.version, "0.3.0");
  // Offer and package must change together. The new version with the old package would be a mixed
  // update.
  EXPECT_EQ(test::read_fd(taken->package.fd()), "package 0.3.0");
  EXPECT_FALSE(pending.take());
}

TEST(PendingSlot, AHolderThatFailsBreaksTheLockForGood) {
  Pending pending;
  ASSERT_TRUE(pending.set(pending_update("0.2.0")));
  // The exception has to reach the caller as it was thrown, and the lock is marked broken on its
  // way out.
  EXPECT_THROW(pending.with_slot([](std::optional<PendingUpdate>& slot) {
    slot->offer.version.clear();  // half-changed when the failure comes
    throw std::runtime_error("failed while holding the lock");
  }),
               std::runtime_error);
  // The mark stays for the life of the object: set, take and with_slot are refused below, since
  // the slot may hold a half-changed offer.
  EXPECT_TRUE(pending.broken());
  auto set = pending.set(pending_update("0.3.0"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "pending update lock");
  EXPECT_FALSE(pending.take());  // nothing to install
  // The callback does nothing, so the refusal can come only from the broken lock.
  EXPECT_FALSE(pending.with_slot([](std::optional<PendingUpdate>&) {}));
}

}  // namespace
}  // namespace tarvix::update
