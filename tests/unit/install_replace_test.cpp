// Bundle replacement: the texts it renders (previous-version names, shell
// quoting, the administrator commands of both platforms, the AppleScript
// literal), the exchange and its fallbacks through seams, and the faults that
// need another process: a user who cannot write the bundle's folder, and a
// process killed at each step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <utility>

#include "archive_support.hpp"
#include "install/bundle.hpp"
#include "install/install.hpp"
#include "update_support.hpp"

extern char** environ;

namespace tarvix::install {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs `sh -c command` and returns its exit status.
int run_sh(const std::string& command) { return test::run({"/bin/sh", "-c", command}); }

// ---- Texts ----

TEST(ReplaceText, PreviousVersionNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Applications/Tarvix.app", "Tarvix (previous version).app"},
      {"/home/u/.local/opt/Tarvix", "Tarvix (previous version)"},
      {"/opt/Tarvix/", "Tarvix (previous version)"},
      {"/x/Tarvix.beta.app", "Tarvix.beta (previous version).app"},
      {"/x/.tarvix", ".tarvix (previous version)"},
  };
  for (const auto& [bundle, name] : cases) {
    SCOPED_TRACE(bundle);
    EXPECT_EQ(previous_version_name(bundle), name);
  }
}

TEST(ReplaceText, ShellQuotingReadsBackAsTheSameBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/Tarvix", "'/opt/Tarvix'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"a b\t$HOME ${x} `id` $(id) \\ \" ; & | * ?",
       "'a b\t$HOME ${x} `id` $(id) \\ \" ; & | * ?'"},
      {"line\nbreak\n", "'line\nbreak\n'"},
      {"not utf-8 \xff\xfe\xc0", "'not utf-8 \xff\xfe\xc0'"},
      {"", "''"},
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(quoted);
    EXPECT_EQ(shell_quote(text), quoted);
    const auto printed = test::run_capture({"/bin/sh", "-c", "printf %s " + quoted});
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.out, text);
  }
}

TEST(ReplaceText, QuotingForMacOSReplacesBytesThatAreNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"Tarvix.app", "'Tarvix.app'"},
      {"caf\xc3\xa9 \xe0\xb8\x97 \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xe0\xb8\x97 \xf0\x9f\x98\x80'"},
      {"a\xff"
       "b",
       "'a\xef\xbf\xbd"
       "b'"},
      {"cut \xe2\x82", "'cut \xef\xbf\xbd'"},                        // one subpart
      {"overlong \xc0\xaf", "'overlong \xef\xbf\xbd\xef\xbf\xbd'"},  // two bytes
      {"surrogate \xed\xa0\x80", "'surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd'"},
      {"it's \xff", "'it'\\''s \xef\xbf\xbd'"},
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(quoted);
    EXPECT_EQ(shell_quote_utf8(text), quoted);
  }
}

TEST(ReplaceText, AppleScriptLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\\b", "\"a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\\\"", "\"\\\\\\\"\""},  // the backslash is doubled before the quote is escaped
      {"it's\nnext", "\"it's\nnext\""},
      {"", "\"\""},
  };
  for (const auto& [text, literal] : cases) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(applescript_literal(text), literal);
  }
  EXPECT_EQ(administrator_script("echo \"a\\b\""),
            "do shell script \"echo \\\"a\\\\b\\\"\" with administrator privileges");
}

const WorkingPaths k_paths{"/tmp/tarvix-updated-app-Ab12Cd", "/Applications/Tarvix.app",
                           "/tmp/tarvix-current-app-Xy34Zw/current_app"};

