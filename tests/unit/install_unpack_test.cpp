// Unpacking a package: what a good package becomes, and hostile packages fed
// to the whole replacement, which must refuse them with one error, leave the
// old bundle byte for byte as it was and write nothing outside its working
// directories (which it removes).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "archive_support.hpp"
#include "install/bundle.hpp"
#include "update_support.hpp"

namespace tarvix::install {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;
using Kind = TarEntry::Kind;
using LongName = TarEntry::LongName;

// The span borrows the string's storage, so the string must outlive every use of it; callers pass
// a named local, a table member or a parameter for that reason. The length comes from size(), so
// zero bytes inside an archive don't cut it short.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Callers end the path with a slash, as tar does for folders. The fields in these three helpers
// are named in the order TarEntry declares them, which designated initialisers require.
TarEntry dir(std::string path, mode_t mode = 0755) {
  return {.path = std::move(path), .kind = Kind::directory, .mode = mode};
}
TarEntry file(std::string path, std::string data, mode_t mode = 0644) {
  return {.path = std::move(path), .data = std::move(data), .mode = mode};
}
// The default is a symlink, whose target is free text that may be relative or absolute. For a hard
// link the target is the path of another entry, top-level name included, as in
// "Whatever/tarvix-desktop".
TarEntry link(std::string path, std::string target, Kind kind = Kind::symlink) {
  const mode_t mode = kind == Kind::symlink ? 0777 : 0755;
  return {.path = std::move(path), .kind = kind, .link = std::move(target), .mode = mode};
}

TEST(Unpack, AGoodPackageBecomesTheTreeItDescribes) {
  test::TempDir dir_;
  // canonical() needs an existing path, so the temporary directory is resolved first and the new
  // name appended afterwards.
  const fs::path into = fs::canonical(dir_.path()) / "into";
  fs::create_directory(into);
  // The top-level name is dropped whatever it is; parents without entries
  // of their own are made; a sticky bit is dropped.
  const auto package = test::make_package({
      dir("Whatever/", 0700),
      file("Whatever/tarvix-desktop", "#!/bin/sh\n", 0755),
      file("Whatever/share/icons/hicolor/tarvix.png", "png", 0600),
      link("Whatever/share/icon.png", "icons/hicolor/tarvix.png"),
      link("Whatever/tarvix", "Whatever/tarvix-desktop", Kind::hardlink),
      dir("Whatever/./var/", 01777),
      {.path = "Whatever/" + std::string(120, 'n'), .data = "long", .long_name = LongName::pax},
  });
  ASSERT_TRUE(unpack(bytes_of(package), into, unpack_bound(package.size())));
  // Each listing line is the path below the root, the octal st_mode (40 directory, 100 file, 120
  // symlink), then the contents or the link target. Modes must match the archive exactly: 40777
  // for var would come out as 40755 if the usual umask of 022 were applied. "Whatever/./var/" is
  // listed as plain var, so the "." component vanishes. The script's own newline plus the one that
  // ends the listing line gives the double \n.
  EXPECT_EQ(test::tree_listing(into),
            std::string(120, 'n') + " 100644 = long\n" +
                std::string("share 40755\n"
                            "share/icon.png 120777 -> icons/hicolor/tarvix.png\n"
                            "share/icons 40755\n"
                            "share/icons/hicolor 40755\n"
                            "share/icons/hicolor/tarvix.png 100600 = png\n"
                            "tarvix 100755 = #!/bin/sh\n\n"
                            "tarvix-desktop 100755 = #!/bin/sh\n\n"
                            "var 40777\n"));
  struct stat info {};
  ASSERT_EQ(::stat((into / "tarvix-desktop").c_str(), &info), 0);
  // A fixed value can only match if the time is set from the archive and not left at the moment of
  // unpacking.
  EXPECT_EQ(info.st_mtime, 1700000000);
  EXPECT_EQ(info.st_nlink, 2u);  // the hard link is one file
}

TEST(Unpack, AnEntryStreamPastTheBoundIsRefused) {
  test::TempDir dir_;
  const fs::path into = fs::canonical(dir_.path()) / "into";
  fs::create_directory(into);
  const auto package =
      test::make_package({dir("Tarvix/"), file("Tarvix/zeros", std::string(3 << 20, '\0'))});
  // Three MiB of zeros must pack to under 8 KiB, or the test would not show that the limit counts
  // unpacked bytes and not the size of the package.
  ASSERT_LT(package.size(), 8u << 10);
  // 2 << 20 is the 2097152 in the message, one MiB less than the file holds. The caller chooses
  // the bound here, so the test needs no gigabyte of data.
  auto unpacked = unpack(bytes_of(package), into, 2 << 20);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().message(), "the package unpacks to more than 2097152 bytes");
  // Stopping halfway must not leave the oversized file behind under its final name.
  EXPECT_FALSE(fs::exists(into / "zeros"));

