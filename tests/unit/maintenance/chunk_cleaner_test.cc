#include "maintenance/chunk_cleaner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/metrics.h"
#include "support/temp_dir.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;
using Clock = std::chrono::system_clock;

constexpr int64_t kNow = 2'000'000'000;  // seconds since the epoch, the pass's "now"
constexpr int64_t kTtl = 3600;

void setTime(const std::string& path, int64_t seconds, long nanoseconds = 0) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

WallClock fixedNow() {
  return [] { return Clock::time_point(std::chrono::seconds(kNow)); };
}

class ChunkCleaner : public ::testing::Test {
 protected:
  TempDir dir;
  std::string area = dir / ".chunks";
  std::string chunk(const std::string& id, int64_t seconds, long ns = 0) {
    std::string p = area + "/" + id;
    std::filesystem::create_directories(p);
    setTime(p, seconds, ns);
    return p;
  }
};

TEST_F(ChunkCleaner, RemovesOnlyDirectoriesStrictlyBeforeTheCutOff) {
  const int64_t cutoff = kNow - kTtl;
  std::string equal = chunk("equal", cutoff);
  std::string older = chunk("older", cutoff - 1, 999'999'999);
  std::string fresh = chunk("fresh", kNow);
  writeFile(area + "/old-file", "x");
  setTime(area + "/old-file", 0);
  EXPECT_EQ(cleanStaleChunksOnce(dir.path(), kTtl, fixedNow()), 1);
  EXPECT_TRUE(exists(equal));
  EXPECT_FALSE(exists(older));
  EXPECT_TRUE(exists(fresh));
  EXPECT_TRUE(exists(area + "/old-file"));
}

TEST_F(ChunkCleaner, NestedUploadKeepsItsParent) {
  std::string parent = chunk("a", 0);
  std::filesystem::create_directories(parent + "/b");
  writeFile(parent + "/b/part_1", "x");
  setTime(parent + "/b/part_1", kNow);
  setTime(parent + "/b", kNow);
  setTime(parent, 0);
  EXPECT_EQ(cleanStaleChunksOnce(dir.path(), kTtl, fixedNow()), 0);
  EXPECT_TRUE(exists(parent + "/b/part_1"));
  setTime(parent + "/b/part_1", 0);
  setTime(parent + "/b", 0);
  setTime(parent, 0);
  EXPECT_EQ(cleanStaleChunksOnce(dir.path(), kTtl, fixedNow()), 1);
  EXPECT_FALSE(exists(parent));
}

TEST_F(ChunkCleaner, NoChunkAreaIsSilentAndHugeTtlNeverStale) {
  TempDir empty;
  EXPECT_EQ(cleanStaleChunksOnce(empty.path(), kTtl, fixedNow()), 0);
  std::string ancient = chunk("ancient", 1);
  EXPECT_EQ(cleanStaleChunksOnce(dir.path(), INT64_MAX, fixedNow()), 0);
  EXPECT_EQ(cleanStaleChunksOnce(dir.path(), 9'300'000'000, fixedNow()), 0);
  EXPECT_TRUE(exists(ancient));
}

// Every pass is counted for the metrics, with the directories it removed.
TEST_F(ChunkCleaner, PassesAndRemovalsAreCounted) {
  if (!metrics::on()) metrics::start({}, {});
  chunk("stale", 0);
  chunk("fresh", kNow);
  EXPECT_EQ(cleanStaleChunksOnce(dir.path(), kTtl, fixedNow()), 1);
  EXPECT_EQ(cleanStaleChunksOnce(dir.path(), kTtl, fixedNow()), 0);
  std::string page = metrics::page();
  EXPECT_NE(page.find("\nferrobin_cleaner_passes_total 2\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nferrobin_cleaner_removed_directories_total 1\n"), std::string::npos)
      << page;
}

}  // namespace
}  // namespace ferrobin
