/*
 * Checks how command-line words become option records for one-shot runs and for the chat, and how
 * permission modes, runtime profiles, tool rules and the resume value are normalised. A parsing
 * test hands the parser a word list, an options record and a temporary stream, then looks at the
 * returned outcome, the filled fields or the text left on the stream. The smaller helpers are
 * called directly and judged by their value or by the exact wording of their error.
 */
#include "cli/run_flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

struct flagsCase {
  std::vector<std::string> args;
  optionParse want;
};

TEST(RunFlagsTest, ParseOutcomes) {
  const flagsCase cases[] = {
      {{"do", "it"}, optionParse::kOK},
      {{"--help"}, optionParse::kHelp},
      {{"-h"}, optionParse::kHelp},
      {{"--nope"}, optionParse::kError},
      {{"-x"}, optionParse::kError},
      {{"--model"}, optionParse::kError},  // value missing
      {{"--max-steps", "many"}, optionParse::kError},
      {{"--", "--model", "x"}, optionParse::kOK},  // "--" ends the options
  };
  for (const auto& c : cases) {
    std::FILE* err = std::tmpfile();
    // A fresh record for each case, so a value set by one word list cannot show up in the next.
    runOptions o;
    EXPECT_EQ(parseRunOptions(c.args, o, err), c.want) << c.args[0];
    // Help is held to the same rule as an error: both must leave some text on the stream. Nothing
    // is asked of the stream when parsing succeeds.
    if (c.want != optionParse::kOK) {
      EXPECT_FALSE(testsupport::StreamText(err).empty()) << c.args[0];
    }
    std::fclose(err);
  }
}

// One command line mixes every form at once: attached and separate values, a bundle of short
// switches ("-yp" sets both auto_approve and print), and plain words scattered between the
// options.
TEST(RunFlagsTest, ValuesListsAliasesAndExplicitness) {
  std::FILE* err = std::tmpfile();
  runOptions o;
  // An ASSERT, because the field checks below mean nothing once parsing has failed.
  ASSERT_EQ(
      parseRunOptions({"fix", "--model=m1", "-c", "--allowed-tools", "Read", "the",
                       "--allowedTools=Bash(ls -l)", "--add-dir", "/a", "--add-dir=/b", "-yp",
                       "--max-steps", "7", "--output-format", "text", "bug", "--", "-not-a-flag"},
                      o, err),
      optionParse::kOK);
  EXPECT_EQ(o.model, "m1");
  EXPECT_TRUE(o.continue_session);
  EXPECT_TRUE(o.auto_approve);
  EXPECT_TRUE(o.print);
  EXPECT_EQ(o.max_steps, 7);
  // Both spellings of the option feed one list, in command-line order. The rule with a space in it
  // stays a single entry, as splitting into rules is a separate step, done by
  // splitAllowedToolRules.
  EXPECT_EQ(o.allowed_tools, (std::vector<std::string>{"Read", "Bash(ls -l)"}));
  EXPECT_EQ(o.add_dirs, (std::vector<std::string>{"/a", "/b"}));
  // Plain words keep their order although options stand between them, and a word after "--" is
  // taken as it is, even with a leading dash.
  EXPECT_EQ(o.positional, (std::vector<std::string>{"fix", "the", "bug", "-not-a-flag"}));
  // Given explicitly, even with the default value; defaults alone are not "given".
  EXPECT_TRUE(o.Given("output-format"));
  EXPECT_TRUE(o.Given("allowed-tools"));
  // The option is absent from the command line, yet its field below still holds "ask"; only Given
  // can tell a default from a choice.
  EXPECT_FALSE(o.Given("permission-mode"));
  EXPECT_EQ(o.permission_mode, "ask");
  EXPECT_EQ(o.profile, "balanced");
  std::fclose(err);
}