  // A tiny package still gets 1 GiB to unpack into, while one of 200 MiB gets ten times its size,
  // 2000 MiB.
  EXPECT_EQ(unpack_bound(1000), std::uint64_t{1} << 30);
  EXPECT_EQ(unpack_bound(200u << 20), std::uint64_t{2000} << 20);
}

// The running 0.1.0 installs 0.2.0.
const Versions k_versions{*base::Version::parse("0.1.0"), *base::Version::parse("0.2.0")};

// Fixture with an installed 0.1.0 bundle, a directory outside it that attacks aim at, and an empty
// temporary directory, all under one root. SetUp records what they look like, and expect_refused
// runs the whole replacement and compares against those records. Since a refusal must change
// nothing, one test can run many packages in a row on the same bundle.
class HostilePackage : public ::testing::Test {
 protected:
  // m_root has to be set first because bundle(), outside() and temp() are built from it. The
  // listings come last, so that they hold the finished starting state.
  void SetUp() override {
    m_root = fs::canonical(m_dir.path());
    fs::create_directories(bundle() / "share");
    test::write_file(bundle() / "tarvix-desktop", "old program");
    test::write_file(bundle() / "share" / "icon", "old icon");
    // The mark names the same version as the running one in k_versions, so the old bundle is a
    // proper one and a refusal has to come from the package.
    test::write_file(bundle() / "tarvix-bundle", "com.tarvix.desktop 0.1.0\n");
    fs::create_directories(outside());
    // The hard link cases try to reach this file; its contents are part of the outside listing.
    test::write_file(outside() / "victim", "original");
    fs::create_directories(temp());
    m_bundle_before = test::tree_listing(bundle());
    m_outside_before = test::tree_listing(outside());
    m_apps_before = test::tree_listing(m_root / "apps");
  }

  fs::path bundle() const { return m_root / "apps" / "Tarvix"; }
  fs::path outside() const { return m_root / "outside"; }
  fs::path temp() const { return m_root / "tmp"; }

  // Installs the package; expects `message` and nothing changed anywhere.
  void expect_refused(const std::string& package, const std::string& message) {
    // Starts from the real system seams and redirects only the temporary and home directories, so
    // the rest of the replacement runs as it would for a user.
    ReplaceSeams seams = ReplaceSeams::system();
    seams.temp_dir = temp();
    // This directory is never created. If the replacement made it, the count of entries under the
    // root below would be four.
    seams.home = m_root / "home";
    auto replaced = replace_bundle(bundle(), bytes_of(package), k_versions, seams);
    // A package that is wrongly accepted ends only this helper, and error() is then not read. The
    // calling loop goes on with the next case, and its SCOPED_TRACE names the one that failed.
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), message);
    EXPECT_EQ(test::tree_listing(bundle()), m_bundle_before);
    EXPECT_EQ(test::tree_listing(outside()), m_outside_before);
    // Working directories under the temporary directory must be gone after a failure too; if not,
    // the listing is printed to show what stayed.
    EXPECT_TRUE(fs::is_empty(temp())) << test::tree_listing(temp());
    // The bundle's own listing cannot show a staging or backup directory left next to it, so its
    // parent is compared as well.
    EXPECT_EQ(test::tree_listing(m_root / "apps"), m_apps_before);
    // The three are apps, outside and tmp; a fourth means something was written straight into the
    // root.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root), fs::directory_iterator()), 3);
  }

  test::TempDir m_dir;
  fs::path m_root;
  // Listings hold paths, modes, link targets and contents, so a changed permission or byte shows
  // up as well as an added or missing file.
  std::string m_bundle_before;
  std::string m_outside_before;
  std::string m_apps_before;  // the bundle, and nothing beside it
};

