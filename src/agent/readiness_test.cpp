// The final-answer readiness check over a real evidence ledger, its texts and signatures, the
// delivery checkpoint, the executor hand-off decisions, and whole turns against the scripted model
// vendor with the real shell, todo_write, complete_step and file tools on a temp workspace.
#include "agent/readiness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "agent/context.h"
#include "base/json.h"
#include "evidence/verification.h"
#include "provider/registry.h"
#include "testsupport/temp_dir.h"
#include "tool/builtin/workspace.h"

namespace kestovan::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testvendor::ChatText;
using testvendor::ChatToolCall;
using testvendor::ChatToolCalls;
using Strings = std::vector<std::string>;

// Compact JSON text is used both as the arguments of recorded receipts and as the arguments of
// scripted tool calls in the whole-turn tests.
std::string readyJson(const base::Json& v) { return base::CompactJson(v); }

// A ledger filled with receipts of real tool-call classification.
struct readyLedger {
  // readyInputs hands out a raw pointer to this ledger, so a readyLedger must outlive the inputs
  // built from it. Receipts added later are visible through the same inputs, which several tests
  // use to re-run the check after more work.
  std::shared_ptr<evidence::Ledger> l = evidence::NewLedger();
  // Classifies the call the way a real tool call is classified and appends the receipt. Returning
  // *this lets calls be chained, and the order of the chain is the order of the receipts, which
  // decides what counts as "after the latest write".
  readyLedger& Call(std::string_view name, const base::Json& args, bool ok = true,
                    bool read_only = false) {
    l->Record(evidence::ReceiptFromToolCall(name, readyJson(args), ok, read_only));
    return *this;
  }
  readyLedger& Write(std::string_view path) {
    return Call("write_file", {{"path", path}, {"content", "x"}});
  }
  readyLedger& Read(std::string_view path) {
    return Call("read_file", {{"path", path}}, true, true);
  }
  readyLedger& Bash(std::string_view command, bool ok = true) {
    return Call("bash", {{"command", command}}, ok);
  }
  // Recorded as read-only, so writing the list is not itself work that makes its unfinished items
  // count.
  readyLedger& Todos(const base::Json& todos) {
    return Call("todo_write", {{"todos", todos}}, true, true);
  }
  // The sign-off cites a verification command as evidence. To satisfy the verification item, the
  // tests record the same command as a successful Bash receipt first, then call this.
  readyLedger& SignOff(std::string_view step, std::string_view command) {
    return Call("complete_step",
                {{"step", step},
                 {"result", "done"},
                 {"evidence",
                  base::Json::array(
                      {{{"kind", "verification"}, {"summary", "passed"}, {"command", command}}})}},
                true, true);
  }
};

// Leaves the other fields at their defaults: require_delivery on, delivery profile off, no project
// checks, null callbacks. Each test then switches on just what it examines.
ReadinessInputs readyInputs(const readyLedger& l) {
  ReadinessInputs in;
  in.ledger = l.l.get();
  return in;
}

