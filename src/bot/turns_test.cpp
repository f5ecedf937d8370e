// Per-chat turns over fake controllers and adapters: the turn's input, the session runtime's
// reuse and rebuild, failed builds, attached sessions, the queue's hand-over and a turn that
// outlives a stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "boot/build.h"
#include "bot/bot_testing.h"
#include "bot/controller.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "bot/session_manager.h"
#include "bot/session_state.h"
#include "control/binding.h"
#include "event/event.h"
#include "paths/locations.h"
#include "testsupport/log_file.h"
#include "testsupport/temp_dir.h"

namespace kestovan::bot {
namespace {

using ::testing::ElementsAre;
using testing::FakeAdapter;
using testing::FakeController;
using ::testing::HasSubstr;

// A scripted turn replays such events into the session sink; one Text event becomes the chat's
// answer, so "hi there" scripted here comes out as a send with that text.
event::Event textEvent(std::string text) {
  event::Event e;
  e.Kind = event::Kind::Text;
  e.Text = std::move(text);
  return e;
}

// Platform and ConnectionID match the adapter binding made in the fixture, and the chat fields are
// fixed, so two messages from here share one session key unless a test changes ChatID or ChatType.
// Pass a different id where a test tells replies apart by ReplyToMsgID.
InboundMessage chatMessage(std::string text, std::string id = "in-1") {
  InboundMessage m;
  m.Platform = "qq";
  m.ConnectionID = "c1";
  m.ChatType = "dm";
  m.ChatID = "chat-1";
  m.UserID = "u1";
  m.UserName = "Ann";
  m.MessageID = std::move(id);
  m.Text = std::move(text);
  return m;
}

// Calls runTurn directly on a gateway with one fake adapter, instead of delivering messages
// through the adapter. The controller factory is replaced by one that records what it was asked
// for and hands out fakes, so a test can script a controller in on_build_ and inspect it
// afterwards through Built.
class TurnsTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  // Sessions are closed while the whole fixture still exists. Members declared after gw_, such as
  // built_ and mu_, are destroyed before it, and the factory reaches them through this.
  void TearDown() override {
    if (gw_) gw_->closeSessions();
  }

  // Replaces both adapter and gateway. SetUp has already called it with the default cfg_, so a
  // test that sets a hook in cfg_ calls it again before its first turn; on_build_ and fail_builds_
  // are read at each build and need no second call.
  void Make(testing::FakeAdapterOptions opts = {}) {
    adapter_ = testing::NewFakeAdapter(opts);
    AdapterBinding b{.ID = "c1", .Domain = "", .Platform = "qq", .Adapter = adapter_};
    gw_ = NewGatewayWithAdapterBindings(cfg_, {b}, nullptr, &clock_);
    gw_->setControllerFactory([this](const base::Context& ctx, const sessionProfile& profile,
                                     std::shared_ptr<sessionEventSink> sink)
                                  -> base::Result<std::shared_ptr<botController>> {
      // Held for the whole build, the on_build_ hook included. The mutex is not recursive, so a
      // hook must not call Built or Builds. A hook may take gw_->mu, which fixes the lock order as
      // mu_ first, then gw_->mu.
      std::lock_guard lock(mu_);
      profiles_.push_back(profile);
      build_ctx_ = ctx;
      // A failed build still leaves its profile in profiles_ but adds nothing to built_, so Builds
      // counts successful builds only.
      if (fail_builds_ > 0) {
        --fail_builds_;
        return base::Fail(base::NewError("no key for model"));
      }
      auto c = std::make_shared<FakeController>();
      // The sink is attached before the hook runs, and the controller is published in built_ after
      // it, so a thread polling Built sees only controllers that are fully set up.
      c->SetSink(sink);
      if (on_build_) on_build_(*c);
      built_.push_back(c);
      return std::shared_ptr<botController>(c);
    });
  }

  // Takes the key's slot for msg as inbound handling does; the generation the turn holds.
  uint64_t Admit(const InboundMessage& msg) {
    // The returned generation identifies this hold on the slot and must be passed to runTurn; a
    // later holder of the same key gets another one, which is how a stale turn is told apart.
    QueueResult r =
        gw_->sessions.TryAcquireWithQueue(Key(msg), QueueOptions{.Mode = "followup"}, msg);
    EXPECT_TRUE(r.Acquired);
    return r.Generation;
  }
  // Needs the chat's slot to be held already, normally by an earlier Admit; on a free slot the
  // same call would acquire it and the expectation would fail.
  void Queue(const InboundMessage& msg) {
    QueueResult r =
        gw_->sessions.TryAcquireWithQueue(Key(msg), QueueOptions{.Mode = "followup"}, msg);
    EXPECT_TRUE(r.Queued);
  }
  // Admits the message and runs its turn on the calling thread, returning when the turn and
  // whatever it took from the queue are done. Calling it again for the same chat therefore also
  // checks, through Admit, that the previous turn gave the slot back.
  void Run(const InboundMessage& msg, ReactionCleanup cleanup = nullptr) {
    uint64_t gen = Admit(msg);
    gw_->runTurn(base::Background(), adapter_, Key(msg), std::move(cleanup), msg, gen);
  }
  static std::string Key(const InboundMessage& msg) { return BuildSessionKey(msg.Session()); }

  // Yields null for an index not built yet, so callers can poll it from the test thread while a
  // turn builds on another.
  std::shared_ptr<FakeController> Built(size_t i) {
    std::lock_guard lock(mu_);
    return i < built_.size() ? built_[i] : nullptr;
  }
  size_t Builds() {
    std::lock_guard lock(mu_);
    return built_.size();
  }
  // Looks in the gateway's own map under its lock; null means that no state is registered for the
  // chat, which is what a failed attach leaves behind. The returned pointer keeps the state alive,
  // but its fields still need gw_->mu while a turn runs.
  std::shared_ptr<sessionState> State(const InboundMessage& msg) {
    std::lock_guard lock(gw_->mu);
    auto it = gw_->controllers.find(Key(msg));
    return it == gw_->controllers.end() ? nullptr : it->second;
  }
  // Holds everything sent to the chat in order, error notices as well as answers.
  std::vector<std::string> SentTexts() {
    std::vector<std::string> out;
    for (const auto& c : adapter_->CallsOf("send")) out.push_back(c.msg.Text);
    return out;
  }