TEST_F(HostilePackage, EntriesThatLeadOutOrAreNotFilesAreRefused) {
  const std::string victim = (outside() / "victim").string();
  // At 153 bytes the path does not fit the 100-byte name field of a tar header, so it has to
  // travel in a pax or GNU extension record. The checks must therefore look at the final name, not
  // the short one in the header.
  const std::string far = "/" + std::string(150, 'a') + "/b";
  // The first ".." cancels the long folder, the second cancels Tarvix and the third climbs above
  // the root of the archive. The length again forces the name into an extension record.
  const std::string up_far = "Tarvix/" + std::string(150, 'a') + "/../../../outside/x";
  // Each message names the first entry that breaks a rule. A symlink pointing outside is accepted
  // as an entry; what is refused is a later entry beneath it, or a hard link to it. The hard link
  // with data matters because writing "pwned" after linking would overwrite the victim. The
  // newline in a name must appear as \x0A, so that it cannot break up the message. The last case
  // announces 2 GiB and carries no data: the small package has a bound of 1 GiB, so the size in
  // the header alone must be enough to refuse it.
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string message;
  } cases[] = {
      {"dot-dot",
       {dir("Tarvix/"), file("Tarvix/../../outside/evil", "x")},
       "the package holds an entry that leads out of the bundle: Tarvix/../../outside/evil"},
      {"absolute",
       {dir("Tarvix/"), file((outside() / "abs").string(), "x")},
       "the package holds an entry with an absolute path: " + (outside() / "abs").string()},
      {"absolute in a pax header",
       {dir("Tarvix/"), {.path = far, .data = "x", .long_name = LongName::pax}},
       "the package holds an entry with an absolute path: " + far},
      {"absolute in a GNU long name",
       {dir("Tarvix/"), {.path = far, .data = "x", .long_name = LongName::gnu}},
       "the package holds an entry with an absolute path: " + far},
      {"dot-dot in a pax header",
       {dir("Tarvix/"), {.path = up_far, .data = "x", .long_name = LongName::pax}},
       "the package holds an entry that leads out of the bundle: " + up_far},
      {"top-level symlink to /",
       {link("Tarvix", "/")},
       "the package's top-level entry is not a directory"},
      {"top-level file", {file("Tarvix", "x")}, "the package's top-level entry is not a directory"},
      {"write through a symlink",
       {dir("Tarvix/"), link("Tarvix/lib", outside().string()), file("Tarvix/lib/evil", "x")},
       "the package holds an entry under a link or a file: Tarvix/lib/evil"},
      {"write through a symlink made by a long name",
       {dir("Tarvix/"),
        {.path = "Tarvix/l",
         .kind = Kind::symlink,
         .link = outside().string(),
         .long_name = LongName::gnu},
        file("Tarvix/l/evil", "x")},
       "the package holds an entry under a link or a file: Tarvix/l/evil"},
      {"hard link outside with data",
       {dir("Tarvix/"),
        {.path = "Tarvix/h", .kind = Kind::hardlink, .data = "pwned", .link = victim}},
       "the package holds a hard link to a file outside it: Tarvix/h"},
      {"hard link up and out",
       {dir("Tarvix/"), link("Tarvix/h", "Tarvix/../outside/victim", Kind::hardlink)},
       "the package holds a hard link to a file outside it: Tarvix/h"},
      {"hard link to a symlink",
       {dir("Tarvix/"), link("Tarvix/s", victim), link("Tarvix/h", "Tarvix/s", Kind::hardlink)},
       "the package holds a hard link to a file outside it: Tarvix/h"},
      {"character device",
       {dir("Tarvix/"), {.path = "Tarvix/null", .kind = Kind::char_device}},
       "the package holds an entry that is not a file, directory or link: Tarvix/null"},
      {"block device",
       {dir("Tarvix/"), {.path = "Tarvix/disk", .kind = Kind::block_device}},
       "the package holds an entry that is not a file, directory or link: Tarvix/disk"},
      {"FIFO",
       {dir("Tarvix/"), {.path = "Tarvix/fifo", .kind = Kind::fifo}},
       "the package holds an entry that is not a file, directory or link: Tarvix/fifo"},
      {"set-user-ID",
       {dir("Tarvix/"), file("Tarvix/tarvix-desktop", "x", 04755)},
       "the package holds a set-user-ID or set-group-ID file: Tarvix/tarvix-desktop"},
      {"set-group-ID directory",
       {dir("Tarvix/", 02755)},
       "the package holds a set-user-ID or set-group-ID file: Tarvix/"},
      {"a control character in the name",
       {dir("Tarvix/"), file("Tarvix/a\nb/../../x", "x")},
       "the package holds an entry that leads out of the bundle: Tarvix/a\\x0Ab/../../x"},
      {"announced size past the bound (a bomb)",
       {dir("Tarvix/"), {.path = "Tarvix/big", .announced_size = std::int64_t{2} << 30}},
       "the package unpacks to more than 1073741824 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(test::make_package(c.entries), c.message);
    // The dot-dot case and both symlink cases would create this file if their entries were
    // followed.
    EXPECT_FALSE(fs::exists(outside() / "evil"));
    // The long absolute paths would start a directory at the root of the file system, which none
    // of the fixture's listings cover.
    EXPECT_FALSE(fs::exists("/" + std::string(150, 'a')));
  }
  // Read once more after all cases, since a write through a hard link would change the contents
  // without adding a name.
  EXPECT_EQ(test::read_file(outside() / "victim"), "original");
}

