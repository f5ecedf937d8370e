// The canonical todo list: its rebuild from a transcript, the host advance after a sign-off with
// its receipt and synthetic call, and a turn that writes and signs off a plan.
#include "agent/todostate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_testing.h"
#include "agent/seams.h"
#include "evidence/ledger.h"
#include "tool/builtin/complete_step.h"
#include "tool/builtin/todo_write.h"

namespace kestovan::agent {
namespace {

using testvendor::ChatText;
using testvendor::ChatToolCall;
using testvendor::ChatToolCalls;
using Msgs = std::vector<provider::Message>;
using Statuses = std::vector<std::string>;

// The first two entries both contain "the parser", which makes that text an ambiguous step; "1"
// and a full entry text are not.
constexpr const char* kTodoABC =
    R"({"todos":[{"content":"Inspect the parser","status":"in_progress"},)"
    R"({"content":"Patch the parser","status":"pending"},{"content":"Ship","status":"pending"}]})";

// The step goes into the JSON without escaping, so it must hold no quotes or backslashes.
std::string todoStepArgs(std::string_view step) {
  return std::string(R"({"step":")") + std::string(step) +
         R"(","result":"done","evidence":[{"kind":"manual","summary":"looked"}]})";
}

provider::Message todoCallsMsg(std::vector<provider::ToolCall> calls) {
  return provider::Message{.Role = "assistant", .ToolCalls = std::move(calls)};
}
provider::ToolCall todoCall(std::string id, std::string name, std::string args) {
  return provider::ToolCall{
      .ID = std::move(id), .Name = std::move(name), .Arguments = std::move(args)};
}
provider::Message todoResultMsg(std::string id, std::string content) {
  return provider::Message{
      .Role = "tool", .Content = std::move(content), .ToolCallID = std::move(id)};
}

// Compares lists by status alone, in order, which is enough to see how far a plan has advanced.
Statuses todoStatuses(const std::vector<evidence::TodoItem>& todos) {
  Statuses out;
  for (const auto& t : todos) out.push_back(t.Status);
  return out;
}

std::vector<evidence::TodoItem> todoItems(
    std::initializer_list<std::pair<const char*, const char*>> l) {
  std::vector<evidence::TodoItem> out;
  for (auto [content, status] : l) out.push_back({.Content = content, .Status = status});
  return out;
}

TEST(TodoStateTest, ToolResultFailed) {
  // The second entry has leading blanks, which are trimmed before the prefix is compared.
  for (const char* failed : {"error: x", "  Error: y", "[error] z", "blocked: [loop guard] w"}) {
    EXPECT_TRUE(toolResultFailed(failed)) << failed;
  }
  // These pass because the check is case-sensitive and looks at the start only. An empty result
  // counts as success too.
  for (const char* ok : {"ERROR: shouting", "it errored", "", "Blocked: capital"}) {
    EXPECT_FALSE(toolResultFailed(ok)) << ok;
  }
}

