/*
 * Checks how tool results change the gate's memory and what later proposals then meet. The tests
 * feed observations through ObserveResult on a Harness gate, then compare metrics, live and
 * persisted snapshots, guidance texts and DecideMutation results. They pin the limits of three
 * failures for an operation and six for an episode, and the ways back to zero: success, a mode
 * other than auto, or a new episode. Tests that count writes flush first, because a write may
 * still be under way when ObserveResult returns.
 */
#include <gtest/gtest.h>

#include <string>

#include "recovery/gate.h"
#include "recovery/gate_testing.h"

namespace kestovan::recovery {
namespace {

using testing::Check;
using testing::Command;
using testing::FailedCheck;
using testing::FailedCommand;
using testing::Harness;

const base::Context kObsCtx;

// Tells the general guidance from the transient text, which starts with different words.
constexpr std::string_view kObsGuidancePrefix = "A tool failed.";

TEST(GateObserveTest, ThirdFailureStopsTheOperationAndCountsEveryLaterOne) {
  Harness h;
  Gate& g = h.Build();
  for (int i = 0; i < 2; ++i) g.ObserveResult(kObsCtx, FailedCommand("make install"));
  EXPECT_EQ(g.Metrics().OperationStops, 0);
  g.ObserveResult(kObsCtx, FailedCommand("make install"));
  EXPECT_EQ(g.Metrics().OperationStops, 1);
  g.ObserveResult(kObsCtx, FailedCommand("make install"));
  // The metric counts each failure at or past the limit, so the fourth raises it again although
  // the operation was already stopped.
  EXPECT_EQ(g.Metrics().OperationStops, 2);
  EXPECT_EQ(g.Metrics().FailureEvents, 4);

  auto snap = g.Snapshot();
  ASSERT_TRUE(snap.Tasks.contains("root"));
  EXPECT_EQ(snap.Tasks["root"].ConsecutiveFails, 4);
  EXPECT_EQ(snap.Tasks["root"].Phase, "diagnosing");
  EXPECT_TRUE(snap.Tasks["root"].TailInjected);

  // The stopped operation is blocked; another one is not.
  auto same = g.DecideMutation(kObsCtx, Command("make install"));
  EXPECT_TRUE(same.Decision.Blocked);
  EXPECT_EQ(same.Decision.StopReason, "operation_failures");
  // The episode has four failures, still under its limit of six, so only the repeated command is
  // blocked.
  auto other = g.DecideMutation(kObsCtx, Command("make other"));
  EXPECT_TRUE(other.Decision.Allow);
}

TEST(GateObserveTest, SixthFailureStopsTheEpisodeAndProgressClearsIt) {
  Harness h;
  Gate& g = h.Build();
  // Different commands keep each operation at one failure, so only the episode counter can cause
  // the stop.
  for (int i = 0; i < 5; ++i) g.ObserveResult(kObsCtx, FailedCommand("step " + std::to_string(i)));
  EXPECT_FALSE(g.EpisodeStopped("root"));
  g.ObserveResult(kObsCtx, FailedCommand("step 5"));
  EXPECT_TRUE(g.EpisodeStopped("root"));
  EXPECT_EQ(g.Metrics().EpisodeFailureStops, 1);
  EXPECT_EQ(g.Snapshot().Tasks["root"].StopReason, "episode_failures");

  agent::RecoveryObservation ok = FailedCheck("go test ./...");
  // A success counts as progress only for a verification or a mutation; this one is a
  // verification, and its command need not have failed before.
  ok.Success = true;
  EXPECT_EQ(g.ObserveResult(kObsCtx, ok), "");
  EXPECT_FALSE(g.EpisodeStopped("root"));
  EXPECT_TRUE(g.Snapshot().Tasks.empty());
  EXPECT_TRUE(g.PersistenceSnapshot().Tasks.empty());
  // The counts start over: five more failures do not stop the episode.
  for (int i = 0; i < 5; ++i) g.ObserveResult(kObsCtx, FailedCommand("again " + std::to_string(i)));
  // The total is five again. Had the success not cleared it, it would stand at eleven.
  EXPECT_FALSE(g.EpisodeStopped("root"));
}

TEST(GateObserveTest, GuidanceOncePerFailureMemory) {
  Harness h;
  Gate& g = h.Build();
  agent::RecoveryObservation fail = FailedCommand("npm run build");
  // The padded id must reach the same task memory as the plain one.
  fail.TaskID = "  t1 ";
  EXPECT_TRUE(g.ObserveResult(kObsCtx, fail).starts_with(kObsGuidancePrefix));
  EXPECT_EQ(g.ObserveResult(kObsCtx, fail), "");
  agent::RecoveryObservation ok = fail;
  ok.Success = true;
  // The succeeded call is a mutation, so it wipes the task's memory together with the mark that
  // guidance was sent.
  g.ObserveResult(kObsCtx, ok);
  EXPECT_TRUE(g.ObserveResult(kObsCtx, fail).starts_with(kObsGuidancePrefix));
  // Another task has its own memory; a time-out gets the transient text.
  agent::RecoveryObservation slow = FailedCommand("npm test", "command timed out after 120s");
  slow.TaskID = "t2";
  EXPECT_EQ(g.ObserveResult(kObsCtx, slow),
            "The tool timed out or hit a transient execution limit. Inspect its current state and "
            "output before retrying so partial effects are not duplicated. Read-only diagnosis and "
            "unrelated work remain available without asking the user; retry the exact operation "
            "only after ruling out partial effects.");
  // The class comes from the error text, since the command is otherwise an ordinary mutating one.
  EXPECT_EQ(g.Snapshot().Tasks["t2"].LastFailure->Class, "transient");
}

TEST(GateObserveTest, RecordedFailureCarriesTheObservation) {
  Harness h;
  Gate& g = h.Build();
  // The runs of spaces are there to show that the args summary collapses them, while the subject
  // and args are fingerprinted as given.
  agent::RecoveryObservation o = FailedCommand("npm   install   left-pad");
  o.AgentID = "sub-1";
  o.TaskScopeID = "goal:ship";
  o.Output = std::string(2000, 'x');
  g.ObserveResult(kObsCtx, o);
  agent::RecoveryObservation scoped = FailedCommand("git push");
  scoped.TaskID = "t2";
  scoped.TaskScopeID = "plan:7";  // not a goal scope: not kept
  g.ObserveResult(kObsCtx, scoped);

  auto snap = g.PersistenceSnapshot();
  // The reference points into snap, so the snapshot has to be kept in a variable for as long as f
  // is used.
  const FailureEvent& f = *snap.Tasks["root"].LastFailure;
  EXPECT_EQ(f.Class, "mutation");
  EXPECT_EQ(f.ArgsSummary, "npm install left-pad");
  EXPECT_EQ(f.SourceAgent, "sub-1");
  EXPECT_EQ(f.TaskID, "root");
  EXPECT_EQ(f.TaskScopeID, "goal:ship");
  // The limit includes the ellipsis: of the 2000 bytes, 1497 are kept and the three-byte mark
  // fills up the rest.
  EXPECT_EQ(f.OutputExcerpt.size(), 1500u);
  EXPECT_TRUE(f.OutputExcerpt.ends_with("\u2026"));
  // The fake clock is not advanced in between, so the times must be equal and not just close.
  EXPECT_EQ(f.CreatedAt, h.clock.Now());
  EXPECT_EQ(f.Fingerprint, CallFingerprint("bash", o.Subject, "", o.Args));
  EXPECT_EQ(f.RepeatCount, 1);
  EXPECT_EQ(f.SafeRetryLeft, 1);
  EXPECT_EQ(snap.Tasks["t2"].LastFailure->TaskScopeID, "");
}

TEST(GateObserveTest, NonQualifyingResultsChangeNothing) {
  Harness h;
  Gate& g = h.Build();
  // Left as it is, this observation would count as a failure, so each case shows that its own
  // change is what rules it out.
  auto base = FailedCommand("make");
  struct Case {
    const char* name;
    void (*tweak)(agent::RecoveryObservation&);
  } cases[] = {
      {"blocked", [](agent::RecoveryObservation& o) { o.Blocked = true; }},
      {"user rejected", [](agent::RecoveryObservation& o) { o.UserRejected = true; }},
      {"provider error", [](agent::RecoveryObservation& o) { o.ProviderError = true; }},
      {"cancelled", [](agent::RecoveryObservation& o) { o.Cancelled = true; }},
      {"read-only",
       [](agent::RecoveryObservation& o) {
         o.Mutates = false;
         o.ReadOnly = true;
       }},
  };
  for (const auto& c : cases) {
    auto o = base;
    c.tweak(o);
    EXPECT_EQ(g.ObserveResult(kObsCtx, o), "") << c.name;
  }
  EXPECT_EQ(g.Metrics().FailureEvents, 0);
  // ObserveResult creates a task entry before it judges the result; it must have been removed
  // again.
  EXPECT_TRUE(g.Snapshot().Tasks.empty());
}

TEST(GateObserveTest, DiagnosticReadsBecomeNotesOnce) {
  Harness h;
  Gate& g = h.Build();
  agent::RecoveryObservation read;
  read.Tool = "read_file";
  read.Args = R"({"path":"src/a.go"})";
  read.ReadOnly = true;
  read.Success = true;
  read.Output = "package a";
  // Without a failure, nothing is noted.
  g.ObserveResult(kObsCtx, read);
  EXPECT_TRUE(g.Snapshot().Tasks.empty());

  g.ObserveResult(kObsCtx, FailedCommand("go build"));
  // Waits for the failure's own write, so that the count taken next is a stable baseline.
  g.FlushPersistence("s.jsonl");
  const size_t writes = h.Writes().size();
  g.ObserveResult(kObsCtx, read);
  g.FlushPersistence("s.jsonl");
  // The new note causes exactly one further write.
  EXPECT_EQ(h.Writes().size(), writes + 1);
  g.ObserveResult(kObsCtx, read);  // identical: no note, no write
  g.FlushPersistence("s.jsonl");
  EXPECT_EQ(h.Writes().size(), writes + 1);
  auto notes = g.Snapshot().Tasks["root"].LastFailure->DiagnosisNotes;
  EXPECT_EQ(notes, std::vector<std::string>{"read_file (src/a.go): package a"});

  agent::RecoveryObservation empty = read;
  empty.Tool = "ls";
  // There is no subject, so the target in the note comes from the path in the args.
  empty.Args = R"({"path":"src"})";
  empty.Output = "";
  g.ObserveResult(kObsCtx, empty);
  notes = g.Snapshot().Tasks["root"].LastFailure->DiagnosisNotes;
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1], "ls (src): completed successfully");

