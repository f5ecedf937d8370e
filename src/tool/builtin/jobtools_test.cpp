/*
 * Runs the three tools against a job manager and real sh processes, with a fake clock for time
 * limits. The fixture puts manager, session and ledger into a context, and the tests that execute
 * a tool hand it that context or a variant of it. Jobs are held at chosen points by files in the
 * workspace, by a sleep or by a gate object, so a test can look at a job while it still runs. Ids
 * such as "bash-2" are written out in the arguments, so they depend on the order in which a test
 * starts its jobs.
 */
#include "tool/builtin/jobtools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "evidence/ledger.h"
#include "jobs/jobs.h"
#include "planmode/planmode.h"
#include "proc/test_helpers.h"
#include "tool/builtin/shell.h"
#include "tool/tool_testing.h"

namespace kestovan::tool::builtin {
namespace {

using namespace std::chrono_literals;
namespace tt = tool::testing;
namespace pt = proc::testing;

// A job function that publishes receipts, then blocks until opened (or its context ends) and
// answers with a final text.
class jobtoolsGate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The returned function holds copies of receipts and answer but a bare pointer to the gate, so
  // the gate must outlive the job.
  jobs::JobFunc Func(std::vector<evidence::Receipt> receipts, std::string answer) {
    return [this, receipts, answer](const base::Context& ctx,
                                    jobs::Writer&) -> base::Result<std::string> {
      std::vector<evidence::ReceiptPtr> published;
      for (const auto& r : receipts) published.push_back(std::make_shared<evidence::Receipt>(r));
      // Publishing comes before the blocking wait, so a job can have evidence on record while it
      // is still running. The evidence test relies on this to show that a running job's receipts
      // stay out of the ledger.
      jobs::PublishEvidence(ctx, std::move(published));
      // The callback takes the mutex before notifying. Without it, a cancel that lands between the
      // predicate check and the sleep in the wait below would be lost and the job would hang. The
      // registration is made before this thread locks the mutex and, being declared first, is
      // destroyed after the lock is released, so the callback can always get the mutex.
      auto reg = ctx.OnCancel([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      std::unique_lock l(mu_);
      // The predicate covers a gate opened before the job got here, which returns at once, and
      // spurious wake-ups. A cancelled job leaves the same way and still answers with the text,
      // not with an error.
      cv_.wait(l, [&] { return open_ || ctx.Done(); });
      return answer;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One runtime's job manager (on a fake clock, which only waits with a time limit use), the
// context of a tool call in session "s1" with a turn ledger, the three tools, and "sh -c" jobs
// started in the background through the bash tool.
class JobToolsTest : public ::testing::Test {
 protected:
  JobToolsTest() : manager(jobs::NewManager(nullptr, {jobs::WithClock(&clock)})) {
    sh->shell = {sandbox::ShellKind::kBash, "/bin/sh"};
    // The shell jobs run in the workspace, so a relative name such as go1 in a command is the file
    // that ws.Write creates.
    sh->workDir = ws.Root();
    ctx = CallContext("s1", ledger);
  }
  // The destructor body runs before any member is destroyed, so the manager is closed while the
  // clock and the workspace its jobs use still exist.
  ~JobToolsTest() override { manager->Close(); }

  // Builds a call context layer by layer: manager, session, then ledger. A null ledger leaves that
  // last layer out, which gives a call without any turn ledger.
  base::Context CallContext(std::string_view session, std::shared_ptr<evidence::Ledger> l) {
    base::Context c = jobs::WithSession(jobs::WithManager(base::Background(), manager), session);
    return l ? evidence::WithLedger(c, std::move(l)) : c;
  }

  // Starts command as a background job of the session of c; returns its id.
  std::string StartSh(const std::string& command, const base::Context& c) {
    base::Json args = {{"command", command}, {"run_in_background", true}};
    auto got = sh->Execute(c, args.dump());
    EXPECT_TRUE(got) << got.error().Message();
    if (!got) return "";
    // The id is the first quoted text in the shell tool's reply. With quotes at positions 4 and
    // 11, substr(5, 6) yields the six characters of bash-1.
    const size_t a = got->find('"'), b = got->find('"', a + 1);
    return got->substr(a + 1, b - a - 1);
  }
  std::string StartSh(const std::string& command) { return StartSh(command, ctx); }

  // The label a job started by the bash tool shows in "wait".
  static std::string Named(const std::string& id, const std::string& command) {
    return id + " (" + commandPreview(command) + ")";
  }

  void AwaitFinished(const std::string& id) {
    // Asks the manager directly, with a context that has no ledger, so waiting here merges no
    // evidence and leaves the job's unread output for bash_output. A failed ASSERT returns from
    // this helper only; the calling test carries on.
    auto r = manager->WaitForSession(base::Background(), "", {id}, 0);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_NE(r[0].Status, jobs::kRunning);
  }

  // For calls that must succeed. A tool error is recorded as a non-fatal failure and gives an
  // empty string, so the caller's own comparison still runs.
  std::string Run(Tool& t, std::string_view args, const base::Context& c) {
    auto got = t.Execute(c, args);
    EXPECT_TRUE(got) << t.Name() << " " << args << ": " << got.error().Message();
    return got ? *got : "";
  }
  std::string Run(Tool& t, std::string_view args) { return Run(t, args, ctx); }

  tt::Workspace ws;
  // Declared before the manager because the constructor passes its address to NewManager; members
  // are built in declaration order and destroyed in reverse, so the clock also outlives the
  // manager.
  base::FakeClock clock;
  std::shared_ptr<jobs::Manager> manager;
  // Set by its own initializer, so it is ready when the constructor body puts it into ctx.
  std::shared_ptr<evidence::Ledger> ledger = evidence::NewLedger();
  base::Context ctx;
  std::shared_ptr<bash> sh = std::make_shared<bash>();
  bashOutput output;
  killShell kill;
  waitJob wait;
};

// Pins the texts and flags a model sees, word for word. A change to a description or schema in the
// tools has to be made here too.
TEST_F(JobToolsTest, Contract) {
  struct Want {
    Tool* tool;
    std::string name;
    bool read_only;
    std::string description;
    std::string schema;
  };
  const Want wants[] = {
      {&output, "bash_output", true,
       "Read new output from a background job started with bash(run_in_background=true) or "
       "task(run_in_background=true). Returns the output produced since the last bash_output call "
       "for that job, plus its status (running/done/failed/killed). Does not block.",
       R"({"type":"object","properties":{
             "job_id":{"type":"string","description":"The background job id (e.g. \"bash-1\") returned when it was started."},
             "filter":{"type":"string","description":"Optional regular expression; only matching lines of the new output are returned."}},
           "required":["job_id"]})"},
      {&kill, "kill_shell", false,
       "Terminate a running background job (bash or task) started with run_in_background. A "
       "no-op if the job has already finished or the id is unknown.",
       R"({"type":"object","properties":{
             "job_id":{"type":"string","description":"The background job id to terminate (e.g. \"bash-1\")."}},
           "required":["job_id"]})"},
      {&wait, "wait", true,
       "Block until background jobs finish, then return each job's status and final "
       "output/answer. Use to collect the result of a task(run_in_background) or "
       "bash(run_in_background) before continuing. Omit job_ids to wait for every running job.",
       R"({"type":"object","properties":{
             "job_ids":{"type":"array","items":{"type":"string"},"description":"Background job ids to wait for. Omit to wait for every currently-running job."},
             "timeout_seconds":{"type":"integer","minimum":1,"description":"Optional maximum seconds to block before returning current progress. Omit to wait until the jobs finish."}}})"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.tool->Name(), w.name);
    EXPECT_EQ(w.tool->ReadOnly(), w.read_only);
    EXPECT_EQ(w.tool->Description(), w.description);
    // Same members in the same order, and compact as written.
    auto got = base::ParseJson(w.tool->Schema());
    ASSERT_TRUE(got) << got.error().Message();
    // Parsing drops the line breaks and indents of the expected schemas above, so they can be laid
    // out for reading. The next check then demands that the tool's own text equals its compact
    // dump, that is, has no blanks between members.
    EXPECT_EQ(*got, *base::ParseJson(w.schema));
    EXPECT_EQ(w.tool->Schema(), got->dump());
  }
}

