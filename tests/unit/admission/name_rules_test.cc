/*
 * Checks the rules that turn a client's key or upload ID into a path below the upload directory,
 * and the rule for allowed file extensions. The path rules are templates on a path flavour, so the
 * Windows tables run on any host; safePath, safeChunkPath and their relatives without a flavour
 * are tested with real directories. Most tables hold one string per input, either the resulting
 * path or the refusal text, and compare it with whichever the call returned. Further tests cover
 * relative and root directories, hostile keys and NUL bytes.
 */
#include "admission/name_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace ferrobin {
namespace {

struct PathCase {
  std::string input;
  std::string expected;  // a path, or the refusal text
};
// Quotes make an empty input, or one with spaces at its ends, visible in a failure.
std::ostream& operator<<(std::ostream& os, const PathCase& c) {
  return os << '"' << c.input << '"';
}

// The Windows rules, on every platform, against D:\srv\uploads.
constexpr const char* kWinDir = "D:\\srv\\uploads";

class WindowsSafePath : public ::testing::TestWithParam<PathCase> {};
TEST_P(WindowsSafePath, Resolves) {
  auto r = safePathIn<PathFlavour::kWindows>(kWinDir, GetParam().input);
  // One comparison covers both outcomes, so a refusal where a path was expected shows its text in
  // the failure.
  EXPECT_EQ(r ? *r : r.error().message, GetParam().expected);
}
// A key is resolved first and then judged: "a/../b.txt" becomes "b.txt" and passes, while
// "x/../../b" climbs out. Two dots in a row that remain are refused even inside a name, as in
// "a..b.txt". A key that resolves to the upload directory itself, such as "." or "a/..", is
// refused too. A single leading separator is dropped, but a drive followed by a separator or a
// "//host/share" start is absolute. "C:a.txt" has no separator after the colon and stays a plain
// name.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowsSafePath,
    ::testing::Values(PathCase{"a.txt", "D:\\srv\\uploads\\a.txt"},
                      PathCase{"dir/a.txt", "D:\\srv\\uploads\\dir\\a.txt"},
                      PathCase{"dir\\a.txt", "D:\\srv\\uploads\\dir\\a.txt"},
                      PathCase{"dir//a.txt", "D:\\srv\\uploads\\dir\\a.txt"},
                      PathCase{"./dir/./a.txt", "D:\\srv\\uploads\\dir\\a.txt"},
                      PathCase{"/a.txt", "D:\\srv\\uploads\\a.txt"},
                      PathCase{"\\a.txt", "D:\\srv\\uploads\\a.txt"},
                      PathCase{"a/../b.txt", "D:\\srv\\uploads\\b.txt"},
                      PathCase{"a/", "D:\\srv\\uploads\\a"},
                      PathCase{"C:a.txt", "D:\\srv\\uploads\\C:a.txt"}, PathCase{"", kKeyEmpty},
                      PathCase{"C:\\a.txt", kAbsolutePath}, PathCase{"C:/a.txt", kAbsolutePath},
                      PathCase{"1:/a", kAbsolutePath}, PathCase{"//host/share/a", kAbsolutePath},
                      PathCase{"a..b.txt", kKeyEscapes}, PathCase{"...", kKeyEscapes},
                      PathCase{"..a", kKeyEscapes}, PathCase{"x/../../b", kKeyEscapes},
                      PathCase{".", kKeyEscapes}, PathCase{"./", kKeyEscapes},
                      PathCase{"a/..", kKeyEscapes}, PathCase{"/", kKeyEscapes},
                      PathCase{"\\", kKeyEscapes}));

