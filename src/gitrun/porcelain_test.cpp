#include "gitrun/porcelain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::gitrun {
namespace {

using namespace std::string_literals;

struct entry {
  std::string status, path, old;
  bool operator==(const entry&) const = default;
};

std::vector<entry> parsed(std::string_view out) {
  std::vector<entry> got;
  for (const PorcelainEntry& e : ParseStatusPorcelainZ(out)) {
    got.push_back({std::string(e.Status), std::string(e.Path), std::string(e.OldPath)});
  }
  return got;
}

TEST(Porcelain, StatusEntriesInGitsOrder) {
  // A rename in either column consumes the next piece (new path first); a copy too; short pieces
  // (the empty one after the last NUL, a stray "xy") are skipped; paths are kept as written.
  const std::string out =
      " M a b\0R  new\0old\0 M sub/c\0?? dir/u\0RM r2\0r1\0 C c2\0c1\0xy\0A  \\odd\0"s;
  const std::vector<entry> want = {
      {"M", "a b", ""},   {"R", "new", "old"}, {"M", "sub/c", ""}, {"??", "dir/u", ""},
      {"RM", "r2", "r1"}, {"C", "c2", "c1"},   {"A", "\\odd", ""},
  };
  EXPECT_EQ(parsed(out), want);
  EXPECT_TRUE(parsed("").empty());
  // A rename at the very end with no piece after it keeps an empty old path.
  EXPECT_EQ(parsed("R  last"), (std::vector<entry>{{"R", "last", ""}}));
}

TEST(Porcelain, SplitKeepsEmptyPieces) {
  EXPECT_EQ(SplitNUL("a\0\0b\0"s), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(SplitNUL(""), (std::vector<std::string_view>{""}));
}

TEST(Porcelain, TallyCountsOnlyHunkLines) {
  const std::string patch =
      "diff --git a/x b/x\n"
      "--- a/x\n"
      "+++ b/x\n"
      "@@ -1,3 +1,3 @@\n"
      " same\n"
      "-old\n"
      "--- a removed line that looks like a header\n"
      "+new\n"
      "diff --git a/y b/y\n"
      "new file mode 100644\n"
      "--- /dev/null\n"
      "+++ b/y\n"
      "@@ -0,0 +1 @@\n"
      "+y\n";
  EXPECT_EQ(TallyUnifiedPatch(patch), (std::pair<int64_t, int64_t>{2, 2}));
  EXPECT_EQ(TallyUnifiedPatch(""), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(Porcelain, BinaryMarks) {
  EXPECT_TRUE(PatchIsBinary("diff --git a/x b/x\nBinary files a/x and b/x differ"));
  EXPECT_TRUE(PatchIsBinary("diff --git a/x b/x\nGIT binary patch\nliteral 3\n"));
  EXPECT_FALSE(PatchIsBinary("diff --git a/x b/x\n@@ -1 +1 @@\n-Binary files\n+binary"));
}

}  // namespace
}  // namespace kestovan::gitrun
