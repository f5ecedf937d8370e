// The subagent shell wrappers: what they show the model, which calls they refuse, and that every
// other call reaches the wrapped shell with its arguments unchanged.
#include "agent/subagentshell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "sandbox/shell.h"
#include "tool/builtin/workspace.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A shell fake that records the arguments it ran with.
std::shared_ptr<tool::testing::FakeTool> subshellRecorder(std::vector<std::string>* ran,
                                                          bool read_only = false,
                                                          std::string description = "") {
  auto t = std::make_shared<tool::testing::FakeTool>("bash", read_only, R"({"type":"object"})",
                                                     std::move(description));
  // The lambda keeps the raw pointer, so the caller's vector must outlive every run of the fake.
  t->OnRun([ran](const base::Context&, std::string_view args) -> base::Result<std::string> {
    // Stores a string copy, because the view need not stay valid after the call.
    ran->emplace_back(args);
    return std::string("ran");
  });
  return t;
}

// Runs a table of argument texts through one wrapper and checks both the outcome and whether the
// wrapped shell was reached.
TEST(SubagentShellTest, ForegroundOnlyRefusesWorkThatOutlivesTheCall) {
  struct Case {
    const char* args;
    std::string want_error;  // empty: runs
  };
  // Absent, false and null flags all count as off. The mixed-case key is refused like the exact
  // one, so key lookup must ignore case. The last three rows fail while decoding: a wrong type,
  // truncated JSON and an array in place of an object.
  const Case cases[] = {
      {R"({"command":"make"})", ""},
      {R"({"command":"make","run_in_background":false})", ""},
      {R"({"command":"make","preserve_background_processes":false,"timeout":5})", ""},
      {R"({"command":"make","run_in_background":null})", ""},
      {R"({"command":"make","run_in_background":true})", std::string(kSubagentBackgroundBashErr)},
      {R"({"command":"make","preserve_background_processes":true})",
       std::string(kSubagentBackgroundBashErr)},
      {R"({"command":"make","Run_In_Background":true})", std::string(kSubagentBackgroundBashErr)},
      {R"({"command":"make","run_in_background":"yes"})", "invalid args: "},
      {"{", "invalid args: "},
      {"[]", "invalid args: "},
  };
  std::vector<std::string> ran;
  foregroundOnlyBash shell(subshellRecorder(&ran));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // All rows share one recorder; without the reset, an earlier row's arguments would break the
    // checks on ran below.
    ran.clear();
    auto got = shell.Execute(base::Background(), c.args);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // Compares the full text, so re-serialising the arguments or dropping "timeout" on the way
      // would fail here.
      EXPECT_THAT(ran, ElementsAre(c.args));
    } else {
      ASSERT_FALSE(got);
      // A prefix match lets the decoding rows leave out the parser's own detail after "invalid
      // args: ", while the refusal rows give the full message.
      EXPECT_THAT(got.error().Message(), StartsWith(c.want_error));
      EXPECT_THAT(ran, IsEmpty());
    }
  }
}

// Uses the real permission classifier with a fake shell, so the destructive commands in the table
// are never executed.
TEST(SubagentShellTest, ReadOnlyRunsOnlyClassifiedReads) {
  struct Case {
    const char* args;
    bool runs;
  };
  // The refused rows cover a writing command, a redirection, a chained command, both background
  // flags on an otherwise allowed "ls", and malformed JSON, which gets the blocked text here where
  // the foreground wrapper returns an error.
  const Case cases[] = {
      {R"({"command":"ls -la"})", true},
      {R"({"command":"git status"})", true},
      {R"({"command":"rm -rf build"})", false},
      {R"({"command":"echo x > out.txt"})", false},
      {R"({"command":"ls && rm a"})", false},
      {R"({"command":"ls","run_in_background":true})", false},
      {R"({"command":"ls","preserve_background_processes":true})", false},
      {"{", false},
  };
  std::vector<std::string> ran;
  readOnlyBash shell(subshellRecorder(&ran));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ran.clear();
    auto got = shell.Execute(base::Background(), c.args);
    ASSERT_TRUE(got) << got.error().Message();  // a refusal is a result the model reads
    if (c.runs) {
      EXPECT_EQ(*got, "ran");
      EXPECT_THAT(ran, ElementsAre(c.args));
    } else {
      EXPECT_EQ(*got, kReadOnlyBashBlocked);
      // The blocked text alone would not prove that the command stayed unrun, so the recorder is
      // checked as well.
      EXPECT_THAT(ran, IsEmpty());
    }
  }
}