TEST(ReadinessTexts, SourcesTodosSignatureAndIDs) {
  struct {
    std::string path;
    int64_t line;
    std::string want;
  } sources[] = {{"", 4, "project memory:4"},
                 {"  AGENTS.md ", 3, "AGENTS.md:3"},
                 {"AGENTS.md", 0, "AGENTS.md"},
                 {"AGENTS.md", -2, "AGENTS.md"},
                 {" ", 0, "project memory"}};
  for (const auto& c : sources) {
    EXPECT_EQ(FinalReadinessCheckSource(c.path, c.line), c.want) << c.path << ":" << c.line;
  }

  const std::vector<evidence::TodoStepMatch> todos = {{true, 1, " write it ", "in_progress", ""},
                                                      {true, 2, "  ", "pending", ""}};
  EXPECT_EQ(FinalReadinessIncompleteTodos(todos),
            "latest successful todo_write still has incomplete items: write it: in_progress, "
            "todo 2: pending");

  // The counters are set out of order on purpose of the comparison below: ids must follow field
  // order, so project_check comes before review although review was set first.
  ReadinessVerdict v;
  v.missing_review = 2;
  v.missing_project_checks = 1;
  v.missing_capabilities = 3;
  v.evaluated = true;
  v.reason = "r";
  EXPECT_EQ(ReadinessMissingIDs(v), (Strings{"project_check", "review", "capability"}));
  // The explicit length keeps the embedded NUL, where a plain C string would stop. Nine counters
  // and the flag make ten digits, nine slashes bring that to 19, and the NUL and "r" make 21.
  // Review is the fifth counter, capability the ninth, and the last 1 is the evaluated flag.
  EXPECT_EQ(ReadinessProgressSignature(v), std::string("1/0/0/0/2/0/0/0/3/1\0r", 21));

  // The verification summary follows only when verification is missing.
  EXPECT_THAT(FinalReadinessRetryMessage(v),
              StartsWith("Host final-answer readiness check failed. Before giving a final answer, "
                         "address the missing host-observable receipts: r. Run only the required"));
  EXPECT_THAT(FinalReadinessRetryMessage(v), ::testing::EndsWith("new user message says so."));
  // Just this counter changes between the two expectations, so the appended summary can come from
  // nothing else.
  v.missing_verification = 1;
  EXPECT_THAT(FinalReadinessRetryMessage(v),
              ::testing::EndsWith("says so. " + evidence::VerificationCommandSummary()));
}

TEST(ReadinessCheck, NothingToAuditPasses) {
  readyLedger l;
  l.Write("a.txt");
  // No ledger, plan mode, or a plain write without checks, todos or the delivery profile.
  EXPECT_EQ(EvaluateFinalReadiness(ReadinessInputs{}).reason, "");
  ReadinessInputs plan = readyInputs(l);
  // Plan mode wins over the delivery profile set next to it: no audit takes place at all.
  plan.plan_mode = true;
  plan.delivery_profile = true;
  EXPECT_FALSE(EvaluateFinalReadiness(plan).evaluated);
  ReadinessVerdict v = EvaluateFinalReadiness(readyInputs(l));
  // An unset evaluated flag means there was nothing to audit. An audit that ran and passed has the
  // same empty reason but evaluated set, so callers need both fields to tell the two apart.
  EXPECT_FALSE(v.evaluated);
  EXPECT_EQ(v.reason, "");
  EXPECT_EQ(v.retry_message, "");
}

// Unfinished todos count once the model did something besides writing the list; without a
// todo_write receipt the canonical list stands in.
TEST(ReadinessCheck, IncompleteTodos) {
  const base::Json todos = base::Json::array(
      {{{"content", "fix"}, {"status", "in_progress"}}, {{"content", ""}, {"status", "pending"}}});
  readyLedger l;
  l.Todos(todos).Read("a.txt");
  ReadinessVerdict v = EvaluateFinalReadiness(readyInputs(l));
  EXPECT_EQ(v.reason, "") << "reads are not progress";
  // A command that merely lists files still counts as activity, because the receipt is not
  // recorded as read-only. From here the two open items are owed.
  l.Bash("ls");
  v = EvaluateFinalReadiness(readyInputs(l));
  EXPECT_TRUE(v.evaluated);
  EXPECT_EQ(v.incomplete_todos, 2);
  EXPECT_EQ(v.reason,
            "latest successful todo_write still has incomplete items: fix: in_progress, todo 2: "
            "pending");
  // Two open items raise the counter to 2 but yield a single id, since ids mark which counters are
  // above zero.
  EXPECT_EQ(v.missing_ids, (Strings{"todo"}));
  ReadinessInputs in = readyInputs(l);
  in.require_delivery = false;
  EXPECT_EQ(EvaluateFinalReadiness(in).reason, "");

  readyLedger canon;
  canon.Bash("ls");
  in = readyInputs(canon);
  int asked = 0;
  in.canonical_todos = [&] {
    asked++;
    // The completed item must drop out of the message, and the blank status of "two" must be
    // reported as pending.
    return std::vector<evidence::TodoItem>{{"one", "completed", "", 0}, {"two", "", "", 0}};
  };
  v = EvaluateFinalReadiness(in);
  // One evaluation reads the canonical list a single time, so the verdict rests on one snapshot of
  // it.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(v.reason, "latest successful todo_write still has incomplete items: two: pending");
}

