// The chat's runtime switch over real controllers built by the chat's own rebuild function (the
// command line's builder replaced by one that assembles them here over a scripted model service):
// a failed build, replaced controllers released without their session-end hooks, and the hooks
// of the session running once at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "cli/chat_repl.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/cli_command_testing.h"
#include "control/binding.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "hook/config.h"
#include "hook/runner.h"
#include "jobs/jobs_testing.h"
#include "session/session.h"
#include "testsupport/text.h"
#include "testvendor/chat.h"
#include "tool/registry.h"

namespace kestovan::cli {
namespace {

using testing::countContaining;
using testing::key;
using testing::leaves;
using testing::runFuncs;
using testing::sizedChat;

// The private home of the command fixture (a model switch writes the user configuration there);
// its builder replaced by assemble.
class ChatSwitchTest : public testing::cliCommandFixture {
 protected:
  void SetUp() override {
    cliCommandFixture::SetUp();
    fixture_builder_ = controllerBuilder();
    controllerBuilder() = [this](const base::Context&, boot::Options o) {
      return assemble(std::move(o));
    };
  }
  void TearDown() override {
    for (auto& c : built_) c->Close();
    controllerBuilder() = fixture_builder_;
    cliCommandFixture::TearDown();
  }

  // A controller for o.Model over the scripted service, whose session hooks are recorded, whose
  // release is counted, and whose job manager is kept in managers_.
  base::Result<std::shared_ptr<control::Controller>> assemble(boot::Options o) {
    if (fail_) return base::Fail(base::NewError("no such model"));
    // Its own conversation, which starts with the prompt of its build.
    auto conversation = std::make_shared<session::Session>();
    conversation->Replace(
        std::vector<provider::Message>{testing::message("system", "prompt of " + o.Model)});
    auto ag = agent::New(d.prov, tool::NewRegistry(), conversation, d.sink, agent::Options{});
    control::Parts p = d.Base();
    p.Runner = ag;
    p.Executor = ag;
    p.Label = o.Model;
    p.Hooks = hook::NewRunner(
        {sessionHook(hook::EventSessionStart, "start"), sessionHook(hook::EventSessionEnd, "end")},
        d.Workspace(), recordHook(), nullptr);
    p.Cleanup = [this, name = o.Model] {
      std::lock_guard lock(mu_);
      released_.push_back(name);
    };
    auto manager = jobs::NewManager(d.sink);
    managers_.push_back(manager);
    p.Jobs = control::newManagerJobs(manager);
    auto ctl = control::New(std::move(p));
    built_.push_back(ctl);
    return ctl;
  }

  static hook::ResolvedHook sessionHook(std::string_view event, std::string command) {
    hook::ResolvedHook h;
    h.event = std::string(event);
    h.scope = "project";
    h.Command = std::move(command);
    return h;
  }
  hook::Spawner recordHook() {
    return [this](const base::Context&, const hook::SpawnInput& in) {
      std::lock_guard lock(mu_);
      hooks_.push_back(in.Command);
      return hook::SpawnResult{};
    };
  }
  std::vector<std::string> hooksRun() {
    std::lock_guard lock(mu_);
    return hooks_;
  }
  std::vector<std::string> released() {
    std::lock_guard lock(mu_);
    return released_;
  }

  // A chat on the first controller, rebuilt through the chat's own rebuild function.
  std::unique_ptr<chatTUI> chat() {
    auto first = assemble(boot::Options{.Model = "acme/m1"});
    EXPECT_TRUE(first);
    auto m = sizedChat(*first, 100, 30);
    m->modelRef = "acme/m1";
    m->label = "acme/m1";
    m->leases = std::make_shared<control::SessionLeaseKeeper>();
    EXPECT_FALSE(m->leases->Rebind(d.SessionPath()));
    m->buildController = newChatRebuild(
        chatRebuildState{.ctx = base::Background(), .sink = nullptr, .overrides = overrides_});
    return m;
  }

  // Runs a scheduled build and applies its message; the update's commands.
  tui::Cmd apply(chatTUI& m, const tui::Cmd& build) {
    auto msgs = runFuncs(build);
    EXPECT_EQ(msgs.size(), 1u);
    return msgs.empty() ? tui::Cmd() : m.Update(msgs[0]);
  }

  control::ControllerDriver d;  // the scripted service, workspace and session folder
  std::shared_ptr<cliBuildOverrides> overrides_ = std::make_shared<cliBuildOverrides>();
  std::vector<std::shared_ptr<control::Controller>> built_;
  std::vector<std::shared_ptr<jobs::Manager>> managers_;
  bool fail_ = false;
  std::mutex mu_;
  std::vector<std::string> hooks_;
  std::vector<std::string> released_;