TEST(ReplaceText, TheCommandsAsRendered) {
  EXPECT_EQ(move_aside_command(k_paths),
            "new=$(mktemp -d -- '/Applications/Tarvix.app'.new-XXXXXX) || exit 1; if cp -RP "
            "--preserve=mode,timestamps,links -- '/tmp/tarvix-updated-app-Ab12Cd'/. \"$new\" && "
            "chmod --reference='/tmp/tarvix-updated-app-Ab12Cd' -- \"$new\" && chown -hR "
            "--reference='/Applications/Tarvix.app' -- \"$new\" && chmod -R go-w -- \"$new\"; "
            "then :; else rm -rf -- \"$new\"; exit 1; fi; mv -fT -- '/Applications/Tarvix.app' "
            "'/tmp/tarvix-current-app-Xy34Zw/current_app' || { rm -rf -- \"$new\"; exit 1; }; if "
            "mv -fT -- \"$new\" '/Applications/Tarvix.app'; then rm -rf -- "
            "'/tmp/tarvix-current-app-Xy34Zw/current_app'; else mv -fT -- "
            "'/tmp/tarvix-current-app-Xy34Zw/current_app' '/Applications/Tarvix.app'; rm -rf -- "
            "\"$new\"; exit 1; fi; exit 0");
  EXPECT_EQ(elevated_move_aside(k_paths),
            (std::vector<std::string>{"pkexec", "/bin/sh", "-c", move_aside_command(k_paths)}));
  EXPECT_EQ(
      osascript_command(k_paths),
      "result=$(/usr/bin/osascript -l JavaScript -e "
      "'ObjC.import(\"stdlib\");ObjC.bindFunction(\"renamex_np\",[\"int\",[\"char *\",\"char *\","
      "\"unsigned int\"]]);function run(argv){return "
      "$.renamex_np(argv[0],argv[1],2)===0?\"swapped\":\"failed\";}' "
      "'/tmp/tarvix-updated-app-Ab12Cd' '/Applications/Tarvix.app' 2>/dev/null); "
      "if [ \"$result\" = swapped ]; then rm -rf '/tmp/tarvix-updated-app-Ab12Cd'; "
      "elif [ \"$result\" = failed ]; then mv -f '/Applications/Tarvix.app' "
      "'/tmp/tarvix-current-app-Xy34Zw/current_app' || exit $?; if mv -f "
      "'/tmp/tarvix-updated-app-Ab12Cd' '/Applications/Tarvix.app'; then rm -rf "
      "'/tmp/tarvix-current-app-Xy34Zw/current_app'; else mv -f "
      "'/tmp/tarvix-current-app-Xy34Zw/current_app' '/Applications/Tarvix.app'; exit 1; fi; "
      "else exit 1; fi; exit 0");
}

// Real directories with names the shell would misread unquoted.
class CommandRun : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::canonical(m_dir.path()) / "it's a $dir `x` \\ \"q\"\nline";
    paths = {m_root / "new bundle", m_root / "apps" / "Tarvix $(id)",
             m_root / "backup" / "current_app"};
    fs::create_directories(paths.extraction);
    fs::create_directories(paths.bundle);
    fs::create_directories(paths.backup.parent_path());
    test::write_file(paths.extraction / "version", "new");
    test::write_file(paths.bundle / "version", "old");
  }
  std::string version() const { return test::read_file(paths.bundle / "version"); }

  test::TempDir m_dir;
  fs::path m_root;
  WorkingPaths paths;
};

TEST_F(CommandRun, TheMoveAsideCommandDoesWhatItSays) {
  // Linux paths are bytes: one that is not UTF-8 is named exactly.
  paths.bundle = paths.bundle.parent_path() / "Tarvix \xff";
  fs::rename(m_root / "apps" / "Tarvix $(id)", paths.bundle);

  // Nothing but the bundle is left beside it: no copy of the new tree.
  const auto beside_bundle = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(paths.bundle.parent_path()))
      names.push_back(entry.path().filename());
    return names;
  };
  const std::vector<std::string> only_bundle = {paths.bundle.filename()};

  fs::rename(paths.extraction, m_root / "elsewhere");  // the copy fails
  EXPECT_EQ(run_sh(move_aside_command(paths)), 1);
  EXPECT_EQ(version(), "old");
  EXPECT_FALSE(fs::exists(paths.backup));
  EXPECT_EQ(beside_bundle(), only_bundle);

  fs::rename(m_root / "elsewhere", paths.extraction);
  fs::permissions(paths.extraction / "version", fs::perms(0666));
  EXPECT_EQ(run_sh(move_aside_command(paths)), 0);
  EXPECT_EQ(version(), "new");
  EXPECT_EQ(fs::status(paths.bundle / "version").permissions(), fs::perms(0644))
      << "no group or other write bit";
  EXPECT_FALSE(fs::exists(paths.backup));
  EXPECT_EQ(beside_bundle(), only_bundle);

  fs::remove_all(paths.bundle);  // the bundle is gone: nothing moves
  EXPECT_NE(run_sh(move_aside_command(paths)), 0);
  EXPECT_TRUE(fs::exists(paths.extraction));
  EXPECT_FALSE(fs::exists(paths.bundle));
  EXPECT_TRUE(fs::is_empty(paths.bundle.parent_path()));
}

