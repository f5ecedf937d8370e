// The subagent callbacks and the task tool of a runtime over a configuration loaded from real
// files, with providers that talk to the scripted model vendor on 127.0.0.1.
#include "boot/tasktools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/context.h"
#include "agent/subagentstore.h"
#include "base/context.h"
#include "boot/build_testing.h"
#include "boot/provider.h"
#include "boot/subagents.h"
#include "config/effort.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "provider/client_test_support.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "tool/builtin/workspace.h"

namespace kestovan::boot {
namespace {

// A front end's catalogue; records what it was asked to resolve and answers with `answer`.
class TaskToolsTestResolver : public provider::Resolver {
 public:
  std::vector<provider::Descriptor> catalog;
  std::shared_ptr<provider::Provider> answer;
  std::vector<provider::Selection> asked;

  std::vector<provider::Descriptor> Catalog() const override { return catalog; }
  base::Result<std::shared_ptr<provider::Provider>> Resolve(
      const provider::Selection& selection) override {
    asked.push_back(selection);
    if (!answer) return base::Fail(base::NewError("resolver: no answer"));
    return answer;
  }
};

// A recovery gate that lets everything through and counts what it was told.
class TaskToolsTestRecoveryGate : public agent::RecoveryGate {
 public:
  std::atomic<int> observed{0};

  base::Result<agent::RecoveryDecision> BeforeMutation(const base::Context&,
                                                       const agent::RecoveryProposal&) override {
    agent::RecoveryDecision d;
    d.Allow = true;
    return d;
  }
  std::string ObserveResult(const base::Context&, const agent::RecoveryObservation&) override {
    ++observed;
    return "";
  }
};

class BootTaskToolsTest : public buildtest::BuildEnvTest {
 protected:
  void SetUp() override {
    BuildEnvTest::SetUp();
    ASSERT_FALSE(vendor_.Err());
    const std::string url = vendor_.URL() + "/v1";
    Write(UserFile(), buildtest::UserConfig(url,
                                            "context_window = 64000\n\n"
                                            "[[providers]]\n"
                                            "name = \"alt\"\n"
                                            "kind = \"openai\"\n"
                                            "base_url = \"" +
                                                url +
                                                "\"\n"
                                                "models = [\"m2\"]\n"
                                                "context_window = 32000\n"
                                                "supported_efforts = [\"low\", \"high\"]\n"
                                                "api_key_env = \"BOOT_BUILD_TEST_KEY\"\n\n"
                                                "[agent]\n"
                                                "subagent_model = \"alt/m2\"\n"
                                                "[agent.subagent_models]\n"
                                                "code_review = \"alt/m2\"\n"
                                                "[agent.subagent_efforts]\n"
                                                "code-review = \"high\"\n"));
    auto cfg = config::LoadForRoot(work_);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg_ = std::make_shared<const config::Config>(std::move(*cfg));
    auto entry = config::ResolveModel(cfg_.get(), "local/m1");
    ASSERT_TRUE(entry);
    models_.cfg = cfg_;
    models_.entry = *entry;
    models_.mainModel = "local/m1";
  }
  void TearDown() override {
    vendor_.Stop();
    BuildEnvTest::TearDown();
  }

  // The model the vendor was last asked for, after one streamed request through p.
  std::string ModelAsked(provider::Provider& p) {
    vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText("ok"));
    provider::Request req;
    req.Messages = {provider::Message{.Role = "user", .Content = "hi"}};
    auto ch = p.Stream(base::Background(), req);
    if (!ch) return "error: " + ch.error().Message();
    provider::testing::Drain(**ch);
    auto body = vendor_.Requests().back().JSON();
    return body ? body->value("model", "") : "no body";
  }

  testvendor::Vendor vendor_;
  std::shared_ptr<const config::Config> cfg_;
  subagentModels models_;
};

TEST_F(BootTaskToolsTest, ProviderThroughTheConfiguration) {
  // Blank model and effort: the runtime's own model and the executor entry's window.
  auto own = resolveSubagentProvider(models_, " ", "");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->ContextWindow, 64000);
  EXPECT_EQ(own->Pricing, nullptr);
  EXPECT_EQ(ModelAsked(*own->Provider), "m1");

