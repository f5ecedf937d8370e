/*
 * Drives the complete_step tool through tables of cases and compares its whole answer or refusal
 * text, so rewording a message breaks a case here. A case describes a turn as data: ledger
 * receipts, a task list, saved tool calls, declared checks and the delivery profile. One runner
 * layers these onto a fresh context, runs the tool once with JSON arguments and hands the outcome
 * to a shared comparison helper. The groups cover argument checks, matching a step to the task
 * list, proof by command, path or review, project checks, and finally the tool's description and
 * schema.
 */
#include "tool/builtin/complete_step.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"
#include "instruction/instruction.h"
#include "provider/types.h"
#include "tool/builtin/evidence_testing.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {
namespace {

using evidence::TodoItem;

// One call of the saved conversation and its result text.
struct completeStepTestCall {
  // Tool name as the message will carry it. With verification evidence a tool other than bash can
  // be cited by this bare name, as the read_file case does.
  std::string tool;
  // Raw JSON text, passed on unparsed; the tool finds the command or path inside it.
  std::string args;
  // The text decides whether the call counts as proof. The default "ok" stands for success, while
  // cases use results that begin with "error: " or "blocked: " to show that such a call proves
  // nothing.
  std::string result = "ok";
};

// One row of a test table. Rows use designated initialisers, which C++ requires in declaration
// order, so moving a field here means reordering the rows that set it. Optional fields left unset
// add nothing to the context, which is not the same as setting them to an empty list.
struct completeStepTestCase {
  // Put into the failure trace, since many rows share a single loop.
  std::string name;
  // When false, the expected answer has no "Host evidence" sentence and well-formed evidence
  // passes without proof, as the last row of ArgumentChecks shows.
  bool ledger = true;  // the context carries a ledger with these receipts
  // Oldest first. The order matters: a project check or a delivery command is judged by whether it
  // comes before or after a write. A false third value marks a run that failed.
  std::vector<evidence_testing::TurnReceipt> receipts;
  std::optional<std::vector<TodoItem>> state;  // the agent's canonical list
  std::optional<std::vector<completeStepTestCall>> session;
  std::optional<std::vector<instruction::VerifyCheck>> checks;
  // Turns on the stricter rule for commands. With it, "cat a.txt" is refused as verification once
  // a write has happened, but is still accepted when nothing was changed before it.
  bool delivery = false;
  std::string args;
  // Each row fills either this or want_error and leaves the other empty.
  std::string want;        // the exact answer, or
  std::string want_error;  // the exact refusal
};

// The saved conversation of the calls: one assistant message per call, then its result.
std::vector<provider::Message> completeStepTestMessages(
    const std::vector<completeStepTestCall>& calls) {
  std::vector<provider::Message> out;
  for (size_t i = 0; i < calls.size(); ++i) {
    // Ids count from 1, so the first call is "call_1". The same id goes on the call and on its
    // result, which is what ties a result text to the call it belongs to.
    const std::string id = "call_" + std::to_string(i + 1);
    provider::Message call{.Role = std::string(provider::RoleAssistant)};
    call.ToolCalls.push_back({.ID = id, .Name = calls[i].tool, .Arguments = calls[i].args});
    // The tool call must be attached before this move, because the message is not usable
    // afterwards.
    out.push_back(std::move(call));
    out.push_back(
        {.Role = std::string(provider::RoleTool), .Content = calls[i].result, .ToolCallID = id});
  }
  return out;
}

// Runs one row: builds the context, calls the tool and compares the outcome. Rows share no state,
// since both the context and the tool are made anew, so they can be added, removed or reordered
// freely.
void runCompleteStepTestCase(const completeStepTestCase& c) {
  // Adds the row's name to failures reported inside the shared helper, whose own location would
  // not tell which row failed.
  SCOPED_TRACE(c.name);
  // Each step below wraps the context returned by the one before. Starting again from
  // base::Background() in a later step would drop the receipts and the task list.
  base::Context ctx =
      evidence_testing::WithTurnEvidence(base::Background(), c.ledger, c.receipts, c.state);
  // The optional is tested first so that a row without a session runs on a context that has no
  // saved conversation at all, rather than an empty one.
  if (c.session) ctx = evidence::WithSessionMessages(ctx, completeStepTestMessages(*c.session));
  if (c.checks) ctx = instruction::WithChecks(ctx, *c.checks);
  if (c.delivery) ctx = evidence::WithDeliveryProfile(ctx);
  completeStep tool;
  evidence_testing::ExpectToolAnswer(tool.Execute(ctx, c.args), c.want, c.want_error);
}

// complete_step arguments: the step (a number is sent as step_index) and evidence items.
std::string completeStepTestArgs(const std::string& step, const std::string& evidence) {
  // Text made up of digits and minus signs counts as an index: "3" yields "step_index":3, while
  // "Release notes" yields a quoted "step". The number goes in unquoted, so pass a well-formed
  // integer; something like "1-2" would pass this test and give broken JSON. An empty string is
  // sent as a step.
  const bool index = !step.empty() && step.find_first_not_of("-0123456789") == std::string::npos;
  // The evidence text is pasted in as it is, so callers supply complete JSON objects and put the
  // commas between them. The step goes through dump() so that quotes or backslashes in it stay
  // valid JSON. The result is fixed to "done", which is why rows about a missing or blank result
  // write their arguments by hand.
  return "{" + (index ? R"("step_index":)" + step : R"("step":)" + base::Json(step).dump()) +
         R"(,"result":"done","evidence":[)" + evidence + "]}";
}

// Evidence that needs no proof from the host. It is counted under "manual/unverified", which makes
// it the plain filler for rows that are about the step and not about the evidence.
constexpr const char* kCompleteStepManual = R"({"kind":"manual","summary":"looked at it"})";

// Arguments of a bash call. The same text serves for ledger receipts and for saved calls, so both
// sources are searched with an identical form.
std::string completeStepTestBash(const std::string& command) {
  return R"({"command":)" + base::Json(command).dump() + "}";
}

// Arguments of a write_file call. The content is a fixed "x" because the rows depend on the path
// alone.
std::string completeStepTestPath(const std::string& path) {
  return R"({"path":)" + base::Json(path).dump() + R"(,"content":"x"})";
}

// One finished, one current and one waiting item, so item 2 is the one that can be signed off.
// Several expected texts quote these contents and positions, so a change here must be carried into
// them.
const std::vector<TodoItem> kCompleteStepPlan = {
    {"Write the parser", "completed", "Writing the parser"},
    {"Test the parser", "in_progress", "Testing the parser"},
    {"Document the parser", "pending", "Documenting the parser"},
};

// Begins with a space because it is appended straight after the previous sentence. It also ends
// answers given when there is no task list; the renewal of a completed item ends with a different
// sentence that says the list is unchanged.
constexpr const char* kCompleteStepAdvanced =
    " The host advanced the task list; continue with the next step.";

// Malformed arguments are refused before any proof is looked for. Some rows break more than one
// rule and so pin the order: a blank step with empty evidence reports the step, and index -2
// without evidence reports the index. Evidence items are numbered from 1 in messages, so the bad
// "Review" in second place is "evidence 2".
TEST(CompleteStep, ArgumentChecks) {
  const completeStepTestCase cases[] = {
      {.name = "no step",
       .args = R"({"result":"r","evidence":[{"kind":"manual","summary":"s"}]})",
       .want_error = "step or step_index is required \u2014 name the plan step you are completing, "
                     "or cite its 1-based task-list number"},
      {.name = "zero index and blank step",
       .args = R"({"step":"  ","step_index":0,"result":"r","evidence":[]})",
       .want_error = "step or step_index is required \u2014 name the plan step you are completing, "
                     "or cite its 1-based task-list number"},
      {.name = "negative index",
       .args = R"({"step":"x","step_index":-2,"result":"r"})",
       .want_error = "step_index must be a positive 1-based task-list number"},
      {.name = "blank result",
       .args = R"({"step":"x","result":" \t","evidence":[{"kind":"manual","summary":"s"}]})",
       .want_error = "result is required \u2014 state what is now true after finishing this step"},
      {.name = "no evidence",
       .args = R"({"step":"x","result":"r","evidence":[]})",
       .want_error = "at least one evidence item is required \u2014 don't mark a step complete "
                     "without showing why it's done (run a check, cite the diff, or confirm "
                     "manually)"},
      {.name = "kinds compare exactly",
       .args = completeStepTestArgs(
           "x", std::string(kCompleteStepManual) + R"(,{"kind":"Review","summary":"s"})"),
       .want_error = "evidence 2: invalid kind \"Review\" (want verification|diff|files|manual)"},
      {.name = "blank summary",
       .args = completeStepTestArgs("x", R"({"kind":"review","summary":" "})"),
       .want_error = "evidence 1: summary is required \u2014 the evidence is the summary, not "
                     "just its kind"},
      {.name = "without ledger and list anything well-formed passes",
       .ledger = false,
       .args = completeStepTestArgs(
           "  Wire it up ",
           std::string(kCompleteStepManual) +
               R"(,{"kind":"review","summary":"s"},{"kind":"diff","summary":"d"})"),
       .want = std::string("Step \"Wire it up\" signed off with 3 evidence item(s) [manual, "
                           "review, diff].") +
               kCompleteStepAdvanced},
  };
  for (const auto& c : cases) runCompleteStepTestCase(c);

  // A string where a number is expected fails while the arguments are decoded, before the checks
  // in the table. This runs outside the table because the table compares complete messages, and
  // the text after the prefix describes the decoding failure.
  completeStep tool;
  auto got = tool.Execute(base::Background(), R"({"step_index":"2"})");
  // Stops the test here on an unexpected success, so that error() is not read from a result that
  // holds a value.
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("invalid args: ")) << got.error().Message();
}

