// Preparation and execution of a call through Run: what a tool finds in its context (call
// context, ledger, one shared snapshot of the messages per round, progress), the write
// reservation against background subagents and the pre-edit callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "agent/context.h"
#include "agent/pipeline.h"
#include "agent/scheduler.h"
#include "base/json.h"
#include "evidence/ledger.h"
#include "planmode/planmode.h"
#include "testsupport/temp_dir.h"
#include "tool/builtin/workspace.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::ElementsAre;
using testvendor::ChatText;
using testvendor::ChatToolCall;
using testvendor::ChatToolCalls;

// What one call found in its context.
struct seenContext {
  std::string parent_id;
  bool has_sink = false;
  bool plan_mode = false;
  const void* messages = nullptr;
  size_t message_count = 0;
  bool has_ledger = false;
  bool has_todos = false;
};

class ExecuteTest : public AgentFixture {
 protected:
  // A read-only tool that records its context and reports progress once.
  void AddContextProbe() {
    auto t = std::make_shared<tool::testing::FakeTool>("look", true);
    t->OnRun([this](const base::Context& ctx, std::string_view) -> base::Result<std::string> {
      seenContext s;
      if (auto cc = CallContext(ctx)) {
        s.parent_id = cc->ParentID;
        s.has_sink = cc->Sink != nullptr;
      }
      s.plan_mode = planmode::Active(ctx);
      if (auto msgs = evidence::SessionMessagesFromContext(ctx)) {
        s.messages = msgs.get();
        s.message_count = msgs->size();
      }
      s.has_ledger = evidence::FromContext(ctx) != nullptr;
      s.has_todos = evidence::TodoStateFromContext(ctx).has_value();
      if (auto progress = tool::ProgressFrom(ctx)) progress("half way");
      std::lock_guard lock(mu);
      seen.push_back(s);
      return std::string("looked");
    });
    tools->Add(t);
  }

  std::mutex mu;
  std::vector<seenContext> seen;
  testsupport::TempDir dir{"kestovan-execute-"};
};

// Every call of a parallel round finds its own call id, the agent's sink and ledger, and the one
// snapshot of the messages the round shares; each reports progress under its own id.
TEST_F(ExecuteTest, CallsShareOneSnapshotOfTheRound) {
  AddContextProbe();
  Enqueue(ChatToolCalls({{"a", "look", "{}"}, {"b", "look", "{}"}, {"c", "look", "{}"}}));
  Enqueue(ChatText("done"));
  auto a = MakeAgent();
  ASSERT_FALSE(a->Run(base::Background(), "go"));

  ASSERT_EQ(seen.size(), 3u);
  std::set<std::string> ids;
  for (const auto& s : seen) {
    ids.insert(s.parent_id);
    EXPECT_TRUE(s.has_sink);
    EXPECT_TRUE(s.has_ledger);
    EXPECT_TRUE(s.has_todos);
    EXPECT_FALSE(s.plan_mode);
    EXPECT_EQ(s.messages, seen[0].messages);  // one shared list, not a copy per call
    EXPECT_EQ(s.message_count, 2u);           // the user message and the assistant's calls
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));
  std::set<std::string> progress;
  for (const auto& e : sink->Of(event::Kind::ToolProgress)) {
    EXPECT_EQ(e.Tool.Output, "half way");
    progress.insert(e.Tool.ID);
  }
  EXPECT_EQ(progress, ids);

  // In plan mode the call context says so and carries no todo state.
  seen.clear();
  a->SetPlanMode(true);
  Enqueue(ChatToolCalls({{"p", "look", "{}"}}));
  Enqueue(ChatText("done"));
  ASSERT_FALSE(a->Run(base::Background(), "go"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].plan_mode);
  EXPECT_FALSE(seen[0].has_todos);
}

