/*
 * Checks the branch text functions against literal expected strings, with branches built in memory
 * by btBranch and no session folder on disk. The tests cover argument parsing, the complete tree
 * text, the title and id helpers, and reference lookup. Each test builds its own list, so they
 * share no state and can run in any order.
 */
#include "control/branchtree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::control {
namespace {

// The path is derived from the id, so a test can look a branch up by path without setting one. The
// default of one turn selects the singular "1 turn" in the tree text.
session::BranchInfo btBranch(std::string id, std::string parent = "", std::string name = "",
                             std::string preview = "", int64_t turns = 1) {
  session::BranchInfo b;
  b.Meta.ID = std::move(id);
  b.Meta.ParentID = std::move(parent);
  b.Meta.Name = std::move(name);
  b.Path = "/s/" + b.Meta.ID + ".jsonl";
  b.Preview = std::move(preview);
  b.Turns = turns;
  return b;
}

TEST(BranchTree, BranchAndRewindArguments) {
  struct Case {
    std::string arg;
    std::string name;
    std::optional<int64_t> turn;
    std::string err;
  };
  // The rows cover the outcomes of the first field: absent, zero or negative, a number with and
  // without a name, and text that merely starts with a digit.
  const Case cases[] = {
      {"", "", std::nullopt, ""},
      {"  0 ", "", std::nullopt, "usage: /branch [turn] [name]"},
      {"-2", "", std::nullopt, "usage: /branch [turn] [name]"},
      {"3", "", 3, ""},
      {"3 fix auth", "fix auth", 3, ""},
      {"2fast car", "2fast car", std::nullopt, ""},
      {"  spike  it ", "spike  it", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto got = ParseBranchTarget(c.arg);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      // A failed result holds no target, so the value checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->turn, c.turn);
  }

  const std::vector<checkpoint::Meta> none;
  // The highest turn stands last, as parseRewind expects when it takes the latest from the end.
  const std::vector<checkpoint::Meta> list = {{.Turn = 0}, {.Turn = 1}, {.Turn = 4}};
  EXPECT_EQ(parseRewind("", none).error().Message(), "no checkpoints available");
  auto latest = parseRewind("", list);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->turn, 4);
  EXPECT_EQ(latest->scope, RewindScope::kBoth);
  auto code = parseRewind("4 CODE extra", list);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->scope, RewindScope::kCode);
  EXPECT_EQ(parseRewind("2 conversation", list)->scope, RewindScope::kConversation);
  EXPECT_EQ(parseRewind("-1", list)->turn, -1) << "taken as typed";
  EXPECT_EQ(parseRewind("4 files", list).error().Message(), "unknown scope \"files\"");
  EXPECT_EQ(parseRewind("foo", list).error().Message(),
            "invalid turn: strconv.Atoi: parsing \"foo\": invalid syntax");
}

TEST(BranchTree, TreeText) {
  EXPECT_EQ(FormatBranchTree({}, ""), "branches: none");
  // The first id has the stamped form and is shortened; the others are short enough to print
  // whole. The orphan's parent is not in the list, which makes it a second root.
  const std::vector<session::BranchInfo> list = {
      btBranch("20261219-101112.123456789-main", "", "", "  fix   the login  bug  ", 3),
      btBranch("fork-a", "20261219-101112.123456789-main", "try a", "", 1),
      btBranch("fork-b", "20261219-101112.123456789-main", "", "{\"msg\":\"ok\",\"success\":1}", 0),
      btBranch("grandchild", "fork-a", std::string(40, 'x'), "", 2),
      btBranch("orphan", "deleted-parent", "[1,2]", "", 1),
      // A parent loop: its first branch at the top, the rest below it, each once.
      btBranch("loop1", "loop2", "l1", "", 1),
      btBranch("loop2", "loop1", "l2", "", 1),
  };
  // At depth 2 the title limit is 32 - 8 = 24, so the 40 x's become 23 and three dots. The orphan
  // and loop1 both get a corner, because the pass over loops prints its top branch as a last one.
  EXPECT_EQ(FormatBranchTree(list, "fork-a"),
            "branches:\n"
            "\u251c\u2500 1219-101112.123  fix the login bug  3 turns\n"
            "\u2502  \u251c\u2500 fork-a  try a  1 turn  current\n"
            "\u2502  \u2502  \u2514\u2500 grandchild  " +
                std::string(23, 'x') +
                "...  2 turns\n"
                "\u2502  \u2514\u2500 fork-b  JSON response: success  0 turns\n"
                "\u2514\u2500 orphan  JSON array  1 turn\n"
                "\u2514\u2500 loop1  l1  1 turn\n"
                "   \u2514\u2500 loop2  l2  1 turn");
}

