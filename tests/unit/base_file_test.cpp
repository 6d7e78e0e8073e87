// Whole-file writes and reads: the file holds the old content or the new,
// never a mix, and no temporary file is left behind; reads take regular files
// only, within a limit. Whether a folder can keep files at all. The children
// of a process, and the wait for one's end.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/file.hpp"
#include "base/sys.hpp"
#include "update_support.hpp"

namespace tarvix::base {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(WriteWhole, WritesAndReplacesWithoutLeavingTheTemporaryFile) {
  test::TempDir dir;
  const auto path = dir.path() / "state.json";
  ASSERT_TRUE(write_whole(path, std::string_view("first version, rather longer")));
  ASSERT_TRUE(write_whole(path, std::string_view("second")));
  EXPECT_EQ(test::read_file(path), "second");
  ASSERT_TRUE(write_whole(path, std::string_view("named temp"), dir.path() / "state.part"));
  EXPECT_EQ(test::read_file(path), "named temp");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(WriteWhole, AFailureLeavesTheOldFileAndNoTemporaryFile) {
  test::TempDir dir;
  // The rename fails: a folder stands where the file goes.
  const auto folder = dir.path() / "taken";
  std::filesystem::create_directory(folder);
  std::filesystem::create_directory(folder / "inside");
  auto renamed = write_whole(folder, std::string_view("content"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().call(), "rename");
  EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);

  // The temporary file cannot be made: its folder does not exist.
  auto opened = write_whole(dir.path() / "missing" / "file", std::string_view("content"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), ENOENT);
}

// A link planted where the temporary file used to be named (another local
// user's, in a shared folder, or left by a crash) is never written through:
// its target stays as it was, and no file is made where a dangling one points.
TEST(WriteWhole, NeverWritesThroughALinkPlantedAtTheTemporaryName) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const auto victim = dir.path() / "victim";
  test::write_file(victim, "untouched");
  const auto nowhere = dir.path() / "made-through-a-link";

  struct Case {
    const char* name;
    fs::path path;
    std::optional<fs::path> temp;
    fs::path planted;  // where the link is planted
    fs::path target;
  };
  const Case cases[] = {
      {"default name, link to a file", dir.path() / ".window-state.json", std::nullopt,
       dir.path() / ".window-state.json.tmp", victim},
      {"default name, dangling link", dir.path() / "Tarvix.desktop", std::nullopt,
       dir.path() / "Tarvix.desktop.tmp", nowhere},
      {"named temporary, link to a file", dir.path() / "release.json", dir.path() / "release.part",
       dir.path() / "release.part", victim},
      {"named temporary, dangling link", dir.path() / "package.bin", dir.path() / "package.part",
       dir.path() / "package.part", nowhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(c.target, c.planted);
    ASSERT_TRUE(write_whole(c.path, std::string_view("new content"), c.temp));
    EXPECT_EQ(test::read_file(c.path), "new content");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.path)));
    EXPECT_EQ(test::read_file(victim), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(c.planted)));  // not ours to remove
  }
  // Nothing else was left: the victim, the four files and the four links.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 9);
}

TEST(CreateTempFile, MakesANewFileUnderAnUnpredictableName) {
  test::TempDir dir;
  const std::string prefix = (dir.path() / "file.tmp-").string();
  auto first = create_temp_file(prefix);
  auto second = create_temp_file(prefix);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first->path, second->path);
  EXPECT_TRUE(first->path.starts_with(prefix));
  EXPECT_EQ(first->path.size(), prefix.size() + k_temp_random_chars);
  EXPECT_TRUE(std::filesystem::is_regular_file(first->path));
}

