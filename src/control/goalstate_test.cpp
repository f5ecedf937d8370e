// The goal state file: its byte form, reading it back into the machine (any supported encoding,
// the scope reconciliation), and what a resumed controller takes from it.

#include "control/goalstate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "control/controller_testing.h"
#include "control/goalmachine.h"
#include "control/sidefiles.h"
#include "fileutil/encoding/encoding.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::control {
namespace {

// Checks the goal state file at three levels: encoding and decoding on plain strings, a goal
// machine reading and writing files in a temporary folder, and a controller resumed on a session
// whose goal file was planted beforehand. goalStateWriteFile does the planting; it makes the
// parent folders and writes in binary mode so that the bytes, UTF-16 included, arrive unchanged.
// The restore tables start each case with a new folder and a machine that already holds a goal,
// which shows whether the file replaced it or left it alone.
void goalStateWriteFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(GoalStateTest, ByteFormIsCompactInDeclaredOrder) {
  goalState full;
  full.Goal = "port <the> parser";
  full.Status = "blocked";
  full.ResearchMode = GoalResearchMode::kNoResearch;
  full.DedoZevuzereTaskID = "t-1";
  full.ScopeID = "goal-0123456789abcdef0123456789abcdef";
  // Two flags are set and two stay false, so the expected text also shows that false flags are
  // left out.
  full.DeliveryCheckpoint = {
      .ScopeID = full.ScopeID, .WorkObserved = true, .PendingMutation = true};
  full.Turns = 4;
  full.Blocks = 3;
  full.Block = "need the key";
  full.Strict = true;
  full.Todos = {{"parse", "completed", "Parsing", 0}, {"emit", "pending", "", 1}};
  const std::string want =
      R"({"goal":"port \u003cthe\u003e parser","status":"blocked","researchMode":2,)"
      R"("dedoZevuzereTaskID":"t-1","scopeID":"goal-0123456789abcdef0123456789abcdef",)"
      R"("deliveryCheckpoint":{"scopeID":"goal-0123456789abcdef0123456789abcdef",)"
      R"("workObserved":true,"pendingMutation":true},"turns":4,"blocks":3,)"
      R"("block":"need the key","strict":true,"todos":[{"content":"parse",)"
      R"("status":"completed","activeForm":"Parsing"},{"content":"emit","status":"pending",)"
      R"("level":1}]})";
  EXPECT_EQ(encodeGoalState(full), want);
  // Decodes the literal text, not the encoder's output, so the two directions can't agree on a
  // shared mistake.
  auto back = decodeGoalState(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, full);
  EXPECT_EQ(encodeGoalState({}), R"({"deliveryCheckpoint":{}})");
}

TEST(GoalStateTest, DecodingRejectsWrongTypesAndIgnoresUnknownKeys) {
  auto ok = decodeGoalState(R"({"GOAL":"g","extra":[1],"deliveryCheckpoint":null,"todos":null})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Goal, "g");
  // One input for each kind of failure: a top level that isn't an object, a string for an integer,
  // an object for a list, a number for a flag inside the checkpoint, and text that ends too early.
  for (std::string_view bad : {R"([])", R"({"turns":"3"})", R"({"todos":{}})",
                               R"({"deliveryCheckpoint":{"workObserved":1}})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeGoalState(bad));
  }
}

// What the machine writes in the states it can be in.
TEST(GoalStateTest, MachineWritesTheFileBesideTheSession) {
  testsupport::TempDir dir;
  const std::string session = dir / "sessions/abc";  // no ".jsonl": the suffix is appended
  const std::string file = goalStatePath(session);
  EXPECT_EQ(file, session + ".goal-state.json");
  stateGoalMachine m;
  m.setStatePath(file);
  // Strict mode before there ever was a goal.
  m.writeState(*m.setStrict(true, {{"a", "pending", ""}}));
  EXPECT_EQ(
      testsupport::FileText(file),
      R"({"deliveryCheckpoint":{},"strict":true,"todos":[{"content":"a","status":"pending"}]})");
  m.writeState(*m.set("ship", GoalResearchMode::kDefault, "task-9", {}));
  const std::string scope = m.capture().scopeID;
  EXPECT_EQ(testsupport::FileText(file),
            R"({"goal":"ship","status":"running","dedoZevuzereTaskID":"task-9","scopeID":")" +
                scope + R"(","deliveryCheckpoint":{"scopeID":")" + scope + R"("}})");
  // Clearing drops the task id and both scope ids along with the goal; only the status "stopped"
  // and the empty checkpoint remain.
  m.writeState(*m.set("", GoalResearchMode::kDefault, "", {}));
  EXPECT_EQ(testsupport::FileText(file), R"({"status":"stopped","deliveryCheckpoint":{}})");
}

// Restores one file per case over a machine that holds a running, strict goal. Whatever the file
// says, the held goal's strict mode must be gone and the epoch must have moved on.
TEST(GoalStateTest, RestoreReconcilesStatusAndScope) {
  const std::string scope = "goal-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  struct Case {
    std::string name, file;
    std::string status;
    bool active;
    bool newScope;  // a scope id other than scope was made
    evidence::DeliveryCheckpoint cp;
  };
  const evidence::DeliveryCheckpoint flags{.ScopeID = scope, .CriteriaEstablished = true};
  // A goal without a status comes back stopped, not running. A checkpoint for another scope is
  // discarded: the one for goal-x loses workObserved, and an empty one under the goal's own scope
  // takes its place. A checkpoint without a scope is adopted, so criteriaEstablished survives and
  // gains the goal's id. Without a goal the checkpoint is dropped altogether and the empty status
  // turns into "stopped".
  for (const auto& tc : std::vector<Case>{
           {"no status",
            R"({"goal":"g","scopeID":")" + scope + R"("})",
            "stopped",
            false,
            false,
            {.ScopeID = scope}},
           {"running",
            R"({"goal":" g ","status":"running","scopeID":")" + scope +
                R"(","deliveryCheckpoint":{"scopeID":")" + scope +
                R"(","criteriaEstablished":true}})",
            "running", true, false, flags},
           {"other scope",
            R"({"goal":"g","status":"running","scopeID":")" + scope +
                R"(","deliveryCheckpoint":{"scopeID":"goal-x","workObserved":true}})",
            "running",
            true,
            false,
            {.ScopeID = scope}},
           {"checkpoint without scope",
            R"({"goal":"g","status":"blocked","scopeID":")" + scope +
                R"(","deliveryCheckpoint":{"criteriaEstablished":true}})",
            "blocked", false, false, flags},
           {"no scope id", R"({"goal":"g","status":"running"})", "running", true, true, {}},
           {"no goal",
            R"({"status":"","deliveryCheckpoint":{"workObserved":true}})",
            "stopped",
            false,
            false,
            {}},
       }) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir dir;
    const std::string session = dir / "s.jsonl";
    goalStateWriteFile(goalStatePath(session), tc.file);
    stateGoalMachine m;
    m.setStatePath(goalStatePath(session));
    // set comes before setStrict because set clears strict mode. The states both return are not
    // written, so the planted file stays as it is.
    m.set("held", GoalResearchMode::kDefault, "", {});
    m.setStrict(true, {});
    // Taken after the setup calls, so that the difference checked below comes from the restore
    // alone. A step computed for the held goal then no longer matches.
    const uint64_t token = m.continuationToken();
    m.restoreFromState(session);
    const goalFields f = m.capture();
    EXPECT_EQ(f.status, tc.status);
    EXPECT_EQ(m.active(), tc.active);
    EXPECT_FALSE(f.strict);
    EXPECT_NE(m.continuationToken(), token);
    if (tc.newScope) {
      // The id is generated, so only its prefix and its being different from the table's scope can
      // be checked.
      EXPECT_TRUE(f.scopeID.starts_with("goal-") && f.scopeID != scope) << f.scopeID;
      EXPECT_EQ(f.deliveryCheckpoint, evidence::DeliveryCheckpoint{.ScopeID = f.scopeID});
      // The new scope id reaches the file with the next write.
      m.persistWithTodos({});
      EXPECT_NE(testsupport::FileText(goalStatePath(session)).find(f.scopeID), std::string::npos);
    } else {
      EXPECT_EQ(f.deliveryCheckpoint, tc.cp);
    }
  }
}