// The chat's resume value: bare (at the end or before an option) opens the picker, a following
// word or an attached value is a query, an empty one means no resume.
TEST(RunFlagsTest, ChatResumeForms) {
  const std::string picker(kResumePickerSentinel);
  const struct {
    std::vector<std::string> args;
    std::string resume;
    std::string model;
  } cases[] = {
      {{"-r"}, picker, ""},
      {{"--resume"}, picker, ""},
      {{"-r", "abc"}, "abc", ""},
      {{"--resume", "abc"}, "abc", ""},
      {{"--resume=abc"}, "abc", ""},
      {{"-r=abc"}, "abc", ""},
      {{"--resume", "--model", "m1"}, picker, "m1"},
      {{"--resume", ""}, "", ""},
      {{"--resume=false"}, "false", ""},
      {{"-c", "ignored", "words"}, "", ""},
  };
  for (const auto& c : cases) {
    std::FILE* err = std::tmpfile();
    chatOptions o;
    ASSERT_EQ(parseChatOptions(c.args, o, err), optionParse::kOK) << c.args[0];
    // Several cases begin with the same word, so the message adds the number of words to tell "-r"
    // from "-r abc".
    EXPECT_EQ(o.resume, c.resume) << c.args[0] << " " << c.args.size();
    EXPECT_EQ(o.model, c.model);
    std::fclose(err);
  }
}

TEST(RunFlagsTest, ChatSwitchesListsAndRefusals) {
  std::FILE* err = std::tmpfile();
  chatOptions o;
  ASSERT_EQ(parseChatOptions({"-c", "--copy", "--yolo", "--allowedTools", "Read", "--add-dir=/a",
                              "--permission-mode", "plan", "--effort=high", "--max-steps=3"},
                             o, err),
            optionParse::kOK);
  EXPECT_TRUE(o.continue_session && o.copy && o.skip_permissions);
  EXPECT_EQ(o.allowed_tools, (std::vector<std::string>{"Read"}));
  EXPECT_EQ(o.add_dirs, (std::vector<std::string>{"/a"}));
  EXPECT_EQ(o.permission_mode, "plan");
  EXPECT_EQ(o.effort, "high");
  EXPECT_EQ(o.max_steps, 3);
  // A second record, since the first already has skip_permissions set by "--yolo"; here the long
  // spelling alone must set it.
  chatOptions skip;
  ASSERT_EQ(parseChatOptions({"--dangerously-skip-permissions"}, skip, err), optionParse::kOK);
  EXPECT_TRUE(skip.skip_permissions);
  std::fclose(err);

  // The type is spelled out because nested braces give a range-for nothing to deduce from. The
  // temporary vector lives until the loop ends, so the references bound to its pairs stay valid.
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, optionParse>>{
           {{"--bogus"}, optionParse::kError},
           {{"-p"}, optionParse::kError},  // a run option, not the chat's
           {{"--help"}, optionParse::kHelp}}) {
    std::FILE* e = std::tmpfile();
    chatOptions x;
    EXPECT_EQ(parseChatOptions(args, x, e), want) << args[0];
    std::string text = testsupport::StreamText(e);
    if (want == optionParse::kError) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // the refusal must begin with the program's name.
      EXPECT_EQ(text.rfind("kestovan: ", 0), 0u) << text;
    }
    if (want == optionParse::kHelp) {
      EXPECT_NE(text.find("-r, --resume"), std::string::npos) << text;
      EXPECT_NE(text.find("--dangerously-skip-permissions"), std::string::npos);
    }
    std::fclose(e);
  }
}

