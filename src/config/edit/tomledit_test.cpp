/*
 * Checks the functions that edit TOML config as text, from splitting and scanning lines up to
 * changing, adding and removing keys and tables. The early tests pin down the line helpers with
 * small tables of cases. The later ones run whole edits, many of them on two shared sample files,
 * and compare the result byte for byte, so a lost comment, blank line or line ending shows up.
 * Some results are also parsed back with toml++, because text can look right and still mean
 * something else. The samples are constants; expected texts built from them start from a copy.
 */
#include "config/edit/tomledit.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/edit/tomledit_testing.h"

namespace kestovan::config {
namespace {

// A hand-written project file: comments above and inside tables, a multi-line system prompt
// holding a line that reads like a header, a multi-line allow array with comments.
constexpr std::string_view kTomleditProject =
    "# Project settings.\n"
    "config_version = 5\n"
    "\n"
    "# Interface.\n"
    "[ui]\n"
    "theme = \"dark\" # my favourite\n"
    "\n"
    "[agent]\n"
    "system_prompt = \"\"\"\n"
    "You are careful.\n"
    "[plugins]\n"
    "name = \"not a table\"\n"
    "\"\"\"\n"
    "temperature = 0.2\n"
    "\n"
    "# Tools we allow.\n"
    "[permissions]\n"
    "mode = \"ask\"\n"
    "allow = [\n"
    "  \"Bash(git status)\", # read-only\n"
    "\t# formatting\n"
    "  \"Bash(make fmt)\",\n"
    "]\n"
    "deny = [\"Bash(rm -rf *)\"]\n"
    "\n"
    "[tools]\n"
    "enabled = [\"bash\"]\n"
    "\n"
    "[tools.background_jobs]\n"
    "stalled_warning_seconds = 30\n";

// A span holds its line with the line ending included, plus byte offsets with an exclusive end.
// "a\r\nb\n" gives 0 to 3 and 3 to 5. Text without a final line feed still yields its last line,
// and empty text yields no span at all.
TEST(TOMLEditLines, SpansSplitAfterEachLineFeed) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\n", {"a\r\n", "b\n"}},
      {"\n\nc", {"\n", "\n", "c"}},
  };
  for (const Case& c : cases) {
    const std::vector<TOMLLineSpan> spans = tomlLineSpans(c.text);
    ASSERT_EQ(spans.size(), c.lines.size()) << c.text;
    // The running sum proves that the spans touch each other without gaps, so cutting the text at
    // span offsets can neither lose nor double a byte.
    size_t at = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].text, c.lines[i]);
      EXPECT_EQ(spans[i].start, at);
      at += c.lines[i].size();
      EXPECT_EQ(spans[i].end, at);
    }
  }
}