TEST_F(CommandRun, TheMacOSCommandFollowsTheSwapScriptsAnswer) {
  // osascript stands in as a script that answers as told; the rest of the
  // command runs as written.
  const fs::path fake = m_dir.path() / "osascript";
  const auto command_answering = [&](const std::string& answer) {
    test::write_file(fake, "#!/bin/sh\necho " + answer + "\necho noise >&2\n");
    fs::permissions(fake, fs::perms::owner_all);
    std::string command = osascript_command(paths);
    command.replace(command.find("/usr/bin/osascript"), 18, shell_quote(fake.native()));
    return command;
  };

  EXPECT_EQ(run_sh(command_answering("other")), 1);
  EXPECT_EQ(version(), "old");
  EXPECT_TRUE(fs::exists(paths.extraction));

  EXPECT_EQ(run_sh(command_answering("failed")), 0);  // the move-aside
  EXPECT_EQ(version(), "new");
  EXPECT_FALSE(fs::exists(paths.extraction));
  EXPECT_FALSE(fs::exists(paths.backup));

  fs::create_directories(paths.extraction);  // after a swap it holds the old bundle
  EXPECT_EQ(run_sh(command_answering("swapped")), 0);
  EXPECT_FALSE(fs::exists(paths.extraction));
  EXPECT_EQ(version(), "new");
}

// ---- The replacement through seams ----

// The bundle is an installed 0.1.0; the package is release 0.2.0.
const Versions k_versions{*base::Version::parse("0.1.0"), *base::Version::parse("0.2.0")};
constexpr const char* k_old_mark = "com.tarvix.desktop 0.1.0\n";

class Replacement : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::canonical(m_dir.path());
    fs::create_directories(bundle() / "share");
    test::write_file(bundle() / "tarvix-desktop", "old program");
    test::write_file(bundle() / "share" / "icon", "old icon");
    test::write_file(bundle() / "tarvix-bundle", k_old_mark);
    fs::permissions(bundle(), fs::perms(0700));
    fs::create_directories(temp());
    fs::create_directories(home());
    old_listing = test::tree_listing(bundle());
    package = test::make_package({
        {.path = "Tarvix-0.2.0/", .kind = TarEntry::Kind::directory, .mode = 0700},
        {.path = "Tarvix-0.2.0/tarvix-desktop", .data = "new program", .mode = 0755},
        {.path = "Tarvix-0.2.0/tarvix-desktop-app", .data = "new shell", .mode = 0755},
        {.path = "Tarvix-0.2.0/share/icon", .data = "new icon"},
        {.path = "Tarvix-0.2.0/tarvix-bundle", .data = "com.tarvix.desktop 0.2.0\n"},
    });
    new_listing =
        "share 40755\nshare/icon 100644 = new icon\n"
        "tarvix-bundle 100644 = com.tarvix.desktop 0.2.0\n\n"
        "tarvix-desktop 100755 = new program\ntarvix-desktop-app 100755 = new shell\n";
  }

  fs::path bundle() const { return m_root / "apps" / "Tarvix"; }
  fs::path temp() const { return m_root / "tmp"; }
  fs::path home() const { return m_root / "home"; }

  ReplaceSeams seams() const {
    auto seams = ReplaceSeams::system();
    seams.temp_dir = temp();
    seams.home = home();
    seams.elevate = [](const WorkingPaths&) -> Result<void> { return base::fail("no elevator"); };
    seams.reached = [this](Step step) { steps.push_back(step); };
    return seams;
  }
  static Result<void> exchange_fails(int code) {
    return std::unexpected(Error::from_errno("renameat2", code));
  }
  Result<void> replace(const ReplaceSeams& s) const {
    return replace_bundle(bundle(), bytes_of(package), k_versions, s);
  }
  // "PATH is not an installed Tarvix bundle (REASON)"
  std::string not_a_bundle(const std::string& reason) const {
    return bundle().string() + " is not an installed Tarvix bundle (" + reason + ")";
  }
  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir m_dir;
  fs::path m_root;
  std::string package, old_listing, new_listing;
  mutable std::vector<Step> steps;
};

TEST_F(Replacement, TheExchangePutsTheNewBundleInPlaceAndRemovesTheOld) {
  ASSERT_TRUE(replace(seams()));
  EXPECT_EQ(test::tree_listing(bundle()), new_listing);
  EXPECT_EQ(fs::status(bundle()).permissions(), fs::perms(0755));
  EXPECT_EQ(steps, (std::vector<Step>{Step::unpacked, Step::swapped}));
  EXPECT_TRUE(fs::is_empty(temp()));
  EXPECT_EQ(names_in(m_root / "apps"), std::vector<std::string>{"Tarvix"});
}

