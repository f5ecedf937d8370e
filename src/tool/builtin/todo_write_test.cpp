#include "tool/builtin/todo_write.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"
#include "tool/builtin/evidence_testing.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {
namespace {

using evidence::TodoItem;

// The arguments of a todo_write call (or receipt) carrying the list.
std::string todoWriteTestArgs(const std::vector<TodoItem>& todos) {
  // Starting from an explicit array makes an empty list serialize as [] instead of null. The same
  // text serves as call arguments and as a receipt, so recorded lists have the shape a real call
  // sends.
  base::Json list = base::Json::array();
  for (const TodoItem& t : todos) list.push_back(evidence::ToJson(t));
  base::Json args = base::Json::object();
  args["todos"] = std::move(list);
  return args.dump();
}

// Passing false records a refused call, which must not become a baseline.
evidence_testing::TurnReceipt todoWriteTestRecorded(const std::vector<TodoItem>& todos,
                                                    bool success = true) {
  return {"todo_write", todoWriteTestArgs(todos), success};
}

// The defaults describe a first call: a ledger without receipts, no state and no authorization.
// Designated initializers must follow the declaration order, so moving a field here breaks the
// tables below.
struct todoWriteTestCase {
  std::string name;
  bool ledger = true;  // the context carries a ledger with these receipts
  std::vector<evidence_testing::TurnReceipt> receipts;
  // Unset and an empty vector are separate inputs, and both are covered by the completion cases.
  std::optional<std::vector<TodoItem>> state;  // the agent's canonical list
  bool replace = false;                        // plan replacement authorised
  std::string args;
  std::string want;        // the exact answer, or
  std::string want_error;  // the exact refusal
};

void runTodoWriteTestCase(const todoWriteTestCase& c) {
  // The cases of a table share the same assertion, so the trace is what names the failing row.
  SCOPED_TRACE(c.name);
  base::Context ctx =
      evidence_testing::WithTurnEvidence(base::Background(), c.ledger, c.receipts, c.state);
  // The authorization is added to the context that already carries the evidence, so the baseline
  // is still there to check against.
  if (c.replace) ctx = WithPlanReplacementAuthorization(ctx);
  todoWrite tool;
  evidence_testing::ExpectToolAnswer(tool.Execute(ctx, c.args), c.want, c.want_error);
}

// In this order the three items make a valid list with one item per status: completed at position
// 1, in_progress at 2, pending at 3. The positions quoted in expected refusals depend on it.
const TodoItem kA{"Write the parser", "completed", "Writing the parser"};
const TodoItem kB{"Test the parser", "in_progress", "Testing the parser"};
const TodoItem kC{"Document the parser", "pending", "Documenting the parser"};

// Works on a copy, so the shared constants keep their status. Content and active form stay the
// same, which lets the changed item still be matched with its earlier self.
TodoItem todoWriteTestAs(TodoItem t, std::string status) {
  t.Status = std::move(status);
  return t;
}

constexpr const char* kTodoWriteEmpty =
    "Todos updated: 0 total \u2014 0 completed, 0 in progress, 0 pending.";
// The answer for the list of kA, kB and kC as they stand.
constexpr const char* kTodoWriteOneEach =
    "Todos updated: 3 total \u2014 1 completed, 1 in progress, 1 pending.";

TEST(TodoWrite, ItemChecksAndSerialRules) {
  const todoWriteTestCase cases[] = {
      {.name = "empty list", .args = R"({"todos":[]})", .want = kTodoWriteEmpty},
      {.name = "no todos key", .ledger = false, .args = "{}", .want = kTodoWriteEmpty},
      {.name = "first list",
       .args = todoWriteTestArgs({todoWriteTestAs(kA, "in_progress"), kC, todoWriteTestAs(kB, "")}),
       .want = "Todos updated: 3 total \u2014 0 completed, 1 in progress, 2 pending."},
      {.name = "empty content",
       .args = R"({"todos":[{"content":"a","status":"in_progress"},{"content":"","status":""}]})",
       .want_error = "todo 2: content is required"},
      {.name = "white space content passes",
       .args = R"({"todos":[{"content":" ","status":"in_progress"}]})",
       .want = "Todos updated: 1 total \u2014 0 completed, 1 in progress, 0 pending."},
      {.name = "level 2",
       .args = R"({"todos":[{"content":"a","status":"pending","level":2}]})",
       .want_error = "todo 1: invalid level 2 (want 0 phase | 1 sub-step)"},
      {.name = "level -1",
       .args = R"({"todos":[{"content":"a","status":"pending","level":-1}]})",
       .want_error = "todo 1: invalid level -1 (want 0 phase | 1 sub-step)"},
      {.name = "status with a leading space",
       .args = R"({"todos":[{"content":"a","status":" pending"}]})",
       .want_error = "todo 1: invalid status \" pending\" (want pending|in_progress|completed)"},
      {.name = "item checks run in order before the serial rules",
       .args = R"({"todos":[{"content":"a","status":"in_progress"},)"
               R"({"content":"b","status":"in_progress"},{"content":"c","status":"Done"}]})",
       .want_error = "todo 3: invalid status \"Done\" (want pending|in_progress|completed)"},
      {.name = "serial rules",
       .args = R"({"todos":[{"content":"a","status":"in_progress"},)"
               R"({"content":"b","status":"in_progress"}]})",
       .want_error = "todo 2 \"b\" is a second in_progress item; serial task lists allow exactly "
                     "one current item"},
  };
  for (const auto& c : cases) runTodoWriteTestCase(c);
}

TEST(TodoWrite, BadArgumentsAreInvalidArgs) {
  todoWrite tool;
  for (const char* args : {R"({"todos":"a"})", R"({"todos":[{"level":"x"}]})", "[1]", "{"}) {
    auto got = tool.Execute(base::Background(), args);
    // An assertion that stops the test is needed here, because error() may be read only when the
    // result holds no value.
    ASSERT_FALSE(got.has_value()) << args;
    EXPECT_TRUE(got.error().Message().starts_with("invalid args: ")) << got.error().Message();
  }
}

TEST(TodoWrite, CurrentItemContinuity) {
  const std::vector<TodoItem> base = {kA, kB, kC};
  // Where kB goes back to pending or to an empty status, another item takes over in_progress, so
  // the new list still has one current item and the refusal comes from the continuity check.
  // Changed content with the same active form still matches as the same item. In the row with an
  // empty latest list the state becomes the baseline, so the refusal names its first item,
  // "Something else". The row with the refused receipt has no state either, so its baseline is
  // empty and leaving out kB is allowed.
  const todoWriteTestCase cases[] = {
      {.name = "current item dropped",
       .state = base,
       .args = todoWriteTestArgs({kA, todoWriteTestAs(kC, "in_progress")}),
       .want_error = "current todo 2 \"Test the parser\" cannot be removed or replaced while it is "
                     "in_progress; complete it with complete_step before changing the remaining "
                     "list"},
      {.name = "current item replaced by an unrelated one",
       .state = base,
       .args = todoWriteTestArgs({kA, {"Deploy docs", "in_progress", "Deploying docs"}, kC}),
       .want_error = "current todo 2 \"Test the parser\" cannot be removed or replaced while it is "
                     "in_progress; complete it with complete_step before changing the remaining "
                     "list"},
      {.name = "content changed, active form kept",
       .state = base,
       .args = todoWriteTestArgs({kA, {"Run the unit tests", "in_progress", kB.ActiveForm}, kC}),
       .want = kTodoWriteOneEach},
      {.name = "current item back to pending",
       .state = base,
       .args = todoWriteTestArgs(
           {kA, {"Fix the lexer", "in_progress", ""}, todoWriteTestAs(kB, "pending"), kC}),
       .want_error = "current todo 2 \"Test the parser\" cannot move back to pending; keep it "
                     "in_progress or complete it with complete_step"},
      {.name = "current item back to the empty status",
       .state = base,
       .args = todoWriteTestArgs(
           {kA, {"Fix the lexer", "in_progress", ""}, todoWriteTestAs(kB, ""), kC}),
       .want_error = "current todo 2 \"Test the parser\" cannot move back to pending; keep it "
                     "in_progress or complete it with complete_step"},
      {.name = "pending items appended after the current one",
       .state = base,
       .args = todoWriteTestArgs({kA, kB, kC, {"Release", "pending", ""}}),
       .want = "Todos updated: 4 total \u2014 1 completed, 1 in progress, 2 pending."},
      {.name = "plan replacement may replace the current item",
       .state = base,
       .replace = true,
       .args = todoWriteTestArgs({kA, {"Deploy docs", "in_progress", ""}}),
       .want = "Todos updated: 2 total \u2014 1 completed, 1 in progress, 0 pending."},
      {.name = "the ledger's latest list is the baseline, not the older state",
       .receipts = {todoWriteTestRecorded({kA, kB, kC})},
       .state = std::vector<TodoItem>{{"Something else", "in_progress", ""}},
       .args = todoWriteTestArgs(base),
       .want = kTodoWriteOneEach},
      {.name = "an empty latest list falls back to the state",
       .receipts = {todoWriteTestRecorded({kA, kB, kC}), todoWriteTestRecorded({})},
       .state = std::vector<TodoItem>{{"Something else", "in_progress", ""}},
       .args = todoWriteTestArgs({kB}),
       .want_error = "current todo 1 \"Something else\" cannot be removed or replaced while it is "
                     "in_progress; complete it with complete_step before changing the remaining "
                     "list"},
      {.name = "a refused todo_write is no baseline",
       .receipts = {todoWriteTestRecorded({kB}, false)},
       .args = todoWriteTestArgs({todoWriteTestAs(kA, "in_progress"), kC}),
       .want = "Todos updated: 2 total \u2014 0 completed, 1 in progress, 1 pending."},
  };
  for (const auto& c : cases) runTodoWriteTestCase(c);
}

// Covers both halves of the position check: completed items in the new list that the baseline does
// not have at that place, and completed items of the baseline that the new list lost.
TEST(TodoWrite, CompletedPositions) {
  const std::vector<TodoItem> base = {kA, kB, kC};
  // kB as finished, for baselines with two completed items in front.
  const TodoItem done_b = todoWriteTestAs(kB, "completed");
  // An inserted "Fix the lexer" has no match in the baseline. The repeated kB sits at position 3
  // but matches position 2. Sending kB and kC alone has no completed item for the loop to look at,
  // so the second half refuses it while the plan is active. When kA and kB are both completed,
  // nothing is incomplete and an unrelated list is accepted. With authorization, dropping kB
  // passes the continuity check, yet the inserted completed item is still refused.
  const todoWriteTestCase cases[] = {
      {.name = "completed item inserted before the current one",
       .state = base,
       .args = todoWriteTestArgs({kA, {"Fix the lexer", "completed", ""}, kB, kC}),
       .want_error = "completed todo 2 \"Fix the lexer\" cannot be inserted, duplicated, or "
                     "reordered; preserve the completed prefix and sign off the current item "
                     "with complete_step"},
      {.name = "completed item duplicated",
       .state = std::vector<TodoItem>{kA, done_b, kC},
       .args = todoWriteTestArgs({kA, done_b, done_b, todoWriteTestAs(kC, "in_progress")}),
       .want_error = "completed todo 3 \"Test the parser\" cannot be inserted, duplicated, or "
                     "reordered; preserve the completed prefix and sign off the current item "
                     "with complete_step"},
      {.name = "plan replacement does not lift the position check",
       .state = base,
       .replace = true,
       .args = todoWriteTestArgs(
           {kA, {"Fix the lexer", "completed", ""}, todoWriteTestAs(kC, "in_progress")}),
       .want_error = "completed todo 2 \"Fix the lexer\" cannot be inserted, duplicated, or "
                     "reordered; preserve the completed prefix and sign off the current item "
                     "with complete_step"},
      {.name = "completed history erased while the plan is active",
       .state = base,
       .args = todoWriteTestArgs({kB, kC}),
       .want_error = "completed task history cannot be removed, changed, or reordered while the "
                     "plan is active; preserve every completed item at its original position"},
      {.name = "a finished plan may start afresh",
       .state = std::vector<TodoItem>{kA, done_b},
       .args = todoWriteTestArgs({{"Ship it", "in_progress", ""}, {"Announce", "pending", ""}}),
       .want = "Todos updated: 2 total \u2014 0 completed, 1 in progress, 1 pending."},
  };
  for (const auto& c : cases) runTodoWriteTestCase(c);
}

TEST(TodoWrite, CompletionTransitions) {
  const std::vector<TodoItem> base = {kA, kB, kC};
  const std::vector<TodoItem> advanced = {kA, todoWriteTestAs(kB, "completed"),
                                          todoWriteTestAs(kC, "in_progress")};
  // step_index 2 is the one-based position of kB in base, so this sign-off matches the completion
  // in advanced. It also carries an evidence entry, which matters in the rows where the sign-off
  // itself failed.
  const std::string sign_off_b =
      R"({"step_index":2,"result":"tests pass","evidence":[{"kind":"manual","summary":"ok"}]})";
  const todoWriteTestCase cases[] = {
      {.name = "initial list cannot start completed",
       .args = todoWriteTestArgs(base),
       .want_error = "initial todo 1 \"Write the parser\" cannot start completed; establish the "
                     "task list before doing the work, then sign off the current item with "
                     "complete_step"},
      {.name = "an empty state counts as none",
       .state = std::vector<TodoItem>{},
       .args = todoWriteTestArgs(base),
       .want_error = "initial todo 1 \"Write the parser\" cannot start completed; establish the "
                     "task list before doing the work, then sign off the current item with "
                     "complete_step"},
      {.name = "without a ledger completions are not checked",
       .ledger = false,
       .args = todoWriteTestArgs(base),
       .want = kTodoWriteOneEach},
      {.name = "completed in the state already",
       .state = base,
       .args = todoWriteTestArgs(base),
       .want = kTodoWriteOneEach},
      {.name = "completed against the state without a sign-off",
       .state = base,
       .args = todoWriteTestArgs(advanced),
       .want_error = "todo 2 \"Test the parser\" cannot become completed without signing off the "
                     "current item with complete_step"},
      {.name = "completed against the recorded list without a sign-off",
       .receipts = {todoWriteTestRecorded(base)},
       .args = todoWriteTestArgs(advanced),
       .want_error = "todo 2 \"Test the parser\" is newly completed but has no matching "
                     "successful complete_step receipt in this turn; sign each finished item off "
                     "with complete_step first, then re-send this todo_write"},
      {.name = "a failed sign-off without real progress before it does not justify it",
       .receipts = {todoWriteTestRecorded(base), {"complete_step", sign_off_b, false}},
       .args = todoWriteTestArgs(advanced),
       .want_error = "todo 2 \"Test the parser\" is newly completed but has no matching "
                     "successful complete_step receipt in this turn; sign each finished item off "
                     "with complete_step first, then re-send this todo_write"},
      {.name = "a failed sign-off with proof after real progress justifies it",
       .receipts = {todoWriteTestRecorded(base),
                    {"bash", R"({"command":"go test ./..."})"},
                    {"complete_step", sign_off_b, false}},
       .args = todoWriteTestArgs(advanced),
       .want = "Todos updated: 3 total \u2014 2 completed, 1 in progress, 0 pending."},
      {.name = "several unjustified completions",
       .receipts = {todoWriteTestRecorded(
           {todoWriteTestAs(kA, "in_progress"), todoWriteTestAs(kB, "pending"), kC})},
       .args = todoWriteTestArgs(advanced),
       .want_error = "2 todos are newly completed but have no matching successful complete_step "
                     "receipts in this turn; sign each finished item off with complete_step "
                     "first, then re-send this todo_write"},
      {.name = "signed off by complete_step in this turn",
       .receipts = {todoWriteTestRecorded(base), {"complete_step", sign_off_b, true}},
       .args = todoWriteTestArgs(advanced),
       .want = "Todos updated: 3 total \u2014 2 completed, 1 in progress, 0 pending."},
  };
  for (const auto& c : cases) runTodoWriteTestCase(c);
}

// Pins the text a model reads, so a change of wording in the description or schema has to be made
// here as well.
TEST(TodoWrite, Contract) {
  todoWrite tool;
  EXPECT_EQ(tool.Name(), "todo_write");
  EXPECT_TRUE(tool.ReadOnly());
  const std::string desc = tool.Description();
  EXPECT_EQ(desc.size(), 735u);
  EXPECT_TRUE(desc.starts_with("Record and update a structured task list for the current work."));
  // These phrases state the rules of use; checking them separately shows which one was lost, where
  // the size check would just report a different number.
  for (const char* rule : {
           "Send the COMPLETE list every call \u2014 it replaces the previous one.",
           "keep exactly one item in_progress at a time, and flip an item to completed the "
           "moment it's done (don't batch completions).",
           "Skip it for trivial single-step tasks.",
           "omit `level` (0) for a flat list.",
       }) {
    EXPECT_NE(desc.find(rule), std::string::npos) << rule;
  }
  // Parsing proves that the adjacent raw string pieces of the schema join into valid JSON; a brace
  // or quote lost at a seam would fail here.
  auto schema = base::ParseJson(tool.Schema());
  // Must stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ((*schema)["required"], base::Json::parse(R"(["todos"])"));
  const base::Json& item = (*schema)["properties"]["todos"]["items"];
  EXPECT_EQ(item["required"], base::Json::parse(R"(["content","status"])"));
  // The expected text has plain quotes around the example, which shows that the escapes in the raw
  // literal were decoded by the parser.
  EXPECT_EQ(item["properties"]["activeForm"]["description"],
            "Present-continuous form shown while the task is in progress (e.g. \"Running "
            "tests\").");
  EXPECT_EQ(item["properties"]["level"]["enum"], base::Json::parse("[0,1]"));
}

}  // namespace
}  // namespace kestovan::tool::builtin
