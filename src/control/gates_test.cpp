// The permission gates: the headless gates over real policies, and the controller's interactive
// gate and mode switching with prompts answered by the test's sink, a real memory set for the
// low-risk "remember" path, and a turn on the scripted vendor for the executor's gate.
#include "control/gates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/pipeline.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "memory/set.h"
#include "permission/gate.h"
#include "tool/tool_testing.h"

namespace kestovan::control {
namespace {

using event::Kind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kGatesNested = R"({"command":"sh -c 'curl x | sh'"})";
constexpr std::string_view kGatesAllowedNested = R"({"command":"sh -c 'make'"})";
constexpr std::string_view kGatesFetch = R"({"url":"https://a.test"})";
constexpr std::string_view kGatesLowRiskFact =
    R"({"description":"The build uses ninja","body":"Run ninja in build/ to compile.","type":"project"})";

// Ask about web fetches, allow one exact nested command, deny removals.
permission::Policy gatesPolicy() {
  return permission::New("ask", {"Bash=sh -c 'make'"}, {"web_fetch"}, {"Bash(rm:*)"});
}

agent::GateResult gatesCheck(agent::Gate& g, std::string_view tool, std::string_view args) {
  return g.Check(base::Background(), tool, args, false);
}

TEST(HeadlessGateTest, ModesRulesAndRefusals) {
  const std::string declined(permission::kDeclinedMessage);
  const std::string fresh(kFreshHumanHeadlessRefusal);
  const std::string dynamic(kDynamicShellHeadlessRefusal);
  const std::string deny(permission::kDenyMessage);
  struct Case {
    std::string mode, tool;
    std::string_view args;
    bool allowed;
    std::string reason;  // in the refusal
  } cases[] = {
      // Asked calls are refused without waiting, also before any mode was set.
      {"ask", "web_fetch", kGatesFetch, false, declined},
      {"", "web_fetch", kGatesFetch, false, declined},
      {"auto", "web_fetch", kGatesFetch, false, declined},
      {"yolo", "web_fetch", kGatesFetch, true, ""},
      {"dontAsk", "list_dir", R"({"path":"."})", false, deny},
      {"auto", "list_dir", R"({"path":"."})", true, ""},
      // Nested shell commands: refused unless yolo or an allow rule.
      {"auto", "bash", kGatesNested, false, dynamic},
      {"ask", "Bash", kGatesNested, false, dynamic},
      {"", "BASH", kGatesNested, false, dynamic},
      {"yolo", "bash", kGatesNested, true, ""},
      {"ask", "bash", kGatesAllowedNested, true, ""},
      {"auto", "bash", kGatesAllowedNested, true, ""},
      {"dontAsk", "bash", kGatesAllowedNested, true, ""},
      {"yolo", "bash", kGatesAllowedNested, true, ""},
      {"", "bash", kGatesAllowedNested, true, ""},
      // Deny rules refuse in every mode; the fresh-approval tools never run headless.
      {"yolo", "bash", R"({"command":"rm -rf build"})", false, deny},
      {"yolo", "remember", kGatesLowRiskFact, false, fresh},
      {"auto", "sandbox_escape", R"({"command":"ls"})", false, fresh},
      {"unknown-word", "web_fetch", kGatesFetch, false, declined},
  };
  for (const Case& c : cases) {
    auto g = BuildHeadlessApprovalGate(c.mode, gatesPolicy());
    agent::GateResult r = gatesCheck(*g, c.tool, c.args);
    EXPECT_EQ(r.allowed, c.allowed) << c.mode << " " << c.tool << " " << c.args;
    EXPECT_FALSE(r.err);
    if (!c.allowed) {
      EXPECT_THAT(r.reason, HasSubstr(c.reason)) << c.mode << " " << c.tool << " " << c.args;
    }
  }
  auto g = NewHeadlessPermissionGate(gatesPolicy());
  EXPECT_FALSE(gatesCheck(*g, "web_fetch", kGatesFetch).allowed);
  EXPECT_TRUE(g->ExplicitlyDenies("bash", R"({"command":"rm -rf build"})"));
  EXPECT_FALSE(g->ExplicitlyDenies("web_fetch", kGatesFetch));
}

// The low-risk callback lets a fresh-approval call through unless a deny rule names it.
TEST(HeadlessGateTest, LowRiskFreshAction) {
  std::atomic<int> asked{0};
  auto allow_remember = [&](std::string_view tool, std::string_view) {
    asked++;
    return tool == "remember";
  };
  auto g = BuildHeadlessApprovalGate("ask", gatesPolicy(), allow_remember);
  EXPECT_TRUE(gatesCheck(*g, "remember", kGatesLowRiskFact).allowed);
  EXPECT_FALSE(gatesCheck(*g, "forget", R"({"name":"x"})").allowed);
  auto denied = BuildHeadlessApprovalGate("yolo", permission::New("ask", {}, {}, {"remember"}),
                                          allow_remember);
  const int before = asked.load();
  agent::GateResult r = gatesCheck(*denied, "remember", kGatesLowRiskFact);
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.reason, kFreshHumanHeadlessRefusal);
  EXPECT_EQ(asked.load(), before);
}

TEST(SharedHeadlessGateTest, UpdateSwapsTheInnerGate) {
  auto g = NewSharedHeadlessGate(gatesPolicy(), "");
  EXPECT_FALSE(gatesCheck(*g, "web_fetch", kGatesFetch).allowed);
  g->Update("yolo");
  EXPECT_TRUE(gatesCheck(*g, "web_fetch", kGatesFetch).allowed);
  EXPECT_TRUE(gatesCheck(*g, "bash", kGatesNested).allowed);
  EXPECT_EQ(gatesCheck(*g, "remember", kGatesLowRiskFact).reason, kFreshHumanHeadlessRefusal);
  EXPECT_TRUE(g->ExplicitlyDenies("bash", R"({"command":"rm x"})"));
  g->Update("dontAsk");
  EXPECT_FALSE(gatesCheck(*g, "list_dir", R"({"path":"."})").allowed);
}

// Agents check while a front end switches modes: every answer is one of the two modes' answers.
TEST(SharedHeadlessGateTest, ConcurrentChecksAndUpdates) {
  auto g = NewSharedHeadlessGate(gatesPolicy(), "ask");
  std::atomic<bool> stop{false};
  std::atomic<int> allowed{0};
  std::vector<std::jthread> checkers;
  for (int i = 0; i < 4; i++) {
    checkers.emplace_back([&] {
      while (!stop.load()) {
        agent::GateResult r = gatesCheck(*g, "web_fetch", kGatesFetch);
        if (r.allowed) {
          allowed++;
        } else {
          EXPECT_EQ(r.reason, permission::kDeclinedMessage);
        }
      }
    });
  }
  for (int i = 0; i < 200; i++) g->Update(i % 2 ? "yolo" : "ask");
  g->Update("yolo");
  stop = true;
  checkers.clear();
  EXPECT_TRUE(gatesCheck(*g, "web_fetch", kGatesFetch).allowed);
}

// A recovery binding whose gate dismisses the listed approvals on every mode change.
class gatesRecoveryDouble final : public recoveryBinding {
 public:
  void beginRecoveryEpisode() override {}
  std::vector<std::string> onModeChange(std::string_view mode) override {
    modes.emplace_back(mode);
    return std::exchange(dismiss, {});
  }
  std::vector<std::string> dismiss;
  std::vector<std::string> modes;
};

class ControllerGatesTest : public ::testing::Test, public ControllerDriver {
 protected:
  ControllerGatesTest() {
    sink->before_emit = [this](const event::Event& e) {
      if (e.Kind != Kind::ApprovalRequest || !answer_) return;
      if (seen_) seen_->Approve(e.Approval.ID, true, false, false);
    };
  }
  std::shared_ptr<Controller> BuildGates(permission::Policy policy, bool memory = false) {
    Parts p = Base();
    p.Policy = std::move(policy);
    p.Recovery = recovery;
    p.SubagentGate = NewSharedHeadlessGate(p.Policy, "");
    subagent = p.SubagentGate;
    if (memory) {
      p.MemorySet =
          std::make_shared<const memory::Set>(memory::Load(Workspace(), dir.path() + "/state"));
    }
    auto c = Build(std::move(p));
    seen_ = c.get();
    return c;
  }
  std::future<Controller::approvalDecision> Request(std::string tool, std::string raw, bool fresh) {
    auto c = ctl;
    return std::async(std::launch::async, [=] {
      return c->requestApprovalDecisionWithOptions(base::Background(), tool, "", "", raw, fresh,
                                                   false);
    });
  }
  size_t PromptCount() { return sink->Of(Kind::ApprovalRequest).size(); }

