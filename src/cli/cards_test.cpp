/*
 * Pins the exact text that the card, box, compaction and list-view helpers return, comparing each
 * result with a literal. Input passes straight from a table row or literal into one helper, so a
 * failure points at one rule of width, spacing or fallback. Widths are terminal cells in most
 * helpers, which is why wide characters and combining marks recur in the data. The colour profile
 * is shared state outside the helpers: expectations are plain text until a test switches the
 * profile, and colour checks must come after that switch.
 */
#include "cli/cards.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/theme.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

// Both hooks set the profile: SetUp guards against one left on by an earlier suite, TearDown keeps
// a test that ends in colour from leaking escapes into the next.
class CardsTest : public ::testing::Test {
 protected:
  void SetUp() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
  void TearDown() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
};

TEST_F(CardsTest, ToolCardsPlain) {
  struct Case {
    // args is raw JSON text, not a parsed value, so rows can hold text that fails to parse. Bad
    // JSON, a non-object, a blank string or a value of the wrong type all leave the bare name
    // without brackets. Job numbers are cut toward zero: 12.9 gives 12, and -0.5 gives 0 with no
    // minus sign.
    std::string name, args;
    int width;
    std::string want;
  } cases[] = {
      {"read_file", R"({"offset":3,"path":"docs/guide.md"})", 80, "  ● Read(docs/guide.md)"},
      {"mcp__github__create_issue", R"({"title":"bug"})", 80, "  ● create_issue"},
      {"wait", R"({"job_ids":["j1",7,"j2"]})", 80, "  ● Wait(j1, j2)"},
      {"wait", R"({"job_ids":"j1"})", 80, "  ● Wait"},
      {"use_capability", R"({"capability_id":"  ","action":" install "})", 80, "  ● MCP(install)"},
      {"use_capability", R"({"capability_id":" gh.search ","action":"x"})", 80,
       "  ● MCP(gh.search)"},
      {"bash_output", R"({"job_id":12.9})", 80, "  ● Output(12)"},
      {"bash_output", R"({"job_id":-0.5})", 80, "  ● Output(0)"},
      {"kill_shell", R"({"job_id":7})", 80, "  ● Kill(7)"},
      {"bash", "{not json", 80, "  ● Bash"},
      {"bash", "", 80, "  ● Bash"},
      {"bash", R"(["ls"])", 80, "  ● Bash"},
      {"bash", R"({"command":true})", 80, "  ● Bash"},
      {"bash", R"({"command":"  "})", 80, "  ● Bash"},
      {"bash", R"({"command":"a\tb"})", 80, "  ● Bash(a   b)"},
      {"bash", R"({"command":"a\nb"})", 80, "  ● Bash(a b)"},
      {"bash", R"({"command":"\u001b[2J"})", 80, "  ● Bash(␛[2J)"},
      // Name (4) + 6 cells of frame leave 10 for the argument; a very narrow card keeps one.
      {"bash", R"({"command":"echo a long command line"})", 20, "  ● Bash(echo a lon)"},
      {"bash", R"({"command":"echo"})", 3, "  ● Bash(e)"},
      {"move_file", R"({"source_path":"a.go","destination_path":"b.go"})", 80, "  ● Move(a.go)"},
      {"multi_edit", R"({"path":"x.go"})", 80, "  ● Update(x.go)"},
      {"grep", R"({"pattern":"TODO","glob":"*.go"})", 80, "  ● Search(TODO)"},
      {"task", R"({"description":" fix it "})", 80, "  ● Task(fix it)"},
      {"complete_step", R"({"summary":["a","b"]})", 80, "  ● Step(a, b)"},
      {"frobnicate", R"({"path":"x"})", 80, "  ● frobnicate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toolCard(c.name, c.args, c.width), c.want) << c.name << " " << c.args;
  }
  EXPECT_EQ(toolDisplayName("mcp__github__create_issue"), "create_issue");
  // An MCP name needs both a server and a tool part; with the tool missing, the name is shown
  // whole.
  EXPECT_EQ(toolDisplayName("mcp__github"), "mcp__github");
  EXPECT_EQ(toolDisplayName("edit_file"), "Update");
}

TEST_F(CardsTest, ToolCardColours) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  // Builds the 256-colour foreground sequence by hand, so the expected bytes do not depend on the
  // styling code under test.
  auto dot = [](int xterm) { return "\x1b[38;5;" + std::to_string(xterm) + "m●\x1b[0m"; };
  const cliPalette& p = palette();
  EXPECT_EQ(toolCard("read_file", R"({"path":"docs/guide.md"})", 80),
            "  " + dot(80) + " \x1b[1mRead\x1b[0m" + dim("(") + "docs/guide.md" + dim(")"));
  EXPECT_EQ(toolCard("mcp__github__create_issue", "{}", 80),
            "  " + dot(p.accent.xterm) + " \x1b[1mcreate_issue\x1b[0m");
  // The last row has read_file in the server's place: it must get the accent colour, not the 80 of
  // the built-in read_file.
  struct Case {
    std::string name;
    int xterm;
  } dots[] = {
      {"bash", p.warn.xterm},
      {"kill_shell", 176},
      {"wait", 176},
      {"glob", 80},
      {"write_file", p.success.xterm},
      {"task", p.accent.xterm},
      {"frob", p.accent.xterm},
      {"mcp__read_file__x", p.accent.xterm},
  };
  for (const Case& c : dots) EXPECT_EQ(toolDot(c.name), dot(c.xterm)) << c.name;
  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  // The same tool gives 80 under 256 colours and an RGB triple here, so the profile has to be
  // consulted when the dot is drawn.
  EXPECT_EQ(toolDot("glob"), "\x1b[38;2;86;182;194m●\x1b[0m");
}

TEST_F(CardsTest, ArgListTakesStringsOfALists) {
  // Elements that are not strings vanish without leaving an empty slot between commas.
  EXPECT_EQ(argList(base::Json::parse(R"(["a",1,null,"b"])")), "a, b");
  EXPECT_EQ(argList(base::Json::parse(R"({"a":"b"})")), "");
  EXPECT_EQ(argList(base::Json("a")), "");
}

TEST_F(CardsTest, TabsBoxesAndConnectors) {
  // Tab stops are four columns apart: after "a" a tab fills three, and at column 0 or 4 it fills
  // four.
  EXPECT_EQ(expandTabs("a\tb"), "a   b");
  EXPECT_EQ(expandTabs("\t"), "    ");
  EXPECT_EQ(expandTabs("abcd\te"), "abcd    e");
  // Columns count code points, not cells, and a line feed is one more of them.
  EXPECT_EQ(expandTabs("漢\tb"), "漢   b");
  // The line feed does not restart the count: a, b and the feed take columns 0 to 2, so the tab at
  // column 3 adds one space.
  EXPECT_EQ(expandTabs("ab\n\tc"), "ab\n c");
  // The tab is expanded before the cut: four spaces and "ab" use up the six cells.
  EXPECT_EQ(clampPlain("\tabcdef", 6), "    ab");
  EXPECT_EQ(clampPlain("abc", 0), "a");
  EXPECT_EQ(clampPlain("漢字", 3), "漢");
  EXPECT_EQ(padRight("漢", 4), "漢  ");
  EXPECT_EQ(padRight("abc", 2), "abc");

  EXPECT_EQ(connectorBlock({}), "");
  EXPECT_EQ(connectorBlock({"a"}), "  ⎿  a");
  // Later lines are indented by five spaces, the width of the connector on the first.
  EXPECT_EQ(connectorBlock({"a", "b", "c"}), "  ⎿  a\n     b\n     c");

  EXPECT_EQ(boxed({}), "╭──╮\n╰──╯\n");
  // The widest line sets the frame: two cells plus one of padding on either side make four dashes.
  EXPECT_EQ(boxed({"ab", "漢", ""}), "╭────╮\n│ ab │\n│ 漢 │\n│    │\n╰────╯\n");
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  EXPECT_EQ(boxed({"x"}), accent("╭───╮") + "\n" + accent("│") + " x " + accent("│") + "\n" +
                              accent("╰───╯") + "\n");
}

TEST_F(CardsTest, Compaction) {
  // Zero or a negative width means no limit. Otherwise the ellipsis costs one cell; for the middle
  // form at width 4 the other three split into one left and two right, giving "a…ef". At width 3
  // the middle form gives the same as the end form.
  struct Case {
    std::string text;
    int w;
    std::string end, middle;
  } cases[] = {
      {"abcdef", 4, "abc…", "a…ef"},
      {"abcdef", 1, "…", "…"},
      {"abcdef", 0, "abcdef", "abcdef"},
      {"abcdef", -3, "abcdef", "abcdef"},
      {"abc", 3, "abc", "abc"},
      {"abcdefghij", 7, "abcdef…", "abc…hij"},
      {"abcdefghij", 3, "ab…", "ab…"},
      {"abcdefghij", 10, "abcdefghij", "abcdefghij"},
      // A wide character that does not fit whole is dropped, never split.
      {"漢字", 2, "…", "…"},
      {"漢字", 3, "漢…", "漢…"},
      {"漢字かな", 5, "漢字…", "漢…な"},
      // A combining mark stays with its base on the left.
      {"e\u0301e\u0301e\u0301", 2, "e\u0301…", "e\u0301…"},
      {"", 3, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compactEnd(c.text, c.w), c.end) << c.text << " " << c.w;
    EXPECT_EQ(compactMiddle(c.text, c.w), c.middle) << c.text << " " << c.w;
  }
  EXPECT_EQ(takeLeftWidth("漢字", 3), "漢");
  EXPECT_EQ(takeLeftWidth("漢字", 1), "");
  EXPECT_EQ(takeLeftWidth("ab", 5), "ab");
  EXPECT_EQ(takeLeftWidth("ae\u0301b", 2), "ae\u0301");
  EXPECT_EQ(takeRightWidth("漢字", 3), "字");
  EXPECT_EQ(takeRightWidth("abc", 2), "bc");
  EXPECT_EQ(takeRightWidth("abc", 0), "");
  EXPECT_EQ(reverseRunes(U"ab漢"), U"漢ba");
  EXPECT_EQ(countText(1, "tool"), "1 tool");
  EXPECT_EQ(countText(0, "tool"), "0 tools");
  EXPECT_EQ(countText(3, "server"), "3 servers");
  EXPECT_EQ(oneLineText("  a \n\t b  c "), "a b c");
  EXPECT_EQ(oneLineText("a\u3000b\u00a0c"), "a b c");
  EXPECT_EQ(oneLineText(" \n "), "");
}

TEST_F(CardsTest, ViewOperations) {
  EXPECT_EQ(viewMore(0, "servers"), "");
  EXPECT_EQ(viewMore(-1, "servers"), "");
  EXPECT_EQ(viewMore(3, "servers"), "  +3 more servers");
  EXPECT_EQ(viewWidth(0), 80);
  EXPECT_EQ(viewWidth(7), 7);
  EXPECT_EQ(viewBudget(-4), 1);
  EXPECT_EQ(viewBudget(5), 5);
  // The result is the wider of the text and the requested width: 漢字 takes four cells, so 3 becomes
  // 4.
  EXPECT_EQ(viewPadWidth("漢字", 3), 4);
  EXPECT_EQ(viewPadWidth("a", 3), 3);
  EXPECT_EQ(viewHint("a hint that is too long", 10), "  a hint …");
  // Width 0 falls back to 80 columns: two of indent, 77 of text and the ellipsis.
  EXPECT_EQ(viewHint(std::string(100, 'x'), 0), "  " + std::string(77, 'x') + "…");
  EXPECT_EQ(viewCompactPath("src/very/long/\npath/file.go", 10), "src/…le.go");
  // Here width 0 leaves a single column, unlike the fallback to 80 in viewHint.
  EXPECT_EQ(viewCompactPath("abc", 0), "…");
  EXPECT_EQ(viewCompactText("one\ntwo three", 8), "one two…");
  // Lines are cut one by one and the line feeds survive, so the row count stays the same.
  EXPECT_EQ(viewProtectLines("abcdef\nab\n", 4), "abc…\nab\n");
  EXPECT_EQ(viewProtectLines("\nabcdef", 4), "\nabc…");
  EXPECT_EQ(viewProtectLines(std::string(90, 'y'), 0), std::string(79, 'y') + "…");

  // A closing line feed does not count as a line: ten lines with a limit of 4 hide 6. A limit of 0
  // shows the whole body.
  struct Preview {
    std::string body;
    int lines;
    std::string text;
    int hidden;
  } previews[] = {
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", 4, "1\n2\n3\n4", 6},
      {"1\n2\n3\n", 3, "1\n2\n3", 0},
      {"1\n2\n3", 0, "1\n2\n3", 0},
      {"1\n2\n3\n4", 3, "1\n2\n3", 1},
      {"\n\n", 2, "", 0},
  };
  for (const Preview& p : previews) {
    const bodyPreview got = viewBodyPreview(p.body, p.lines);
    EXPECT_EQ(got.text, p.text) << p.body;
    EXPECT_EQ(got.hidden, p.hidden) << p.body;
  }

  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  EXPECT_EQ(viewHeader("{} servers", 3), accent("3 servers"));
  EXPECT_EQ(viewMeta("{}/{}", "a", 2), dim("a/2"));
  EXPECT_EQ(viewSubhead("Tools"), dim("  Tools"));
  // The indent stays outside the colour here, while viewSubhead puts it inside the dim span.
  EXPECT_EQ(viewStatus("active"), "  " + accent("active"));
  EXPECT_EQ(viewMore(3, "servers"), dim("  +3 more servers"));
  EXPECT_EQ(viewHint("a hint that is too long", 10), dim("  a hint …"));
}

}  // namespace
}  // namespace kestovan::cli
