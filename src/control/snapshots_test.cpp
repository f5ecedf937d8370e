// The controller's saves against real session files: the plain save, the refusals, a second
// writer that moved the file on (adopt, fork, force-save at the depth cap), a second process that
// holds the file lock at shutdown, the autosave on a fake clock and the conflict log.

#include "control/snapshots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "control/controller_testing.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/savelock.h"
#include "store/naming.h"
#include "testsupport/child.h"
#include "tool/tool_testing.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

provider::Message snapMsg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

std::vector<std::string> snapContents(const session::Session& s) {
  std::vector<std::string> out;
  for (const auto& m : s.Snapshot()) out.push_back(m.Content);
  return out;
}

std::vector<std::string> snapDiskContents(const std::string& path) {
  auto s = session::LoadSession(path);
  if (!s) return {"<" + s.error().Message() + ">"};
  return snapContents(**s);
}

std::vector<std::string> snapLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Another runtime on the same file: loads it, adds messages and saves them.
void snapOtherWriter(const std::string& path, std::vector<provider::Message> add) {
  auto other = session::LoadSession(path);
  ASSERT_TRUE(other) << other.error().Message();
  for (auto& m : add) (*other)->Add(std::move(m));
  ASSERT_FALSE(session::SaveSnapshot(**other, path));
}

// A controller over a real agent whose conversation starts with a system message.
struct SnapFixture {
  SnapFixture() { d.sess->Add(snapMsg("system", "be brief")); }

  std::shared_ptr<Controller> Build(std::function<void(Parts&)> change = {}) {
    Parts p = d.Base();
    p.SnapshotClock = &clock;
    p.OnSessionRecovered = [this](const SessionRecoveryInfo& info) {
      std::lock_guard lock(mu);
      recovered.push_back(info);
      return base::Error();
    };
    if (change) change(p);
    return d.Build(std::move(p));
  }
  std::shared_ptr<session::Session> Sess() { return d.agent->Session(); }
  void Say(std::string_view user, std::string_view reply) {
    Sess()->Add(snapMsg("user", std::string(user)));
    Sess()->Add(snapMsg("assistant", std::string(reply)));
  }
  size_t Notices(std::string_view text) { return d.sink->WithText(text).size(); }

  // Before the driver: its destructor closes the controller, whose tasks use these.
  base::FakeClock clock;
  std::mutex mu;
  std::vector<SessionRecoveryInfo> recovered;
  ControllerDriver d;
};

constexpr std::string_view kSnapAdoptNotice =
    "session changed on disk; adopted the newer transcript";
constexpr std::string_view kSnapForkNotice =
    "session changed on disk; unsaved local transcript was saved as a conflict copy";
constexpr std::string_view kSnapDepthNotice =
    "repeated save conflicts were detected; saved the current conflict copy in place";
constexpr std::string_view kSnapShutdownNotice =
    "session file stayed busy during shutdown; unsaved transcript was saved as a recovery copy";

TEST(SnapshotTest, SavesTranscriptAndMetadata) {
  SnapFixture f;
  auto c = f.Build();
  f.Say("fix the test", "done");
  ASSERT_FALSE(c->SnapshotActivity());
  const std::string path = f.d.SessionPath();
  EXPECT_EQ(snapDiskContents(path), (std::vector<std::string>{"be brief", "fix the test", "done"}));
  auto meta = session::LoadBranchMeta(path);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Preview, "fix the test");
  EXPECT_EQ((*meta)->Turns, 1);
  // Nothing new: the save still succeeds, and nothing conflicts.
  EXPECT_FALSE(c->Snapshot());
  EXPECT_FALSE(fs::exists(snapshotConflictLogPath(path)));

  // Preview and turns follow appends and whole rewrites alike.
  f.Say("and the docs", "ok");
  ASSERT_FALSE(c->Snapshot());
  meta = session::LoadBranchMeta(path);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Preview, "fix the test");
  EXPECT_EQ((*meta)->Turns, 2);
  std::vector<provider::Message> msgs = f.Sess()->Snapshot();
  msgs.erase(msgs.begin() + 1, msgs.begin() + 3);
  f.Sess()->Rewrite(std::move(msgs));
  ASSERT_FALSE(c->SnapshotRewrite());
  meta = session::LoadBranchMeta(path);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Preview, "and the docs");
  EXPECT_EQ((*meta)->Turns, 1);
  EXPECT_EQ(snapDiskContents(path), (std::vector<std::string>{"be brief", "and the docs", "ok"}));
}

