// The repeat-failure guard: failure classes, path containment and write intents (tables), the
// records kept across calls and turns, and whole turns with real tools on a temporary workspace:
// an edit whose anchor is gone, and a write-like shell command failing the same way.
#include "agent/repeatfail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/agent_testing.h"
#include "agent/context.h"
#include "base/json.h"
#include "testsupport/temp_dir.h"
#include "tool/builtin/workspace.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testvendor::ChatText;
using testvendor::ChatToolCalls;

TEST(RepeatFailureTest, ErrorClasses) {
  // The varying parts of the message, here the path and the nearest line, fall away, so failures
  // with different details still share one class.
  EXPECT_EQ(repeatFailureErrorClass("edit_file", "old_string not found in a.go (nearest line 2)"),
            kOldStringNotFound);
  // The "edit 2: " prefix that names the failing part does not hide the anchor class.
  EXPECT_EQ(repeatFailureErrorClass("multi_edit", "edit 2: old_string is not unique in a.go"),
            kOldStringNotUnique);
  // Only the edit tools have anchor classes; otherwise the first line is the class.
  EXPECT_EQ(repeatFailureErrorClass("write_file", "old_string not found\ndetail"),
            "old_string not found");
  // Only the text up to the first newline counts: "exit status 1\nstderr" becomes "exit status 1",
  // so differing stderr text does not split one failure into several classes.
  EXPECT_EQ(repeatFailureErrorClass("bash", "exit status 1\nstderr"), "exit status 1");
  EXPECT_EQ(repeatFailureErrorClass("bash", ""), "");
  // Both the tool and the class decide about the recheck: write_file gets none even when it is
  // handed an anchor class.
  EXPECT_TRUE(repeatFailureNeedsRecheck("multi_edit", kOldStringNotUnique));
  EXPECT_FALSE(repeatFailureNeedsRecheck("write_file", kOldStringNotFound));
}

TEST(RepeatFailureTest, PathContainment) {
  struct withinCase {
    std::string_view base, target;
    bool within;
  };
  // Containment works on path components after dot segments are resolved. "/ws/src/../src/a.go"
  // reduces to "/ws/src/a.go" and is inside, while "/wsx/a.go" shares only leading characters with
  // "/ws" and is outside. An empty path on either side is never inside.
  const withinCase cases[] = {
      {"/ws", "/ws", true},
      {"/ws", "/ws/src/a.go", true},
      {"/ws/src", "/ws/src/../src/a.go", true},
      {"/ws", "/wsx/a.go", false},
      {"/ws/src", "/ws", false},
      {"/ws", "/ws/..foo", true},  // a name beginning with dots is inside
      {"/ws", "../ws", false},     // absolute and relative cannot be related
      {"", "/ws", false},
      {"/ws", "", false},
      {"/WS", "/ws/a.go", false},  // Linux paths differ by case
      {"/ws", "/ws/A.GO", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathWithinFold(c.base, c.target), c.within) << c.base << " " << c.target;
  }
  // Overlap is symmetric and one related pair is enough: a file matches a folder above it,
  // whichever list holds which. An empty list overlaps nothing, which matters for shell records,
  // since they carry no paths.
  EXPECT_TRUE(repeatFailurePathsOverlap({"/ws/a.txt"}, {"/other", "/ws"}));
  EXPECT_TRUE(repeatFailurePathsOverlap({"/ws"}, {"/ws/a.txt"}));
  EXPECT_FALSE(repeatFailurePathsOverlap({"/ws/a.txt"}, {"/ws/A.txt"}));
  EXPECT_FALSE(repeatFailurePathsOverlap({}, {"/ws"}));

  // " a/../b.txt " is trimmed, joined to /ws and reduced to /ws/b.txt, so the second entry is a
  // duplicate and drops out. The empty entry is skipped. "/ws//B.txt" loses its double slash and
  // stays, because case makes it another file.
  EXPECT_THAT(normalizeRepeatFailurePaths({" a/../b.txt ", "/ws/b.txt", "", "/ws//B.txt"}, "/ws"),
              ElementsAre("/ws/b.txt", "/ws/B.txt"));
}

