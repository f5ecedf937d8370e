// The desktop views of a remote workbench session: its history pages, its tab meta and the
// workspace names it shows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "desktop/history_pages.h"
#include "desktop/views.h"
#include "desktop/workbench.h"
#include "remote/protocol/records_events.h"

namespace kestovan::desktop {
namespace {

namespace rp = remote::protocol;

// Name, Summary and Added are the same for every call built here, so a loop can check them at any
// index while only the ID and the read-only flag differ. Arguments keeps its default unless the
// test sets it afterwards.
rp::HistoryToolCall toolCall(std::string id, std::optional<bool> readOnly) {
  rp::HistoryToolCall c;
  c.ID = std::move(id);
  c.Name = "edit";
  c.ResolvedReadOnly = readOnly;
  c.Summary = "patched";
  c.Added = 3;
  return c;
}

// The same page is converted twice. The JSON form shows which keys are written, and the struct
// form lets the optional read-only flag be compared directly, with unset distinct from false.
TEST(WorkbenchHistoryTest, APageKeepsItsBoundsAndTurnsNullTextsIntoEmptyOnes) {
  rp::HistoryPage p;
  // SnapshotID, ActualTurns and NextCursor get real values so that their missing keys further down
  // prove the conversion drops them, rather than leaving them out because they were empty.
  p.SnapshotID = rp::SnapshotID("snap_1");
  p.StartTurn = 40;
  p.EndTurn = 60;
  p.TotalTurns = 90;
  p.ActualTurns = 20;
  p.HasOlder = true;
  p.NextCursor = rp::Cursor("turn:40");
  rp::HistoryMessage m;
  m.Role = "assistant";
  m.Content = std::nullopt;  // moved out of the message
  m.CheckpointID = rp::CheckpointID("ckpt_7");
  m.CreatedAtMs = 1700000000123;
  m.Reasoning = "thought";
  m.Level = "info";
  m.MemoryCitations = {{.ID = "m1", .Source = "MEMORY.md", .LineStart = 2, .LineEnd = 4,
                        .Note = "n", .Kind = "project"}};
  // Three calls cover the cases side by side: null arguments with an unknown flag, given arguments
  // with false, and default arguments with true.
  rp::HistoryToolCall externalised = toolCall("c0", std::nullopt);
  externalised.Arguments = std::nullopt;
  rp::HistoryToolCall withArgs = toolCall("c1", false);
  withArgs.Arguments = R"({"path":"a"})";
  m.ToolCalls = {externalised, withArgs, toolCall("c2", true)};
  m.WorkDurationMs = 900;
  p.Messages = {m};

  const base::Json page = ToJson(workbenchHistoryPage(p));
  EXPECT_EQ(page["startTurn"], 40);
  EXPECT_EQ(page["endTurn"], 60);
  EXPECT_EQ(page["totalTurns"], 90);
  EXPECT_EQ(page["hasOlder"], true);
  for (const char* dropped : {"nextCursor", "snapshotId", "actualTurns", "externalized"}) {
    EXPECT_FALSE(page.contains(dropped)) << dropped;
  }
  // This has to stop the test on a wrong size, because the next line indexes element 0 of a const
  // JSON array, which is not bounds-checked.
  ASSERT_EQ(page["messages"].size(), 1u);
  const base::Json& msg = page["messages"][0];
  // Null content has to arrive as a present, empty string. A missing key could not even be read
  // here, since operator[] on a const JSON object requires the key to exist.
  EXPECT_EQ(msg["content"], "");
  // The message carries checkpoint ckpt_7, yet neither a turn number nor the ID may reach the
  // view.
  EXPECT_FALSE(msg.contains("checkpointTurn"));
  EXPECT_FALSE(msg.contains("checkpointId"));
  EXPECT_EQ(msg["createdAt"], 1700000000123);
  EXPECT_EQ(msg["reasoning"], "thought");
  EXPECT_EQ(msg["workDurationMs"], 900);
  EXPECT_EQ(msg["memoryCitations"][0]["source"], "MEMORY.md");
  EXPECT_EQ(msg["memoryCitations"][0]["lineEnd"], 4);

  const HistoryMessage converted = workbenchHistoryPage(p).Messages[0];
  ASSERT_EQ(converted.ToolCalls.size(), 3u);
  EXPECT_EQ(converted.ToolCalls[0].Arguments, "");
  EXPECT_EQ(converted.ToolCalls[1].Arguments, R"({"path":"a"})");
  // An unknown read-only flag stays unknown; a known false stays false.
  const std::vector<std::optional<bool>> readOnly = {std::nullopt, false, true};
  // The index ties each expected flag to its call, c0 to c2, so this also checks that the order of
  // the calls survives the conversion.
  for (size_t i = 0; i < readOnly.size(); ++i) {
    EXPECT_EQ(converted.ToolCalls[i].ResolvedReadOnly, readOnly[i]) << i;
    EXPECT_EQ(converted.ToolCalls[i].Summary, "patched");
    EXPECT_EQ(converted.ToolCalls[i].Added, 3);
  }
}

// A default page must still write the messages key, as [] and not as null.
TEST(WorkbenchHistoryTest, APageWithoutMessagesHasAnEmptyList) {
  const base::Json page = ToJson(workbenchHistoryPage(rp::HistoryPage{}));
  EXPECT_EQ(page["messages"], base::Json::array());
}

rp::SessionSnapshot snapshotWith(std::string approval) {
  rp::SessionSnapshot s;
  s.Meta.ResolvedProfile.Model = "host/m2";
  s.Meta.ResolvedProfile.Effort = "high";
  s.Meta.ResolvedProfile.CollaborationMode = "plan";
  s.Meta.ResolvedProfile.TokenMode = "saver";
  s.Meta.ResolvedProfile.ToolApprovalMode = std::move(approval);
  return s;
}

TEST(WorkbenchMetaTest, TheApprovalModeGivesAutoApprovalAndBypass) {
  // The string literals decay to const char* inside std::tuple, which gives all entries the one
  // type a braced list needs. Bypass implies auto-approval but not the reverse: yolo sets both,
  // auto only the first, ask neither.
  for (auto [mode, autoApprove, bypass] :
       {std::tuple{"yolo", true, true}, std::tuple{"auto", true, false},
        std::tuple{"ask", false, false}}) {
    const Meta m = workbenchMeta("/w", snapshotWith(mode));
    EXPECT_EQ(m.AutoApproveTools, autoApprove) << mode;
    EXPECT_EQ(m.Bypass, bypass) << mode;
    EXPECT_EQ(m.ToolApprovalMode, mode);
  }
}

TEST(WorkbenchMetaTest, TheViewShowsTheProfileWorkspaceGoalAndCanonicalTodos) {
  rp::SessionSnapshot s = snapshotWith("ask");
  s.Meta.Goal = "ship it";
  s.Meta.GoalStatus = "running";
  rp::TodoItem pending{.Content = "write", .Status = "pending", .ActiveForm = "writing"};
  rp::TodoItem cancelled{.Content = "drop", .Status = "cancelled"};
  // Two repairs in one item: null content becomes an empty string and level -2 is raised to 0.
  rp::TodoItem done{.Content = std::nullopt, .Status = "completed", .Level = -2};
  rp::TodoItem nested{.Content = "sub", .Status = "in_progress", .Level = 1};
  s.Todos = {pending, cancelled, done, nested};

  // The trailing slash is deliberate. The three path fields keep it, and only the workspace name
  // is taken from the trimmed path.
  const Meta m = workbenchMeta("/home/u/proj/", s);
  EXPECT_TRUE(m.Ready);
  // workbenchMeta does not assign EventChannel, nor the startup error, branch and image fields
  // checked below, so these lines pin the defaults of Meta itself.
  EXPECT_EQ(m.EventChannel, "agent:event");
  EXPECT_EQ(m.Label, "host/m2");
  EXPECT_EQ(m.Cwd, "/home/u/proj/");
  EXPECT_EQ(m.WorkspaceRoot, "/home/u/proj/");
  EXPECT_EQ(m.WorkspacePath, "/home/u/proj/");
  EXPECT_EQ(m.WorkspaceName, "proj");
  EXPECT_EQ(m.CollaborationMode, "plan");
  EXPECT_EQ(m.TokenMode, "saver");
  EXPECT_EQ(m.Goal, "ship it");
  EXPECT_EQ(m.GoalStatus, "running");
  EXPECT_TRUE(m.StartupErr.empty());
  EXPECT_TRUE(m.GitBranch.empty());
  EXPECT_FALSE(m.ImageInputEnabled);
  EXPECT_FALSE(m.DedoZevuzere);
  // Both assertions guard what follows: the list must be present before it is dereferenced, and
  // hold three items before it is indexed.
  ASSERT_TRUE(m.CanonicalTodos);
  ASSERT_EQ(m.CanonicalTodos->size(), 3u);
  EXPECT_EQ((*m.CanonicalTodos)[0].Content, "write");
  EXPECT_EQ((*m.CanonicalTodos)[0].ActiveForm, "writing");
  EXPECT_EQ((*m.CanonicalTodos)[1].Content, "");
  EXPECT_EQ((*m.CanonicalTodos)[1].Status, "completed");
  EXPECT_EQ((*m.CanonicalTodos)[1].Level, 0);
  EXPECT_EQ((*m.CanonicalTodos)[2].Status, "in_progress");
  EXPECT_EQ((*m.CanonicalTodos)[2].Level, 1);
}

TEST(WorkbenchMetaTest, AnEmptyTodoListIsShownAsOneAndANullGoalAsNone) {
  rp::SessionSnapshot s = snapshotWith("ask");
  s.Meta.Goal = std::nullopt;
  const base::Json j = ToJson(workbenchMeta(R"(C:\work\proj\)", s));
  EXPECT_EQ(j["canonicalTodos"], base::Json::array());
  EXPECT_FALSE(j.contains("goal"));
  EXPECT_EQ(j["workspaceName"], "proj");
  // No phase, epoch or issue of a local runtime.
  EXPECT_EQ(j["runtime"], ToJson(Meta{}).at("runtime"));
}

// Backslashes become slashes, trailing slashes are removed, and the text after the last slash is
// returned. So mixed\dir/leaf turns into mixed/dir/leaf, whose last slash at index 9 leaves leaf.
// Input made only of separators is trimmed to nothing and gives an empty name.
TEST(WorkbenchBaseNameTest, Paths) {
  for (auto [path, want] : {std::tuple{R"(C:\Users\me\proj\)", "proj"},
                            std::tuple{R"(C:\Users\me\proj)", "proj"},
                            std::tuple{"/home/me/proj", "proj"},
                            std::tuple{"/home/me/proj//", "proj"},
                            std::tuple{R"(mixed\dir/leaf)", "leaf"},
                            std::tuple{"proj", "proj"},
                            std::tuple{"", ""},
                            std::tuple{"///", ""},
                            std::tuple{R"(\\)", ""}}) {
    EXPECT_EQ(workbenchBaseName(path), want) << path;
  }
}

}  // namespace
}  // namespace kestovan::desktop
