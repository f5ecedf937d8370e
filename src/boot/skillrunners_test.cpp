// The skill subagent runners over a real build state: the executor provider of the build talks to
// the scripted model vendor on 127.0.0.1, which tells the child runs apart by the first line of
// their system message; real file tools on the temp workspace; a real subagent store.
#include "boot/skillrunners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/context.h"
#include "agent/subagentstore.h"
#include "agent/tasktool.h"
#include "boot/build_testing.h"
#include "control/gates.h"
#include "permission/policy.h"
#include "testvendor/router.h"
#include "tool/builtin/workspace.h"
#include "tool/registry.h"

namespace kestovan::boot {
namespace {

namespace fs = std::filesystem;
using buildtest::BuildEnvTest;
using buildtest::UserConfig;
using testvendor::ChatText;
using testvendor::ChatToolCalls;

// Reads only the first request recorded for this route, since that one shows the tools the child
// started with. With no request it returns an empty list, so a comparison with the expected names
// fails plainly instead of indexing an empty vector.
std::vector<std::string> skillRunOffered(const testvendor::Router& model, const std::string& who) {
  std::vector<std::string> out;
  auto reqs = model.Requests(who);
  if (reqs.empty()) return out;
  for (const auto& f : testvendor::OfferedFunctions(reqs[0])) out.push_back(f.value("name", ""));
  return out;
}

// AllowedTools stays unset here; a test that wants to narrow the tools sets it on the returned
// skill.
skill::Skill skillRunSkill(std::string name, std::string body, bool read_only = false) {
  skill::Skill s;
  s.Name = std::move(name);
  s.Body = std::move(body);
  s.RunAs = "subagent";
  s.ReadOnly = read_only;
  return s;
}

// SetUp fills `in` once from a real build, and each test makes its runners from it or from an
// altered copy. Such a copy still points to the same scheduler, store and parent registry, so the
// checks on those members hold for runners made from copies too.
class SkillRunnersTest : public BuildEnvTest {
 protected:
  // The built-ins are registered in the constructor because SetUp already asks the workspace for
  // them by name.
  SkillRunnersTest() { tool::builtin::RegisterBuiltins(); }
  // Members are destroyed in reverse order, so `model` goes before `vendor`. Stopping the vendor
  // in the destructor body ends its serving while the router still exists.
  ~SkillRunnersTest() override { vendor.Stop(); }

  void SetUp() override {
    BuildEnvTest::SetUp();
    // The vendor's address is known only at run time, and the file has to be in place before the
    // build reads it. The temperature is a value the tests later look for in the child's request
    // and options.
    Write(UserFile(), UserConfig(vendor.URL() + "/v1", "[agent]\ntemperature = 0.3\n"));
    Options opts = Opts();
    opts.MaxSteps = 30;
    // The callback copies out what the runners need while the build state is at hand. The tests
    // use these parts after SetUp has returned.
    base::Error err = BuildCapturing(std::move(opts), {}, [&](buildState& st) {
      tool::builtin::Workspace ws;
      ws.WorkDir = st.workspace_root;
      // One reading and one writing tool are enough to tell the runs apart: a writing child is
      // offered both, a read-only child just read_file.
      for (auto& t : ws.Tools({"read_file", "write_file"})) parent->Add(t);
      in.workspace_root = st.workspace_root;
      in.scheduler = scheduler;
      in.parent_registry = parent;
      in.executor_provider = st.provider;
      in.executor_entry = st.entry;
      // The configuration is copied into its own shared object, so the runners don't depend on the
      // lifetime of the build state.
      in.cfg = std::make_shared<const config::Config>(st.cfg);
      // The limit is inclusive: a child at depth 2 still runs and one at depth 3 is refused.
      in.max_depth = 2;
      in.max_steps = st.opts.MaxSteps;
      in.store = store;
      in.gate = control::NewSharedHeadlessGate(permission::New("allow", {}, {}, {}), "");
      in.keep_policy = st.keep_policy;
    });
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with a
    // half-filled `in`.
    ASSERT_FALSE(err) << err.Message();
  }