  // RecordDiagnosis adds the model's own note, once.
  g.RecordDiagnosis("", "  cache is stale  ");
  g.RecordDiagnosis("root", "cache is stale");
  EXPECT_EQ(g.Snapshot().Tasks["root"].LastFailure->DiagnosisNotes.back(), "cache is stale");
  // Two notes from the reads and one from RecordDiagnosis.
  EXPECT_EQ(g.Snapshot().Tasks["root"].LastFailure->DiagnosisNotes.size(), 3u);
}

TEST(GateObserveTest, StaleGenerationsAreIgnored) {
  Harness h;
  Gate& g = h.Build();
  const uint64_t old_gen = g.Generation();
  // Raises the generation, so a result tagged with the old number is out of date from here on.
  g.BeginEpisode();
  ASSERT_NE(g.Generation(), old_gen);
  auto stale = FailedCommand("make");
  stale.Generation = old_gen;
  EXPECT_EQ(g.ObserveResult(kObsCtx, stale), "");
  EXPECT_EQ(g.Metrics().StaleObservationsIgnored, 1);
  EXPECT_EQ(g.Metrics().FailureEvents, 0);

  auto current = stale;
  current.Generation = g.Generation();
  g.ObserveResult(kObsCtx, current);
  auto untagged = stale;
  // Zero stands for no tag and is accepted in any generation.
  untagged.Generation = 0;
  g.ObserveResult(kObsCtx, untagged);
  // The current and the untagged result count; the stale one does not.
  EXPECT_EQ(g.Metrics().FailureEvents, 2);
}