  // Declared before gw_, which gets its address, so that it is destroyed after it. Time on it
  // moves only when a test calls Advance.
  base::FakeClock clock_;
  GatewayConfig cfg_;
  std::shared_ptr<FakeAdapter> adapter_;
  std::shared_ptr<BotGateway> gw_;
  // Guards profiles_, built_, build_ctx_ and fail_builds_, which the factory changes on whichever
  // thread runs the turn. It does not guard on_build_ against the test body, so that is set before
  // a turn starts.
  std::mutex mu_;
  std::vector<sessionProfile> profiles_;
  std::vector<std::shared_ptr<FakeController>> built_;
  base::Context build_ctx_;
  // How many of the next builds fail; each failure takes one off, so 1 fails the first build and
  // lets the second through.
  int fail_builds_ = 0;
  std::function<void(FakeController&)> on_build_;
};

TEST_F(TurnsTest, OneTurnTypesOnceThenAnswersInReplyToTheMessage) {
  on_build_ = [](FakeController& c) { c.ScriptTurn({textEvent("hi there")}); };
  auto [run_ctx, stop_gateway] = base::WithCancel(base::Background());
  {
    // The run context is deliberately a different one from the base::Background() that Run passes
    // to the turn, so the later comparison can tell which of the two the controller was built on.
    std::lock_guard lock(gw_->lifecycleMu);
    gw_->runCtx = run_ctx;
  }
  const InboundMessage msg = chatMessage("hello");
  Run(msg);

  ASSERT_EQ(Builds(), 1u);
  // The controller outlives the turn: it is built on the gateway's run context.
  EXPECT_EQ(build_ctx_.state(), run_ctx.state());
  EXPECT_THAT(Built(0)->Inputs(), ElementsAre("hello"));
  const auto calls = adapter_->Calls();
  // The exact count matters: a second typing signal or an answer split in two would make it larger
  // than 2.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "typing");
  EXPECT_EQ(calls[0].id, "chat-1");
  EXPECT_EQ(calls[1].op, "send");
  EXPECT_EQ(calls[1].msg.Text, "hi there");
  EXPECT_EQ(calls[1].msg.ReplyToMsgID, "in-1");
  EXPECT_EQ(calls[1].msg.ChatID, "chat-1");
  // The slot is free again and the session sink has no target between turns.
  EXPECT_FALSE(gw_->sessions.IsActive(Key(msg)));
  auto st = State(msg);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sink->target(), nullptr);
  EXPECT_EQ(st->connectionID, "c1");
  // The test configures no mode, so this is the default one.
  EXPECT_EQ(st->toolApprovalMode, "ask");
}

TEST_F(TurnsTest, GroupMessagesNameTheirSender) {
  // With resolved empty the message has no resolver at all; with a value the resolver returns it.
  // Only the group type gets the sender prefix. Names are trimmed, so " Bob " gives "[Bob] hello",
  // a blank resolved name falls back to UserName, and an empty UserName still leaves the brackets.
  struct Case {
    std::string chat_type;
    std::string user_name;
    std::optional<std::string> resolved;
    std::string want;
  };
  const Case cases[] = {
      {"group", " Ann ", std::nullopt, "[Ann] hello"},
      {"group", "", std::nullopt, "[] hello"},
      {"group", "Ann", " Bob ", "[Bob] hello"},
      {"group", "Ann", "  ", "[Ann] hello"},
      {"guild", "Ann", std::nullopt, "hello"},
      {"thread", "Ann", std::nullopt, "hello"},
      {"dm", "Ann", std::nullopt, "hello"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat_type + "/" + c.user_name);
    InboundMessage msg = chatMessage("hello");
    msg.ChatType = c.chat_type;
    msg.ChatID = "chat-" + std::to_string(++n);  // a chat (and controller) of its own
    msg.UserName = c.user_name;
    if (c.resolved) {
      msg.ResolveUserName = [r = *c.resolved](const base::Context&) { return r; };
    }
    Run(msg);
    // Each case has a new chat and so causes one build; n was already raised for this case, so the
    // first case reads index 0.
    auto ctrl = Built(static_cast<size_t>(n - 1));
    ASSERT_TRUE(ctrl);
    EXPECT_THAT(ctrl->Inputs(), ElementsAre(c.want));
  }
}

TEST_F(TurnsTest, MediaAreSavedIntoTheControllersWorkspaceAndFailuresAreCounted) {
  testsupport::TempDir work("kestovan-bot-media-");
  // The root has to be set during the build, because the attachment is written below the
  // controller's workspace before the turn's input reaches it.
  on_build_ = [&](FakeController& c) { c.SetWorkspaceRoot(work.path()); };
  InboundMessage msg = chatMessage("see these");
  msg.MediaURLs = {"ftp://example.invalid/a.png"};  // refused: not http(s)
  // Carries its bytes inline and needs no loader, so it is the one attachment that succeeds.
  InboundMedia notes;
  notes.Name = "notes.txt";
  notes.Data = "some notes";
  InboundMedia broken;
  // Fails when the gateway fetches the content. Together with the refused URL this makes the 2 in
  // the notice.
  broken.Load = [](const base::Context&) -> base::Result<InboundMedia::Loaded> {
    return base::Fail(base::NewError("download failed"));
  };
  // Put into the input after the message text, so the model learns of the lost picture; the
  // refused URL has no such text and appears only in the notice's count.
  broken.FailureText = "[图片无法下载]";
  msg.Media = {notes, broken};
  Run(msg);

  auto ctrl = Built(0);
  ASSERT_TRUE(ctrl);
  ASSERT_EQ(ctrl->Inputs().size(), 1u);
  const std::string input = ctrl->Inputs()[0];
  // The whole layout is pinned: text, failure text, a blank line, the heading, then one @
  // reference per saved file.
  EXPECT_THAT(input, ::testing::StartsWith("see these\n[图片无法下载]\n\nAttachments:\n@"));
  // Works because the single reference is the last thing in the input: what follows the final @ is
  // the path relative to the workspace root. Only its folder and extension are checked, not the
  // name in between.
  const std::string ref = input.substr(input.rfind('@') + 1);
  EXPECT_THAT(ref, ::testing::StartsWith(".kestovan/attachments/"));
  EXPECT_THAT(ref, ::testing::EndsWith(".txt"));
  std::ifstream saved(work.path() + "/" + ref);
  std::string content((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "some notes");
  // One notice for both failures, in reply to the message, before the turn's typing.
  const auto calls = adapter_->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "send");
  EXPECT_EQ(calls[0].msg.Text, "有 2 个附件保存失败；我会先处理可用内容。");
  EXPECT_EQ(calls[0].msg.ReplyToMsgID, "in-1");
  EXPECT_EQ(calls[1].op, "typing");
}

