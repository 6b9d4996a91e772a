/*
 * Exercises file access on a real temporary directory: replacing a file through PendingFile, the
 * text of errors, and the sweep of retired chunk directories.
 */
#include "service/file_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;

TEST(FileStore, NulBytesAreRefusedNotCut) {
  TempDir dir;
  writeFile(dir / "a", "keep");
  // The explicit length keeps the NUL inside the string. Cut there, the path would name "a", so
  // the last check makes sure that file still has its content.
  std::string path = dir / std::string("a\0b", 3);
  auto created = PendingFile::create(path);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().message.find("invalid argument"), std::string::npos);
  EXPECT_FALSE(removeFile(path));
  EXPECT_FALSE(statPath(path));
  EXPECT_EQ(readFile(dir / "a"), "keep");
}

TEST(FileStore, PendingFileReplacesOnlyOnCommit) {
  TempDir dir;
  writeFile(dir / "t", "old");
  {
    auto f = PendingFile::create(dir / "t");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("new!", 4));
    EXPECT_EQ(readFile(dir / "t"), "old");
  }  // dropped without commit
  EXPECT_EQ(readFile(dir / "t"), "old");
  auto f = PendingFile::create(dir / "t");
  ASSERT_TRUE(f->write("new", 3));
  ASSERT_TRUE(f->commit());
  EXPECT_EQ(readFile(dir / "t"), "new");
  size_t entries = 0;
  // One entry that is no directory means neither the dropped nor the committed file left a
  // temporary name behind.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += !e.is_directory();
  EXPECT_EQ(entries, 1u);
}

TEST(FileStore, ErrorsNameOperationPathAndReason) {
  TempDir dir;
  std::filesystem::create_directories(dir / "d");
  EXPECT_EQ(PendingFile::create(dir / "d").error().message, "open " + (dir / "d") + ": is a directory");
  writeFile(dir / "f", "x");
  // A path below a regular file counts as missing, not as an error.
  EXPECT_EQ(*statPath(dir / "f/x"), PathKind::kMissing);
  // The message names the component that blocked the way, not the full path requested.
  EXPECT_EQ(makeDirectories(dir / "f/sub").error().message,
            "mkdir " + (dir / "f") + ": not a directory");
}

TEST(FileStore, SweepRemovesOnlyRetiredDirectories) {
  TempDir dir;
  writeFile(dir / ".chunks/..retired.1.2/part_1", "x");
  writeFile(dir / ".chunks/live/part_1", "y");
  sweepRetiredChunkDirectories(dir.path());
  EXPECT_FALSE(exists(dir / ".chunks/..retired.1.2"));
  EXPECT_TRUE(exists(dir / ".chunks/live/part_1"));
}

}  // namespace
}  // namespace ferrobin
