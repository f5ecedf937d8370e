#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shellparse/shellparse.h"
#include "testsupport/text.h"

namespace kestovan::shellparse {
namespace {

using testsupport::Repeat;

using Words = std::vector<std::string>;

// Adjacent parts of a word are joined after their quotes are removed: a, "b c", 'd' and e become
// the single word "ab cde". In $'...' the octal \101 is 1*64 + 0*8 + 1 = 65, an "A", while the
// unknown escape \q keeps its backslash. A \0 ends just the text of its own quoted part, so
// $'x\0y'z still gets its final z and gives "xz".
TEST(StaticFields, AcceptsPlainCommands) {
  struct {
    std::string in;
    // The words after quote removal. A C++ \x escape takes in all hex digits that follow it, so an
    // expected string must be broken into two literals where a byte such as \xa9 is followed by an
    // "A".
    Words want;
  } cases[] = {
      {"git status", {"git", "status"}},
      {"echo 'a b' c\\ d", {"echo", "a b", "c d"}},
      {"  ls  -la\t", {"ls", "-la"}},
      {"echo a\"b c\"'d'e", {"echo", "ab cde"}},
      {"echo \"q\\\"x\\$y\\\\z\\`w\\n\"", {"echo", "q\"x$y\\z`w\\n"}},
      {"echo \"a\\\nb\" c\\\nd", {"echo", "ab", "cd"}},
      {"echo 'a\\nb'", {"echo", "a\\nb"}},
      {"echo $'a\\tb\\x41\\u00e9\\101\\'\\q' $'x\\0y'z",
       {"echo",
        "a\tbA\xc3\xa9"
        "A'\\q",
        "xz"}},
      {"echo $\"hi\" \"\" ''", {"echo", "hi", "", ""}},
      {"echo x\\", {"echo", "x\\"}},
      {"ls *.go a=b x~ {a}", {"ls", "*.go", "a=b", "x~", "{a}"}},
      {"cmd # trailing comment", {"cmd"}},
  };
  for (const auto& c : cases) {
    auto [words, reason] = StaticFields(c.in);
    EXPECT_EQ(words, c.want) << c.in;
    EXPECT_EQ(reason, "") << c.in;
    EXPECT_FALSE(ContainsShellSyntax(c.in)) << c.in;
  }
}

TEST(StaticFields, RefusesWithReason) {
  struct {
    std::string in;
    std::string reason;
  } cases[] = {
      {"ls $HOME", "shell expansion"},
      {"echo \"$x\"", "shell expansion"},
      {"echo $(date)", "shell expansion"},
      {"echo `date`", "shell expansion"},
      {"echo $((1+2))", "shell expansion"},
      {"diff <(a) b", "shell expansion"},
      {"ls @(a|b)", "shell expansion"},
      {"ls > out.txt", "shell control syntax"},
      {"ls 2>&1", "shell control syntax"},
      {"FOO=1 make", "shell control syntax"},
      {"a && b", "shell control syntax"},
      {"a | b", "shell control syntax"},
      {"a; b", "shell control syntax"},
      {"a &", "shell control syntax"},
      {"! a", "shell control syntax"},
      {"(a)", "shell control syntax"},
      {"{ a; }", "shell control syntax"},
      {"if a; then b; fi", "shell control syntax"},
      {"f() { a; }", "shell control syntax"},
      {"[[ -f x ]]", "shell control syntax"},
      {"((x++))", "shell control syntax"},
      {"export A=1", "shell control syntax"},
      {"# just a comment", "shell control syntax"},
      {"cat <<EOF\nbody\nEOF", "here document"},
      {"cat <<EOF", "here document"},
      {"echo 'unterminated", "1:6: unterminated single quote"},
  };
  for (const auto& c : cases) {
    auto [words, reason] = StaticFields(c.in);
    EXPECT_TRUE(words.empty()) << c.in;
    EXPECT_EQ(reason, c.reason) << c.in;
    // This holds for parse errors too: text that is not blank counts as shell syntax as soon as
    // StaticFields gives a reason.
    EXPECT_TRUE(ContainsShellSyntax(c.in)) << c.in;
  }
  // Here strings are redirections, not here documents.
  EXPECT_EQ(StaticFields("cat <<< x").reason, "shell control syntax");
}

// Program words are brace-expanded as Bash expands them (every case here was checked against
// Bash 5.2), so that what the classifiers see is what the command runs.
TEST(StaticFields, ExpandsBracesAsBash) {
  // The leftmost group varies slowest: {a,b}{c,d} gives ac, ad, bc, bd. A sequence with a leading
  // zero pads to the wider end, sign included: {01..10..3} steps 1, 4, 7, 10 at width 2, and
  // {-01..1} gives -01, 000, 001 at width 3. A step of 0 counts as 1, and the sign of a step does
  // not turn the direction, so {5..1..-2} is 5, 3, 1.
  struct {
    std::string in;
    Words want;
  } cases[] = {
      {"find . -{delete,true}", {"find", ".", "-delete", "-true"}},
      {"sort {-o,out} file", {"sort", "-o", "out", "file"}},
      {"git log --output{=out.txt,}", {"git", "log", "--output=out.txt", "--output"}},
      {"{ls,-la}", {"ls", "-la"}},
      {"echo {a,b}{c,d} {a,{b,c}d}", {"echo", "ac", "ad", "bc", "bd", "a", "bd", "cd"}},
      // Unquoted empty words are dropped, quoted ones stay.
      {"echo a {,} x{,} {a,}", {"echo", "a", "x", "x", "a"}},
      {"echo {a,''} \"\"{,}", {"echo", "a", "", "", ""}},
      // A "}" closes a group only after a comma (or a "..") of its level; before that it is text.
      {"echo x{a{b,c}}y {a}b,c} {a,b}}", {"echo", "x{ab}y", "x{ac}y", "a}b", "c", "a}", "b}"}},
      // Quoted and escaped commas do not separate, but a quoted one still drops the braces once
      // a ".." made the group.
      {"echo {'a,b',c} {a',b'} {a\\,b} {a..b'},c'} {..{a,b}}",
       {"echo", "a,b", "c", "{a,b}", "{a,b}", "a..b},c", "..a", "..b"}},
      // "{}" at the start of a text is passed over.
      {"echo x{},c} {},c} {a,b}{},c}", {"echo", "x}", "xc", "{},c}", "a{},c}", "b{},c}"}},
      {"echo \\${a,b} a={x,y}", {"echo", "$a", "$b", "a=x", "a=y"}},
      {"echo {1..3} {3..1} {a..e..2} {5..1..-2} {1..3..0} {C..A}",
       {"echo", "1", "2", "3", "3", "2", "1", "a", "c", "e", "5", "3", "1", "1", "2", "3", "C", "B",
        "A"}},
      {"echo {01..10..3} {-01..1} {-00..-2} {+01..2}",
       {"echo", "01", "04", "07", "10", "-01", "000", "001", "000", "-01", "-02", "1", "2"}},
      // Not sequences, or sequences that stay text.
      {"echo {a..3} {} {a} {1...3} {1..3..} {a..b..c}x a{b,c {1..99999999999999999999}",
       {"echo", "{a..3}", "{}", "{a}", "{1...3}", "{1..3..}", "{a..b..c}x", "a{b,c",
        "{1..99999999999999999999}"}},
      {"echo {a..b..c{1..2}} {...}{1..2} {1..3''}",
       {"echo", "{a..b..c{1..2}}", "{...}1", "{...}2", "{1..3}"}},
  };
  for (const auto& c : cases) {
    auto [words, reason] = StaticFields(c.in);
    EXPECT_EQ(words, c.want) << c.in;
    EXPECT_EQ(reason, "") << c.in;
  }
}

// Expansions whose result depends on the environment (a tilde prefix: the home folder, another
// user's, the working folders, the folder stack), and braces beyond what is copied from Bash.
TEST(StaticFields, RefusesExpansionsItDoesNotReproduce) {
  // Eleven {a,b} groups make 2^11 = 2048 words, and {1..2000} makes 2000, both above the limit of
  // 1024. In {~,x} the word starts with a brace, so it passes the first static check; the tilde
  // leads a word only after expansion, which is why each expanded word is checked again. {,}
  // leaves no words, and since the command did have arguments this counts as an expansion, not as
  // blank input.
  const std::string refused[] = {
      "ls ~", "cat ~/x", "ls ~root/x", "ls ~+", "ls ~-", "ls ~0", "echo {~,x}", "echo {x,~/y}",
      // Bash expands a tilde after "=" or ":" in any word that looks like an assignment.
      "echo a=~", "echo a+=~/x", "echo a=x:~", "echo a[1]=~",
      // Letters from capitals to small ones, too many words, too deep, nothing left.
      "echo {Z..a}", "echo {1..2000}", "echo " + Repeat("{a,b}", 11),
      "echo " + Repeat("{a,", 70) + Repeat("}", 70), "{,}", "{,} {,}"};
  for (const std::string& in : refused) {
    auto [words, reason] = StaticFields(in);
    EXPECT_TRUE(words.empty()) << in;
    EXPECT_EQ(reason, "shell expansion") << in;
  }
  // Tildes that are quoted, escaped or where Bash leaves them are text.
  auto [words, reason] = StaticFields("echo '~' \\~ \"~\" x~ a:~ --a=~ 'a'=~ a\\=~ a=\\~ {x~,y}");
  // Each word misses one condition of the tilde check. In a:~ the name is followed by ":" rather
  // than "=", "[" or "+=", and --a=~ does not start with a name byte. In 'a'=~ the name is quoted,
  // in a\=~ the equals sign is escaped, and in a=\~ the tilde itself is.
  EXPECT_EQ(reason, "");
  EXPECT_EQ(words,
            (Words{"echo", "~", "~", "~", "x~", "a:~", "--a=~", "a=~", "a=~", "a=~", "x~", "y"}));
}

TEST(StaticFields, BlankText) {
  // Bash runs "\v" as a command name, so only spaces, tabs and line feeds make a blank text.
  EXPECT_EQ(StaticFields("\v").words, Words{"\v"});
  // Blank text returns before the parser runs, so it succeeds with no arguments. Callers must
  // therefore not take success as proof that Args has a first element. A lone line continuation is
  // blank as well, because trimming drops the backslash together with its line feed.
  for (std::string in : {"", "   ", "\n\t ", "\\\n"}) {
    auto [words, reason] = StaticFields(in);
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(reason, "");
    EXPECT_FALSE(ContainsShellSyntax(in));
    auto cmd = ParseStaticCommand(in, true, true);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(*cmd, StaticCommand{});
  }
}

// Gives the kind of refusal, which Message() hides when a detail is set: a parse error's message
// is the position and cause, not "parse error". The two bracketed texts match no real reason, so
// an unexpected success or a foreign error type shows up in the failed comparison.
std::string RejectReason(const base::Result<StaticCommand>& r) {
  if (r) return "<ok>";
  auto* e = base::As<StaticRejectError>(r.error());
  return e ? e->Reason : "<untyped>";
}

TEST(ParseStaticCommand, AssignmentsAndStderr) {
  auto cmd = ParseStaticCommand("FOO=1 BAR= tool -x 2>&1", true, true);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(cmd->Args, (Words{"tool", "-x"}));
  // Assignments are stored as name, "=" and decoded value, so A='x y' becomes A=x y. That text is
  // no longer shell source and would split differently if parsed again. A missing value leaves
  // nothing after the "=".
  EXPECT_EQ(cmd->Assignments, (Words{"FOO=1", "BAR="}));
  EXPECT_TRUE(cmd->StderrToStdout);

  cmd = ParseStaticCommand("A='x y' B=\"z\" tool", true, false);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Assignments, (Words{"A=x y", "B=z"}));
  EXPECT_FALSE(cmd->StderrToStdout);