TEST_F(TurnsTest, AFailedBuildIsToldOnceAndTheQueueStillAdvances) {
  testsupport::LogFile log;
  // Hits the first message's build; the queued second message then builds anew and succeeds.
  fail_builds_ = 1;
  on_build_ = [](FakeController& c) { c.ScriptTurn({textEvent("second answer")}); };
  const InboundMessage first = chatMessage("first", "in-1");
  const InboundMessage second = chatMessage("second", "in-2");
  const uint64_t gen = Admit(first);
  Queue(second);
  // One call serves both messages: after the failure it takes the queued one over and runs it
  // before returning.
  gw_->runTurn(base::Background(), adapter_, Key(first), nullptr, first, gen);

  EXPECT_THAT(SentTexts(), ElementsAre("内部错误：无法创建会话。", "second answer"));
  const auto sends = adapter_->CallsOf("send");
  EXPECT_EQ(sends[0].msg.ReplyToMsgID, "in-1");
  EXPECT_EQ(sends[1].msg.ReplyToMsgID, "in-2");
  // One success out of two attempts, so index 0 belongs to the second message and the first never
  // reached a controller.
  ASSERT_EQ(Builds(), 1u);
  EXPECT_THAT(Built(0)->Inputs(), ElementsAre("second"));
  EXPECT_FALSE(gw_->sessions.IsActive(Key(first)));
  EXPECT_THAT(log.Text(), HasSubstr("build controller failed"));
}

TEST_F(TurnsTest, TheControllerIsReusedOrRebuiltAsTheChatsSettingsChange) {
  const InboundMessage msg = chatMessage("hello");
  // Changes the live gateway's settings under its lock; writing to cfg_ here would go to the
  // fixture's member, not to the gateway's cfg.
  auto set = [&](std::function<void(GatewayConfig&)> f) {
    std::lock_guard lock(gw_->mu);
    f(gw_->cfg);
  };
  set([](GatewayConfig& c) { c.Model = "m1"; });
  Run(msg);
  ASSERT_EQ(Builds(), 1u);

  // Only the mode changed: the same controller, told the new mode before its turn.
  set([](GatewayConfig& c) { c.ToolApprovalMode = "yolo"; });
  Run(msg);
  ASSERT_EQ(Builds(), 1u);
  EXPECT_THAT(Built(0)->Log(), ::testing::Contains("mode yolo"));
  EXPECT_EQ(Built(0)->Inputs().size(), 2u);

  // A new model while a background job runs: deferred, the old controller serves and gets the
  // mode; once the job has ended the next message rebuilds.
  control::RuntimeStatus busy;
  busy.BackgroundJobs = 1;
  Built(0)->SetStatus(busy);
  set([](GatewayConfig& c) {
    c.Model = "m2";
    c.ToolApprovalMode = "auto";
  });
  Run(msg);
  ASSERT_EQ(Builds(), 1u);
  EXPECT_THAT(Built(0)->Log(), ::testing::Contains("mode auto"));
  // The state goes on naming the model it was built with. If it took over "m2" now, the next
  // message would find a match and the rebuild would never come.
  EXPECT_EQ(State(msg)->model, "m1");

  // A status that cannot be read counts as work too.
  Built(0)->SetStatus({});
  Built(0)->ThrowOnStatus(true);
  Run(msg);
  ASSERT_EQ(Builds(), 1u);

  // Now idle and readable, with the model still different, so this fifth message is the one that
  // rebuilds.
  Built(0)->ThrowOnStatus(false);
  Run(msg);
  ASSERT_EQ(Builds(), 2u);
  EXPECT_EQ(Built(0)->Closes(), 1);
  // First turn, mode change, busy and unreadable status: four turns on the old controller. The
  // fifth went to the new one.
  EXPECT_EQ(Built(0)->Inputs().size(), 4u);
  EXPECT_THAT(Built(1)->Inputs(), ElementsAre("hello"));
  EXPECT_EQ(State(msg)->ctrl, Built(1));
  // Taken only after the last call to Built, which locks the same mutex; profiles_ has no accessor
  // and is read directly.
  std::lock_guard lock(mu_);
  EXPECT_EQ(profiles_.back().model, "m2");
  EXPECT_EQ(profiles_.back().toolApprovalMode, "auto");
}

