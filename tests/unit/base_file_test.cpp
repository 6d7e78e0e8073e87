// Whole-file writes and reads: the file holds the old content or the new,
// never a mix, and no temporary file is left behind; reads take regular files
// only, within a limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "base/file.hpp"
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

}  // namespace
}  // namespace tarvix::base