TEST(ReadinessCheck, ProjectChecksAfterTheLatestWrite) {
  // The blank command is skipped, leaving two checks out of three. The padded " make test " is
  // trimmed, so it both matches the recorded command and reads cleanly in the message.
  const std::vector<instruction::VerifyCheck> checks = {
      {" make test ", "AGENTS.md", 7}, {"  ", "AGENTS.md", 8}, {"go vet ./...", "", 0}};
  readyLedger l;
  // The check ran before the write, so its success is stale and the check is owed again.
  l.Bash("make test").Write("src/a.go");
  ReadinessInputs in = readyInputs(l);
  // project_checks is a span that borrows the local vector, which therefore has to live as long as
  // the inputs are evaluated.
  in.project_checks = checks;
  ReadinessVerdict v = EvaluateFinalReadiness(in);
  EXPECT_EQ(v.missing_project_checks, 2);
  EXPECT_EQ(v.reason,
            "run \"make test\" from AGENTS.md:7 after the latest write; run \"go vet ./...\" "
            "from project memory after the latest write");
  // The failed run does not settle the check; the later successful one does. The same inputs see
  // these receipts because they point at the live ledger.
  l.Bash("make test", false).Bash("go vet ./...").Bash("make test");
  v = EvaluateFinalReadiness(in);
  EXPECT_TRUE(v.evaluated);
  EXPECT_EQ(v.reason, "");
}

// Under the delivery profile: criteria, sign-off, verified sign-off and review after the latest
// mutation; a verification command alone audits the delivery items but skips project checks.
TEST(ReadinessCheck, DeliveryItems) {
  const std::vector<instruction::VerifyCheck> checks = {{"make lint", "", 0}};
  readyLedger verify_only;
  // A verification command without any write is enough to start the delivery audit.
  verify_only.Bash("go test ./...");
  ReadinessInputs in = readyInputs(verify_only);
  in.delivery_profile = true;
  in.project_checks = checks;
  ReadinessVerdict v = EvaluateFinalReadiness(in);
  // Verification is still missing although the test command succeeded, because it counts once a
  // complete_step cites it. The unmet "make lint" does not show up, as nothing was written.
  EXPECT_EQ(v.missing_ids, (Strings{"criteria", "verification", "signoff"}));
  EXPECT_EQ(v.missing_review, 0) << "no mutation observed";

  readyLedger l;
  l.Todos(base::Json::array({{{"content", "fix"}, {"status", "in_progress"}}})).Write("src/a.go");
  in = readyInputs(l);
  in.delivery_profile = true;
  in.criteria_established = true;
  // A non-empty text from the review gate is a missing item of its own, added to those found in
  // the ledger.
  in.review_failure = [] { return std::string("structured review needed"); };
  v = EvaluateFinalReadiness(in);
  // One miss is the write that was not inspected afterwards, the other is the gate's text. Both
  // appear in the reason, yet they share the one id "review".
  EXPECT_EQ(v.missing_review, 2);
  // Ids follow field order, while the reason below names the sign-off before verification. Code
  // that compares the two must not assume matching order.
  EXPECT_EQ(v.missing_ids, (Strings{"todo", "verification", "review", "signoff"}));
  EXPECT_EQ(v.reason,
            "latest successful todo_write still has incomplete items: fix: in_progress; call "
            "complete_step after the latest mutation; run relevant verification after the latest "
            "mutation and cite that successful command in complete_step; inspect the changed "
            "result after the latest mutation (read the touched file or run git diff/status); "
            "structured review needed");

  // All three receipts come after the write: the read inspects the result, the command verifies
  // it, and the sign-off cites that command. Another write after them would make them stale.
  l.Read("src/a.go").Bash("go test ./...").SignOff("fix", "go test ./...");
  l.Todos(base::Json::array({{{"content", "fix"}, {"status", "completed"}}}));
  in.review_failure = nullptr;
  v = EvaluateFinalReadiness(in);
  EXPECT_TRUE(v.evaluated);
  EXPECT_EQ(v.reason, "") << v.reason;
}