 private:
  ControllerBuilder fixture_builder_;
};

TEST_F(ChatSwitchTest, AFailedBuildKeepsTheControllerAndTellsTheArea) {
  auto m = chat();
  const auto ctl = m->ctrl;
  fail_ = true;
  tui::Cmd build = m->scheduleCurrentControllerRebuild("language", "language set");
  ASSERT_TRUE(build);
  EXPECT_TRUE(m->modelSwitchPending);
  EXPECT_TRUE(m->runtimeSwitchPending());
  // A second request while the first is on its way is refused.
  EXPECT_FALSE(m->runtimeSettingChangeReady());
  EXPECT_EQ(countContaining(m->transcript, "wait for the current runtime switch to finish"), 1);

  apply(*m, build);
  EXPECT_FALSE(m->modelSwitchPending);
  EXPECT_FALSE(m->pendingModelSwitch);
  EXPECT_EQ(m->ctrl, ctl);
  EXPECT_EQ(m->modelRef, "acme/m1");
  EXPECT_EQ(m->label, "acme/m1");
  EXPECT_TRUE(m->oldControllers.empty());
  EXPECT_EQ(countContaining(m->transcript, "language: no such model"), 1);
  EXPECT_EQ(countContaining(m->transcript, "language set"), 0);
  EXPECT_TRUE(released().empty());
  EXPECT_EQ(m->leases->HeldPath(), std::filesystem::weakly_canonical(d.SessionPath()).string());
  m->leases->Release();
}

TEST_F(ChatSwitchTest, ReplacedControllersAreReleasedAndTheSessionEndsOnce) {
  d.Enqueue(testvendor::ChatText("first answer"));
  d.Enqueue(testvendor::ChatText("second answer"));
  auto m = chat();
  const auto first = m->ctrl;
  ASSERT_FALSE(first->RunTurn(base::Background(), "hello"));
  EXPECT_EQ(hooksRun(), std::vector<std::string>{"start"});
  // A job of another session in the first controller's manager: it stops with the release.
  jobs::jobtest::JobGate gate;
  auto job = managers_[0]->StartForSession("elsewhere", "bash", "held", gate.Func());

  // First switch; Enter while it is pending keeps the composer's text and starts nothing.
  tui::Cmd build = m->runSlashCommand("/model acme/m2");
  ASSERT_TRUE(build);
  m->input.SetValue("next prompt");
  m->Update(key("enter"));
  EXPECT_EQ(m->input.Value(), "next prompt");
  EXPECT_EQ(m->state, stateIdle);
  m->input.SetValue("");

  tui::Cmd after = apply(*m, build);
  EXPECT_EQ(m->label, "acme/m2");
  EXPECT_EQ(m->modelRef, "acme/m2");
  EXPECT_EQ(countContaining(m->transcript,
                            "switched to acme/m2 (conversation carried over; prompt cache resets)"),
            1);
  // The release runs off the update loop: one of the update's commands.
  EXPECT_TRUE(released().empty());
  runFuncs(after);
  EXPECT_EQ(released(), std::vector<std::string>{"acme/m1"});
  auto [bounded, stop] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  EXPECT_TRUE(job->Done()->Wait(bounded));
  stop();
  // The replaced controller keeps no copy of the conversation, and saving it changes nothing of
  // the file its successor owns.
  EXPECT_TRUE(first->History().get().empty());
  EXPECT_FALSE(first->Snapshot());
  EXPECT_NE(testsupport::FileText(m->ctrl->SessionPath()).find("first answer"), std::string::npos);

  // The conversation went over: the next turn sends it whole.
  ASSERT_FALSE(m->ctrl->RunTurn(base::Background(), "again"));
  const auto reqs = d.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("first answer"), std::string::npos);

  // Second switch, through a settings rebuild.
  build = m->scheduleCurrentControllerRebuild("currency", "currency set");
  ASSERT_TRUE(build);
  runFuncs(apply(*m, build));
  EXPECT_EQ(countContaining(m->transcript, "currency set"), 1);
  ASSERT_EQ(m->oldControllers.size(), 2u);
  EXPECT_EQ(m->oldControllers[0], first);
  EXPECT_EQ(released(), (std::vector<std::string>{"acme/m1", "acme/m2"}));

  // No replaced controller ran its session end; the one bound at the end runs it once, and
  // the session started once however many controllers served it.
  EXPECT_EQ(hooksRun(), std::vector<std::string>{"start"});
  std::vector<std::shared_ptr<control::Controller>> older;
  for (const auto& c : m->oldControllers) {
    older.push_back(std::dynamic_pointer_cast<control::Controller>(c));
  }
  control::ShutdownSession(older, std::dynamic_pointer_cast<control::Controller>(m->ctrl),
                           m->leases.get());
  EXPECT_EQ(hooksRun(), (std::vector<std::string>{"start", "end"}));
}

// A switch can outlive the chat: the user quits while it builds, or its message comes after the
// program ended and is dropped. The chat's end takes the controllers nobody claimed, and a build
// that ends after that releases its own; neither ends the session that goes on.
TEST_F(ChatSwitchTest, ASwitchTheChatNeverTookIsReleasedAtItsEnd) {
  auto m = chat();
  const auto first = m->ctrl;
  tui::Cmd build = m->runSlashCommand("/model acme/m2");
  ASSERT_TRUE(build);
  ASSERT_EQ(runFuncs(build).size(), 1u);  // built, never applied
  auto unclaimed = m->switches->finish(std::chrono::milliseconds(0));
  ASSERT_EQ(unclaimed.size(), 1u);
  EXPECT_EQ(unclaimed[0]->Label(), "acme/m2");
  EXPECT_NE(unclaimed[0], first);
  EXPECT_TRUE(released().empty());
  // The end of the chat as the program runs it: the unclaimed one is released like a replaced
  // one, then the bound one closes.
  std::vector<std::shared_ptr<control::Controller>> older;
  for (const auto& c : unclaimed) older.push_back(std::dynamic_pointer_cast<control::Controller>(c));
  control::ShutdownSession(older, std::dynamic_pointer_cast<control::Controller>(first),
                           m->leases.get());
  EXPECT_EQ(released(), (std::vector<std::string>{"acme/m2", "acme/m1"}));

  // A second chat whose build ends only after the chat did: the build releases its own.
  auto later = chat();
  tui::Cmd late = later->runSlashCommand("/model acme/m3");
  ASSERT_TRUE(late);
  EXPECT_TRUE(later->switches->finish(std::chrono::milliseconds(0)).empty());
  EXPECT_TRUE(runFuncs(late).empty());
  EXPECT_EQ(released(), (std::vector<std::string>{"acme/m2", "acme/m1", "acme/m3"}));
  later->leases->Release();
}

}  // namespace
}  // namespace kestovan::cli
