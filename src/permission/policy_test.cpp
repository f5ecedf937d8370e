/*
 * Checks the permission policy at two levels: rows of a JSON fixture send complete calls through
 * Decide, MatchedRule and ExplicitlyDenies, while the direct cases pin down parsing, subject
 * extraction, rule matching and rule coverage. Policies are built with New and then extended
 * through the With functions, which return new values, so no case depends on another's policy. The
 * last case creates real folders and links, because deny matching resolves paths on disk.
 * KESTOVAN_FIXTURES must be defined by the build as the fixture folder.
 */
#include "permission/policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "testsupport/temp_dir.h"

namespace kestovan::permission {
namespace {

// An absent key gives an empty list, so a row names only the lists it needs. An element that is
// not a string makes get throw, which fails the test.
std::vector<std::string> policyTestStrings(const base::Json& row, const char* key) {
  std::vector<std::string> out;
  if (auto it = row.find(key); it != row.end()) {
    for (const base::Json& s : *it) out.push_back(s.get<std::string>());
  }
  return out;
}

// Each row of tests/fixtures/permission/decisions.json: the policy's settings ("mode", "allow",
// "ask", "deny", "session_allow", "allow_dynamic_bash", "work_dir"), the call ("tool",
// "read_only", and "args" as a JSON value or "raw_args" as text), the expected "decision", the
// rule MatchedRule names for it ("rule"; absent: none) and, when given, ExplicitlyDenies.
TEST(PolicyDecisionTable, Fixture) {
  std::ifstream in(std::string(KESTOVAN_FIXTURES) + "/permission/decisions.json");
  ASSERT_TRUE(in) << "missing decisions.json";
  std::stringstream text;
  text << in.rdbuf();
  base::Result<base::Json> rows = base::ParseJson(text.str());
  // ASSERT leaves the test at once; the lines below dereference rows, which is valid only when
  // parsing succeeded.
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_TRUE(rows->is_array());
  for (const base::Json& row : *rows) {
    const std::string name = row.at("name").get<std::string>();
    // The fallbacks matter for short rows: with only a name, a tool, arguments and a decision, the
    // call runs against mode ask with no rules, no work folder and read_only false.
    Policy p = New(row.value("mode", "ask"), policyTestStrings(row, "allow"),
                   policyTestStrings(row, "ask"), policyTestStrings(row, "deny"))
                   .WithSessionAllow(policyTestStrings(row, "session_allow"))
                   .WithAllowDynamicBashFallback(row.value("allow_dynamic_bash", false))
                   .WithWorkDir(row.value("work_dir", ""));
    const std::string tool = row.at("tool").get<std::string>();
    // Text from "raw_args" goes in untouched, so a row can hold arguments that are not valid JSON;
    // "args" is serialized first and is therefore always well formed.
    const std::string args = row.contains("raw_args") ? row.at("raw_args").get<std::string>()
                                                      : base::CompactJson(row.at("args"));
    // ParseDecision turns unrecognised text into ask, so "allow" and "deny" must be spelled
    // correctly in the fixture for a row to expect them.
    const Decision want = ParseDecision(row.at("decision").get<std::string>());
    const Decision got = p.Decide(tool, row.value("read_only", false), args);
    // Compared as text so that a failure prints "deny" or "ask" instead of an enum number.
    EXPECT_EQ(String(got), String(want)) << name;
    // Stays empty when the row has no "rule", which makes the comparison below demand that
    // MatchedRule names none; a decision that comes from a rule therefore has to state it.
    std::optional<std::string> want_rule;
    if (row.contains("rule")) want_rule = row.at("rule").get<std::string>();
    EXPECT_EQ(p.MatchedRule(tool, got, args), want_rule) << name;
    if (row.contains("explicitly_denies")) {
      EXPECT_EQ(p.ExplicitlyDenies(tool, args), row.at("explicitly_denies").get<bool>()) << name;
    }
  }
}

TEST(PolicyTest, ParseDecisionAndText) {
  EXPECT_EQ(ParseDecision(" Deny\t"), Decision::kDeny);
  EXPECT_EQ(ParseDecision("ALLOW"), Decision::kAllow);
  EXPECT_EQ(ParseDecision("ask"), Decision::kAsk);
  // Unknown words end at ask, so a mistyped mode neither opens the gate nor closes it.
  EXPECT_EQ(ParseDecision("never"), Decision::kAsk);
  EXPECT_EQ(ParseDecision(""), Decision::kAsk);
  EXPECT_EQ(String(Decision::kAllow), "allow");
  EXPECT_EQ(String(Decision::kAsk), "ask");
  EXPECT_EQ(String(Decision::kDeny), "deny");
  // The enum has a fixed underlying type, so holding 7 is well defined and String has to cope with
  // it.
  EXPECT_EQ(String(static_cast<Decision>(7)), "unknown");
}

TEST(PolicyTest, NewDropsInvalidRulesAndAddsCmdletRules) {
  // "" and "(x)" have no tool name and "  " trims to nothing, so ParseRule yields no rule for
  // them. "out-file " shows that the cmdlet is recognised after trimming and in any letter case.
  const Policy p = New("deny", {"Bash(ls:*)", "", "(x)"}, {"  "},
                       {"out-file ", "Set-Content(x)", "Add-Content"});
  EXPECT_EQ(p.Mode, Decision::kDeny);
  EXPECT_EQ(p.Allow, (std::vector<Rule>{{"Bash", "ls:*", false}}));
  EXPECT_TRUE(p.Ask.empty());
  // Only bare cmdlet rules get the shell rule, right after them; the bare rule stays.
  EXPECT_EQ(p.Deny, (std::vector<Rule>{{"out-file", "", false},
                                       {"Bash", "Out-File:*", false},
                                       {"Set-Content", "x", false},
                                       {"Add-Content", "", false},
                                       {"Bash", "Add-Content:*", false}}));
  EXPECT_TRUE(p.SessionAllow.empty());
  EXPECT_FALSE(p.AllowDynamicBash);
}

TEST(PolicyTest, CopiesAreIndependent) {
  const Policy base = New("ask", {}, {}, {}).WithSessionAllow({"grep"});
  const Policy more = base.WithSessionAllow({"Bash(make:*)", "(bad)"});
  EXPECT_EQ(base.SessionAllow.size(), 1u);
  // The new list continues the old one: "grep" stays first, "Bash(make:*)" follows, and "(bad)" is
  // dropped for lack of a tool name.
  EXPECT_EQ(more.SessionAllow, (std::vector<Rule>{{"grep", "", false}, {"Bash", "make:*", false}}));
  EXPECT_FALSE(more.WithAllowDynamicBashFallback(true).SessionAllow.empty());
  EXPECT_TRUE(more.WithAllowDynamicBashFallback(true).AllowDynamicBash);
  EXPECT_FALSE(more.AllowDynamicBash);
}

TEST(PolicyTest, Subjects) {
  struct Case {
    std::string args;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"source_path":"a","destination_path":"a"})", {"a"}},
      {R"({"destination_path":"b","source_path":"a"})", {"a", "b"}},
      {R"({"command":"","path":"p"})", {"p"}},
      {R"({"command":"ls","path":"p"})", {"ls"}},
      {R"({"pattern":"*.go","path":""})", {"*.go"}},
      {R"({"source_path":"a","destination_path":""})", {"a"}},
      {R"({"destination_path":"b","command":5})", {"b"}},
      {R"({"file_path":"f","path":"p"})", {"f"}},
      {R"({"Command":"ls"})", {}},  // keys are exact
      {R"({"url":"https://x"})", {}},
      {R"(["ls"])", {}},
      {"", {}},
      {"{", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Subjects(c.args), c.want) << c.args;
    // Subject has to agree with the first entry of Subjects, and with the empty string when there
    // is none.
    EXPECT_EQ(Subject(c.args), c.want.empty() ? "" : c.want[0]) << c.args;
  }
}

TEST(PolicyTest, DecideSubjects) {
  const Policy p = New("allow", {}, {"write_file(b)"}, {"write_file(c)"});
  // An empty list is judged as one empty subject; neither rule matches it, so mode allow decides.
  EXPECT_EQ(p.DecideSubjects("write_file", false, {}), Decision::kAllow);
  EXPECT_EQ(p.DecideSubjects("write_file", false, {"a", "b"}), Decision::kAsk);
  // The ask for "b" must not end the search: "c" comes later and its deny outranks it.
  EXPECT_EQ(p.DecideSubjects("write_file", false, {"b", "c", "a"}), Decision::kDeny);
}

TEST(PolicyTest, RuleMatchesString) {
  EXPECT_TRUE(RuleMatchesString("Bash(git status:*)", "bash", "git status -s"));
  // The prefix fits, but the redirection keeps a prefix rule from granting the command; the
  // literal rule below grants it because the whole text is identical.
  EXPECT_FALSE(RuleMatchesString("Bash(git status:*)", "bash", "git status > x"));
  EXPECT_TRUE(RuleMatchesString("Bash=git status > x", "bash", "git status > x"));
  EXPECT_TRUE(RuleMatchesString("Edit", "multi_edit", "a"));
  EXPECT_FALSE(RuleMatchesString("Edit", "read_file", "a"));
  EXPECT_FALSE(RuleMatchesString("", "bash", "ls"));
  // A rule with a subject does not match a call that has none.
  EXPECT_FALSE(RuleMatchesString("grep(x)", "grep", ""));
}

TEST(PolicyTest, RuleCoversString) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Bash", "Bash(git status:*)", true},
      {"Bash(git status:*)", "Bash", false},
      {"bash", "Bash", true},
      {"Bash(git status:*)", "Bash(git status *)", true},
      {"Bash(git status *)", "Bash(git status:*)", true},
      {"Bash(git:*)", "Bash(git status:*)", false},  // a glob-like subject: only the same one
      {"Bash(git status:*)", "Bash(git:*)", false},
      {"Edit", "write_file(src/*)", true},
      {"Edit", "Edit(src/*)", true},
      {"write_file", "Edit", false},
      {"Edit(src/*)", "write_file(src/a.go)", true},
      {"Edit(src/*)", "Edit(src/*)", true},
      {"Edit(src/**)", "Edit(src/*)", false},  // a glob is covered only by the same glob
      {"read_file=src/*", "read_file(src/*)", false},
      {"read_file(src/*)", "read_file=src/a", true},
      {"read_file=a", "read_file=a", true},
      {"read_file=a", "read_file=b", false},
      // Risky shell commands are covered only by a rule that spells them out.
      {"Bash", "Bash=ls *.txt", false},
      {"Bash(ls:*)", "Bash=ls *.txt", false},
      {"Bash=ls *.txt", "Bash=ls *.txt", true},
      {"Bash", "Bash(bash -c ls)", false},
      {"Bash(bash -c ls)", "Bash=bash -c ls", true},
      {"Bash", "Bash=make", true},
      {"Bash(make:*)", "Bash=make all", true},
      {"grep", "read_file", false},
      {"", "Bash", false},
      {"Bash", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuleCoversString(c.a, c.b), c.want) << c.a << " covers " << c.b;
  }
}