TEST(ReadinessCheck, ClassifiedTaskCapabilitiesAndCheckpoint) {
  readyLedger empty;
  ReadinessInputs in = readyInputs(empty);
  in.delivery_profile = true;
  // With an empty ledger, the two expectations are what create the "action" and "mutation" items;
  // the capability callback supplies the third.
  in.task_expected = true;
  in.mutation_expected = true;
  in.capability_failure = [] { return std::string("required capabilities missing"); };
  ReadinessVerdict v = EvaluateFinalReadiness(in);
  EXPECT_EQ(v.missing_ids, (Strings{"action", "mutation", "capability"}));
  in.require_delivery = false;  // a "[goal:continue]" answer owes none of these
  EXPECT_EQ(EvaluateFinalReadiness(in).reason, "");

  // A pending mutation of the same scope audits the whole ledger.
  readyLedger later;
  // This run only reads. The mutation being audited is known solely from the checkpoint.
  later.Read("src/a.go");
  in = readyInputs(later);
  in.delivery_profile = true;
  in.scope_active = true;
  in.scope_id = "goal-1";
  in.checkpoint = {"goal-1", true, true, true, true};
  v = EvaluateFinalReadiness(in);
  // With the whole ledger audited, the read serves as the inspection, so review is not missing.
  // What remains owed is a cited verification and the sign-off.
  EXPECT_EQ(v.missing_ids, (Strings{"verification", "signoff"}));
  // A checkpoint of another scope is ignored, and a read alone then leaves nothing to audit.
  in.checkpoint.ScopeID = "goal-2";
  v = EvaluateFinalReadiness(in);
  EXPECT_FALSE(v.evaluated);
}

// A loop-guard stop lets the answer through until the model writes or runs a command again.
TEST(ReadinessCheck, LoopGuardStop) {
  const std::vector<instruction::VerifyCheck> checks = {{"make test", "", 0}};
  readyLedger l;
  l.Write("a.txt");
  ReadinessInputs in = readyInputs(l);
  in.project_checks = checks;
  in.loop_duved_armed = true;
  // The write is the ledger's first receipt, so a mark of 1 places it before the stop. Only what
  // is recorded from the second receipt on can end the allowance.
  in.loop_duved_mark = 1;
  l.Read("a.txt");
  ReadinessVerdict v = EvaluateFinalReadiness(in);
  EXPECT_EQ(v.reason, "");
  // The allowance empties the reason but keeps the counter, so the verdict still shows what was
  // unmet when the answer was let through.
  EXPECT_EQ(v.missing_project_checks, 1);
  EXPECT_TRUE(v.evaluated);
  // A successful command after the mark ends the allowance, and the project check owed since the
  // write blocks again.
  l.Bash("ls");
  EXPECT_EQ(EvaluateFinalReadiness(in).reason,
            "run \"make test\" from project memory after the latest write");
  // Arming is decided before the ledger is looked at: unarmed gives no allowance even without a
  // ledger, while armed without one does.
  EXPECT_FALSE(LoopDuvedAllowsFinal(false, nullptr, 0));
  EXPECT_TRUE(LoopDuvedAllowsFinal(true, nullptr, 0));
}