  // A context of a model tool call "call_p" of the parent session "parent-1".
  base::Context CallCtx(int depth = 0) {
    base::Context ctx = agent::withCallContext(base::Background(), "call_p", sink_, nullptr, false);
    ctx = agent::WithParentSession(ctx, "parent-1");
    // Depth 0 leaves the context unmarked, as for a call from the top-level session;
    // skillChildDepth then gives the child depth 1.
    if (depth != 0) ctx = agent::WithSubagentDepth(ctx, depth);
    return ctx;
  }

  // Takes the characters after the marker up to the first one that can't be in a reference. For
  // "Subagent reference: sa_1." the marker is 20 characters long, the search stops at 24, and 24 -
  // 0 - 20 leaves the 4 characters "sa_1". When the reference ends the text, `end` is npos and the
  // oversized length is cut to the rest of the string.
  std::string RefOf(const std::string& answer) {
    const std::string marker = "Subagent reference: ";
    auto at = answer.find(marker);
    if (at == std::string::npos) return "";
    auto end = answer.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-", at + marker.size());
    return answer.substr(at + marker.size(), end - at - marker.size());
  }

  testvendor::Vendor vendor;
  // Declared after `vendor`, which it is built on; swapping the two would hand it a vendor that
  // isn't constructed yet.
  testvendor::Router model{vendor};
  std::shared_ptr<tool::Registry> parent = tool::NewRegistry();
  std::shared_ptr<agent::SubagentScheduler> scheduler = agent::NewSubagentScheduler(4, 2);
  // The base class is constructed before these members, so tmp_ can be used in this initializer.
  agent::SubagentStorePtr store = agent::NewSubagentStore(tmp_ + "/sessions/subagents");
  skillRunnerInputs in;
};

TEST_F(SkillRunnersTest, WritingRunnerRunsAndSavesATranscriptThenContinuesIt) {
  // The route name is the skill's body, as that becomes the first line of the child's system
  // message. The run takes two requests: the first is answered with a tool call, the second, after
  // the tool's result, with the final text.
  model.Queue("fixer body",
              ChatToolCalls({{"w1", "write_file", R"({"path":"a.txt","content":"fixed\n"})"}}));
  model.Queue("fixer body", ChatText("wrote a.txt"));
  auto r = newSkillRunners(in);
  auto answer = r.skillRunner(CallCtx(), skillRunSkill("fixer", "fixer body"), "fix it", {});
  ASSERT_TRUE(answer) << answer.error().Message();
  // A search, not an equality check, because the writing runner's answer also carries the subagent
  // reference.
  EXPECT_NE(answer->find("wrote a.txt"), std::string::npos) << *answer;
  EXPECT_EQ(Read(work_ + "/a.txt"), "fixed\n");
  const std::string ref = RefOf(*answer);
  ASSERT_FALSE(ref.empty()) << *answer;

  auto meta = agent::LoadMeta(store, ref);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Status, agent::kSubagentCompleted);
  EXPECT_EQ(meta->Kind, "skill");
  EXPECT_EQ(meta->Name, "fixer");
  EXPECT_EQ(meta->ParentSession, "parent-1");
  EXPECT_EQ(meta->ParentToolCallID, "call_p");
  EXPECT_EQ(meta->WorkspaceRoot, work_);
  // The writer's slot is back; the child's first request ran with the subagent settings.
  EXPECT_EQ(scheduler->Usage(), agent::SchedulerUsage{});
  auto first = model.Requests("fixer body").at(0);
  // The default of 0.0 makes a request without a temperature fail the check as well.
  EXPECT_DOUBLE_EQ(first.value("temperature", 0.0), 0.3);
  EXPECT_EQ(skillRunOffered(model, "fixer body"),
            (std::vector<std::string>{"read_file", "write_file"}));