TEST_F(Replacement, WithoutTheExchangeTheOldBundleMovesAside) {
  auto s = seams();
  s.exchange = [](const fs::path&, const fs::path&) { return exchange_fails(EINVAL); };
  ASSERT_TRUE(replace(s));
  EXPECT_EQ(test::tree_listing(bundle()), new_listing);
  EXPECT_EQ(steps, (std::vector<Step>{Step::unpacked, Step::moved_aside}));
  EXPECT_TRUE(fs::is_empty(temp()));
}

TEST_F(Replacement, PermissionDeniedGoesStraightToTheAdministrator) {
  auto s = seams();
  s.exchange = [](const fs::path&, const fs::path&) { return exchange_fails(EACCES); };
  std::vector<std::string> commands;
  s.elevate = [&](const WorkingPaths& paths) -> Result<void> {
    commands.push_back(move_aside_command(paths));
    if (run_sh(commands.back()) != 0) return base::fail("sh failed");
    return {};
  };
  ASSERT_TRUE(replace(s));
  EXPECT_EQ(test::tree_listing(bundle()), new_listing);
  EXPECT_EQ(steps, (std::vector<Step>{Step::unpacked, Step::elevating}));  // no move-aside
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_TRUE(fs::is_empty(temp()));

  // Cancelled: the old bundle stays. (Marked 0.1.0 again, so that 0.2.0
  // still goes in place of it.)
  test::write_file(bundle() / "tarvix-bundle", k_old_mark);
  steps.clear();
  s.elevate = [](const WorkingPaths&) -> Result<void> { return base::fail("dismissed"); };
  const std::string before = test::tree_listing(bundle());
  auto cancelled = replace(s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "Failed to move the new app into place");
  EXPECT_EQ(cancelled.error().code(), EACCES);
  EXPECT_EQ(test::tree_listing(bundle()), before);
  EXPECT_TRUE(fs::is_empty(temp()));
}

TEST_F(Replacement, AFailedMoveInPutsTheOldBundleBack) {
  auto s = seams();
  s.exchange = [](const fs::path&, const fs::path&) { return exchange_fails(EXDEV); };
  s.reached = [&](Step step) {
    if (step == Step::moved_aside) fs::remove_all(fs::path(temp()) / names_in(temp()).back());
  };
  auto replaced = replace(s);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "No such file or directory");
  EXPECT_EQ(test::tree_listing(bundle()), old_listing);
  EXPECT_TRUE(fs::is_empty(temp()));
}

TEST_F(Replacement, WhenTheOldBundleCannotGoBackItIsKeptWhereTheUserFindsIt) {
  // Both renames fail: the bundle's folder is replaced by a file after the
  // old bundle has moved out, so neither the new nor the old one can go in.
  const auto sabotage = [&](Step step) {
    if (step != Step::moved_aside) return;
    fs::remove(m_root / "apps");
    test::write_file(m_root / "apps", "not a folder");
  };
  const std::string copy = "Tarvix (previous version)";

  auto s = seams();
  s.exchange = [](const fs::path&, const fs::path&) { return exchange_fails(EINVAL); };
  s.reached = sabotage;
  auto replaced = replace(s);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(),
            "failed to install the update and to restore the previous app, which was left at " +
                (home() / copy).string());
  EXPECT_EQ(test::tree_listing(home() / copy), old_listing);
  EXPECT_TRUE(fs::is_empty(temp()));

  // The name is taken in the home folder too: the backup directory stays.
  fs::remove(m_root / "apps");
  fs::create_directories(bundle());
  test::write_file(bundle() / "tarvix-desktop", "old program");
  test::write_file(bundle() / "tarvix-bundle", k_old_mark);
  auto again = replace(s);
  ASSERT_FALSE(again);
  const auto kept = names_in(temp());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("tarvix-current-app-"));
  EXPECT_EQ(again.error().message(),
            "failed to install the update and to restore the previous app, which was left at " +
                (temp() / kept[0] / "current_app").string());
  EXPECT_EQ(test::tree_listing(temp() / kept[0] / "current_app"),
            "tarvix-bundle 100644 = com.tarvix.desktop 0.1.0\n\n"
            "tarvix-desktop 100644 = old program\n");
}