TEST(RepeatFailureTest, WriteIntents) {
  // The second argument is the tool's read-only flag; false makes it a writer, and only a writer
  // has a write intent.
  auto edit = std::make_shared<tool::testing::FakeTool>("edit_file", false);
  auto multi = std::make_shared<tool::testing::FakeTool>("multi_edit", false);
  // The call takes its name from the tool so that the two agree, and relative paths are resolved
  // against "/ws".
  const auto intent = [](const tool::ToolPtr& t, std::string_view args) {
    return repeatFailureSignature(
        t.get(), provider::ToolCall{.Name = t->Name(), .Arguments = std::string(args)}, "/ws");
  };
  const auto a = intent(edit, R"({"path":"a.go","old_string":"x","new_string":"1"})");
  ASSERT_TRUE(a);
  // The signature is the tool name, a NUL byte and compact JSON of the arguments that define the
  // intent. The NUL is appended as a char because inside a C string literal it would end the text
  // early. new_string is left out, so rewording a replacement cannot reset a count.
  EXPECT_EQ(a->sig, std::string("edit_file") + '\0' + R"({"path":"/ws/a.go","old_string":"x"})");
  EXPECT_THAT(a->paths, ElementsAre("/ws/a.go"));
  // Another replacement, or the absolute form of the path, is the same intent.
  EXPECT_EQ(intent(edit, R"({"path":"/ws/a.go","old_string":"x","new_string":"2"})")->sig, a->sig);
  // A different anchor, or a path differing only in case, is a separate intent with its own
  // signature.
  EXPECT_NE(intent(edit, R"({"path":"a.go","old_string":"y","new_string":"1"})")->sig, a->sig);
  EXPECT_NE(intent(edit, R"({"path":"A.go","old_string":"x","new_string":"1"})")->sig, a->sig);
  // A path of the wrong type and arguments that do not parse give no signature at all, rather than
  // a partial one.
  EXPECT_FALSE(intent(edit, R"({"path":7,"old_string":"x"})"));
  EXPECT_FALSE(intent(edit, "not json"));

  // The first edit says "replace_all":false and the expected signature omits it, so spelling out
  // the default equals leaving it away; true is kept because it changes what the edit matches.
  // Each new_string is dropped here too.
  const auto m = intent(multi, R"({"path":"b.go","edits":[{"old_string":"p","new_string":"q",)"
                               R"("replace_all":false},{"old_string":"r","replace_all":true}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sig, std::string("multi_edit") + '\0' +
                        R"({"path":"/ws/b.go","edits":[{"old_string":"p"},)"
                        R"({"old_string":"r","replace_all":true}]})");
  // The arguments are good and the name is an edit tool's, so the read-only flag alone explains
  // the missing signature.
  EXPECT_FALSE(intent(std::make_shared<tool::testing::FakeTool>("edit_file", true),
                      R"({"path":"a.go","old_string":"x"})"));
}

// The records through the agent's seams, without a model: classes, clearing and turn scope.
class RepeatFailureRecordTest : public AgentFixture {
 protected:
  provider::ToolCall Call(std::string name, base::Json args) {
    return {.ID = "c", .Name = std::move(name), .Arguments = base::CompactJson(args)};
  }
  Seams seams;
};

TEST_F(RepeatFailureRecordTest, CountsRestartAndClearing) {
  Options opts;
  // The root turns "dir/f.txt" into /ws/dir/f.txt; the clearing checks below depend on that
  // absolute form.
  opts.WriteWorkspaceRoot = "/ws";
  auto a = MakeAgent(opts);
  auto writer = std::make_shared<tool::testing::FakeTool>("write_file", false);
  const auto write = Call("write_file", {{"path", "dir/f.txt"}, {"content", "x"}});
  const auto fail = [&](std::string_view msg) {
    seams.RecordRepeatFailure(*a, writer, base::NewError(std::string(msg)), write);
  };

  // The count goes 1 for "permission denied", back to 1 for the first "disk full", then 2. The
  // refusal therefore says 2 times; without the restart it would say 3.
  fail("permission denied");
  fail("disk full");  // another class restarts the count
  fail("disk full");
  auto refused = seams.RepeatedFailureBlock(*a, writer, write);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "blocked: [loop guard] \"write_file\" has already failed 2 times with the same write "
            "intent and failure class. Change the write conditions or use a different approach "
            "instead of retrying the same call, or explain the blocker in your final answer.");
  // A refusal leaves the record as it was.
  EXPECT_TRUE(seams.RepeatedFailureBlock(*a, writer, write));

  // A write to the same name in capitals is another file; one to the parent folder clears.
  seams.ClearRepeatFailuresAfterMutation(*a, "write_file", R"({"path":"DIR/F.txt"})", false);
  EXPECT_TRUE(seams.RepeatedFailureBlock(*a, writer, write));
  // /ws/dir contains /ws/dir/f.txt, so the record goes. The mutation came from edit_file while the
  // record belongs to write_file: clearing follows the paths, not the tool.
  seams.ClearRepeatFailuresAfterMutation(*a, "edit_file", R"({"path":"/ws/dir"})", false);
  EXPECT_FALSE(seams.RepeatedFailureBlock(*a, writer, write));

  // A shell record names no paths: a write with a path keeps it, a pathless mutation clears it.
  auto bash = std::make_shared<tool::testing::FakeTool>("bash", false);
  // The redirection is what makes this command count as a write.
  const auto shell = Call("bash", {{"command", "echo x > out/f.txt"}});
  // Two equal failures are needed, since the block starts at the second.
  seams.RecordRepeatFailure(*a, bash, base::NewError("exit status 1"), shell);
  seams.RecordRepeatFailure(*a, bash, base::NewError("exit status 1"), shell);
  seams.ClearRepeatFailuresAfterMutation(*a, "write_file", R"({"path":"any.txt"})", false);
  EXPECT_TRUE(seams.RepeatedFailureBlock(*a, bash, shell));
  seams.ClearRepeatFailuresAfterMutation(*a, "bash", R"({"command":"mkdir out"})", false);
  EXPECT_FALSE(seams.RepeatedFailureBlock(*a, bash, shell));

  // Read-only tools and commands that write nothing are never counted.
  auto reader = std::make_shared<tool::testing::FakeTool>("write_file", true);
  // Three failures would be more than enough to block a writer. The earlier record for the same
  // name and arguments was cleared above, so the result here depends on the read-only flag alone.
  for (int i = 0; i < 3; ++i) seams.RecordRepeatFailure(*a, reader, base::NewError("x"), write);
  EXPECT_FALSE(seams.RepeatedFailureBlock(*a, reader, write));
}

