#include "store/assembly.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/sha256.h"
#include "store/merge.h"
#include "support/temp_dir.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;
namespace fs = std::filesystem;

// One parted upload's chunk directory, with parts stored as the server stores them (a new file
// renamed onto the part's name) and the completion's claim.
class Assembly : public ::testing::Test {
 protected:
  TempDir dir;
  std::string chunk_dir = dir / ".chunks/u";
  std::string claimed = dir / ".chunks/claimed";

  void SetUp() override { fs::create_directories(chunk_dir); }
  void TearDown() override { forgetAssemblies(chunk_dir); }

  static std::string body(int64_t n, size_t size = 5000) {
    std::string b = "<";  // appended piece by piece: g++ 12 warns wrongly on the "+" form
    b += std::to_string(n);
    b += '>';
    b.resize(size, static_cast<char>('a' + n % 26));
    return b;
  }
  void store(int64_t n, const std::string& content, bool notify = true, bool digest = false) {
    writeFile(chunk_dir + "/new", content);
    fs::rename(chunk_dir + "/new", chunk_dir + "/" + partFileName(n));
    if (notify) assembleInBackground(chunk_dir, n, digest);
  }
  // The digest a takeover hands over now ("none" without one), and how many parts it covers.
  std::pair<std::string, size_t> takenDigest() {
    waitForAssemblies();
    fs::rename(chunk_dir, claimed);
    auto taken = takeAssembly(chunk_dir, claimed, *listParts(claimed));
    if (!taken) return {"none", 0};
    return {taken->digest ? taken->digest->finishHex() : "none", taken->parts};
  }
  std::string assembly(const std::string& in) { return readFile(in + "/" + assemblyFileName()); }
  // Completes the upload as the service does (claim, take the assembly over, append the parts it
  // lacks); the merged content, and how many parts the assembly held.
  std::pair<std::string, size_t> complete(bool wait = true) {
    if (wait) waitForAssemblies();
    std::string area = dir / ".chunks";
    auto parts = claimParts(chunk_dir, area);
    EXPECT_TRUE(parts);
    if (!parts) return {};
    claimed = parts->claim.path;
    std::string target = dir / "merged";
    MergeRules rules{.max_size = INT64_MAX, .temp_area = temporaryArea(area)};
    auto merged = mergeClaimedParts(*parts, target, rules);
    EXPECT_TRUE(merged);
    if (!merged) return {};
    return {readFile(target), merged->assembled_parts};
  }
};