TEST_F(Replacement, ATempDirOnAnotherDeviceIsPassedOverForTheBundlesFolder) {
  struct stat shm {
  }, here{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(m_root.c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "/dev/shm is not another device here";
  }
  std::string pattern = "/dev/shm/tarvix-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path other = pattern;
  auto s = seams();
  s.temp_dir = other;
  std::vector<std::string> beside;
  s.reached = [&](Step step) {
    if (step == Step::unpacked) beside = names_in(m_root / "apps");
  };
  const auto replaced = replace(s);
  EXPECT_TRUE(fs::is_empty(other));
  fs::remove_all(other);
  ASSERT_TRUE(replaced);
  ASSERT_EQ(beside.size(), 3u);
  EXPECT_EQ(beside[0], "Tarvix");
  EXPECT_TRUE(beside[1].starts_with("tarvix-current-app-"));
  EXPECT_TRUE(beside[2].starts_with("tarvix-updated-app-"));
  EXPECT_EQ(names_in(m_root / "apps"), std::vector<std::string>{"Tarvix"});
  EXPECT_EQ(test::tree_listing(bundle()), new_listing);
}

TEST_F(Replacement, AMissingBundleEndsTheInstallAtOnce) {
  fs::remove_all(bundle());
  auto replaced = replace(seams());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "No such file or directory");
  EXPECT_EQ(replaced.error().call(), "lstat");
  EXPECT_TRUE(fs::is_empty(temp()));
}

// ---- A bundle the install must not trust ----

// Programs run from a folder that others may write, or with a mark another
// user wrote: the folder is not this user's installed bundle, whatever the
// mark says, and nothing in it is touched (the other user's files included).
TEST_F(Replacement, AMarkOrFolderOfAnotherUserIsNotReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t mark_owner;
    std::string reason;
  } cases[] = {
      {"a shared sticky folder, marked by nobody", 01777, 65534, "others may write to it"},
      {"root's folder, marked by nobody", 0755, 65534,
       "its tarvix-bundle file belongs to user 65534"},
      {"a shared sticky folder, marked by root", 01777, 0, "others may write to it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(bundle() / "theirs", "another user's file");
    ASSERT_EQ(::chown((bundle() / "theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((bundle() / "tarvix-bundle").c_str(), c.mark_owner, c.mark_owner), 0);
    ASSERT_EQ(::chmod(bundle().c_str(), c.folder_mode), 0);
    const std::string before = test::tree_listing(bundle());
    steps.clear();
    const auto replaced = replace(seams());
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), not_a_bundle(c.reason));
    EXPECT_EQ(test::tree_listing(bundle()), before);
    EXPECT_EQ(test::read_file(bundle() / "theirs"), "another user's file");
    EXPECT_TRUE(steps.empty()) << "refused before anything was unpacked";
    EXPECT_TRUE(fs::is_empty(temp()));
  }
}

// The mark is looked at again right before the swap: a package may take
// minutes to unpack, and a mark removed, rewritten or opened to others in that
// time ends the install with the old bundle in place.
TEST_F(Replacement, TheMarkIsCheckedAgainRightBeforeTheSwap) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string reason;
  } cases[] = {
      {"removed", [&] { fs::remove(bundle() / "tarvix-bundle"); },
       "no tarvix-bundle file, which `cmake --install` writes"},
      {"rewritten for another version",
       [&] { test::write_file(bundle() / "tarvix-bundle", "com.tarvix.desktop 0.0.9\n"); },
       "its tarvix-bundle file names 0.0.9, the program is 0.1.0"},
      {"opened to others", [&] { fs::permissions(bundle() / "tarvix-bundle", fs::perms(0666)); },
       "others may write to its tarvix-bundle file"},
      {"the folder opened to others", [&] { fs::permissions(bundle(), fs::perms(0777)); },
       "others may write to it"},
  };
  for (const bool exchange : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (exchange ? "" : ", without the exchange"));
      fs::permissions(bundle(), fs::perms(0700));
      test::write_file(bundle() / "tarvix-bundle", k_old_mark);
      fs::permissions(bundle() / "tarvix-bundle", fs::perms(0644));
      auto s = seams();
      if (!exchange)
        s.exchange = [](const fs::path&, const fs::path&) { return exchange_fails(EINVAL); };
      s.reached = [&](Step step) {
        steps.push_back(step);
        if (step == Step::unpacked) c.change();
      };
      steps.clear();
      const auto replaced = replace(s);
      ASSERT_FALSE(replaced);
      EXPECT_EQ(replaced.error().message(), not_a_bundle(c.reason));
      EXPECT_EQ(steps, std::vector<Step>{Step::unpacked}) << "nothing moved";
      EXPECT_EQ(test::read_file(bundle() / "tarvix-desktop"), "old program");
      EXPECT_TRUE(fs::is_empty(temp()));
    }
  }
}