// ---- Whole turns -------------------------------------------------------------------------------

class RepeatFailureTurnTest : public AgentFixture {
 protected:
  // The members are constructed before this body runs, so dir already exists when its path becomes
  // the tools' working folder.
  RepeatFailureTurnTest() {
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    ws.WorkDir = dir.path();
    for (auto& t : ws.Tools({"edit_file", "write_file", "bash"})) tools->Add(t);
  }
  // An absolute rel would replace the temporary folder instead of being joined to it, so pass
  // relative paths only.
  std::string Path(std::string_view rel) const {
    return (std::filesystem::path(dir.path()) / rel).string();
  }
  // There is one entry per tool result, in the order reported, and an empty string means success.
  // The turns below make one call per reply, so an index is also a call's position.
  std::vector<std::string> ResultErrs() const { return sink->ToolResults(&event::Tool::Err); }
  std::vector<std::string> ResultOutputs() const { return sink->ToolResults(&event::Tool::Output); }

  testsupport::TempDir dir{"kestovan-repeatfail-"};
};

TEST_F(RepeatFailureTurnTest, StaleAnchorEditIsRefusedUntilTheFileChanges) {
  const std::string p = Path("main.go");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // agent runs.
  std::ofstream(p) << "package main\n";
  // Only the replacement varies; path and anchor stay the same, so e1 to e4 share one signature.
  const auto edit = [&](std::string_view replacement) {
    return base::CompactJson(
        {{"path", "main.go"}, {"old_string", "func old()"}, {"new_string", replacement}});
  };
  // The replies are scripted and used in order, so the model keeps sending the edit whatever
  // result it gets back.
  Enqueue(ChatToolCalls({{"e1", "edit_file", edit("func a()")}}));
  Enqueue(ChatToolCalls({{"e2", "edit_file", edit("func b()")}}));
  Enqueue(ChatToolCalls({{"e3", "edit_file", edit("func c()")}}));
  // Another write does not forget an anchor failure; the file now holds the anchor, so the same
  // edit runs.
  const std::string rewrite =
      base::CompactJson({{"path", p}, {"content", "package main\nfunc old()\n"}});
  Enqueue(ChatToolCalls({{"w", "write_file", rewrite}}));
  Enqueue(ChatToolCalls({{"e4", "edit_file", edit("func d()")}}));
  Enqueue(ChatText("edited"));
  Options opts;
  opts.WriteWorkspaceRoot = dir.path();
  auto a = MakeAgent(opts);
  // Run returns an error value that is false when there was none, so ASSERT_FALSE means the turn
  // ended normally.
  ASSERT_FALSE(a->Run(base::Background(), "rename old"));

  const auto errs = ResultErrs();
  // The results are e1, e2, e3, w and e4: index 2 is the refusal, index 3 the rewrite and index 4
  // the edit that runs again.
  ASSERT_EQ(errs.size(), 5u);
  EXPECT_THAT(errs[0], StartsWith("old_string not found"));
  EXPECT_EQ(errs[2], "blocked by loop guard");
  // Err carries a short marker and Output the full advice. Anchor failures have their own wording,
  // different from the general text for other classes.
  EXPECT_EQ(ResultOutputs()[2],
            "blocked: [loop guard] \"edit_file\" has already failed 2 times while the same write "
            "intent remained invalid with the same failure class. Re-reading alone cannot make "
            "the same stale anchor succeed. Rebuild the edit from the current file contents with "
            "a new old_string, use multi_edit for related changes, or explain the blocker in your "
            "final answer.");
  EXPECT_EQ(errs[4], "");
  // The file itself shows that e4 really ran: "func old()" was replaced by its own "func d()", not
  // by text from an earlier attempt.
  std::ifstream in(p);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "package main\nfunc d()\n");
}

