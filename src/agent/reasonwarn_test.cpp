// The missing tool-call reasoning warning: the shared incident state on real files (two real
// processes, a lock file held past the wait, damaged and old files, the 256-record cap), claims
// coalescing inside one process, and the agent's once-per-incident notice over real turns.
#include "agent/reasonwarn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent_testing.h"
#include "base/json.h"
#include "fileutil/atomic.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Both are 64 lower-case hexadecimal digits and so pass the fingerprint check; kFpA sorts before
// kFpB, which the file-order check relies on.
const std::string kFpA(64, 'a');
const std::string kFpB(64, 'b');

int64_t warnNanos(base::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Claims kFpA (or the fingerprint given) in the state folder args[0]: exit 1 when the warning is
// to be shown, 0 when not.
KESTOVAN_TEST_CHILD(reasonwarn_claim) {
  missingReasoningWarnStateFile state(args.at(0));
  // The zero time makes the claim use the child's current time. The answer travels in the exit
  // status because parent and child share nothing but the file.
  return state.claimAt(args.size() > 1 ? args[1] : kFpA, base::Time{}) ? 1 : 0;
}

// Holds the state's lock file until its input ends; reports "L" once it holds it.
KESTOVAN_TEST_CHILD(reasonwarn_hold_lock) {
  // O_CREAT lets the holder start before a claim has made the lock file, but the folder must exist
  // already.
  const int fd = ::open(args.at(0).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
  // The byte is written only after flock() has returned, so a parent that has read it knows the
  // lock is taken.
  if (::write(1, "L", 1) != 1) return 2;
  char c;
  // read() gives 0 once every write end of the input pipe is closed. The kernel then drops the
  // lock when the process exits.
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// Gives each test its own temporary folder. The state folder below it is not made up front, so a
// first claim has to create it as well.
class ReasonWarnStateTest : public ::testing::Test {
 protected:
  std::string Dir() const { return dir_ / "state"; }
  missingReasoningWarnStateFile State() const { return missingReasoningWarnStateFile(Dir()); }
  // Writes raw text past save(), so a test can plant damaged or old content. A failed ASSERT here
  // leaves this helper and not the calling test.
  void WriteState(std::string_view text) const {
    ASSERT_FALSE(fileutil::MkdirAll(Dir(), 0700));
    ASSERT_FALSE(fileutil::AtomicWriteFile(base::Background(), State().path(), text, 0600));
  }
  // Runs one claim in a separate process and waits for it: 1 means the warning is to be shown, 0
  // means silence.
  static int Claim(const std::string& dir, const std::string& fp) {
    return testsupport::WaitChild(testsupport::SpawnChild("reasonwarn_claim", {dir, fp}));
  }

  testsupport::TempDir dir_{"reasonwarn-"};
};

// Walks one incident through opening, repetition, healing and reopening. The latest event, t1 + 20
// s, is still 30 s before now, which matters because records with times in the future are dropped
// on load.
TEST_F(ReasonWarnStateTest, IncidentLifecycle) {
  auto state = State();
  const base::Time now = base::RealClock().Now();
  const base::Time t1 = now - seconds(50);
  EXPECT_TRUE(state.claimAt(kFpA, t1)) << "the first broken step opens the incident";
  EXPECT_TRUE(state.claimAt(kFpB, t1)) << "another configuration has its own incident";
  EXPECT_FALSE(state.claimAt(kFpA, t1 + seconds(5))) << "the incident is open";
  // The resolution at +10 s is later than the last broken step at +5 s, which closes the incident.
  // The +7 s resolution after it must not move that time back, as the check of
  // lastResolvedAtUnixNano below confirms.
  EXPECT_TRUE(state.resolveAt(kFpA, t1 + seconds(10)));
  EXPECT_TRUE(state.resolveAt(kFpA, t1 + seconds(7))) << "an older healthy step needs no record";
  // open() compares with a strict "less than": a broken step at +10 s is not newer than a healthy
  // one at +10 s, while the step at +20 s is.
  EXPECT_FALSE(state.claimAt(kFpA, t1 + seconds(10)))
      << "a claim observed at the healthy step is refused";
  EXPECT_TRUE(state.claimAt(kFpA, t1 + seconds(20))) << "a later broken step starts a new incident";

  auto table = state.load(now);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 2u);
  const missingReasoningIncident& a = table->at(kFpA);
  // The claim at +20 s began a new incident, so the warning time moved along with the last broken
  // step instead of staying at t1.
  const int64_t t20 = warnNanos(t1 + seconds(20));
  EXPECT_EQ(a.lastMissingAtUnixNano, t20);
  EXPECT_EQ(a.lastMissingAtUnixMs, t20 / 1'000'000);
  EXPECT_EQ(a.warnedAtUnixMs, t20 / 1'000'000);
  EXPECT_EQ(a.lastResolvedAtUnixNano, warnNanos(t1 + seconds(10)));

  // The file: compact, version 2, sorted by fingerprint, private.
  auto text = fileutil::ReadFile(state.path());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"version":2,"incidents":[{"fingerprint":"aaaa)")) << *text;
  struct stat st {};
  ASSERT_EQ(::stat(state.path().c_str(), &st), 0);
  // The mask removes the file-type bits of st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An invalid fingerprint, or no state folder, always warns and never resolves.
  EXPECT_TRUE(state.claimAt("ABC", t1));
  EXPECT_FALSE(state.resolveAt("ABC", t1));
  // Two blanks trim to an empty folder name, which gives the null handle that missingReasoningStep
  // takes as "no shared state".
  EXPECT_EQ(missingReasoningWarnStateFor("  "), nullptr);
}

// Each claim runs in a new process and ends before the next begins, so the second one's silence
// can come only from what the first left on disk.
TEST_F(ReasonWarnStateTest, TwoProcessesShareOneIncident) {
  EXPECT_EQ(Claim(Dir(), kFpA), 1) << "the first process warns";
  EXPECT_EQ(Claim(Dir(), kFpA), 0) << "the second stays silent while the incident is open";
  EXPECT_EQ(Claim(Dir(), kFpB), 1) << "another configuration warns for itself";
}

TEST_F(ReasonWarnStateTest, LockHeldByAnotherProcessLeansTowardsWarning) {
  auto state = State();
  const base::Time now = base::RealClock().Now();
  ASSERT_TRUE(state.claimAt(kFpA, now - seconds(10)));  // open incident: a claim would be silent

  int ready[2], hold[2];
  // O_CLOEXEC closes the raw pipe ends on exec. A copy of hold[1] surviving in the holder would
  // keep its read() from ever reaching end of input.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t pid = testsupport::SpawnChild("reasonwarn_hold_lock", {state.lockPath()},
                                            {.in = hold[0], .out = ready[1]});
  ASSERT_GT(pid, 0);
  ::close(ready[1]);
  ::close(hold[0]);
  char c = 0;
  // Waits until the child holds the lock. The parent's copy of the write end is closed by now, so
  // a child that fails before locking makes this read return 0 instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(state.claimAt(kFpA, now)) << "no lock within 200 ms: warn";
  // A lower bound only: it shows that the claim waited out its time, while a busy machine may take
  // longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(200));
  EXPECT_FALSE(state.resolveAt(kFpA, now)) << "a resolution that cannot be written is not recorded";

  ::close(hold[1]);
  // Closing hold[1] ended the holder's input; waiting for its exit makes sure the lock is released
  // before the next claim tries for it.
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
  EXPECT_FALSE(state.claimAt(kFpA, now)) << "with the lock back, the open incident holds";
}

// Eight threads claim the same fingerprint with observation times from now - 100 ms (i = 0) to now
// - 93 ms (i = 7). They may arrive in any order, yet one of them warns and the newest time has to
// win.
TEST_F(ReasonWarnStateTest, ClaimsOfOneProcessCoalesce) {
  auto state = State();
  const base::Time now = base::RealClock().Now();
  std::atomic<int> warned{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The loop variable is captured by value because it changes while the threads run; the other
    // captures are references, valid because all threads are joined before the test ends.
    threads.emplace_back([&, i] {
      if (state.claimAt(kFpA, now - milliseconds(100 - i))) warned++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(warned.load(), 1);
  auto table = state.load(now);
  ASSERT_TRUE(table);
  // Every observation was persisted: the latest one is the incident's last broken step.
  EXPECT_EQ(table->at(kFpA).lastMissingAtUnixNano, warnNanos(now - milliseconds(93)));
}

TEST_F(ReasonWarnStateTest, DamagedOldAndInvalidRecordsCountAsEmpty) {
  auto state = State();
  const base::Time now = base::RealClock().Now();
  // One second in the past, so the times in the version 1 text are plausible and its version is
  // what makes it count as empty.
  const int64_t ms = warnNanos(now) / 1'000'000 - 1000;
  for (const std::string& text :
       {std::string("{not json"), R"({"version":1,"incidents":[{"fingerprint":")" + kFpA +
                                      R"(","warnedAtUnixMs":)" + std::to_string(ms) +
                                      R"(,"lastMissingAtUnixMs":)" + std::to_string(ms) + "}]}"}) {
    WriteState(text);
    auto table = state.load(now);
    // Unreadable content is a successful load of an empty table and not an error. Had the version
    // 1 record been accepted, it would be an open incident and the claim below would stay silent.
    ASSERT_TRUE(table) << text;
    EXPECT_TRUE(table->empty()) << text;
    EXPECT_TRUE(state.claimAt(kFpA, now)) << "an unreadable state is replaced: " << text;
    // std::remove() gives 0 on success, hence ASSERT_FALSE.
    ASSERT_FALSE(std::remove(state.path().c_str()));
  }
}

TEST(ReasonWarnIncident, Normalize) {
  // A whole number of milliseconds, so the conversions between milliseconds and nanoseconds in the
  // cases are exact.
  const int64_t now = 1'700'000'000'000'000'000;
  const int64_t nowMs = now / 1'000'000;
  // The int64_t factor keeps the product, 86'400'000'000'000, out of 32-bit arithmetic.
  const int64_t day = int64_t{24} * 3600 * 1'000'000'000;
  // The record's values follow the field order: fingerprint, warned ms, last broken ms, last
  // broken ns, last healthy ns. Ages of exactly 24 hours are dropped already. The value
  // 9'223'372'036'855 ms is just too large: times 1'000'000 it exceeds the greatest int64_t,
  // 9'223'372'036'854'775'807.
  struct Case {
    std::string name;
    missingReasoningIncident rec;
    bool keep;
  } cases[] = {
      {"open, nanoseconds completed", {kFpA, nowMs - 10, nowMs - 5, 0, 0}, true},
      {"fingerprint trimmed", {" " + kFpA + "\n", nowMs - 10, nowMs - 5, 0, 0}, true},
      {"upper-case fingerprint", {std::string(64, 'A'), nowMs - 10, nowMs - 5, 0, 0}, false},
      {"ms and ns disagree", {kFpA, nowMs - 10, nowMs - 5, (nowMs - 6) * 1'000'000, 0}, false},
      {"ns without ms", {kFpA, nowMs - 10, 0, (nowMs - 5) * 1'000'000, 0}, false},
      {"missing in the future", {kFpA, nowMs - 10, nowMs + 5, 0, 0}, false},
      {"resolved in the future", {kFpA, 0, 0, 0, now + 1}, false},
      {"warning after the last miss", {kFpA, nowMs - 5, nowMs - 10, 0, 0}, false},
      {"open without warning", {kFpA, 0, nowMs - 10, 0, 0}, false},
      {"warned 24 hours ago", {kFpA, (now - day) / 1'000'000, nowMs - 5, 0, 0}, false},
      {"millis beyond the ns range", {kFpA, 9'223'372'036'855, nowMs - 5, 0, 0}, false},
      {"negative ns", {kFpA, 0, 0, 0, -1}, false},
      {"closed", {kFpA, nowMs - 20, nowMs - 10, 0, now - 1}, true},
      {"closed a day ago", {kFpA, 0, 0, 0, now - day}, false},
      {"empty", {kFpA, 0, 0, 0, 0}, false},
  };
  // The loop takes a mutable reference because normalizing edits the record in place.
  for (Case& c : cases) {
    EXPECT_EQ(normalizeMissingReasoningIncident(c.rec, now), c.keep) << c.name;
  }
  missingReasoningIncident completed{kFpA, nowMs - 10, nowMs - 5, 0, 0};
  ASSERT_TRUE(normalizeMissingReasoningIncident(completed, now));
  EXPECT_EQ(completed.lastMissingAtUnixNano, (nowMs - 5) * 1'000'000);
}

TEST_F(ReasonWarnStateTest, SaveKeepsTheLatest256SortedAndLoadKeepsTheLaterDuplicate) {
  auto state = State();
  const base::Time now = base::RealClock().Now();
  const int64_t nowNs = warnNanos(now);
  missingReasoningIncidents table;
  for (int i = 0; i < 300; ++i) {
    // Fingerprints in reverse order of age: the oldest ones sort first.
    std::string fp = fmt::format("{:064x}", 1000 - i);
    // Record i = 0 is 300 s old and carries the number 1000; i = 299 is 1 s old and carries 701.
    // Only the healthy time is set, so it is each record's last event.
    table[fp] = {fp, 0, 0, 0, nowNs - int64_t{300 - i} * 1'000'000'000};
  }
  ASSERT_FALSE(state.save(table));
  auto text = fileutil::ReadFile(state.path());
  ASSERT_TRUE(text);
  auto doc = base::ParseJson(*text);
  ASSERT_TRUE(doc);
  const auto& list = (*doc)["incidents"];
  ASSERT_EQ(list.size(), 256u);
  // The 256 latest are i = 44 to 299, that is the numbers 956 down to 701; sorted by fingerprint,
  // 701 comes first and 956 last.
  EXPECT_EQ(list.front()["fingerprint"], fmt::format("{:064x}", 1000 - 299));
  EXPECT_EQ(list.back()["fingerprint"], fmt::format("{:064x}", 1000 - 44));
  EXPECT_FALSE(list.front().contains("warnedAtUnixMs")) << "zero values are left out";

  // Two records of one fingerprint: the later last event stays.
  const std::string older = fmt::format(R"({{"fingerprint":"{}","lastResolvedAtUnixNano":{}}})",
                                        kFpA, nowNs - 2'000'000'000);
  const std::string newer = fmt::format(R"({{"fingerprint":"{}","lastResolvedAtUnixNano":{}}})",
                                        kFpA, nowNs - 1'000'000'000);
  // The extra "providers" member must not disturb the load, which keeps one record for the
  // repeated fingerprint.
  WriteState(fmt::format(R"({{"version":2,"providers":["x"],"incidents":[{},{}]}})", older, newer));
  auto loaded = state.load(now);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at(kFpA).lastResolvedAtUnixNano, nowNs - 1'000'000'000);
}

TEST_F(ReasonWarnStateTest, PendingResolutionIsWrittenBeforeTheNextClaim) {
  const base::Time t0 = base::RealClock().Now() - seconds(30);
  // A state folder that cannot be made (below a regular file): every lock attempt fails.
  ASSERT_FALSE(fileutil::AtomicWriteFile(base::Background(), dir_ / "file", "x", 0600));
  missingReasoningWarnStateFile broken(dir_ / "file/state");
  missingReasoningWarnFlags flags;
  // A healthy step never warns. As its resolution could not be written, its time stays in the
  // flags to be tried again, and stateChecked stays false.
  EXPECT_FALSE(missingReasoningStep(flags, &broken, kFpA, t0 + seconds(1), true));
  EXPECT_EQ(flags.pendingResolveAt, t0 + seconds(1));
  EXPECT_FALSE(flags.stateChecked);
  EXPECT_TRUE(missingReasoningStep(flags, &broken, kFpA, t0 + seconds(2), false))
      << "while a resolution is pending the agent warns without claiming";
  EXPECT_FALSE(flags.stateChecked);

  // Another agent opened an incident before the healthy step; once the state is reachable the
  // pending resolution closes it first, so the next broken step starts a new one and warns.
  auto state = State();
  ASSERT_TRUE(state.claimAt(kFpA, t0));
  flags = {.warned = false, .stateChecked = false, .pendingResolveAt = t0 + seconds(1)};
  // The pending resolution at t0 + 1 s closes the incident opened at t0, so the claim at t0 + 2 s
  // is newer than the last healthy step. Claiming first would meet the open incident and stay
  // silent.
  EXPECT_TRUE(missingReasoningStep(flags, &state, kFpA, t0 + seconds(2), false));
  EXPECT_EQ(flags.pendingResolveAt, base::Time{});
  EXPECT_TRUE(flags.stateChecked);
  auto table = state.load(base::RealClock().Now());
  ASSERT_TRUE(table);
  EXPECT_EQ(table->at(kFpA).lastResolvedAtUnixNano, warnNanos(t0 + seconds(1)));
  EXPECT_EQ(table->at(kFpA).warnedAtUnixMs, warnNanos(t0 + seconds(2)) / 1'000'000);
}

// ---- The agent's notice over real turns ---------------------------------------------------------

// The scripted vendor's provider, declaring that its tool-call steps must carry reasoning.
class ReasoningRequiredProvider final : public provider::Provider,
                                        public provider::MissingToolCallReasoningWarningPolicy {
 public:
  explicit ReasoningRequiredProvider(std::shared_ptr<provider::Provider> inner)
      : inner_(std::move(inner)) {}
  // This name appears at the start of the expected warning text.
  std::string Name() const override { return "acme"; }
  std::string TypeName() const override { return "reasoning-required"; }
  base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> Stream(
      const base::Context& ctx, const provider::Request& req) override {
    return inner_->Stream(ctx, req);
  }
  bool WarnOnMissingToolCallReasoning() const override { return true; }

 private:
  std::shared_ptr<provider::Provider> inner_;
};

class ReasonWarnAgentTest : public AgentFixture {
 protected:
  ReasonWarnAgentTest() {
    tools->Add(std::make_shared<tool::testing::FakeTool>("probe", true, R"({"type":"object"})"));
    // Wraps the provider the fixture set up. This happens in the constructor, so each agent the
    // tests make later gets the wrapper.
    prov = std::make_shared<ReasoningRequiredProvider>(prov);
  }
  // Scripts one answer with a single tool call. Empty reasoning leaves the reasoning part out
  // altogether, and n keeps the call ids distinct.
  void EnqueueStep(std::string_view reasoning, int n) {
    testvendor::ChatStream s;
    if (!reasoning.empty()) s.Reasoning(reasoning);
    s.ToolCall(0, "call-" + std::to_string(n), "probe", "{}").Finish("tool_calls").Done();
    Enqueue(std::move(s));
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& e : sink->Of(event::Kind::Notice)) {
      if (e.Level == event::Level::Warn) out.push_back(e.Text);
    }
    return out;
  }
  testsupport::TempDir dir_{"reasonwarn-agent-"};
};

TEST_F(ReasonWarnAgentTest, OncePerIncidentWithAndWithoutSharedState) {
  const std::string warning =
      "acme returned tool calls without replayable thinking content; continuing with degraded "
      "reasoning (shown once for this incident)";
  // The empty folder leaves each agent with its own flags alone; the second pass adds the shared
  // file.
  for (const std::string& state_dir : {std::string(), dir_ / "state"}) {
    SCOPED_TRACE(state_dir);
    sink = std::make_shared<RecordingSink>();
    auto a = MakeAgent({.MissingReasoningWarnStateDir = state_dir});
    // Real time: a healthy step must come after the broken one it resolves.
    a->SetClock(&base::RealClock());
    EnqueueStep("", 1);          // broken: warns
    // Reasoning made of white space counts as missing.
    EnqueueStep(" \n", 2);       // broken again: same incident
    EnqueueStep("thinking", 3);  // healthy: re-arms
    EnqueueStep("", 4);          // broken: warns again
    // An answer without tool calls ends the run after the four scripted steps.
    Enqueue(testvendor::ChatText("done"));
    ASSERT_FALSE(a->Run(base::Background(), "go"));
    EXPECT_EQ(Warnings(), std::vector<std::string>(2, warning));
    const auto notices = sink->Of(event::Kind::Notice);
    ASSERT_FALSE(notices.empty());
    EXPECT_TRUE(notices[0].Detail.starts_with("this round carried 1 tool call(s), but"));

    // A second agent of the same configuration meets the open incident.
    sink = std::make_shared<RecordingSink>();
    auto b = MakeAgent({.MissingReasoningWarnStateDir = state_dir});
    b->SetClock(&base::RealClock());
    EnqueueStep("", 5);
    Enqueue(testvendor::ChatText("done"));
    ASSERT_FALSE(b->Run(base::Background(), "go"));
    // Step 4 left an incident open. Without a folder the second agent knows nothing of it and
    // warns once; with one it finds the record and stays silent.
    EXPECT_EQ(Warnings().size(), state_dir.empty() ? 1u : 0u)
        << "only the shared state knows another agent warned";
  }
}

TEST_F(ReasonWarnAgentTest, StepsWithoutToolCallsNeitherWarnNorResolve) {
  auto a = MakeAgent({.MissingReasoningWarnStateDir = dir_ / "state"});
  Enqueue(testvendor::ChatText("plain answer"));
  ASSERT_FALSE(a->Run(base::Background(), "hi"));
  EXPECT_TRUE(Warnings().empty());
  struct stat st {};
  // The file must not exist at all: a step without tool calls makes no claim and no resolution.
  EXPECT_NE(::stat((dir_ / "state/tool-call-reasoning-warning.json").c_str(), &st), 0);
}

}  // namespace
}  // namespace kestovan::agent
