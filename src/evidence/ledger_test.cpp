/*
 * Exercises the path from a raw tool call to a stored receipt: field extraction and
 * classification, the JSON form, then recording, merging, context transport and concurrent use.
 * Receipts are mostly built through ReceiptFromToolCall with literal JSON, so the extraction rules
 * are covered by the ledger tests too. Several checks compare a receipt before and after Record,
 * because normalisation happens just there. Each test makes its own ledger, and no state passes
 * between tests.
 */
#include "evidence/ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace kestovan::evidence {
namespace {

// Needs at least one recorded receipt, since back() on an empty list is undefined. The copy stays
// usable after a later Reset.
Receipt LedgerRecorded(Ledger& l) { return *l.Snapshot().back(); }

TEST(ReceiptTest, BuildsFromToolCalls) {
  Receipt read = ReceiptFromToolCall("read_file", R"({"path":"  Src\\App.GO  "})", true, true);
  EXPECT_TRUE(read.Read);
  EXPECT_FALSE(read.Write);
  EXPECT_FALSE(read.Mutation);
  // The raw literal holds a JSON-escaped backslash, so the path is "  Src\App.GO  " with one;
  // recording trims it, lowers the case and turns the separator.
  Ledger l;
  l.Record(read);
  EXPECT_EQ(LedgerRecorded(l).Paths, std::vector<std::string>{"src/app.go"});

  // The read-only flag changes Mutation alone; Write follows from the tool name.
  for (bool ro : {false, true}) {
    Receipt w = ReceiptFromToolCall("write_file", R"({"path":"a"})", true, ro);
    EXPECT_TRUE(w.Write);
    EXPECT_FALSE(w.Read);
    EXPECT_EQ(w.Mutation, !ro);
  }

  // glob is not in the reader table, so its Read comes from the read-only flag.
  Receipt glob = ReceiptFromToolCall("glob", R"({"pattern":"*.go"})", true, true);
  EXPECT_TRUE(glob.Read);
  EXPECT_TRUE(glob.Paths.empty());

  // The item with blank content is still counted at this stage, although the content of the first
  // is already trimmed.
  Receipt todo = ReceiptFromToolCall(
      "todo_write", R"({"todos":[{"content":" a ","status":"pending"},{"content":""}]})", true,
      true);
  EXPECT_FALSE(todo.Read);
  ASSERT_EQ(todo.Todos.size(), 2u);
  EXPECT_EQ(todo.Todos[0].Content, "a");

  EXPECT_EQ(ReceiptFromToolCall("complete_step", R"({"step_index":2,"step":"x"})", true, true).Step,
            "2");
  EXPECT_EQ(
      ReceiptFromToolCall("complete_step", R"({"step_index":0,"step":" Build "})", true, true).Step,
      "Build");

  // The expected order follows the key tables, not the JSON: single keys first (source,
  // destination), then "paths", then "file_paths". The empty element of "paths" is still there.
  Receipt multi = ReceiptFromToolCall(
      "move_file",
      R"({"file_paths":["z"],"paths":["p1",""],"destination_path":"d","source_path":"s"})", true,
      false);
  EXPECT_EQ(multi.Paths, (std::vector<std::string>{"s", "d", "p1", "", "z"}));

  // Command is trimmed while Args keeps the original bytes, spaces included. The failed outcome
  // plays no part in the classification.
  Receipt bash = ReceiptFromToolCall("bash", R"({"command":"  go test ./...  "})", false, false);
  EXPECT_EQ(bash.Command, "go test ./...");
  EXPECT_FALSE(bash.Mutation);
  EXPECT_EQ(bash.Args, R"({"command":"  go test ./...  "})");
  EXPECT_EQ(ReceiptFromToolCall("task", R"({"profile":" explore "})", true, false).Profile,
            "explore");
}

// Rejected rows break one requirement each, such as a blank result, a capitalised kind, a missing
// command or a path given as a string instead of an array.
TEST(ReceiptTest, StepProof) {
  struct ProofCase {
    const char* args;
    bool want;
  };
  const ProofCase cases[] = {
      {R"({"result":"done","evidence":[{"kind":"files","summary":"s","paths":[" "]}]})", false},
      {R"({"result":"done","evidence":[{"kind":"manual","summary":"s"}]})", true},
      {R"({"result":" ","evidence":[{"kind":"manual","summary":"s"}]})", false},
      {R"({"result":"done","evidence":[{"kind":"Manual","summary":"s"}]})", false},
      {R"({"result":"done","evidence":[{"kind":"manual","summary":" "}]})", false},
      {R"({"result":"done","evidence":[]})", false},
      {R"({"result":"done","evidence":[{"kind":"verification","summary":"s","command":"go test"}]})",
       true},
      {R"({"result":"done","evidence":[{"kind":"verification","summary":"s"}]})", false},
      {R"({"result":"done","evidence":[{"kind":"diff","summary":"s","paths":["a.go"]}]})", true},
      {R"({"result":"done","evidence":[{"kind":"diff","summary":"s","paths":"a.go"}]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReceiptFromToolCall("complete_step", c.args, true, true).StepProof, c.want) << c.args;
  }
}

// Covers both classifiers side by side, because they disagree for read-only bash: unreadable
// arguments or a test command do not mutate but do require criteria.
TEST(ReceiptTest, MutationClassification) {
  struct MutCase {
    const char* name;
    const char* args;
    bool read_only;
    bool mutates, criteria;
  };
  const MutCase cases[] = {
      {"bash", "not json", false, true, true},
      {"bash", "not json", true, false, true},
      {"bash", "null", false, true, true},  // an object without "command": blank may mutate
      {"bash", R"({"command":"go test ./..."})", true, false, true},
      {"bash", R"({"command":"ls"})", false, false, false},
      {" task ", "{}", false, false, false},
      {"task", "{}", false, false, false},
      {"glob", "{}", false, true, true},
      {"complete_step", "{}", false, false, false},
      {"review_report", "{}", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToolCallMutates(c.name, c.args, c.read_only), c.mutates) << c.name << c.args;
    EXPECT_EQ(ToolCallRequiresDeliveryCriteria(c.name, c.args, c.read_only), c.criteria)
        << c.name << c.args;
  }
  EXPECT_TRUE(IsNonMutationMetaTool(" task "));
}

// The number keeps its spelling 1.50, while the space after the comma is dropped by the compact
// output. The second receipt shows that "success" is written even when false, unlike the other
// flags.
TEST(ReceiptTest, JsonFormEmbedsArgsRaw) {
  Receipt r = ReceiptFromToolCall("bash", R"({"command":"x", "n":1.50})", true, false);
  r.OutputBytes = 3;
  EXPECT_EQ(ReceiptJson(r), R"({"tool_name":"bash","args":{"command":"x","n":1.50},"success":true,)"
                            R"("command":"x","mutation":true,"output_bytes":3})");
  Receipt plain;
  plain.ToolName = "ask";
  EXPECT_EQ(ReceiptJson(plain), R"({"tool_name":"ask","success":false})");
}

TEST(LedgerTest, RecordNormalisesAndMatchesSteps) {
  Ledger l;
  l.Record(ReceiptFromToolCall("complete_step", R"({"step":"Write tests"})", true, true));
  EXPECT_FALSE(LedgerRecorded(l).TodoStep.has_value());
  l.Record(ReceiptFromToolCall(
      "todo_write",
      R"({"todos":[{"content":"Plan","status":"completed"},{"content":"Write tests","status":"in_progress"}]})",
      true, true));
  l.Record(ReceiptFromToolCall("complete_step", R"({"step":" Write tests "})", true, true));
  Receipt step = LedgerRecorded(l);
  EXPECT_EQ(step.Step, "Write tests");
  ASSERT_TRUE(step.TodoStep.has_value());
  EXPECT_TRUE(step.TodoStep->Found);
  // Index counts from 1: "Write tests" is the second entry.
  EXPECT_EQ(step.TodoStep->Index, 2);

  // A failed todo_write does not count; the latest successful one does.
  l.Record(ReceiptFromToolCall("todo_write", R"({"todos":[{"content":"Other"}]})", false, true));
  // Had the failed list been used, the step would be looked up among "Other" alone and find
  // nothing.
  l.Record(ReceiptFromToolCall("complete_step", R"({"step":"Write tests"})", true, true));
  ASSERT_TRUE(LedgerRecorded(l).TodoStep.has_value());
  EXPECT_EQ(l.Len(), 5u);
  l.Reset();
  EXPECT_EQ(l.Len(), 0u);
}

TEST(LedgerTest, ReceiptsAreImmutableCopies) {
  Ledger l;
  std::string args = R"({"path":"a"})";
  Receipt r = ReceiptFromToolCall("read_file", args, true, true);
  l.Record(r);
  // Taken after the first Record, so it must keep showing one receipt whatever the ledger does
  // next.
  ChildEvidenceSummary before = l.Summary();
  // Alters just the test's own receipt; the recorded one was a separate copy.
  r.Paths.push_back("b");
  l.Record(r);
  l.Reset();
  ASSERT_EQ(before.Receipts.size(), 1u);
  EXPECT_EQ(before.Receipts[0]->Paths, std::vector<std::string>{"a"});
  EXPECT_EQ(before.Receipts[0]->Args, args);
}

// Of the five child receipts the three control ones are dropped, and the read and the edit arrive
// in their original order with normalised paths.
TEST(LedgerTest, MergeChildAndLeases) {
  ChildEvidenceSummary child = ChildEvidenceSummary::FromReceipts({
      ReceiptFromToolCall("ask", "{}", true, true),
      ReceiptFromToolCall("read_file", R"({"path":"B\\x"})", true, true),
      ReceiptFromToolCall("todo_write", "{}", true, true),
      ReceiptFromToolCall("edit_file", R"({"path":"A"})", true, false),
      ReceiptFromToolCall("complete_step", "{}", true, true),
  });
  Ledger l;
  l.MergeChild(child);
  auto list = l.Snapshot();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->ToolName, "read_file");
  EXPECT_EQ(list[0]->Paths, std::vector<std::string>{"b/x"});
  EXPECT_EQ(list[1]->Paths, std::vector<std::string>{"a"});

  EXPECT_TRUE(l.NoteBackgroundLease("s1", "j1"));
  EXPECT_FALSE(l.NoteBackgroundLease("s1", "j1"));
  // The same session with another job is a new pair, so two leases remain.
  EXPECT_TRUE(l.NoteBackgroundLease("s1", "j2"));
  EXPECT_EQ(l.BackgroundLeases().size(), 2u);
  l.ResetBackgroundLeases();
  EXPECT_TRUE(l.BackgroundLeases().empty());
  // Clearing the leases leaves the merged receipts in place.
  EXPECT_EQ(l.Len(), 2u);

  // The failed edit of "c" is left out, and "b" before "a" comes back sorted.
  ChildEvidenceSummary edits = ChildEvidenceSummary::FromReceipts({
      ReceiptFromToolCall("edit_file", R"({"path":"b"})", true, false),
      ReceiptFromToolCall("edit_file", R"({"path":"a"})", true, false),
      ReceiptFromToolCall("edit_file", R"({"path":"c"})", false, false),
  });
  EXPECT_TRUE(edits.HasMutation());
  EXPECT_EQ(edits.MutationPaths(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(ChildEvidenceSummary{}.HasMutation());
}

TEST(LedgerTest, ContextValues) {
  base::Context ctx = base::Background();
  EXPECT_EQ(FromContext(ctx), nullptr);
  EXPECT_FALSE(DeliveryProfileFromContext(ctx));
  EXPECT_FALSE(TodoStateFromContext(ctx).has_value());
  EXPECT_EQ(SessionMessagesFromContext(ctx), nullptr);
  auto l = NewLedger();
  // Each wrapper adds one value to the context it is given, and the reads below show that the
  // earlier ones stay visible.
  ctx = WithTodoState(WithDeliveryProfile(WithLedger(ctx, l)), {TodoItem{"a", "pending", "", 0}});
  EXPECT_EQ(FromContext(ctx), l);
  EXPECT_TRUE(DeliveryProfileFromContext(ctx));
  ASSERT_TRUE(TodoStateFromContext(ctx).has_value());
  EXPECT_EQ(TodoStateFromContext(ctx)->size(), 1u);
  // An empty list must read back as present, unlike the missing one checked above.
  EXPECT_NE(SessionMessagesFromContext(WithSessionMessages(ctx, std::vector<provider::Message>{})),
            nullptr);
  // A shared list is carried as it is, not copied.
  auto shared = std::make_shared<const std::vector<provider::Message>>(2);
  EXPECT_EQ(SessionMessagesFromContext(WithSessionMessages(ctx, shared)), shared);
}

// Nothing resets this ledger, so the reader may expect each snapshot to be at least as long as the
// one before. The one-path check on each receipt would catch one seen before it was complete.
TEST(LedgerTest, ConcurrentRecordAndQuery) {
  Ledger l;
  constexpr int kWriters = 4, kPerWriter = 200;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    size_t last = 0;
    while (!stop.load()) {
      auto snap = l.Snapshot();
      EXPECT_GE(snap.size(), last);
      last = snap.size();
      for (const auto& r : snap) EXPECT_EQ(r->Paths.size(), 1u);
      (void)l.HasReadEvidenceForPath("f0");
      (void)l.MutationRiskAfter(-1);
      (void)l.PathsSince(0);
    }
  });
  {
    // The jthread destructors join at the end of this block, so all writers are done before the
    // reader is told to stop and the totals are checked.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // w is captured by value, because the loop changes it while the threads run.
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          // Odd rounds read and even rounds edit, both on the writer's own file, for example "f0"
          // for writer 0.
          l.Record(ReceiptFromToolCall(i % 2 ? "read_file" : "edit_file",
                                       R"({"path":"f)" + std::to_string(w) + "\"}", true, false));
          (void)l.NoteBackgroundLease("s", std::to_string(i % 7));
        }
      });
    }
  }
  stop = true;
  reader.join();
  // 4 writers with 200 receipts each make 800; a lost append would show here.
  EXPECT_EQ(l.Len(), static_cast<size_t>(kWriters * kPerWriter));
  // Lease ids are i % 7, so 0 to 6, and the writers share them. The 800 attempts must therefore
  // leave seven.
  EXPECT_EQ(l.BackgroundLeases().size(), 7u);
}

}  // namespace
}  // namespace kestovan::evidence
