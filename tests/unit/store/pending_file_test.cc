#include "store/pending_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "store/chunk_area.h"
#include "store/fs_calls.h"
#include "support/loop_xfs.h"
#include "support/temp_dir.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;

TEST(FileStore, NulBytesAreRefusedNotCut) {
  TempDir dir;
  writeFile(dir / "a", "keep");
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
  PendingFile::letGoOfReplacedFiles();
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += !e.is_directory();
  EXPECT_EQ(entries, 1u);
}

TEST(FileStore, ErrorsNameOperationPathAndReason) {
  TempDir dir;
  std::filesystem::create_directories(dir / "d");
  EXPECT_EQ(PendingFile::create(dir / "d").error().message,
            "open " + (dir / "d") + ": is a directory");
  writeFile(dir / "f", "x");
  EXPECT_EQ(*statPath(dir / "f/x"), PathKind::kMissing);
  EXPECT_EQ(makeDirectories(dir / "f/sub").error().message,
            "mkdir " + (dir / "f") + ": not a directory");
}

TEST(FileStore, SweepRemovesOnlyRetiredDirectories) {
  TempDir dir;
  writeFile(dir / ".chunks/..retired.1.2/part_1", "x");
  writeFile(dir / ".chunks/live/part_1", "y");
  sweepChunkArea(dir.path());
  EXPECT_FALSE(exists(dir / ".chunks/..retired.1.2"));
  EXPECT_TRUE(exists(dir / ".chunks/live/part_1"));
}

TEST(FileStore, NewKeyAppearingBeforeCommitIsReplacedWhole) {
  TempDir dir;
  auto f = PendingFile::create(dir / "k");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("mine", 4));
  writeFile(dir / "k", "someone else's");  // stored meanwhile by another request
  ASSERT_TRUE(f->commit());
  EXPECT_EQ(readFile(dir / "k"), "mine");
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += !e.is_directory();
  EXPECT_EQ(entries, 1u);
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes parts of the given sizes as `prefix`1, `prefix`2, … with random content; returns their
// paths and adds their content to `expected`, in order.
std::vector<std::string> writeParts(const std::string& prefix, std::span<const size_t> sizes,
                                    unsigned seed, std::string& expected) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string content = randomBytes(sizes[i], seed + static_cast<unsigned>(i));
    paths.push_back(prefix + std::to_string(i + 1));
    writeFile(paths.back(), content);
    expected += content;
  }
  return paths;
}

// Appends the sources in turn, each of which must copy whole; adds the bytes copied to `total`.
void appendAll(PendingFile& f, const std::vector<std::string>& sources,
               std::span<const size_t> sizes, uint64_t& total) {
  for (size_t i = 0; i < sources.size(); ++i) {
    auto copied = f.appendFileFrom(sources[i]);
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, sizes[i]);
    total += *copied;
  }
}

// Direct writes take aligned pieces only; every other piece must still land in its place.
// Run on the disk under /tmp and on tmpfs, whose support for direct writes differs by kernel.
TEST(FileStore, DirectWritesKeepEveryByteInPlace) {
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
    size_t misalign;  // start the source this many bytes past an aligned address
  };
  const Case cases[] = {
      {"aligned pieces then a short tail", {kMiB, kMiB, 17}, 0},
      {"short head puts later pieces off the boundary", {17, kMiB, kMiB}, 0},
      {"aligned start, length one past the boundary", {3 * 4096 + 1, kMiB}, 0},
      {"misaligned memory", {kMiB, kMiB}, 1},
      {"small pieces only", {1, 2, 4096}, 0},
  };
  for (const char* root : {"/tmp", "/dev/shm"}) {
    if (!std::filesystem::is_directory(root)) continue;
    std::string dir = std::string(root) + "/ferrobin-direct-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    for (const auto& c : cases) {
      size_t total = 0;
      for (size_t p : c.pieces) total += p;
      std::string expected = randomBytes(total, static_cast<unsigned>(total));
      AlignedBuffer source = allocateAligned((total + c.misalign + 4095) / 4096 * 4096);
      std::memcpy(source.get() + c.misalign, expected.data(), total);
      auto f = PendingFile::create(dir + "/out");
      ASSERT_TRUE(f);
      f->preferDirectWrites();
      size_t at = 0;
      for (size_t p : c.pieces) {
        ASSERT_TRUE(f->write(source.get() + c.misalign + at, p)) << c.name;
        at += p;
      }
      ASSERT_TRUE(f->commit()) << c.name;
      EXPECT_TRUE(readFile(dir + "/out") == expected) << root << ": " << c.name;
    }
    PendingFile::letGoOfReplacedFiles();
    std::filesystem::remove_all(dir);
  }
}

