// The tab operations while a remote workbench is the active target: each becomes one request to
// the host (through a scripted workbench), the local tab and controller stay untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/remote_history_fake_test.h"
#include "desktop/tab_fixture_test.h"
#include "remote/protocol/records_events.h"
#include "remote/workbench/target/target.h"

namespace kestovan::desktop {
namespace {

using base::Json;
namespace rp = remote::protocol;
namespace wbt = remote::workbench::target;

// The scripted workbench, also answering the connect state and the active target, and recording
// every snapshot refresh with the number of requests sent before it.
class scriptedWorkbench : public testing::FakeRemoteSeam {
 public:
  bool connecting() const override { return connectingNow; }
  wbt::ActiveTarget activeTarget() const override { return target; }
  void refreshSnapshot(uint64_t generation, std::string_view tabID) override {
    std::lock_guard lock(mu);
    refreshes.push_back({generation, std::string(tabID), requests.size()});
  }
  struct refresh {
    uint64_t generation;
    std::string tab;
    size_t afterRequests;
    bool operator==(const refresh&) const = default;
  };
  std::vector<std::pair<std::string, Json>> sent() {
    std::lock_guard lock(mu);
    return requests;
  }
  std::vector<refresh> refreshed() {
    std::lock_guard lock(mu);
    return refreshes;
  }
  void clear() {
    std::lock_guard lock(mu);
    requests.clear();
    refreshes.clear();
  }
  std::atomic<bool> connectingNow{false};
  wbt::ActiveTarget target;
  std::vector<refresh> refreshes;
};

class WorkbenchRequestsTest : public testing::TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    local_ = addTab("tab_r");
    seam_ = std::make_shared<scriptedWorkbench>();
    seam_->view.client = std::make_shared<testing::FakeHistoryClient>();
    seam_->view.remoteTabID = "tab_r";
    seam_->view.generation = 7;
    seam_->view.hostID = "h1";
    seam_->view.workspace = "/srv/proj";
    seam_->view.ok = true;
    setSnapshot([](rp::SessionSnapshot&) {});
    seam_->target.Identity = {.Kind = std::string(wbt::kKindSSH), .HostID = "h1",
                              .Workspace = "/srv/proj"};
    seam_->target.IdentityGen = 3;
    seam_->target.RequestSeq = 5;
    for (const char* m : {"session/submit", "session/profile/set", "shell/run", "turn/steer",
                          "prompt/approve", "prompt/answer", "session/compact",
                          "operation/cancel", "turn/cancel"}) {
      seam_->results[m] = Json::object();
    }
    app_->remoteWorkbench = seam_;
  }
  void setSnapshot(const std::function<void(rp::SessionSnapshot&)>& edit) {
    rp::SessionSnapshot s;
    edit(s);
    seam_->view.snapshot = std::make_shared<const rp::SessionSnapshot>(std::move(s));
  }
  void failing(const std::string& method) {
    std::lock_guard lock(seam_->mu);
    seam_->results.erase(method);
  }
  // Nothing reached the local tab.
  void expectLocalUntouched() {
    EXPECT_TRUE(local_.ctrl->Calls().empty()) << ::testing::PrintToString(local_.ctrl->Calls());
    EXPECT_TRUE(local_.ctrl->Inputs().empty());
  }

  opened local_;
  std::shared_ptr<scriptedWorkbench> seam_;
};

using sentList = std::vector<std::pair<std::string, Json>>;

TEST_F(WorkbenchRequestsTest, EverySubmitVariantSendsOneSessionSubmit) {
  const std::vector<control::InvocationRequest> inv = {{.Name = "review", .Kind = "skill",
                                                        .Offset = 4}};
  struct submitCase {
    const char* name;
    std::function<base::Error()> call;
    Json params;
  };
  const std::vector<submitCase> cases = {
      {"text", [&] { return app_->SubmitToTab("other", "  fix it "); },
       Json{{"input", "fix it"}, {"displayText", "  fix it "}}},
      {"display", [&] { return app_->SubmitDisplayToTab("", "shown", "typed"); },
       Json{{"input", "typed"}, {"displayText", "shown"}}},
      {"recovery", [&] { return app_->SubmitDeliveryRecoveryToTab("", "shown", "again"); },
       Json{{"input", "again"}, {"displayText", "shown"}, {"deliveryRecovery", true}}},
      {"invocations", [&] { return app_->SubmitInvocationsToTab("", "/review x", "x", inv); },
       Json{{"input", "x"},
            {"displayText", "/review x"},
            {"invocations", Json::array({Json{{"name", "review"}, {"kind", "skill"}}})}}},
      {"edited", [&] { return app_->SubmitEditedDisplayToTab("", "new", "new", "old"); },
       Json{{"input", "new"}, {"displayText", "new"}, {"editedOriginal", "old"}}},
  };
  for (const auto& c : cases) {
    seam_->clear();
    EXPECT_FALSE(c.call()) << c.name;
    EXPECT_EQ(seam_->sent(), (sentList{{"session/submit", c.params}})) << c.name;
    EXPECT_TRUE(seam_->hadDeadline) << c.name;
  }
  EXPECT_TRUE(seam_->refreshed().empty());
  expectLocalUntouched();

  // The host's refusal is the operation's error.
  failing("session/submit");
  base::Error err = app_->SubmitToTab("", "hi");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "connection lost");
  expectLocalUntouched();
}