// A background subagent's write claim refuses the parent's write; a free path is reserved for the
// call (the pre-edit callback sees the reservation) and released when it ends.
TEST_F(ExecuteTest, WriteReservationAndPreEditCallback) {
  tool::builtin::RegisterBuiltins();
  tool::builtin::Workspace ws;
  ws.WorkDir = dir.path();
  for (auto& t : ws.Tools({"write_file", "edit_file"})) tools->Add(t);
  const auto path = [&](std::string_view rel) {
    return (std::filesystem::path(dir.path()) / rel).string();
  };
  std::ofstream(path("free.txt")) << "old\n";

  auto scheduler = NewSubagentScheduler(0, 0);
  auto subagent_claim = NormalizeWritePaths(dir.path(), {"claimed.txt"});
  ASSERT_TRUE(subagent_claim) << subagent_claim.error().Message();
  auto subagent = scheduler->Acquire(
      base::Background(),
      AcquireRequest{
          .Writer = true, .WritePaths = *subagent_claim, .Nested = false, .Label = "sa_1"});
  ASSERT_TRUE(subagent);
  Options opts;
  opts.WriteScheduler = scheduler;
  opts.WriteWorkspaceRoot = dir.path();
  auto a = MakeAgent(opts);
  std::vector<std::string> before_edit;
  std::vector<std::vector<std::string>> claims_at_edit;
  a->SetPreEditHook([&](const diff::Change& c) {
    std::ifstream in(path("free.txt"));
    before_edit.push_back(c.Path + ": " + std::string(std::istreambuf_iterator<char>(in), {}));
    for (const WritePathSet& claim : scheduler->ActiveWriterClaims()) {
      claims_at_edit.push_back(claim.Paths);
    }
  });
  const base::Json claimed = {{"path", path("claimed.txt")}, {"content", "x"}};
  const base::Json edit = {
      {"path", path("free.txt")}, {"old_string", "old"}, {"new_string", "new"}};
  Enqueue(ChatToolCalls({{"c", "write_file", base::CompactJson(claimed)},
                         {"f", "edit_file", base::CompactJson(edit)}}));
  Enqueue(ChatText("done"));
  ASSERT_FALSE(a->Run(base::Background(), "go"));

  const auto results = sink->Of(event::Kind::ToolResult);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Tool.Output,
            "blocked: write path is claimed by a running background subagent; wait for it to "
            "finish before writing the same path");
  EXPECT_EQ(results[0].Tool.Err, "blocked: write path claimed by background subagent");
  EXPECT_FALSE(std::filesystem::exists(path("claimed.txt")));
  EXPECT_EQ(results[1].Tool.Err, "");
  // The callback saw the file before the edit, once, for the call that ran, and its reservation
  // next to the subagent's claim.
  ASSERT_EQ(before_edit.size(), 1u);
  EXPECT_THAT(before_edit[0], ::testing::EndsWith(": old\n"));
  auto free_claim = NormalizeWritePaths(dir.path(), {"free.txt"});
  ASSERT_TRUE(free_claim);
  EXPECT_THAT(claims_at_edit, ElementsAre(subagent_claim->Paths, free_claim->Paths));
  // Afterwards only the subagent's claim is left.
  EXPECT_EQ(scheduler->ActiveWriterClaims(), std::vector<WritePathSet>{*subagent_claim});
  EXPECT_EQ(scheduler->Usage().ParentReservations, 0);
  (*subagent)();
}

}  // namespace
}  // namespace kestovan::agent

namespace kestovan::agent {
namespace {

// A failed run that collected output (a shell command exiting non-zero) reaches the model as the
// error line followed by that output.
TEST_F(ExecuteTest, FailedRunKeepsItsOutput) {
  tool::builtin::RegisterBuiltins();
  tool::builtin::Workspace ws;
  ws.WorkDir = dir.path();
  for (auto& t : ws.Tools({"bash"})) tools->Add(t);
  Enqueue(ChatToolCalls(
      {{"s", "bash", base::CompactJson({{"command", "echo partial result; exit 3"}})}}));
  Enqueue(ChatText("done"));
  ASSERT_FALSE(MakeAgent()->Run(base::Background(), "go"));

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto body = reqs[1].JSON();
  ASSERT_TRUE(body);
  std::string tool_msg;
  for (const auto& m : (*body)["messages"]) {
    if (m.value("role", "") == "tool") tool_msg = m.value("content", "");
  }
  EXPECT_THAT(tool_msg, ::testing::StartsWith("error: "));
  EXPECT_THAT(tool_msg, ::testing::HasSubstr("3\npartial result"));
  EXPECT_EQ(sink->ToolResults(&event::Tool::Err).back().find("partial"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::agent