// The bundle moved away during the unpack and a folder of the user's own put
// at its path, mark and all: that folder is not the one checked, so it is
// neither swapped out nor deleted with the working folders. Also when the
// change comes between the last look and the rename itself: what the rename
// took out is put back.
TEST_F(Replacement, OnlyTheFolderCheckedAtTheStartIsSwapped) {
  const fs::path moved = m_root / "apps" / "Tarvix.moved";
  const fs::path apps_moved = m_root / "apps.moved";
  const auto users_folder = [&] {
    fs::create_directories(bundle() / "documents");
    test::write_file(bundle() / "documents" / "thesis.txt", "years of work");
    test::write_file(bundle() / "tarvix-bundle", k_old_mark);
  };
  const auto substitute = [&] {
    fs::rename(bundle(), moved);
    users_folder();
  };
  // The folder above the bundle moved away and a new one made in its place.
  const auto substitute_above = [&] {
    fs::rename(m_root / "apps", apps_moved);
    users_folder();
  };
  const std::string users_listing =
      "documents 40755\ndocuments/thesis.txt 100644 = years of work\n"
      "tarvix-bundle 100644 = com.tarvix.desktop 0.1.0\n\n";
  const std::string replaced_message =
      "the folder at this path is not the one checked when the install began";
  enum class When { during_unpack, at_the_rename };
  struct Case {
    const char* name;
    When when;
    bool exchange;
    bool above;  // the folder above is replaced, not the bundle
  } cases[] = {
      {"during the unpack", When::during_unpack, true, false},
      {"during the unpack, without the exchange", When::during_unpack, false, false},
      {"the folder above, during the unpack", When::during_unpack, true, true},
      {"between the last look and the exchange", When::at_the_rename, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto change = c.above ? std::function<void()>(substitute_above) : substitute;
    auto s = seams();
    s.reached = [&](Step step) {
      steps.push_back(step);
      if (step == Step::unpacked && c.when == When::during_unpack) change();
    };
    if (!c.exchange) {
      s.exchange = [](const fs::path&, const fs::path&) { return exchange_fails(EINVAL); };
    } else if (c.when == When::at_the_rename) {
      s.exchange = [&, first = true](const fs::path& a, const fs::path& b) mutable {
        if (std::exchange(first, false)) change();
        return exchange_paths(a, b);
      };
    }
    steps.clear();
    const auto replaced = replace(s);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(),
              c.when == When::during_unpack ? not_a_bundle(replaced_message) : replaced_message);
    EXPECT_EQ(test::tree_listing(bundle()), users_listing);
    EXPECT_EQ(test::tree_listing(c.above ? apps_moved / "Tarvix" : moved), old_listing);
    EXPECT_EQ(steps, std::vector<Step>{Step::unpacked});
    EXPECT_TRUE(fs::is_empty(temp())) << test::tree_listing(temp());
    // As it was for the next case.
    if (c.above) {
      fs::remove_all(m_root / "apps");
      fs::rename(apps_moved, m_root / "apps");
    } else {
      fs::remove_all(bundle());
      fs::rename(moved, bundle());
    }
  }
}

// And should the way back fail as well, what the exchange took out is left
// where it lies, not removed with the working folders.
TEST_F(Replacement, WhatCannotBePutBackIsLeftWhereItLies) {
  const fs::path moved = m_root / "apps" / "Tarvix.moved";
  int calls = 0;
  auto s = seams();
  s.exchange = [&](const fs::path& a, const fs::path& b) -> Result<void> {
    if (++calls > 1) return exchange_fails(EIO);
    fs::rename(bundle(), moved);
    fs::create_directories(bundle());
    test::write_file(bundle() / "thesis.txt", "years of work");
    return exchange_paths(a, b);
  };
  const auto replaced = replace(s);
  ASSERT_FALSE(replaced);
  const auto kept = names_in(temp());
  const auto extraction = std::find_if(kept.begin(), kept.end(), [](const std::string& name) {
    return name.starts_with("tarvix-updated-app-");
  });
  ASSERT_NE(extraction, kept.end()) << test::tree_listing(temp());
  EXPECT_EQ(replaced.error().message(),
            "the folder at this path is not the one checked when the install began; what was "
            "there is left at " +
                (temp() / *extraction).string());
  EXPECT_EQ(test::tree_listing(temp() / *extraction), "thesis.txt 100644 = years of work\n");
  EXPECT_EQ(test::tree_listing(moved), old_listing);
}

// ---- Faults in another process ----