// Covers how a cited step is matched to a list item and which item a refusal points to. An index
// beats the text: "Document the parser" with step_index 2 signs item 2 and is reported as step
// "2". Among several current items a sub-step is preferred, otherwise the last phase. A status is
// trimmed, so " in_progress" is current, and an empty one counts as pending.
TEST(CompleteStep, TodoStep) {
  // Made to exceed both limits of the inventory in the "no match" refusal. Fourteen items against
  // a limit of twelve give "2 more". The first item is "Step 1" plus 70 letters, 76 characters,
  // and is cut to 60: the 6 of "Step 1" and 54 letters, then an ellipsis.
  std::vector<TodoItem> long_plan;
  for (int i = 1; i <= 14; ++i) {
    long_plan.push_back({"Step " + std::to_string(i) + std::string(i == 1 ? 70 : 0, 'x'),
                         i == 1 ? "in_progress" : "pending", ""});
  }
  // No item is current here, so an unmatched step is answered with the index of the last item, 2,
  // instead of the inventory. Citing that index then succeeds as a renewal.
  const std::vector<TodoItem> all_done = {{"Write the parser", "completed", ""},
                                          {"Test the parser", "completed", ""}};
  const completeStepTestCase cases[] = {
      {.name = "the index wins over the text",
       .ledger = false,
       .state = kCompleteStepPlan,
       .args = R"({"step":"Document the parser","step_index":2,"result":"r","evidence":[)" +
               std::string(kCompleteStepManual) + "]}",
       .want = std::string("Step \"2\" signed off with 1 evidence item(s) [manual]. Todo step: "
                           "todo-matched 2 (\"Test the parser\").") +
               kCompleteStepAdvanced},
      {.name = "a pending step names the current item",
       .state = kCompleteStepPlan,
       .args = completeStepTestArgs("Document the parser", kCompleteStepManual),
       .want_error = "step \"Document the parser\" matches pending todo 3 \"Document the "
                     "parser\"; complete_step only signs the current in_progress item; finish "
                     "todo 2 \"Test the parser\" first"},
      {.name = "with several current items the first sub-step is named",
       .state = std::vector<TodoItem>{{"Phase", "in_progress", "", 0},
                                      {"Sub", "in_progress", "", 1},
                                      {"Later", "pending", "", 0}},
       .args = completeStepTestArgs("3", kCompleteStepManual),
       .want_error = "step \"3\" matches pending todo 3 \"Later\"; complete_step only signs the "
                     "current in_progress item; finish todo 2 \"Sub\" first"},
      {.name = "with several current phases the last is named",
       .state =
           std::vector<TodoItem>{
               {"One", "in_progress", ""}, {"Two", " in_progress", ""}, {"Three", "", ""}},
       .args = completeStepTestArgs("3", kCompleteStepManual),
       .want_error = "step \"3\" matches pending todo 3 \"Three\"; complete_step only signs the "
                     "current in_progress item; finish todo 2 \"Two\" first"},
      {.name = "a phase with an unfinished sub-step",
       .state = std::vector<TodoItem>{{"Build the lexer", "in_progress", "", 0},
                                      {"Tokens", "completed", "", 1},
                                      {"Comments", "pending", "", 1}},
       .args = completeStepTestArgs("Build the lexer", kCompleteStepManual),
       .want_error = "step \"Build the lexer\" matches phase 1 \"Build the lexer\" whose "
                     "sub-steps are unfinished; complete sub-step 3 \"Comments\" first, then sign "
                     "the phase off"},
      {.name = "an unknown status",
       .state = std::vector<TodoItem>{{"Ship", "blocked", ""}},
       .args = completeStepTestArgs("1", kCompleteStepManual),
       .want_error = "step \"1\" matches todo 1 (\"Ship\") but its status is \"blocked\"; "
                     "complete_step requires in_progress or completed"},
      {.name = "a renewal names the last index",
       .state = all_done,
       .args = completeStepTestArgs("Release notes", kCompleteStepManual),
       .want_error = "step \"Release notes\" has no matching todo_write item and every current "
                     "todo is already completed; this is a renewal sign-off, so retry "
                     "complete_step with step_index 2 (the final existing todo \"Test the "
                     "parser\") and the fresh evidence \u2014 do not invent a new step or "
                     "rewrite the completed list"},
      {.name = "the renewal by index",
       .state = all_done,
       .args = completeStepTestArgs("2", kCompleteStepManual),
       .want = "Step \"2\" signed off with 1 evidence item(s) [manual]. Host evidence: "
               "host-verified 0, manual/unverified 1. Todo step: todo-matched 2 (\"Test the "
               "parser\"). The matched todo was already completed; the task list is unchanged."},
      {.name = "no match lists the inventory",
       .state = long_plan,
       .args = completeStepTestArgs("Polish", kCompleteStepManual),
       .want_error = "step \"Polish\" has no matching todo_write item in the current task list; "
                     "cite a todo verbatim or by number: 1) \"Step 1" +
                     std::string(54, 'x') +
                     "\u2026\", 2) \"Step 2\", 3) \"Step 3\", 4) \"Step 4\", 5) \"Step 5\", 6) "
                     "\"Step 6\", 7) \"Step 7\", 8) \"Step 8\", 9) \"Step 9\", 10) \"Step 10\", "
                     "11) \"Step 11\", 12) \"Step 12\", \u2026 2 more"},
      {.name = "the ledger's latest list wins over the state",
       .receipts = {{"todo_write",
                     R"({"todos":[{"content":"Write the parser","status":"in_progress"}]})"}},
       .state = kCompleteStepPlan,
       .args = completeStepTestArgs("1", kCompleteStepManual),
       .want = std::string("Step \"1\" signed off with 1 evidence item(s) [manual]. Host "
                           "evidence: host-verified 0, manual/unverified 1. Todo step: "
                           "todo-matched 1 (\"Write the parser\").") +
               kCompleteStepAdvanced},
  };
  for (const auto& c : cases) runCompleteStepTestCase(c);
}