  // A host-initiated continuation of the same transcript: recorded without a tool-call id.
  model.Queue("fixer body", ChatText("second pass done"));
  skill::SubagentRunOptions ro;
  // The blanks around the reference show that the runner trims it before the lookup.
  ro.ContinueFrom = "  " + ref + " ";
  ro.HostInitiated = true;
  auto again = r.skillRunner(CallCtx(), skillRunSkill("fixer", "fixer body"), "again", ro);
  ASSERT_TRUE(again) << again.error().Message();
  // Continuing keeps the reference, so the second run lands in the same transcript and not in a
  // new one.
  EXPECT_EQ(RefOf(*again), ref);
  // The metadata loaded earlier is a snapshot from the first run and has to be read again.
  meta = agent::LoadMeta(store, ref);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->ParentToolCallID, "");
  EXPECT_EQ(meta->Status, agent::kSubagentCompleted);
  // The continued run saw the first run's conversation.
  auto users = testvendor::MessageContents(model.Requests("fixer body").back(), "user");
  // The last request should hold at least "fix it" from the first run and "again" from this one. A
  // run started afresh would send only its own prompt.
  ASSERT_GE(users.size(), 2u);
  EXPECT_NE(users.front().find("fix it"), std::string::npos);
}

TEST_F(SkillRunnersTest, ReadOnlySkillThroughTheWritingRunnerTakesAReaderSlotAndIsSaved) {
  // A writer holding the whole workspace does not keep a read-only skill out.
  auto claim = agent::WholeWorkspaceWriteClaim(work_);
  ASSERT_TRUE(claim);
  // The result is a release function, called right after the run and before the assertions, so a
  // failed check can't leave the slot taken. If the runner asked for a writer slot here, it would
  // wait for this one.
  auto held = scheduler->Acquire(base::Background(), {.Writer = true, .WritePaths = *claim});
  ASSERT_TRUE(held);
  model.Queue("reader body", ChatText("looked"));
  auto r = newSkillRunners(in);
  auto answer = r.skillRunner(CallCtx(), skillRunSkill("reader", "reader body", true), "look", {});
  (*held)();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(skillRunOffered(model, "reader body"), (std::vector<std::string>{"read_file"}));
  auto meta = agent::LoadMeta(store, RefOf(*answer));
  ASSERT_TRUE(meta) << *answer;
  EXPECT_EQ(meta->Status, agent::kSubagentCompleted);
}

// Each case is a callable, so its runner and context are made when its turn comes. The exact
// message matters: it shows which check stopped the run.
TEST_F(SkillRunnersTest, WritingRunnerRefusals) {
  auto fixer = skillRunSkill("fixer", "fixer body");
  struct Case {
    std::string name;
    std::function<base::Result<std::string>()> run;
    std::string error;
  };
  skill::SubagentRunOptions both;
  // Neither reference exists in the store, so the expected message also shows that the clash is
  // found before any lookup.
  both.ContinueFrom = "sa_x";
  both.ForkFrom = "sa_y";
  skill::SubagentRunOptions cont;
  // No transcript was saved under this reference. The cases using it expect an error about the
  // missing session or the unsupported option, not about a failed lookup.
  cont.ContinueFrom = "sa_20260101_000000_000000000_aaaaaaaaaaaa";

  // The altered inputs are copies, so the runners made from `in` keep their store and have no
  // model override.
  skillRunnerInputs no_store = in;
  no_store.store = nullptr;
  skillRunnerInputs bad_model = in;
  // A non-empty model reference is what makes the runner call the resolver below. The resolver's
  // error comes back behind a prefix that names the skill and the kind of runner.
  bad_model.model_ref = [](const skill::Skill&) { return std::string("nowhere/x"); };
  bad_model.resolve_subagent_provider = [](std::string_view m, std::string_view) {
    return base::Result<skillRunProvider>(
        base::Fail(base::Errorf("unknown model {}", base::Quote(m))));
  };
  auto r = newSkillRunners(in);
  // In the depth case the call is already at depth 2, which would put the child at 3, over the
  // limit of 2.
  std::vector<Case> cases = {
      {"both", [&] { return r.skillRunner(CallCtx(), fixer, "t", both); },
       "continue_from and fork_from are mutually exclusive; pass only continue_from"},
      {"no store",
       [&] { return newSkillRunners(no_store).skillRunner(CallCtx(), fixer, "t", cont); },
       "subagent continuation requires a persisted session; none is active in this run"},
      {"no parent session",
       [&] {
         // This context has a tool call but no parent session. The store is present, so the
         // missing session alone must stop the continuation.
         return r.skillRunner(
             agent::withCallContext(base::Background(), "c", sink_, nullptr, false), fixer, "t",
             cont);
       },
       "subagent continuation requires a persisted session; none is active in this run"},
      {"depth", [&] { return r.skillRunner(CallCtx(2), fixer, "t", {}); },
       "subagent delegation depth limit reached (max_subagent_depth=2)"},
      {"profile", [&] { return newSkillRunners(bad_model).skillRunner(CallCtx(), fixer, "t", {}); },
       "subagent skill \"fixer\" profile: unknown model \"nowhere/x\""},
      {"read-only profile",
       [&] {
         // The same broken model goes through the other runner to check that its prefix says
         // "read-only".
         return newSkillRunners(bad_model).readOnlySkillRunner(
             CallCtx(), skillRunSkill("r", "b", true), "t", {});
       },
       "read-only subagent skill \"r\" profile: unknown model \"nowhere/x\""},
      {"read-only continue",
       [&] { return r.readOnlySkillRunner(CallCtx(), skillRunSkill("r", "b", true), "t", cont); },
       "read_only_skill does not support continue_from/fork_from"},
  };
  for (const Case& c : cases) {
    auto res = c.run();
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.error) << c.name;
    // Every slot taken was given back.
    EXPECT_EQ(scheduler->Usage(), agent::SchedulerUsage{}) << c.name;
  }
  // No refusal got as far as a model request.
  EXPECT_TRUE(model.Routes().empty());
}

