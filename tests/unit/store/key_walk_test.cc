#include "store/key_walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace ferrobin