// Paths are bounded before anything is made: 5,000 nested folders in a
// package of about 140 KB once held the start for 107 s before the file
// system refused them; now the 65th level is refused at once.
TEST_F(HostilePackage, OverlongOrTooDeepPathsAreRefusedUpFront) {
  // deep[0] is the top-level folder and deep[k] lies k folders below it, which the slice further
  // down relies on. Every level has an entry of its own, so the refusal must come at the first one
  // too deep, not at the end of the list.
  std::vector<TarEntry> deep = {dir("Tarvix/")};
  std::string path = "Tarvix/";
  for (int i = 0; i < 5000; ++i) {
    path += "d/";
    deep.push_back(
        {.path = path, .kind = Kind::directory, .mode = 0755, .long_name = LongName::pax});
  }
  // "Tarvix/" and 65 times "d/" make 137 bytes, far below the 4096-byte limit, so depth is the
  // only rule this path breaks.
  const std::string level_65 = "Tarvix/" + [] {
    std::string s;
    for (int i = 0; i < 65; ++i) s += "d/";
    return s;
  }();
  std::string wide_path = "Tarvix";
  // 6 + 20 * 211 = 4226 bytes. Each name has 210 bytes and there are only 20 levels, so neither
  // the name limit nor the depth limit can be what refuses it.
  for (int i = 0; i < 20; ++i) wide_path += "/" + std::string(210, 'w');
  const std::string long_name = "Tarvix/" + std::string(256, 'n');
  // The name and the link target are one byte over their limits, 256 against 255 and 4097 against
  // 4096. The two messages about overlong paths and names quote just the first 160 bytes, while
  // the one about the target names the link and leaves the target out.
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string message;
  } cases[] = {
      {"5,000 nested folders", deep,
       "the package holds an entry nested deeper than 64 folders: " + level_65},
      {"a name of 256 bytes",
       {dir("Tarvix/"), {.path = long_name, .data = "x", .long_name = LongName::pax}},
       "the package holds an entry with a name longer than 255 bytes: " + long_name.substr(0, 160)},
      {"a path of 4,226 bytes",
       {dir("Tarvix/"), {.path = wide_path, .data = "x", .long_name = LongName::gnu}},
       "the package holds an entry whose path is longer than 4096 bytes: " +
           wide_path.substr(0, 160)},
      {"a link target of 4,097 bytes",
       {dir("Tarvix/"),
        {.path = "Tarvix/l",
         .kind = Kind::symlink,
         .link = std::string(4097, 't'),
         .mode = 0777,
         .long_name = LongName::pax}},
       "the package holds a link whose target is longer than 4096 bytes: Tarvix/l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(test::make_package(c.entries), c.message);
  }
  // 64 levels are a bundle's own business.
  std::vector<TarEntry> allowed(deep.begin(), deep.begin() + 64);
  // allowed ends with deep[63], 63 folders below Tarvix, so "f" is the 64th level: exactly at the
  // limit.
  allowed.push_back({.path = allowed.back().path + "f", .data = "x", .long_name = LongName::pax});
  test::TempDir scratch;
  const fs::path into = fs::canonical(scratch.path()) / "into";
  fs::create_directory(into);
  const auto package = test::make_package(allowed);
  // Calls unpack directly, because this tree holds no programs and replace_bundle would refuse it
  // for that reason.
  const auto unpacked = unpack(bytes_of(package), into, unpack_bound(package.size()));
  EXPECT_TRUE(unpacked) << unpacked.error().message();
}

