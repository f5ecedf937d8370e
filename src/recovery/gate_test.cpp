/*
 * Exercises the recovery gate's episode state and the snapshot file that state is saved to. The
 * state tests push failures, mode changes, new episodes and restored snapshots into a gate, then
 * read back its snapshots, metrics and decisions. The persistence tests compare SaveSnapshot and
 * LoadSnapshot with exact bytes on disk, then turn to the gate's own write jobs, where sequence
 * numbers settle which snapshot wins and FlushPersistence waits for outstanding writes. A Harness
 * supplies mode, clock and an in-memory Persist; tests that need the real file work in a temporary
 * directory.
 */
#include "recovery/gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "fileutil/atomic.h"
#include "recovery/gate_testing.h"
#include "testsupport/temp_dir.h"

namespace kestovan::recovery {
namespace {

using testing::Check;
using testing::FailedCheck;
using testing::FailedCommand;
using testing::Harness;
using testing::ScriptedReviewer;
using testing::Verdict;

const base::Context kGateCtx;

// Binary mode keeps the bytes exact for the golden comparison. A file that cannot be opened gives
// an empty string, which then fails against the non-empty text a caller expects.
std::string GateReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(GateStateTest, DefaultsMakeAnActiveGate) {
  std::shared_ptr<Gate> g = NewGate({});
  EXPECT_EQ(g->EpisodeID(), "ep:1");
  EXPECT_EQ(g->Generation(), 1u);
  // ObserveResult returns an empty string outside auto mode, so non-empty guidance shows that a
  // gate without a Mode option counts as being in auto.
  EXPECT_FALSE(g->ObserveResult(kGateCtx, FailedCommand("make")).empty());
  EXPECT_EQ(g->Metrics().FailureEvents, 1);
  // The bound lies in September 2020: a default clock that returned a zero or epoch time would
  // fail here, while the real time passes.
  EXPECT_GT(g->PersistenceSnapshot().Tasks["root"].LastFailure->CreatedAt,
            base::Time(std::chrono::seconds(1'600'000'000)));
  g->FlushPersistence("");  // no Persist: returns at once
}

TEST(GateStateTest, ModeChanges) {
  Harness h;
  Gate& g = h.Build();
  EXPECT_TRUE(g.OnModeChange("ask").empty());
  EXPECT_EQ(g.EpisodeID(), "ep:1");
  // Case and surrounding spaces do not make a new mode, and the empty mode below is ignored as
  // well, so neither call may start an episode.
  EXPECT_TRUE(g.OnModeChange("  ASK ").empty());
  EXPECT_TRUE(g.OnModeChange("").empty());
  EXPECT_EQ(g.Metrics().ModeResets, 0);
  EXPECT_EQ(g.Metrics().EpisodeRotations, 0);

  // ObserveResult asks the harness's Mode callback, which still answers auto whatever was passed
  // to OnModeChange. The failure is therefore recorded and gives the switch below something to
  // wipe.
  g.ObserveResult(kGateCtx, FailedCommand("make"));
  EXPECT_TRUE(g.OnModeChange("auto").empty());  // no waiting proposals
  EXPECT_EQ(g.Metrics().ModeResets, 1);
  EXPECT_EQ(g.Metrics().EpisodeRotations, 1);
  EXPECT_EQ(g.EpisodeID(), "ep:2");
  // The generation moves together with the episode id, so results still tagged with generation 1
  // are now stale.
  EXPECT_EQ(g.Generation(), 2u);
  EXPECT_TRUE(g.Snapshot().Tasks.empty());
  // The change was persisted (on the calling task): the file would now be empty.
  ASSERT_FALSE(h.Writes().empty());
  // Only the last write is checked, because the failure observed above asks for a write too and
  // the list may hold more than one.
  EXPECT_TRUE(h.Writes().back().second.Tasks.empty());
}

TEST(GateStateTest, NewEpisodeWipesEveryTask) {
  Harness h;
  Gate& g = h.Build();
  for (const char* task : {"a", "b"}) {
    auto o = FailedCommand("make");
    o.TaskID = task;
    // The episode counter is shared between tasks while operation counts are kept per task. Task
    // a's sixth failure therefore stops the episode before task b has reported anything.
    for (int i = 0; i < 6; ++i) g.ObserveResult(kGateCtx, o);
  }
  ASSERT_TRUE(g.EpisodeStopped("a"));
  // An offer is recorded only in a stopped episode, which is why the stop is asserted first.
  // Otherwise the later check that the offer is gone would prove nothing.
  g.MarkFinalizationOffered("a");
  g.BeginEpisode();
  EXPECT_FALSE(g.EpisodeStopped("a"));
  EXPECT_FALSE(g.ConsumeFinalization("a").offered);
  EXPECT_TRUE(g.Snapshot().Tasks.empty());
  // Counts start over: the old operation is not stopped any more.
  EXPECT_TRUE(g.DecideMutation(kGateCtx, testing::Command("make")).Decision.Allow);
  // And guidance is given again.
  EXPECT_FALSE(g.ObserveResult(kGateCtx, FailedCommand("make")).empty());
  // Draining returns the counters and resets them, so the next read equals a default Metrics.
  EXPECT_EQ(g.DrainMetrics().EpisodeRotations, 1);
  EXPECT_EQ(g.Metrics(), Metrics{});
}

// Restoring carries over what failed and the newest notes, but not counts or retry allowances. It
// also opens a new episode, so results that belong to the earlier one cannot count against the
// restored state.
TEST(GateStateTest, RestoreKeepsOnlyTheLastFailure) {
  Harness h;
  auto reviewer = std::make_shared<ScriptedReviewer>();
  h.opts.Reviewer = reviewer;
  Gate& g = h.Build();
  FailureEvent f;
  f.Class = "verification";
  f.Tool = "bash";
  f.Subject = "go test ./...";
  f.Args = R"({"command":"go test ./..."})";
  f.Verification = true;
  // Computed with an empty preview, just as sameFailedOperation does it. The proposal built by
  // Check further down has the same tool, subject and args, and so matches this failure.
  f.Fingerprint = CallFingerprint(f.Tool, f.Subject, "", f.Args);
  f.RepeatCount = 2;
  f.SafeRetryLeft = 1;
  // Six notes against a limit of four: n1 and n2 must fall away.
  f.DiagnosisNotes = {"n1", "n2", "n3", "n4", "n5", "n6"};
  Snapshot snap;
  snap.Tasks["t1"].Phase = "idle";
  snap.Tasks["t1"].LastFailure = f;
  snap.Tasks["t2"].Phase = "diagnosing";
  snap.Tasks["t2"].Failure = f;     // used when there is no last failure
  snap.Tasks["t3"].Phase = "idle";  // nothing to restore

  g.Restore(snap);
  EXPECT_EQ(g.Metrics().EpisodeRotations, 1);
  EXPECT_EQ(g.EpisodeID(), "ep:2");
  EXPECT_EQ(g.Generation(), 2u);
  EXPECT_TRUE(h.Writes().empty());  // a restore writes nothing

  Snapshot live = g.Snapshot();
  // Two tasks and not three, since t3 carried no failure and gets no entry.
  ASSERT_EQ(live.Tasks.size(), 2u);
  const FailureEvent& got = *live.Tasks["t1"].LastFailure;
  // The saved event held "verification", 1 and 2 in these three fields; all of them must come back
  // cleared.
  EXPECT_EQ(got.Class, "");
  EXPECT_EQ(got.SafeRetryLeft, 0);
  EXPECT_EQ(got.RepeatCount, 0);
  EXPECT_EQ(got.DiagnosisNotes, (std::vector<std::string>{"n3", "n4", "n5", "n6"}));
  EXPECT_EQ(live.Tasks["t1"].EpisodeID, "ep:2");
  EXPECT_EQ(live.Tasks["t2"].LastFailure->Fingerprint, f.Fingerprint);

  // The safe retry counts as used: the identical check goes to the reviewer.
  reviewer->Push(Verdict("continue", "same_strategy"));
  auto p = Check("go test ./...");
  // Without the id the proposal would belong to the root task, which has no failure to match.
  p.TaskID = "t1";
  EXPECT_TRUE(g.DecideMutation(kGateCtx, p).Decision.Allow);
  // One call shows that the check was not waved through as a safe retry. A second call would have
  // found the script exhausted and failed.
  EXPECT_EQ(reviewer->Calls(), 1);
}

TEST(GateStateTest, DiagnosisNotesKeepTheNewestWithinBudget) {
  activeFailure f;
  EXPECT_FALSE(appendDiagnosisNote(nullptr, "x"));
  // Appending succeeds even when the list is full: notes 5 and 6 push out notes 1 and 2.
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(appendDiagnosisNote(&f, "note " + std::to_string(i)));
  // Notes are trimmed before they are compared, so this is a duplicate of the newest one, and the
  // blank note below has nothing left to add.
  EXPECT_FALSE(appendDiagnosisNote(&f, " note 6 "));
  EXPECT_FALSE(appendDiagnosisNote(&f, "   "));
  EXPECT_EQ(f.diagnosis, (std::vector<std::string>{"note 3", "note 4", "note 5", "note 6"}));
  // The notes are held twice, in the working list and in the evidence that gets saved, and both
  // must stay equal.
  EXPECT_EQ(f.evidence.DiagnosisNotes, f.diagnosis);

  // Four notes of 400 bytes fit 1600 bytes exactly; a longer note pushes the oldest out.
  activeFailure big;
  for (char c : {'a', 'b', 'c', 'd'}) appendDiagnosisNote(&big, std::string(500, c));
  ASSERT_EQ(big.diagnosis.size(), 4u);
  EXPECT_EQ(big.diagnosis[0].size(), 400u);
  big.diagnosis.back() += "!";  // 401 bytes now, clipped again by the trim
  // Clipping has to come before the budget check: 401 bytes go back to 400 and the total is 1600
  // again. Counted unclipped, 1601 bytes would push out the oldest note.
  trimDiagnosis(big);
  EXPECT_EQ(big.diagnosis.size(), 4u);
}

// ---- The file -------------------------------------------------------------------------------

FailureEvent GateSampleFailure() {
  FailureEvent f;
  f.Class = "mutation";
  f.Tool = "bash";
  f.ArgsSummary = "npm test";
  f.Subject = "npm test <a&b>";
  f.ErrSummary = "exit status 1";
  f.TaskID = "root";
  f.Mutates = true;
  // 1500 nanoseconds print as the fraction .0000015, with the trailing zeros dropped.
  f.CreatedAt = base::Time(std::chrono::seconds(1'700'000'000)) + std::chrono::nanoseconds(1500);
  // Args is raw JSON embedded in the file as an object. The number 1.50 must keep its spelling,
  // which a round trip through a floating-point value would lose.
  f.Args = R"({"command": "npm test", "n": 1.50})";
  f.Fingerprint = "ab12";
  f.SafeRetryLeft = 1;
  f.DiagnosisNotes = {"read_file (a): b"};
  return f;
}

TEST(GatePersistTest, GoldenFileBytesAndMode) {
  testsupport::TempDir dir;
  const std::string session = dir / "s.jsonl";
  // Surrounding spaces are trimmed and a .jsonl ending is replaced. Any other name, such as
  // a.json, gets the suffix appended, and a blank path stays empty.
  EXPECT_EQ(PathFor(" " + session + " "), dir / "s.recovery.json");
  EXPECT_EQ(PathFor(".jsonl"), ".recovery.json");
  EXPECT_EQ(PathFor("a.json"), "a.json.recovery.json");
  EXPECT_EQ(PathFor("  "), "");

  Snapshot snap;
  snap.Tasks["root"].Phase = "idle";
  snap.Tasks["root"].LastFailure = GateSampleFailure();
  TaskState zero;
  zero.Phase = "idle";
  // Only Tool is set, to show which fields are left out when empty. The creation time is the
  // exception: it is written even when zero, as year 1.
  zero.LastFailure = FailureEvent{.Tool = "write_file"};
  snap.Tasks["a-task"] = zero;
  // The returned error converts to true on failure, so ASSERT_FALSE means that the save succeeded.
  ASSERT_FALSE(SaveSnapshot(session, snap));
  const std::string path = PathFor(session);
  // Tasks are written in key order, so a-task comes before root although it was added later. The
  // file ends without a newline.
  EXPECT_EQ(GateReadFile(path),
            "{\n"
            "  \"tasks\": {\n"
            "    \"a-task\": {\n"
            "      \"phase\": \"idle\",\n"
            "      \"last_failure\": {\n"
            "        \"tool\": \"write_file\",\n"
            "        \"created_at\": \"0001-01-01T00:00:00Z\"\n"
            "      }\n"
            "    },\n"
            "    \"root\": {\n"
            "      \"phase\": \"idle\",\n"
            "      \"last_failure\": {\n"
            "        \"class\": \"mutation\",\n"
            "        \"tool\": \"bash\",\n"
            "        \"args_summary\": \"npm test\",\n"
            "        \"subject\": \"npm test \\u003ca\\u0026b\\u003e\",\n"
            "        \"err_summary\": \"exit status 1\",\n"
            "        \"task_id\": \"root\",\n"
            "        \"mutates\": true,\n"
            "        \"created_at\": \"2023-11-14T22:13:20.0000015Z\",\n"
            "        \"args\": {\n"
            "          \"command\": \"npm test\",\n"
            "          \"n\": 1.50\n"
            "        },\n"
            "        \"fingerprint\": \"ab12\",\n"
            "        \"safe_retry_left\": 1,\n"
            "        \"diagnosis_notes\": [\n"
            "          \"read_file (a): b\"\n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = LoadSnapshot(session);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  FailureEvent want = GateSampleFailure();
  // The file holds the args indented, and loading compacts them again. The sample's spaces are
  // therefore gone, while 1.50 is unchanged.
  want.Args = R"({"command":"npm test","n":1.50})";
  EXPECT_EQ(*back->Tasks["root"].LastFailure, want);
  EXPECT_EQ(back->Tasks["a-task"], zero);

  ASSERT_FALSE(SaveSnapshot(session, Snapshot{}));
  EXPECT_EQ(GateReadFile(path), "{}");
  // The same state again leaves the file as it is (no new file replaces it).
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_FALSE(SaveSnapshot(session, Snapshot{}));
  struct stat again {};
  ASSERT_EQ(::stat(path.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);
  ASSERT_FALSE(SaveSnapshot("", snap));  // no path: nothing, no error
}

TEST(GatePersistTest, InvalidArgsFailTheWholeSave) {
  testsupport::TempDir dir;
  const std::string session = dir / "s.jsonl";
  // Puts a valid file in place first, so that the failed save below has something it could damage.
  ASSERT_FALSE(SaveSnapshot(session, Snapshot{}));
  Snapshot snap;
  snap.Tasks["a"].Phase = "idle";
  // This task is valid and sorts before the broken one, so an encoder that streamed straight to
  // the file would already have written part of it.
  snap.Tasks["a"].LastFailure = FailureEvent{.Tool = "bash", .Args = "{\"x\":1}"};
  snap.Tasks["b"].Phase = "idle";
  snap.Tasks["b"].LastFailure = FailureEvent{.Tool = "bash", .Args = "{not json"};
  base::Error err = SaveSnapshot(session, snap);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("recovery: encode state for "), std::string::npos);
  EXPECT_EQ(GateReadFile(PathFor(session)), "{}");  // the old file stays
  // Only the state file is in the directory: the failed save leaves no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(GatePersistTest, CutCharactersReachTheFileAsReplacementCharacters) {
  testsupport::TempDir dir;
  const std::string session = dir / "s.jsonl";
  // ArgsSummary cuts bytes: the 200-byte cut falls inside a two-byte character.
  const std::string command = std::string(199, 'a') + "\u00e9tape";
  // A limit of 0 still cuts at 200 bytes: 199 letters and the first byte of the two-byte
  // character, followed by an ellipsis.
  const std::string summary = ArgsSummary(R"({"command":")" + command + R"("})", 0);
  ASSERT_FALSE(base::ValidUTF8(summary));
  Snapshot snap;
  snap.Tasks["root"].Phase = "idle";
  snap.Tasks["root"].LastFailure = FailureEvent{.Tool = "bash", .ArgsSummary = summary};
  ASSERT_FALSE(SaveSnapshot(session, snap));
  auto back = LoadSnapshot(session);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The lone first byte becomes one U+FFFD; the letters before it and the ellipsis after it are
  // kept.
  EXPECT_EQ(back->Tasks["root"].LastFailure->ArgsSummary, std::string(199, 'a') + "\ufffd\u2026");
}

TEST(GatePersistTest, LoadingForms) {
  testsupport::TempDir dir;
  const std::string session = dir / "s.jsonl";
  auto missing = LoadSnapshot(session);
  // A session that has no state file yet is a normal start and gives an empty snapshot, not an
  // error.
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->Tasks.empty());
  EXPECT_TRUE(LoadSnapshot("")->Tasks.empty());

  // Places raw bytes at the session's state path without going through SaveSnapshot, so that forms
  // it would not write itself can be loaded.
  auto write = [&](std::string_view bytes) {
    ASSERT_FALSE(fileutil::AtomicWriteFile(kGateCtx, PathFor(session), bytes, 0600));
  };
  write(R"({"tasks":{}})");
  EXPECT_TRUE(LoadSnapshot(session)->Tasks.empty());
  write("{}");
  EXPECT_TRUE(LoadSnapshot(session)->Tasks.empty());

  // UTF-16 with a byte-order mark, any TaskState form, unknown keys ignored.
  const std::string json =
      R"({"tasks":{"t\u00e9":{"phase":"awaiting_decision","failure":{"tool":"bash","created_at":"2024-01-02T03:04:05.5Z"},"extra":1}}})";
  std::string utf16 = "\xFF\xFE";
  for (unsigned char c : json) {
    utf16 += static_cast<char>(c);
    utf16 += '\0';
  }
  write(utf16);
  auto loaded = LoadSnapshot(session);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  ASSERT_TRUE(loaded->Tasks.contains("t\u00e9"));
  EXPECT_EQ(loaded->Tasks["t\u00e9"].Failure->Tool, "bash");

  write("{\"tasks\":");
  EXPECT_FALSE(LoadSnapshot(session).has_value());
  // Well-formed JSON with a wrong type must fail as well, and not load with an empty phase.
  write(R"({"tasks":{"a":{"phase":3}}})");
  auto wrong = LoadSnapshot(session);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().Message().find("cannot unmarshal number"), std::string::npos);
}

TEST(GatePersistTest, AnOlderSnapshotNeverOverwritesANewerOne) {
  Harness h;
  Gate& g = h.Build();
  Snapshot s1, s2;
  s1.Tasks["one"].Phase = "idle";
  s2.Tasks["two"].Phase = "idle";
  // The sequence number is given out when a job is prepared, not when it runs. That is how the
  // gate can tell that j1, run last, holds the older state.
  Gate::PersistJob j1 = g.preparePersist(s1);
  Gate::PersistJob j2 = g.preparePersist(s2);
  ASSERT_LT(j1.seq, j2.seq);

  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    // A job counts as outstanding from preparePersist on, so this call waits for both jobs even if
    // it starts before either has run.
    g.FlushPersistence("s.jsonl");
    flushed = true;
  });
  g.runPersistJob(j2);
  EXPECT_FALSE(flushed.load());  // one write still outstanding
  // The older job writes nothing but must still report itself done, or the flusher would never be
  // released and join would hang.
  g.runPersistJob(j1);
  flusher.join();
  EXPECT_TRUE(flushed.load());
  auto writes = h.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, "s.jsonl");
  EXPECT_EQ(writes[0].second, s2);

  // After the flush the key starts afresh: a later write goes through.
  g.runPersistJob(g.preparePersist(s1));
  EXPECT_EQ(h.Writes().size(), 2u);
}

TEST(GatePersistTest, WritesFromLockedSectionsReachTheFile) {
  testsupport::TempDir dir;
  const std::string session = dir / "s.jsonl";
  // Declared after the directory and the session path, so it is destroyed before them. The
  // callbacks below use the path by reference, and the gate's writer may still run them during
  // teardown.
  Harness h;
  h.opts.PersistenceKey = [&] { return session; };
  h.opts.Persist = [](const std::string& key, const Snapshot& snap) {
    ASSERT_FALSE(SaveSnapshot(key, snap));
  };
  {
    Gate& g = h.Build();
    for (int i = 0; i < 20; ++i) {
      // Twenty different checks spread over three tasks. Task t1 gets 1, 4, 7 and so on up to 19,
      // which is why pkg19 is its last failure.
      auto o = FailedCheck("go test ./pkg" + std::to_string(i));
      o.TaskID = "t" + std::to_string(i % 3);
      g.ObserveResult(kGateCtx, o);
    }
    g.FlushPersistence(session);
    auto loaded = LoadSnapshot(session);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, g.PersistenceSnapshot());
    ASSERT_EQ(loaded->Tasks.size(), 3u);
    EXPECT_EQ(loaded->Tasks["t1"].LastFailure->Subject, "go test ./pkg19");

    // The next session restores it.
    auto next = NewGate({});
    // This gate has no Persist callback, so restoring into it cannot touch the file that the first
    // gate is still using.
    next->Restore(*loaded);
    EXPECT_EQ(next->PersistenceSnapshot().Tasks.size(), 3u);

    auto ok = FailedCheck("go test ./pkg19");
    ok.TaskID = "t1";
    // A successful verification wipes its own task's memory, so t1 must vanish from the file while
    // t0 and t2 stay.
    ok.Success = true;
    g.ObserveResult(kGateCtx, ok);
  }
  h.gate.reset();  // the destructor drains the writer
  // Nothing was flushed after the successful check, so its write can be relied on here only
  // because resetting the gate waited for it.
  auto loaded = LoadSnapshot(session);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->Tasks.contains("t1"));
  EXPECT_EQ(loaded->Tasks.size(), 2u);
}

TEST(GatePersistTest, ConcurrentCallsKeepTheStateConsistent) {
  Harness h;
  Gate& g = h.Build();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&g, t] {
      for (int i = 0; i < 50; ++i) {
        // Five commands repeat within each task, so operation and episode limits can be reached
        // whenever no rotation comes in between.
        auto o = FailedCommand("cmd " + std::to_string(i % 5));
        o.TaskID = "task" + std::to_string(t);
        g.ObserveResult(kGateCtx, o);
        auto p = testing::Command("cmd " + std::to_string(i % 5));
        p.TaskID = o.TaskID;
        (void)g.DecideMutation(kGateCtx, p);
        // Runs at 0, 17 and 34 in each thread, which makes twelve rotations that wipe the other
        // threads' tasks in the middle of their calls.
        if (i % 17 == 0) g.BeginEpisode();
        (void)g.Snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  // The flush has to follow the joins: only when no thread changes the state any more must the
  // last write equal the live state.
  g.FlushPersistence("s.jsonl");
  auto writes = h.Writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().second, g.PersistenceSnapshot());
}

}  // namespace
}  // namespace kestovan::recovery