TEST(ReadinessCheckpoint, FoldAcrossRuns) {
  readyLedger l;
  l.Todos(base::Json::array({{{"content", "fix"}, {"status", "in_progress"}}})).Write("a.go");
  auto ready = [] { return true; };
  evidence::DeliveryCheckpoint cp =
      FoldDeliveryCheckpoint({"old", true, true, true, true}, "goal", *l.l, false, true, ready);
  EXPECT_EQ(cp, (evidence::DeliveryCheckpoint{"goal", true, true, true, true}))
      << "a failed run keeps the pending mutation";
  // The opposite half of the condition: the run succeeded but the mutation is not signed off, so
  // it stays pending.
  cp = FoldDeliveryCheckpoint(cp, "goal", *l.l, false, false, [] { return false; });
  EXPECT_TRUE(cp.PendingMutation);
  cp = FoldDeliveryCheckpoint(cp, "goal", *l.l, false, false, ready);
  EXPECT_FALSE(cp.PendingMutation);
  // Clearing the pending flag does not erase the fact that the scope has changed something.
  EXPECT_TRUE(cp.MutationObserved);

  EXPECT_FALSE(DeliveryMutationSignedOff(l.l.get(), false, nullptr));
  // Established criteria alone are not enough while the write is uninspected, unverified and
  // unsigned.
  EXPECT_FALSE(DeliveryMutationSignedOff(l.l.get(), true, nullptr));
  l.Read("a.go").Bash("go test ./...").SignOff("fix", "go test ./...");
  EXPECT_TRUE(DeliveryMutationSignedOff(l.l.get(), true, nullptr));
  // The ledger is complete here, so the gate's non-empty text is what turns the answer to false.
  EXPECT_FALSE(DeliveryMutationSignedOff(l.l.get(), true, [] { return std::string("review"); }));
}

// Builds the hand-off document. Dropping the instructions section or the expected heading yields
// input that must not be treated as a hand-off.
std::string readyHandoff(std::string_view task, std::string_view plan, bool instructions = true,
                         bool heading = true) {
  std::string s = heading ? "# Kestovan executor handoff" : "# Handoff";
  s += "\n\nOriginal task:\n" + std::string(task) + "\n\nPlanner output:\n" + std::string(plan);
  if (instructions) s += "\n\nExecutor instructions:\nrun it";
  return s;
}

TEST(ReadinessHandoff, TextOnlyDecisions) {
  // Either the task or the plan can justify a text answer: "fix the crash" passes when the plan
  // says to ask the user, but a plan of just "which file?" does not. A suitable task still fails
  // when the reply merely acknowledges or promises work, so "OK!" is refused while "ok, the answer
  // is 42" passes. The Chinese rows hold both halves of the rule to that language.
  struct {
    std::string input;
    std::string reply;
    bool want;
  } cases[] = {
      {readyHandoff("summarize the discussion", "read the notes"), "Here is the summary.", true},
      {readyHandoff("summarize and fix the crash", "tell the user"), "Summary: ...", true},
      {readyHandoff("fix the crash", "ask the user which version?"), "Which version?", true},
      {readyHandoff("fix the crash", "which file?"), "Which one?", false},
      {readyHandoff("fix the crash", "edit the file"), "Answer.", false},
      {readyHandoff("summarize the discussion", "x"), "Looks good, I will implement it now.",
       false},
      {readyHandoff("summarize the discussion", "x"), "OK!", false},
      {readyHandoff("summarize the discussion", "x"), "  好的。 ", false},
      {readyHandoff("summarize the discussion", "x"), "ok, the answer is 42", true},
      {readyHandoff("总结一下", "x"), "总结如下", true},
      {readyHandoff("summarize the discussion", "x", false), "Summary.", false},
      {readyHandoff("summarize the discussion", "x", true, false), "Summary.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExecutorHandoffTextOnly(c.input, c.reply), c.want) << c.input << " / " << c.reply;
  }

  // The plan ends at the tool context; leading host blocks are not part of the document.
  const std::string doc = "<active-goal>\nx\n</active-goal>\n\n" +
                          readyHandoff(" the task ", "the plan") +
                          "\n\nExecutor tool context:\ntools";
  // Written out by hand because readyHandoff puts the instructions right after the plan, and this
  // case needs the tool context between them. The padded "t" and "p" show that both parts are
  // trimmed.
  std::optional<ExecutorHandoff> h = ParseExecutorHandoff(
      "<active-goal>\nx\n</active-goal>\n\n# Kestovan executor handoff"
      "\n\nOriginal task:\n t \n\nPlanner output:\n p \n\nExecutor tool "
      "context:\nc\n\nExecutor instructions:\ni");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->task, "t");
  EXPECT_EQ(h->plan, "p");
  // The sections after the plan may also come in the other order, with the instructions before the
  // tool context.
  EXPECT_TRUE(ParseExecutorHandoff(doc));
}