TEST(RemoveTree, RemovesLockedFoldersAndLinksButNothingTheyPointTo) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const auto outside = dir.path() / "outside";
  fs::create_directories(outside / "folder");
  test::write_file(outside / "folder" / "kept", "kept");
  const auto tree = dir.path() / "tree";
  fs::create_directories(tree / "locked" / "deeper");
  test::write_file(tree / "locked" / "deeper" / "file", "x");
  fs::create_directory_symlink(outside / "folder", tree / "locked" / "to-folder");
  fs::create_symlink(outside / "folder" / "kept", tree / "locked" / "to-file");
  fs::permissions(tree / "locked" / "deeper", fs::perms(0500));
  fs::permissions(tree / "locked", fs::perms(0));

  ASSERT_TRUE(remove_tree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(test::read_file(outside / "folder" / "kept"), "kept");
  EXPECT_TRUE(remove_tree(tree));  // already gone

  // A link given as the tree is removed itself.
  fs::create_directory_symlink(outside, dir.path() / "link");
  ASSERT_TRUE(remove_tree(dir.path() / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
  EXPECT_TRUE(fs::exists(outside / "folder" / "kept"));
}

TEST(ReadWhole, RegularFilesWithinTheLimitOnly) {
  test::TempDir dir;
  const auto file = dir.path() / "file";
  test::write_file(file, "twelve bytes");
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto read = read_whole(file, 12);
  ASSERT_TRUE(read);
  EXPECT_EQ(text_of(*read), "twelve bytes");

  struct Case {
    const char* name;
    std::filesystem::path path;
    std::uint64_t limit;
    const char* message;
  };
  const Case cases[] = {
      {"over the limit", file, 11, "the file is too large"},
      {"a folder", dir.path(), 1 << 20, "not a regular file"},
      {"a FIFO, without waiting for a writer", fifo, 1 << 20, "not a regular file"},
      {"an endless device", "/dev/zero", 1 << 20, "not a regular file"},
      {"missing", dir.path() / "missing", 1 << 20, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = read_whole(c.path, c.limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

bool empty_folder(const std::filesystem::path& folder) {
  return std::filesystem::is_directory(folder) && std::filesystem::is_empty(folder);
}

TEST(CheckWritable, MakesTheFolderAndLeavesNothingInIt) {
  test::TempDir dir;
  const auto folder = dir.path() / "share" / "com.tarvix.desktop";
  ASSERT_TRUE(check_writable(folder));
  EXPECT_TRUE(empty_folder(folder));
  ASSERT_TRUE(check_writable(folder)) << "there already";
  EXPECT_TRUE(empty_folder(folder));
}

TEST(CheckWritable, AFolderThatCannotBeMadeOrIsFullIsNamedWithTheReason) {
  test::TempDir dir;
  test::write_file(dir.path() / "share", "a file where the folder goes");
  auto blocked = check_writable(dir.path() / "share" / "com.tarvix.desktop");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            (dir.path() / "share" / "com.tarvix.desktop").string() + ": Not a directory");

  const auto small = dir.path() / "small";
  std::filesystem::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  // Full to the last block: a new file can still be made, not written.
  auto filler = create_temp_file((small / "filler-").string());
  std::vector<std::uint8_t> page(4096, 1);
  const bool filled = filler && sys::write_all(filler->fd.get(), page).has_value();
  auto full = check_writable(small);
  if (filler) (void)sys::unlink(filler->path);
  ::umount(small.c_str());
  ASSERT_TRUE(filled);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), small.string() + ": No space left on device");
}

// What a watch of WebKit's network process relies on: it is found among the
// program's children by what it runs, and its end makes its pidfd readable,
// with nothing found there any more once it has ended.
TEST(Processes, AChildIsFoundByItsProgramAndItsEndIsSeen) {
  auto pid = sys::spawn({"sleep", "60"});
  ASSERT_TRUE(pid);
  auto children = sys::children(::getpid());
  ASSERT_TRUE(children);
  EXPECT_NE(std::ranges::find(*children, *pid), children->end());
  auto program = sys::executable_of(*pid);
  ASSERT_TRUE(program);
  EXPECT_EQ(std::filesystem::path(*program).filename(), "sleep");
  auto fd = sys::pidfd_open(*pid);
  ASSERT_TRUE(fd);
  pollfd watch{.fd = fd->get(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(sys::poll(std::span(&watch, 1), std::chrono::milliseconds(0)).value_or(9), 0u);
  ::kill(*pid, SIGKILL);
  EXPECT_EQ(sys::poll(std::span(&watch, 1), std::chrono::seconds(10)).value_or(9), 1u);
  EXPECT_FALSE(sys::executable_of(*pid)) << "ended, not yet waited for";
  auto ended = sys::wait_for_exit(*pid, sys::ExitWait::block);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
  EXPECT_FALSE(sys::pidfd_open(::getpid() + 4194304)) << "no such process";
}

}  // namespace
}  // namespace tarvix::base
