#include "store/key_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

// A directory large enough (its own size over 1 MiB) to be read in shares where the file system
// allows it, and put in order only as far as listings go: every name once, in key order, names
// alike in their first 16 bytes included.
TEST_F(KeyWalkTest, ADirectoryReadInSharesListsEveryNameOnceInOrder) {
  std::filesystem::create_directories(dir / "wide/sub");
  std::ofstream(dir / "wide/sub/x") << "x";
  std::vector<std::string> expected = {"wide/sub/x"};
  const std::string pad(180, 'p');
  for (int i = 0; i < 3000; ++i) {
    // Three names per number: alike in their first 16 bytes, told apart only after them.
    const std::string stem = (i % 2 ? "same-sixteen-byt" : "") + std::to_string(i * 7919 % 3000);
    for (const std::string& name : {stem, stem + "-" + pad, stem + "-" + pad + "z"}) {
      std::ofstream(dir / ("wide/" + name)) << "";
      expected.push_back("wide/" + name);
    }
  }
  struct stat st;
  ASSERT_EQ(::stat((dir / "wide").c_str(), &st), 0);
  ASSERT_GE(st.st_size, 1 << 20) << "too small to be shared";
  std::sort(expected.begin(), expected.end());
  // A first listing that starts far in: the names before its position are put in order on the way.
  std::vector<std::string> got;
  walkKeys(dir.path(), {.prefix = "wide/", .after = expected[7000]}, [&](const WalkedKey& k) {
    got.push_back(k.key);
    return got.size() < 3;
  });
  EXPECT_EQ(got, std::vector<std::string>(expected.begin() + 7001, expected.begin() + 7004));
  got.clear();
  walkKeys(dir.path(), {.prefix = "wide/"}, [&](const WalkedKey& k) {
    got.push_back(k.key);
    return true;
  });
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace ferrobin