TEST(ReadinessReplies, ReasoningOnlyAndEmptyDetail) {
  provider::Usage stop;
  stop.FinishReason = "stop";
  // A null provider is accepted and answers false, even with reasoning present and a finish of
  // "stop".
  EXPECT_FALSE(ReasoningOnlyFinish(nullptr, &stop, "thought")) << "provider does not require it";
  // Without usage there is no finish reason to report, so the text says "unknown".
  EXPECT_EQ(EmptyFinalDetail("acme", nullptr, 3),
            "empty final answer blocked: acme returned no visible answer text (finish=unknown, "
            "reasoning=3 chars); retrying");
  EXPECT_EQ(EmptyFinalDetail("acme", &stop, 0),
            "empty final answer blocked: acme returned no visible answer text (finish=stop, "
            "reasoning=0 chars); retrying");
}

// ---- Whole turns --------------------------------------------------------------------------------

class ReadinessTurnTest : public AgentFixture {
 protected:
  ReadinessTurnTest() {
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    ws.WorkDir = dir.path();
    // Just these five tools are offered, bound to the temp directory so that relative paths
    // resolve inside it.
    for (auto& t : ws.Tools({"read_file", "write_file", "bash", "todo_write", "complete_step"})) {
      tools->Add(t);
    }
    // The target runs a separate script, so a test can flip the outcome of "make test" by
    // rewriting check.sh while the command stays the same. The tab is required by make, and the
    // temporary stream closes at the end of the statement, before any command reads the file.
    std::ofstream(Path("Makefile")) << "test:\n\tsh check.sh\n";
    SetCheck(true);
  }
  std::string Path(std::string_view rel) const {
    return (std::filesystem::path(dir.path()) / rel).string();
  }
  void SetCheck(bool pass) const {
    std::ofstream(Path("check.sh")) << (pass ? "true\n" : "false\n");
  }
  // The explicit cwd makes the shell find the Makefile of the temp workspace.
  std::string Shell(std::string_view command) const {
    return readyJson({{"command", command}, {"cwd", dir.path()}});
  }
  // The model names files relative to the workspace, as the tools resolve them: the change's risk
  // is judged on the paths it names, so a random temp directory name (one holding "db", say)
  // must not make it high-risk.
  std::string WriteArgs(std::string_view rel) const {
    return readyJson({{"path", rel}, {"content", "x\n"}});
  }
  // The user messages the loop added after the turn's own.
  Strings Notes() const {
    Strings out;
    bool first = true;
    for (const auto& m : sess->Snapshot()) {
      // Other roles are passed over before the first-message test, so a leading system message
      // does not use it up.
      if (m.Role != "user") continue;
      if (!first) out.push_back(m.Content);
      first = false;
    }
    return out;
  }
  Strings AuditResults() const {
    Strings out;
    for (const auto& a : sink->Audits()) out.push_back(a.Result);
    return out;
  }

  // Members are initialised before the constructor body runs, so the directory already exists when
  // the body fills it.
  testsupport::TempDir dir{"kestovan-ready-"};
};