  // Bash brace-expands the program words but not assignment values.
  cmd = ParseStaticCommand("A={x,y} B='~' C=a:\\~ D=b~ tool {1,2}", true, false);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(cmd->Assignments, (Words{"A={x,y}", "B=~", "C=a:~", "D=b~"}));
  EXPECT_EQ(cmd->Args, (Words{"tool", "1", "2"}));

  // The checks run in a fixed order: parsing, here documents, command shape, redirection,
  // assignments, then program words. That decides the reason when several apply. FOO=1 alone is
  // refused early, without a detail, when assignments are off; when they are on it reaches the end
  // and gets the longer message. The one redirection let through has an explicit 2, the operator
  // >& and the target 1, so >&1, 1>&2 and 2>&1x all fail.
  struct {
    std::string in;
    bool assign, stderr_ok;
    std::string reason;
    std::string message;
  } cases[] = {
      {"FOO=1 BAR= tool -x 2>&1", true, false, "shell redirection", "shell redirection"},
      {"cmd 2>&1 2>&1", true, true, "shell redirection", "shell redirection"},
      {"cmd 2>&1 >f", true, true, "shell redirection", "shell redirection"},
      {"cmd >&1", true, true, "shell redirection", "shell redirection"},
      {"cmd 1>&2", true, true, "shell redirection", "shell redirection"},
      {"cmd 2>&1x", true, true, "shell redirection", "shell redirection"},
      {"cmd 2>/dev/null", true, true, "shell redirection", "shell redirection"},
      {"FOO=1", true, false, "shell assignment", "shell assignment without command"},
      {"FOO=1", false, false, "shell assignment", "shell assignment"},
      {"A+=1 cmd", true, false, "shell assignment", "shell assignment"},
      {"A[1]=1 cmd", true, false, "shell assignment", "shell assignment"},
      {"A=(1 2) cmd", true, false, "shell assignment", "shell assignment"},
      {"A=$x cmd", true, false, "shell expansion", "shell expansion"},
      {"A=~/x cmd", true, false, "shell expansion", "shell expansion"},
      {"A=x:~ cmd", true, false, "shell expansion", "shell expansion"},
      {"A=1 {,}", true, false, "shell expansion", "shell expansion"},
      {"A=1 $cmd", true, false, "shell expansion", "shell expansion"},
      {"cmd <<EOF\nx\nEOF", true, true, "here document", "here document"},
      {"a || b", true, true, "shell control syntax", "shell control syntax"},
      {"echo \"", true, true, "parse error", "1:6: unterminated double quote"},
  };
  for (const auto& c : cases) {
    auto r = ParseStaticCommand(c.in, c.assign, c.stderr_ok);
    EXPECT_EQ(RejectReason(r), c.reason) << c.in;
    // An unexpected success has already failed the check above, and it has no error to read.
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.message) << c.in;
    }
  }
  // The redirection is checked before the assignments.
  EXPECT_EQ(RejectReason(ParseStaticCommand("A=1 cmd >f", false, false)), "shell redirection");
}