TEST(GoalStateTest, ReadsUTF16AndKeepsTheGoalOnMissingOrBadFiles) {
  // The goal has characters outside ASCII, so a wrongly chosen encoding would show up in the
  // compared text.
  const std::string utf8 = R"({"goal":"überprüfen ✓","status":"running","turns":2})";
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: no file
    std::string goal;
  };
  // The first three cases replace the held goal, the last three must leave it. The torn case keeps
  // 20 bytes: 9 up to the opening quote of the goal and 11 of its text, ending just before the
  // last "n", so the string is never closed and parsing fails.
  for (const auto& tc : std::vector<Case>{
           {"utf-16le", fileutil::encoding::Encode(utf8, fileutil::encoding::Kind::UTF16LEBOM),
            "überprüfen ✓"},
           {"utf-16be", fileutil::encoding::Encode(utf8, fileutil::encoding::Kind::UTF16BEBOM),
            "überprüfen ✓"},
           {"utf-8 bom", std::string(fileutil::encoding::kUTF8BOM) + utf8, "überprüfen ✓"},
           {"missing", std::nullopt, "held goal"},
           {"not an object", std::string("[1]"), "held goal"},
           {"torn", utf8.substr(0, 20), "held goal"},
       }) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir dir;
    const std::string session = dir / "s.jsonl";
    if (tc.bytes) goalStateWriteFile(goalStatePath(session), *tc.bytes);
    stateGoalMachine m;
    // No state path is set here: restoreFromState works out the file from the session path it is
    // given.
    m.set("held goal", GoalResearchMode::kDefault, "", {});
    m.restoreFromState(session);
    EXPECT_EQ(m.goalText(), tc.goal);
    // Holds in each case, since the readable files say "running" and the held goal was running
    // already.
    EXPECT_TRUE(m.active());
  }
}