TEST(BranchTree, TitlesIdsAndLines) {
  EXPECT_EQ(oneLineBranch(std::string(32, 'a'), 32), std::string(32, 'a'));
  // One character over the limit is enough to cut: 33 against 32 keeps 31 and adds the dots.
  EXPECT_EQ(oneLineBranch(std::string(33, 'a'), 32), std::string(31, 'a') + "...");
  // Each of these characters takes two bytes in UTF-8, so a cut by bytes would fail here.
  EXPECT_EQ(oneLineBranch("\u00e9\u00e9\u00e9", 1), "\u00e9");
  EXPECT_EQ(oneLineBranch("a \n\t b", 0), "a b");
  EXPECT_EQ(shortBranchID("20261219-101112.5-x"), "1219-101112.5");
  EXPECT_EQ(shortBranchID("20261219-101112.x"), "1219-101112");
  EXPECT_EQ(shortBranchID("chat-with-a-very-long-name"), "chat-with-a-very-...");
  EXPECT_EQ(structuredBranchLabel("{\"error\":1}"), "JSON payload: error");
  EXPECT_EQ(structuredBranchLabel(" {\"a\":1}"), "JSON object");
  EXPECT_EQ(structuredBranchLabel("plain"), std::nullopt);
  EXPECT_EQ(branchTitle(5, btBranch("x")), "(untitled)");
  // Depth 5 computes 32 - 20 = 12, the floor raises it to 18, and 17 characters remain before the
  // dots.
  EXPECT_EQ(branchTitle(5, btBranch("x", "", "", std::string(30, 'p'))),
            std::string(17, 'p') + "...");
  EXPECT_EQ(branchDisplayName(btBranch("id1", "", "Name")), "Name (id1)");
  EXPECT_EQ(branchDisplayName(btBranch("id1", "", "  ")), "id1");
}

TEST(BranchTree, References) {
  const std::vector<session::BranchInfo> list = {
      btBranch("20261219-101112.123456789-main", "", "Main line"),
      btBranch("20261219-101113.000000000-side"),
      btBranch("abc-one"),
      btBranch("abc-two"),
  };
  // Folds success and failure into one string, so each check below is a single comparison whose
  // failure shows the id or the error.
  auto id = [](const base::Result<session::BranchInfo>& r) {
    return r ? r->Meta.ID : "error: " + r.error().Message();
  };
  EXPECT_EQ(id(ResolveBranchRef(list, " main line ")), "20261219-101112.123456789-main");
  EXPECT_EQ(id(ResolveBranchRef(list, "ABC-TWO")), "abc-two");
  EXPECT_EQ(id(ResolveBranchRef(list, "abc")), "error: branch \"abc\" is ambiguous");
  // Not a prefix of the full id, which starts with the year; it matches the short id
  // 1219-101113.000.
  EXPECT_EQ(id(ResolveBranchRef(list, "1219-101113")), "20261219-101113.000000000-side");
  EXPECT_EQ(id(ResolveBranchRef(list, "/s/abc-one.jsonl")), "abc-one");
  EXPECT_EQ(id(ResolveBranchRef(list, "zzz")), "error: branch \"zzz\" not found");
  // An empty reference is a prefix of every id, so four branches make it ambiguous, while the
  // one-branch list below resolves.
  EXPECT_EQ(id(ResolveBranchRef(list, "")), "error: branch \"\" is ambiguous");
  EXPECT_EQ(id(ResolveBranchRef(std::vector<session::BranchInfo>{btBranch("solo")}, "  ")), "solo");
}

}  // namespace
}  // namespace kestovan::control