TEST_F(WorkbenchRequestsTest, AConnectAttemptRefusesTurnsEvenOnTheLocalTarget) {
  seam_->view.ok = false;
  seam_->connectingNow = true;
  base::Error err = app_->SubmitDisplayToTab("", "d", "hi");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Remote target is connecting; wait for the connection to finish");
  expectLocalUntouched();

  // Without the attempt the local tab takes the turn and the host hears nothing.
  seam_->connectingNow = false;
  EXPECT_FALSE(app_->SubmitDisplayToTab("", "d", "hi"));
  ASSERT_TRUE(local_.ctrl->WaitTurns(1));
  EXPECT_EQ(local_.ctrl->Inputs(), std::vector<std::string>{"hi"});
  EXPECT_TRUE(seam_->sent().empty());
}

TEST_F(WorkbenchRequestsTest, BlankRemoteInputIsRefusedBeforeAnyRequest) {
  // An invocation lets blank text past the local check; the remote session needs input.
  base::Error err = app_->SubmitInvocationsToTab("", "/review", "   ",
                                                 {{.Name = "review", .Kind = "skill"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "input is required");
  EXPECT_TRUE(seam_->sent().empty());
  expectLocalUntouched();
}

TEST_F(WorkbenchRequestsTest, ProfileChangesAreSentAsOnePatchThenTheSnapshotIsRefreshed) {
  struct profileCase {
    const char* name;
    std::function<void()> call;
    Json patch;
  };
  const std::vector<profileCase> cases = {
      {"mode plan+yolo", [&] { EXPECT_TRUE(app_->SetModeForTab("x", " Plan-YOLO ").empty()); },
       Json{{"collaborationMode", "plan"}, {"toolApprovalMode", "yolo"}}},
      {"mode normal", [&] { app_->SetModeForTab("", "normal"); },
       Json{{"collaborationMode", "normal"}, {"toolApprovalMode", "ask"}}},
      {"collaboration", [&] { app_->SetCollaborationModeForTab("", " Goal "); },
       Json{{"collaborationMode", "goal"}}},
      {"composer, empty goal sent",
       [&] {
         auto r = app_->SetComposerProfileForTab("", "plan", "yolo", "  ");
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->empty());
       },
       Json{{"collaborationMode", "plan"}, {"toolApprovalMode", "yolo"}, {"goal", ""}}},
      {"tool approval, trimmed only",
       [&] { EXPECT_TRUE(app_->SetToolApprovalModeForTab("", " Auto ").empty()); },
       Json{{"toolApprovalMode", "Auto"}}},
      {"model", [&] { EXPECT_FALSE(app_->SetModelForTab("", "host/m3")); },
       Json{{"model", "host/m3"}}},
      {"effort", [&] { EXPECT_FALSE(app_->SetEffortForTab("nope", "high")); },
       Json{{"effort", "high"}}},
      {"token mode", [&] { EXPECT_FALSE(app_->SetTokenModeForTab("nope", " saver ")); },
       Json{{"tokenMode", "saver"}}},
  };
  for (const auto& c : cases) {
    seam_->clear();
    c.call();
    EXPECT_EQ(seam_->sent(), (sentList{{"session/profile/set", Json{{"patch", c.patch}}}}))
        << c.name;
    EXPECT_EQ(seam_->refreshed(), (std::vector<scriptedWorkbench::refresh>{{7, "tab_r", 1}}))
        << c.name;
  }
  expectLocalUntouched();
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(local_.tab->mode, "");
  EXPECT_EQ(local_.tab->goal, "");
}

TEST_F(WorkbenchRequestsTest, AFailedProfileChangeIsReportedAndRefreshesNothing) {
  failing("session/profile/set");
  base::Error err = app_->SetModelForTab("", "host/m3");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "connection lost");
  auto composer = app_->SetComposerProfileForTab("", "normal", "ask", "g");
  ASSERT_FALSE(composer);
  EXPECT_EQ(composer.error().Message(), "connection lost");
  EXPECT_EQ(app_->SetTokenModeForTab("", "saver").Message(), "connection lost");
  EXPECT_TRUE(seam_->refreshed().empty());

  // A blank model is no change at all.
  seam_->clear();
  EXPECT_FALSE(app_->SetModelForTab("", "  "));
  EXPECT_TRUE(seam_->sent().empty());
  expectLocalUntouched();
}