TEST_F(RepeatFailureTurnTest, AnchorFailuresOutliveATurnOnlyInTheSameDeliveryScope) {
  // The file never gains the text "gone", so the edit is stale in all three turns.
  std::ofstream(Path("a.txt")) << "x\n";
  const std::string edit =
      base::CompactJson({{"path", "a.txt"}, {"old_string", "gone"}, {"new_string", "y"}});
  const base::Context goal = WithDeliveryExecutionScope(base::Background(), "goal-1", "edit a");
  Options opts;
  opts.WriteWorkspaceRoot = dir.path();
  auto a = MakeAgent(opts);
  // Two failures in the first turn reach the limit without any refusal yet.
  Enqueue(ChatToolCalls({{"e1", "edit_file", edit}}));
  Enqueue(ChatToolCalls({{"e2", "edit_file", edit}}));
  Enqueue(ChatText("stuck"));
  ASSERT_FALSE(a->Run(goal, "edit"));
  // The next run of the same goal still refuses the stale anchor.
  Enqueue(ChatToolCalls({{"e3", "edit_file", edit}}));
  Enqueue(ChatText("still stuck"));
  ASSERT_FALSE(a->Run(goal, "continue"));
  // e3 is the only call of its turn, so nothing but the two failures kept from the previous run
  // can refuse it.
  EXPECT_EQ(ResultErrs().back(), "blocked by loop guard");
  // A turn without a delivery scope starts clean.
  Enqueue(ChatToolCalls({{"e4", "edit_file", edit}}));
  Enqueue(ChatText("still stuck"));
  // The agent and the edit are unchanged and only the scope is missing. The edit reaches the tool
  // again, so the tool's own error comes back instead of the guard's.
  ASSERT_FALSE(a->Run(base::Background(), "again"));
  EXPECT_THAT(ResultErrs().back(), StartsWith("old_string not found"));
}

TEST_F(RepeatFailureTurnTest, WriteLikeShellCommandFailingTheSameWay) {
  // The folder "missing" does not exist, so the shell cannot open the redirection target.
  const std::string write = base::CompactJson({{"command", "echo hi > missing/out.txt"}});
  const std::string mkdir = base::CompactJson({{"command", "mkdir missing"}});
  Enqueue(ChatToolCalls({{"b1", "bash", write}}));
  Enqueue(ChatToolCalls({{"b2", "bash", write}}));
  Enqueue(ChatToolCalls({{"b3", "bash", write}}));
  Enqueue(ChatToolCalls({{"m", "bash", mkdir}}));
  Enqueue(ChatToolCalls({{"b4", "bash", write}}));
  Enqueue(ChatText("written"));
  Options opts;
  opts.WriteWorkspaceRoot = dir.path();
  auto a = MakeAgent(opts);
  ASSERT_FALSE(a->Run(base::Background(), "write out.txt"));

  const auto errs = ResultErrs();
  ASSERT_EQ(errs.size(), 5u);
  // The exact shell error is left open; what the guard needs is that b1 and b2 fail alike.
  EXPECT_NE(errs[0], "");
  EXPECT_EQ(errs[1], errs[0]);
  EXPECT_EQ(errs[2], "blocked by loop guard");
  EXPECT_THAT(ResultOutputs()[2], HasSubstr("\"bash\" has already failed 2 times with the same"));
  EXPECT_EQ(errs[3], "");
  EXPECT_EQ(errs[4], "");  // the mkdir, a mutation naming no path, cleared the record
  // b4 is the same command as b1, so the file exists only if the guard let it run after the mkdir.
  EXPECT_TRUE(std::filesystem::exists(Path("missing/out.txt")));
}

}  // namespace
}  // namespace kestovan::agent