// Two writing skill runs claim the whole workspace each: the second waits for the first's slot.
TEST_F(SkillRunnersTest, TwoWritingSkillRunsNeverOverlap) {
  // Atomic because it is set in the model's handler and not on the test's own thread.
  std::atomic<bool> saw_queued = false;
  // Holding back this reply keeps the first run active and its writer slot taken, which gives the
  // second run time to queue. If it never queues, the deadline lets the reply go and the test
  // fails instead of hanging.
  model.Fallback("first body", [&](int) {
    // Answer once the second run waits in the scheduler's queue (bounded wait).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (scheduler->Usage().Queued != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Compares the whole usage record, so a second active run of either kind would fail the check
    // too.
    saw_queued = scheduler->Usage() ==
                 agent::SchedulerUsage{.ActiveTotal = 1, .ActiveWriters = 1, .Queued = 1};
    return ChatText("first done");
  });
  model.Fallback("second body", [&](int) {
    // An overlap would show up here as two active writers.
    EXPECT_EQ(scheduler->Usage().ActiveWriters, 1);
    return ChatText("second done");
  });
  auto r = newSkillRunners(in);
  // Each thread writes its own result, and both are read only after the joins.
  base::Result<std::string> first = std::string(), second = std::string();
  std::thread t1(
      [&] { first = r.skillRunner(CallCtx(), skillRunSkill("one", "first body"), "a", {}); });
  // The second starts once the first holds its slot.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Without this wait the second run could take the slot first. The first run's handler would then
  // wait for a queued run that never comes.
  while (scheduler->Usage().ActiveWriters != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  std::thread t2(
      [&] { second = r.skillRunner(CallCtx(), skillRunSkill("two", "second body"), "b", {}); });
  t1.join();
  t2.join();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  // Without this check the test could pass just because the two runs happened to follow each
  // other.
  EXPECT_TRUE(saw_queued);
  EXPECT_EQ(scheduler->Usage(), agent::SchedulerUsage{});
}

// The counterpart of the depth refusal: reaching the limit is allowed, passing it is not.
TEST_F(SkillRunnersTest, ChildDepthEqualToTheLimitStillRuns) {
  model.Queue("deep body", ChatText("deep answer"));
  auto r = newSkillRunners(in);
  // Nested (depth 1 → child 2 = limit): runs, and a nested request never queues.
  auto answer = r.skillRunner(CallCtx(1), skillRunSkill("deep", "deep body"), "go", {});
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_NE(answer->find("deep answer"), std::string::npos);
}

TEST_F(SkillRunnersTest, FailedSaveOfACompletedRunIsAnError) {
  // While the child produces its answer, the store's folder is replaced by a file: the run
  // succeeds but its transcript cannot be saved.
  model.Fallback("saver body", [&](int) {
    // The folder has to go before a file can take its path. Leaving a file there, and not just
    // removing the folder, keeps the save from creating the folder again.
    fs::remove_all(store->Folder());
    Write(store->Folder(), "not a folder");
    return ChatText("answer that is lost");
  });
  auto r = newSkillRunners(in);
  auto answer = r.skillRunner(CallCtx(), skillRunSkill("saver", "saver body"), "go", {});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().Message().find(store->Folder()), std::string::npos)
      << answer.error().Message();
  // The lost answer must not slip out through the error text.
  EXPECT_EQ(answer.error().Message().find("answer that is lost"), std::string::npos);
  // The slot comes back even when the failure happens after the child has finished.
  EXPECT_EQ(scheduler->Usage(), agent::SchedulerUsage{});
}