// Delivery profile: a change answered at once is refused with the precise retry message; review,
// a real verifier and the sign-off make the next answer pass, and the audit records the recovery.
TEST_F(ReadinessTurnTest, DeliveryAnswerRefusedThenAccepted) {
  Options opts;
  opts.DeliveryProfile = true;
  auto a = MakeAgent(opts);
  const std::string todos = R"({"todos":[{"content":"write a.txt","status":"in_progress"}]})";
  // The scripted replies are consumed in order, one per model request, so this sequence is the
  // script of the whole turn.
  Enqueue(ChatToolCalls({{"t", "todo_write", todos}}));
  Enqueue(ChatToolCalls({{"w", "write_file", WriteArgs("a.txt")}}));
  Enqueue(ChatText("done"));
  // Inspection and verification share one reply, but the sign-off waits for the next, when the
  // command it cites already has a successful receipt.
  Enqueue(ChatToolCalls({{"r", "read_file", readyJson({{"path", "a.txt"}})},
                         {"v", "bash", Shell("make test")}}));
  Enqueue(ChatToolCalls(
      {{"c", "complete_step",
        readyJson({{"step", "write a.txt"},
                   {"result", "a.txt written"},
                   {"evidence", base::Json::array({{{"kind", "verification"},
                                                    {"summary", "passed"},
                                                    {"command", "make test"}}})}})}}));
  Enqueue(ChatToolCalls(
      {{"t2", "todo_write", R"({"todos":[{"content":"write a.txt","status":"completed"}]})"}}));
  Enqueue(ChatText("all done"));
  ASSERT_FALSE(a->Run(base::Background(), "write a.txt"));
  EXPECT_TRUE(std::filesystem::exists(Path("a.txt"))) << "written in the workspace";

  const Strings notes = Notes();
  // One note means one refusal; a second blocked answer would have added another.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_THAT(notes[0], StartsWith("Host final-answer readiness check failed. Before giving a "
                                   "final answer, address the missing host-observable receipts: "
                                   "latest successful todo_write still has incomplete items: "
                                   "write a.txt: in_progress; call complete_step after the latest "
                                   "mutation; run relevant verification after the latest "
                                   "mutation and cite"));
  EXPECT_THAT(notes[0], HasSubstr(evidence::VerificationCommandSummary()));
  EXPECT_EQ(AuditResults(), (Strings{"blocked", "allowed"}));
  EXPECT_TRUE(sink->Audits().back().Recovered);
  // One miss for the uninspected write. A report from the review gate would have raised it to two.
  EXPECT_EQ(sink->Audits()[0].MissingReview, 1);
  EXPECT_EQ(a->GoalReadinessFailure(), "");
}

// The same unmet project check three times without progress ends the turn with
// FinalReadinessError; a failing check does not count, and a recovery turn keeps the evidence.
TEST_F(ReadinessTurnTest, RepeatedVerdictEndsTheTurn) {
  Options opts;
  opts.ProjectChecks = {{"make test", "AGENTS.md", 3}};
  auto a = MakeAgent(opts);
  // The script fails from the start, so the model's run of "make test" gives a receipt that cannot
  // satisfy the check.
  SetCheck(false);
  Enqueue(ChatToolCalls({{"w", "write_file", WriteArgs("a.txt")}}));
  Enqueue(ChatText("done"));
  Enqueue(ChatToolCalls({{"v", "bash", Shell("make test")}}));
  // Together with the "done" before the failed command, these make three answers with the same
  // missing item, the count that ends the turn.
  Enqueue(ChatText("done"), 2);
  // The error stays in a local because fr, obtained from it, is read further down.
  base::Error err = a->Run(base::Background(), "write a.txt");
  const auto* fr = base::As<FinalReadinessError>(err);
  ASSERT_NE(fr, nullptr) << err.Message();
  EXPECT_EQ(fr->Attempts, 3);
  EXPECT_EQ(fr->Reason, "run \"make test\" from AGENTS.md:3 after the latest write");
  EXPECT_EQ(fr->Missing, (Strings{"project_check"}));
  // The last attempt is audited as "errored" rather than "blocked", since no retry follows it.
  EXPECT_EQ(AuditResults(), (Strings{"blocked", "blocked", "errored"}));
  EXPECT_EQ(a->GoalReadinessFailure(), fr->Reason);
  EXPECT_FALSE(a->PrepareDeliveryRecovery()) << "only under the delivery profile";
}