// The scanner returns the offset of the "#" that starts a comment and updates the mode it was
// given. In these rows 0 means outside strings, 1 inside a basic string, 3 inside a """ string and
// 4 inside a ''' string. The mode must be handed on from line to line, or the closing quotes of a
// long string would be taken for opening ones.
TEST(TOMLEditLines, ScannerFollowsStringsAcrossLines) {
  struct Case {
    uint8_t mode_before;
    std::string_view line;
    std::string_view comment;  // text from the "#" found, empty for none
    uint8_t mode_after;
  };
  const Case cases[] = {
      {0, "a = \"x # y\" # c", "# c", 0},
      {0, "a = 'x # y' # c", "# c", 0},
      {0, "a = \"q\\\"#\" # c", "# c", 0},  // escaped quote inside a basic string
      {0, "a = 'q\\' # c", "# c", 0},       // no escapes in literal strings
      {0, "a = \"\" # c", "# c", 0},        // two quotes: an empty string
      {0, "a = '' # c", "# c", 0},
      {0, "a = \"\"\"\"\"\" # c", "# c", 0},  // six quotes: empty multi-line string
      {0, "a = \"\"\" # no", "", 3},          // three to five open a multi-line string
      {0, "a = \"\"\"\" # no", "", 3},
      {0, "a = ''''' # no", "", 4},
      {3, "text \"\" # no", "", 3},      // two quotes do not close
      {3, "text \"\"\" # c", "# c", 0},  // three close
      {3, "x \\\"\"\" # no", "", 3},     // an escaped quote and two more do not close
      {3, "x \\\\\"\"\" # c", "# c", 0},
      {4, "x \\''' # c", "# c", 0},
      {1, "still open\" # c", "# c", 0},  // a one-line string's state is carried too
      {0, "a = \"unterminated # no", "", 1},
      {9, "# c", "# c", 9},  // unknown modes act as outside strings
  };
  for (const Case& c : cases) {
    TOMLScanState st{c.mode_before, 0};
    const std::ptrdiff_t at = scanTOMLLine(c.line, st);
    // A negative offset means no comment. It has to be tested before the cast, since it would
    // become a huge position and substr would throw.
    EXPECT_EQ(at < 0 ? std::string_view{} : c.line.substr(static_cast<size_t>(at)), c.comment)
        << c.line;
    EXPECT_EQ(st.mode, c.mode_after) << c.line;
  }

  TOMLScanState st;
  std::string code;
  // The callback receives the characters outside strings and before the comment; the quotes
  // themselves are left out too. The "]" inside the quoted string is therefore missing from the
  // collected code, while the one that closes the array is there. Offset 18 is the "#" counted
  // from zero.
  EXPECT_EQ(scanTOMLLine("k = [1, \"]\", 'x'] # c", st, [&](char ch) { code += ch; }), 18);
  EXPECT_EQ(code, "k = [1, , ] ");
}

// A line is structural when it starts outside a multi-line string. The line that opens such a
// string counts, the line that closes it does not, hence true, false, false for each of the first
// two strings.
TEST(TOMLEditLines, StructuralMaskSkipsLinesInsideMultilineStrings) {
  const std::string_view text =
      "p = \"\"\"\\\n"  // a line-ending backslash inside the string
      "[x]\n"
      "\"\"\"\n"
      "q = '''\n"
      "[y]\n"
      "'''\n"
      "r = \"open\n"  // an unterminated one-line string is carried but is no multi-line string
      "[z]\n";
  const std::vector<bool> mask = tomlStructuralLineMask(tomlLineSpans(text));
  EXPECT_EQ(mask, (std::vector<bool>{true, false, false, true, false, false, true, true}));
}

// The name is the text between the brackets with its outer blanks cut off. Quotes and inner blanks
// stay as written, so "[ a . b ]" gives "a . b" and not "a.b". An empty name makes the line no
// header.
TEST(TOMLEditLines, HeaderLines) {
  struct Case {
    std::string_view line;
    std::string_view name;  // empty: no header
    bool is_array;
  };
  const Case cases[] = {
      {"[tools]", "tools", false},
      {"  [ tools ]  \r\n", "tools", false},
      {"[[ providers ]]\n", "providers", true},
      {"[a.b] # comment", "a.b", false},
      {"[ a . b ]", "a . b", false},
      {"[\"q.x\"]", "\"q.x\"", false},
      {"[]", "", false},
      {"[ ]", "", false},
      {"[[]]", "", false},
      {"[[ ]]", "", false},
      {"# [tools]", "", false},
      {"", "", false},
      {"x = [1]", "", false},
      {"[tools", "", false},
  };
  for (const Case& c : cases) {
    const TOMLHeaderLine h = tomlEditSectionHeader(c.line);
    // The empty name in a row stands for two expectations: ok is false and the reported name is
    // empty. The rejected "[[]]" must not claim to be an array either.
    EXPECT_EQ(h.ok, !c.name.empty()) << c.line;
    EXPECT_EQ(h.name, c.name) << c.line;
    EXPECT_EQ(h.is_array, c.is_array) << c.line;
  }
}

