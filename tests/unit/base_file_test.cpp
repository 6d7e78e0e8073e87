// Whole-file writes and reads: the file holds the old content or the new,
// never a mix, and no temporary file is left behind; reads take regular files
// only, within a limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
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
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "taken.tmp"));

  // The temporary file cannot be made: its folder does not exist.
  auto opened = write_whole(dir.path() / "missing" / "file", std::string_view("content"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), ENOENT);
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
