// The installed bundle: the mark `cmake --install` writes, the rule of who
// may have made a folder an installed bundle (a pure function of what lstat
// says, by table), and the check that applies both to real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "install/bundle.hpp"
#include "install/install.hpp"
#include "update_support.hpp"

namespace tarvix::install {
namespace {

namespace fs = std::filesystem;

constexpr uid_t k_root = 0;
constexpr uid_t k_user = 1000;
// The expected messages spell this number out, so they have to change with it.
constexpr uid_t k_other = 65534;

// Feeds made-up modes and owners to the rule, so it needs neither root nor real files, and the
// user ids need not exist. Owner, file type and write permission are varied for each role, because
// the same facts can be fine for one role and a fault for another.
TEST(OwnershipRule, OnlyTheUserOrRootAndNoOneElseWriting) {
  struct Case {
    const char* name;
    Role role;
    // The mode as lstat gives it, with the file type and permission bits together, followed by the
    // owner's id.
    FileFacts facts;
    // The user on whose behalf the rule is asked; root's files are accepted for this user too.
    uid_t user;
    const char* fault;  // nullptr: trusted
  };
  // A write bit for group or others is the fault: 0775 has 0020 and 0757 has 0002, while 0755 has
  // neither. The sticky bit excuses this only for the folders above, where it stops other users
  // from renaming or deleting entries they do not own; it does not excuse a foreign owner. Links
  // carry mode 0777 here and are still reported as not being a folder, so the type is judged
  // before the write bits.
  const Case cases[] = {
      // The bundle folder.
      {"the user's folder", Role::bundle, {S_IFDIR | 0755, k_user}, k_user, nullptr},
      {"root's folder, for the user", Role::bundle, {S_IFDIR | 0755, k_root}, k_user, nullptr},
      {"root's folder, for root", Role::bundle, {S_IFDIR | 0700, k_root}, k_root, nullptr},
      {"another user's folder, for the user",
       Role::bundle,
       {S_IFDIR | 0755, k_other},
       k_user,
       "it belongs to user 65534"},
      {"another user's folder, for root",
       Role::bundle,
       {S_IFDIR | 0755, k_other},
       k_root,
       "it belongs to user 65534"},
      {"group may write", Role::bundle, {S_IFDIR | 0775, k_user}, k_user, "others may write to it"},
      {"anyone may write",
       Role::bundle,
       {S_IFDIR | 0757, k_user},
       k_user,
       "others may write to it"},
      {"sticky and world-writable (a shared folder)",
       Role::bundle,
       {S_IFDIR | 01777, k_root},
       k_root,
       "others may write to it"},
      {"a link", Role::bundle, {S_IFLNK | 0777, k_user}, k_user, "it is not a folder"},
      {"a file", Role::bundle, {S_IFREG | 0644, k_user}, k_user, "it is not a folder"},
      // Its mark.
      {"the user's mark", Role::mark, {S_IFREG | 0644, k_user}, k_user, nullptr},
      {"root's mark, for the user", Role::mark, {S_IFREG | 0444, k_root}, k_user, nullptr},
      {"another user's mark, for root",
       Role::mark,
       {S_IFREG | 0644, k_other},
       k_root,
       "its tarvix-bundle file belongs to user 65534"},
      {"another user's mark, for the user",
       Role::mark,
       {S_IFREG | 0600, 1},
       k_user,
       "its tarvix-bundle file belongs to user 1"},
      {"a mark the group may write",
       Role::mark,
       {S_IFREG | 0664, k_user},
       k_user,
       "others may write to its tarvix-bundle file"},
      {"a mark anyone may write",
       Role::mark,
       {S_IFREG | 0646, k_root},
       k_root,
       "others may write to its tarvix-bundle file"},
      {"a folder as mark",
       Role::mark,
       {S_IFDIR | 0755, k_user},
       k_user,
       "its tarvix-bundle file is not the line \"com.tarvix.desktop <version>\""},
      {"a FIFO as mark",
       Role::mark,
       {S_IFIFO | 0644, k_user},
       k_user,
       "its tarvix-bundle file is not the line \"com.tarvix.desktop <version>\""},
      // The folders above it.
      {"/ as usual", Role::above, {S_IFDIR | 0755, k_root}, k_user, nullptr},
      {"the user's home", Role::above, {S_IFDIR | 0700, k_user}, k_user, nullptr},
      {"/tmp: sticky", Role::above, {S_IFDIR | 01777, k_root}, k_user, nullptr},
      {"the user's own sticky folder", Role::above, {S_IFDIR | 01777, k_user}, k_user, nullptr},
      {"world-writable, not sticky",
       Role::above,
       {S_IFDIR | 0777, k_root},
       k_user,
       "/x above it may be written by others"},
      {"group-writable, not sticky",
       Role::above,
       {S_IFDIR | 0775, k_user},
       k_user,
       "/x above it may be written by others"},
      {"another user's folder above",
       Role::above,
       {S_IFDIR | 0755, k_other},
       k_user,
       "/x above it belongs to user 65534"},
      {"another user's sticky folder above",
       Role::above,
       {S_IFDIR | 01777, k_other},
       k_root,
       "/x above it belongs to user 65534"},
      {"a link above",
       Role::above,
       {S_IFLNK | 0777, k_root},
       k_user,
       "/x above it is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is used in the messages about folders above; those for the bundle and its mark do
    // not contain it.
    const auto fault = ownership_fault(c.role, c.facts, c.user, "/x");
    // No fault and a null expectation both become the word "trusted", so a mismatch prints as two
    // readable texts.
    EXPECT_EQ(fault.value_or("trusted"), c.fault ? c.fault : "trusted");
  }
}

// Runs the whole check on real folders. Each row starts from a sound, empty bundle folder and adds
// one kind of mark or one flaw, so the expected reason can come from that alone.
TEST(InstalledBundle, OnlyAFolderMarkedForTheRunningVersion) {
  struct Case {
    const char* name;
    // Called with the bundle folder already made, with mode 0755; it adds the mark or spoils the
    // folder.
    std::function<void(const fs::path& bundle)> make;
    // Just the reason in parentheses; the loop adds the text around it.
    std::string expected;  // empty: an installed bundle
  };
  const auto mark = [](std::string text) {
    // Captures the text by value, because the returned function runs long after the parameter is
    // gone.
    return [text](const fs::path& bundle) { test::write_file(bundle / "tarvix-bundle", text); };
  };
  const std::string malformed =
      "its tarvix-bundle file is not the line \"com.tarvix.desktop <version>\"";
  // The mark has to be exactly one line, line break included. In the "too long" row the first line
  // is right, but 25 + 300 = 325 bytes exceed the read limit, so the reader's error is reported
  // and not the malformed line.
  const Case cases[] = {
      {"marked for 0.1.0", mark("com.tarvix.desktop 0.1.0\n"), ""},
      {"no mark (a build folder)", [](const fs::path&) {},
       "no tarvix-bundle file, which `cmake --install` writes"},
      {"marked for another version", mark("com.tarvix.desktop 0.2.0\n"),
       "its tarvix-bundle file names 0.2.0, the program is 0.1.0"},
      {"another product", mark("org.example.app 0.1.0\n"), malformed},
      {"no line break", mark("com.tarvix.desktop 0.1.0"), malformed},
      {"a second line", mark("com.tarvix.desktop 0.1.0\nmore\n"), malformed},
      {"not a version", mark("com.tarvix.desktop latest\n"), malformed},
      {"empty", mark(""), malformed},
      {"too long", mark("com.tarvix.desktop 0.1.0\n" + std::string(300, ' ')),
       "its tarvix-bundle file cannot be read: the file is too large"},
      {"a folder", [](const fs::path& bundle) { fs::create_directory(bundle / "tarvix-bundle"); },
       malformed},
      {"a link to a mark",
       [](const fs::path& bundle) {
         // The link leads to a mark that would be accepted, so the refusal is due to the link
         // itself.
         test::write_file(bundle.parent_path() / "elsewhere", "com.tarvix.desktop 0.1.0\n");
         fs::create_symlink(bundle.parent_path() / "elsewhere", bundle / "tarvix-bundle");
       },
       malformed},
      {"a FIFO",
       [](const fs::path& bundle) {
         // Nobody writes to this FIFO, so a check that opened it in the ordinary blocking way
         // would hang here instead of failing.
         ASSERT_EQ(::mkfifo((bundle / "tarvix-bundle").c_str(), 0644), 0);
       },
       malformed},
      {"a mark others may write",
       [](const fs::path& bundle) {
         test::write_file(bundle / "tarvix-bundle", "com.tarvix.desktop 0.1.0\n");
         // The text is right, so only the mode can be at fault. The mode is set explicitly because
         // the umask usually strips these write bits from a new file.
         fs::permissions(bundle / "tarvix-bundle", fs::perms(0666));
       },
       "others may write to its tarvix-bundle file"},
      {"a folder others may write",
       [](const fs::path& bundle) {
         test::write_file(bundle / "tarvix-bundle", "com.tarvix.desktop 0.1.0\n");
         // Here the mark is sound and the folder itself is open to others.
         fs::permissions(bundle, fs::perms(0777));
       },
       "others may write to it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Links in the temporary path are resolved first, since a link among the folders above counts
    // as a fault and would hide the reason under test.
    const fs::path bundle = fs::canonical(dir.path()) / "Tarvix";
    fs::create_directories(bundle);
    // Makes the result independent of the umask: with 002 the new folder would have mode 0775 and
    // be refused as writable by others.
    fs::permissions(bundle, fs::perms(0755));
    c.make(bundle);
    const auto checked = check_installed_bundle(bundle, *base::Version::parse("0.1.0"));
    // Success is compared as an empty text, so a wrong refusal shows its message in the failure
    // output.
    EXPECT_EQ(checked ? "" : checked.error().message(),
              c.expected.empty()
                  ? ""
                  : bundle.string() + " is not an installed Tarvix bundle (" + c.expected + ")");
  }
  // The line written as a mark ends in a line break, as the check above demands, and keeps a
  // pre-release suffix.
  EXPECT_EQ(bundle_mark(*base::Version::parse("1.2.3-rc.1")), "com.tarvix.desktop 1.2.3-rc.1\n");
}

// The folders above are looked at too, up to /, and who owns the folder and
// the mark is told by the file system, not by the text.
TEST(InstalledBundle, WhoOwnsTheFolderItsMarkAndTheFoldersAbove) {
  // Only root may give files away with chown, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  const auto version = *base::Version::parse("0.1.0");
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // An extra level between the temporary directory and the bundle, whose owner and mode can be
  // changed to test the rule for folders above.
  const fs::path shared = root / "shared";
  const fs::path bundle = shared / "Tarvix";
  fs::create_directories(bundle);
  fs::permissions(shared, fs::perms(0755));
  fs::permissions(bundle, fs::perms(0755));
  test::write_file(bundle / "tarvix-bundle", "com.tarvix.desktop 0.1.0\n");
  // Asks about the same bundle for different users without switching the process to them; returns
  // "installed" or the full refusal.
  const auto why = [&](uid_t user) {
    const auto checked = check_installed_bundle(bundle, version, user);
    return checked ? std::string("installed") : checked.error().message();
  };
  const std::string prefix = bundle.string() + " is not an installed Tarvix bundle (";

  EXPECT_EQ(why(0), "installed");
  EXPECT_EQ(why(k_other), "installed") << "root's bundle serves every user";

  ASSERT_EQ(::chown((bundle / "tarvix-bundle").c_str(), k_other, k_other), 0);
  EXPECT_EQ(why(0), prefix + "its tarvix-bundle file belongs to user 65534)");
  EXPECT_EQ(why(k_other), "installed") << "a folder of root's, a mark of the user's";
  // Ownership is put back after each step, so the next one differs from a sound bundle in a single
  // point.
  ASSERT_EQ(::chown((bundle / "tarvix-bundle").c_str(), 0, 0), 0);

  ASSERT_EQ(::chown(bundle.c_str(), k_other, k_other), 0);
  EXPECT_EQ(why(0), prefix + "it belongs to user 65534)");
  // User 1 is neither the owner nor root, so the folder is as foreign to this user as it is to
  // root.
  EXPECT_EQ(why(1), prefix + "it belongs to user 65534)");
  ASSERT_EQ(::chown(bundle.c_str(), 0, 0), 0);

  // A folder above that others may write: only a sticky one will do.
  fs::permissions(shared, fs::perms(0777));
  EXPECT_EQ(why(0), prefix + shared.string() + " above it may be written by others)");
  // The same open permissions plus the sticky bit: others can add entries but cannot replace the
  // bundle, which root owns.
  fs::permissions(shared, fs::perms(01777));
  EXPECT_EQ(why(0), "installed");
  ASSERT_EQ(::chown(shared.c_str(), k_other, k_other), 0);
  // The folder is still sticky here, which does not help once its owner is neither root nor the
  // user asked about.
  EXPECT_EQ(why(0), prefix + shared.string() + " above it belongs to user 65534)");
  // Removes the write bits, leaving the owner as the only difference: the folder's owner is now
  // accepted and user 1 is not.
  fs::permissions(shared, fs::perms(0755));
  EXPECT_EQ(why(k_other), "installed");
  EXPECT_EQ(why(1), prefix + shared.string() + " above it belongs to user 65534)");
}

}  // namespace
}  // namespace tarvix::install