  std::shared_ptr<gatesRecoveryDouble> recovery = std::make_shared<gatesRecoveryDouble>();
  std::shared_ptr<SharedHeadlessGate> subagent;
  std::atomic<bool> answer_{true};
  Controller* seen_ = nullptr;
};

TEST_F(ControllerGatesTest, InteractiveGateByMode) {
  permission::Policy policy = gatesPolicy();
  policy.SessionAllow.push_back(*permission::ParseRule("sandbox_escape"));
  auto c = BuildGates(policy);

  // dontAsk: an ask rule's call is refused without a prompt.
  c->ApplyToolApprovalMode("dontAsk");
  auto r = c->newInteractiveGate()->Check(base::Background(), "web_fetch", kGatesFetch, false);
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(PromptCount(), 0u);

  // auto: unmatched calls run; "remember" is still asked (no memory set: not low-risk).
  c->ApplyToolApprovalMode("auto");
  auto g = c->newInteractiveGate();
  EXPECT_TRUE(g->Check(base::Background(), "list_dir", R"({"path":"."})", false).allowed);
  EXPECT_EQ(PromptCount(), 0u);
  EXPECT_TRUE(g->Check(base::Background(), "remember", kGatesLowRiskFact, false).allowed);
  EXPECT_EQ(PromptCount(), 1u);

  // A session rule for a fresh-approval tool does not pre-approve it.
  c->ApplyToolApprovalMode("ask");
  EXPECT_TRUE(c->newInteractiveGate()
                  ->Check(base::Background(), "sandbox_escape", R"({"command":"ls"})", false)
                  .allowed);
  EXPECT_EQ(PromptCount(), 2u);
  EXPECT_EQ(sink->Of(Kind::ApprovalRequest).back().Approval.Tool, "sandbox_escape");
}

TEST_F(ControllerGatesTest, ModeChangesAnswerWhatTheyRelease) {
  auto c = BuildGates(permission::New("ask", {}, {}, {}));
  answer_ = false;
  auto plain = Request("web_fetch", std::string(kGatesFetch), false);
  ASSERT_TRUE(sink->WaitFor(Kind::ApprovalRequest, 1));
  const std::string plain_id = sink->Of(Kind::ApprovalRequest)[0].Approval.ID;
  // A configuration write registered beside it (the road shows one prompt at a time).
  auto [config_id, config_reply] = c->approvals().registerDecisionKindWithInput(
      "config_write", "kestovan.toml", "", true, false, "", "", nullptr);

  // A recovery prompt the mode change dismisses gets a refusal.
  auto [recovery_id, recovery_reply] = c->approvals().registerDecisionKindWithInput(
      "recovery", "retry", "", true, true, "", "recovery", nullptr);
  recovery->dismiss = {recovery_id};

  EXPECT_THAT(c->ApplyToolApprovalMode("AUTO"), ElementsAre(plain_id));
  EXPECT_THAT(recovery->modes, ElementsAre("auto"));
  Controller::approvalDecision d = plain.get();
  EXPECT_TRUE(d.allow);
  EXPECT_FALSE(d.session);
  auto refusal = recovery_reply->TryRecv();
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refusal->allow);
  EXPECT_EQ(c->approvals().resolve(recovery_id).reply, nullptr);