TEST_F(SkillRunnersTest, ReadOnlyRunnerUsesReadOnlyToolsAndTheDefaultPrompt) {
  // A child without a body of its own gets the default prompt, so the first line of that prompt is
  // its route. Were the prompt a single line, find would return npos and substr would take all of
  // it.
  const std::string first_line(agent::ReadOnlySubagentSystemPrompt.substr(
      0, agent::ReadOnlySubagentSystemPrompt.find('\n')));
  model.Queue(first_line, ChatText("read-only answer"));
  auto r = newSkillRunners(in);
  // A body of blanks counts as empty and brings in the default prompt.
  auto s = skillRunSkill("scout", "   ", true);
  auto answer = r.readOnlySkillRunner(CallCtx(), s, "scan", {});
  ASSERT_TRUE(answer) << answer.error().Message();
  // Full equality is right here: the read-only runner saves no transcript, so it adds no reference
  // to the answer.
  EXPECT_EQ(*answer, "read-only answer");
  auto reqs = model.Requests(first_line);
  ASSERT_EQ(reqs.size(), 1u);
  // rfind with position 0 tests only the start of the string. The system message may go on after
  // the prompt but must begin with it.
  EXPECT_EQ(
      testvendor::SystemMessage(reqs[0]).rfind(std::string(agent::ReadOnlySubagentSystemPrompt), 0),
      0u);
  EXPECT_EQ(skillRunOffered(model, first_line), (std::vector<std::string>{"read_file"}));
  // Nothing was stored.
  EXPECT_FALSE(fs::exists(store->Folder()) && !fs::is_empty(store->Folder()));

  // A read-only skill whose allowed tools leave nothing read-only.
  auto writer_only = skillRunSkill("scribe", "b", true);
  // The allowed tools leave write_file and the read-only rule leaves read_file; the two have
  // nothing in common, so the child would start without a tool.
  writer_only.AllowedTools = {"write_file"};
  auto none = r.readOnlySkillRunner(CallCtx(), writer_only, "t", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "read_only_skill: skill \"scribe\" has no read-only tools available");
}

