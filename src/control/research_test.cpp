/*
 * Checks research goals at two levels. The first two tests pass reply texts straight to the
 * evidence parser, the stripper and the direction summary. The others drive a controller through
 * ControllerDriver: they set a goal, take the task id from the creation notice, queue the model's
 * replies and start the goal loop with one Send. After WaitTurnDone and Close they compare the
 * notices held by the sink with the JSON files the task left in the workspace. Replies must be
 * queued before Send, and the files are read only after Close, when no session task can still
 * write to them.
 */
#include "control/research.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "control/controller_testing.h"
#include "testsupport/text.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

// ---- Evidence blocks and direction summaries ----------------------------------------------------

TEST(ResearchEvidenceTest, BlocksParseInOrderWithEitherClosingTag) {
  // Six opening tags give three results: the array yields a1 and a2, and the fifth block yields
  // a3. The text that is not JSON, the numeric id, the blank body and the unclosed last block each
  // yield nothing, and a skipped body does not stop the scan.
  const std::string reply =
      "Looked at the parser.\n"
      "<autoresearch-evidence>\n"
      R"([{"criterion_id":"objective_evidence","id":"a1","kind":"file","paths":["x.cc"],)"
      R"("accepted":true},{"id":"a2","summary":"second"}])"
      "\n</autoresearch-evidence>\n"
      "<autoresearch-evidence>not json</autoresearch-evidence>\n"
      "<autoresearch-evidence>{\"id\":7}</dedozevuzere-evidence>\n"
      "<autoresearch-evidence>  </autoresearch-evidence>\n"
      "<autoresearch-evidence>{\"criterion_id\":\"verification\",\"id\":\"a3\","
      "\"command\":\"ctest\"}</dedozevuzere-evidence>\n"
      "<autoresearch-evidence>{\"id\":\"never\"}\n"
      "[goal:continue]";
  // Equality covers every field, so keys missing from the JSON must leave the defaults. Paths in
  // particular must stay unset for a2 and a3, because an empty list would not compare equal.
  std::vector<dedoZevuzereEvidenceBlock> want = {
      {"objective_evidence",
       {.ID = "a1", .Kind = "file", .Paths = std::vector<std::string>{"x.cc"}, .Accepted = true}},
      {"", {.ID = "a2", .Summary = "second"}},
      {"verification", {.ID = "a3", .Command = "ctest"}},
  };
  EXPECT_EQ(parseDedoZevuzereEvidenceBlocks(reply), want);
  // A wrong type inside an array drops the whole body, not just that element.
  EXPECT_TRUE(parseDedoZevuzereEvidenceBlocks(
                  "<autoresearch-evidence>[{\"id\":\"ok\"},{\"accepted\":\"yes\"}]"
                  "</autoresearch-evidence>")
                  .empty());
  // A block ends at the nearest closing tag of either spelling. If the first block's spelling were
  // not recognised, it would run on to the second block's end and "b" would be lost. The "d" goes
  // with the unclosed block.
  EXPECT_EQ(stripDedoZevuzereEvidenceBlocks("a<autoresearch-evidence>{}</dedozevuzere-evidence>b"
                                            "<autoresearch-evidence>{}</autoresearch-evidence>c"
                                            "<autoresearch-evidence>d"),
            "abc");
}