TEST(GateObserveTest, OutsideAutoResultsAreIgnoredAndProposalsWipeTheMemory) {
  Harness h;
  Gate& g = h.Build();
  for (int i = 0; i < 6; ++i) g.ObserveResult(kObsCtx, FailedCommand("step " + std::to_string(i)));
  ASSERT_TRUE(g.EpisodeStopped("root"));

  // Trimmed and lowercased this is "ask", which is not auto, so recovery is inactive.
  h.SetMode(" Ask ");
  g.ObserveResult(kObsCtx, FailedCommand("other"));
  // Still the six from before: the result was dropped, yet it did not wipe anything. The proposal
  // below does that.
  EXPECT_EQ(g.Metrics().FailureEvents, 6);
  // This command has failed once and the episode is stopped, so it can pass only because the gate
  // is inactive.
  auto d = g.DecideMutation(kObsCtx, Command("step 0"));
  EXPECT_TRUE(d.Decision.Allow);
  EXPECT_TRUE(d.Decision.Message.empty());
  EXPECT_FALSE(g.EpisodeStopped("root"));
  EXPECT_TRUE(g.Snapshot().Tasks.empty());

  // Back in auto, the wiped operation starts from zero.
  h.SetMode("auto");
  EXPECT_TRUE(g.DecideMutation(kObsCtx, Command("step 0")).Decision.Allow);
}