// The status must match exactly: "Complete" hands over nothing, although keys are matched without
// regard to case. One machine serves all the cases, so each call has to read the file anew.
TEST(GoalStateTest, TerminalTodosOnlyOfAFinishedGoal) {
  testsupport::TempDir dir;
  const std::string session = dir / "s.jsonl";
  stateGoalMachine m;
  const std::string todos = R"(,"todos":[{"content":"a","status":"completed"}]})";
  for (const auto& [status, handed] :
       std::vector<std::pair<std::string, bool>>{{"complete", true},
                                                 {"blocked", true},
                                                 {"stopped", true},
                                                 {"running", false},
                                                 {"", false},
                                                 {"Complete", false}}) {
    SCOPED_TRACE(status);
    goalStateWriteFile(goalStatePath(session), R"({"status":")" + status + "\"" + todos);
    EXPECT_EQ(m.terminalTodosFromState(session).has_value(), handed);
  }
  goalStateWriteFile(goalStatePath(session), R"({"status":"complete"})");
  EXPECT_FALSE(m.terminalTodosFromState(session));
}

// ---- A resumed controller ----------------------------------------------------------------------

class GoalResumeTest : public ::testing::Test, public ControllerDriver {};

TEST_F(GoalResumeTest, AFinishedGoalPutsItsTodosAndCheckpointBack) {
  const std::string other = SessionDir() + "/other.jsonl";
  goalStateWriteFile(
      goalStatePath(other),
      R"({"status":"complete","scopeID":"goal-s","deliveryCheckpoint":{"scopeID":"goal-s",)"
      R"("workObserved":true},"todos":[{"content":"a","status":"completed"},)"
      R"({"content":"b","status":"completed"},{"content":"c","status":"in_progress"}]})");
  auto c = Build();
  c->Resume(std::make_shared<session::Session>(), other);
  EXPECT_EQ(c->Todos(),
            (std::vector<evidence::TodoItem>{
                {"a", "completed", ""}, {"b", "completed", ""}, {"c", "in_progress", ""}}));
  EXPECT_EQ(agent->DeliveryCheckpoint(),
            (evidence::DeliveryCheckpoint{.ScopeID = "goal-s", .WorkObserved = true}));
  c->Close();
}

TEST_F(GoalResumeTest, ARunningGoalIsResumedWithoutItsTodos) {
  const std::string other = SessionDir() + "/other.jsonl";
  goalStateWriteFile(goalStatePath(other),
                     R"({"goal":"ship it","status":"running","scopeID":"goal-r",)"
                     R"("deliveryCheckpoint":{},"todos":[{"content":"a","status":"pending"}]})");
  auto c = Build();
  c->Resume(std::make_shared<session::Session>(), other);
  EXPECT_TRUE(c->Todos().empty());
  c->Close();
  // The goal runs on: the next turn carries it.
  Enqueue(testvendor::ChatText("done\n[goal:complete]"));
  auto again = Build();
  again->Resume(std::make_shared<session::Session>(), other);
  // The reply queued above ends with the completion marker, so the goal finishes in this one turn
  // and needs no continuation.
  again->Send("go on");
  ASSERT_TRUE(WaitTurnDone(1));
  again->Close();
  // The message sent was "go on", so the goal's text can only have come from the restored state.
  EXPECT_NE(LastUserText(0).find("ship it"), std::string::npos) << LastUserText(0);
  EXPECT_NE(testsupport::FileText(goalStatePath(other)).find(R"("status":"complete")"),
            std::string::npos);
}

// The goal is set before the controller moves to a session that has no goal file, so it has to
// survive the switch in memory.
TEST_F(GoalResumeTest, AMissingFileKeepsTheGoalTheControllerHeld) {
  auto c = Build();
  c->SetGoalWithResearchMode("keep this goal", GoalResearchMode::kNoResearch);
  c->Resume(std::make_shared<session::Session>(), SessionDir() + "/no-goal-file.jsonl");
  // Resuming by itself must not create a goal file for the new session.
  EXPECT_FALSE(std::filesystem::exists(goalStatePath(SessionDir() + "/no-goal-file.jsonl")));
  // The held goal is still running: the next turn carries its block.
  Enqueue(testvendor::ChatText("ok\n[goal:complete]"));
  c->Send("next");
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();
  EXPECT_NE(LastUserText(0).find("keep this goal"), std::string::npos) << LastUserText(0);
  std::vector<std::string> notices;
  // Gathers all notices and looks for the one wanted, as its position among the others doesn't
  // matter. Finding it shows that the marker was applied to the held goal.
  for (const auto& e : sink->Of(event::Kind::Notice)) notices.push_back(e.Text);
  EXPECT_NE(std::find(notices.begin(), notices.end(), "goal complete"), notices.end());
}

}  // namespace
}  // namespace kestovan::control
