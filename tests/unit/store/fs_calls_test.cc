#include "store/fs_calls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;

// The walk meets every entry once with its depth, stops when told, and leaves directories past
// the depth limit unread, saying so; a link to a directory is not followed.
TEST(WalkTree, VisitsStopsAndStopsDescending) {
  TempDir dir;
  writeFile(dir / "a/b/c/deep.txt", "d");
  writeFile(dir / "a/one.txt", "1");
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  std::set<std::pair<std::string, int>> seen;
  WalkEnd all = walkTree(dir.path(), [&](const WalkEntry& e) {
    seen.emplace(std::string(e.name), e.depth);
    return WalkStep::kGoOn;
  });
  EXPECT_FALSE(all.stopped || all.too_deep);
  EXPECT_EQ(seen, (std::set<std::pair<std::string, int>>{
                      {"a", 1}, {"link", 1}, {"b", 2}, {"one.txt", 2}, {"c", 3}, {"deep.txt", 4}}));

  int met = 0;
  WalkEnd shallow = walkTree(
      dir.path(),
      [&](const WalkEntry&) {
        ++met;
        return WalkStep::kGoOn;
      },
      2);
  EXPECT_TRUE(shallow.too_deep);
  EXPECT_EQ(met, 5);  // a, link, b, one.txt, c: c's entries lie past the limit

  WalkEnd stopped = walkTree(dir.path(), [](const WalkEntry& e) {
    return e.name == "deep.txt" ? WalkStep::kStop : WalkStep::kGoOn;
  });
  EXPECT_TRUE(stopped.stopped);
}

}  // namespace
}  // namespace ferrobin