TEST_F(SkillRunnersTest, ReviewSkillsGetTheReportToolAndItsKindInDelivery) {
  model.Queue("review body", ChatText("looks fine"));
  auto r = newSkillRunners(in);
  auto answer = r.skillRunner(CallCtx(), skillRunSkill("review", "review body"), "check", {});
  ASSERT_TRUE(answer) << answer.error().Message();
  auto offered = skillRunOffered(model, "review body");
  // The report tool is not in the parent registry; the runner adds it because of the skill's name.
  EXPECT_NE(std::find(offered.begin(), offered.end(), "review_report"), offered.end());

  // In the delivery profile the review must deliver its report.
  skillRunnerInputs delivery = in;
  delivery.delivery = true;
  // The file must exist for the scripted read_file call to succeed.
  Write(work_ + "/a.txt", "content\n");
  model.Queue("review body", ChatToolCalls({{"r1", "read_file", R"({"path":"a.txt"})"}}));
  // The child reads a file and then only talks, without ever calling review_report. A fallback
  // answers however often the child is asked again, so the script can't run dry before the run
  // fails.
  model.Fallback("review body", ChatText("looks fine again"));
  auto strict = newSkillRunners(delivery).skillRunner(
      CallCtx(), skillRunSkill("review", "review body"), "check", {});
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().Message().find("review_report (kind=review)"), std::string::npos)
      << strict.error().Message();

  // Whole names are matched, with either separator for the security review; "reviewer" merely
  // starts with a known name and gets no kind.
  EXPECT_EQ(skillReviewReportKind("review"), "review");
  EXPECT_EQ(skillReviewReportKind("security-review"), "security");
  EXPECT_EQ(skillReviewReportKind("security_review"), "security");
  EXPECT_EQ(skillReviewReportKind("reviewer"), "");
}

TEST_F(SkillRunnersTest, OptionsBudgetAndProfile) {
  // The budget is half the steps in whole numbers with a floor of 5, while 0 stays 0. So 7 gives 3
  // and is raised to 5, 11 gives 5, and 30 gives 15.
  for (auto [steps, budget] : std::vector<std::pair<int, int>>{
           {0, 0}, {1, 5}, {7, 5}, {10, 5}, {11, 5}, {30, 15}, {40, 20}}) {
    EXPECT_EQ(skillStepBudget(steps), budget) << steps;
  }
  EXPECT_EQ(skillChildDepth(base::Background()), 1);
  EXPECT_EQ(skillChildDepth(agent::WithSubagentDepth(base::Background(), 2)), 3);
  // A negative depth counts as 0, so the child is at 1 and can't gain extra levels.
  EXPECT_EQ(skillChildDepth(agent::WithSubagentDepth(base::Background(), -3)), 1);

  skillRunnerInputs delivery = in;
  delivery.delivery = true;
  auto r = newSkillRunners(delivery);
  agent::Options opts;
  auto pricing = std::make_shared<const provider::Pricing>();
  // The budget, price, window and depth come from the arguments, while the temperature, gate, keep
  // policy and depth limit come from the runner's inputs.
  r.skillSubagentOptions(base::Background(), 15, pricing, 64000, 2, opts);
  EXPECT_EQ(opts.MaxSteps, 15);
  EXPECT_DOUBLE_EQ(opts.Temperature, 0.3);
  EXPECT_EQ(opts.Pricing, pricing);
  EXPECT_EQ(opts.UsageSource, "subagent");
  EXPECT_EQ(opts.Gate, in.gate);
  EXPECT_EQ(opts.ContextWindow, 64000);
  EXPECT_EQ(opts.KeepPolicy, in.keep_policy);
  EXPECT_TRUE(opts.DeliveryProfile);
  EXPECT_EQ(opts.SubagentDepth, 2);
  EXPECT_EQ(opts.MaxSubagentDepth, 2);
  // The delivery profile alone asks for no report; that depends on the kind of skill.
  EXPECT_TRUE(opts.RequireReviewReportKind.empty());

  // Without model and effort callbacks there is no profile at all, which differs from a profile
  // with empty fields.
  EXPECT_EQ(r.skillProfile(skillRunSkill("x", "b")), std::nullopt);
  skillRunnerInputs with_refs = in;
  with_refs.model_ref = [](const skill::Skill& s) { return s.Name == "x" ? "local/m2" : ""; };
  with_refs.effort_ref = [](const skill::Skill&) { return std::string("high"); };
  auto p = newSkillRunners(with_refs).skillProfile(skillRunSkill("x", "b"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (event::Profile{"local/m2", "high"}));
}

}  // namespace
}  // namespace kestovan::boot