TEST(TodoStateTest, RebuildFromTranscript) {
  // Names the step by position, so it fits the first entry of whichever list is in force.
  const std::string step1 = todoStepArgs("1");
  struct Case {
    std::string name;
    Msgs msgs;
    Statuses want;
  };
  // In the expected statuses, "completed, in_progress, pending" means step 1 was applied to the
  // three-entry plan, and "in_progress, pending, pending" that the plan is as written. In the
  // ambiguous case s1 did succeed but its text fits two entries, and s2 has no result at all. In
  // the last case the entries come without a status, and the first becomes the current one.
  const Case cases[] = {
      {"no todo_write: empty even after a sign-off",
       {todoCallsMsg({todoCall("s1", "complete_step", step1)}),
        todoResultMsg("s1", "Step signed off")},
       {}},
      {"a sign-off after the write advances it",
       {todoCallsMsg({todoCall("w1", "todo_write", kTodoABC)}), todoResultMsg("w1", "3 todos"),
        todoCallsMsg({todoCall("s1", "complete_step", step1)}),
        todoResultMsg("s1", "Step signed off")},
       {"completed", "in_progress", "pending"}},
      {"a blocked later write and a failed sign-off are ignored",
       {todoCallsMsg({todoCall("w1", "todo_write", kTodoABC)}), todoResultMsg("w1", "3 todos"),
        todoCallsMsg({todoCall("s1", "complete_step", step1)}),
        todoResultMsg("s1", "Error: no proof"),
        todoCallsMsg({todoCall("w2", "todo_write", R"({"todos":[{"content":"Other"}]})")}),
        todoResultMsg("w2", "blocked: dropped the current item")},
       {"in_progress", "pending", "pending"}},
      {"a sign-off before the write in the same message applies",
       {todoCallsMsg(
            {todoCall("s1", "complete_step", step1), todoCall("w1", "todo_write", kTodoABC)}),
        todoResultMsg("s1", "Step signed off"), todoResultMsg("w1", "3 todos")},
       {"completed", "in_progress", "pending"}},
      {"a sign-off before the winning write's message does not",
       {todoCallsMsg({todoCall("w0", "todo_write", kTodoABC)}), todoResultMsg("w0", "3 todos"),
        todoCallsMsg({todoCall("s1", "complete_step", step1)}),
        todoResultMsg("s1", "Step signed off"),
        todoCallsMsg({todoCall("w1", "todo_write", kTodoABC)}), todoResultMsg("w1", "3 todos")},
       {"in_progress", "pending", "pending"}},
      {"an ambiguous step and an unanswered call change nothing",
       {todoCallsMsg({todoCall("w1", "todo_write", kTodoABC)}), todoResultMsg("w1", "3 todos"),
        todoCallsMsg({todoCall("s1", "complete_step", todoStepArgs("the parser")),
                      todoCall("s2", "complete_step", step1)}),
        todoResultMsg("s1", "Step signed off")},
       {"in_progress", "pending", "pending"}},
      {"the written list is put in serial form",
       {todoCallsMsg(
            {todoCall("w1", "todo_write", R"({"todos":[{"content":"A"},{"content":"B"}]})")}),
        todoResultMsg("w1", "2 todos")},
       {"in_progress", "pending"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(todoStatuses(rebuildTodoList(c.msgs)), c.want) << c.name;
  }
}

TEST(TodoStateTest, ProgressAndActiveEntry) {
  // An empty list has nothing done and nothing unfinished, so it must not look like open work.
  EXPECT_EQ(todoListProgress({}), std::make_pair(int64_t{0}, false));
  EXPECT_FALSE(todoListHasIncomplete({}));
  EXPECT_FALSE(incompleteTodoList({}).second);
  // The blanks around the second status check that it is trimmed before it is compared.
  const auto done = todoItems({{"a", "completed"}, {"b", " completed "}});
  EXPECT_EQ(todoListProgress(done), std::make_pair(int64_t{2}, false));
  // An empty status counts as unfinished but not as active.
  const auto mixed = todoItems({{"a", "completed"}, {"b", " in_progress "}, {"c", ""}});
  EXPECT_EQ(todoListProgress(mixed), std::make_pair(int64_t{1}, true));
  EXPECT_TRUE(todoListHasActive(mixed));
  EXPECT_FALSE(todoListHasActive(done));
  auto [open, found] = incompleteTodoList(mixed);
  ASSERT_TRUE(found);
  // Must hold before the indexing below. The two open entries are the second and third, and their
  // positions count from 1.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].Index, 2);
  EXPECT_EQ(open[1].Index, 3);
  EXPECT_EQ(todoWriteArgs({}), R"({"todos":null})");
}

class TodoAgentTest : public AgentFixture {
 protected:
  // The ids of the synthetic todo_write dispatches, and whether each has its result.
  Statuses hostAdvanceIDs() const {
    Statuses ids;
    for (const auto& e : sink->Of(event::Kind::ToolDispatch)) {
      if (e.Tool.Name == "todo_write" && e.Tool.ID.starts_with("host-advance-")) {
        EXPECT_TRUE(e.Tool.ReadOnly);
        ids.push_back(e.Tool.ID);
      }
    }
    size_t results = 0;
    for (const auto& e : sink->Of(event::Kind::ToolResult)) {
      if (e.Tool.ID.starts_with("host-advance-")) {
        EXPECT_EQ(e.Tool.Output, kTodoAdvancedOutput);
        results++;
      }
    }
    // Compares counts: a dispatch left without its result, or a result too many, fails whichever
    // test asked for the ids.
    EXPECT_EQ(results, ids.size());
    return ids;
  }
};

TEST_F(TodoAgentTest, SeedReplaceAndAdvance) {
  auto a = MakeAgent();
  // The statuses are left blank on purpose. Storing the list makes the first entry the current one
  // and the others pending.
  a->ReplaceTodoState(
      todoItems({{"Inspect the parser", ""}, {"Patch the parser", ""}, {"Ship", ""}}));
  a->SeedTodoState({});  // an empty seed leaves the list alone
  EXPECT_EQ(todoStatuses(a->CanonicalTodoState()), (Statuses{"in_progress", "pending", "pending"}));
  // The latest list in the ledger must be the normalized one, not the blank input above.
  EXPECT_EQ(a->Evidence()->LatestTodos().first, a->CanonicalTodoState());

  // A separate Seams object is enough here, because the list, the lock and the call counter belong
  // to the agent passed in.
  Seams seams;
  seams.AdvanceCanonicalTodo(*a, "2");           // not the current entry: refused
  seams.AdvanceCanonicalTodo(*a, "the parser");  // ambiguous
  // A refused advance announces nothing and takes no number, which is why the first id below still
  // begins with 1.
  EXPECT_TRUE(hostAdvanceIDs().empty());

  seams.AdvanceCanonicalTodo(*a, "1");
  // Accepted because the step before it made this entry the current one. A step may be named by
  // its text as well as by its position.
  seams.AdvanceCanonicalTodo(*a, "Patch the parser");
  EXPECT_EQ(todoStatuses(a->CanonicalTodoState()),
            (Statuses{"completed", "completed", "in_progress"}));
  EXPECT_EQ(a->Evidence()->LatestTodos().first, a->CanonicalTodoState());
  // Two of the three entries are done; with the third also done there would be no value.
  EXPECT_EQ(seams.TodoProgress(*a), 2);
  EXPECT_TRUE(seams.HasActiveCanonicalTodo(*a));

  // A new session rebuilds to nothing; the counter of synthetic calls goes on.
  a->SetSession(std::make_shared<session::Session>());
  EXPECT_TRUE(a->CanonicalTodoState().empty());
  // No value and no unfinished criteria: an empty list reads as no plan, not as a plan with 0
  // done.
  EXPECT_FALSE(seams.TodoProgress(*a).has_value());
  EXPECT_FALSE(seams.HasIncompleteAcceptanceCriteria(*a));
  a->SeedTodoState(todoItems({{"Again", "in_progress"}}));
  seams.AdvanceCanonicalTodo(*a, "Again");
  // Counter first, position second: the last id is the third advance of this agent, but it
  // completes entry 1 of the new list.
  EXPECT_EQ(hostAdvanceIDs(),
            (Statuses{"host-advance-1-1", "host-advance-2-2", "host-advance-3-1"}));

  // Unlike an empty seed, an empty replacement clears the list and leaves a receipt, so the ledger
  // does not go on reporting the old plan.
  a->ReplaceTodoState({});
  EXPECT_TRUE(a->CanonicalTodoState().empty());
  const evidence::ReceiptList receipts = a->Evidence()->Snapshot();
  // Calling back() on an empty list would be undefined, so the test stops here if nothing was
  // recorded.
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts.back()->ToolName, "todo_write");
  EXPECT_TRUE(receipts.back()->Success);
  EXPECT_EQ(receipts.back()->Args, R"({"todos":null})");
}

// Readiness is not under test here: the answer after the first sign-off passes although two
// steps remain.
class todoAnyAnswerSeams final : public Seams {
 public:
  // A default verdict lets the final answer through; without this override the two open steps
  // could decide the outcome of the turn.
  ReadinessVerdict FinalReadiness(Agent&, std::string_view, bool) override { return {}; }
};

TEST_F(TodoAgentTest, TurnWritesAndSignsOffThePlan) {
  tools->Add(std::make_shared<tool::builtin::todoWrite>());
  tools->Add(std::make_shared<tool::builtin::completeStep>());
  // The replies are used up in order, one per model request: write the plan, sign off step 1, then
  // answer in plain text, which ends the turn.
  Enqueue(ChatToolCalls({ChatToolCall{"w1", "todo_write", kTodoABC}}));
  Enqueue(ChatToolCalls({ChatToolCall{"s1", "complete_step", todoStepArgs("1")}}));
  Enqueue(ChatText("inspected"));
  auto a = MakeAgent();
  // Has to be set before Run, since the readiness check happens inside the turn.
  a->SetSeams(std::make_shared<todoAnyAnswerSeams>());
  // Run returns an error value, so false means the turn succeeded.
  ASSERT_FALSE(a->Run(base::Background(), "inspect and patch the parser"));

  const Statuses want{"completed", "in_progress", "pending"};
  EXPECT_EQ(todoStatuses(a->CanonicalTodoState()), want);
  EXPECT_EQ(hostAdvanceIDs(), Statuses{"host-advance-1-1"});
  for (const auto& e : sink->Of(event::Kind::ToolDispatch)) {
    if (e.Tool.ID == "host-advance-1-1") {
      // The announced arguments must equal the stored list, so a listener that follows the events
      // sees the same plan as the agent. The check above makes sure that this dispatch exists.
      EXPECT_EQ(e.Tool.Args, todoWriteArgs(a->CanonicalTodoState()));
    }
  }

  // Another agent given the saved conversation arrives at the same list.
  auto b = MakeAgent();
  // Binding the session rebuilds the list from the saved messages: the write "w1" with the
  // sign-off "s1" applied to it, with no access to the first agent's state.
  b->SetSession(sess);
  EXPECT_EQ(b->CanonicalTodoState(), a->CanonicalTodoState());
}

}  // namespace
}  // namespace kestovan::agent