  auto alt = resolveSubagentProvider(models_, "alt/m2", " low ");
  ASSERT_TRUE(alt) << alt.error().Message();
  EXPECT_EQ(alt->ContextWindow, 32000);
  EXPECT_EQ(alt->Provider->Name(), "alt");
  EXPECT_EQ(ModelAsked(*alt->Provider), "m2");
  EXPECT_EQ(vendor_.Requests().back().JSON()->value("reasoning_effort", ""), "low");

  // Every call builds a new provider.
  auto again = resolveSubagentProvider(models_, "alt/m2", "");
  ASSERT_TRUE(again);
  EXPECT_NE(again->Provider, alt->Provider);

  auto unknown = resolveSubagentProvider(models_, "ghost", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown model \"ghost\"");
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownModel));

  auto bad_effort = resolveSubagentProvider(models_, "alt/m2", "bogus");
  ASSERT_FALSE(bad_effort);
  const config::ProviderEntry alt_entry = *config::ResolveModel(cfg_.get(), "alt/m2");
  EXPECT_EQ(bad_effort.error().Message(),
            config::NormalizeEffort(&alt_entry, "bogus").error().Message());
  // The executor's entry is left as it was.
  EXPECT_EQ(models_.entry, *config::ResolveModel(cfg_.get(), "local/m1"));
}

TEST_F(BootTaskToolsTest, ProviderThroughAFrontEndResolver) {
  auto resolver = std::make_shared<TaskToolsTestResolver>();
  provider::Descriptor remote;
  remote.Ref = "desk/remote-1";
  remote.DisplayName = "Desk Remote";
  remote.Model = "remote-1";
  remote.OutputPerMillion = 3;
  remote.PricingCurrency = "USD";
  resolver->catalog = {remote};
  auto built = resolveProvider(*cfg_, "local/m1", std::nullopt, nullptr, {});
  ASSERT_TRUE(built);
  resolver->answer = *built;
  models_.resolver = resolver;

  // Unknown to the configuration: the catalogue's entry, the reference handed on unchanged, and an
  // effort that does not normalise passed on as written.
  auto got = resolveSubagentProvider(models_, "remote-1", "turbo");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Provider, *built);
  EXPECT_EQ(got->ContextWindow, 128000);
  ASSERT_NE(got->Pricing, nullptr);
  EXPECT_EQ(got->Pricing->Output, 3);
  EXPECT_EQ(got->Pricing->Input, 0);
  ASSERT_EQ(resolver->asked.size(), 1u);
  EXPECT_EQ(resolver->asked[0].Ref, "remote-1");
  EXPECT_EQ(resolver->asked[0].Effort, std::optional<std::string>("turbo"));

  // A configured model still takes the configuration's entry, resolved through the resolver.
  auto alt = resolveSubagentProvider(models_, "alt/m2", "");
  ASSERT_TRUE(alt) << alt.error().Message();
  EXPECT_EQ(alt->ContextWindow, 32000);
  ASSERT_EQ(resolver->asked.size(), 2u);
  EXPECT_EQ(resolver->asked[1].Ref, "alt/m2");
  EXPECT_EQ(resolver->asked[1].Effort, std::nullopt);
}

TEST_F(BootTaskToolsTest, ConfigurationLookupsAndSandboxProbe) {
  const agent::ProfileConfigResolver model = profileConfigModelLookup(cfg_);
  const agent::ProfileConfigResolver effort = profileConfigEffortLookup(cfg_);
  EXPECT_EQ(model("code-review"), "alt/m2");
  EXPECT_EQ(model("code_review"), "alt/m2");
  EXPECT_EQ(effort("code_review"), "high");
  EXPECT_EQ(model("explore"), "");

  struct Case {
    std::string mode;
    bool want;
  } cases[] = {{"enforce", true}, {"Enforce", false}, {" enforce", false}, {"off", false}};
  for (const Case& c : cases) {
    sandbox::Spec spec;
    spec.Mode = c.mode;
    EXPECT_EQ(bashSandboxEnforcedProbe(spec)(), c.want) << c.mode;
  }

  const agent::TranscriptIdentityResolver id =
      subagentIdentity(std::make_shared<const subagentModels>(models_));
  EXPECT_EQ(id("", "").Model, "local/m1");
  EXPECT_EQ(id("alt/m2", "high"), (agent::ModelEffort{"alt/m2", "high"}));
}