TEST(StaticRejectError, Message) {
  EXPECT_EQ(StaticRejectError("here document").Message(), "here document");
  EXPECT_EQ(StaticRejectError("parse error", "1:2: oops").Message(), "1:2: oops");
}

// What matters is the number of backslashes before a trailing blank. One backslash is odd and
// escapes the blank, so it stays; two form an escaped backslash, so the blank goes. A line feed
// after an odd number is removed together with the last backslash.
TEST(TrimShellBlanks, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\na b \n", "a b"},
      {"\\\na\\\n", "a"},  // line continuations
      {"a\\ ", "a\\ "},    // an escaped blank belongs to the word
      {"a\\\\ ", "a\\\\"},
      {"\va\r\f", "\va\r\f"},  // word characters to Bash
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimShellBlanks(in), want) << in;
}

// The name is what stands before the first "=", so a=b=c counts with the name a. A+=x does not,
// because "+" is not a name byte.
TEST(IsAssignment, Table) {
  for (std::string yes : {"A_1=x", "_=", "a=b=c", "x1="}) EXPECT_TRUE(IsAssignment(yes)) << yes;
  for (std::string no : {"1A=x", "=x", "A-B=x", "A", "", "a b=c", "A+=x"}) {
    EXPECT_FALSE(IsAssignment(no)) << no;
  }
}