TEST_F(WorkbenchRequestsTest, TurnFollowUpsBecomeTheirRequests) {
  setSnapshot([](rp::SessionSnapshot& s) { s.Runtime.CurrentTurn = rp::TurnState{.TurnID = "turn_3"}; });
  EXPECT_FALSE(app_->RunShellForTab("", "make test"));
  EXPECT_FALSE(app_->SteerForTab("", "also docs"));
  app_->AnswerQuestionForTab("", "ask_1", {{.QuestionID = "q1", .Selected = {"A", "typed"}},
                                           {.QuestionID = "q2", .Selected = {}}});
  EXPECT_EQ(seam_->sent(),
            (sentList{
                {"shell/run", Json{{"command", "make test"}}},
                {"turn/steer", Json{{"expectedTurnId", "turn_3"}, {"text", "also docs"}}},
                {"prompt/answer",
                 Json{{"promptId", "ask_1"},
                      {"answers", Json::array({Json{{"questionId", "q1"},
                                                    {"selected", Json::array({"A", "typed"})}},
                                               Json{{"questionId", "q2"},
                                                    {"selected", Json::array()}}})}}},
            }));

  failing("turn/steer");
  EXPECT_EQ(app_->SteerForTab("", "late").Message(), "connection lost");
  EXPECT_TRUE(seam_->refreshed().empty());
  expectLocalUntouched();
}

TEST_F(WorkbenchRequestsTest, ApprovalsSendTheStrongestDecision) {
  struct approvalCase {
    bool allow, session, persistent;
    const char* decision;
  };
  for (const auto& c : std::vector<approvalCase>{{false, true, true, "deny"},
                                                 {true, true, true, "allow_persistent"},
                                                 {true, true, false, "allow_session"},
                                                 {true, false, false, "allow_once"}}) {
    seam_->clear();
    app_->Approve("ap_1", c.allow, c.session, c.persistent);
    app_->ApproveTab("some_tab", "ap_2", c.allow, c.session, c.persistent);
    EXPECT_EQ(seam_->sent(),
              (sentList{{"prompt/approve", Json{{"promptId", "ap_1"}, {"decision", c.decision}}},
                        {"prompt/approve", Json{{"promptId", "ap_2"}, {"decision", c.decision}}}}))
        << c.decision;
  }
  expectLocalUntouched();
}

TEST_F(WorkbenchRequestsTest, CompactionRefreshesTheSnapshotOnlyAfterSuccess) {
  EXPECT_FALSE(app_->CompactForTab(""));
  EXPECT_EQ(seam_->sent(), (sentList{{"session/compact", Json::object()}}));
  EXPECT_EQ(seam_->refreshed(), (std::vector<scriptedWorkbench::refresh>{{7, "tab_r", 1}}));

  seam_->clear();
  failing("session/compact");
  EXPECT_EQ(app_->CompactForTab("").Message(), "connection lost");
  EXPECT_TRUE(seam_->refreshed().empty());
  expectLocalUntouched();
}

TEST_F(WorkbenchRequestsTest, CancelStopsTheCurrentOperationElseTheTurn) {
  setSnapshot([](rp::SessionSnapshot& s) {
    s.Runtime.CurrentTurn = rp::TurnState{.TurnID = "turn_3"};
    s.Runtime.CurrentOperation = rp::OperationState{.OperationID = "op_9"};
  });
  app_->CancelTab("");
  ASSERT_TRUE(testing::eventually([&] { return seam_->sent().size() == 1; }));
  EXPECT_EQ(seam_->sent(), (sentList{{"operation/cancel", Json{{"expectedOperationId", "op_9"}}}}));
  EXPECT_TRUE(seam_->hadDeadline);

  seam_->clear();
  setSnapshot([](rp::SessionSnapshot& s) { s.Runtime.CurrentTurn = rp::TurnState{.TurnID = "turn_3"}; });
  // A failing cancel is dropped.
  failing("turn/cancel");
  app_->CancelTab("tab_r");
  ASSERT_TRUE(testing::eventually([&] { return seam_->sent().size() == 1; }));
  EXPECT_EQ(seam_->sent(), (sentList{{"turn/cancel", Json::object()}}));
  expectLocalUntouched();
}