TEST(SnapshotTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    bool systemFirst;
    bool content;
    bool path;
    base::Error want;
  };
  for (const auto& tc : std::vector<Case>{
           {"only the system prompt", true, false, true, {}},
           {"no system message", false, true, true, ErrSnapshotNoSystemMessage},
           {"no session path", true, true, false, ErrSnapshotNoSessionPath},
       }) {
    SCOPED_TRACE(tc.name);
    SnapFixture f;
    if (!tc.systemFirst) f.d.sess->Replace(std::vector<provider::Message>{});
    auto c = f.Build([&](Parts& p) {
      if (!tc.path) p.SessionPath.clear();
    });
    if (tc.content) f.Say("hello", "hi");
    base::Error err = c->Snapshot();
    if (tc.want) {
      EXPECT_TRUE(base::Is(err, tc.want)) << (err ? err.Message() : "no error");
    } else {
      EXPECT_FALSE(err);
    }
    EXPECT_TRUE(fs::is_empty(f.d.SessionDir()));
  }
}

TEST(SnapshotTest, AdoptsNewerDiskTranscript) {
  SnapFixture f;
  auto c = f.Build();
  const std::string path = f.d.SessionPath();
  f.Say("one", "first");
  ASSERT_FALSE(c->Snapshot());
  // Both runtimes got the same next question; only the other one has the answer yet.
  f.Sess()->Add(snapMsg("user", "two"));
  snapOtherWriter(path, {snapMsg("user", "two"), snapMsg("assistant", "second")});

  ASSERT_FALSE(c->Snapshot());
  EXPECT_EQ(snapContents(*f.Sess()),
            (std::vector<std::string>{"be brief", "one", "first", "two", "second"}));
  EXPECT_EQ(c->SessionPath(), path);
  EXPECT_EQ(f.Notices(kSnapAdoptNotice), 1u);
  auto lines = snapLines(snapshotConflictLogPath(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("branch_id":"abc","mode":"snapshot",)"
                          R"("outcome":"adopted_newer_disk_transcript","kind":"stale_prefix")"),
            std::string::npos)
      << lines[0];
  struct stat st {};
  ASSERT_EQ(::stat(snapshotConflictLogPath(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The adopted session is the file's: the next save has nothing to resolve.
  f.Say("three", "third");
  ASSERT_FALSE(c->Snapshot());
  EXPECT_EQ(snapDiskContents(path).size(), 7u);
}

TEST(SnapshotTest, ForksDivergedTranscriptAndMovesThere) {
  SnapFixture f;
  auto c = f.Build();
  const std::string path = f.d.SessionPath();
  f.Say("one", "first");
  ASSERT_FALSE(c->Snapshot());
  ASSERT_FALSE(session::MarkSessionInFlightTurn(path, 3, true));
  f.Sess()->Add(snapMsg("user", "mine"));
  snapOtherWriter(path, {snapMsg("user", "theirs")});

  ASSERT_FALSE(c->Snapshot());
  const std::string rec = c->SessionPath();
  ASSERT_NE(rec, path);
  EXPECT_EQ(fs::path(rec).parent_path(), fs::path(path).parent_path());
  EXPECT_EQ(snapDiskContents(rec), (std::vector<std::string>{"be brief", "one", "first", "mine"}));
  EXPECT_EQ(snapDiskContents(path).back(), "theirs");
  EXPECT_EQ(f.Notices(kSnapForkNotice), 1u);
  {
    std::lock_guard lock(f.mu);
    ASSERT_EQ(f.recovered.size(), 1u);
    EXPECT_EQ(f.recovered[0].OriginalPath, path);
    EXPECT_EQ(f.recovered[0].RecoveryPath, rec);
    EXPECT_EQ(f.recovered[0].Reason, "snapshot conflict");
    EXPECT_TRUE(f.recovered[0].Meta.Recovered);
  }
  EXPECT_EQ(c->SideFiles(), sessionSideFiles(rec));
  // The in-flight marker moved with the transcript.
  auto recMeta = session::LoadBranchMeta(rec);
  ASSERT_TRUE(recMeta && *recMeta && (*recMeta)->InFlightTurn);
  EXPECT_EQ((*recMeta)->InFlightTurn->StartMessageIndex, 3);
  auto oldMeta = session::LoadBranchMeta(path);
  ASSERT_TRUE(oldMeta && *oldMeta);
  EXPECT_FALSE((*oldMeta)->InFlightTurn);
  // The log line sits beside the file that conflicted and names the copy.
  auto lines = snapLines(snapshotConflictLogPath(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("outcome":"forked_recovery_branch","kind":"diverged")"),
            std::string::npos);
  EXPECT_NE(lines[0].find("\"recovery_branch_id\":\"" + session::BranchID(rec) + "\""),
            std::string::npos);
  // Later saves go to the copy.
  f.Say("more", "ok");
  ASSERT_FALSE(c->Snapshot());
  EXPECT_EQ(snapDiskContents(rec).back(), "ok");
  EXPECT_EQ(snapDiskContents(path).back(), "theirs");
}

// A local transcript without a user-authored turn has nothing worth a copy: the disk's is adopted.
TEST(SnapshotTest, RecoveryNotNeededAdoptsDiskTranscript) {
  SnapFixture f;
  auto c = f.Build();
  const std::string path = f.d.SessionPath();
  f.Sess()->Add(snapMsg("assistant", "hello"));
  ASSERT_FALSE(c->Snapshot());
  f.Sess()->Add(snapMsg("assistant", "mine"));
  snapOtherWriter(path, {snapMsg("user", "theirs")});

  ASSERT_FALSE(c->Snapshot());
  EXPECT_EQ(c->SessionPath(), path);
  EXPECT_EQ(snapContents(*f.Sess()), (std::vector<std::string>{"be brief", "hello", "theirs"}));
  EXPECT_EQ(f.Notices("session changed on disk; adopted the newer transcript (local changes "
                      "already covered)"),
            1u);
  auto lines = snapLines(snapshotConflictLogPath(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"outcome\":\"recovery_not_needed_adopted_disk_transcript\""),
            std::string::npos);
}

// A front end that refuses the move fails the save. The controller has moved to the copy already
// (the path, side files and marker move before the callback), so later saves keep the local turns.
TEST(SnapshotTest, RefusedRecoveryCommitFailsTheSave) {
  SnapFixture f;
  auto c = f.Build([](Parts& p) {
    p.OnSessionRecovered = [](const SessionRecoveryInfo&) { return base::NewError("lease busy"); };
  });
  const std::string path = f.d.SessionPath();
  f.Say("one", "first");
  ASSERT_FALSE(c->Snapshot());
  f.Sess()->Add(snapMsg("user", "mine"));
  snapOtherWriter(path, {snapMsg("user", "theirs")});

  base::Error err = c->Snapshot();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "commit recovered session: lease busy");
  EXPECT_EQ(f.Notices(kSnapForkNotice), 0u);
  size_t copies = 0;
  for (const auto& e : fs::directory_iterator(f.d.SessionDir())) {
    const std::string name = e.path().filename().string();
    if (name.find("-recovery-") != std::string::npos && name.ends_with(".jsonl") &&
        name.find(".events.") == std::string::npos) {
      copies++;
    }
  }
  EXPECT_EQ(copies, 1u);
  EXPECT_EQ(snapDiskContents(path).back(), "theirs");
  EXPECT_NE(c->SessionPath(), path);
  EXPECT_EQ(snapDiskContents(c->SessionPath()).back(), "mine");
}

TEST(SnapshotTest, RewriteConflictForksWithRewriteReason) {
  SnapFixture f;
  auto c = f.Build();
  const std::string path = f.d.SessionPath();
  f.Say("one", "first");
  ASSERT_FALSE(c->Snapshot());
  std::vector<provider::Message> msgs = f.Sess()->Snapshot();
  msgs[2].Content = "first, summarised";
  f.Sess()->Rewrite(std::move(msgs));
  snapOtherWriter(path, {snapMsg("user", "theirs")});

  ASSERT_FALSE(c->SnapshotRewrite());
  EXPECT_NE(c->SessionPath(), path);
  auto lines = snapLines(snapshotConflictLogPath(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("mode":"rewrite","outcome":"forked_recovery_branch")"),
            std::string::npos);
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.recovered.size(), 1u);
  EXPECT_EQ(f.recovered[0].Reason, "rewrite conflict");
}

// Every fork moves the controller to a copy one level deeper; at depth 3 the next conflict writes
// the local transcript over the current copy. The other writer's message of that round is lost:
// that is the price of ending the chain.
TEST(SnapshotTest, DepthCapForceSavesOntoCurrentCopy) {
  SnapFixture f;
  auto c = f.Build();
  f.Say("one", "first");
  ASSERT_FALSE(c->Snapshot());
  std::vector<std::string> paths{c->SessionPath()};
  for (int round = 1; round <= 5; round++) {
    SCOPED_TRACE(round);
    const std::string cur = c->SessionPath();
    f.Sess()->Add(snapMsg("user", "mine " + std::to_string(round)));
    snapOtherWriter(cur, {snapMsg("user", "theirs " + std::to_string(round))});
    ASSERT_FALSE(c->Snapshot());
    if (round <= 3) {
      EXPECT_NE(c->SessionPath(), cur);
      paths.push_back(c->SessionPath());
    } else {
      EXPECT_EQ(c->SessionPath(), cur);
      auto disk = snapDiskContents(cur);
      EXPECT_EQ(disk.back(), "mine " + std::to_string(round));
      EXPECT_EQ(std::count(disk.begin(), disk.end(), "theirs " + std::to_string(round)), 0);
    }
  }
  auto meta = session::LoadBranchMeta(paths.back());
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->RecoveryDepth, 3);
  EXPECT_EQ(f.Notices(kSnapForkNotice), 3u);
  EXPECT_EQ(f.Notices(kSnapDepthNotice), 1u);  // once for the path, though it happened twice
  auto lines = snapLines(snapshotConflictLogPath(paths.back()));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find("\"outcome\":\"recovery_depth_cap_force_saved\""), std::string::npos);
    EXPECT_NE(line.find("\"recovery_branch_id\":\"" + session::BranchID(paths.back()) + "\""),
              std::string::npos);
    EXPECT_EQ(line.find("existing_recovery"), std::string::npos);
  }
}

