/*
 * Checks the lexical path rules for slash paths and for Windows paths, then makeAbsolute, which
 * ties a relative path to the working directory. The clean and join cases compare text alone, so
 * none of their paths has to exist. Both clean suites share CleanCase but run different functions,
 * which lets the same kind of input have different results.
 */
#include "base/path_syntax.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ferrobin {
namespace {

struct CleanCase {
  std::string in;
  std::string out;
};
std::ostream& operator<<(std::ostream& os, const CleanCase& c) { return os << '"' << c.in << '"'; }

class SlashClean : public ::testing::TestWithParam<CleanCase> {};
TEST_P(SlashClean, Cleans) { EXPECT_EQ(SlashPath::clean(GetParam().in), GetParam().out); }
// A ".." cancels the name before it: in a/../../b the first removes a, and the second has nothing
// left to remove and stays, giving ../b. At the root it is dropped instead, so /../a is /a. A
// backslash is an ordinary character here.
INSTANTIATE_TEST_SUITE_P(Cases, SlashClean,
                         ::testing::Values(CleanCase{"", "."}, CleanCase{".", "."},
                                           CleanCase{"./", "."}, CleanCase{"a//b/./c/", "a/b/c"},
                                           CleanCase{"a/../b", "b"}, CleanCase{"a/..", "."},
                                           CleanCase{"../a", "../a"},
                                           CleanCase{"a/../../b", "../b"}, CleanCase{"/../a", "/a"},
                                           CleanCase{"/", "/"}, CleanCase{"//", "/"},
                                           CleanCase{"a\\..\\b", "a\\..\\b"},
                                           CleanCase{"...", "..."}, CleanCase{"a..b/", "a..b"}));

class WindowsClean : public ::testing::TestWithParam<CleanCase> {};
TEST_P(WindowsClean, Cleans) { EXPECT_EQ(WindowsPath::clean(GetParam().in), GetParam().out); }
// The volume part is kept whole and ".." cannot climb out of it. A bare C: means the current
// directory of that drive, so it becomes C:. and not the root C:\.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsClean,
    ::testing::Values(CleanCase{"C:", "C:."}, CleanCase{"C:/a/../b", "C:\\b"},
                      CleanCase{"C:\\", "C:\\"}, CleanCase{"a/b\\c", "a\\b\\c"},
                      CleanCase{"//host/share", "\\\\host\\share"},
                      CleanCase{"//host/share/x/../y", "\\\\host\\share\\y"},
                      CleanCase{"\\\\?\\C:\\a\\..", "\\\\?\\C:\\"},
                      CleanCase{"//./UNC/host/share/a", "\\\\.\\UNC\\host\\share\\a"},
                      CleanCase{"\\??\\C:", "\\??\\C:."}, CleanCase{"\\\\.", "\\\\."},
                      CleanCase{"\\..\\a", "\\a"}, CleanCase{"..\\a", "..\\a"},
                      CleanCase{"C:a.txt", "C:a.txt"}, CleanCase{"1:/a", "1:\\a"}));

TEST(PathSyntax, IsAbsolute) {
  EXPECT_TRUE(SlashPath::isAbsolute("/a"));
  EXPECT_FALSE(SlashPath::isAbsolute("a/b"));
  EXPECT_FALSE(SlashPath::isAbsolute("C:/a"));
  for (const char* p : {"C:\\x", "C:/x", "//host/share/x", "\\\\host\\share\\x", "1:/a"}) {
    EXPECT_TRUE(WindowsPath::isAbsolute(p)) << p;
  }
  // A drive without a separator, or a separator without a drive, still depends on the current
  // directory or drive, so neither is absolute.
  for (const char* p : {"C:x", "C:", "\\x", "/x", "x\\y", ""}) {
    EXPECT_FALSE(WindowsPath::isAbsolute(p)) << p;
  }
}

TEST(PathSyntax, Join) {
  EXPECT_EQ(SlashPath::join({"/srv/up", ".chunks", "a/b"}), "/srv/up/.chunks/a/b");
  EXPECT_EQ(SlashPath::join({"/", "a"}), "/a");
  EXPECT_EQ(SlashPath::join({"uploads", "", ".chunks"}), "uploads/.chunks");
  EXPECT_EQ(SlashPath::join({"", ""}), "");
  // No separator goes in after a bare drive: C:f is relative to the drive's current directory,
  // while C:\f would start at its root.
  EXPECT_EQ(WindowsPath::join({"C:", "f"}), "C:f");
  EXPECT_EQ(WindowsPath::join({"C:", "\\f"}), "C:\\f");
  // The leading backslashes of a later part collapse into one separator, so it cannot restart the
  // path as a network share.
  EXPECT_EQ(WindowsPath::join({"D:\\srv\\", "\\\\x"}), "D:\\srv\\x");
  EXPECT_EQ(WindowsPath::join({"D:\\srv", "a/b"}), "D:\\srv\\a\\b");
}

TEST(MakeAbsolute, JoinsWithTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*makeAbsolute("./uploads/"), SlashPath::join({cwd, "uploads"}));
  EXPECT_EQ(*makeAbsolute(""), SlashPath::clean(cwd));
  EXPECT_EQ(*makeAbsolute("/srv//up/"), "/srv/up");
}

}  // namespace
}  // namespace ferrobin
