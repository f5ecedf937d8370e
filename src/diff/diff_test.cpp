/*
 * Pins the results of Build, BuildWithOptions and the JSON form with hand-written expectations,
 * then holds Unified against the system's diff program. For that the fixture writes both texts to
 * a temporary folder, runs the command on them, strips the two header lines from both outputs and
 * compares the rest byte for byte. It also recounts the plus and minus lines to check the reported
 * totals. Hand-picked cases and seeded random edits feed this comparison, which is skipped where
 * /usr/bin/diff does not exist.
 */
#include "diff/diff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "proc/command.h"
#include "testsupport/temp_dir.h"

namespace kestovan::diff {
namespace {

std::string numbered(int from, int to, std::string_view prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}{}\n", prefix, i);
  return out;
}

TEST(Build, EqualTextsHaveNoDiff) {
  Change c = Build("a.txt", "x\ny\n", "x\ny\n", "modify");
  EXPECT_EQ(c.Added, 0);
  EXPECT_EQ(c.Removed, 0);
  EXPECT_EQ(c.Diff, "");
  EXPECT_EQ(c.Hunks, 0);
  EXPECT_FALSE(c.Binary);
  EXPECT_EQ(c.Path, "a.txt");
  EXPECT_EQ(c.Kind, "modify");
}

TEST(Build, AppendOneLine) {
  const std::string old_text = numbered(1, 10);
  Change c = Build("src/f.txt", old_text, old_text + "line 11\n", "modify");
  EXPECT_EQ(c.Added, 1);
  EXPECT_EQ(c.Removed, 0);
  EXPECT_EQ(c.Hunks, 1);
  EXPECT_EQ(c.Diff,
            "--- a/src/f.txt\n"
            "+++ b/src/f.txt\n"
            "@@ -8,3 +8,4 @@\n"
            " line 8\n"
            " line 9\n"
            " line 10\n"
            "+line 11\n");
}

TEST(Build, BinaryEvenWhenEqual) {
  // The explicit length keeps the NUL and the "b" after it; from the bare literal the string would
  // end at "a".
  const std::string bin("a\0b", 3);
  // The first pair is equal, so the binary flag must not depend on the texts differing.
  for (const auto& [o, n] : std::vector<std::pair<std::string, std::string>>{
           {bin, bin}, {bin, "text\n"}, {"text\n", bin}}) {
    Change c = Build("x.bin", o, n, "modify");
    EXPECT_TRUE(c.Binary);
    EXPECT_EQ(c.Diff, "");
    EXPECT_EQ(c.Added, 0);
    EXPECT_EQ(c.Removed, 0);
  }
}

TEST(Build, CreateAndDelete) {
  Change c = Build("new.txt", "", "a\nb\nc\n", "create");
  EXPECT_EQ(c.Added, 3);
  EXPECT_EQ(c.Removed, 0);
  EXPECT_EQ(c.Diff, "--- a/new.txt\n+++ b/new.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n");

  c = Build("old.txt", "a\n", "", "delete");
  EXPECT_EQ(c.Added, 0);
  EXPECT_EQ(c.Removed, 1);
  // A count of 1 is left out of the range, so "-1" stands for "-1,1".
  EXPECT_EQ(c.Diff, "--- a/old.txt\n+++ b/old.txt\n@@ -1 +0,0 @@\n-a\n");
}

TEST(Build, MissingFinalNewline) {
  Change c = Build("f", "a\nb", "a\nb\n", "modify");
  EXPECT_EQ(c.Added, 1);
  EXPECT_EQ(c.Removed, 1);
  // Both texts have the line "b", but the final newline belongs to the comparison: the line is
  // removed once and added once, and the marker follows the old copy alone.
  EXPECT_EQ(c.Diff,
            "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n");
}

TEST(Build, TooLargeWindowIsApproximated) {
  // No line is shared, so the window is 1500 + 1500 = 3000 lines, beyond the 2000 that are still
  // diffed in the next test.
  const std::string old_text = numbered(1, 1500, "old ");
  Change c = Build("big.txt", old_text, numbered(1, 1500, "new "), "modify");
  EXPECT_EQ(c.Added, 1500);
  EXPECT_EQ(c.Removed, 1500);
  EXPECT_EQ(c.Hunks, 0);
  EXPECT_EQ(c.Diff, "(diff omitted: change too large to render \u2014 +1500 / -1500 lines)");

  // Lines found in both texts count as kept wherever they are.
  std::string new_text = numbered(1, 1400, "new ") + numbered(1, 100, "old ");
  // The texts share neither their first nor their last line, so nothing is trimmed from the
  // window; the 100 shared "old" lines lower both counts from 1500 to 1400.
  c = Build("big.txt", old_text, new_text, "modify");
  EXPECT_EQ(c.Added, 1400);
  EXPECT_EQ(c.Removed, 1400);
  EXPECT_EQ(c.Diff, "(diff omitted: change too large to render \u2014 +1400 / -1400 lines)");
}

TEST(Build, WindowIgnoresSharedEndsOfLargeFiles) {
  // 100000 lines with a small change in the middle: the window is small, so it is diffed.
  std::string prefix = numbered(1, 50000), suffix = numbered(50002, 100000);
  Change c =
      Build("huge.txt", prefix + "line 50001\n" + suffix, prefix + "changed\n" + suffix, "modify");
  EXPECT_EQ(c.Added, 1);
  EXPECT_EQ(c.Removed, 1);
  EXPECT_EQ(c.Hunks, 1);
  EXPECT_NE(c.Diff.find("@@ -49998,7 +49998,7 @@\n"), std::string::npos) << c.Diff;

  // A window of exactly 2000 lines is still diffed.
  c = Build("w.txt", numbered(1, 1000, "a "), numbered(1, 1000, "b "), "modify");
  EXPECT_EQ(c.Added, 1000);
  EXPECT_EQ(c.Hunks, 1);
}

TEST(BuildWithOptions, LabelsModeAndContext) {
  const std::string old_text = numbered(1, 20);
  std::string new_text = old_text;
  new_text.replace(new_text.find("line 5\n"), 7, "five\n");
  new_text.replace(new_text.find("line 15\n"), 8, "fifteen\n");

  Change c = BuildWithOptions("p.txt", old_text, new_text, "modify", {.Mode = "preview"});
  EXPECT_EQ(c.Mode, "preview");
  EXPECT_EQ(c.Diff.substr(0, c.Diff.find("@@")), "--- before/p.txt\n+++ after/p.txt\n");
  EXPECT_EQ(c.Hunks, 2);

  // With 5 lines of context the two changes (9 lines apart) share one hunk.
  c = BuildWithOptions("p.txt", old_text, new_text, "modify",
                       {.Context = 5, .OldLabel = "old", .NewLabel = "new"});
  EXPECT_EQ(c.Mode, "");
  EXPECT_EQ(c.Hunks, 1);
  EXPECT_EQ(c.Diff.substr(0, c.Diff.find("@@")), "--- old\n+++ new\n");

  c = BuildWithOptions("p.txt", old_text, new_text, "modify", {.Context = 0});
  // Without context each hunk holds just the changed line, and both counts of 1 are left out.
  EXPECT_EQ(c.Diff,
            "--- a/p.txt\n+++ b/p.txt\n@@ -5 +5 @@\n-line 5\n+five\n@@ -15 +15 @@\n-line 15\n"
            "+fifteen\n");
}

TEST(Change, JsonForm) {
  Change c = Build("a", "x\n", "y\n", "modify");
  std::string json = base::CompactJson(ToJson(c));
  // The whole text is compared, so the order of the keys is pinned as well; "mode" is absent
  // because the change was built in the default mode.
  EXPECT_EQ(json,
            "{\"path\":\"a\",\"kind\":\"modify\",\"old_text\":\"x\\n\",\"new_text\":\"y\\n\","
            "\"added\":1,\"removed\":1,\"diff\":\"--- a/a\\n+++ b/a\\n@@ -1 +1 @@\\n-x\\n+y\\n\","
            "\"binary\":false,\"hunks\":1}");
  auto back = ChangeFromJson(ToJson(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  Change equal = BuildWithOptions("a", "x", "x", "modify", {.Mode = "preview"});
  // An unchanged text has zero hunks, which drops that key, while the mode "preview" is written.
  EXPECT_EQ(base::CompactJson(ToJson(equal)),
            "{\"path\":\"a\",\"kind\":\"modify\",\"old_text\":\"x\",\"new_text\":\"x\","
            "\"added\":0,\"removed\":0,\"diff\":\"\",\"binary\":false,\"mode\":\"preview\"}");

  // The document itself parses, so the failure below comes from the count being a string: it is
  // rejected, not converted.
  auto bad = base::ParseJson(R"({"added":"1"})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(ChangeFromJson(*bad));
}

// Golden comparison with the system's `diff -u`: the hunks (everything after the two header
// lines, which carry time stamps there) must be identical.
class GoldenDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/diff")) GTEST_SKIP() << "no /usr/bin/diff";
  }

  // Writes both texts, runs diff with the given context and returns the captured output without
  // its header.
  std::string systemHunks(const std::string& a, const std::string& b, int context) {
    write(dir_ / "a", a);
    write(dir_ / "b", b);
    proc::Command cmd("/usr/bin/diff",
                      {fmt::format("-U{}", context), (dir_ / "a").string(), (dir_ / "b").string()});
    auto out = proc::Capture::New();
    cmd.Stdout = out->AsStdio();
    base::Error err = cmd.Run();
    int code = proc::ExitCode(err);
    // diff exits with 0 for equal files and 1 for differing ones, so an error from Run is expected
    // here; higher codes mean trouble.
    EXPECT_TRUE(code == 0 || code == 1) << err.Message();
    return stripHeader(out->String());
  }

  // Equal texts give an empty diff without any newline, which is returned as it is.
  static std::string stripHeader(const std::string& d) {
    size_t first = d.find('\n');
    if (first == std::string::npos) return d;
    size_t second = d.find('\n', first + 1);
    return d.substr(second + 1);
  }

  static void write(const std::filesystem::path& p, const std::string& s) {
    // The stream is flushed and closed when the function returns, so diff reads the complete file.
    std::ofstream f(p, std::ios::binary);
    f << s;
  }

  void expectSame(const std::string& a, const std::string& b, int context = 3) {
    int64_t added = 0, removed = 0;
    std::string ours = stripHeader(Unified(a, b, "a", "b", context, &added, &removed));
    EXPECT_EQ(ours, systemHunks(a, b, context)) << "old:\n" << a << "\nnew:\n" << b;
    // With the header gone, a line starting with '+' or '-' is a changed line and not "+++" or
    // "---". The walk relies on every line ending in a newline.
    int64_t plus = 0, minus = 0;
    for (size_t pos = 0; pos < ours.size();) {
      size_t nl = ours.find('\n', pos);
      if (ours[pos] == '+') ++plus;
      if (ours[pos] == '-') ++minus;
      pos = nl + 1;
    }
    EXPECT_EQ(added, plus);
    EXPECT_EQ(removed, minus);
  }

  // Must stay declared before dir_, which is initialised from it.
  testsupport::TempDir tmp_{"diff-golden-"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(GoldenDiff, HandPickedCases) {
  struct Case {
    std::string a, b;
  };
  const std::string ten = numbered(1, 10);
  const std::string thirty = numbered(1, 30);
  std::string mid = thirty;
  mid.replace(mid.find("line 4\n"), 7, "four\n");
  mid.replace(mid.find("line 11\n"), 8, "");
  mid.replace(mid.find("line 20\n"), 8, "line 20\nextra\n");
  const Case cases[] = {
      {ten, ten + "line 11\n"},
      {ten, "line 0\n" + ten},
      {"", "a\nb\n"},
      {"a\nb\n", ""},
      {"a\nb", "a\nc"},
      {"a\nb", "a\nb\n"},
      {"a\n", "a\nb"},
      {thirty, mid},
      // Duplicate lines: where an inserted or removed copy appears is a convention.
      {"a\nb\nb\nc\n", "a\nb\nb\nb\nc\n"},
      {"a\nb\nb\nb\nc\n", "a\nb\nc\n"},
      {"x\n\n\ny\n", "x\n\ny\n"},
      {"}\n}\n", "}\n}\n}\n"},
      {"if a {\n  f()\n}\nif b {\n  g()\n}\n",
       "if a {\n  f()\n}\nif c {\n  h()\n}\nif b {\n  g()\n}\n"},
      {"a\nb\nc\nd\ne\n", "e\nd\nc\nb\na\n"},
      {"a\r\nb\r\n", "a\nb\r\n"},
  };
  for (const auto& c : cases) expectSame(c.a, c.b);
  // Other context sizes, including none.
  for (int ctx : {0, 1, 5}) expectSame(thirty, mid, ctx);
}

TEST_F(GoldenDiff, GeneratedEdits) {
  // Files of mostly distinct lines with a few repeated ones, edited at random.
  std::mt19937 rng(12345);
  // The seed is fixed, so a failing round comes back on the next run.
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> lines;
    int len = 5 + static_cast<int>(rng() % 60);
    for (int i = 0; i < len; ++i) {
      // About one line in eight is a "}"; the others are unique through their index.
      lines.push_back(rng() % 8 == 0 ? std::string("}") : fmt::format("l{}-{}", round, i));
    }
    std::vector<std::string> edited = lines;
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // Five lines and six edits can empty the file; the position is then 0, which avoids a modulo
      // by zero, and only the insertion has an effect.
      size_t at = edited.empty() ? 0 : rng() % edited.size();
      switch (rng() % 3) {
        case 0:
          edited.insert(edited.begin() + at, fmt::format("new{}-{}", round, e));
          break;
        case 1:
          if (!edited.empty()) edited.erase(edited.begin() + at);
          break;
        default:
          if (!edited.empty()) edited[at] = fmt::format("changed{}-{}", round, e);
      }
    }
    std::string a, b;
    for (const auto& l : lines) a += l + "\n";
    for (const auto& l : edited) b += l + "\n";
    expectSame(a, b);
  }
}

}  // namespace
}  // namespace kestovan::diff
