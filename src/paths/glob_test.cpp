/*
 * Table tests for path normalisation and for glob matching. Each row goes through the public
 * function, and the failing row's input is printed with the mismatch, so a new case needs only a
 * new line in its table.
 */
#include "paths/glob.h"

#include <gtest/gtest.h>

namespace kestovan::paths {
namespace {

TEST(NormalizeSlashPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A leading ".." survives in a relative path but is dropped at the root, and a path that cleans
  // away to nothing becomes ".".
  const Case cases[] = {
      {"a/./b/../c/", "a/c"},
      {"", "."},
      {"a//b", "a/b"},
      {"docs\\a.md", "docs/a.md"},
      {"a\\..\\b", "b"},
      {"/../x", "/x"},
      {"../../x", "../../x"},
      {"a/..", "."},
      {"/", "/"},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeSlashPath(c.in), c.want) << c.in;
}

TEST(MatchSlashGlob, Table) {
  struct Case {
    const char* path;
    const char* pattern;
    bool want;
  };
  const Case cases[] = {
      // Double star.
      {"docs/a.md", "**/*.md", true},
      {"a.md", "**/*.md", true},
      {"docs/x/y/a.md", "**/*.md", true},
      {"docs/x/y/a.md", "docs/**/a.md", true},
      {"docs/a.md", "docs/**/a.md", true},
      {"docs/a.md", "docs/**", true},
      {"docs", "docs/**", true},
      {"other/a.md", "docs/**", false},
      {"a/b/c/d", "a/**/c/**/d", true},
      {"a/b/x/d", "a/**/c/**/d", false},
      {"/abs/a.md", "**/*.md", true},
      {"abc/d", "a**/d", true},  // "**" inside a segment is a star
      {"a/bc/d", "a**/d", false},
      // Star, question mark, whole-path match.
      {"docs\\a.md", "docs/*.md", true},
      {"docs/x/a.md", "docs/*.md", false},
      {"docs/a.md", "docs/*", true},
      {"docs/a.md", "*", false},
      {"docs/a.md", "docs/a.m", false},
      {"docs/.hidden", "docs/*", true},
      {"ab", "a?", true},
      {"a/b", "a?b", false},
      {"a\xC3\xA9", "a?", true},  // one character, two bytes
      {"x", "*x*", true},
      {"abcabd", "*ab?", true},
      // Classes.
      {"file1.txt", "file[0-9].txt", true},
      {"filex.txt", "file[0-9].txt", false},
      {"filex.txt", "file[!0-9].txt", true},
      {"file1.txt", "file[^0-9].txt", false},
      {"b", "[abc]", true},
      {"\xC3\xA9", "[\xC3\xA0-\xC3\xBF]", true},
      // Alternatives.
      {"src/a.cpp", "src/*.{h,cpp}", true},
      {"src/a.c", "src/*.{h,cpp}", false},
      {"lib/x/a.h", "{src,lib/**}/*.h", true},
      {"a/x.go", "{a,b/{c,d}}/*.go", true},
      {"b/d/x.go", "{a,b/{c,d}}/*.go", true},
      {"b/e/x.go", "{a,b/{c,d}}/*.go", false},
      {"a,b", "{a[,]b,z}", true},
      // Malformed patterns match nothing.
      {"[", "[", false},
      {"a", "[a", false},
      {"a", "{a,b", false},
      {"a", "[]a]", false},
      {"a", "[a-]", false},
      {"a", "a|[", false},
  };
  for (const auto& c : cases) {
    // Both strings are printed because many rows share a path or a pattern.
    EXPECT_EQ(MatchSlashGlob(c.path, c.pattern), c.want) << c.path << " ~ " << c.pattern;
  }
}

}  // namespace
}  // namespace kestovan::paths