// Checks when an existing state may serve the settings now wanted. An empty model on either side
// matches, roots are compared trimmed with the controller's root standing in for an unset one, and
// an attached path must agree with both the state's path and the controller's current one.
TEST(SessionStateMatchesRuntimeTest, ComparesModelRootAndSessionButNotTheMode) {
  auto ctrl = std::make_shared<FakeController>();
  ctrl->SetWorkspaceRoot("/w/a");
  ctrl->SetSessionPath("/s/one.jsonl");
  // The old_ fields describe the stored state, the plain ones the settings asked for, and
  // controller_path where the controller is now. In "controller moved on" state and request agree
  // on one.jsonl, yet the controller has gone to two.jsonl, so it does not match.
  struct Case {
    std::string name;
    std::string old_model, old_root, old_path;
    std::string model, root, path;
    std::string controller_path = "/s/one.jsonl";
    bool want;
  };
  const Case cases[] = {
      {"same", "m1", "/w/a", "", "m1", "/w/a", "", "/s/one.jsonl", true},
      {"models differ", "m1", "/w/a", "", "m2", "/w/a", "", "/s/one.jsonl", false},
      {"built without model", "", "/w/a", "", "m2", "/w/a", "", "/s/one.jsonl", true},
      {"profile without model", "m1", "/w/a", "", "", " /w/a ", "", "/s/one.jsonl", true},
      {"roots differ", "m1", "/w/a", "", "m1", "/w/b", "", "/s/one.jsonl", false},
      {"root from controller", "m1", "", "", "m1", "/w/a", "", "/s/one.jsonl", true},
      {"controller root differs", "m1", "", "", "m1", "/w/b", "", "/s/one.jsonl", false},
      {"attached", "m1", "/w/a", "/s/one.jsonl", "m1", "/w/a", "/s/./one.jsonl", "/s/one.jsonl",
       true},
      {"attached, controller moved on", "m1", "/w/a", "/s/one.jsonl", "m1", "/w/a", "/s/one.jsonl",
       "/s/two.jsonl", false},
      {"newly attached", "m1", "/w/a", "", "m1", "/w/a", "/s/one.jsonl", "/s/one.jsonl", false},
      {"detached", "m1", "/w/a", "/s/one.jsonl", "m1", "/w/a", "", "/s/one.jsonl", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctrl->SetSessionPath(c.controller_path);
    sessionState st;
    st.ctrl = ctrl;
    st.model = c.old_model;
    st.workspaceRoot = c.old_root;
    st.sessionPath = c.old_path;
    st.toolApprovalMode = "ask";
    // The state has mode "ask" and the call asks for "yolo" in each case, so the rows expecting
    // true also show that a mode change alone forces no rebuild.
    EXPECT_EQ(sessionStateMatchesRuntime(&st, c.model, c.root, "yolo", c.path), c.want);
  }
  sessionState no_ctrl;
  // Without a controller there is nothing to reuse, even when the settings are all empty.
  EXPECT_FALSE(sessionStateMatchesRuntime(&no_ctrl, "", "", "ask", ""));
  EXPECT_FALSE(sessionStateMatchesRuntime(nullptr, "", "", "ask", ""));
}

TEST(BotSessionActiveWorkTest, RunningPromptsJobsOrAnUnreadableStatusCountAsWork) {
  auto gw = NewGatewayWithAdapterBindings({}, {}, nullptr);
  // A missing state, or one without a controller, has nothing that a rebuild could interrupt.
  EXPECT_FALSE(gw->botSessionHasActiveWork(nullptr));
  EXPECT_FALSE(gw->botSessionHasActiveWork(std::make_shared<sessionState>()));
  struct Case {
    control::RuntimeStatus status;
    bool throws;
    bool want;
  };
  // The cancel flags alone do not count: with nothing running, prompting or in the background the
  // session is idle. A throwing status counts as work, because replacing the controller might cut
  // off something unseen.
  const Case cases[] = {
      {{}, false, false},
      {{.Running = true}, false, true},
      {{.PendingPrompt = true}, false, true},
      {{.BackgroundJobs = 2}, false, true},
      {{.CancelRequested = true, .Cancellable = true}, false, false},
      {{}, true, true},
  };
  for (const auto& c : cases) {
    auto ctrl = std::make_shared<FakeController>();
    ctrl->SetStatus(c.status);
    ctrl->ThrowOnStatus(c.throws);
    auto st = std::make_shared<sessionState>();
    st->ctrl = ctrl;
    EXPECT_EQ(gw->botSessionHasActiveWork(st), c.want);
    // The helper turns the exception into an empty optional, which keeps "unreadable" distinct
    // from a default status that would read as idle.
    EXPECT_EQ(safeBotControllerRuntimeStatus(ctrl).has_value(), !c.throws);
  }
}

TEST(BotSessionRuntimeTest, SessionFolderApprovalTimeoutAndBuildOptions) {
  testsupport::TempDir state("kestovan-bot-state-");
  // Keeps the session folders computed below inside the temporary directory; it must stay in scope
  // until the last of them is compared.
  base::env::ScopedOverride env({{"KESTOVAN_STATE_HOME", state.path()}});
  EXPECT_EQ(botSessionDir("  "), paths::SessionDir());
  EXPECT_EQ(botSessionDir(" /w/a "), paths::ProjectSessionDir("/w/a"));
  EXPECT_NE(botSessionDir("/w/a"), paths::SessionDir());

  using std::chrono::minutes;
  using std::chrono::seconds;
  // Zero has two meanings here: as input it stands for unset and becomes 30 minutes, as result it
  // is what a negative setting gives. Applying the function twice would turn -1 s into 0 and then
  // into 30 minutes, so the raw setting has to be converted just once.
  EXPECT_EQ(botApprovalTimeout(seconds(-1)), base::Duration::zero());
  EXPECT_EQ(botApprovalTimeout(base::Duration::zero()), minutes(30));
  EXPECT_EQ(botApprovalTimeout(seconds(90)), seconds(90));

  auto sink = std::make_shared<sessionEventSink>();
  const sessionProfile profile{
      .model = "m1", .workspaceRoot = "/w/a", .toolApprovalMode = "yolo", .sessionPath = ""};
  // The raw zero timeout goes in and 30 minutes come out, so the conversion happens inside;
  // callers pass the setting unconverted.
  const boot::Options opts = botBuildOptions(profile, 7, base::Duration::zero(), sink);
  EXPECT_EQ(opts.Model, "m1");
  EXPECT_EQ(opts.MaxSteps, 7);
  EXPECT_EQ(opts.MaxStepsKey, "bot.max_steps");
  EXPECT_TRUE(opts.RequireKey);
  EXPECT_EQ(opts.Sink, sink);
  EXPECT_EQ(opts.WorkspaceRoot, "/w/a");
  EXPECT_EQ(opts.SessionDir, paths::ProjectSessionDir("/w/a"));
  EXPECT_EQ(opts.ApprovalTimeout, minutes(30));
  EXPECT_EQ(opts.Stderr, nullptr);
  // An empty profile selects the global session folder and a negative timeout gives zero, the
  // counterparts of the cases above.
  const boot::Options global = botBuildOptions({}, 0, seconds(-5), sink);
  EXPECT_EQ(global.Model, "");
  EXPECT_EQ(global.MaxSteps, 0);
  EXPECT_EQ(global.WorkspaceRoot, "");
  EXPECT_EQ(global.SessionDir, paths::SessionDir());
  EXPECT_EQ(global.ApprovalTimeout, base::Duration::zero());
}

TEST_F(TurnsTest, AnAttachedSessionThatCannotBeUsedGivesTheInternalError) {
  testsupport::TempDir dir("kestovan-bot-attach-");
  const std::string missing = dir / "missing.jsonl";
  const std::string held = dir / "held.jsonl";
  std::ofstream(held) << "";
  const std::string folder = dir / "folder.jsonl";  // cannot be read as a transcript
  std::filesystem::create_directory(folder);
  // Rebind returns an error, so false means that the lease was obtained. The keeper lives to the
  // end of the test and blocks the second case throughout.
  control::SessionLeaseKeeper other;  // another runtime holds this one
  ASSERT_FALSE(other.Rebind(held));

  struct Case {
    std::string path;
    std::string log;
  };
  const Case cases[] = {
      {missing, "attached bot session missing"},
      {held, "attached bot session is in use"},
      {folder, "attached bot session load failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    testsupport::LogFile log;
    const InboundMessage msg = chatMessage("hello");
    {
      std::lock_guard lock(gw_->mu);
      // The same chat is used for the three cases, so each assignment replaces the previous path.
      gw_->sessionOverrides[Key(msg)] = sessionRuntimeOverride{.sessionPath = c.path};
    }
    // Index of the first of this case's two builds: 0, then 2, then 4.
    const size_t before = Builds();
    for (int i = 0; i < 2; ++i) Run(msg);  // the next message tries again
    // A controller is built before the attach fails, and it has to be closed again each time. No
    // state is kept, so the second message builds once more instead of finding a half-made
    // session.
    EXPECT_EQ(Builds(), before + 2);
    EXPECT_EQ(Built(before)->Closes(), 1);
    EXPECT_EQ(Built(before + 1)->Closes(), 1);
    EXPECT_EQ(Built(before)->Inputs().size(), 0u);
    EXPECT_FALSE(State(msg));
    EXPECT_THAT(log.Text(), HasSubstr(c.log));
    EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("chat-1")));  // logged as its digest
  }
  EXPECT_THAT(SentTexts(), ::testing::Each("内部错误：无法创建会话。"));
  // Three cases with two messages each, and one notice per message.
  EXPECT_EQ(SentTexts().size(), 6u);
  // The failed attempts left the held lease alone.
  EXPECT_EQ(other.HeldPath(), held);
}