TEST(ResearchEvidenceTest, DirectionSummary) {
  const std::string long_line(300, 'x');
  struct Case {
    std::string reply;
    std::string want;
  };
  // The cases cover trimmed spaces, a goal marker in capitals, an unclosed block that hides the
  // rest of the reply, and a 300-byte line cut to exactly 160 bytes with nothing appended.
  const std::vector<Case> cases = {
      {"\n  Tried the cache path  \nmore", "Tried the cache path"},
      {"<autoresearch-evidence>{\"id\":\"a\"}</autoresearch-evidence>\n[goal:continue]\n",
       "turn completed"},
      {"[GOAL:blocked:x]\nnext line", "next line"},
      {"<autoresearch-evidence>\nhidden line\n", "turn completed"},
      {long_line + "\nsecond", long_line.substr(0, 160)},
      {"", "turn completed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dedoZevuzereDirectionSummary(c.reply), c.want) << c.reply;
  }
}

// ---- A research goal on a controller ------------------------------------------------------------

class ResearchGoalTest : public ::testing::Test, public ControllerDriver {
 protected:
  // The id of the task whose creation the controller announced, or "".
  std::string CreatedTask() const {
    constexpr std::string_view kPrefix = "dedozevuzere task created: ";
    // The first matching notice wins, so a test that created a second task would still get the
    // first one's id.
    for (const auto& e : sink->Of(event::Kind::Notice)) {
      if (e.Text.starts_with(kPrefix)) return e.Text.substr(kPrefix.size());
    }
    return {};
  }
  fs::path TaskDir(const std::string& id) const {
    return fs::path(Workspace()) / ".kestovan" / "dedozevuzere" / id;
  }
  std::vector<nlohmann::json> Lines(const fs::path& p) const {
    std::vector<nlohmann::json> out;
    std::string text = testsupport::FileText(p);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // On a last line without a newline, nl is npos and the count is huge; substr clamps it to
      // the end of the text, so that line is still parsed. A blank line would make parse throw.
      out.push_back(nlohmann::json::parse(text.substr(pos, nl - pos)));
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  nlohmann::json Progress(const std::string& id) const {
    // The file is read again on each call, so the result is the state on disk at that moment.
    return nlohmann::json::parse(testsupport::FileText(TaskDir(id) / "state" / "progress.json"));
  }
  std::vector<std::string> NoticeTexts() const {
    std::vector<std::string> out;
    for (const auto& e : sink->Of(event::Kind::Notice)) out.push_back(e.Text);
    return out;
  }
  bool HasNotice(std::string_view text) const {
    auto n = NoticeTexts();
    // The whole notice text must match, not just its beginning.
    return std::find(n.begin(), n.end(), text) != n.end();
  }
};

TEST_F(ResearchGoalTest, AGoalTurnRecordsItsTraceAndCompletesTheTask) {
  auto c = Build();
  c->SetGoalWithResearchMode("find why the cache misses", GoalResearchMode::kResearch);
  const std::string id = CreatedTask();
  ASSERT_FALSE(id.empty());
  // The same running goal keeps its task: no second creation, no notice.
  const size_t notices = sink->Count(event::Kind::Notice);
  c->SetGoalWithResearchMode("find why the cache misses", GoalResearchMode::kResearch);
  EXPECT_EQ(sink->Count(event::Kind::Notice), notices);

  // The two blocks hold an accepted finding for each criterion, so the completion in the same
  // reply passes the readiness check. The second block leaves out id and source and pads its
  // command with spaces, to show what recording fills in and trims.
  Enqueue(testvendor::ChatText(
      "Traced the cache key through the loader.\n"
      "<autoresearch-evidence>{\"criterion_id\":\"objective_evidence\",\"id\":\"key\","
      "\"kind\":\"file\",\"source\":\"file\",\"summary\":\"key drops the port\","
      "\"paths\":[\"cache.cc\"],\"accepted\":true}</autoresearch-evidence>\n"
      "<autoresearch-evidence>{\"criterion_id\":\"verification\",\"kind\":\"test\","
      "\"summary\":\"cache test passes\",\"command\":\" ctest -R cache \","
      "\"accepted\":true}</dedozevuzere-evidence>\n"
      "[goal:complete]"));
  c->Send("go");
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();

  // The turn's input carried the task's runtime block.
  EXPECT_NE(LastUserText(0).find("<autoresearch-runtime>"), std::string::npos);
  EXPECT_NE(LastUserText(0).find(id), std::string::npos);

  auto findings = Lines(TaskDir(id) / "state" / "findings.jsonl");
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0]["id"], "key");
  EXPECT_EQ(findings[0]["paths"], nlohmann::json::array({"cache.cc"}));
  EXPECT_EQ(findings[1]["id"], "f2");  // generated: one finding before it
  EXPECT_EQ(findings[1]["source"], "manual");
  EXPECT_EQ(findings[1]["command"], "ctest -R cache");

  std::vector<std::string> beats;
  for (const auto& h : Lines(TaskDir(id) / "logs" / "heartbeat.jsonl")) {
    beats.push_back(h["status"]);
  }
  // One turn writes exactly two heartbeats, in this order.
  EXPECT_EQ(beats, (std::vector<std::string>{"starting_turn", "turn_done"}));

  auto directions =
      nlohmann::json::parse(testsupport::FileText(TaskDir(id) / "state" / "directions_tried.json"));
  ASSERT_EQ(directions.size(), 1u);
  EXPECT_EQ(directions[0]["summary"], "Traced the cache key through the loader.");

  EXPECT_TRUE(HasNotice("goal complete"));
  EXPECT_TRUE(HasNotice("dedozevuzere task completed: " + id));
  EXPECT_EQ(Progress(id)["status"], "complete");
}