TEST(CompleteStep, VerificationEvidence) {
  // Builds one verification item; dump() supplies the quotes and escapes any inside the command.
  const auto verify = [](const std::string& command) {
    return R"({"kind":"verification","summary":"passes","command":)" + base::Json(command).dump() +
           "}";
  };
  const std::string signed_off =
      "Step \"Test the parser\" signed off with 1 evidence item(s) [verification]. Host "
      "evidence: host-verified 1, manual/unverified 0. Todo step: todo-matched 2 (\"Test the "
      "parser\").";
  const completeStepTestCase cases[] = {
      {.name = "a successful run with extra flags proves the cited command",
       .receipts = {{"bash", completeStepTestBash("go test -count=1 ./...")}},
       .state = kCompleteStepPlan,
       .args = completeStepTestArgs("Test the parser", verify("go test ./...")),
       .want = signed_off + kCompleteStepAdvanced},
      {.name = "blank command",
       .args = completeStepTestArgs("x", verify(" ")),
       .want_error = "evidence 1: verification command is required for host verification \u2014 "
                     "cite the command you ran, or use kind \"manual\""},
      {.name = "only a failed run; the current item stays",
       .receipts = {{"bash", completeStepTestBash("make check"), false}},
       .state = kCompleteStepPlan,
       .session = std::vector<completeStepTestCall>{{"bash", completeStepTestBash("make check"),
                                                     "error: exit status 2"}},
       .args = completeStepTestArgs("Test the parser", verify("make check")),
       .want_error = "evidence 1: verification command \"make check\" ran but exited non-zero, "
                     "so it can't prove the step; if the non-zero exit is itself the expected "
                     "proof (e.g. a file is gone), re-run it so it succeeds (append \"|| true\") "
                     "and sign off again; todo 2 \"Test the parser\" remains in_progress \u2014 "
                     "repair the evidence and retry this step before moving on"},
      {.name = "a successful conversation call proves it",
       .session = std::vector<completeStepTestCall>{{"bash",
                                                     completeStepTestBash("npm run build --prod")}},
       .args = completeStepTestArgs("x", verify("npm run build...")),
       .want = std::string("Step \"x\" signed off with 1 evidence item(s) [verification]. Host "
                           "evidence: host-verified 1, manual/unverified 0.") +
               kCompleteStepAdvanced},
      {.name = "a tool cited by its name",
       .session = std::vector<completeStepTestCall>{{"read_file", R"({"path":"a.txt"})"}},
       .args = completeStepTestArgs("x", verify("read_file")),
       .want = std::string("Step \"x\" signed off with 1 evidence item(s) [verification]. Host "
                           "evidence: host-verified 1, manual/unverified 0.") +
               kCompleteStepAdvanced},
      {.name = "failed and blocked calls prove nothing; the hint lists what ran",
       .receipts = {{"bash", completeStepTestBash("make lint")},
                    {"bash", completeStepTestBash("make lint")},
                    {"bash", completeStepTestBash("echo " + std::string(90, 'y'))}},
       .session =
           std::vector<completeStepTestCall>{
               {"bash", completeStepTestBash("npm test"), "error: exit status 1"},
               {"read_file", R"({"path":"b.txt"})", "blocked: denied"},
               {"todo_write", R"({"todos":[]})"},
               {"bash", completeStepTestBash("make lint")},
               {"grep", R"({"pattern":"x"})"},
               {"write_file", completeStepTestPath("src/a.go")},
           },
       .args = completeStepTestArgs("x", verify("npm test")),
       .want_error = "evidence 1: verification command \"npm test\" has no matching successful "
                     "receipt \u2014 cite the command exactly as it ran in the session; commands "
                     "that ran: [\"echo " +
                     std::string(75, 'y') +
                     "\u2026\" \"make lint\" \"grep\" \"write_file src/a.go\"] \u2014 pick the "
                     "matching one and retry complete_step"},
      {.name = "nothing ran: no hint",
       .args = completeStepTestArgs("x", verify("npm test")),
       .want_error = "evidence 1: verification command \"npm test\" has no matching successful "
                     "receipt \u2014 cite the command exactly as it ran in the session"},
      {.name = "delivery: an opaque command after a mutation",
       .receipts = {{"write_file", completeStepTestPath("a.txt")},
                    {"bash", completeStepTestBash("cat a.txt")}},
       .delivery = true,
       .args = completeStepTestArgs("x", verify("cat a.txt")),
       .want_error = "evidence 1: command \"cat a.txt\" ran successfully but is not a recognized "
                     "delivery verification; do not cite an opaque command as verification. Use "
                     "a project test/check/lint command, or for JavaScript syntax use node "
                     "--check <file> (a read-only extraction pipeline ending in node --check "
                     "also works). If this was only a visible/manual inspection, cite kind "
                     "manual or files without a command, then rerun and cite a recognized "
                     "verifier after any opaque mutation"},
      {.name = "delivery: the same command before any mutation",
       .receipts = {{"bash", completeStepTestBash("cat a.txt")}},
       .delivery = true,
       .args = completeStepTestArgs("x", verify("cat a.txt")),
       .want = std::string("Step \"x\" signed off with 1 evidence item(s) [verification]. Host "
                           "evidence: host-verified 1, manual/unverified 0.") +
               kCompleteStepAdvanced},
  };
  for (const auto& c : cases) runCompleteStepTestCase(c);
}