// Another task stored a state for the chat while this one was building: kept when it serves the
// chat's settings (the new controller is discarded), else replaced and closed.
TEST_F(TurnsTest, AStateBuiltConcurrentlyIsKeptWhenItMatchesElseReplaced) {
  {
    std::lock_guard lock(gw_->mu);
    gw_->cfg.Model = "m1";
  }
  struct Case {
    std::string other_model;
    bool kept;
    std::string log;
  };
  const Case cases[] = {
      {"m1", true, "bot session built concurrently; discarding duplicate"},
      {"m0", false, "bot session created"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other_model);
    testsupport::LogFile log;
    InboundMessage msg = chatMessage("hello");
    // A chat of its own, so the state left by the previous case is not found and a build does take
    // place.
    msg.ChatID = "chat-" + std::to_string(++n);
    auto other_ctrl = std::make_shared<FakeController>();
    auto other = std::make_shared<sessionState>();
    other->ctrl = other_ctrl;
    other->sink = std::make_shared<sessionEventSink>();
    other->model = c.other_model;
    // The other controller needs its sink wired by hand, since it does not come from the factory;
    // when it is kept, the turn's output goes through that sink.
    other_ctrl->SetSink(other->sink);
    // Runs inside the factory, after the gateway found no state and before it stores its own, so
    // the race is reproduced on one thread. The gateway must not hold gw_->mu while it builds, or
    // this lock would deadlock.
    on_build_ = [&](FakeController&) {
      std::lock_guard lock(gw_->mu);
      gw_->controllers[Key(msg)] = other;
    };
    const size_t before = Builds();
    Run(msg);
    ASSERT_EQ(Builds(), before + 1);
    auto mine = Built(before);
    if (c.kept) {
      EXPECT_EQ(State(msg), other);
    }
    EXPECT_EQ(State(msg)->ctrl, c.kept ? std::shared_ptr<botController>(other_ctrl)
                                       : std::shared_ptr<botController>(mine));
    // Just one of the two controllers survives: the loser is closed once and gets no input, the
    // winner serves the message.
    EXPECT_EQ(mine->Closes(), c.kept ? 1 : 0);
    EXPECT_EQ(other_ctrl->Closes(), c.kept ? 0 : 1);
    EXPECT_THAT((c.kept ? other_ctrl : mine)->Inputs(), ElementsAre("hello"));
    EXPECT_TRUE((c.kept ? mine : other_ctrl)->Inputs().empty());
    EXPECT_THAT(log.Text(), HasSubstr(c.log));
  }
}