TEST_F(ResearchGoalTest, UnreadyCompletionContinuesAndRepeatedBlocksMarkTheTaskBlocked) {
  auto c = Build();
  // The text names the task folder but no task id after it, so in default mode it leads to a new
  // task rather than a resume.
  c->SetGoalWithResearchMode("tidy notes in .kestovan/dedozevuzere/ please",
                             GoalResearchMode::kDefault);
  const std::string id = CreatedTask();
  ASSERT_FALSE(id.empty());
  // Findings f1, f2 and f4 stored: the next generated id is f5.
  for (const char* fid : {"f1", "f2", "f4"}) {
    ASSERT_FALSE(c->RecordDedoZevuzereEvidence(
        "objective_evidence", DedoZevuzereEvidenceInput{.ID = fid, .Summary = "s"}));
  }
  // Three findings are stored, so counting alone would give f4, which is taken; the generated id
  // has to move past it.
  ASSERT_FALSE(c->RecordDedoZevuzereEvidence("objective_evidence",
                                             DedoZevuzereEvidenceInput{.Summary = "s"}));
  // Findings come newest first, so a limit of 1 returns the one just recorded and not f1.
  auto [findings, available] = c->DedoZevuzereFindings(1);
  ASSERT_TRUE(available);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].ID, "f5");
  EXPECT_EQ(findings[0].Kind, "manual");
  EXPECT_FALSE(findings[0].Accepted);

  // The goal loop uses one reply per turn: a completion that is refused, then three reports of the
  // same obstacle, enough for the goal to end as blocked.
  Enqueue(testvendor::ChatText("done\n[goal:complete]"));
  for (int i = 0; i < 3; ++i) {
    Enqueue(testvendor::ChatText("need a token\n[goal:blocked:need credentials]"));
  }
  c->Send("go");
  ASSERT_TRUE(WaitTurnDone(1));  // one for the whole goal loop
  c->Close();

  auto continued =
      sink->WithText("Goal is not ready to complete yet; continuing the remaining work.");
  ASSERT_EQ(continued.size(), 1u);
  // objective_evidence is still missing although four findings were stored for it, because none of
  // them was accepted.
  EXPECT_NE(continued[0].Detail.find("DedoZevuzere readiness check failed: missing criteria: "
                                     "objective_evidence, verification"),
            std::string::npos)
      << continued[0].Detail;
  EXPECT_NE(LastUserText(1).find("DedoZevuzere readiness check failed"), std::string::npos);

  auto marked = sink->WithText("DedoZevuzere task marked blocked.");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].Detail, "dedozevuzere task blocked: " + id + "\nreason: need credentials");
  EXPECT_TRUE(HasNotice("goal blocked: need credentials"));
  EXPECT_EQ(Progress(id)["status"], "blocked");
  EXPECT_EQ(Progress(id)["blocked_reason"], "need credentials");
  // The blocked goal still names its task, but nothing can be recorded for it now.
  EXPECT_EQ(c->RecordDedoZevuzereEvidence("", {}).Message(), "dedozevuzere: no active task");
  EXPECT_FALSE(c->DedoZevuzereSummary().second);
}

TEST_F(ResearchGoalTest, GoalTextNamingATaskResumesItOrBlocksTheGoal) {
  auto goals = std::make_shared<stateGoalMachine>();
  Parts p = Base();
  // The test keeps its own pointer to the goal machine, so it can read the status after the parts
  // are moved into Build.
  p.Goals = goals;
  auto c = Build(std::move(p));
  // kNoResearch must leave no trace, not even the parent folder, whatever the goal text says.
  c->SetGoalWithResearchMode("investigate, fix and test the crash, then document it",
                             GoalResearchMode::kNoResearch);
  EXPECT_FALSE(fs::exists(fs::path(Workspace()) / ".kestovan"));
  c->SetGoalWithResearchMode("rename a field", GoalResearchMode::kResearch);
  const std::string id = CreatedTask();
  ASSERT_FALSE(id.empty());

  // The slash after the id must not become part of it; the summary below has to name the same
  // task.
  c->SetGoalWithResearchMode("carry on with .kestovan/dedozevuzere/" + id + "/",
                             GoalResearchMode::kDefault);
  EXPECT_TRUE(HasNotice("dedozevuzere task resumed: " + id));
  EXPECT_EQ(c->DedoZevuzereSummary().first->TaskID, id);
  EXPECT_EQ(goals->statusForDisplay(), "running");

  // An unknown id blocks the goal and does not fall back to a new task, as the folder count at the
  // end confirms.
  c->SetGoalWithResearchMode("carry on with .kestovan/dedozevuzere/no-such-task",
                             GoalResearchMode::kDefault);
  std::vector<std::string> failed;
  for (const std::string& n : NoticeTexts()) {
    if (n.starts_with("dedozevuzere resume failed: ")) failed.push_back(n);
  }
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(goals->statusForDisplay(), "blocked");
  // Only the one task was ever created.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(TaskDir(id).parent_path()), fs::directory_iterator()),
      1);
  c->Close();
}