// A signed package whose bundle cannot run would leave no program at all:
// the restart and every later launch would fail, with no backup left.
TEST_F(HostilePackage, ABundleWithoutItsTwoProgramsIsRefusedBeforeAnythingMoves) {
  // Both are valid on their own, so each case is wrong in one of the two programs only. No package
  // here has a tarvix-bundle mark either, yet the messages name the programs, so those are checked
  // before the mark.
  const TarEntry launcher = file("Tarvix/tarvix-desktop", "launcher", 0755);
  const TarEntry shell = file("Tarvix/tarvix-desktop-app", "shell", 0755);
  // The links are judged as links and not followed: /bin/sh is an executable file, but a bundle
  // must bring its own programs, and even a link to the other program inside the bundle is
  // refused. The folder has mode 0755, so a test of the execute bits alone would let it through.
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string message;
  } cases[] = {
      {"no shell", {dir("Tarvix/"), launcher}, "the package's bundle has no tarvix-desktop-app"},
      {"no launcher", {dir("Tarvix/"), shell}, "the package's bundle has no tarvix-desktop"},
      {"the shell a folder",
       {dir("Tarvix/"), launcher, dir("Tarvix/tarvix-desktop-app/"),
        file("Tarvix/tarvix-desktop-app/x", "x", 0755)},
       "the package's tarvix-desktop-app is not a regular file"},
      {"the shell not executable",
       {dir("Tarvix/"), launcher, file("Tarvix/tarvix-desktop-app", "shell", 0644)},
       "the package's tarvix-desktop-app is not executable"},
      {"the shell a link to a program elsewhere",
       {dir("Tarvix/"), launcher, link("Tarvix/tarvix-desktop-app", "/bin/sh")},
       "the package's tarvix-desktop-app is not a regular file"},
      {"the launcher a link inside the bundle",
       {dir("Tarvix/"), shell, link("Tarvix/tarvix-desktop", "tarvix-desktop-app")},
       "the package's tarvix-desktop is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(test::make_package(c.entries), c.message);
  }
}