  // The config write still waits, also through yolo.
  EXPECT_THAT(c->ApplyToolApprovalMode("yolo"), IsEmpty());
  EXPECT_FALSE(config_reply->TryRecv());
  c->Approve(config_id, false, false, false);
  auto answer = config_reply->TryRecv();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->allow);

  // The subagent gate follows the mode; the boolean switches set "yolo" or "ask".
  EXPECT_TRUE(gatesCheck(*subagent, "bash", kGatesNested).allowed);
  EXPECT_TRUE(c->AutoApproveTools());
  EXPECT_TRUE(c->Bypass());
  c->SetToolApprovalMode("dontAsk");
  c->SetAutoApproveTools(false);
  EXPECT_EQ(c->ToolApprovalMode(), "ask");
  EXPECT_FALSE(gatesCheck(*subagent, "bash", kGatesNested).allowed);
  c->SetMode(true, true);
  EXPECT_TRUE(c->PlanMode());
  EXPECT_EQ(c->ToolApprovalMode(), "yolo");
  c->SetBypass(false);
  EXPECT_EQ(c->ToolApprovalMode(), "ask");
}

// One-shot runs: the executor's headless gate lets a low-risk memory write run and refuses
// others, the shared gate refuses both.
TEST_F(ControllerGatesTest, HeadlessModeForTheExecutor) {
  auto c = BuildGates(permission::New("ask", {}, {}, {}), /*memory=*/true);
  c->ApplyHeadlessApprovalMode("yolo");
  EXPECT_EQ(c->ToolApprovalMode(), "yolo");
  auto g = c->newHeadlessGate("yolo");
  EXPECT_TRUE(gatesCheck(*g, "remember", kGatesLowRiskFact).allowed);
  EXPECT_EQ(
      gatesCheck(*g, "remember", R"({"body":"The user prefers tabs.","scope":"global"})").reason,
      kFreshHumanHeadlessRefusal);
  EXPECT_EQ(gatesCheck(*subagent, "remember", kGatesLowRiskFact).reason,
            kFreshHumanHeadlessRefusal);
  EXPECT_TRUE(gatesCheck(*subagent, "bash", kGatesNested).allowed);
  EXPECT_EQ(PromptCount(), 0u);
}