// Holds the session file's lock until its input ends; reports "locked" once it holds it.
KESTOVAN_TEST_CHILD(ctlsnap_hold_lock) {
  auto held = session::lockSessionFile(base::Background(), args.at(0));
  if (!held) return 2;
  ssize_t w = ::write(1, "locked\n", 7);
  (void)w;
  char buf[16];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

TEST(SnapshotTest, ShutdownSaveForksWhenTheFileLockStaysBusy) {
  SnapFixture f;
  auto c = f.Build([](Parts& p) { p.SessionFileLock.timeout = base::Duration::zero(); });
  const std::string path = f.d.SessionPath();
  f.Say("one", "first");
  ASSERT_FALSE(c->Snapshot());
  f.Say("two", "second");

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = testsupport::SpawnChild("ctlsnap_hold_lock", {path}, {in[0], out[1]});
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_GT(pid, 0);
  char buf[7];
  ASSERT_EQ(::read(out[0], buf, sizeof buf), 7);

  base::Error err = c->Snapshot();
  EXPECT_TRUE(base::Is(err, session::ErrSessionFileLockHeld)) << (err ? err.Message() : "none");
  EXPECT_EQ(c->SessionPath(), path);

  EXPECT_FALSE(c->SnapshotForShutdown());
  ::close(in[1]);
  ::close(out[0]);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);

  const std::string rec = c->SessionPath();
  ASSERT_NE(rec, path);
  EXPECT_EQ(snapDiskContents(rec).back(), "second");
  EXPECT_EQ(snapDiskContents(path).back(), "first");
  EXPECT_EQ(f.Notices(kSnapShutdownNotice), 1u);
  auto lines = snapLines(snapshotConflictLogPath(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("mode":"shutdown","outcome":"forked_file_lock_recovery")"),
            std::string::npos);
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.recovered.size(), 1u);
  EXPECT_EQ(f.recovered[0].Reason, "shutdown session file lock timeout");
}