class InstallProcess : public Replacement {
 protected:
  void SetUp() override {
    Replacement::SetUp();
    test::write_file(package_file(), package);
  }
  fs::path package_file() const { return m_root / "Tarvix.tar.gz"; }
  // The probe run as user 65534 (nobody), with the test's temporary folder
  // and home and any further environment given.
  auto probe_as_nobody(std::vector<std::string> environment = {}) const {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back("TMPDIR=" + temp().string());
    argv.push_back("HOME=" + home().string());
    const auto rest = probe();
    argv.insert(argv.end(), rest.begin(), rest.end());
    return test::run_capture(argv);
  }

  std::vector<std::string> probe(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {TARVIX_INSTALL_PROBE, bundle(), package_file()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
};

// A user who may not write the bundle's folder: the exchange is refused and
// the administrator replacement runs through the elevator on PATH.
TEST_F(InstallProcess, ABundleTheUserCannotWriteGoesThroughTheElevator) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  fs::permissions(m_root, fs::perms(0755));
  fs::permissions(temp(), fs::perms(01777));
  fs::permissions(bundle(), fs::perms(0755));
  const fs::path bin = m_root / "bin";
  fs::create_directories(bin);
  const auto as_nobody = [&] {
    return probe_as_nobody({"PATH=" + bin.string() + ":/usr/bin:/bin"});
  };

  // The elevator is cancelled: nothing changes.
  test::write_file(bin / "pkexec", "#!/bin/sh\nexit 126\n");
  fs::permissions(bin / "pkexec", fs::perms(0755));
  auto cancelled = as_nobody();
  EXPECT_EQ(cancelled.out, "Failed to move the new app into place\n") << cancelled.err;
  EXPECT_EQ(test::tree_listing(bundle()), old_listing);
  EXPECT_TRUE(fs::is_empty(temp()));

  // The elevator runs the command as root.
  fs::copy_file(TARVIX_FAKE_ELEVATOR, bin / "pkexec", fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chown((bin / "pkexec").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((bin / "pkexec").c_str(), 04755), 0);
  auto elevated = as_nobody();
  EXPECT_EQ(elevated.out, "installed\n") << elevated.err;
  EXPECT_EQ(test::tree_listing(bundle()), new_listing);
  EXPECT_TRUE(test::read_file(bin / "elevated.log").starts_with("/bin/sh -c new=$(mktemp "));
  EXPECT_TRUE(fs::is_empty(temp()));
  // The new tree belongs to the old bundle's owner (root), not to the user
  // who unpacked it, and nobody else may write to it.
  std::vector<fs::path> entries{bundle()};
  for (const auto& entry : fs::recursive_directory_iterator(bundle())) entries.push_back(entry);
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.string());
    struct stat info {};
    ASSERT_EQ(::lstat(entry.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    if (!S_ISLNK(info.st_mode)) {
      EXPECT_EQ(info.st_mode & 022, 0u);
    }
  }
}

// Another user's mark in a folder that root owns but anyone may write (a
// shared 1777 folder): run by nobody, the install would go to the
// administrator's move, a `rm -rf` as root. It is refused before anything is
// unpacked, and the elevator is never asked.
TEST_F(InstallProcess, AMarkWrittenByAnotherUserNeverReachesTheElevator) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  fs::permissions(m_root, fs::perms(0755));
  fs::permissions(temp(), fs::perms(01777));
  const fs::path bin = m_root / "bin";
  fs::create_directories(bin);
  fs::copy_file(TARVIX_FAKE_ELEVATOR, bin / "pkexec");
  ASSERT_EQ(::chown((bin / "pkexec").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((bin / "pkexec").c_str(), 04755), 0);
  struct Case {
    const char* name;
    mode_t folder_mode;
    std::string reason;
  } cases[] = {
      {"a shared 1777 folder", 01777, "others may write to it"},
      {"root's 0755 folder", 0755, "its tarvix-bundle file belongs to user 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(bundle() / "theirs", "daemon's file");
    ASSERT_EQ(::chown((bundle() / "tarvix-bundle").c_str(), 1, 1), 0);  // daemon
    ASSERT_EQ(::chmod(bundle().c_str(), c.folder_mode), 0);
    const std::string before = test::tree_listing(bundle());
    const auto run = probe_as_nobody({"PATH=" + bin.string() + ":/usr/bin:/bin"});
    EXPECT_EQ(run.out, not_a_bundle(c.reason) + "\n") << run.err;
    EXPECT_FALSE(fs::exists(bin / "elevated.log")) << "the elevator was asked";
    EXPECT_EQ(test::tree_listing(bundle()), before);
    EXPECT_TRUE(fs::is_empty(temp()));
  }
}

// An ordinary user must be able to remove what an install made, folders of
// mode 0500 included (root passes over their permission bits, so only another
// user shows this): the tree of a refused package, and after an update the
// old bundle. fs::remove_all stopped at the first file it could not unlink
// and left both in the temporary folder, at every update.
TEST_F(InstallProcess, AnOrdinaryUserRemovesFoldersWithoutWritePermission) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const auto give_to_nobody = [&] {
    ASSERT_EQ(::chown(m_root.c_str(), 65534, 65534), 0);
    for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    }
  };
  const auto as_nobody = [&] { return probe_as_nobody(); };
  const auto locked = [](const std::string& top) {
    return std::vector<TarEntry>{
        {.path = top + "/locked/", .kind = TarEntry::Kind::directory, .mode = 0500},
        {.path = top + "/locked/inner/", .kind = TarEntry::Kind::directory, .mode = 0500},
        {.path = top + "/locked/inner/file", .data = "x", .mode = 0400},
    };
  };

  // A package refused after it made a locked folder.
  std::vector<TarEntry> refused = {
      {.path = "Tarvix/", .kind = TarEntry::Kind::directory, .mode = 0755}};
  for (auto& entry : locked("Tarvix")) refused.push_back(entry);
  refused.push_back({.path = "Tarvix/fifo", .kind = TarEntry::Kind::fifo});
  test::write_file(package_file(), test::make_package(refused));
  give_to_nobody();
  auto refusal = as_nobody();
  EXPECT_EQ(refusal.out,
            "the package holds an entry that is not a file, directory or link: Tarvix/fifo\n")
      << refusal.err;
  EXPECT_EQ(test::tree_listing(bundle()), old_listing);
  EXPECT_TRUE(fs::is_empty(temp())) << test::tree_listing(temp());

  // An installed bundle with a locked folder, replaced: the old bundle goes.
  fs::create_directories(bundle() / "locked" / "inner");
  test::write_file(bundle() / "locked" / "inner" / "file", "old");
  fs::permissions(bundle() / "locked" / "inner", fs::perms(0500));
  fs::permissions(bundle() / "locked", fs::perms(0500));
  test::write_file(package_file(), package);
  give_to_nobody();
  auto installed = as_nobody();
  EXPECT_EQ(installed.out, "installed\n") << installed.err;
  EXPECT_EQ(test::tree_listing(bundle()), new_listing);
  EXPECT_TRUE(fs::is_empty(temp())) << test::tree_listing(temp());
}

// Starts the probe, waits for "stopped", kills it with SIGKILL.
void kill_when_stopped(const std::vector<std::string>& argv) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string said;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') said += c;
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(said, "stopped");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(InstallProcess, KilledAtAnyStepAWholeBundleIsLeft) {
  ::setenv("TMPDIR", temp().c_str(), 1);
  kill_when_stopped(probe({"--stop-at", "unpacked"}));
  EXPECT_EQ(test::tree_listing(bundle()), old_listing);

  kill_when_stopped(probe({"--stop-at", "swapped"}));
  EXPECT_EQ(test::tree_listing(bundle()), new_listing);

  // Without the exchange there is a moment with nothing at the bundle path:
  // the old bundle is whole at the backup path then, and the new one whole
  // in the extraction folder. The old bundle is put back first, so that the
  // two differ.
  fs::remove_all(temp());
  fs::create_directories(temp());
  fs::remove_all(bundle());
  fs::create_directories(bundle() / "share");
  test::write_file(bundle() / "tarvix-desktop", "old program");
  test::write_file(bundle() / "share" / "icon", "old icon");
  test::write_file(bundle() / "tarvix-bundle", k_old_mark);
  ASSERT_EQ(test::tree_listing(bundle()), old_listing);
  ASSERT_NE(old_listing, new_listing);
  kill_when_stopped(probe({"--stop-at", "moved_aside", "--no-exchange"}));
  ::unsetenv("TMPDIR");
  EXPECT_FALSE(fs::exists(bundle()));
  std::vector<std::string> backups, extractions;
  for (const auto& name : names_in(temp())) {
    if (name.starts_with("tarvix-current-app-")) backups.push_back(name);
    if (name.starts_with("tarvix-updated-app-")) extractions.push_back(name);
  }
  ASSERT_EQ(backups.size(), 1u);
  ASSERT_EQ(extractions.size(), 1u);
  EXPECT_EQ(test::tree_listing(temp() / backups[0] / "current_app"), old_listing);
  EXPECT_EQ(test::tree_listing(temp() / extractions[0]), new_listing);
}

}  // namespace
}  // namespace tarvix::install