// Files written into their places, out of order, over content already there: by the kernel's
// copy from the same file system, by reads and writes from another (tmpfs: the kernel refuses).
TEST(FileStore, WritesFilesIntoTheirPlacesFromAnyFileSystem) {
  TempDir dir;
  const size_t sizes[] = {(1 << 20) + 5, 7, 300000};
  for (const std::string& from : {dir.path(), std::string("/dev/shm")}) {
    if (!std::filesystem::is_directory(from)) continue;
    std::string expected;
    const std::vector<std::string> sources = writeParts(
        from + "/ferrobin-placed-" + std::to_string(::getpid()) + "-", sizes, 7, expected);
    auto f = PendingFile::create(dir / "placed");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(std::string(expected.size(), 'x').data(), expected.size()));
    for (size_t i : {2, 0, 1}) {
      const size_t at = std::accumulate(sizes, sizes + i, size_t{0});
      auto copied = f->writeFileAt(sources[i], at);
      ASSERT_TRUE(copied) << from;
      EXPECT_EQ(*copied, sizes[i]) << from;
    }
    ASSERT_TRUE(f->commit());
    EXPECT_TRUE(readFile(dir / "placed") == expected) << from;
    for (const auto& source : sources) std::filesystem::remove(source);
  }
  PendingFile::letGoOfReplacedFiles();
}

TEST(FileStore, DirectMergeCopiesSourcesOfAnySizeInOrder) {
  TempDir dir;
  const size_t sizes[] = {3 * (1 << 20) + 17, 1, 0, 5 * (1 << 20), 4096, 2 * (1 << 20) - 5};
  std::string expected;
  std::vector<std::string> sources = writeParts(dir / "part_", sizes, 1, expected);
  writeFile(dir / "merged", "an earlier version");
  auto f = PendingFile::create(dir / "merged");
  ASSERT_TRUE(f);
  f->preferDirectWrites();
  uint64_t total = 0;
  ASSERT_NO_FATAL_FAILURE(appendAll(*f, sources, sizes, total));
  EXPECT_EQ(readFile(dir / "merged"), "an earlier version");
  ASSERT_TRUE(f->commit());
  EXPECT_EQ(total, expected.size());
  EXPECT_TRUE(readFile(dir / "merged") == expected);
  EXPECT_EQ(std::filesystem::file_size(sources[3]), sizes[3]);  // sources are left as they were
}

TEST(FileStore, MergeSharesBlocksWhereTheFileSystemCan) {
  // Aligned sources are shared; the one after a source with a partial last block starts at an
  // unaligned offset and is copied, by whichever copy the merge uses.
  const size_t sizes[] = {8 << 20, 4 << 20, (1 << 20) + 123, 2 << 20};
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct writes" : "plain copy");
    LoopXfs fs;
    if (!fs.mounted()) GTEST_SKIP() << "no XFS image could be mounted here";
    std::string expected;
    std::vector<std::string> sources = writeParts(fs / "chunks/part_", sizes, 11, expected);
    ::sync();
    const uint64_t free_before = fs.freeBytes();
    auto f = PendingFile::create(fs / "merged");
    ASSERT_TRUE(f);
    if (direct) f->preferDirectWrites();
    uint64_t total = 0;
    ASSERT_NO_FATAL_FAILURE(appendAll(*f, sources, sizes, total));
    ASSERT_TRUE(f->commit());
    EXPECT_EQ(total, expected.size());
    EXPECT_TRUE(readFile(fs / "merged") == expected);
    ::sync();
    // Only the copied source takes new space (plus the file system's own bookkeeping).
    EXPECT_LT(free_before - fs.freeBytes(), uint64_t{4} << 20);
    EXPECT_TRUE(readFile(sources[0]) == expected.substr(0, sizes[0]));  // sources unchanged
  }
}

TEST(FileStore, SharesBlocksTellsFileSystemsApart) {
  LoopXfs with(true), without(false);
  if (!with.mounted() || !without.mounted()) GTEST_SKIP() << "no XFS image could be mounted here";
  for (int twice = 0; twice < 2; ++twice) {  // the second answer comes from memory
    EXPECT_TRUE(sharesBlocks(with.path()));
    EXPECT_FALSE(sharesBlocks(without.path()));
  }
  EXPECT_FALSE(sharesBlocks(with / "missing"));
  EXPECT_TRUE(std::filesystem::is_empty(with.path()));  // the trial leaves no file behind
}