// The new tree must carry the mark of the release it was offered as: without
// it, or with another version's, the installed copy would never be replaced
// again (or would be offered the same release at every check).
TEST_F(HostilePackage, ATreeWithoutTheOfferedVersionsMarkIsRefused) {
  // These pass the check for the two programs, so the mark is the only thing left to refuse.
  const std::vector<TarEntry> programs = {dir("Tarvix/"),
                                          file("Tarvix/tarvix-desktop", "launcher", 0755),
                                          file("Tarvix/tarvix-desktop-app", "shell", 0755)};
  // Copies the base list for each case, so that no case sees the entries added for another.
  const auto with = [&](std::vector<TarEntry> more) {
    auto entries = programs;
    entries.insert(entries.end(), more.begin(), more.end());
    return test::make_package(entries);
  };
  const std::string malformed =
      "the package's tarvix-bundle file is not the line \"com.tarvix.desktop <version>\"";
  // The version must be the same in full, neither older nor newer. Build metadata counts too:
  // 0.2.0+1 ranks equal to 0.2.0 in semantic versioning, so a comparison by precedence would
  // accept it. The overlong mark begins with the correct line and is refused for what follows. The
  // linked mark and the one with mode 0666 have the right text, which shows that file type and
  // permissions are checked besides the contents.
  struct Case {
    const char* name;
    std::string package;
    std::string message;
  } cases[] = {
      {"no mark", with({}), "the package's bundle has no tarvix-bundle"},
      {"the running version's mark",
       with({file("Tarvix/tarvix-bundle", "com.tarvix.desktop 0.1.0\n")}),
       "the package's tarvix-bundle file names 0.1.0, the release is 0.2.0"},
      {"a later version's mark", with({file("Tarvix/tarvix-bundle", "com.tarvix.desktop 0.3.0\n")}),
       "the package's tarvix-bundle file names 0.3.0, the release is 0.2.0"},
      {"0.2.0 with build metadata",
       with({file("Tarvix/tarvix-bundle", "com.tarvix.desktop 0.2.0+1\n")}),
       "the package's tarvix-bundle file names 0.2.0+1, the release is 0.2.0"},
      {"another product's mark", with({file("Tarvix/tarvix-bundle", "org.example 0.2.0\n")}),
       malformed},
      {"a mark too long",
       with({file("Tarvix/tarvix-bundle", "com.tarvix.desktop 0.2.0\n" + std::string(300, ' '))}),
       malformed},
      {"the mark a folder", with({dir("Tarvix/tarvix-bundle/")}),
       "the package's tarvix-bundle is not a regular file"},
      {"the mark a link to one",
       with({file("Tarvix/share/mark", "com.tarvix.desktop 0.2.0\n"),
             link("Tarvix/tarvix-bundle", "share/mark")}),
       "the package's tarvix-bundle is not a regular file"},
      {"a mark others may write",
       with({file("Tarvix/tarvix-bundle", "com.tarvix.desktop 0.2.0\n", 0666)}),
       "others may write to the package's tarvix-bundle file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.package, c.message);
  }
}

TEST_F(HostilePackage, BrokenOrPaddedStreamsAreRefused) {
  // Even unbroken, this bundle would be refused because it has no tarvix-desktop-app. Getting the
  // stream's error instead shows that the whole stream is checked before the contents of the tree.
  const std::vector<TarEntry> entries = {dir("Tarvix/"), file("Tarvix/tarvix-desktop", "new")};
  const std::string tar = test::make_tar(entries);
  const std::string package = test::gzip(tar);
  // Exactly one gzip layer is accepted, so two layers get the same message as none. Cutting 4
  // bytes removes the length field from gzip's 8-byte trailer while all compressed data is still
  // there, so the unpacker has to read past the last tar block to notice. Garbage is tried both
  // after the gzip stream and inside it after the tar end. Tar works in blocks of 512 bytes, so a
  // cut at 700 ends 188 bytes into the second one.
  struct Case {
    const char* name;
    std::string package;
    std::string message;
  } cases[] = {
      {"not gzip", tar, "the package is not gzip data"},
      {"empty", "", "the package is not gzip data"},
      {"gzip inside gzip", test::gzip(package), "the package is not gzip data"},
      {"truncated gzip", package.substr(0, package.size() / 2), "truncated gzip input"},
      {"gzip without its trailer", package.substr(0, package.size() - 4),
       "the package's gzip data is cut short or broken"},
      {"garbage after the gzip stream", package + "garbage",
       "the package has data after its archive"},
      {"garbage after the tar end", test::gzip(tar + "garbage"),
       "the package has data after its archive"},
      {"gzip of something else", test::gzip(std::string(4096, 'x')), "Unrecognized archive format"},
      {"a tar cut short", test::gzip(tar.substr(0, 700)), "Truncated tar archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.package, c.message);
  }
}

}  // namespace
}  // namespace tarvix::install
