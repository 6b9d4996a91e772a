#include "store/kept_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;

constexpr const char* kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";

// A file's ETag is its MD5 the first time, kept with it; then the kept one is what is answered
// (a value planted for its size and time shows it), until the file changes in place; what is no
// regular file has none.
TEST(FileEtags, TakenOnceKeptAndTakenAgainOnceTheFileChanged) {
  TempDir dir;
  const std::string path = dir / "a";
  writeFile(path, "abc");
  auto first = fileEtag(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->etag, kAbcMd5);
  EXPECT_EQ(first->size, 3u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(first->modified_ns, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(keptDigest(path, kEtagAttribute, 3, first->modified_ns), kAbcMd5);

  const std::string planted = "planted 3 " + std::to_string(first->modified_ns);
  ASSERT_EQ(::setxattr(path.c_str(), kEtagAttribute, planted.data(), planted.size(), 0), 0);
  EXPECT_EQ(fileEtag(path)->etag, "planted");

  // The same size, another time: the planted value is for bytes that are no more.
  const timespec later[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 5, 0}};
  writeFile(path, "abd");
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  auto changed = fileEtag(path);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->etag, "4911e516e5aa21d327512e0c8b197616");  // MD5 of "abd"
  EXPECT_EQ(fileEtag(path)->etag, changed->etag);

  std::filesystem::create_symlink(path, dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  std::filesystem::create_directory(dir / "sub");
  struct Refused {
    const char* name;
    int code;
  };
  for (const Refused& r : {Refused{"link", ENOENT}, Refused{"pipe", ENOENT}, Refused{"sub", EISDIR},
                           Refused{"missing", ENOENT}}) {
    auto got = fileEtag(dir / r.name);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().code, r.code) << r.name;
  }
}

}  // namespace
}  // namespace ferrobin