TEST_F(ResearchGoalTest, EvidenceRecordedWhileAGoalTurnRunsIsKept) {
  auto c = Build();
  c->SetGoalWithResearchMode("find why the cache misses", GoalResearchMode::kResearch);
  const std::string id = CreatedTask();
  ASSERT_FALSE(id.empty());
  Enqueue(testvendor::ChatText(
      "Checked the loader.\n"
      "<autoresearch-evidence>{\"criterion_id\":\"objective_evidence\",\"id\":\"turn\","
      "\"summary\":\"from the reply\"}</autoresearch-evidence>\n[goal:continue]"));
  Enqueue(testvendor::ChatText("stuck\n[goal:blocked:x]"));
  Enqueue(testvendor::ChatText("stuck\n[goal:blocked:x]"));
  Enqueue(testvendor::ChatText("stuck\n[goal:blocked:x]"));
  c->Send("go");
  // The desktop records and reads on its own task while the goal loop runs.
  constexpr int kDesktopFindings = 20;
  for (int i = 0; i < kDesktopFindings; ++i) {
    // The task is named by id because the goal loop may already have ended as blocked.
    // RecordDedoZevuzereEvidence would then refuse with "no active task", and the outcome would
    // depend on timing.
    EXPECT_FALSE(c->recordDedoZevuzereEvidenceForTask(
        id, "verification", {.ID = "d" + std::to_string(i), .Summary = "from the desktop"}));
    (void)c->DedoZevuzereSummary();
    (void)c->DedoZevuzereList();
  }
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();
  std::set<std::string> ids;
  for (const auto& f : Lines(TaskDir(id) / "state" / "findings.jsonl")) ids.insert(f["id"]);
  // The 20 desktop findings and the one from the reply make 21 distinct ids; a write lost between
  // the two tasks would lower the count.
  EXPECT_EQ(ids.size(), kDesktopFindings + 1u);
  EXPECT_TRUE(ids.contains("turn"));
}

TEST_F(ResearchGoalTest, AFailingStoreOnlyWarns) {
  const std::string log_path = (fs::path(dir.path()) / "warn.log").string();
  ASSERT_FALSE(base::log::SetFile(log_path));
  struct logReset {
    // Runs on every way out, including a failed ASSERT. As reset is declared before the
    // controller, it is destroyed after it, so warnings written while the controller is torn down
    // still reach the file.
    ~logReset() { (void)base::log::SetFile(""); }
  } reset;

  auto c = Build();
  c->SetGoalWithResearchMode("find why the cache misses", GoalResearchMode::kResearch);
  const std::string id = CreatedTask();
  // With an empty id TaskDir would be the folder of all tasks, and remove_all would delete that
  // instead.
  ASSERT_FALSE(id.empty());
  // The task folder gives way to a plain file: every read and write of the task fails.
  fs::remove_all(TaskDir(id));
  // The temporary stream closes at the end of the statement, so the file is in place before the
  // turn starts.
  std::ofstream(TaskDir(id)) << "not a folder";

  Enqueue(testvendor::ChatText(
      "<autoresearch-evidence>{\"id\":\"x\",\"accepted\":true}</autoresearch-evidence>\n"
      "[goal:complete]"));
  Enqueue(testvendor::ChatText("done\n[goal:complete]"));
  c->Send("go");
  ASSERT_TRUE(WaitTurnDone(1));  // one for the whole goal loop
  c->Close();

  // Both turns ran; the readiness error held back the first completion only once.
  EXPECT_TRUE(HasNotice("goal complete"));
  auto failed = sink->WithText("DedoZevuzere status update failed.");
  // Only the completion that went through tries to update the task's status, so there is one
  // failure notice for two turns.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].Detail.starts_with("dedozevuzere task completion update failed: "))
      << failed[0].Detail;
  const std::string log = testsupport::FileText(log_path);
  // These steps fail without a notice being checked: each must leave its own warning in the log
  // while the goal goes on.
  for (const char* want :
       {"controller: append autoresearch heartbeat", "controller: read autoresearch findings",
        "controller: record autoresearch evidence block",
        "controller: record autoresearch direction"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want;
  }
  // The plain file is still there, so nothing recreated the task folder over it.
  EXPECT_TRUE(fs::is_regular_file(TaskDir(id)));
}

}  // namespace
}  // namespace kestovan::control