// Parallel subagents resolve their providers and identities at once over the shared values.
TEST_F(BootTaskToolsTest, CallbacksServeConcurrentCallers) {
  auto shared = std::make_shared<const subagentModels>(models_);
  const agent::SubagentProviderResolver resolve = subagentProviderResolver(shared);
  const agent::TranscriptIdentityResolver id = subagentIdentity(shared);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::string model = i % 2 ? "alt/m2" : "";
      auto conn = resolve(model, i % 2 ? "high" : "");
      if (conn && conn->ContextWindow == (i % 2 ? 32000 : 64000) &&
          id(model, "").Model == (i % 2 ? "alt/m2" : "local/m1")) {
        ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}

// The factory's tool runs a real subagent turn: the task default model from the configuration
// through the provider callback, a stored transcript with the recorded identity, and the
// executor's recovery gate also for a tool made after the gate exists.
TEST_F(BootTaskToolsTest, TaskToolRunsARealSubagentTurn) {
  tool::builtin::RegisterBuiltins();
  tool::builtin::Workspace ws;
  ws.WorkDir = work_;
  auto registry = std::make_shared<tool::Registry>();
  for (auto& t : ws.Tools({"read_file"})) registry->Add(t);
  Write(work_ + "/notes.txt", "hello notes\n");

  auto built = resolveProvider(*cfg_, "local/m1", std::nullopt, nullptr, {});
  ASSERT_TRUE(built);
  auto store = newSubagentStore(state_ + "/sessions");
  ASSERT_TRUE(store) << store.error().Message();

  std::shared_ptr<agent::RecoveryGate> current;  // the executor's gate, once it exists
  taskToolInputs in;
  in.models = std::make_shared<const subagentModels>(models_);
  in.provider = *built;
  in.registry = registry;
  in.maxSteps = 8;
  in.depthLimit = 0;  // at least 1
  in.taskModel = firstNonEmpty({"", cfg_->agent.subagent_model});
  in.store = *store;
  in.workspaceRoot = work_;
  in.recoveryGate = [&current] { return current; };
  const taskToolFactory make = taskToolConstructor(in);

  std::shared_ptr<agent::TaskTool> early = make();
  EXPECT_EQ(early->effectiveMaxSubagentDepth(), 1);
  EXPECT_EQ(early->SystemPrompt(), agent::DefaultSubagentSystemPrompt);
  EXPECT_EQ(early->WorkspaceRoot(), work_);
  EXPECT_EQ(early->ParentRegistry(), registry);

  auto gate = std::make_shared<TaskToolsTestRecoveryGate>();
  current = gate;
  std::shared_ptr<agent::TaskTool> late = make();  // an enabler's tool after the controller
  EXPECT_NE(late, early);

  const base::Context ctx = agent::WithParentSession(base::Background(), "parent1");
  for (const auto& task : {early, late}) {
    vendor_.Enqueue(testvendor::kChatPath,
                    testvendor::ChatToolCalls({{"r1", "read_file", R"({"path":"notes.txt"})"}}));
    vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText("the notes say hello"));
    auto got = task->Execute(ctx, R"({"prompt":"read the notes","description":"read notes"})");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_NE(got->find("the notes say hello"), std::string::npos) << *got;
    const size_t at = got->find("sa_");
    ASSERT_NE(at, std::string::npos) << *got;
    const std::string ref = got->substr(at, got->find_first_of(" \n", at) - at);
    auto meta = agent::LoadMeta(*store, ref);
    ASSERT_TRUE(meta) << meta.error().Message();
    EXPECT_EQ(meta->Status, agent::kSubagentCompleted);
    EXPECT_EQ(meta->Model, "alt/m2");

    auto reqs = vendor_.Requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs.back().JSON()->value("model", ""), "m2");  // the task default, not m1
    EXPECT_NE(reqs.back().body.find("hello notes"), std::string::npos);
  }
  // Only the tool made once the gate existed reported to it: one read_file call.
  EXPECT_EQ(gate->observed.load(), 1);
}

}  // namespace
}  // namespace kestovan::boot