// A missing word is no value at all, unlike a quoted empty word, which yields an empty string.
TEST(StaticWord, NullWord) { EXPECT_EQ(StaticWord(nullptr), std::nullopt); }

// The flags come from a walk over the whole tree, so an assignment inside backquotes or $(...)
// counts. CommandPrefix stops at the first word that is not static: echo x{1..3} y yields just
// echo, although y is static. That stop also sets Expansion, which is how tildes, braces and
// $(...) get the flag, and a stop at the first word sets DynamicCommandName.
TEST(AnalyzeApprovalFeatures, Table) {
  struct {
    std::string in;
    ApprovalFeatures want;
  } cases[] = {
      {"git status -s", {{"git", "status", "-s"}, false, false, false, false, false}},
      {"$EDITOR file", {{}, true, false, true, false, false}},
      {"git log $(cat x)", {{"git", "log"}, false, true, true, false, false}},
      {"echo {a,b}", {{"echo"}, false, false, true, false, false}},
      {"echo x{1..3} y", {{"echo"}, false, false, true, false, false}},
      {"echo {a} '{a,b}' \\{a,b}",
       {{"echo", "{a}", "{a,b}", "{a,b}"}, false, false, false, false, false}},
      {"echo {a}b,c}", {{"echo"}, false, false, true, false, false}},
      {"cat ~/x y", {{"cat"}, false, false, true, false, false}},
      {"~/bin/tool x", {{}, true, false, true, false, false}},
      {"FOO=1 make >out", {{"make"}, false, false, false, true, true}},
      {"echo \"$x\" y", {{"echo"}, false, false, true, false, false}},
      {"echo a $((1+2))", {{"echo", "a"}, false, false, true, false, false}},
      {"cat <(ls) x", {{"cat"}, false, true, true, false, false}},
      {"echo a `c=1 b`", {{"echo", "a"}, false, true, true, true, false}},
      {"echo \"$(export X=1)\"", {{"echo"}, false, true, true, true, false}},
      {"ls !(x)", {{"ls"}, false, false, true, false, false}},
      {"cat <<EOF\n$HOME\nEOF", {{"cat"}, false, false, true, false, true}},
      {"A=1", {{}, false, false, false, true, false}},
  };
  for (const auto& c : cases) {
    auto got = AnalyzeApprovalFeatures(c.in);
    // An assertion rather than an expectation, since the lines below dereference the optional.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->CommandPrefix, c.want.CommandPrefix) << c.in;
    EXPECT_EQ(got->DynamicCommandName, c.want.DynamicCommandName) << c.in;
    EXPECT_EQ(got->NestedExecution, c.want.NestedExecution) << c.in;
    EXPECT_EQ(got->Expansion, c.want.Expansion) << c.in;
    EXPECT_EQ(got->Assignment, c.want.Assignment) << c.in;
    EXPECT_EQ(got->Redirection, c.want.Redirection) << c.in;
  }
  // No features are given unless the text is one plain simple command. Blank text is among these
  // too, unlike in StaticFields, because it holds no statement.
  for (std::string no : {"a | b", "a; b", "a &", "! a", "(a)", "> f", "echo 'x", "", "export A=1",
                         "if a; then b; fi", "a && b"}) {
    EXPECT_EQ(AnalyzeApprovalFeatures(no), std::nullopt) << no;
  }
}