// A scoped delivery run that ends with its mutation unsigned keeps PendingMutation; restoring a
// checkpoint with a blank scope changes nothing; a recovery turn keeps the failed turn's ledger.
TEST_F(ReadinessTurnTest, CheckpointAndRecovery) {
  Options opts;
  opts.DeliveryProfile = true;
  auto a = MakeAgent(opts);
  const std::string todos = R"({"todos":[{"content":"write a.txt","status":"in_progress"}]})";
  Enqueue(ChatToolCalls({{"t", "todo_write", todos}, {"w", "write_file", WriteArgs("a.txt")}}));
  // Three unchanged answers exhaust the attempts, so the scoped run ends in an error and its
  // mutation stays pending.
  Enqueue(ChatText("done"), 3);
  const base::Context scoped = WithDeliveryExecutionScope(base::Background(), "goal-1", "write");
  ASSERT_TRUE(base::As<FinalReadinessError>(a->Run(scoped, "write a.txt")));
  EXPECT_EQ(a->DeliveryCheckpoint(),
            (evidence::DeliveryCheckpoint{"goal-1", true, true, true, true}));
  a->RestoreDeliveryCheckpoint({"   ", false, false, false, false});
  EXPECT_EQ(a->DeliveryCheckpoint().ScopeID, "goal-1");
  EXPECT_THAT(a->GoalReadinessFailure(), HasSubstr("call complete_step after the latest mutation"));

  const size_t receipts = a->Evidence()->Len();
  // Recovery can be prepared once for the failed turn; the repeated call is refused.
  ASSERT_TRUE(a->PrepareDeliveryRecovery());
  EXPECT_FALSE(a->PrepareDeliveryRecovery());
  Enqueue(ChatText("still blocked"), 3);
  ASSERT_TRUE(base::As<FinalReadinessError>(a->Run(base::Background(), "continue")));
  // The recovery turn made no tool calls, so an equal length shows that the earlier receipts were
  // neither dropped nor added to. They are also why the turn blocks again.
  EXPECT_EQ(a->Evidence()->Len(), receipts);
}

// With a provider that requires reasoning on tool-call turns, a reasoning-only reply that
// finished with "stop" is an answer; one cut off by the length limit is retried.
TEST_F(ReadinessTurnTest, ReasoningOnlyFinish) {
  provider::Config cfg;
  cfg.Name = "lume";
  cfg.BaseURL = vendor.URL() + "/v1";
  cfg.Model = "m1";
  // This setting is what makes the provider require reasoning on tool-call turns; the assertion
  // below confirms it before the test relies on it.
  cfg.Extra[std::string(provider::ExtraReasoningProtocol)] = std::string("orcalume");
  provider::openai::Options popts;
  popts.clock = &provider_clock;
  auto p = provider::openai::New(cfg, popts);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(provider::RequiresToolCallReasoning(*p));
  // Without usage the finish reason is unknown, so the reply cannot count as an answer even for
  // this provider.
  EXPECT_FALSE(ReasoningOnlyFinish(p->get(), nullptr, "thought"));
  auto a = New(*p, tools, sess, sink, {});
  a->SetClock(&agent_clock);

  Enqueue(testvendor::ChatStream()
              .Reasoning("thought it through")
              .Finish("stop", testvendor::ChatUsage{.prompt = 10}));
  ASSERT_FALSE(a->Run(base::Background(), "hi"));
  EXPECT_TRUE(sink->NoticeCodes().empty());

  // Same kind of reply, but finished with "length": it is rejected, and the retry consumes the
  // "hello" queued next.
  Enqueue(testvendor::ChatStream().Reasoning("cut").Finish("length",
                                                           testvendor::ChatUsage{.prompt = 10}));
  Enqueue(ChatText("hello"));
  ASSERT_FALSE(a->Run(base::Background(), "hi again"));
  // The length cut-off has its own notice first.
  EXPECT_EQ(sink->NoticeCodes(), (Strings{"", "empty_final"}));
  // The three characters are the reasoning "cut", and the name is the one set in the provider's
  // config.
  EXPECT_EQ(sink->Of(event::Kind::Notice).back().Detail,
            "empty final answer blocked: lume returned no visible answer text (finish=length, "
            "reasoning=3 chars); retrying");
}

}  // namespace
}  // namespace kestovan::agent