TEST_F(WorkbenchRequestsTest, ReplayingPromptsRefreshesTheRemoteSnapshot) {
  app_->ReplayPendingPrompts();
  ASSERT_TRUE(testing::eventually([&] { return !seam_->refreshed().empty(); }));
  EXPECT_EQ(seam_->refreshed(), (std::vector<scriptedWorkbench::refresh>{{7, "tab_r", 0}}));
  EXPECT_TRUE(seam_->sent().empty());
  expectLocalUntouched();
}

TEST_F(WorkbenchRequestsTest, TheInitialGoalStartsOnlyOnTheTargetThePageSaw) {
  auto goal = [&](std::string_view tab, std::string_view kind, int64_t gen, int64_t seq,
                  std::string_view g = "ship it", std::string_view input = " go now ") {
    return app_->SubmitInitialGoalToTab(tab, g, "go", input, {{.Name = "review", .Kind = "skill"}},
                                        "Plan", "Full-Access", kind, gen, seq);
  };
  const std::string changed =
      "Execution target changed before the Goal could start; retry from the intended tab";
  for (auto [tab, kind, gen, seq] :
       {std::tuple{"tab_r", "ssh", 3, 4}, std::tuple{"tab_r", "ssh", 2, 5},
        std::tuple{"tab_r", "local", 3, 5}, std::tuple{"tab_r", "ssh", -1, 5},
        std::tuple{"tab_other", "ssh", 3, 5}}) {
    auto r = goal(tab, kind, gen, seq);
    ASSERT_FALSE(r) << tab << kind << gen << seq;
    EXPECT_EQ(r.error().Message(), changed);
  }
  for (auto [g, input] : {std::pair{" ", "go"}, std::pair{"ship", "  "}}) {
    auto r = goal("tab_r", " ssh ", 3, 5, g, input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "goal and input are required");
  }
  EXPECT_TRUE(seam_->sent().empty());

  auto ok = goal("tab_r", "ssh", 3, 5);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->empty());
  EXPECT_EQ(seam_->sent(),
            (sentList{{"session/profile/set",
                       Json{{"patch", Json{{"collaborationMode", "plan"},
                                           {"toolApprovalMode", "yolo"},
                                           {"goal", "ship it"}}}}},
                      {"session/submit",
                       Json{{"input", "go now"},
                            {"displayText", "go"},
                            {"invocations",
                             Json::array({Json{{"name", "review"}, {"kind", "skill"}}})}}}}));
  ASSERT_TRUE(testing::eventually([&] { return seam_->refreshed().size() == 1; }));
  EXPECT_EQ(seam_->refreshed()[0].generation, 7u);
  EXPECT_EQ(seam_->refreshed()[0].tab, "tab_r");

  // A refused profile sends no turn; the snapshot is refreshed all the same.
  seam_->clear();
  failing("session/profile/set");
  auto refused = goal("tab_r", "ssh", 3, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "connection lost");
  EXPECT_EQ(seam_->sent().size(), 1u);
  ASSERT_TRUE(testing::eventually([&] { return seam_->refreshed().size() == 1; }));
  expectLocalUntouched();
}

TEST_F(WorkbenchRequestsTest, TheMetaViewIsTheRemoteSessionsWhileConnected) {
  setSnapshot([](rp::SessionSnapshot& s) {
    s.Meta.ResolvedProfile.Model = "host/m2";
    s.Meta.ResolvedProfile.ToolApprovalMode = "yolo";
  });
  const desktop::Meta m = app_->MetaForTab("ignored");
  EXPECT_EQ(m.Label, "host/m2");
  EXPECT_EQ(m.WorkspaceName, "proj");
  EXPECT_EQ(m.Cwd, "/srv/proj");
  EXPECT_TRUE(m.Bypass);
  EXPECT_TRUE(m.Ready);
  ASSERT_TRUE(m.CanonicalTodos);

  seam_->view.ok = false;
  EXPECT_NE(app_->MetaForTab("tab_r").Cwd, "/srv/proj");
}

}  // namespace
}  // namespace kestovan::desktop
