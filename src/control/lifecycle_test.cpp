/*
 * Drives session clear, new, resume and compact through a controller built from fixture parts, and
 * checks what is left on disk, in the agent's session and among the emitted notices. Removal tests
 * first put a file behind nearly every entry of sessionArtifacts, then clear or reconcile and look
 * for survivors. Job tests tie a job to the old session's branch id, since that id is how a clear
 * finds the jobs it has to end. An error value tests true when it holds a failure, so EXPECT_FALSE
 * on a call means that it succeeded.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "control/binding.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "jobs/jobs_testing.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/sidefiles.h"
#include "store/naming.h"
#include "testsupport/child.h"
#include "testsupport/text.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

// Overwrites a file that exists already. The temporary stream is closed at the end of its
// statement, so the content is on disk when the function returns.
void lifecycleTouch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

// Every file and folder of the session at path, made on disk; the paths made.
std::vector<std::string> lifecycleMakeArtifacts(const std::string& path) {
  std::vector<std::string> made;
  for (const sessionArtifact& a : sessionArtifacts(path)) {
    switch (a.kind) {
      case sessionArtifact::kTree:
        // A file one folder down makes the tree non-empty and nested, so only a recursive removal
        // gets rid of it.
        lifecycleTouch(a.path + "/inner/file");
        break;
      case sessionArtifact::kFile:
        lifecycleTouch(a.path);
        break;
      case sessionArtifact::kSubagents:
        // This entry's path is a bare branch id such as "a", not a place on disk. The continue
        // goes to the next entry of the loop, so the id never reaches the returned list.
        continue;
      case sessionArtifact::kMarker:
        // A marker made here would turn the session cleanup-pending before the test has begun;
        // tests that care about it check CleanupPendingPath themselves.
        continue;
    }
    made.push_back(a.path);
  }
  return made;
}

// A process that marks a session's removal, removes a part of it and is killed.
KESTOVAN_TEST_CHILD(lifecycle_die_mid_clear) {
  // Exit codes tell the failures apart: 2 for wrong arguments, 1 for a marker that could not be
  // written, 3 for a process that outlived its own kill signal.
  if (args.size() != 1) return 2;
  if (session::MarkCleanupPending(args[0], "clear")) return 1;
  // The jobs folder is the first entry in the removal order, so the state left behind is that of a
  // removal stopped after one step, with the transcript and the marker still there.
  fs::remove_all(store::SessionJobsDir(args[0]));
  ::raise(SIGKILL);
  return 3;
}

TEST(SessionArtifactsTest, OrderAndStem) {
  std::vector<std::string> names;
  for (const sessionArtifact& a : sessionArtifacts("/s/a.jsonl")) names.push_back(a.path);
  // The order matters as much as the names: the jobs folder goes first and the marker last, so a
  // removal that stops anywhere in between still leaves the marker for a later reconciliation.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "/s/a.jobs",
                       "/s/a.jsonl",
                       "/s/a.jsonl.meta",
                       "/s/a.goal-state.json",
                       "/s/a.events.jsonl",
                       "/s/a.events.jsonl.damaged",
                       "/s/a.event-index.json",
                       "/s/a.conflicts.jsonl",
                       "/s/a.recovery.json",
                       "/s/a.guardian.jsonl",
                       "/s/a.guardian.cursor.json",
                       "/s/a.guardian.jsonl.meta",
                       "/s/a.guardian.goal-state.json",
                       "/s/a.guardian.events.jsonl",
                       "/s/a.guardian.events.jsonl.damaged",
                       "/s/a.guardian.event-index.json",
                       "/s/a.guardian.conflicts.jsonl",
                       "/s/a.guardian.recovery.json",
                       "/s/a.ckpt",
                       "a",
                       "/s/a.cleanup-pending.json",
                   }));
  // A path without ".jsonl" is its own stem.
  auto plain = sessionArtifacts("/s/notes");
  EXPECT_EQ(plain[0].path, "/s/notes.jobs");
  // Index 18 follows from the entries before it: jobs folder, transcript, seven side files,
  // guardian log, its cursor, and seven side files of the guardian make 18, at indexes 0 to 17.
  EXPECT_EQ(plain[18].path, "/s/notes.ckpt");
  EXPECT_TRUE(sessionArtifacts("").empty());
  // An empty path gives an empty artifact list, so the removal loop has nothing to do and reports
  // success.
  EXPECT_FALSE(removeSessionArtifacts(""));
}

// Records what the controller asks of the recovery gate's binding.
class lifecycleRecovery final : public recoveryBinding {
 public:
  void beginRecoveryEpisode() override {}
  void loadRecoveryState(std::string_view path) override {
    std::lock_guard lock(mu);
    calls.push_back("load " + std::string(path));
  }
  void flushRecoveryPersistence() override {
    std::lock_guard lock(mu);
    calls.push_back("flush");
  }
  // Guards the appends; the test reads the list without it, after its controller calls have
  // returned.
  std::mutex mu;
  std::vector<std::string> calls;
};

class LifecycleTest : public ControllerDriver, public ::testing::Test {
 public:
  // Parts over an agent with a context window (stale-result maintenance) and an archive folder.
  Parts WithWindow() {
    Parts p = Base();
    agent::Options o;
    o.ContextWindow = 100000;
    // The tool result of WithStaleResult has three messages after it, one more than this number,
    // which places it in the part open to elision.
    o.RecentKeep = 2;
    o.ArchiveDir = (fs::path(dir.path()) / "archive").string();
    // Replaces the fixture's agent, so that a test reading agent->Session() sees the session of
    // the very agent that the controller runs as both runner and executor.
    agent = agent::New(prov, tools, sess, sink, o);
    agent->SetClock(&agent_clock);
    p.Runner = agent;
    p.Executor = agent;
    // Handed over by address: the idle time of a resume is measured against this clock, which has
    // to live as long as the controller.
    p.LifecycleClock = &lifecycle_clock;
    return p;
  }
  // A conversation with one large tool result in its older part.
  std::shared_ptr<session::Session> WithStaleResult() {
    auto s = std::make_shared<session::Session>();
    s->Add({.Role = "system", .Content = "sys"});
    s->Add({.Role = "user", .Content = "read it"});
    provider::Message call{.Role = "assistant"};
    call.ToolCalls.push_back({.ID = "c1", .Name = "read_file", .Arguments = "{}"});
    s->Add(std::move(call));
    // The call id matches the assistant message before it, which keeps call and result paired.
    // This is message 3, the index that the cold resume test looks at.
    s->Add({.Role = "tool", .Content = std::string(4000, 'r'), .ToolCallID = "c1"});
    s->Add({.Role = "assistant", .Content = "read"});
    s->Add({.Role = "user", .Content = "thanks"});
    s->Add({.Role = "assistant", .Content = "welcome"});
    return s;
  }
  base::FakeClock lifecycle_clock;

  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (const auto& e : sink->Of(event::Kind::Notice)) out.push_back(e.Text);
    return out;
  }
};

TEST_F(LifecycleTest, ClearWithoutJobsRemovesEverythingBeforeReturning) {
  const std::string old = SessionPath();
  auto made = lifecycleMakeArtifacts(old);
  Parts p = Base();
  p.SystemPrompt = "be brief";
  auto c = Build(std::move(p));
  ASSERT_FALSE(c->ClearSession());
  // Checked without closing the controller first, so the files must be gone by the time
  // ClearSession returns.
  for (const std::string& f : made) EXPECT_FALSE(fs::exists(f)) << f;
  const std::string fresh = c->SessionPath();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fs::path(fresh).parent_path().string(), SessionDir());
  EXPECT_EQ(c->SideFiles(), sessionSideFiles(fresh));
  auto msgs = agent->Session()->Snapshot();
  // The new conversation holds the configured prompt and nothing of the old one.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Role, "system");
  EXPECT_EQ(msgs[0].Content, "be brief");
}

TEST_F(LifecycleTest, RecoveryStateFollowsTheSession) {
  auto recovery = std::make_shared<lifecycleRecovery>();
  Parts p = Base();
  p.SystemPrompt = "sys";
  p.Recovery = recovery;
  auto c = Build(std::move(p));
  ASSERT_FALSE(c->NewSession());
  const std::string second = c->SessionPath();
  ASSERT_FALSE(c->ClearSession());
  const std::string third = c->SessionPath();
  c->Resume(std::make_shared<session::Session>(), SessionPath());
  // NewSession flushes, then loads the second path. ClearSession loads the empty path to drop
  // pending decisions and flushes before it removes files, then loads the third path. Resume loads
  // the path it is given. Building the controller adds no call.
  EXPECT_EQ(recovery->calls, (std::vector<std::string>{"flush", "load " + second, "load ", "flush",
                                                       "load " + third, "load " + SessionPath()}));
}

TEST_F(LifecycleTest, NewSessionSavesTheOldOneAndMovesOn) {
  sess->Add(provider::Message{.Role = "system", .Content = "sys"});
  sess->Add(provider::Message{.Role = "user", .Content = "hello"});
  auto c = Build();
  base::Error err = c->NewSession();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(fs::exists(SessionPath()));
  EXPECT_NE(c->SessionPath(), SessionPath());
  // No system prompt is configured here, so the new conversation starts without a single message.
  EXPECT_EQ(agent->Session()->Len(), 0u);
}

TEST_F(LifecycleTest, RefusedWhileATurnRuns) {
  auto c = Build();
  ctlLatch release, started;
  ASSERT_EQ(c->admit(
                [&](const base::Context&) {
                  started.Open();
                  release.Wait();
                  return base::Error();
                },
                false),
            Admission::kStarted);
  // Without this wait the calls below could run before the turn's body has started.
  ASSERT_TRUE(started.Wait());
  EXPECT_EQ(c->ClearSession().Message(), "cannot clear while a turn is running");
  EXPECT_EQ(c->Compact(base::Background(), "").Message(), "cannot compact while a turn is running");
  // NewSession passes no text of its own to beginSessionChange, so this is the default refusal.
  EXPECT_EQ(c->NewSession().Message(), "cannot start a new session while a turn is running");
  release.Open();
  ASSERT_TRUE(WaitTurnDone(1));
  EXPECT_EQ(c->SessionPath(), SessionPath());
}

// A running job of the session: the clear returns at once, the old session is invisible until the
// background removal has finished.
TEST_F(LifecycleTest, ClearWithARunningJobRemovesInTheBackground) {
  const std::string old = SessionPath();
  auto made = lifecycleMakeArtifacts(old);
  auto manager = jobs::NewManager(sink);
  Parts p = Base();
  p.Jobs = newManagerJobs(manager);
  auto c = Build(std::move(p));
  std::atomic<int> pid{0};
  // The branch id of the old path links the job to the session being cleared.
  auto job = manager->StartForSession(
      session::BranchID(old), "bash", "sleep",
      jobs::jobtest::GuardedCommandJob(manager.get(), {"sleep", "30"}, &pid));
  ASSERT_EQ(c->Jobs().size(), 1u);
  ASSERT_FALSE(c->ClearSession());
  EXPECT_NE(c->SessionPath(), old);
  // Done once the background removal has let go of the old session.
  ASSERT_TRUE(job->Done()->Wait(base::Background()));
  // The file checks below count on the background removal having ended once Close returns.
  c->Close();
  EXPECT_EQ(job->CurrentStatus(), jobs::kKilled);
  for (const std::string& f : made) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(session::CleanupPendingPath(old)));
  // A background removal has no caller to return its error to; a failure would appear as a notice
  // with this prefix.
  for (const std::string& n : Notices()) EXPECT_FALSE(n.starts_with("clear session")) << n;
}

TEST_F(LifecycleTest, ClearWithARunningJobMarksTheSessionInvisibleFirst) {
  const std::string old = SessionPath();
  lifecycleTouch(old);
  auto manager = jobs::NewManager(sink);
  Parts p = Base();
  p.Jobs = newManagerJobs(manager);
  auto c = Build(std::move(p));
  jobs::jobtest::JobGate gate;
  // A job that ignores its cancellation until the gate opens keeps the removal waiting.
  auto job =
      manager->StartForSession(session::BranchID(old), "bash", "held", gate.Func("", "", false));
  ASSERT_FALSE(c->ClearSession());
  EXPECT_FALSE(session::IsVisibleSession(old));
  // The transcript is still there because the removal waits for the held job to end.
  EXPECT_TRUE(fs::exists(old));
  struct stat st {};
  ASSERT_EQ(::stat(session::CleanupPendingPath(old).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(c->IsDestroyingSession(old));
  // Has to come before Close: the removal waits for this job without limit once the grace has
  // passed.
  gate.Open();
  c->Close();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(session::CleanupPendingPath(old)));
}

// Without a session directory the path stays: the removal ends before the new conversation
// starts, so nothing of it is deleted later.
TEST_F(LifecycleTest, ClearWithoutSessionDirWaitsForTheJobs) {
  const std::string old = SessionPath();
  auto made = lifecycleMakeArtifacts(old);
  auto manager = jobs::NewManager(sink);
  Parts p = Base();
  // With no directory to create a new path in, the rotation keeps the current one and the clear
  // takes the synchronous branch.
  p.SessionDir = "";
  p.SystemPrompt = "sys";
  p.Jobs = newManagerJobs(manager);
  auto c = Build(std::move(p));
  auto job =
      manager->StartForSession(session::BranchID(old), "bash", "sleep",
                               jobs::jobtest::GuardedCommandJob(manager.get(), {"sleep", "30"}));
  ASSERT_FALSE(c->ClearSession());
  EXPECT_TRUE(job->Finished());
  EXPECT_EQ(c->SessionPath(), old);
  // The new conversation at the same path starts with its goal cleared: that goal state is
  // its own, written after the removal.
  const std::string goal_state = goalStatePath(old);
  for (const std::string& f : made) {
    if (f != goal_state) {
      EXPECT_FALSE(fs::exists(f)) << f;
    }
  }
  EXPECT_EQ(testsupport::FileText(goal_state), R"({"status":"stopped","deliveryCheckpoint":{}})");
  agent->Session()->Add(provider::Message{.Role = "user", .Content = "after"});
  base::Error serr = c->Snapshot();
  ASSERT_FALSE(serr) << serr.Message();
  c->Close();
  // A removal still pending after the clear would have deleted this newly saved transcript.
  EXPECT_TRUE(fs::exists(old));
}

TEST_F(LifecycleTest, ReconcileFinishesARemovalAKilledProcessLeft) {
  const std::string old = SessionPath();
  auto made = lifecycleMakeArtifacts(old);
  const std::string other = SessionDir() + "/keep.jsonl";
  lifecycleTouch(other);
  pid_t child = testsupport::SpawnChild("lifecycle_die_mid_clear", {old});
  ASSERT_GT(child, 0);
  EXPECT_EQ(testsupport::WaitChild(child), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(session::CleanupPendingPath(old)));
  EXPECT_FALSE(session::IsVisibleSession(old));
  // The next controller built over the folder finishes the removal.
  Parts p = Base();
  // Opens a different session, so the old one is removed by the reconciliation of the folder and
  // not by a clear.
  p.SessionPath = other;
  auto c = Build(std::move(p));
  for (const std::string& f : made) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(session::CleanupPendingPath(old)));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(Notices().empty());
  // Running it again with nothing pending, or on a folder that does not exist, is no error.
  EXPECT_FALSE(ReconcileCleanupPending(SessionDir()));
  EXPECT_FALSE(ReconcileCleanupPending(SessionDir() + "/missing"));

  // A failing reconciliation is shown as a warning.
  Parts failing = Base();
  failing.ReconcileCleanup = [](std::string_view folder) {
    return base::Errorf("{}: disk on fire", folder);
  };
  c->Close();
  Build(std::move(failing));
  auto notices = sink->Of(event::Kind::Notice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Level, event::Level::Warn);
  EXPECT_EQ(notices[0].Text,
            "cleanup-pending reconciliation failed: " + SessionDir() + ": disk on fire");
}

// A transcript without a system message (written by hand) is resumed behind the runtime's prompt,
// and the next save keeps every message of the file after it; a stored prompt stays as it is.
TEST_F(LifecycleTest, ResumeGivesATranscriptWithoutSystemMessageThePrompt) {
  const std::string path = SessionPath();
  struct tc {
    std::string file;
    std::vector<std::string> want;  // role: content of the saved transcript
  } cases[] = {
      {"{\"role\":\"user\",\"content\":\"q\"}\n{\"role\":\"assistant\",\"content\":\"a\"}\n",
       {"system: sys", "user: q", "assistant: a"}},
      {"{\"role\":\"system\",\"content\":\"old\"}\n{\"role\":\"user\",\"content\":\"q\"}\n",
       {"system: old", "user: q"}},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.want[0]);
    // Takes away the side files of the previous case as well, so that each case starts from its
    // transcript alone.
    ASSERT_FALSE(removeSessionArtifacts(path));
    std::ofstream(path) << t.file;
    Parts p = Base();
    p.SystemPrompt = "sys";
    auto c = Build(std::move(p));
    auto loaded = session::LoadSession(path);
    ASSERT_TRUE(loaded && *loaded);
    c->Resume(*loaded, path);
    agent->Session()->Add({.Role = "user", .Content = "next"});
    ASSERT_FALSE(c->Snapshot());
    c->Close();
    auto saved = session::LoadSession(path);
    ASSERT_TRUE(saved && *saved);
    std::vector<std::string> got;
    for (const auto& m : (*saved)->Snapshot()) got.push_back(m.Role + ": " + m.Content);
    std::vector<std::string> want = t.want;
    want.push_back("user: next");
    EXPECT_EQ(got, want);
  }
}

// A resume after more than a day idle elides the stale tool results and saves; below a day, or
// without an update time, nothing changes.
TEST_F(LifecycleTest, ColdResumeElidesStaleToolResults) {
  const std::string path = SessionPath();
  auto c = Build(WithWindow());
  struct tc {
    std::optional<base::Duration> since_update;
    bool meta = true;
    // Counts the notices emitted so far, not those of one case, as nothing empties the sink
    // between cases. The case that elides therefore comes last.
    size_t notices;
  } cases[] = {
      {std::chrono::hours(23), true, 0},
      {std::nullopt, true, 0},
      {std::chrono::hours(25), false, 0},
      {std::chrono::hours(26) + std::chrono::minutes(13) + std::chrono::seconds(20), true, 1},
  };
  for (const tc& t : cases) {
    // An earlier case may have left its metadata, which would give the case without metadata an
    // update time.
    fs::remove(path + ".meta");
    if (t.meta) {
      session::BranchMeta m;
      m.ID = "abc";
      m.CreatedAt = lifecycle_clock.Now() - std::chrono::hours(48);
      if (t.since_update) m.UpdatedAt = lifecycle_clock.Now() - *t.since_update;
      // The update time must be stored as set here, because the idle time is computed from it.
      ASSERT_FALSE(session::SaveBranchMetaPreserveUpdated(path, m));
    }
    auto loaded = WithStaleResult();
    c->Resume(loaded, path);
    EXPECT_EQ(c->SessionPath(), path);
    EXPECT_EQ(Notices().size(), t.notices);
    const bool elided = agent->Session()->Snapshot().get()[3].Content.starts_with("[elided");
    EXPECT_EQ(elided, t.notices == 1);
  }
  ASSERT_EQ(Notices().size(), 1u);
  // The idle time of 26h13m20s is rounded to the nearest minute, which drops the 20 seconds.
  EXPECT_EQ(Notices()[0],
            "resumed after 26h13m0s idle (provider cache expired) \u2014 elided 1 stale tool "
            "results to cheapen the cold restart");
  // Read back from disk to show that the elision was saved, not just applied in memory.
  auto saved = session::LoadSession(path);
  ASSERT_TRUE(saved && *saved);
  EXPECT_TRUE((*saved)->Snapshot().get()[3].Content.starts_with("[elided"));
}

TEST_F(LifecycleTest, CompactCommandThroughTheModel) {
  Parts p = WithWindow();
  sess->Add({.Role = "system", .Content = "sys"});
  for (int i = 0; i < 4; i++) {
    sess->Add({.Role = "user", .Content = "question " + std::to_string(i)});
    sess->Add({.Role = "assistant", .Content = "answer " + std::to_string(i)});
  }
  // Answers the single model request that the compaction makes.
  Enqueue(testvendor::ChatText("the summary of it all"));
  auto c = Build(std::move(p));
  c->Submit("/compact keep the ports");
  // The command's work may still be going on when Submit returns; its notice marks the end.
  ASSERT_TRUE(sink->WaitFor(event::Kind::Notice, 1));
  c->Close();
  EXPECT_EQ(Notices(), (std::vector<std::string>{"compacted"}));
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_NE(Requests()[0].body.find("keep the ports"), std::string::npos);
  for (const auto& m : agent->Session()->Snapshot().get()) EXPECT_NE(m.Content, "answer 0");
  auto saved = session::LoadSession(SessionPath());
  ASSERT_TRUE(saved && *saved);
  bool found = false;
  for (const auto& m : (*saved)->Snapshot().get()) {
    // Searches within the content, since the summary may be stored with other text around it.
    found = found || m.Content.find("the summary of it all") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kestovan::control