TEST(GateObserveTest, FinalizationFlagsOnlyInAStoppedEpisode) {
  Harness h;
  Gate& g = h.Build();
  // The episode is still running, so this offer must leave no trace.
  g.MarkFinalizationOffered("root");
  auto st = g.ConsumeFinalization("root");
  EXPECT_FALSE(st.offered);
  EXPECT_FALSE(st.already_consumed);

  for (int i = 0; i < 6; ++i) g.ObserveResult(kObsCtx, FailedCommand("s" + std::to_string(i)));
  // The task ids differ on purpose in these calls: the offer belongs to the episode, not to a
  // task.
  st = g.ConsumeFinalization("x");
  EXPECT_FALSE(st.offered);  // not offered yet
  g.MarkFinalizationOffered("any");
  st = g.ConsumeFinalization("root");
  EXPECT_TRUE(st.offered);
  EXPECT_FALSE(st.already_consumed);
  st = g.ConsumeFinalization("root");
  EXPECT_TRUE(st.offered);
  // The first call consumed the offer. Later calls still report it as offered but mark it as used
  // up, so a caller can tell the first from a repeat.
  EXPECT_TRUE(st.already_consumed);
}

TEST(GateObserveTest, OperationsMatchAcrossKeyOrderButPreviewsDiffer) {
  Harness h;
  Gate& g = h.Build();
  agent::RecoveryObservation o = FailedCommand("make");
  o.Tool = "write_file";
  o.Subject = "a.txt";
  o.Args = R"({"path":"a.txt","content":"x"})";
  for (int i = 0; i < 3; ++i) g.ObserveResult(kObsCtx, o);
  agent::RecoveryProposal p;
  p.Tool = "write_file";
  p.Subject = "a.txt";
  // The same object with another key order and spacing; the fingerprint must not depend on either.
  p.Args = R"({ "content" : "x", "path":"a.txt" })";
  p.Preview = "diff 1";
  p.Mutates = true;
  auto d = g.DecideMutation(kObsCtx, p);
  EXPECT_TRUE(d.Decision.Blocked);
  EXPECT_EQ(d.Decision.StopReason, "operation_failures");
  // The preview does change a fingerprint. The block above works because operations are compared
  // with the preview left empty.
  EXPECT_NE(CallFingerprint(p.Tool, p.Subject, "diff 1", p.Args),
            CallFingerprint(p.Tool, p.Subject, "diff 2", p.Args));
}

}  // namespace
}  // namespace kestovan::recovery