// Covers evidence that cites files, and review evidence. A diff needs a successful write of a
// cited path, while files evidence also accepts a read or a successful command that mentions the
// path. Paths are compared without a leading "./" and without regard to case, so "./src/a.go"
// matches a write of "src/A.go".
TEST(CompleteStep, PathAndReviewEvidence) {
  // The list is raw JSON, not a C++ list, so a row can pass "[]" or "null"; both are refused as
  // missing paths.
  const auto paths = [](const std::string& kind, const std::string& list) {
    return R"({"kind":")" + kind + R"(","summary":"changed","paths":)" + list + "}";
  };
  // One write more than the hint shows. Listed newest first, it runs from f9.go to f2.go, and
  // f1.go must be absent.
  std::vector<evidence_testing::TurnReceipt> nine_writes;
  for (int i = 1; i <= 9; ++i) {
    nine_writes.push_back({"write_file", completeStepTestPath("f" + std::to_string(i) + ".go")});
  }
  // Template for a sign-off with one host-verified item. The "{}" is a plain marker that signed1
  // replaces with the evidence kind.
  const std::string host1 = std::string("Step \"x\" signed off with 1 evidence item(s) [") + "{}" +
                            "]. Host evidence: host-verified 1, manual/unverified 0." +
                            kCompleteStepAdvanced;
  const auto signed1 = [&](const std::string& kind) {
    // Works on a copy so that the marker stays in the template for the next call.
    std::string s = host1;
    s.replace(s.find("{}"), 2, kind);
    return s;
  };
  const completeStepTestCase cases[] = {
      {.name = "diff without paths",
       .args = completeStepTestArgs("x", paths("diff", "[]")),
       .want_error = "evidence 1: diff evidence requires paths for host verification \u2014 cite "
                     "the files you changed"},
      {.name = "diff of a file nobody wrote lists the eight newest writes",
       .receipts = nine_writes,
       .args = completeStepTestArgs("x", paths("diff", R"(["g.go"])")),
       .want_error = "evidence 1: diff paths have no matching successful writer receipt in this "
                     "turn; files written this turn: [\"f9.go\" \"f8.go\" \"f7.go\" \"f6.go\" "
                     "\"f5.go\" \"f4.go\" \"f3.go\" \"f2.go\"] \u2014 cite one as it actually ran, "
                     "or run the check now"},
      {.name = "diff proven by the ledger, paths compared normalised",
       .receipts = {{"write_file", completeStepTestPath("src/A.go")}},
       .args = completeStepTestArgs("x", paths("diff", R"(["./src/a.go"])")),
       .want = signed1("diff")},
      {.name = "diff proven by a successful conversation write only",
       .session = std::vector<completeStepTestCall>{{"write_file", completeStepTestPath("a.go"),
                                                     "error: denied"},
                                                    {"write_file", completeStepTestPath("b.go")},
                                                    {"read_file", R"({"path":"c.go"})"}},
       .args = completeStepTestArgs("x", paths("diff", R"(["b.go"])")),
       .want = signed1("diff")},
      {.name = "diff not proven by a read or a failed write",
       .session = std::vector<completeStepTestCall>{{"write_file", completeStepTestPath("a.go"),
                                                     "error: denied"},
                                                    {"read_file", R"({"path":"c.go"})"}},
       .args = completeStepTestArgs("x", paths("diff", R"(["c.go","a.go"])")),
       .want_error = "evidence 1: diff paths have no matching successful writer receipt in this "
                     "turn"},
      {.name = "files without paths",
       .args = completeStepTestArgs("x", paths("files", "null")),
       .want_error = "evidence 1: files evidence requires paths for host verification \u2014 cite "
                     "the files you touched"},
      {.name = "files mentioned by a successful command",
       .receipts = {{"bash", completeStepTestBash("sed -n 1,5p src/B.txt")}},
       .args = completeStepTestArgs("x", paths("files", R"(["src/b.txt"])")),
       .want = signed1("files")},
      {.name = "files read in the conversation",
       .session = std::vector<completeStepTestCall>{{"read_file", R"({"path":"c.go"})"}},
       .args = completeStepTestArgs("x", paths("files", R"(["c.go"])")),
       .want = signed1("files")},
      {.name = "files nobody touched",
       .receipts = {{"read_file", R"({"path":"a.go"})"},
                    {"bash", completeStepTestBash("cat z.go"), false}},
       .args = completeStepTestArgs("x", paths("files", R"(["z.go"])")),
       .want_error = "evidence 1: file paths have no matching successful read/write receipt in "
                     "this turn; files touched this turn: [\"a.go\"] \u2014 cite one as it "
                     "actually ran, or run the check now"},
      {.name = "review without a review run",
       .receipts = {{"write_file", completeStepTestPath("a.go")}},
       .args = completeStepTestArgs("x", R"({"kind":"review","summary":"clean"})"),
       .want_error = "evidence 1: review evidence requires a completed review run in this turn; "
                     "after a mutation, the review must be newer and cover the changed result"},
      {.name = "review after a review run",
       .receipts = {{"review", R"({"prompt":"check"})"}},
       .args = completeStepTestArgs("x", R"({"kind":"review","summary":"clean"})"),
       .want = signed1("review")},
  };
  for (const auto& c : cases) runCompleteStepTestCase(c);
}

