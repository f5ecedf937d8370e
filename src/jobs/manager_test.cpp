/*
 * Starts jobs on a manager built by NewManager and checks what comes back: output, status,
 * notices, metadata files, reservations, stall warnings and evidence. The jobs are small lambdas
 * that run beside the test thread. Some return at once, others block on a JobGate or a flag so
 * that the running state can be checked before they end. Where no call waits for the wanted state,
 * the tests poll with short sleeps or yields. The last tests start real "sleep" processes and look
 * them up in /proc, so they need Linux.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "jobs/jobs.h"
#include "jobs/jobs_testing.h"
#include "proc/tree.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::jobs {
namespace {

using namespace std::chrono_literals;

using RecordingJobSink = jobtest::RecordingSink;
using jobtest::JobGate;

// Captures by copy, so the job does not depend on the caller's arguments staying alive. Text is
// written before the error is looked at, so a failing job can still leave output in its log.
JobFunc returning(std::string out, std::string result, base::Error err = {}) {
  return [=](const base::Context&, Writer& w) -> base::Result<std::string> {
    if (!out.empty()) w.Write(out);
    if (err) return tl::unexpected(err);
    return result;
  };
}

// The ASSERT leaves only this helper when it fails; the calling test goes on with its next line.
void waitDone(const std::shared_ptr<Job>& job) {
  ASSERT_TRUE(job->Done()->Wait(base::Background()));
}

// One counter serves every kind, and a refused start uses up a number too: bash-1, invalid-2,
// task-3.
TEST(JobManagerTest, OneCounterAndRefusedStarts) {
  auto sink = std::make_shared<RecordingJobSink>();
  auto m = NewManager(sink);
  auto a = m->Start("bash", "", returning("", ""));
  auto bad = m->Start("", "", returning("", ""));
  // The spaces around the kind are trimmed before the ID is built, hence "task-3" below.
  auto c = m->Start(" task ", "", returning("", ""));
  EXPECT_EQ(a->ID, "bash-1");
  // A refused start still returns a job. It is already finished and registered, so a caller can
  // look up the reason by ID like any other output.
  EXPECT_EQ(bad->ID, "invalid-2");
  EXPECT_EQ(c->ID, "task-3");
  EXPECT_TRUE(bad->Finished());
  auto [out, status, found] = m->Output("invalid-2");
  EXPECT_TRUE(found);
  EXPECT_EQ(status, "failed");
  EXPECT_EQ(out, "job artifact incomplete: jobs: kind must not be empty");
  waitDone(a);
  waitDone(c);

  // Each row breaks one rule. Indexes count bytes from 0, not characters: in the last row 0xc3
  // 0xa9 is a single UTF-8 character of two bytes, so 0x7f stands at index 2. The empty session is
  // accepted; those rows are refused for their kind.
  struct Case {
    std::string session, kind, message;
  } cases[] = {
      {"a/b", "bash", "jobs: parentSession contains path separator '/' at index 1"},
      {"a\\b", "bash", "jobs: parentSession contains path separator '\\\\' at index 1"},
      {"", ".", "jobs: kind is reserved (\".\")"},
      {"..", "bash", "jobs: parentSession is reserved (\"..\")"},
      {"", "ba\tsh", "jobs: kind contains control character 0x09 at index 2"},
      {"", "\xc3\xa9\x7f", "jobs: kind contains control character 0x7f at index 2"},
  };
  for (const auto& tc : cases) {
    // The refused job is filed under the session name it was given, even an invalid one, so the
    // wait below finds it there.
    auto j = m->StartForSession(tc.session, tc.kind, "", returning("", ""));
    auto r = m->WaitForSession(base::Background(), tc.session, {j->ID}, 0);
    ASSERT_EQ(r.size(), 1u) << tc.message;
    EXPECT_EQ(r[0].Status, "failed");
    EXPECT_EQ(r[0].Output, "job artifact incomplete: " + tc.message);
  }
  // The refused start emitted a failure with the check's message and no started notice.
  bool found_failure = false;
  // The two spaces in the expected texts come from the empty kind between "background" and
  // "failed".
  for (auto& e : sink->Events())
    if (e.Text == "background  failed: needs attention" &&
        e.Detail == "background  failed: invalid-2 \u2014 jobs: kind must not be empty")
      found_failure = true;
  EXPECT_TRUE(found_failure);
  m->Close();
}

TEST(JobManagerTest, NoticesNotesAndActiveSession) {
  auto sink = std::make_shared<RecordingJobSink>();
  auto m = NewManager(sink);
  auto a = m->Start("bash", "npm test", returning("hi\n", ""));
  waitDone(a);
  auto b = m->Start("bash", "", returning("", ""));
  waitDone(b);
  // The exact order holds because the first job is waited for before the second starts. The label
  // in parentheses appears in the started notice only, and is left out when empty.
  EXPECT_EQ(sink->Texts(),
            (std::vector<std::string>{
                "background bash started: bash-1 (npm test)", "background bash finished: bash-1",
                "background bash started: bash-2", "background bash finished: bash-2"}));
  // Both finished jobs share one note, joined by "; ". Draining empties it, so the next call
  // returns an empty string.
  EXPECT_EQ(m->DrainCompletedNote(),
            "Background job updates since your last message: bash-1 (npm test) \u2014 done; "
            "bash-2 \u2014 done. Read their output with bash_output or wait if you still need it.");
  EXPECT_EQ(m->DrainCompletedNote(), "");

  // With A active, a job of session B sends no notices to the sink, but its completion is still
  // kept for B's own note. A job started without a session does send notices, and its completion
  // goes to the note without a session, not to A's.
  m->SetActiveSession("A");
  auto other = m->StartForSession("B", "bash", "", returning("", ""));
  waitDone(other);
  auto none = m->Start("bash", "", returning("", ""));
  waitDone(none);
  auto texts = sink->Texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](auto& t) { return t.find("bash-3") != std::string::npos; }),
            0);
  EXPECT_EQ(texts.back(), "background bash finished: bash-4");
  EXPECT_EQ(m->DrainCompletedNoteForSession("A"), "");
  EXPECT_NE(m->DrainCompletedNoteForSession("B").find("bash-3 \u2014 done"), std::string::npos);
  EXPECT_NE(m->DrainCompletedNote().find("bash-4"), std::string::npos);
}

TEST(JobManagerTest, FailuresAndPanics) {
  auto sink = std::make_shared<RecordingJobSink>();
  auto m = NewManager(sink);
  auto f = m->Start("bash", "", returning("", "", base::NewError("exit status 2")));
  // The manager has to catch what a job throws: an exception leaving a thread's function would end
  // the whole program. The job then counts as failed.
  auto p = m->Start("task", "", [](const base::Context&, Writer&) -> base::Result<std::string> {
    throw std::runtime_error("boom");
  });
  // A time-out of 0 sets no limit here: the call returns once both jobs have ended. Results come
  // in the order of the IDs asked for.
  auto r = m->Wait(base::Background(), {f->ID, p->ID}, 0);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Status, "failed");
  EXPECT_EQ(r[0].Output, "exit status 2");
  EXPECT_EQ(r[1].Status, "failed");
  EXPECT_TRUE(r[1].Output.starts_with("internal error: panic: boom\n")) << r[1].Output;
  bool detail = false;
  for (auto& e : sink->Events())
    if (e.Detail == "background bash failed: bash-1 \u2014 exit status 2" &&
        e.Level == event::Level::Warn)
      detail = true;
  EXPECT_TRUE(detail);
}

// Output hands out just the text added since the last read, while Wait returns the whole log. The
// reads here give "first\n", "", "final text" and "", and the wait then gives "first\nfinal text".
TEST(JobManagerTest, IncrementalReadsFromTheLog) {
  auto m = NewManager(nullptr);
  JobGate gate;
  auto j = m->Start("bash", "", gate.Func("first\n", "final text"));
  // The first write happens on the runner; read until it shows.
  std::string got;
  // Gives up after 2000 tries of about 1 ms. The loop must stop at the first text it gets, because
  // that read uses it up.
  for (int i = 0; i < 2000 && got.empty(); ++i) {
    got = std::get<0>(m->Output(j->ID));
    if (got.empty()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(got, "first\n");
  EXPECT_EQ(std::get<0>(m->Output(j->ID)), "");
  EXPECT_EQ(std::get<1>(m->Output(j->ID)), "running");
  gate.Open();
  waitDone(j);
  auto [rest, status, found] = m->Output(j->ID);
  EXPECT_EQ(rest, "final text");
  EXPECT_EQ(status, "done");
  EXPECT_EQ(std::get<0>(m->Output(j->ID)), "");
  auto w = m->Wait(base::Background(), {j->ID}, 0);
  EXPECT_EQ(w[0].Output, "first\nfinal text");

  // Files: folder 0700, log and metadata 0600, metadata of a finished bash job.
  std::string log = j->ArtifactPath();
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(log).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto meta = ReadMeta(j->ArtifactMetaPath());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Status, "done");
  EXPECT_TRUE(meta->ArtifactComplete);
  // The metadata stores the bare file name, whereas ArtifactPath gives the full path.
  EXPECT_EQ(meta->LogPath, "bash-1.log");
  EXPECT_EQ(meta->MutationEvidenceVersion, 0);
  EXPECT_EQ(meta->OwnerID, m->OwnerID());
  EXPECT_EQ(m->OwnerID().size(), 32u);
  EXPECT_TRUE(IsLiveOwner(m->OwnerID()));
  // Copied before Close, which deletes this folder and ends the owner's liveness. The owner ID can
  // still be read afterwards.
  std::string root = m->TempRoot();
  m->Close();
  EXPECT_FALSE(IsLiveOwner(m->OwnerID()));
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(JobManagerTest, WaitBoundsALargeLogToHeadAndTail) {
  auto m = NewManager(nullptr);
  // The halves add up to the wait limit, so exactly the middle is cut: 1 << 20 = 1048576 bytes,
  // the number named in the omission line.
  std::string head(kWaitOutputLimit / 2, 'h'), middle(1 << 20, 'm'),
      tail(kWaitOutputLimit / 2, 't');
  auto j = m->Start("bash", "", returning(head + middle + tail, ""));
  auto r = m->Wait(base::Background(), {j->ID}, 0);
  ASSERT_EQ(r.size(), 1u);
  const std::string& out = r[0].Output;
  EXPECT_TRUE(out.starts_with(head + "\n[... 1048576 bytes omitted; the whole output is in " +
                              j->ArtifactPath() + " ...]\n"));
  EXPECT_TRUE(out.ends_with("\n" + tail));
  // Looks for a run of 64 because the omission line itself contains the letter m.
  EXPECT_EQ(out.find(std::string(64, 'm')), std::string::npos);
}

TEST(JobManagerTest, RunningMetadataAndTaskVersion) {
  auto m = NewManager(nullptr);
  JobGate gate;
  auto j = m->Start("task", "", gate.Func());
  // Read without waiting, so Start must have written the metadata before it returned. The closed
  // gate keeps the job running during the checks.
  auto meta = ReadMeta(j->ArtifactMetaPath());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Status, "running");
  EXPECT_EQ(meta->FinishedAt, 0);
  EXPECT_FALSE(meta->ArtifactComplete);
  EXPECT_EQ(meta->MutationEvidenceVersion, 1);
  EXPECT_FALSE(meta->HasMutationEvidence);
  gate.Open();
  waitDone(j);
}

TEST(JobManagerTest, TailWithoutFilesAndArtifactError) {
  std::string saved = base::env::Get("TMPDIR");
  // The folder is missing only while the manager is built, which leaves it without a temp root.
  // The variable belongs to the whole process, so it is put back at once.
  base::env::Set("TMPDIR", "/nonexistent-kestovan-dir");
  auto m = NewManager(nullptr);
  base::env::Set("TMPDIR", saved);
  EXPECT_EQ(m->TempRoot(), "");
  JobGate gate;
  std::string big(100000, 'x');
  // A repeating alphabet shows a wrong cut position, which a single letter would hide. The kept
  // tail starts at 100000 - 65536 = 34464, and 34464 % 26 = 14, so its first letter is 'o'.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto j = m->Start("bash", "", gate.Func(big, "tail-end"));
  std::string out;
  for (int i = 0; i < 2000 && out.empty(); ++i) {
    out = std::get<0>(m->Output(j->ID));
    // Before the job has written, a read returns just the artifact error line of 55 characters.
    // Anything up to 60 is therefore treated as no output yet.
    if (out.size() <= 60) out.clear(), std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(out, big.substr(100000 - 65536) +
                     "\njob artifact incomplete: artifact directory unavailable");
  // Output is handed out once, but the artifact error is repeated on each read.
  EXPECT_EQ(std::get<0>(m->Output(j->ID)),
            "job artifact incomplete: artifact directory unavailable");
  gate.Open();
  waitDone(j);
  // The final text is handed out once after the end, then nothing new.
  EXPECT_EQ(std::get<0>(m->Output(j->ID)),
            "tail-end\njob artifact incomplete: artifact directory unavailable");
  EXPECT_EQ(std::get<0>(m->Output(j->ID)),
            "job artifact incomplete: artifact directory unavailable");
}

TEST(JobManagerTest, KillWaitAndListing) {
  auto sink = std::make_shared<RecordingJobSink>();
  auto m = NewManager(sink);
  JobGate gate;
  std::atomic<bool> release{false};
  auto j = m->StartForSession("S", "bash", "sleep",
                              [&](const base::Context& ctx, Writer&) -> base::Result<std::string> {
                                // Returns when the kill cancels the context. The loop after it
                                // then holds the job open until the test sets the flag, which
                                // gives a steady state of "killed but not yet ended".
                                ctx.Wait();
                                while (!release.load()) std::this_thread::sleep_for(1ms);
                                return std::string();
                              });
  EXPECT_EQ(m->RunningForSession("S").size(), 1u);
  EXPECT_EQ(m->RunningForSession("T").size(), 0u);
  // An empty session covers the jobs of all sessions, here the one in S.
  EXPECT_TRUE(m->HasUnfinishedForSession(""));
  EXPECT_TRUE(m->KillForSession("S", j->ID));
  // The first kill has already changed the status, so a second one has nothing to do and returns
  // false.
  EXPECT_FALSE(m->KillForSession("S", j->ID));
  // A killed job whose function has not returned is still listed, and shown as "running". The wait
  // without IDs below goes by the real status instead and skips it.
  auto views = m->RunningForSession("S");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].Status, "running");
  // A wait with a time-out returns the current state.
  auto [wctx, wcancel] = base::WithCancel(base::Background());
  // Cancelled in advance, because the job cannot end before the flag is set and a plain wait would
  // block forever.
  wcancel();
  auto r = m->WaitForSession(wctx, "S", {}, 0);
  ASSERT_EQ(r.size(), 0u);  // status is "killed" already, so not "running"
  r = m->WaitForSession(wctx, "S", {j->ID}, 0);
  ASSERT_EQ(r.size(), 1u);
  release = true;
  waitDone(j);
  EXPECT_EQ(j->CurrentStatus(), "killed");
  EXPECT_FALSE(m->Kill(j->ID));
  EXPECT_FALSE(m->HasUnfinishedForSession("S"));
  EXPECT_EQ(sink->Texts().back(), "background bash killed: bash-1");
  // Unknown IDs are dropped without an error, so the result is empty rather than a failed entry.
  EXPECT_TRUE(m->Wait(base::Background(), {"nope"}, 0).empty());
  EXPECT_TRUE(m->Wait(base::Background(), {}, 0).empty());

  // A job whose function returned is not reported as killed.
  auto d = m->Start("bash", "", returning("", ""));
  waitDone(d);
  EXPECT_FALSE(m->Kill(d->ID));
  EXPECT_EQ(d->CurrentStatus(), "done");
}

TEST(JobManagerTest, Reservations) {
  auto m = NewManager(nullptr);
  JobGate gate;
  for (int i = 0; i < 3; ++i) m->StartForSession("S", "task", "", gate.Func());
  // The count is running jobs plus open reservations, taken before the new one is added. Three
  // jobs reach the limit of 3, so this is refused.
  auto [rel, count, ok] = m->ReserveStartForSession("S", "task", 3);
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(ok);
  // A limit of 0 means no limit; the count is then reported as 0 although three jobs run.
  auto [rel0, count0, ok0] = m->ReserveStartForSession("S", "task", 0);
  EXPECT_EQ(count0, 0);
  EXPECT_TRUE(ok0);
  auto [r1, c1, ok1] = m->ReserveStartForSession("S", "task", 5);
  EXPECT_EQ(c1, 3);
  EXPECT_TRUE(ok1);
  auto [r2, c2, ok2] = m->ReserveStartForSession("S", "task", 5);
  EXPECT_EQ(c2, 4);
  EXPECT_TRUE(ok2);
  r1();
  r1();  // counts off once
  // Three jobs plus the second reservation make 4. Had the repeated release counted twice, this
  // would be 3.
  auto [r3, c3, ok3] = m->ReserveStartForSession("S", "task", 5);
  EXPECT_EQ(c3, 4);
  EXPECT_TRUE(ok3);
  gate.Open();
  m->Close();
}

TEST(JobManagerTest, StallWatchWarnsOnceForTheRemainingSilence) {
  base::FakeClock clock;
  auto sink = std::make_shared<RecordingJobSink>();
  auto m = NewManager(sink, {WithClock(&clock), WithStalledWarningAfter(900s)});
  JobGate quiet_gate, busy_gate;
  auto quiet = m->Start("bash", "q", quiet_gate.Func());
  // Lets the test thread write into the busy job's output between clock steps. The pointer is used
  // only while busy_gate keeps that job's function from returning.
  std::atomic<Writer*> busy_out{nullptr};
  auto busy = m->Start("bash", "", [&](const base::Context& ctx, Writer& w) {
    busy_out = &w;
    return busy_gate.Func()(ctx, w);
  });
  // Both jobs' watches must be waiting on the fake clock before it moves, or a step could pass
  // unseen by one of them.
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  while (busy_out.load() == nullptr) std::this_thread::yield();
  // Twenty steps of 60 s make 1200 s. The quiet job reaches 900 s at step 15, while the busy one
  // is never silent for more than about 60 s.
  for (int minute = 0; minute < 20; ++minute) {
    clock.Advance(60s);
    busy_out.load()->Write("tick\n");
  }
  // 1200 s have passed: the quiet job was warned at 900 s, the busy one never.
  for (int i = 0; i < 5000; ++i) {
    // The clock is fake but the warning comes from another thread, so it is awaited in real time.
    auto texts = sink->Texts();
    if (std::any_of(texts.begin(), texts.end(),
                    [](auto& t) { return t.find("may be stalled") != std::string::npos; }))
      break;
    std::this_thread::sleep_for(1ms);
  }
  quiet_gate.Open();
  busy_gate.Open();
  waitDone(quiet);
  waitDone(busy);
  // Counted after both jobs have ended, so a repeated warning for the quiet job or one for the
  // busy job would show.
  int warnings = 0;
  for (auto& e : sink->Events())
    if (e.Text.find("may be stalled") != std::string::npos) {
      ++warnings;
      EXPECT_EQ(e.Text,
                "background bash may be stalled: bash-1 \u2014 still running after 15m0s with no "
                "visible output; inspect with wait/bash_output or stop with kill_shell");
      EXPECT_EQ(e.Level, event::Level::Warn);
    }
  EXPECT_EQ(warnings, 1);
  // The warning also goes into the session note, which names the label "(q)" that the notice
  // leaves out.
  EXPECT_NE(m->DrainCompletedNote().find("bash-1 (q) may be stalled \u2014 still running after "
                                         "15m0s with no visible output. Inspect it with wait or "
                                         "bash_output, or stop it with kill_shell."),
            std::string::npos);
  m->Close();
}

TEST(JobManagerTest, FinishedLogMovesToTheBoundFolder) {
  testsupport::TempDir tmp;
  auto m = NewManager(nullptr);
  JobGate gate;
  auto j = m->StartForSession("S", "bash", "", gate.Func("out"));
  std::string old_meta = j->ArtifactMetaPath();
  ASSERT_TRUE(std::filesystem::exists(old_meta));
  // Bound while the job still runs, so its files start in the temp folder and move when it ends.
  // The target folder is the session file's name with .jsonl replaced by .jobs.
  m->SetActiveSessionPath("S", tmp / "s.jsonl");
  gate.Open();
  waitDone(j);
  // The path changes with the move, so one read before the end of the job would be out of date.
  EXPECT_EQ(j->ArtifactPath(), tmp / "s.jobs/bash-1.log");
  EXPECT_FALSE(std::filesystem::exists(old_meta));
  // Takes the session file's path, not the folder's, and needs no manager.
  auto views = ListArtifactViews(tmp / "s.jsonl");
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0].Status, "done");
  EXPECT_TRUE((*views)[0].ArtifactComplete);
}

TEST(JobManagerTest, EvidenceHandOff) {
  auto m = NewManager(nullptr);
  JobGate gate;
  auto write = std::make_shared<evidence::Receipt>();
  write->ToolName = "write_file";
  write->Success = true;
  write->Mutation = true;
  write->Paths = {"src/a.go"};
  std::atomic<bool> published{false};
  auto j = m->StartForSession("S", "task", "", [&](const base::Context& ctx, Writer& w) {
    PublishEvidence(ctx, {write});
    // Publishing an empty list must not wipe the receipt published just before.
    PublishEvidence(ctx, {});
    published = true;
    return gate.Func()(ctx, w);
  });
  PublishEvidence(base::Background(), {write});  // outside a job: nothing
  while (!published.load()) std::this_thread::yield();
  // The evidence has been published by now, so the refusal comes from the job still running.
  EXPECT_EQ(m->TryLeaseEvidenceForSession("S", j->ID).second, false);
  EXPECT_TRUE(m->PendingEvidenceJobIDsForSession("S").empty());
  gate.Open();
  waitDone(j);
  auto meta = ReadMeta(j->ArtifactMetaPath());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->MutationEvidenceVersion, 1);
  EXPECT_TRUE(meta->HasMutationEvidence);
  EXPECT_FALSE(meta->MutationRisk.empty());
  EXPECT_EQ(meta->MutationPaths, std::vector<std::string>{"src/a.go"});
  EXPECT_EQ(m->PendingEvidenceJobIDsForSession("S"), std::vector<std::string>{j->ID});
  // A lease does not use the evidence up: until the commit, each call returns the same receipt.
  for (int i = 0; i < 2; ++i) {
    auto [sum, ok] = m->TryLeaseEvidenceForSession("S", j->ID);
    EXPECT_TRUE(ok);
    EXPECT_EQ(sum.Receipts.size(), 1u);
  }
  m->CommitEvidenceForSession("S", j->ID);
  // After the commit a lease still succeeds but carries no receipts. That differs from an unknown
  // job, where it fails.
  auto [sum, ok] = m->TryLeaseEvidenceForSession("S", j->ID);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(sum.Receipts.empty());
  EXPECT_TRUE(m->PendingEvidenceJobIDsForSession("").empty());
  meta = ReadMeta(j->ArtifactMetaPath());
  ASSERT_TRUE(meta);
  // The commit clears the evidence flag in the file but leaves the version at 1.
  EXPECT_EQ(meta->MutationEvidenceVersion, 1);
  EXPECT_FALSE(meta->HasMutationEvidence);
  EXPECT_FALSE(m->TryLeaseEvidenceForSession("S", "nope").second);
}

// A program that starts a background "sleep" in a job, reports its pid and waits to be killed.
KESTOVAN_TEST_CHILD(jobs_sleeper) {
  auto m = NewManager(nullptr);
  std::atomic<int> pid{0};
  m->Start("bash", "sleep", jobtest::GuardedCommandJob(m.get(), {"sleep", "300"}, &pid));
  while (pid.load() == 0) std::this_thread::sleep_for(1ms);
  std::string line = std::to_string(pid.load()) + "\n";
  // Written straight to the descriptor, because text in a stdio buffer would be lost when this
  // program is killed.
  if (::write(1, line.data(), line.size()) < 0) return 1;
  ::pause();
  return 0;
}

// Counts a zombie as gone: it has ended and merely waits for its parent to collect it. A missing
// stat file means the pid no longer exists.
bool processGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  // The command name may itself contain ')', so the last one is searched for. In "4242 (sleep) Z
  // 1" it is at index 11 and the state letter at 13.
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

TEST(JobManagerTest, BackgroundProcessDiesWithKilledProgram) {
  std::string line;
  pid_t child = jobtest::SpawnChildReadLine("jobs_sleeper", {}, &line);
  ASSERT_GT(child, 0);
  ASSERT_FALSE(line.empty());
  int sleeper = std::stoi(line);
  // Shows that the process was alive before the kill; otherwise the test could pass without
  // proving anything.
  ASSERT_FALSE(processGone(sleeper));
  ::kill(child, SIGKILL);
  // SIGKILL leaves the program no chance to clean up, so its own shutdown code cannot be what ends
  // the sleep.
  testsupport::WaitChild(child);
  bool gone = false;
  // Waits about 10 s at most, far less than the 300 s of the sleep, so a natural end cannot pass
  // for a kill.
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = processGone(sleeper);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "sleep " << sleeper << " outlived its program";
}

TEST(JobManagerTest, CloseKillsGuardedGroups) {
  auto m = NewManager(nullptr);
  std::atomic<int> pid{0};
  auto j = m->Start("bash", "", jobtest::GuardedCommandJob(m.get(), {"sleep", "300"}, &pid));
  while (pid.load() == 0) std::this_thread::sleep_for(1ms);
  // Checked without polling afterwards: Close must return only once the job has ended and its
  // process is gone. The shared pointer keeps the job readable after that.
  m->Close();
  EXPECT_TRUE(j->Finished());
  EXPECT_EQ(j->CurrentStatus(), "killed");
  EXPECT_TRUE(processGone(pid.load()));
}

}  // namespace
}  // namespace kestovan::jobs