// Waits (bounded) until the autosave task asked the clock for its n-th sleep.
bool snapWaitSleeps(const base::FakeClock& clock, size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (clock.Sleeps().size() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A turn whose model reply waits at the gate; returns once the turn's user message is in the
// session and the autosave task sleeps.
void snapStallTurn(SnapFixture& f, Controller& c, testvendor::Gate& gate, std::string_view text) {
  auto reply = testvendor::ChatText("reply " + std::string(text));
  reply.Stall(gate);
  f.d.Enqueue(reply);
  c.Send(text);
  ASSERT_TRUE(gate.WaitReached());
  ASSERT_TRUE(snapWaitSleeps(f.clock, 1));
}

TEST(SnapshotTest, AutosaveTicksEveryThirtySecondsOfTheClock) {
  SnapFixture f;
  auto c = f.Build();
  const std::string path = f.d.SessionPath();
  testvendor::Gate gate;
  snapStallTurn(f, *c, gate, "two");
  EXPECT_EQ(f.clock.Sleeps()[0], kDefaultAutosaveInterval);
  // The step boundary before the model request saved the question; what comes between steps
  // waits for the timer.
  EXPECT_EQ(snapDiskContents(path).size(), 2u);
  f.Sess()->Add(snapMsg("user", "between steps"));

  f.clock.Advance(kDefaultAutosaveInterval - std::chrono::seconds(1));
  EXPECT_EQ(snapDiskContents(path).size(), 2u);
  f.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(snapWaitSleeps(f.clock, 2));
  EXPECT_EQ(snapDiskContents(path).back(), "between steps");

  gate.Open();
  ASSERT_TRUE(f.d.WaitTurnDone(1));
  EXPECT_EQ(snapDiskContents(path).back(), "reply two");  // the turn's end saved its reply
}

// A newer disk transcript the autosave finds is not adopted under the running turn; the turn's
// end saves again and, since the turn added its reply, keeps it as a conflict copy.
TEST(SnapshotTest, AutosaveDuringTurnDefersAdoptToTurnEnd) {
  SnapFixture f;
  auto c = f.Build();
  const std::string path = f.d.SessionPath();
  f.Say("one", "first");
  ASSERT_FALSE(c->Snapshot());
  testvendor::Gate gate;
  snapStallTurn(f, *c, gate, "two");
  // The other runtime loaded the question (saved before the model request) and already has an
  // answer.
  snapOtherWriter(path, {snapMsg("assistant", "their answer")});
  const auto turnSession = f.Sess();

  f.clock.Advance(kDefaultAutosaveInterval);
  ASSERT_TRUE(snapWaitSleeps(f.clock, 2));
  EXPECT_EQ(f.Sess(), turnSession);
  EXPECT_EQ(f.Sess()->Len(), 4u);
  EXPECT_EQ(f.Notices(kSnapAdoptNotice), 0u);
  EXPECT_FALSE(fs::exists(snapshotConflictLogPath(path)));

  gate.Open();
  ASSERT_TRUE(f.d.WaitTurnDone(1));
  EXPECT_EQ(f.Notices(kSnapForkNotice), 1u);
  EXPECT_NE(c->SessionPath(), path);
  EXPECT_EQ(snapDiskContents(c->SessionPath()).back(), "reply two");
  EXPECT_EQ(snapDiskContents(path).back(), "their answer");
}

std::vector<std::string> snapDiskRoles(const std::string& path) {
  auto s = session::LoadSession(path);
  if (!s) return {"<" + s.error().Message() + ">"};
  std::vector<std::string> out;
  for (const auto& m : (*s)->Snapshot()) out.push_back(m.Role);
  return out;
}

// A turn saves at its step boundaries: the model's reply before its tools run, the round's
// results before the next request, each as one appended event-log record of the new messages;
// a boundary with nothing new writes nothing. Each step's ".meta" holds its revision and the
// listing fields (preview, turns, activity stamp) already.
TEST(SnapshotTest, TurnSavesEachStepAsOneAppendedRecord) {
  SnapFixture f;
  auto probe = std::make_shared<tool::testing::FakeTool>("probe", true, R"({"type":"object"})");
  std::vector<std::string> during_tool;  // the event log while the call runs
  session::BranchMeta meta_during_tool;
  const std::string path = f.d.SessionPath();
  probe->OnRun([&](const base::Context&, std::string_view) -> base::Result<std::string> {
    during_tool = snapLines(store::SessionEventLog(path));
    if (auto meta = session::LoadBranchMeta(path); meta && *meta) meta_during_tool = **meta;
    return std::string("probed");
  });
  f.d.tools->Add(probe);
  auto c = f.Build();
  f.d.Enqueue(testvendor::ChatToolCalls({{"p1", "probe", "{}"}}));
  auto answer = testvendor::ChatText("all done");
  testvendor::Gate gate;
  answer.Stall(gate);
  f.d.Enqueue(answer);
  c->Send("go");
  ASSERT_TRUE(gate.WaitReached());

  EXPECT_EQ(snapDiskRoles(path), (std::vector<std::string>{"system", "user", "assistant", "tool"}));
  auto records = snapLines(store::SessionEventLog(path));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(during_tool, (std::vector<std::string>{records[0], records[1]}));
  EXPECT_EQ(meta_during_tool.Revision, 2);
  EXPECT_EQ(meta_during_tool.Preview, "go");
  EXPECT_EQ(meta_during_tool.Turns, 1);
  EXPECT_EQ(meta_during_tool.SchemaVersion, 1);
  EXPECT_NE(records[0].find(R"("type":"replace")"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find(R"("type":"append","revision":2,"base_revision":1,"message_index":2)"),
            std::string::npos)
      << records[1];
  EXPECT_NE(records[1].find(R"("id":"p1")"), std::string::npos) << records[1];
  EXPECT_NE(records[2].find(R"("message_index":3)"), std::string::npos) << records[2];
  EXPECT_NE(records[2].find("probed"), std::string::npos) << records[2];
  // The timer never fired: the turn's own boundaries did all of it.
  EXPECT_EQ(f.clock.Sleeps().size(), 1u);

  gate.Open();
  ASSERT_TRUE(f.d.WaitTurnDone(1));
  EXPECT_EQ(snapDiskContents(path).back(), "all done");
  EXPECT_EQ(snapLines(store::SessionEventLog(path)).size(), 4u);
}

TEST(SnapshotConflictLogTest, LinesAndPaths) {
  EXPECT_EQ(snapshotConflictLogPath("/s/abc.jsonl"), "/s/abc.conflicts.jsonl");
  EXPECT_EQ(snapshotConflictLogPath("/s/abc.json"), "/s/abc.json.conflicts.jsonl");
  EXPECT_EQ(snapshotConflictLogPath("/s/abc.JSONL"), "/s/abc.JSONL.conflicts.jsonl");

  auto conflict = std::make_shared<session::SessionSnapshotConflictError>();
  conflict->Kind = "diverged";
  conflict->ExistingMessages = 5;
  conflict->SnapshotMessages = 4;
  conflict->DiskRevision = 9;
  base::Error err = base::Errorf("save: {}", base::Error(conflict));
  const base::Time at{std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250)};
  const std::string stamp = base::FormatRfc3339Local(at);
  auto parsed = base::ParseRfc3339(stamp);
  ASSERT_TRUE(parsed) << stamp;
  EXPECT_EQ(*parsed, at);
  EXPECT_NE(stamp.find(".25"), std::string::npos);

  EXPECT_EQ(snapshotConflictLine(at, "/s/abc.jsonl", "snapshot", "forked_recovery_branch", err,
                                 true, "/s/abc-recovery-00.jsonl"),
            "{\"at\":\"" + stamp +
                "\",\"branch_id\":\"abc\",\"mode\":\"snapshot\",\"outcome\":\"forked_recovery_"
                "branch\",\"kind\":\"diverged\",\"disk_messages\":5,\"snapshot_messages\":4,"
                "\"disk_revision\":9,\"recovery_branch_id\":\"abc-recovery-00\","
                "\"existing_recovery\":true}");
  EXPECT_EQ(snapshotConflictLine(at, "/s/a\"b.jsonl", "shutdown", "forked_file_lock_recovery",
                                 base::NewError("other"), true, ""),
            "{\"at\":\"" + stamp +
                "\",\"branch_id\":\"a\\\"b\",\"mode\":\"shutdown\",\"outcome\":\"forked_file_"
                "lock_recovery\"}");
}

}  // namespace
}  // namespace kestovan::control
