#include "store/key_walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace ferrobin {
namespace {

using testing::TempDir;

class KeyWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names chosen so that a directory's keys sort between files named like it: '-' < '/' < '0'.
    for (const char* key : {"a-b", "a/x", "a/y/z", "a/y0", "a0", "b", "c/d/e", ".chunks/u/part_1",
                            "a/.ferrobin..writing"}) {
      std::filesystem::create_directories(std::filesystem::path(dir / key).parent_path());
      std::ofstream(dir / key) << key;
    }
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::create_symlink(dir / "b", dir / "link");
  }

  std::vector<std::string> keys(const KeyWalk& walk, size_t limit = 100) {
    std::vector<std::string> got;
    walkKeys(dir.path(), walk, [&](const WalkedKey& k) {
      got.push_back(k.key + (k.folded ? " (folded)" : ""));
      return got.size() < limit;
    });
    return got;
  }

  TempDir dir;
};

TEST_F(KeyWalkTest, KeysInByteOrderWithoutTheStoresOwnNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(keys({}), (V{"a-b", "a/x", "a/y/z", "a/y0", "a0", "b", "c/d/e"}));
  EXPECT_EQ(keys({.prefix = "a/"}), (V{"a/x", "a/y/z", "a/y0"}));
  EXPECT_EQ(keys({.prefix = "a/y"}), (V{"a/y/z", "a/y0"}));
  EXPECT_EQ(keys({.prefix = "bc"}), (V{}));  // "b" only starts it
  EXPECT_EQ(keys({.after = "a/x"}), (V{"a/y/z", "a/y0", "a0", "b", "c/d/e"}));
  EXPECT_EQ(keys({.after = "a/y/"}), (V{"a/y/z", "a/y0", "a0", "b", "c/d/e"}));
  EXPECT_EQ(keys({.after = "a/y/z"}, 2), (V{"a/y0", "a0"}));
}

TEST_F(KeyWalkTest, DirectoriesFoldedAsCommonPrefixes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(keys({.fold_directories = true}),
            (V{"a-b", "a/ (folded)", "a0", "b", "c/ (folded)"}));  // not the empty one
  EXPECT_EQ(keys({.prefix = "a/", .fold_directories = true}), (V{"a/x", "a/y/ (folded)", "a/y0"}));
  // A page that ended on a folded directory goes on after everything below it.
  EXPECT_EQ(keys({.after = "a/", .after_is_folded = true, .fold_directories = true}),
            (V{"a0", "b", "c/ (folded)"}));
  EXPECT_EQ(keys({.after = "a/y/", .after_is_folded = true}), (V{"a/y0", "a0", "b", "c/d/e"}));
}

// A large directory listed in pages, each going on from the last key; a file added between pages
// is seen (the directory changed), one before the position is not.
TEST_F(KeyWalkTest, ALargeDirectoryInPages) {
  std::filesystem::create_directories(dir / "big");
  for (int i = 0; i < 5000; i += 2) {
    char name[32];
    std::snprintf(name, sizeof name, "big/f%05d", i);
    std::ofstream(dir / name) << i;
  }
  std::vector<std::string> all;
  std::string after;
  for (int page = 0; page < 4; ++page) {
    std::vector<std::string> got;
    walkKeys(dir.path(), {.prefix = "big/", .after = after}, [&](const WalkedKey& k) {
      got.push_back(k.key);
      return got.size() < 1000;
    });
    if (got.empty()) break;
    after = got.back();
    all.insert(all.end(), got.begin(), got.end());
    if (page == 0) {
      std::ofstream(dir / "big/f04001") << "late";   // ahead of the position: listed
      std::ofstream(dir / "big/f00001") << "early";  // behind it: not
    }
  }
  EXPECT_EQ(all.size(), 2501u);
  EXPECT_EQ(all.front(), "big/f00000");  // not the file "b", whose key only starts the prefix
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_NE(std::find(all.begin(), all.end(), "big/f04001"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "big/f00001"), all.end());
}

}  // namespace
}  // namespace ferrobin