// The process may end while parts are being joined (a stop while a parted upload goes on): the
// joining must not touch what the end of the process already destroyed. The child is a fresh
// process running this test again; it joins the parts made here, in the directory named by the
// environment, and a fault there (under the sanitizers, a report) fails the test.
TEST(AssemblyAtExit, TheProcessCanEndWhilePartsAreJoined) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kShared = "FERROBIN_TEST_JOINED_AT_EXIT";
  std::optional<TempDir> dir;
  std::string chunk_dir;
  if (const char* shared = std::getenv(kShared)) {
    chunk_dir = shared;  // in the child
  } else {
    dir.emplace();
    chunk_dir = *dir / ".chunks/u";
    for (int n = 1; n <= 2000; ++n) writeFile(chunk_dir + "/" + partFileName(n), "part");
    ::setenv(kShared, chunk_dir.c_str(), 1);
  }
  EXPECT_EXIT(
      {
        assembleInBackground(chunk_dir, 1, false);
        // Ends once the joining is under way: an assembly file holding a few parts.
        for (int i = 0; i < 2000; ++i) {
          std::error_code ec;
          bool joining = false;
          for (const auto& e : std::filesystem::directory_iterator(chunk_dir, ec)) {
            joining |=
                e.path().filename().string().rfind("..assembly", 0) == 0 && e.file_size(ec) >= 8;
          }
          if (joining) break;
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv(kShared);
}

TEST_F(Assembly, PartsInOrderAreJoinedAheadAndCommittedByRename) {
  std::string whole;
  for (int n = 1; n <= 5; ++n) {
    store(n, body(n));
    whole += body(n);
  }
  waitForAssemblies();
  EXPECT_EQ(assembly(chunk_dir), whole);
  auto [merged, held] = complete();
  EXPECT_EQ(held, 5u);
  EXPECT_EQ(merged, whole);
  EXPECT_FALSE(exists(claimed + "/" + assemblyFileName()));  // it became the merged file
}

TEST_F(Assembly, PartsOutOfOrderAreJoinedOnceTheGapCloses) {
  for (int n : {4, 2, 3}) store(n, body(n));
  waitForAssemblies();
  EXPECT_FALSE(exists(chunk_dir + "/" + assemblyFileName()));  // waits for part 1
  store(1, body(1));
  auto [merged, held] = complete();
  EXPECT_EQ(held, 4u);
  EXPECT_EQ(merged, body(1) + body(2) + body(3) + body(4));
}

TEST_F(Assembly, StopsAtAGapInTheNumbers) {
  for (int n : {1, 2, 5}) store(n, body(n));
  auto [merged, held] = complete();
  EXPECT_EQ(held, 2u);  // part 5 came from the merge itself
  EXPECT_EQ(merged, body(1) + body(2) + body(5));
}

TEST_F(Assembly, APartSentAgainReplacesItsContent) {
  for (int n = 1; n <= 4; ++n) store(n, body(n));
  waitForAssemblies();
  store(2, "second content of part 2");
  auto [merged, held] = complete();
  EXPECT_EQ(held, 4u);
  EXPECT_EQ(merged, body(1) + "second content of part 2" + body(3) + body(4));
}

// The background work often appends a part before the part's own notice comes: such a late
// notice must not copy the part again. The assembly's bytes are marked behind its back to see.
TEST_F(Assembly, ALateNoticeDoesNotAppendAgain) {
  for (int n = 1; n <= 3; ++n) store(n, body(n), false);
  assembleInBackground(chunk_dir, 1);  // finds parts 2 and 3 as well
  waitForAssemblies();
  std::string marked = body(1) + std::string(body(2).size(), 'Z') + body(3);
  writeFile(chunk_dir + "/" + assemblyFileName(), marked);
  assembleInBackground(chunk_dir, 2);
  assembleInBackground(chunk_dir, 3);
  waitForAssemblies();
  EXPECT_EQ(assembly(chunk_dir), marked);
}

// A part replaced without notice (by another instance over a shared file system) no longer
// matches: the assembly counts only up to the part before it.
TEST_F(Assembly, APartReplacedBehindItsBackEndsWhatItHolds) {
  for (int n = 1; n <= 4; ++n) store(n, body(n));
  waitForAssemblies();
  store(3, body(33), false);
  auto [merged, held] = complete();
  EXPECT_EQ(held, 2u);
  EXPECT_EQ(merged, body(1) + body(2) + body(33) + body(4));
}

TEST_F(Assembly, ACompletionTakesOverWhileItIsStillJoining) {
  std::string whole;
  for (int n = 1; n <= 12; ++n) {
    store(n, body(n, 1 << 20));
    whole += body(n, 1 << 20);
  }
  // No wait: the takeover stops the background work wherever it is.
  auto [merged, held] = complete(false);
  EXPECT_EQ(merged, whole);
  waitForAssemblies();
  // Nothing was appended after the takeover: the merged file has its own length still.
  EXPECT_EQ(fs::file_size(dir / "merged"), whole.size());
}

std::string sha256(const std::string& data) {
  Sha256 digest;
  digest.update(data);
  return digest.finishHex();
}

TEST_F(Assembly, TheDigestGrowsWithTheAssemblyOncePartsComeWithDigests) {
  store(1, body(1));  // without a digest: taken from the file once one is wanted
  store(2, body(2), true, true);
  store(3, body(3), true, true);
  EXPECT_EQ(takenDigest(), std::make_pair(sha256(body(1) + body(2) + body(3)), size_t{3}));
}

// Parts of several megabytes, aligned to the disk's blocks or not: the assembly and its digest
// hold them exactly.
TEST_F(Assembly, LargePartsAreJoinedExactly) {
  constexpr size_t kMiB = 1 << 20;
  for (const auto& sizes : {std::vector<size_t>{8 * kMiB, 9 * kMiB, 8 * kMiB + 1000},
                            std::vector<size_t>{8 * kMiB + 1000, 8 * kMiB, 4096}}) {
    SetUp();
    std::string whole;
    for (size_t i = 0; i < sizes.size(); ++i) {
      int64_t n = static_cast<int64_t>(i) + 1;
      store(n, body(n, sizes[i]), true, true);
      whole += body(n, sizes[i]);
    }
    EXPECT_EQ(takenDigest(), std::make_pair(sha256(whole), sizes.size()));
    EXPECT_TRUE(readFile(claimed + "/" + assemblyFileName()) == whole);
    fs::remove_all(claimed);
  }
}

TEST_F(Assembly, ThereIsNoDigestWhenNoPartCameWithOne) {
  for (int n = 1; n <= 3; ++n) store(n, body(n));
  EXPECT_EQ(takenDigest(), std::make_pair(std::string("none"), size_t{3}));
}

TEST_F(Assembly, APartSentAgainIsInTheDigest) {
  for (int n = 1; n <= 3; ++n) store(n, body(n), true, true);
  waitForAssemblies();
  store(2, "second content of part 2", true, true);
  EXPECT_EQ(takenDigest(),
            std::make_pair(sha256(body(1) + "second content of part 2" + body(3)), size_t{3}));
}

// Only part of the assembly still matches: its digest covers more than that and is not handed
// over; the completion takes the digest from the parts.
TEST_F(Assembly, NoDigestIsHandedOverForPartOfTheAssembly) {
  for (int n = 1; n <= 3; ++n) store(n, body(n), true, true);
  waitForAssemblies();
  store(3, body(33), false);
  EXPECT_EQ(takenDigest(), std::make_pair(std::string("none"), size_t{2}));
}

TEST_F(Assembly, NothingToTakeWithoutPartOne) {
  store(2, body(2));
  waitForAssemblies();
  fs::rename(chunk_dir, claimed);
  EXPECT_FALSE(takeAssembly(chunk_dir, claimed, *listParts(claimed)));
}

TEST_F(Assembly, AForgottenUploadStartsOver) {
  store(1, body(1));
  store(2, body(2));
  waitForAssemblies();
  forgetAssemblies(dir / ".chunks");  // as the cleaner removing the area's directories
  fs::remove_all(chunk_dir);
  fs::create_directories(chunk_dir);
  store(1, "new upload");
  auto [merged, held] = complete();
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(merged, "new upload");
}

// The assembly of a process that is gone (killed mid-way) is removed when this process starts
// its own in that directory.
TEST_F(Assembly, AnAbandonedAssemblyIsRemoved) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  std::string mine = assemblyFileName();  // "..assembly.<host>.<pid>.<token>."
  size_t pid_start = mine.find('.', std::string("..assembly.").size()) + 1;
  size_t pid_end = mine.find('.', pid_start);
  std::string theirs = mine.substr(0, pid_start) + std::to_string(child) + mine.substr(pid_end);
  writeFile(chunk_dir + "/" + theirs, "half an assembly");
  store(1, body(1));
  waitForAssemblies();
  EXPECT_FALSE(exists(chunk_dir + "/" + theirs));
  EXPECT_EQ(assembly(chunk_dir), body(1));
}

}  // namespace
}  // namespace ferrobin