// Covers the rule that a declared check must have succeeded after the newest write the evidence
// relies on. With writes of a.go and b.go around one "make test", citing only a.go would put the
// check after the write, but citing b.go as well moves the limit to the later write and the check
// is too old. Manual evidence relies on no write, so nothing is enforced and the answer does not
// mention checks.
TEST(CompleteStep, ProjectChecks) {
  const std::string diff = R"({"kind":"diff","summary":"changed","paths":["a.go"]})";
  // The padding shows that command and source are trimmed before they are matched and printed. The
  // second entry is blank: it demands no run, yet the answer still reports "project checks 2".
  const std::vector<instruction::VerifyCheck> checks = {{" make test ", " AGENTS.md ", 3},
                                                        {"  ", "", 0}};
  // The source is printed with its line, as in "AGENTS.md:3". A check with an empty source is
  // reported as coming from "project memory" instead.
  const std::string refused =
      "project check \"make test\" from AGENTS.md:3 has no matching successful bash receipt "
      "after the latest matching write in this turn";
  const completeStepTestCase cases[] = {
      {.name = "check not run after the write",
       .receipts = {{"bash", completeStepTestBash("make test")},
                    {"write_file", completeStepTestPath("a.go")}},
       .checks = checks,
       .args = completeStepTestArgs("x", diff),
       .want_error = refused},
      {.name = "check run after the write; blank checks are counted",
       .receipts = {{"write_file", completeStepTestPath("a.go")},
                    {"bash", completeStepTestBash("make test")}},
       .checks = checks,
       .args = completeStepTestArgs("x", diff),
       .want = std::string("Step \"x\" signed off with 1 evidence item(s) [diff]. Host evidence: "
                           "host-verified 1, manual/unverified 0. Project checks: project checks "
                           "2.") +
               kCompleteStepAdvanced},
      {.name = "the latest write of any cited path counts",
       .receipts = {{"write_file", completeStepTestPath("a.go")},
                    {"bash", completeStepTestBash("make test")},
                    {"write_file", completeStepTestPath("b.go")}},
       .checks = std::vector<instruction::VerifyCheck>{{"make test", "", 0}},
       .args =
           completeStepTestArgs("x", diff + R"(,{"kind":"files","summary":"s","paths":["b.go"]})"),
       .want_error = "project check \"make test\" from project memory has no matching successful "
                     "bash receipt after the latest matching write in this turn"},
      {.name = "a sign-off not backed by a write enforces nothing",
       .receipts = {{"write_file", completeStepTestPath("a.go")}},
       .checks = checks,
       .args = completeStepTestArgs("x", kCompleteStepManual),
       .want = std::string("Step \"x\" signed off with 1 evidence item(s) [manual]. Host "
                           "evidence: host-verified 0, manual/unverified 1.") +
               kCompleteStepAdvanced},
  };
  for (const auto& c : cases) runCompleteStepTestCase(c);
}