TEST(RunFlagsTest, HelpListsEveryOptionOnErr) {
  std::FILE* err = std::tmpfile();
  runOptions o;
  ASSERT_EQ(parseRunOptions({"--help"}, o, err), optionParse::kHelp);
  std::string text = testsupport::StreamText(err);
  // Names are looked up as substrings, so the order and layout of the help may change without
  // breaking the test, but the short and long form must stay joined as written here.
  for (const char* name : {"--model", "--events-jsonl", "--allowedTools", "-c, --continue",
                           "-y, --auto", "-p, --print", "--permission-mode"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
  std::fclose(err);
}

TEST(RunFlagsTest, PermissionModes) {
  // Outer spaces, letter case and the hyphen do not matter. The result is not a mode of its own:
  // it is "ask" plus a list of editing tools that are allowed.
  auto edits = parsePermissionMode("  Accept-Edits ");
  ASSERT_TRUE(edits);
  EXPECT_EQ(edits->mode, "ask");
  EXPECT_EQ(edits->allow,
            (std::vector<std::string>{"write_file", "edit_file", "multi_edit", "move_file",
                                      "notebook_edit", "delete_range", "delete_symbol"}));
  // An empty value means "ask", and "plan" is "ask" with the plan flag raised.
  const std::pair<const char*, permissionMode> cases[] = {
      {"", {.mode = "ask"}},
      {"manual", {.mode = "ask"}},
      {"AUTO", {.mode = "auto"}},
      {"plan", {.mode = "ask", .plan = true}},
      {"bypassPermissions", {.mode = "yolo"}},
      {"dont-ask", {.mode = "dontAsk"}},
  };
  for (const auto& [in, want] : cases) {
    auto got = parsePermissionMode(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  auto bad = parsePermissionMode("Sometimes");
  ASSERT_FALSE(bad);
  // The message quotes the word with its capital, as typed, not in the normalised form.
  EXPECT_EQ(bad.error().Message(),
            "unknown permission mode \"Sometimes\" (want manual, ask, auto, acceptEdits, "
            "dontAsk, plan, or bypassPermissions)");
}

// "balanced" and an empty value both come back as "full", so the returned name is not always the
// accepted word.
TEST(RunFlagsTest, RuntimeProfiles) {
  EXPECT_EQ(*parseRuntimeProfile("BALANCED"), "full");
  EXPECT_EQ(*parseRuntimeProfile(""), "full");
  EXPECT_EQ(*parseRuntimeProfile(" economy "), "economy");
  EXPECT_EQ(*parseRuntimeProfile("delivery"), "delivery");
  auto bad = parseRuntimeProfile("turbo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "unknown runtime profile \"turbo\" (want economy, balanced, or delivery)");
}

TEST(RunFlagsTest, AllowedToolRules) {
  // Commas and spaces split rules only outside parentheses, so "Bash(git commit -m x)" and
  // "Edit(a,b)" survive whole. "Read" occurs three times and is kept once, at its first place. The
  // wide space U+3000 is trimmed like an ordinary one.
  auto a = splitAllowedToolRules(
      {"Read,Write Read", "Bash(git commit -m x), Read", "\u3000Edit(a,b)\u3000"});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<std::string>{"Read", "Write", "Bash(git commit -m x)", "Edit(a,b)"}));
  auto unclosed = splitAllowedToolRules({"Bash(ls"});
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().Message(), "invalid --allowed-tools value \"Bash(ls\": unclosed '('");
  auto unexpected = splitAllowedToolRules({"Bash)"});
  ASSERT_FALSE(unexpected);
  EXPECT_EQ(unexpected.error().Message(),
            "invalid --allowed-tools value \"Bash)\": unexpected ')'");
}

TEST(RunFlagsTest, OptionalResumeValue) {
  using V = std::vector<std::string>;
  // The value is glued to its option with "=", and only the next word is taken: "x" stays
  // separate.
  EXPECT_EQ(normalizeOptionalResumeArg({"--resume", "abc", "x"}), (V{"--resume=abc", "x"}));
  // An empty word is glued on too, leaving "-r=", which keeps "no resume" distinct from a bare
  // "-r".
  EXPECT_EQ(normalizeOptionalResumeArg({"-r", ""}), (V{"-r="}));
  EXPECT_EQ(normalizeOptionalResumeArg({"--resume", "--model", "m"}),
            (V{"--resume", "--model", "m"}));
  EXPECT_EQ(normalizeOptionalResumeArg({"x", "-r"}), (V{"x", "-r"}));
}

}  // namespace
}  // namespace kestovan::cli