TEST(FileStore, ReplacingALargeFileKeepsReadersOfTheOldOne) {
  TempDir dir;
  std::string old_content = randomBytes(3 << 20, 7);
  writeFile(dir / "big", old_content);
  std::ifstream reader(dir / "big", std::ios::binary);
  auto f = PendingFile::create(dir / "big");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("small now", 9));
  ASSERT_TRUE(f->commit());
  EXPECT_EQ(readFile(dir / "big"), "small now");
  std::ostringstream was;
  was << reader.rdbuf();
  EXPECT_TRUE(was.str() == old_content);
}

// Replaced files are let go after the commit, off the request's thread: none stays held, and
// none stays behind under another name.
TEST(FileStore, ReplacedFilesAreAllLetGo) {
  TempDir dir;
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  for (int i = 0; i < 20; ++i) writeFile(dir / ("k" + std::to_string(i)), "old");
  writeFile(dir / "big", randomBytes(2 << 20, 3));
  const auto before = open_descriptors();
  for (const std::string name : {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "big"}) {
    auto f = PendingFile::create(dir / name);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("new", 3));
    ASSERT_TRUE(f->commit());
    EXPECT_EQ(readFile(dir / name), "new");
  }
  PendingFile::letGoOfReplacedFiles();
  EXPECT_EQ(open_descriptors(), before);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename().string()[0], e.path().filename() == "big" ? 'b' : 'k');
  }
  EXPECT_EQ(entries, 21u);
}

// A small store may be written over a file an earlier store replaced: the key then holds the new
// bytes only (none of the longer earlier content past them), none of the attributes kept with the
// earlier file, and a new file's mode. A replaced file with another name (a hard link kept
// elsewhere) or still open elsewhere (a download of the earlier content) is never written over.
TEST(FileStore, ReusedReplacedFilesHoldOnlyTheNewStore) {
  TempDir dir;
  const std::string temp = dir / "temp";
  auto store = [&](const std::string& key, const std::string& content, bool etag = false) {
    auto f = PendingFile::create(dir / key, temp, /*reuse_replaced=*/true);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(content.data(), content.size()));
    if (etag) f->setAttribute("user.ferrobin.etag", "earlier");
    ASSERT_TRUE(f->commit());
  };
  auto inode = [&](const std::string& key) {
    struct stat st {};
    EXPECT_EQ(::stat((dir / key).c_str(), &st), 0) << key;
    return st.st_ino;
  };
  PendingFile::letGoOfReplacedFiles();
  store("a", "first content, the longer one", true);
  const auto first_a = inode("a");
  store("b", "b");
  store("a", "a2");     // the first "a" is kept for reuse
  store("b", "short");  // and written over here
  EXPECT_EQ(inode("b"), first_a);
  EXPECT_EQ(readFile(dir / "b"), "short");
  EXPECT_EQ(readFile(dir / "a"), "a2");
  char value[64];
  EXPECT_LT(::getxattr((dir / "b").c_str(), "user.ferrobin.etag", value, sizeof value), 0);
  struct stat st;
  ASSERT_EQ(::stat((dir / "b").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);

  // "c" has a second name, and "e" a reader that opened it before it was replaced; no store may
  // write over either.
  store("c", "linked content");
  ASSERT_EQ(::link((dir / "c").c_str(), (dir / "c-link").c_str()), 0);
  store("e", "read content");
  int reader = ::open((dir / "e").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  PendingFile::letGoOfReplacedFiles();
  store("c", "c2");
  store("e", "e2");
  for (int i = 0; i < 4; ++i) store("d", "store " + std::to_string(i));
  EXPECT_EQ(readFile(dir / "c-link"), "linked content");
  EXPECT_EQ(readFile(dir / "d"), "store 3");
  char read_back[64] = {};
  EXPECT_EQ(::pread(reader, read_back, sizeof read_back, 0), 12);
  EXPECT_STREQ(read_back, "read content");
  ::close(reader);
  PendingFile::letGoOfReplacedFiles();
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

// The new file takes a key's place by swapping names with the file there. Should a directory
// have taken that place since the file was begun, the directory stays, with what it holds, and
// the commit fails as a rename over a directory does.
TEST(FileStore, ADirectoryInTheKeysPlaceIsNeverSwappedAway) {
  TempDir dir;
  writeFile(dir / "t", "old");
  auto f = PendingFile::create(dir / "t", dir / "temp");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("new", 3));
  std::filesystem::remove(dir / "t");
  writeFile(dir / "t/inside", "kept");
  auto committed = f->commit();
  ASSERT_FALSE(committed);
  EXPECT_NE(committed.error().message.find("rename"), std::string::npos);
  PendingFile::letGoOfReplacedFiles();
  EXPECT_EQ(readFile(dir / "t/inside"), "kept");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
}

}  // namespace
}  // namespace ferrobin