TEST(ContainsUnquotedGlob, Table) {
  // Text that does not parse counts as having a glob, the cautious answer. Double quotes hide
  // their own literal text but not the words of a command substitution inside them. In \\* the
  // first backslash escapes the second, so the star is bare. The [ command matches as well, since
  // the bracket is looked for in all words.
  for (std::string yes :
       {"ls *.go", "ls a?", "ls [ab]", "echo 'x' *", "echo $(ls *.c)", "echo \"$(ls *.c)\"",
        "echo ${x:-*}", "ls \\\\*", "echo 'unterminated", "[ -f x ]"}) {
    EXPECT_TRUE(ContainsUnquotedGlob(yes)) << yes;
  }
  for (std::string no :
       {"ls '*.go'", "ls \\*.go", "ls \"*.go\"", "ls $'*'", "echo a b", "ls \\[", ""}) {
    EXPECT_FALSE(ContainsUnquotedGlob(no)) << no;
  }
}

TEST(SplitTopLevel, Table) {
  struct {
    std::string in;
    Words segments;
    // When ok is false the other two fields are at their defaults, even if the splitter had
    // already collected segments, as in "a && ! b". An empty list with ok true means there was
    // nothing to run, so callers must test ok first.
    bool compound, ok;
  } cases[] = {
      {"a && b | c; d &", {"a", "b", "c", "d"}, true, true},
      {"a", {"a"}, false, true},
      {"  git status  ", {"git status"}, false, true},
      {"", {}, false, true},
      {"   ", {}, false, true},
      {"a\nb", {"a", "b"}, true, true},
      {"a ; b ;", {"a", "b"}, true, true},
      {"a &", {"a"}, true, true},
      {"a |& b", {"a", "b"}, true, true},
      {"a 2>&1 | grep 'x y' > out", {"a 2>&1", "grep 'x y' > out"}, true, true},
      // Only Bash's blanks are trimmed: other control bytes and escaped blanks are word text.
      {"a\v", {"a\v"}, false, true},
      {"\r", {"\r"}, false, true},
      {"echo a\\ ; b", {"echo a\\ ", "b"}, true, true},
      {"FOO=1 make test || echo \"fail; here\"",
       {"FOO=1 make test", "echo \"fail; here\""},
       true,
       true},
      {"a $(b; c) && d", {"a $(b; c)", "d"}, true, true},
      {"a # comment", {"a"}, false, true},
      {"# comment only", {}, false, true},
      {"(a; b)", {}, false, false},
      {"a && (b)", {}, false, false},
      {"{ a; }", {}, false, false},
      {"! a", {}, false, false},
      {"a && ! b", {}, false, false},
      {"a | ! b", {}, false, false},
      {"a && b &", {}, false, false},
      {"> f", {}, false, false},
      {"a; if x; then y; fi", {}, false, false},
      {"f() { a; }", {}, false, false},
      {"cat <<EOF\nx\nEOF", {}, false, false},
      {"echo 'x", {}, false, false},
      // After a pipe "time" is a program; alone the same text would be the keyword.
      {"a | time b", {}, false, false},
      {"a |& time b", {}, false, false},
      {"a | time", {}, false, false},
      {"a | b | time -p c", {}, false, false},
      {"time a | b", {}, false, false},
      {"a && time b", {}, false, false},
      {"a | \\time b", {"a", "\\time b"}, true, true},
      {"a | 'time' b", {"a", "'time' b"}, true, true},
      {"a | A=1 time b", {"a", "A=1 time b"}, true, true},
      {"a | times b", {"a", "times b"}, true, true},
      {"a | b time", {"a", "b time"}, true, true},
  };
  for (const auto& c : cases) {
    TopLevelSplit got = SplitTopLevel(c.in);
    EXPECT_EQ(got.segments, c.segments) << c.in;
    EXPECT_EQ(got.compound, c.compound) << c.in;
    EXPECT_EQ(got.ok, c.ok) << c.in;
    // Every segment is a command line of its own that splits into itself.
    for (const std::string& seg : got.segments) {
      // This is why "time" after a pipe is refused: "time b" alone would be read as the keyword
      // and not split into itself. The check compares source text, so \time and 'time' pass. It
      // also shows that a segment must lose its "&", as "d &" would come back compound.
      TopLevelSplit again = SplitTopLevel(seg);
      EXPECT_TRUE(again.ok && !again.compound && again.segments == Words{seg})
          << seg << " of " << c.in;
    }
  }
}

// The search covers the whole tree, so a here document inside $(...) is found. A null file has
// none.
TEST(HasHereDoc, Table) {
  EXPECT_FALSE(HasHereDoc(nullptr));
  struct {
    std::string in;
    bool want;
  } cases[] = {
      {"cat <<EOF\nx\nEOF", true},
      {"cat <<-EOF\n\tx\n\tEOF", true},
      {"echo $(cat <<EOF\nx\nEOF\n)", true},
      {"cat <<< x", false},
      {"cat < x", false},
  };
  for (const auto& c : cases) {
    auto file = ParseBash(c.in);
    ASSERT_TRUE(file) << c.in;
    EXPECT_EQ(HasHereDoc(&*file), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kestovan::shellparse
