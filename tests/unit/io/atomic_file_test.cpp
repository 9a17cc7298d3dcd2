// Files written whole or not at all (io/atomic_file.h): the path holds the old bytes or the new
// ones, and no temporary file is left behind either way.
#include "io/atomic_file.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrel::testing {
namespace {

TEST(AtomicFile, WritesANewFileAndReplacesAnOldOneWhole) {
  TempDir dir;
  const std::string path = dir.path("result.json");
  std::string error;
  ASSERT_TRUE(sim::write_file_atomically(path, "first\n", &error)) << error;
  EXPECT_EQ(read_file(path), "first\n");
  ASSERT_TRUE(sim::write_file_atomically(path, "second, longer\n", &error)) << error;
  EXPECT_EQ(read_file(path), "second, longer\n");
  ASSERT_TRUE(sim::write_file_atomically(path, "", &error)) << error;
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(names_in(dir.root()), std::vector<std::string>{"result.json"});
}

TEST(AtomicFile, AFailedWriteLeavesThePathAsItWasAndNoTemporary) {
  TempDir dir;
  std::string error;
  // No directory to put the temporary in.
  const std::string nowhere = dir.path("missing/result.json");
  EXPECT_FALSE(sim::write_file_atomically(nowhere, "x", &error));
  EXPECT_EQ(error, "cannot write " + nowhere + ": No such file or directory");
  // A directory cannot be replaced by a file: the rename fails, the directory stays.
  const std::string directory = dir.path("taken");
  std::filesystem::create_directory(directory);
  EXPECT_FALSE(sim::write_file_atomically(directory, "x", &error));
  EXPECT_EQ(error, "cannot write " + directory + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  EXPECT_EQ(names_in(dir.root()), std::vector<std::string>{"taken"});
}

TEST(AtomicFile, TheTemporaryIsBesideTheTargetAndNamedForIt) {
  TempDir dir;
  std::string temporary;
  const int fd = sim::create_temporary_beside(dir.path("page.html"), &temporary);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::filesystem::path(temporary).parent_path(), std::filesystem::path(dir.root()));
  EXPECT_TRUE(std::filesystem::path(temporary).filename().string().starts_with(".page.html.tmp-"));
  // A second one while the first is there takes another name.
  std::string second;
  const int fd2 = sim::create_temporary_beside(dir.path("page.html"), &second);
  ASSERT_GE(fd2, 0);
  EXPECT_NE(second, temporary);
  ::close(fd);
  ::close(fd2);
  EXPECT_TRUE(sim::replace_with_temporary(temporary, dir.path("page.html")));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_TRUE(std::filesystem::exists(dir.path("page.html")));
}

} // namespace
} // namespace tavrel::testing