namespace ferrobin {
namespace {

using namespace ferrobin::testing;

// The target's directory is renamed away while the file is written (a completion claiming the
// upload a part belongs to): the commit makes the directory anew and stores there, with and
// without unnamed files, for a new name and for a replacement.
TEST(PendingFile, CommitAfterTheDirectoryWentAway) {
  for (bool unnamed : {true, false}) {
    for (bool replacing : {false, true}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + (replacing ? ", replacing" : ""));
      TempDir dir;
      PendingFile::allowUnnamedFiles(unnamed);
      if (replacing) writeFile(dir / "u/part_1", "old");
      std::filesystem::create_directories(dir / "u");
      auto file = PendingFile::create(dir / "u/part_1", dir / "temp");
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->write("new", 3));
      std::filesystem::rename(dir / "u", dir / "claimed");
      ASSERT_TRUE(file->commit());
      EXPECT_EQ(readFile(dir / "u/part_1"), "new");
      PendingFile::allowUnnamedFiles(true);
    }
  }
}

// A durable store into directories it had to make, named or unnamed, new or replacing: whole
// content under the target, no temporary name left. A directory that cannot be synced is an
// error that names it.
TEST(PendingFile, DurableStoresCommitWhole) {
  for (bool unnamed : {true, false}) {
    for (bool replacing : {false, true}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + (replacing ? ", replacing" : ""));
      TempDir dir;
      PendingFile::allowUnnamedFiles(unnamed);
      if (replacing) writeFile(dir / "a/b/c", "old");
      auto file = PendingFile::createWithDirectories(dir / "a/b/c", dir / "a/b", dir / "temp");
      ASSERT_TRUE(file) << file.error().message;
      file->makeDurable();
      ASSERT_TRUE(file->write("durable", 7));
      ASSERT_TRUE(file->commit());
      EXPECT_EQ(readFile(dir / "a/b/c"), "durable");
      PendingFile::letGoOfReplacedFiles();
      if (std::filesystem::exists(dir / "temp")) {
        EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));
      }
      PendingFile::allowUnnamedFiles(true);
    }
  }
  TempDir dir;
  EXPECT_EQ(syncDirectory(dir / "gone").error().message,
            "sync " + (dir / "gone") + ": no such file or directory");
}

// A streamed file is stored byte for byte whatever the sizes of its writes, and the windows it
// has written out leave the page cache: of the first 16 MiB of 40, little stays cached.
TEST(PendingFile, StreamedWritesStoreWholeAndLeaveTheCache) {
  TempDir dir;
  std::mt19937 rng(3);
  std::string content(40 << 20, '\0');
  for (auto& c : content) c = static_cast<char>(rng());
  auto file = PendingFile::create(dir / "streamed.bin");
  ASSERT_TRUE(file) << file.error().message;
  file->streamWrites();
  for (size_t at = 0; at < content.size();) {
    const size_t n = std::min<size_t>(content.size() - at, 1 + rng() % (3 << 20));
    ASSERT_TRUE(file->write(content.data() + at, n));
    at += n;
  }
  ASSERT_TRUE(file->commit());
  int fd = ::open((dir / "streamed.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const size_t span = 16 << 20;
  void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::vector<unsigned char> resident(span / 4096);
  ASSERT_EQ(::mincore(map, span, resident.data()), 0);
  const auto cached =
      std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
  ::munmap(map, span);
  ::close(fd);
  EXPECT_LT(cached, static_cast<long>(resident.size() / 4)) << cached << " pages cached";
  EXPECT_TRUE(readFile(dir / "streamed.bin") == content);  // (read last: it fills the cache)
}

}  // namespace
}  // namespace ferrobin