// A key line is accepted for a bare key with no dot. Quoted and dotted keys are refused, and then
// key and value stay empty. The value is raw text, quotes included, and may be just the start of a
// longer one, such as "[" for an array that goes on below.
TEST(TOMLEditLines, KeyLines) {
  struct Case {
    std::string_view line;
    bool ok;
    std::string_view key;
    std::string_view value;
  };
  const Case cases[] = {
      {"a = 1\n", true, "a", "1"},
      {"  allow = [  # list\r\n", true, "allow", "["},
      {"a=", true, "a", ""},
      // The line is cut at its first "#", also inside a quoted value.
      {"url = \"http://x/#frag\" # note", true, "url", "\"http://x/"},
      {"a.b = 1", false, "", ""},
      {"\"a.b\" = 1", false, "", ""},
      {"# a = 1", false, "", ""},
      {"= 1", false, "", ""},
      {"[tools]", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    const TOMLKeyLine kv = tomlKeyValue(c.line);
    EXPECT_EQ(kv.ok, c.ok) << c.line;
    EXPECT_EQ(kv.key, c.key) << c.line;
    EXPECT_EQ(kv.value, c.value) << c.line;
  }
  // The scanner finds the comment after the string, not the "#" inside it.
  EXPECT_EQ(tomlInlineComment("url = \"http://x/#frag\" # note\r\n"), "# note");
  EXPECT_EQ(tomlInlineComment("url = \"http://x/#frag\"\n"), "");
}

TEST(TOMLEditLines, ValueEnd) {
  struct Case {
    std::string_view text;
    size_t end;
  };
  const Case cases[] = {
      {"allow = [\n  \"a\", # c1\n  # c2\n  \"b\",\n]\nx = 1\n", 4},
      {"a = [1, 2]\nb = [\n]\n", 0},
      {"a = [\n  [1, 2],\n  [3],\n]\n", 3},
      {"a = [\n  \"]\", # ]\n]\n", 2},
      {"a = [ # open\n 1 ]\n", 1},
      {"a = [\n  1,\n", 0},  // never closed: the line itself
      {"p = \"\"\"\nline ]\n\"\"\"\nq = 1\n", 2},
      {"p = '''\n[x]\n'''\n", 2},
      {"p = \"\"\"one\"\"\"\nq = 1\n", 0},
      {"# a = [\n]\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tomlValueEndSpan(tomlLineSpans(c.text), 0), c.end) << c.text;
  }
}

TEST(TOMLEditLines, CommentsOfARunOfLines) {
  // Both indexes are inclusive, so 0 to 4 covers the whole array. A comment comes back with the
  // indentation of its line: "# c1" follows two blanks and a string, and returns as "  # c1". The
  // "#a" inside quotes is not picked up, and the carriage return after "# c2" is dropped.
  const auto spans = tomlLineSpans("allow = [ # all\n  \"#a\", # c1\n\t# c2\r\n  \"b\",\n]\n");
  EXPECT_EQ(tomlCommentsInSpans(spans, 0, 4),
            (std::vector<std::string>{"# all", "  # c1", "\t# c2"}));
  EXPECT_EQ(tomlCommentsInSpans(spans, 3, 4), std::vector<std::string>{});
}

// When an array over several lines becomes a single line, the comments inside it have no place
// left. They move above the new line in their old order. The new line was passed without a line
// feed and gets one.
TEST(TOMLEditUpsert, MultilineValueKeepsItsCommentsAbove) {
  const std::string out =
      upsertTOMLSectionKey(kTomleditProject, "permissions", "allow", "allow = [\"Read(**)\"]");
  const std::string want =
      std::string(kTomleditProject)
          .replace(kTomleditProject.find("allow = ["),
                   kTomleditProject.find("deny") - kTomleditProject.find("allow = ["),
                   "  # read-only\n\t# formatting\nallow = [\"Read(**)\"]\n");
  EXPECT_EQ(out, want);
  // The parsed result shows what the text comparison cannot: the allow list has its new entry, and
  // the prompt with the header-like line is still one string. TOML drops the line feed right after
  // the opening quotes, so the expected prompt starts with its first word.
  const toml::table t = tomlReadBackForTest(out);
  EXPECT_EQ(t["permissions"]["allow"][0].value_or(""), std::string("Read(**)"));
  EXPECT_EQ(t["agent"]["system_prompt"].value_or(""),
            std::string("You are careful.\n[plugins]\nname = \"not a table\"\n"));
}

// The prompt contains "[plugins]" and a line that looks like a key. If either ended the value, the
// tail of the prompt would be left behind as loose lines. Both edits must cover everything up to
// the next key.
TEST(TOMLEditUpsert, MultilineStringValueIsReplacedWhole) {
  const size_t from = kTomleditProject.find("system_prompt");
  const size_t to = kTomleditProject.find("temperature");
  std::string want(kTomleditProject);
  want.replace(from, to - from, "system_prompt = \"short\"\n");
  EXPECT_EQ(
      upsertTOMLSectionKey(kTomleditProject, "agent", "system_prompt", "system_prompt = \"short\""),
      want);
  EXPECT_EQ(removeTOMLSectionKey(kTomleditProject, "agent", "system_prompt"),
            std::string(kTomleditProject).erase(from, to - from));
}

TEST(TOMLEditUpsert, OneLineValueKeepsItsInlineComment) {
  const std::string out =
      upsertTOMLSectionKey(kTomleditProject, "ui", "theme", "theme = \"light\"\r\n");
  std::string want(kTomleditProject);
  // 14 is the length of the old key and value, so the comment behind them and the line feed stay.
  // The "\r\n" passed along with the new line is not taken over.
  want.replace(want.find("theme = \"dark\""), 14, "theme = \"light\"");
  EXPECT_EQ(out, want);
}

TEST(TOMLEditUpsert, NewKeyGoesDirectlyAboveTheNextHeader) {
  const std::string out = upsertTOMLSectionKey(kTomleditProject, "agent", "max_subagent_depth",
                                               "max_subagent_depth = 3");
  std::string want(kTomleditProject);
  // In TOML a comment does not end a table, so a key placed between that comment and the header
  // still belongs to [agent].
  want.insert(want.find("[permissions]"), "max_subagent_depth = 3\n");
  EXPECT_EQ(out, want);  // below the comment that belongs to [permissions]
  EXPECT_EQ(tomlReadBackForTest(out)["agent"]["max_subagent_depth"].value_or(0), 3);

  // The last table: at the end, the last line ended first.
  EXPECT_EQ(upsertTOMLSectionKey("[tools]\nenabled = []", "tools", "x", "x = 1\n"),
            "[tools]\nenabled = []\nx = 1\n");
}

// Surplus blank lines at the end shrink to one before the new table: three line feeds after "a =
// 1" become two.
TEST(TOMLEditUpsert, MissingTableIsAppended) {
  EXPECT_EQ(upsertTOMLSectionKey("a = 1\n\n\n", "permissions", "allow", "allow = []"),
            "a = 1\n\n[permissions]\nallow = []\n");
  // A table of that name only inside the prompt does not count.
  EXPECT_EQ(upsertTOMLSectionKey("p = '''\n[x]\n'''\n", "x", "k", "k = 1"),
            "p = '''\n[x]\n'''\n\n[x]\nk = 1\n");
}

// Untouched lines keep "\r\n", while a rewritten or added line ends in a plain "\n". The result
// may thus mix both endings, which TOML allows.
TEST(TOMLEditUpsert, CRLFLinesKeepTheirEndings) {
  const std::string_view text =
      "# c\r\n[sandbox]\r\nbash = \"enforce\" # win\r\nnetwork = true\r\n\r\n[ui]\r\n"
      "theme = \"dark\"\r\n";
  EXPECT_EQ(upsertTOMLSectionKey(text, "sandbox", "bash", "bash = \"off\""),
            "# c\r\n[sandbox]\r\nbash = \"off\" # win\nnetwork = true\r\n\r\n[ui]\r\n"
            "theme = \"dark\"\r\n");
  const std::string added =
      upsertTOMLSectionKey(text, "ui", "cursor_shape", "cursor_shape = \"bar\"");
  EXPECT_EQ(added, std::string(text) + "cursor_shape = \"bar\"\n");
  EXPECT_EQ(tomlReadBackForTest(added)["ui"]["cursor_shape"].value_or(""), std::string("bar"));

  EXPECT_EQ(removeTOMLSectionKey(text, "sandbox", "network"),
            "# c\r\n[sandbox]\r\nbash = \"enforce\" # win\r\n\r\n[ui]\r\ntheme = \"dark\"\r\n");
  // Blank CRLF lines above a removed table collapse as well; the kept line keeps its ending.
  EXPECT_EQ(removeTOMLSection("a = 1\r\n\r\n\r\n[sandbox]\r\nb = 2\r\n\r\n[ui]\r\n", "sandbox"),
            "a = 1\r\n[ui]\r\n");
}

// The replaced region runs from the table's own header to the next header line of whatever name. A
// sub-table such as [tools.background_jobs] is outside it, in contrast to removal, which takes
// sub-tables along.
TEST(TOMLEditReplace, TableRegionEndsAtTheNextHeader) {
  const std::string out =
      replaceTOMLSection(kTomleditProject, "tools", "[tools]\nenabled = [\"bash\", \"read\"]\n\n");
  std::string want(kTomleditProject);
  // 18 is the length of the old key and value. The blank line after them belongs to the region, so
  // the replacement must bring its own, here through its final "\n\n".
  want.replace(want.find("enabled = [\"bash\"]"), 18, "enabled = [\"bash\", \"read\"]");
  EXPECT_EQ(out, want);  // [tools.background_jobs] stays

  // Comments inside the region go, also the one just above the next header.
  const std::string agent =
      replaceTOMLSection(kTomleditProject, "agent", "[agent]\ntemperature = 0.5\n\n");
  std::string want_agent(kTomleditProject);
  const size_t from = want_agent.find("[agent]");
  want_agent.replace(from, want_agent.find("[permissions]") - from,
                     "[agent]\ntemperature = 0.5\n\n");
  EXPECT_EQ(agent, want_agent);
  EXPECT_EQ(tomlReadBackForTest(agent)["agent"]["temperature"].value_or(0.0), 0.5);
}

// The old text loses its trailing line feeds and then gets exactly two before the section. This
// holds for empty text as well, so its result starts with two line feeds.
TEST(TOMLEditReplace, MissingSectionIsAppended) {
  EXPECT_EQ(replaceTOMLSection("", "ui", "[ui]\n"), "\n\n[ui]\n");
  EXPECT_EQ(replaceTOMLSection("a = 1", "ui", "[ui]\n"), "a = 1\n\n[ui]\n");
  EXPECT_EQ(replaceTOMLSection("a = 1\n\n\n", "ui", "[ui]\n"), "a = 1\n\n[ui]\n");
  // [plugins] inside the prompt is no header.
  const std::string out = replaceTOMLSection(kTomleditProject, "plugins",
                                             "[[plugins]]\nname = \"fs\"\ncommand = \"fs\"\n");
  EXPECT_EQ(out,
            std::string(kTomleditProject) + "\n[[plugins]]\nname = \"fs\"\ncommand = \"fs\"\n");
  EXPECT_EQ(*tomlReadBackForTest(out)["plugins"][0]["name"].value<std::string>(), "fs");
}

// An array of tables whose entries a hand edit split into two runs.
constexpr std::string_view kTomleditSplitArray =
    "[[providers]]\n"
    "name = \"a\"\n"
    "[providers.model_overrides.m1]\n"
    "default_effort = \"high\"\n"
    "\n"
    "[[providers]]\n"
    "name = \"a2\"\n"
    "\n"
    "[tools]\n"
    "enabled = [\"bash\"]\n"
    "\n"
    "# second batch\n"
    "[[providers]]\n"
    "name = \"b\"\n"
    "\n"
    "[[plugins]]\n"
    "name = \"fs\"\n";

// The new entries go where the first run stood, and the later run disappears. The first run
// includes the sub-table of its first provider. "# second batch" survives because it lies above a
// header, in the region of [tools], and now stands over [[plugins]]. The blank line at the end of
// the replacement is not kept here, unlike in the replacement of a plain table.
TEST(TOMLEditReplace, ArrayOfTablesReplacesAllItsRuns) {
  const std::string out =
      replaceTOMLSection(kTomleditSplitArray, "providers",
                         "[[providers]]\nname = \"c\"\n\n[[providers]]\nname = \"d\"\n\n");
  EXPECT_EQ(out,
            "[[providers]]\n"
            "name = \"c\"\n"
            "\n"
            "[[providers]]\n"
            "name = \"d\"\n"
            "[tools]\n"
            "enabled = [\"bash\"]\n"
            "\n"
            "# second batch\n"
            "[[plugins]]\n"
            "name = \"fs\"\n");
  const toml::table t = tomlReadBackForTest(out);
  ASSERT_EQ(t["providers"].as_array()->size(), 2u);
  EXPECT_EQ(*t["providers"][1]["name"].value<std::string>(), "d");
  // The overrides belonged to the old first provider. Left in the text, they would attach to one
  // of the new entries.
  EXPECT_FALSE(t["providers"][0]["model_overrides"]);
}

// Removal takes each run of an array and each sub-table, wherever they stand. Blank lines above a
// removed run go as well, but the line feed ending the last kept line must stay, which is why the
// second expected text is cut one character after the match.
TEST(TOMLEditRemove, SectionWithAllItsRuns) {
  EXPECT_EQ(removeTOMLSection(kTomleditSplitArray, "providers"),
            "\n[tools]\nenabled = [\"bash\"]\n\n# second batch\n[[plugins]]\nname = \"fs\"\n");
  EXPECT_EQ(
      removeTOMLSection(kTomleditSplitArray, "plugins"),
      std::string(kTomleditSplitArray.substr(0, kTomleditSplitArray.find("\n\n[[plugins]]") + 1)));
  // A table goes with its sub-tables, also those further down.
  EXPECT_EQ(
      removeTOMLSection("x = 1\n\n[tools]\na = 1\n\n[ui]\nb = 1\n[tools.shell]\np = 1\n", "tools"),
      "x = 1\n[ui]\nb = 1\n");
  // A header-like line inside the prompt is no section: nothing changes.
  EXPECT_EQ(removeTOMLSection(kTomleditProject, "plugins"), kTomleditProject);
  // A name that is not found returns the text unchanged, not even tidied at its end.
  EXPECT_EQ(removeTOMLSection(kTomleditProject, "missing"), kTomleditProject);
}

// Removing the last key of a table removes the table too, so no empty header stays behind. When an
// array over several lines is removed, its inner comments go with it; replacing it through
// upsertTOMLSectionKey keeps them.
TEST(TOMLEditRemove, Key) {
  // The only key: the table, its comments and the blank lines above it go.
  EXPECT_EQ(removeTOMLSectionKey("a = 1\n\n\n[sandbox]\n# why\nbash = \"enforce\"\n\n[ui]\nx = 1\n",
                                 "sandbox", "bash"),
            "a = 1\n[ui]\nx = 1\n");
  EXPECT_EQ(removeTOMLSectionKey("a = 1\n\n[sandbox]\nbash = \"enforce\"\n", "sandbox", "bash"),
            "a = 1\n");
  // Other keys stay; a value over several lines goes whole.
  EXPECT_EQ(removeTOMLSectionKey(kTomleditProject, "permissions", "allow"),
            std::string(kTomleditProject)
                .erase(kTomleditProject.find("allow = ["),
                       kTomleditProject.find("deny") - kTomleditProject.find("allow = [")));
  EXPECT_EQ(removeTOMLSectionKey(kTomleditProject, "permissions", "missing"), kTomleditProject);
  EXPECT_EQ(removeTOMLSectionKey(kTomleditProject, "missing", "mode"), kTomleditProject);
}

// A new field goes directly above the first header, below the comment that stands there, or at the
// end when there is no header. The line being replaced goes whole, including an inline comment: "a
// = 1 # old" becomes "a = 2". That differs from upsertTOMLSectionKey.
TEST(TOMLEditTopLevel, ReplaceOrInsert) {
  EXPECT_EQ(replaceTOMLTopLevelField(kTomleditProject, "config_version", "config_version = 6\n"),
            std::string(kTomleditProject).replace(kTomleditProject.find("5\n"), 1, "6"));
  std::string want(kTomleditProject);
  want.insert(want.find("[ui]"), "default_model = \"m\"\n");
  EXPECT_EQ(replaceTOMLTopLevelField(kTomleditProject, "default_model", "default_model = \"m\"\n"),
            want);
  EXPECT_EQ(replaceTOMLTopLevelField("a = 1 # old", "a", "a = 2\n"), "a = 2\n");
  EXPECT_EQ(replaceTOMLTopLevelField("a = 1", "b", "b = 2\n"), "a = 1\nb = 2\n");
  EXPECT_EQ(replaceTOMLTopLevelField("", "b", "b = 2\n"), "b = 2\n");
  EXPECT_EQ(replaceTOMLTopLevelField("a = [\r\n  1,\r\n]\r\nc = 3\r\n", "a", "a = [2]\n"),
            "a = [2]\nc = 3\r\n");
  // Only keys above the first header count.
  EXPECT_EQ(replaceTOMLTopLevelField("[t]\na = 1\n", "a", "a = 2\n"), "a = 2\n[t]\na = 1\n");
}

// Every prefix of the project file that is valid TOML (with either line ending) stays valid
// under each edit, and the edit shows in the parsed result.
TEST(TOMLEditReadBack, EditsOfEveryValidPrefix) {
  // The same file with "\r\n" endings, so each cut is tried in both forms, including cuts between
  // "\r" and "\n".
  std::string crlf;
  for (char c : kTomleditProject) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Sorts out prefixes cut in the middle of a string, an array or a key. No edit could be expected
  // to give valid TOML from those.
  auto parses = [](std::string_view t) {
    try {
      (void)toml::parse(t);
      return true;
    } catch (const toml::parse_error&) {
      return false;
    }
  };
  int valid = 0;
  for (const std::string_view file : {kTomleditProject, std::string_view(crlf)}) {
    // The bound is inclusive, so the range runs from the empty text to the complete file.
    for (size_t n = 0; n <= file.size(); ++n) {
      const std::string_view text = file.substr(0, n);
      if (!parses(text)) continue;
      ++valid;
      SCOPED_TRACE(std::string(text));
      // Each edit starts from the same prefix and not from the result of the one before, so a
      // failure points at a single function.
      const toml::table allow = tomlReadBackForTest(
          upsertTOMLSectionKey(text, "permissions", "allow", "allow = [\"Read(**)\"]"));
      EXPECT_EQ(allow["permissions"]["allow"][0].value_or(""), std::string_view("Read(**)"));
      // One entry means the old list was replaced and not extended.
      EXPECT_EQ(allow["permissions"]["allow"].as_array()->size(), 1u);
      const toml::table theme =
          tomlReadBackForTest(upsertTOMLSectionKey(text, "ui", "theme", "theme = \"light\""));
      EXPECT_EQ(theme["ui"]["theme"].value_or(""), std::string_view("light"));
      const toml::table tools =
          tomlReadBackForTest(replaceTOMLSection(text, "tools", "[tools]\nenabled = []\n\n"));
      EXPECT_EQ(tools["tools"]["enabled"].as_array()->size(), 0u);
      EXPECT_FALSE(
          tomlReadBackForTest(removeTOMLSection(text, "permissions")).contains("permissions"));
      // Indexing a missing table in toml++ gives an empty view, so this also holds for prefixes
      // without [ui] and where the whole table went with its key.
      EXPECT_FALSE(tomlReadBackForTest(removeTOMLSectionKey(text, "ui", "theme"))["ui"]["theme"]);
      const toml::table top = tomlReadBackForTest(
          replaceTOMLTopLevelField(text, "config_version", "config_version = 6\n"));
      EXPECT_EQ(top["config_version"].value_or(0), 6);
    }
  }
  // Guards against a loop that skips nearly every prefix and passes without having tested
  // anything.
  EXPECT_GT(valid, 40);
}

// Lookups return the raw value text, so a string keeps its quotes and loses its inline comment.
// Names that occur just inside the prompt are not found.
TEST(TOMLEditLookup, ValuesKeysAndSections) {
  EXPECT_EQ(tomlSectionKeyValue(kTomleditProject, "agent", "temperature").value, "0.2");
  EXPECT_FALSE(tomlSectionKeyValue(kTomleditProject, "plugins", "name").found);
  EXPECT_EQ(tomlSectionKeyValue(kTomleditProject, "ui", "theme").value, "\"dark\"");

  // TOML itself would reject this text, as it defines agent several times. The lookup reads lines
  // and does not parse: it passes over the first [agent], which has no mode, ignores the [[agent]]
  // entry and finds "again" in the last one. Dotted keys match neither by their first part nor in
  // full.
  const std::string_view text =
      "model.name = \"x\"\n[agent]\nmodel.name = \"y\"\n[[agent]]\nmode = \"array\"\n"
      "[other]\n[agent]\nmode = \"again\"\n";
  EXPECT_EQ(tomlSectionKeyValue(text, "agent", "mode").value, "\"again\"");
  EXPECT_FALSE(tomlSectionKeyValue(text, "agent", "model").found);
  EXPECT_FALSE(tomlSectionKeyValue(text, "agent", "model.name").found);
  EXPECT_FALSE(tomlBodyHasTopLevelKey(text, "model"));
  EXPECT_FALSE(tomlBodyHasTopLevelKey(text, "model.name"));

  EXPECT_TRUE(tomlBodyHasTopLevelKey(kTomleditProject, "config_version"));
  EXPECT_FALSE(tomlBodyHasTopLevelKey(kTomleditProject, "mode"));
  EXPECT_TRUE(tomlBodyHasSection(kTomleditProject, "tools.background_jobs"));
  // An array of tables counts as a section here, although the key lookup above does not search
  // one.
  EXPECT_TRUE(tomlBodyHasSection(kTomleditSplitArray, "plugins"));
  EXPECT_FALSE(tomlBodyHasSection(kTomleditProject, "plugins"));

  struct Case {
    std::string_view value;
    std::string_view want;
    bool equal;
  };
  // Outer blanks are cut and one matching pair of quotes is removed. Escapes are compared as
  // written, so a backslash and a "t" do not equal a tab. A single quote mark is too short to be a
  // pair and stands for itself.
  const Case cases[] = {
      {" \"enforce\" ", "enforce", true},
      {"'enforce'", "enforce", true},
      {"\"enforce'", "enforce", false},
      {"enforce", "enforce", true},
      {"\"a\\tb\"", "a\\tb", true},
      {"\"", "\"", true},
      {"\"\"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tomlStringLiteralEquals(c.value, c.want), c.equal) << c.value;
  }
}

}  // namespace
}  // namespace kestovan::config