// Pins what the model and the host are told about the tool. These texts and limits have to agree
// with the behaviour tested above, so change them together.
TEST(CompleteStep, Contract) {
  completeStep tool;
  EXPECT_EQ(tool.Name(), "complete_step");
  EXPECT_TRUE(tool.ReadOnly());
  EXPECT_FALSE(tool.PlanModeSafe());
  const std::string desc = tool.Description();
  // Counts bytes, not characters: a long dash takes three bytes in UTF-8. Together with the
  // sentences below this catches added or dropped text, so an edit of the description needs a new
  // number here.
  EXPECT_EQ(desc.size(), 889u);
  // Neighbouring fragments share the single space between sentences, one ending with it and the
  // next beginning with it. They are searched for separately, so the loop does not check their
  // order.
  for (const char* sentence : {
           "Record the evidence-backed completion of ONE step of an approved plan. ",
           " Call it as you finish each step instead of silently moving on: it signs the step off "
           "with PROOF it is done \u2014 the verification you ran (command + result), a completed "
           "built-in review that is fresh for any later changes, the diff/files you changed, or a "
           "manual check. ",
           " A completion with no evidence is REJECTED, so don't claim a step is done until you "
           "can show why. ",
           " The host advances the task list for you when you sign off \u2014 it marks this step "
           "completed and moves the next to in_progress, so you don't need a separate todo_write "
           "to mark completions. ",
       }) {
    EXPECT_NE(desc.find(sentence), std::string::npos) << sentence;
  }
  auto schema = base::ParseJson(tool.Schema());
  // The schema is dereferenced below, so a text that does not parse must end the test here.
  ASSERT_TRUE(schema.has_value());
  // Neither step nor step_index is listed, because either one is enough; the schema leaves that
  // rule to the tool, which refuses a call that has neither. Arrays compare in order, so
  // reordering the keys also fails.
  EXPECT_EQ((*schema)["required"], base::Json::parse(R"(["result","evidence"])"));
  // Through a const reference a lookup cannot add a missing key, and nlohmann::json requires the
  // key to exist. Renaming a property therefore means updating the lookups below.
  const base::Json& props = (*schema)["properties"];
  // Agrees with the tool, which treats 0 as absent and refuses -2.
  EXPECT_EQ(props["step_index"]["minimum"], 1);
  EXPECT_EQ(props["evidence"]["minItems"], 1);
  EXPECT_EQ(props["evidence"]["items"]["required"], base::Json::parse(R"(["kind","summary"])"));
  // "review" belongs to the accepted kinds, and the order of the list is part of the comparison.
  EXPECT_EQ(props["evidence"]["items"]["properties"]["kind"]["enum"],
            base::Json::parse(R"(["verification","review","diff","files","manual"])"));
  // The command is optional in the schema, since only verification needs it. This description is
  // where the model learns of the demand before a call is refused for a blank command.
  EXPECT_EQ(props["evidence"]["items"]["properties"]["command"]["description"],
            "REQUIRED for verification evidence: the command as it actually ran (e.g. \"go test "
            "./...\") \u2014 it is checked against this session's real command history.");
}

}  // namespace
}  // namespace kestovan::tool::builtin
