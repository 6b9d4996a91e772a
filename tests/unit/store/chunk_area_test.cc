#include "store/chunk_area.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "store/pending_file.h"
#include "support/temp_dir.h"

namespace ferrobin {
namespace {

TEST(PartNumberOf, Table) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"part_1", 1},
      {"part_10", 10},
      {"part_01", 1},
      {"part_+7", 7},
      {"part_-3", -3},
      {"part_", 0},
      {"part_abc", 0},
      {"part_-", 0},
      {"part_+", 0},
      {"part_1x", 0},
      {"part_9223372036854775807", INT64_MAX},
      {"part_9223372036854775808", INT64_MAX},
      {"part_99999999999999999999x", INT64_MAX},
      {"part_-9223372036854775808", INT64_MIN},
      {"part_-99999999999999999999", INT64_MIN}};
  for (const auto& [name, number] : cases) EXPECT_EQ(partNumberOf(name), number) << name;
}

}  // namespace
}  // namespace ferrobin

namespace ferrobin {
namespace {

using namespace ferrobin::testing;
namespace fs = std::filesystem;

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  if (!fs::exists(directory)) return names;
  for (const auto& e : fs::directory_iterator(directory)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A process killed between giving a replacement its temporary name and the rename leaves that
// name behind; the next start removes it, and keeps what a live writer still holds.
TEST(TemporaryFiles, CrashBeforeRenameLeavesNothingAfterTheStartUpSweep) {
  TempDir dir;
  std::string temp_area = temporaryArea(dir / kChunkAreaName);
  writeFile(dir / "k", "earlier");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PendingFile::setBeforeRenameHook([] { ::_exit(0); });
    auto file = PendingFile::create(dir / "k", temp_area);
    if (file && file->write("newer", 5)) (void)file->commit();
    ::_exit(1);  // the hook did not stop it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "never reached the rename";
  ASSERT_EQ(namesIn(temp_area).size(), 1u);

  // This process's own file in progress, another host's recent file, and one untouched for
  // two days.
  PendingFile::allowUnnamedFiles(false);
  auto live = PendingFile::create(dir / "other", temp_area);
  PendingFile::allowUnnamedFiles(true);
  ASSERT_TRUE(live);
  writeFile(temp_area + "/.ferrobin..elsewhere.12.ab.0", "x");
  writeFile(temp_area + "/.ferrobin..elsewhere.13.ab.0", "x");
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(temp_area + "/.ferrobin..elsewhere.13.ab.0", old);
  auto before = namesIn(temp_area);
  ASSERT_EQ(before.size(), 4u);

  sweepChunkArea(dir.path());
  auto after = namesIn(temp_area);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], ".ferrobin..elsewhere.12.ab.0");
  EXPECT_EQ(readFile(dir / "k"), "earlier");
  ASSERT_TRUE(live->write("live", 4));
  EXPECT_TRUE(live->commit());
  EXPECT_EQ(readFile(dir / "other"), "live");
}

}  // namespace
}  // namespace ferrobin

namespace ferrobin {
namespace {

using namespace ferrobin::testing;

// A process that stopped mid-merge leaves its claim; the next start gives the parts back under
// the upload's id, so the client can complete again.
TEST(ClaimedUploads, StartUpGivesBackTheClaimOfAProcessThatIsGone) {
  TempDir dir;
  std::string area = dir / kChunkAreaName;
  writeFile(area + "/a/b/part_1", "one");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(claimUpload(area + "/a/b", area) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(exists(area + "/a/b"));
  // A live claim of this process stays where it is.
  writeFile(area + "/c/part_1", "mine");
  auto mine = claimUpload(area + "/c", area);
  ASSERT_TRUE(mine);

  sweepChunkArea(dir.path());
  EXPECT_EQ(readFile(area + "/a/b/part_1"), "one");
  EXPECT_TRUE(exists(mine->path + "/part_1"));
  EXPECT_FALSE(exists(area + "/c"));
}

// The claim of a process that crashed, whose id the system then gave to another live process
// (here: the first process, started long before), is given back all the same: the claim says
// when its writer started.
TEST(ClaimedUploads, AClaimWhoseProcessIdWasGivenAgainIsGivenBack) {
  TempDir dir;
  std::string area = dir / kChunkAreaName;
  writeFile(area + "/u/part_1", "one");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(claimUpload(area + "/u", area) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string claim;
  for (const auto& name : namesIn(area)) {
    if (name.rfind("..claim.", 0) == 0) claim = name;
  }
  ASSERT_FALSE(claim.empty());
  // "..claim.<host>.<pid>...": the dead child's id replaced by a live process's.
  size_t pid_at = claim.find('.', std::string("..claim.").size()) + 1;
  size_t pid_end = claim.find_first_not_of("0123456789", pid_at);
  std::string reused = claim.substr(0, pid_at) + std::to_string(1) + claim.substr(pid_end);
  fs::rename(area + "/" + claim, area + "/" + reused);

  sweepChunkArea(dir.path());
  EXPECT_EQ(readFile(area + "/u/part_1"), "one");
  EXPECT_FALSE(exists(area + "/" + reused));
}

}  // namespace
}  // namespace ferrobin

namespace ferrobin {
namespace {

using namespace ferrobin::testing;

// What the chunk area holds: each directory with parts (nested uploads on their own), the bytes
// of the parts and of the assembly files beside them (a crash can leave one until its upload
// ends); claimed uploads and the temporary area are not counted.
TEST(ChunkAreaUsage, CountsPartsAndAssemblies) {
  TempDir dir;
  std::string area = dir / kChunkAreaName;
  writeFile(area + "/a/part_1", "123");
  writeFile(area + "/a/part_2", "45");
  writeFile(area + "/a/" + assemblyFileName() + "0", "12345");
  writeFile(area + "/a/n/part_1", "6");
  writeFile(area + "/..claim.host.1-1.ab.0/part_1", "claimed");
  writeFile(area + "/..temp/.ferrobin..host.1-1.ab.0", "temporary");
  auto usage = chunkAreaUsage(dir.path());
  EXPECT_EQ(usage.directories, 2u);
  EXPECT_EQ(usage.bytes, 3u + 2u + 5u + 1u);
}

}  // namespace
}  // namespace ferrobin