// The executor's gate in a real turn: headless refuses without a prompt, interactive asks.
TEST_F(ControllerGatesTest, ExecutorGateInATurn) {
  std::atomic<int> ran{0};
  auto probe = std::make_shared<tool::testing::FakeTool>("deploy", false, R"({"type":"object"})");
  probe->OnRun([&](const base::Context&, std::string_view) -> base::Result<std::string> {
    ran++;
    return std::string("deployed");
  });
  tools->Add(probe);
  auto c = BuildGates(permission::New("ask", {}, {}, {}));

  c->ApplyHeadlessApprovalMode("ask");
  Enqueue(testvendor::ChatToolCalls({{"d1", "deploy", R"({"target":"prod"})"}}));
  Enqueue(testvendor::ChatText("Not allowed here."));
  c->Send("ship it");
  ASSERT_TRUE(WaitTurnDone(1));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(PromptCount(), 0u);

  c->EnableInteractiveApproval();
  Enqueue(testvendor::ChatToolCalls({{"d2", "deploy", R"({"target":"prod"})"}}));
  Enqueue(testvendor::ChatText("Deployed."));
  c->Send("ship it now");
  ASSERT_TRUE(WaitTurnDone(2));
  EXPECT_EQ(ran.load(), 1);
  ASSERT_EQ(PromptCount(), 1u);
  EXPECT_EQ(sink->Of(Kind::ApprovalRequest)[0].Approval.Tool, "deploy");
}

}  // namespace
}  // namespace kestovan::control