class WindowsSafeChunkPath : public ::testing::TestWithParam<PathCase> {};
TEST_P(WindowsSafeChunkPath, Resolves) {
  auto r = safeChunkPathIn<PathFlavour::kWindows>(kWinDir, GetParam().input);
  EXPECT_EQ(r ? *r : r.error().message, GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, WindowsSafeChunkPath,
    ::testing::Values(PathCase{"abc", "D:\\srv\\uploads\\.chunks\\abc"},
                      PathCase{"a/b", "D:\\srv\\uploads\\.chunks\\a\\b"},
                      PathCase{"/x", "D:\\srv\\uploads\\.chunks\\x"},
                      PathCase{"x/", "D:\\srv\\uploads\\.chunks\\x"},
                      PathCase{"./x", "D:\\srv\\uploads\\.chunks\\x"},
                      PathCase{"/?"
                               "?/x.",
                               "D:\\srv\\uploads\\.chunks\\??\\x.."},
                      PathCase{"/?"
                               "?/.",
                               kInvalidUploadId},
                      PathCase{"a\\b", kInvalidUploadId}, PathCase{"..", kInvalidUploadId},
                      PathCase{"a..b", kInvalidUploadId}, PathCase{".", kInvalidUploadId},
                      PathCase{"/", kInvalidUploadId}, PathCase{"./", kInvalidUploadId}));

// Our own host: the slash is the only separator, the backslash an ordinary character.
class SlashSafePath : public ::testing::TestWithParam<PathCase> {};
TEST_P(SlashSafePath, Resolves) {
  auto r = safePathIn<PathFlavour::kSlash>("/srv/up", GetParam().input);
  EXPECT_EQ(r ? *r : r.error().message, GetParam().expected);
}
// Differs from the Windows table in two ways: a leading slash makes the key absolute, and a
// backslash is part of a name, so "dir\a.txt" is one file. "a\..\b" is still refused, because the
// two dots remain in that name. A key may lead into .chunks; this function does not bar it.
INSTANTIATE_TEST_SUITE_P(
    Table, SlashSafePath,
    ::testing::Values(
        PathCase{"a.txt", "/srv/up/a.txt"}, PathCase{"dir//a.txt", "/srv/up/dir/a.txt"},
        PathCase{"a/../b.txt", "/srv/up/b.txt"}, PathCase{"dir\\a.txt", "/srv/up/dir\\a.txt"},
        PathCase{"C:a.txt", "/srv/up/C:a.txt"},
        PathCase{".chunks/abc/part_1", "/srv/up/.chunks/abc/part_1"},
        PathCase{"/a.txt", kAbsolutePath}, PathCase{"//x", kAbsolutePath}, PathCase{"", kKeyEmpty},
        PathCase{"../a", kKeyEscapes}, PathCase{"a\\..\\b", kKeyEscapes},
        PathCase{".", kKeyEscapes}, PathCase{"a/..", kKeyEscapes}, PathCase{"a/../", kKeyEscapes}));

class SlashSafeChunkPath : public ::testing::TestWithParam<PathCase> {};
TEST_P(SlashSafeChunkPath, Resolves) {
  auto r = safeChunkPathIn<PathFlavour::kSlash>("/srv/up", GetParam().input);
  EXPECT_EQ(r ? *r : r.error().message, GetParam().expected);
}
// A leading slash is accepted for an ID, unlike for a key: "/x" means "x". "//" leaves no name at
// all and is refused, and so is a backslash, although it is no separator here.
INSTANTIATE_TEST_SUITE_P(
    Table, SlashSafeChunkPath,
    ::testing::Values(PathCase{"abc", "/srv/up/.chunks/abc"},
                      PathCase{"a/b", "/srv/up/.chunks/a/b"}, PathCase{"/x", "/srv/up/.chunks/x"},
                      PathCase{"//", kInvalidUploadId}, PathCase{"a\\b", kInvalidUploadId},
                      PathCase{"..", kInvalidUploadId}, PathCase{".", kInvalidUploadId}));

// A root directory already ends in its separator, so joining must not add a second one: "/" and
// "a.txt" give "/a.txt".
TEST(SafePath, RootUploadDirectory) {
  EXPECT_EQ(*safePathIn<PathFlavour::kSlash>("/", "a.txt"), "/a.txt");
  EXPECT_EQ(safePathIn<PathFlavour::kSlash>("/", ".").error().message, kKeyEscapes);
  EXPECT_EQ(*safeChunkPathIn<PathFlavour::kSlash>("/", "u"), "/.chunks/u");
  EXPECT_EQ(*safePathIn<PathFlavour::kWindows>("C:\\", "a.txt"), "C:\\a.txt");
}

TEST(SafePath, RelativeDirectoryIsMadeAbsolute) {
  auto r = safePath("uploads", "a.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front(), '/');
  // "/uploads/a.txt" is 14 characters long; what stands before it depends on where the test runs.
  EXPECT_EQ(r->substr(r->size() - 14), "/uploads/a.txt");
}

// Texts for clients name the upload directory as the configuration does, only where its path
// ends; an absolute configuration stays as it is.
TEST(SafePath, PathsAsConfigured) {
  const std::string cwd = std::filesystem::current_path().string();
  // The text gets the cleaned form of the setting, so "./uploads" appears as "uploads".
  EXPECT_EQ(pathsAsConfigured("open " + cwd + "/uploads/photos: is a directory", "./uploads"),
            "open uploads/photos: is a directory");
  EXPECT_EQ(pathsAsConfigured("mkdir " + cwd + "/uploads: not a directory", "uploads/"),
            "mkdir uploads: not a directory");
  // "uploads2" merely begins with the same letters. The match has to end where a path element
  // ends, so this text stays unchanged.
  EXPECT_EQ(pathsAsConfigured("stat " + cwd + "/uploads2/x: denied", "uploads"),
            "stat " + cwd + "/uploads2/x: denied");
  EXPECT_EQ(pathsAsConfigured("open /srv/up/a: x", "/srv/up"), "open /srv/up/a: x");
}

// Each directory asked for, in any order, leads to its own paths, including one asked for again
// after another.
TEST(SafePath, EachDirectoryLeadsToItsOwnPaths) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here(cwd);
  struct Case {
    std::string dir, absolute;
  };
  // "uploads" comes back after "/srv/x/" so that a result remembered for the wrong directory would
  // show. The two spellings of "/srv/x" must agree, and "./other/../more" must come out resolved.
  const std::vector<Case> cases = {{"uploads", here + "/uploads"},
                                   {"/srv/x/", "/srv/x"},
                                   {"uploads", here + "/uploads"},
                                   {"./other/../more", here + "/more"},
                                   {"/srv/x", "/srv/x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(*safePath(c.dir, "a/b.txt"), c.absolute + "/a/b.txt");
    EXPECT_EQ(*safeChunkPath(c.dir, "u1"), c.absolute + "/.chunks/u1");
    EXPECT_EQ(*chunkAreaPath(c.dir), c.absolute + "/.chunks");
    // Shares .chunks with the upload IDs. IDs with two dots in a row, such as "a..b" in the
    // Windows table, are refused, which keeps an ID from naming this directory.
    EXPECT_EQ(temporaryAreaPath(c.dir), c.absolute + "/.chunks/..temp");
  }
}

// Hostile keys: whatever is accepted lies strictly below the upload directory.
TEST(SafePath, TraversalCorpusStaysBelow) {
  // Besides plain climbs, the list has lookalikes that must not be decoded into dots: percent
  // escapes, the overlong form c0 ae and the one-dot leader U+2024. Keys with a NUL are built with
  // an explicit length, since a plain literal would end at the NUL.
  const std::vector<std::string> keys = {"..",
                                         "../",
                                         "../x",
                                         "x/..",
                                         "x/../..",
                                         "x/../../y",
                                         "./../x",
                                         "a/./../../b",
                                         "....//x",
                                         ".../x",
                                         "a/.../b",
                                         "%2e%2e/x",
                                         "..\\x",
                                         "x\\..\\..\\y",
                                         "//..",
                                         "/..",
                                         "a//..//..//b",
                                         std::string("a\0/../../b", 10),
                                         std::string("..\0", 3),
                                         "\xc0\xae\xc0\xae/x",
                                         "\xe2\x80\xa4\xe2\x80\xa4/x",
                                         std::string(5000, 'a') + "/../..",
                                         std::string(4096, '/'),
                                         ". ./x",
                                         ".. /x",
                                         "x/. .",
                                         "x/.\t./y"};
  const std::string dir = "/srv/up";
  for (const auto& key : keys) {
    auto r = safePathIn<PathFlavour::kSlash>(dir, key);
    // Either outcome is allowed for a key; what the test demands is that an accepted one stays
    // inside.
    if (!r) continue;
    // rfind with position 0 can match just at the start, so this is a prefix test. The slash in
    // the prefix keeps a sibling such as "/srv/up2" from passing.
    EXPECT_EQ(r->rfind(dir + "/", 0), 0u) << key;
    // At least one character must follow "/srv/up/", so the directory itself does not count as
    // below.
    EXPECT_GT(r->size(), dir.size() + 1) << key;
    EXPECT_EQ(r->find("/../"), std::string::npos) << key;
    auto c = safeChunkPathIn<PathFlavour::kSlash>(dir, key);
    if (c) {
      EXPECT_EQ(c->rfind(dir + "/.chunks/", 0), 0u) << key;
    }
  }
}

TEST(SafePath, NulByteIsKeptNotCut) {
  // The name rules let a NUL through; the path keeps it whole so the file layer can refuse it.
  auto r = safePathIn<PathFlavour::kSlash>("/srv/up", std::string("a\0b", 3));
  ASSERT_TRUE(r);
  // The 11 bytes are the 8 of "/srv/up/" and the 3 of the key; the explicit length makes the
  // comparison reach past the NUL.
  EXPECT_EQ(*r, std::string("/srv/up/a\0b", 11));
}

struct FormatCase {
  std::string key;
  std::string expected;  // "" accepted, else the refusal
};
std::ostream& operator<<(std::ostream& os, const FormatCase& c) {
  return os << '"' << c.key << '"';
}

class ValidateFormat : public ::testing::TestWithParam<FormatCase> {};
TEST_P(ValidateFormat, WithJpgAndPng) {
  // The mixed case of the list is deliberate input: "photo.JPG" must match "jpg", and "a.png" must
  // match "PNG".
  auto r = validateFormat(GetParam().key, {"jpg", "PNG"});
  EXPECT_EQ(r ? "" : r.error().message, GetParam().expected);
}
// The extension is what follows the last dot of the last path element, so "x.tar.gz" counts as gz
// and the dot in "notes.d/readme" does not count, with either separator. ".jpg" is all extension
// and passes. The refusal shows the extension in lower case, beyond ASCII too (c3 89 becomes c3
// a9), and replaces an ill-formed byte with U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateFormat,
    ::testing::Values(FormatCase{"photo.JPG", ""}, FormatCase{"a.png", ""}, FormatCase{".jpg", ""},
                      FormatCase{"dir.old/x.jpg", ""},
                      FormatCase{"x.tar.gz", "file format .gz not allowed"},
                      FormatCase{"a.JPEG", "file format .jpeg not allowed"},
                      FormatCase{"README", "file format . not allowed"},
                      FormatCase{"a.", "file format . not allowed"},
                      FormatCase{"notes.d/readme", "file format . not allowed"},
                      FormatCase{"notes.d\\readme", "file format . not allowed"},
                      FormatCase{"", "file format . not allowed"},
                      FormatCase{"a.\xc3\x89X", "file format .\xc3\xa9x not allowed"},
                      FormatCase{"a.\xff", "file format .\xef\xbf\xbd not allowed"}));

// An empty list allows any key, even an empty one. Entries are compared without the dot, so ".jpg"
// matches nothing in "a.jpg", and an entry of "" admits names with no extension. "a.txt/" counts
// as such a name, because nothing follows its last slash.
TEST(ValidateFormat, EmptyListAndDottedEntries) {
  EXPECT_TRUE(validateFormat("", {}));
  EXPECT_TRUE(validateFormat("x.exe", {}));
  EXPECT_FALSE(validateFormat("a.jpg", {".jpg"}));
  EXPECT_TRUE(validateFormat("README", {""}));
  EXPECT_TRUE(validateFormat("a.txt/", {""}));
}

// An empty ID is no fault at this point, so a caller that needs an ID has to check for its
// presence itself.
TEST(ValidateUploadId, EmptyPasses) { EXPECT_TRUE(validateUploadId("")); }

}  // namespace
}  // namespace ferrobin