TEST(SubagentShellTest, WhatTheModelSees) {
  std::vector<std::string> ran;
  // The surrounding whitespace exercises the trimming, and the repeated phrase shows that only its
  // first occurrence is rewritten.
  auto inner = subshellRecorder(&ran, false,
                                "  Execute a command in the shell with a time limit. Execute a "
                                "command in the shell again.\n");
  foregroundOnlyBash fg(inner);
  readOnlyBash ro(inner);
  EXPECT_EQ(fg.Name(), "bash");
  EXPECT_EQ(ro.Name(), "bash");
  EXPECT_EQ(fg.Description(),
            "Execute a foreground command in the shell with a time limit. Execute a command in "
            "the shell again. Background execution is unavailable inside subagents.");
  EXPECT_EQ(ro.Description(),
            "Execute a foreground read-only command in the shell with a time limit. Execute a "
            "command in the shell again. Only permission-classified read-only commands are "
            "allowed; shell operators, background execution, process preservation, and "
            "write-capable arguments are blocked.");
  EXPECT_FALSE(fg.ReadOnly());  // the wrapped shell's answer
  EXPECT_TRUE(ro.ReadOnly());   // whatever the wrapped shell says
  // With a read-only fake the answer flips to true, which shows that the value is forwarded and
  // not a constant.
  EXPECT_TRUE(foregroundOnlyBash(subshellRecorder(&ran, true)).ReadOnly());

  // A single space trims to nothing, so the default text is used, and it still gets the foreground
  // lead and suffix.
  foregroundOnlyBash blank(subshellRecorder(&ran, false, " "));
  // FakeTool replaces an empty description; a blank one stays and falls back to the default.
  EXPECT_EQ(blank.Description(),
            "Execute a foreground command in the shell and return combined stdout/stderr. "
            "Background execution is unavailable inside subagents.");

  const struct {
    std::string schema;
    const char* description;
  } schemas[] = {
      {fg.Schema(), "Shell command to execute in the foreground"},
      {ro.Schema(),
       "Read-only shell command to execute in the foreground. Must match the permission-layer "
       "read-only command policy."},
  };
  for (const auto& s : schemas) {
    const auto j = nlohmann::json::parse(s.schema);
    EXPECT_EQ(j.at("type"), "object");
    // Exactly one property: the background flags are not offered to the model, even though Execute
    // still handles them when they are sent.
    EXPECT_EQ(j.at("properties").size(), 1u);
    EXPECT_EQ(j.at("properties").at("command").at("type"), "string");
    EXPECT_EQ(j.at("properties").at("command").at("description"), s.description);
    EXPECT_EQ(j.at("required"), nlohmann::json::array({"command"}));
  }

  // unwrapSubagentBash takes a ToolPtr, so these wrappers are made as shared objects, unlike the
  // local fg and ro above.
  auto fg_ptr = std::make_shared<foregroundOnlyBash>(inner);
  auto ro_ptr = std::make_shared<readOnlyBash>(inner);
  // Pointer equality: unwrapping must return the very tool that was wrapped, not an equivalent
  // one.
  EXPECT_EQ(unwrapSubagentBash(fg_ptr), inner);
  EXPECT_EQ(unwrapSubagentBash(ro_ptr), inner);
  // A plain shell yields null and not itself, so a caller can tell a wrapped tool from an
  // unwrapped one.
  EXPECT_EQ(unwrapSubagentBash(inner), nullptr);
  EXPECT_EQ(unwrapSubagentBash(nullptr), nullptr);
}

// Runs real commands through both wrappers around one shared shell, with the sandbox mode set to
// "off", to check that output and failures come back unaltered.
TEST(SubagentShellTest, RealShellBehindTheWrappers) {
  sandbox::Spec spec;
  spec.Mode = "off";
  tool::ToolPtr sh = tool::builtin::ConfineBash(tool::builtin::SessionDataDuved(), spec);
  foregroundOnlyBash fg(sh);
  readOnlyBash ro(sh);
  // Writes one line to each stream; the expected "fg\nerr\n" shows stderr merged with stdout in
  // the order written.
  auto echoed = fg.Execute(base::Background(), R"({"command":"echo fg; echo err >&2"})");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(*echoed, "fg\nerr\n");
  // A plain echo counts as read-only, whereas the echo redirected into a file in the table above
  // is blocked.
  auto listed = ro.Execute(base::Background(), R"({"command":"echo ro"})");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, "ro\n");
  // The command is accepted and does run; its non-zero exit status is what turns the result into
  // an error.
  auto failed = fg.Execute(base::Background(), R"({"command":"exit 3"})");
  ASSERT_FALSE(failed);  // the wrapped shell's error passes through
  EXPECT_THAT(failed.error().Message(), StartsWith("command exited: exit status 3"));
}

}  // namespace
}  // namespace kestovan::agent