TEST_F(TurnsTest, TheSessionFileIsLeasedAndReported) {
  testsupport::TempDir dir("kestovan-bot-lease-");
  const std::string path = dir / "s.jsonl";
  on_build_ = [&](FakeController& c) { c.SetSessionPath(path); };
  std::vector<std::string> reported;
  cfg_.OnSessionReady = [&](const InboundMessage&, std::string_view id) {
    reported.emplace_back(id);
    return base::NewError("mapping not saved");  // only logged
  };
  // Built again so that the gateway gets the OnSessionReady hook; the one from SetUp has run no
  // turn yet.
  Make();
  const InboundMessage msg = chatMessage("hello");
  Run(msg);
  EXPECT_THAT(reported, ElementsAre("path:" + path));
  // The hook's error does not stop the turn.
  EXPECT_EQ(Built(0)->Inputs().size(), 1u);
  control::SessionLeaseKeeper other;
  // An error here means that the path is still leased. After closeSessions the same call succeeds,
  // so closing the sessions is what gives the lease back.
  EXPECT_TRUE(other.Rebind(path));  // the chat's state holds the lease
  gw_->closeSessions();
  EXPECT_FALSE(other.Rebind(path));
}

TEST_F(TurnsTest, AStateDroppedBeforeTheTurnStartsRunsItCancelled) {
  testsupport::TempDir dir("kestovan-bot-drop-");
  const InboundMessage msg = chatMessage("hello");
  // The session-ready report runs between finding the state and starting the turn.
  cfg_.OnSessionReady = [this, key = Key(msg)](const InboundMessage&, std::string_view) {
    // The hook is called without gw_->mu held. The turn already has the state in hand, but the map
    // no longer does, which makes it count as dropped.
    std::lock_guard lock(gw_->mu);
    gw_->controllers.erase(key);
    return base::Error();
  };
  on_build_ = [&](FakeController& c) {
    c.SetSessionPath(dir / "s.jsonl");
    c.BlockTurns(true);  // a turn that is not cancelled would wait here
  };
  Make();
  Run(msg);
  ASSERT_EQ(Builds(), 1u);
  EXPECT_THAT(Built(0)->Inputs(), ElementsAre("hello"));
  EXPECT_TRUE(SentTexts().empty());  // a cancelled turn is no error for the chat
  // The state is no longer in the gateway's map, so closeSessions in TearDown will not reach this
  // controller.
  Built(0)->Close();
}

TEST_F(TurnsTest, QueuedMessagesRunInOrderAndTheirReactionsGoAtTheNextRelease) {
  on_build_ = [](FakeController& c) {
    c.ScriptTurn({textEvent("one")});
    c.ScriptTurn({textEvent("two")});
    c.ScriptTurn({textEvent("three")});
  };
  const InboundMessage a = chatMessage("a", "in-a");
  const InboundMessage b = chatMessage("b", "in-b");
  const InboundMessage c = chatMessage("c", "in-c");
  std::vector<std::string> events;
  // Counts the inputs the controller has had, and is 0 before it exists, so a mark such as "b@2"
  // tells that the clean-up ran after the second turn had begun and before the third.
  auto turns = [&] { return Builds() ? Built(0)->Inputs().size() : 0; };
  auto mark = [&](std::string name) {
    return [&, name] { events.push_back(name + "@" + std::to_string(turns())); };
  };
  const uint64_t gen = Admit(a);
  Queue(b);
  gw_->storeReactionCleanup(Key(a), mark("b"));
  Queue(c);
  gw_->storeReactionCleanup(Key(a), mark("c"));
  // a's clean-up belongs to the running turn and is passed in; those of b and c were stored under
  // the chat's key while they waited.
  gw_->runTurn(base::Background(), adapter_, Key(a), mark("a"), a, gen);

  EXPECT_THAT(Built(0)->Inputs(), ElementsAre("a", "b", "c"));
  // a's reaction goes when a is answered; b's and c's, stored meanwhile, when b's turn ends.
  EXPECT_THAT(events, ElementsAre("a@1", "b@2", "c@2"));
  EXPECT_THAT(SentTexts(), ElementsAre("one", "two", "three"));
  EXPECT_EQ(adapter_->CallsOf("send")[2].msg.ReplyToMsgID, "in-c");
  EXPECT_FALSE(gw_->sessions.IsActive(Key(a)));
}