TEST(PolicyTest, RuleConfigString) {
  EXPECT_EQ(ruleConfigString({"Bash", "", false}), "Bash");
  // With an empty subject the literal flag leaves no trace in the text: no trailing "=" is
  // written.
  EXPECT_EQ(ruleConfigString({"Bash", "", true}), "Bash");
  EXPECT_EQ(ruleConfigString({"Bash", "ls *", true}), "Bash=ls *");
  EXPECT_EQ(ruleConfigString({"Edit", "src/**", false}), "Edit(src/**)");
}

// Deny and ask rules follow links: a rule for a folder also catches a path through a link to it,
// and the work folder itself may be given through a link.
TEST(PolicyTest, DenyRulesSeeResolvedPaths) {
  namespace fs = std::filesystem;
  testsupport::TempDir dir;
  // The layout is ws/secrets as a real folder, ws/shortcut linking to it and wslink linking to ws.
  // The files named below are never created.
  fs::create_directories(dir / "ws/secrets");
  fs::create_directory_symlink(dir / "ws/secrets", dir / "ws/shortcut");
  fs::create_directory_symlink(dir / "ws", dir / "wslink");
  // One rule is relative and one absolute. Edit does not stand for read_file, so the read denials
  // below must come from the relative rule alone.
  const Policy p =
      New("allow", {}, {}, {"read_file(secrets/*)", "Edit(" + dir.path() + "/ws/secrets/*)"})
          .WithWorkDir(dir / "wslink");
  auto read = [&](const std::string& path) {
    return p.Decide("read_file", false, base::CompactJson(base::Json{{"path", path}}));
  };
  EXPECT_EQ(read("shortcut/key"), Decision::kDeny);
  // Neither "missing" nor "deeper" exists; the link is still resolved because it lies in the
  // existing part of the path. The rule's star also reaches below the first level.
  EXPECT_EQ(read("shortcut/missing/deeper"), Decision::kDeny);
  EXPECT_EQ(read(dir / "ws/shortcut/key"), Decision::kDeny);
  EXPECT_EQ(read(dir / "wslink/secrets/key"), Decision::kDeny);
  EXPECT_EQ(read("other/key"), Decision::kAllow);
  EXPECT_EQ(read("../secrets/key"), Decision::kAllow);  // outside the work folder
  const std::string edit = base::CompactJson(base::Json{{"path", "./shortcut/key"}});
  // Only the resolved absolute form can match here: "./shortcut/key" becomes the path of
  // ws/secrets/key, which the Edit rule names, and Edit stands for write_file.
  EXPECT_EQ(p.Decide("write_file", false, edit), Decision::kDeny);
  EXPECT_EQ(p.MatchedRule("write_file", Decision::kDeny, edit),
            "Edit(" + dir.path() + "/ws/secrets/*)");
}

}  // namespace
}  // namespace kestovan::permission