TEST_F(JobToolsTest, ArgumentErrorsAndUnknownJobs) {
  struct Case {
    tt::ToolCase c;
    Tool* tool;
    bool with_manager = true;
  };
  // The cases also fix the order of checks: the bad filter names an unknown job, yet the filter
  // error is expected, so the pattern is compiled before the job is looked up. Empty arguments are
  // an error for bash_output but mean "no ids" for wait. The unknown-ids case has a limit of 5
  // seconds on a clock nobody advances, so a wait that really blocked would hang the test.
  const Case cases[] = {
      {{.name = "output: no json", .args = "", .want_error = "invalid args: "}, &output},
      {{.name = "output: not an object", .args = "[1]", .want_error = "invalid args: json: "},
       &output},
      {{.name = "output: id of wrong type",
        .args = R"({"job_id":5})",
        .want_error = "invalid args: json: cannot unmarshal number"},
       &output},
      {{.name = "output: no id", .args = "{}", .want_error = "job_id is required"}, &output},
      {{.name = "output: null", .args = "null", .want_error = "job_id is required"}, &output},
      {{.name = "output: no manager",
        .args = R"({"job_id":"bash-1"})",
        .want_error = "background jobs are not available in this context"},
       &output,
       false},
      {{.name = "output: unknown job",
        .args = R"({"job_id":"bash-9"})",
        .want_error = R"(no background job "bash-9")"},
       &output},
      {{.name = "output: bad filter",
        .args = R"({"job_id":"bash-9","filter":"["})",
        .want_error = "invalid filter regexp: missing ]: ["},
       &output},
      {{.name = "kill: no id", .args = R"({"job_id":""})", .want_error = "job_id is required"},
       &kill},
      {{.name = "kill: id of wrong type",
        .args = R"({"job_id":["a"]})",
        .want_error = "invalid args: json: cannot unmarshal array"},
       &kill},
      {{.name = "kill: no manager",
        .args = R"({"job_id":"bash-1"})",
        .want_error = "background jobs are not available in this context"},
       &kill,
       false},
      {{.name = "kill: unknown job",
        .args = R"({"job_id":"bash-9"})",
        .want = R"(Background job "bash-9" was not running (already finished or unknown).)"},
       &kill},
      {{.name = "wait: ids not a list",
        .args = R"({"job_ids":"bash-1"})",
        .want_error = "invalid args: json: cannot unmarshal string"},
       &wait},
      {{.name = "wait: fractional time-out",
        .args = R"({"timeout_seconds":1.5})",
        .want_error = "invalid args: json: cannot unmarshal number"},
       &wait},
      {{.name = "wait: no manager",
        .args = "",
        .want_error = "background jobs are not available in this context"},
       &wait,
       false},
      {{.name = "wait: no arguments", .args = "", .want = "No background jobs to wait for."},
       &wait},
      {{.name = "wait: empty object", .args = "{}", .want = "No background jobs to wait for."},
       &wait},
      {{.name = "wait: unknown ids",
        .args = R"({"job_ids":["bash-9"],"timeout_seconds":5})",
        .want = "No background jobs to wait for."},
       &wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c.name);
    // The plain background context has no manager, which is what the "no manager" cases need.
    const base::Context call = c.with_manager ? ctx : base::Background();
    EXPECT_TRUE(tt::CheckOutcome(c.c, c.tool->Execute(call, c.c.args)));
  }
}

TEST_F(JobToolsTest, BashOutputReadsWhatIsNewThenTheEnd) {
  // The job stops twice, first until go1 exists and then until go2 does. That gives three states
  // to read: running and silent, running with two new lines, and finished.
  const std::string cmd =
      "while [ ! -e go1 ]; do sleep 0.01; done; printf 'one\\ntwo\\n'; "
      "while [ ! -e go2 ]; do sleep 0.01; done";
  const std::string id = StartSh(cmd);
  ASSERT_EQ(id, "bash-1");
  const std::string args = R"({"job_id":"bash-1"})";
  EXPECT_EQ(Run(output, args), "[bash-1] running\n(no new output)");

  ws.Write("go1", "");
  std::string got;
  // Each read uses up the output it returns, so the text that ends the polling is kept in got; a
  // further read would no longer contain it.
  ASSERT_TRUE(pt::WaitUntil([&] {
    got = Run(output, args);
    return got != "[bash-1] running\n(no new output)";
  }));
  EXPECT_EQ(got, "[bash-1] running\none\ntwo\n");
  EXPECT_EQ(Run(output, args), "[bash-1] running\n(no new output)");

  ws.Write("go2", "");
  AwaitFinished(id);
  EXPECT_EQ(Run(output, args), "[bash-1] done\n(no new output)");
  // A wait returns the whole output whatever was read, and names the job with its label.
  EXPECT_EQ(Run(wait, R"({"job_ids":["bash-1"]})"), "[" + Named(id, cmd) + "] done\none\ntwo\n");
  // An id given twice is reported twice. The blocks are joined by an empty line: "two\n" ends the
  // first output and "\n\n" separates, which makes the three newlines before the second header.
  EXPECT_EQ(
      Run(wait, R"({"job_ids":["bash-1","bash-1"]})"),
      "[" + Named(id, cmd) + "] done\none\ntwo\n\n\n[" + Named(id, cmd) + "] done\none\ntwo\n");
}

TEST_F(JobToolsTest, FilterKeepsMatchingLines) {
  const std::string many = StartSh("printf 'alpha\\nbeta\\nalphabet\\n'");
  const std::string none = StartSh("printf 'alpha\\n'");
  const std::string kept = StartSh("printf 'keep\\n'");
  // A pattern a backtracking engine takes exponential time over.
  const std::string hostile =
      StartSh("printf 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab\\naaa\\n'");
  // With the jobs finished, one read covers a job's whole output, and the status in the replies is
  // certain to be "done".
  for (const auto& id : {many, none, kept, hostile}) AwaitFinished(id);

  // Of alpha, beta and alphabet the pattern keeps the first and third. Kept lines are joined by
  // newlines with none at the end, unlike unfiltered output, which is passed on as printed.
  EXPECT_EQ(Run(output, R"({"job_id":"bash-1","filter":"^alpha"})"),
            "[bash-1] done\nalpha\nalphabet");
  // Nothing matched: the output is still handed out.
  EXPECT_EQ(Run(output, R"({"job_id":"bash-2","filter":"zzz"})"), "[bash-2] done\n(no new output)");
  // The filtered read before this one already moved the read position past "alpha", so a read
  // without a filter finds nothing either.
  EXPECT_EQ(Run(output, R"({"job_id":"bash-2"})"), "[bash-2] done\n(no new output)");
  // A bad pattern costs no output.
  auto bad = output.Execute(ctx, R"({"job_id":"bash-3","filter":"(a"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid filter regexp: missing ): (a");
  EXPECT_EQ(Run(output, R"({"job_id":"bash-3"})"), "[bash-3] done\nkeep\n");
  // The end anchor has to hold per line: the long line ends in b and is dropped, while "aaa"
  // matches and is kept.
  EXPECT_EQ(Run(output, R"({"job_id":"bash-4","filter":"(a+)+$"})"), "[bash-4] done\naaa");
}

TEST_F(JobToolsTest, KillShellStopsOnlyRunningJobs) {
  const std::string cmd = "echo started; sleep 30";
  const std::string id = StartSh(cmd);
  // Killing before the echo ran would leave no output to check, so the test first sees "started".
  // That read does not affect the wait below, which returns the whole output again.
  ASSERT_TRUE(
      pt::WaitUntil([&] { return Run(output, R"({"job_id":"bash-1"})").ends_with("started\n"); }));

  EXPECT_EQ(Run(kill, R"({"job_id":"bash-1"})"), R"(Killed background job "bash-1".)");
  // The wait blocks until the killed job has really ended. Just the start of its reply is
  // compared, so text after the job's own output is accepted.
  const std::string waited = Run(wait, R"({"job_ids":["bash-1"]})");
  EXPECT_TRUE(waited.starts_with("[" + Named(id, cmd) + "] killed\nstarted\n")) << waited;
  // Finished, by a kill or by itself: not running, and not an error.
  EXPECT_EQ(Run(kill, R"({"job_id":"bash-1"})"),
            R"(Background job "bash-1" was not running (already finished or unknown).)");
  const std::string done = StartSh("true");
  AwaitFinished(done);
  EXPECT_EQ(Run(kill, R"({"job_id":"bash-2"})"),
            R"(Background job "bash-2" was not running (already finished or unknown).)");
}

TEST_F(JobToolsTest, JobsOfAnotherSessionAreNotSeen) {
  const base::Context other = CallContext("s2", nullptr);
  // The job loops until the file go exists, so it is still running during all the calls made from
  // the other session.
  StartSh("while [ ! -e go ]; do sleep 0.01; done; echo s1", ctx);
  EXPECT_EQ(Run(output, R"({"job_id":"bash-1"})"), "[bash-1] running\n(no new output)");

  auto got = output.Execute(other, R"({"job_id":"bash-1"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(no background job "bash-1")");
  // For a job of another session bash_output fails, but kill_shell gives the same plain reply as
  // for an unknown id. The job must survive this call, as the last check expects it to end as
  // "done".
  EXPECT_EQ(Run(kill, R"({"job_id":"bash-1"})", other),
            R"(Background job "bash-1" was not running (already finished or unknown).)");
  // Neither by id nor among "every running job": both return at once.
  EXPECT_EQ(Run(wait, R"({"job_ids":["bash-1"]})", other), "No background jobs to wait for.");
  // The job of s1 cannot finish yet, so this call would block for good if it counted jobs of other
  // sessions.
  EXPECT_EQ(Run(wait, "{}", other), "No background jobs to wait for.");

  ws.Write("go", "");
  EXPECT_EQ(
      Run(wait, "", ctx),
      "[" + Named("bash-1", "while [ ! -e go ]; do sleep 0.01; done; echo s1") + "] done\ns1\n");
}

TEST_F(JobToolsTest, WaitReturnsProgressAtItsTimeOut) {
  const std::string slow_cmd = "echo first; sleep 30";
  const std::string slow = StartSh(slow_cmd);
  const std::string quick_cmd = "printf x";
  const std::string quick = StartSh(quick_cmd);
  AwaitFinished(quick);
  // The slow job must have printed "first" before the wait starts, because the progress text
  // compared below contains it.
  ASSERT_TRUE(pt::WaitUntil([&] {
    return std::get<0>(manager->OutputForSession("s1", slow)).find("first") != std::string::npos;
  }));

  auto waited = std::async(std::launch::async, [&] {
    return wait.Execute(ctx, R"({"job_ids":["bash-1","bash-2"],"timeout_seconds":1})");
  });
  // The time limit has to be pending on the fake clock before the clock moves. Advancing earlier
  // would let the wait start its second afterwards, and nothing would end it.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Still blocked although bash-2 is done: the wait needs every named job to finish, or its limit
  // to pass.
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  auto got = waited.get();
  ASSERT_TRUE(got) << got.error().Message();
  // Reaching the limit is a normal result. The finished job shows its end state and the other its
  // output so far, in the order of the ids given.
  EXPECT_EQ(*got, "[" + Named(slow, slow_cmd) + "] running\nfirst\n\n\n[" +
                      Named(quick, quick_cmd) + "] done\nx");

  // Ending the call's context ends the wait too.
  auto [call, cancel] = base::WithCancel(ctx);
  // No time limit is given here, so the fake clock plays no part and the check below uses 50 ms of
  // real time. The cancelled wait again returns progress, and it lists just bash-1 because bash-2
  // had finished before the call.
  auto stopped = std::async(std::launch::async, [this, c = call] { return wait.Execute(c, ""); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  cancel();
  auto got2 = stopped.get();
  ASSERT_TRUE(got2) << got2.error().Message();
  EXPECT_EQ(*got2, "[" + Named(slow, slow_cmd) + "] running\nfirst\n");
}

TEST_F(JobToolsTest, FinishedJobEvidenceIsMergedOncePerLedger) {
  jobtoolsGate gate;
  const std::vector<evidence::Receipt> receipts = {
      evidence::ReceiptFromToolCall("read_file", R"({"path":"a.go"})", true, true),
      evidence::ReceiptFromToolCall("todo_write", R"({"todos":[]})", true, true),
      evidence::ReceiptFromToolCall("edit_file", R"({"path":"b.go"})", true, false),
  };
  // The empty label makes wait show the bare id, "[task-1]", without the bracketed text that shell
  // jobs have.
  auto job = manager->StartForSession("s1", "task", "", gate.Func(receipts, "the answer"));
  ASSERT_EQ(job->ID, "task-1");
  const std::string args = R"({"job_id":"task-1"})";
  EXPECT_EQ(Run(output, args), "[task-1] running\n(no new output)");
  EXPECT_EQ(ledger->Len(), 0u);

  gate.Open();
  AwaitFinished("task-1");
  const std::string first = Run(output, args);
  EXPECT_TRUE(first.starts_with("[task-1] done\nthe answer")) << first;
  auto names = [](const evidence::Ledger& l) {
    std::vector<std::string> out;
    for (const auto& r : l.Snapshot()) out.push_back(r->ToolName);
    return out;
  };
  EXPECT_EQ(names(*ledger), (std::vector<std::string>{"read_file", "edit_file"}));
  EXPECT_EQ(ledger->BackgroundLeases(), (std::vector<evidence::BackgroundLease>{{"s1", "task-1"}}));

  // Read again, waited for, named with blanks: nothing new for this ledger.
  EXPECT_EQ(Run(output, args), "[task-1] done\n(no new output)");
  // Without ids the wait looks at running jobs, and task-1 has finished, so it is not picked up.
  // Naming the id, as the next call does, still reports it.
  EXPECT_TRUE(Run(wait, "").starts_with("No background jobs"));
  EXPECT_TRUE(Run(wait, R"({"job_ids":["task-1"]})").starts_with("[task-1] done\n"));
  // The blanks are trimmed before the lease is noted. Otherwise " task-1 " would count as a second
  // job, and the receipts would be merged again, giving four instead of two.
  Run(output, R"({"job_id":" task-1 "})");
  EXPECT_EQ(ledger->Len(), 2u);
  EXPECT_EQ(ledger->BackgroundLeases().size(), 1u);
  // The tools never commit: the turn loop does when its turn ends.
  EXPECT_EQ(manager->PendingEvidenceJobIDsForSession("s1"), std::vector<std::string>{"task-1"});

  // Another turn's ledger takes the same evidence once more.
  auto next = evidence::NewLedger();
  // The evidence is still pending because nobody has committed it, so a ledger without a lease for
  // this job receives it in full.
  EXPECT_TRUE(Run(wait, R"({"job_ids":["task-1"]})", CallContext("s1", next))
                  .starts_with("[task-1] done\n"));
  EXPECT_EQ(names(*next), (std::vector<std::string>{"read_file", "edit_file"}));

  // Plan mode leaves the ledger alone.
  auto planning = evidence::NewLedger();
  // Both reading tools are run under plan mode with a fresh ledger, so an empty ledger here cannot
  // be the effect of an earlier lease.
  const base::Context plan = planmode::WithActive(CallContext("s1", planning), true);
  Run(output, args, plan);
  Run(wait, R"({"job_ids":["task-1"]})", plan);
  EXPECT_EQ(planning->Len(), 0u);
  EXPECT_TRUE(planning->BackgroundLeases().empty());

  // Committed evidence is gone: the lease is noted, nothing is merged.
  manager->CommitEvidenceForSession("s1", "task-1");
  auto later = evidence::NewLedger();
  Run(output, args, CallContext("s1", later));
  EXPECT_EQ(later->Len(), 0u);
  EXPECT_EQ(later->BackgroundLeases().size(), 1u);
}

}  // namespace
}  // namespace kestovan::tool::builtin