// A reaction clean-up is an adapter call: one that throws must not stop the queue's hand-over
// (the next message already holds the slot) nor the clean-ups after it.
TEST_F(TurnsTest, AFailingReactionCleanupLeavesTheQueueMoving) {
  const InboundMessage a = chatMessage("a", "in-a");
  const InboundMessage b = chatMessage("b", "in-b");
  const InboundMessage c = chatMessage("c", "in-c");
  int ran = 0;
  auto failing = [] { throw std::runtime_error("reaction endpoint down"); };
  const uint64_t gen = Admit(a);
  Queue(b);
  // Stored ahead of a working one each time, so the counter reaches 2 only if the clean-ups go on
  // after a throw. The turn's own clean-up throws as well.
  gw_->storeReactionCleanup(Key(a), failing);
  gw_->storeReactionCleanup(Key(a), [&] { ++ran; });
  Queue(c);
  gw_->storeReactionCleanup(Key(a), failing);
  gw_->storeReactionCleanup(Key(a), [&] { ++ran; });
  EXPECT_NO_THROW(gw_->runTurn(base::Background(), adapter_, Key(a), failing, a, gen));
  ASSERT_EQ(Builds(), 1u);
  EXPECT_THAT(Built(0)->Inputs(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(gw_->sessions.IsActive(Key(a)));
}

// Once the gateway stops, a chat's waiting messages are dropped with their reactions instead of
// being run one by one on the ended context.
TEST_F(TurnsTest, WaitingMessagesAreDroppedOnceTheGatewayStops) {
  const InboundMessage a = chatMessage("a", "in-a");
  const InboundMessage b = chatMessage("b", "in-b");
  const InboundMessage c = chatMessage("c", "in-c");
  std::vector<std::string> ran;
  const uint64_t gen = Admit(a);
  Queue(b);
  gw_->storeReactionCleanup(Key(a), [&] { ran.push_back("b"); });
  Queue(c);
  gw_->storeReactionCleanup(Key(a), [&] { ran.push_back("c"); });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the turn starts. The admitted message still reaches the controller, but b and
  // c do not, although their clean-ups run, after a's own.
  cancel();
  gw_->runTurn(ctx, adapter_, Key(a), [&] { ran.push_back("a"); }, a, gen);
  ASSERT_EQ(Builds(), 1u);
  EXPECT_THAT(Built(0)->Inputs(), ElementsAre("a"));
  EXPECT_THAT(ran, ElementsAre("a", "b", "c"));
  EXPECT_FALSE(gw_->sessions.IsActive(Key(a)));
  EXPECT_EQ(gw_->sessions.PendingCount(Key(a)), 0);
}

// The turn's prompts serve the chat's replies while the turn runs; once it has ended (answered
// or not: cancelled, timed out) they are gone, so later text is no answer to a dead ID. A prompt
// the turn did not ask stays.
TEST_F(TurnsTest, PromptsOfTheTurnServeRepliesOnlyWhileItRuns) {
  event::Event approval;
  approval.Kind = event::Kind::ApprovalRequest;
  approval.Approval.ID = "ap-1";
  approval.Approval.Tool = "bash";
  approval.Approval.Subject = "rm -rf build";
  event::Event ask;
  ask.Kind = event::Kind::AskRequest;
  ask.Ask.ID = "ask-1";
  event::AskQuestion q;
  q.ID = "q1";
  q.Prompt = "Which one?";
  q.Options = {{.Label = "A", .Description = ""}, {.Label = "B", .Description = ""}};
  ask.Ask.Questions = {q};
  on_build_ = [&](FakeController& c) {
    c.ScriptTurn({approval, ask});
    // Keeps the turn open after its events, so the prompts stay pending until ReleaseTurn.
    c.BlockTurns(true);
  };
  const InboundMessage msg = chatMessage("hello");
  const std::string key = Key(msg);
  const uint64_t gen = Admit(msg);
  std::thread turn([&] { gw_->runTurn(base::Background(), adapter_, key, nullptr, msg, gen); });
  while (Builds() == 0 || !Built(0)->WaitRunning()) std::this_thread::yield();
  auto st = State(msg);
  // The controller emits its events after it reports running: wait for the last one's record.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       st && std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(gw_->mu);
      // The ask is scripted after the approval, so once it is recorded the approval is too.
      if (st->pendingAsks.contains("ask-1")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The thread has to be released and joined before FAIL returns, because destroying a joinable
  // std::thread ends the process.
  if (!st) {
    Built(0)->ReleaseTurn();
    turn.join();
    FAIL() << "no session state";
  }
  {
    std::lock_guard lock(gw_->mu);
    EXPECT_TRUE(st->pendingApprovals.contains("ap-1"));
    EXPECT_EQ(st->pendingApprovals["ap-1"].Subject, "rm -rf build");
    EXPECT_EQ(st->lastApprovalID, "ap-1");
    EXPECT_EQ(st->pendingAsks["ask-1"].size(), 1u);
    EXPECT_EQ(st->lastAskID, "ask-1");
    event::Approval other;
    other.ID = "other";
    // Planted without touching lastApprovalID, so "yes" still means ap-1 while the turn runs.
    // Afterwards that field is empty and "other" is the only approval left, so the same word
    // resolves to it.
    st->pendingApprovals["other"] = other;
  }
  EXPECT_EQ(gw_->normalizeApprovalShortcut(key, "yes"), "/approve ap-1");
  // The text is matched against the pending question's options; with no ask pending, as at the
  // end, ordinary text gives no value and stays a normal message.
  EXPECT_EQ(gw_->normalizeAskShortcut(key, "B"), "/answer ask-1 B");

  Built(0)->ReleaseTurn();
  turn.join();
  {
    std::lock_guard lock(gw_->mu);
    EXPECT_FALSE(st->pendingApprovals.contains("ap-1"));
    EXPECT_TRUE(st->pendingApprovals.contains("other"));
    EXPECT_EQ(st->lastApprovalID, "");
    EXPECT_TRUE(st->pendingAsks.empty());
    EXPECT_EQ(st->lastAskID, "");
  }
  EXPECT_EQ(gw_->normalizeApprovalShortcut(key, "yes"), "/approve other");
  EXPECT_EQ(gw_->normalizeAskShortcut(key, "just chatting"), std::nullopt);
}

// A stopped turn that is still winding down when the chat's next message arrives: the new turn
// waits for the controller, the old one neither hands the slot on nor clears the new renderer.
TEST_F(TurnsTest, ATurnThatOutlivesAStopLeavesTheNextTurnAlone) {
  on_build_ = [](FakeController& c) {
    // Each turn waits for its own ReleaseTurn, and the scripts are used in turn order, which lets
    // the test decide when one answer ends and the next begins.
    c.BlockTurns(true);
    c.ScriptTurn({textEvent("old answer")});
    c.ScriptTurn({textEvent("new answer")});
    c.ScriptTurn({textEvent("queued answer")});
  };
  const InboundMessage a = chatMessage("a", "in-a");
  const InboundMessage b = chatMessage("b", "in-b");
  const InboundMessage c = chatMessage("c", "in-c");
  // Atomic because the clean-ups run on the turn threads while the test reads the counters.
  std::atomic<int> a_cleanups = 0;
  std::atomic<int> stored_cleanups = 0;
  const uint64_t gen_a = Admit(a);
  std::thread old_turn([&] {
    gw_->runTurn(
        base::Background(), adapter_, Key(a), [&] { ++a_cleanups; }, a, gen_a);
  });
  ASSERT_TRUE(adapter_->WaitCalls("typing", 1));
  while (Builds() == 0 || !Built(0)->WaitRunning()) std::this_thread::yield();
  auto ctrl = Built(0);

  // "/stop": the slot is freed while the controller still runs the turn.
  gw_->sessions.ForceRelease(Key(a));
  const uint64_t gen_b = Admit(b);
  // The old turn still holds gen_a; the differing generation is what makes its release a no-op
  // when it finally ends.
  EXPECT_NE(gen_b, gen_a);
  std::thread new_turn(
      [&] { gw_->runTurn(base::Background(), adapter_, Key(b), nullptr, b, gen_b); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // b waits for the controller to wind down
  Queue(c);
  gw_->storeReactionCleanup(Key(c), [&] { ++stored_cleanups; });

  ctrl->ReleaseTurn();  // the old turn ends now
  // Joined before the checks, so they see the old turn's whole ending: its own clean-up ran, while
  // the slot and the queued message still belong to b.
  old_turn.join();
  EXPECT_EQ(a_cleanups, 1);
  EXPECT_EQ(stored_cleanups, 0);  // not the old turn's to run
  EXPECT_TRUE(gw_->sessions.IsActive(Key(b)));
  EXPECT_EQ(gw_->sessions.PendingCount(Key(b)), 1);

  // b sleeps on the fake clock and does not notice the idle controller until time moves on.
  clock_.Advance(std::chrono::milliseconds(100));
  // Waiting for the input first makes sure that the next release goes to b's turn, and below to
  // c's, rather than arriving before it has begun.
  ASSERT_TRUE(ctrl->WaitInputs(2));
  ctrl->ReleaseTurn();
  ASSERT_TRUE(ctrl->WaitInputs(3));
  ctrl->ReleaseTurn();
  new_turn.join();

  EXPECT_THAT(ctrl->Inputs(), ElementsAre("a", "b", "c"));
  const auto sends = adapter_->CallsOf("send");
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].msg.Text, "old answer");
  EXPECT_EQ(sends[0].msg.ReplyToMsgID, "in-a");
  EXPECT_EQ(sends[1].msg.Text, "new answer");
  EXPECT_EQ(sends[1].msg.ReplyToMsgID, "in-b");
  EXPECT_EQ(sends[2].msg.Text, "queued answer");
  EXPECT_EQ(sends[2].msg.ReplyToMsgID, "in-c");
  // c's stored clean-up ran once, by the turn that took over the queue.
  EXPECT_EQ(stored_cleanups, 1);
  EXPECT_FALSE(gw_->sessions.IsActive(Key(a)));
}

// A stop while the chat's controller is still being built: the turn that asked for it must not
// run on uncancelled (it would hold the controller, and the chat's next turn, until it ends).
TEST_F(TurnsTest, ATurnStoppedWhileItsSessionIsBuiltRunsCancelled) {
  const InboundMessage a = chatMessage("a", "in-a");
  on_build_ = [&](FakeController& c) {
    c.BlockTurns(true);  // a turn that is not cancelled waits here
    // Frees the slot from within the build, so the turn has lost its generation before it hands
    // anything to the controller.
    gw_->sessions.ForceRelease(Key(a));
  };
  std::atomic<int> cleanups = 0;
  const uint64_t gen = Admit(a);
  std::atomic<bool> done = false;
  std::thread turn([&] {
    gw_->runTurn(
        base::Background(), adapter_, Key(a), [&] { ++cleanups; }, a, gen);
    done = true;
  });
  // A real-time limit, since the gateway's fake clock stands still here; a turn that runs on
  // uncancelled fails the test instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(done) << "the stopped turn ran on";
  // Only for the failing case: lets the blocked turn finish so that the join below returns.
  if (!done && Built(0)) Built(0)->ReleaseTurn();
  turn.join();
  ASSERT_EQ(Builds(), 1u);
  EXPECT_THAT(Built(0)->Inputs(), ElementsAre("a"));
  // The turn's own clean-up runs even though it no longer holds the slot.
  EXPECT_EQ(cleanups, 1);
  EXPECT_FALSE(gw_->sessions.IsActive(Key(a)));
}

// A controller that never finishes its stopped turn: the new turn gives up after 5 s of the
// gateway's clock and the chat is told the controller's refusal.
TEST_F(TurnsTest, TheWindDownWaitEndsAfterFiveSeconds) {
  on_build_ = [](FakeController& c) { c.BlockTurns(true); };
  const InboundMessage a = chatMessage("a", "in-a");
  const InboundMessage b = chatMessage("b", "in-b");
  const uint64_t gen_a = Admit(a);
  std::thread old_turn(
      [&] { gw_->runTurn(base::Background(), adapter_, Key(a), nullptr, a, gen_a); });
  while (Builds() == 0 || !Built(0)->WaitRunning()) std::this_thread::yield();
  gw_->sessions.ForceRelease(Key(a));
  const uint64_t gen_b = Admit(b);
  std::atomic<bool> b_done = false;
  std::thread new_turn([&] {
    gw_->runTurn(base::Background(), adapter_, Key(b), nullptr, b, gen_b);
    b_done = true;
  });
  base::Duration waited{0};
  while (!b_done) {
    // Waits up to 200 ms of real time for the new turn to sleep on the fake clock; without a
    // sleeper it goes back to check b_done, as the turn may have just ended.
    if (!clock_.BlockUntilWaiters(1, std::chrono::milliseconds(200))) continue;
    EXPECT_LT(waited, std::chrono::seconds(5)) << "still waiting";
    // Steps of 50 ms reach the limit after 100 rounds. Because the check comes before the step,
    // the last permitted round starts at 4950 ms; a sleeper found at 5000 ms fails the test.
    clock_.Advance(std::chrono::milliseconds(50));
    waited += std::chrono::milliseconds(50);
  }
  new_turn.join();
  EXPECT_GE(waited, std::chrono::seconds(5));
  // The old turn has no script and is still blocked, so the refusal sent for b is the only
  // message.
  EXPECT_THAT(SentTexts(), ElementsAre(HasSubstr("turn already running")));
  EXPECT_EQ(adapter_->CallsOf("send")[0].msg.ReplyToMsgID, "in-b");
  // Released only after the checks, so the controller was busy for the whole wait; now the old
  // turn can end and be joined.
  Built(0)->ReleaseTurn();
  old_turn.join();
}

}  // namespace
}  // namespace kestovan::bot
