// The status views of a tab: context use, balance, jobs, the metadata record and the research
// task views, against FakeSession controllers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "billing/balance.h"
#include "dedozevuzere/store.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/file_manager.h"
#include "desktop/session_runtime.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/telemetry.h"
#include "desktop/views.h"

namespace kestovan::desktop {
namespace {

using testing::FakeSession;

// Tests reach the views in two ways: directly through app_ for typed values, or through call() for
// the text a bound operation returns. A test that uses app_ alone never creates a bridge.
class StatusViewsTest : public testing::TabAppTest {
 protected:
  // Takes app_->mu itself, so a caller must not already hold it; the lock does not nest.
  void setPhase(const opened& t, std::string_view phase) {
    std::unique_lock lock(app_->mu);
    app_->setSessionRuntimePhaseLocked(t.tab, phase, {});
  }
  // The reply of a bound operation, as the page receives it.
  std::string call(std::string_view op, std::string_view args = "[]") {
    // Built on the first call and kept for the rest of the test, so the operations are bound once
    // however many calls follow.
    if (!bridge_) {
      bridge_ = std::make_unique<Bridge>(1);
      bridge_->SetAllowedOrigin("kestovan://app");
      app_->BindOperations(*bridge_);
    }
    // Both parts are pasted in unescaped, so args must already be the text of a JSON array. For
    // example JobsForTab with ["tab_jobs"] becomes {"op":"JobsForTab","args":["tab_jobs"]}.
    auto reply = bridge_->Dispatch("kestovan://app", "{\"op\":\"" + std::string(op) +
                                                         "\",\"args\":" + std::string(args) + "}");
    // Success and failure both come back as one string, so a test compares either outcome the same
    // way; the "error: " prefix is added here and is not part of the operation's message.
    return reply ? *reply : "error: " + reply.error().Message();
  }
  void TearDown() override {
    // Closed before the base fixture is torn down, because the bound operations call into app_.
    if (bridge_) bridge_->Close();
    TabAppTest::TearDown();
  }
  std::unique_ptr<Bridge> bridge_;
};

// Iteration, stale, pivot and finding counts are 3, 1, 2 and 4, so a view that swapped two of them
// would give a different value.
dedozevuzere::Summary summary() {
  dedozevuzere::Summary s;
  s.TaskID = "task-1";
  s.Goal = "find the leak";
  s.Status = "running";
  s.Iteration = 3;
  s.CurrentDirection = "heap";
  s.StaleCount = 1;
  s.PivotCount = 2;
  s.PivotRequired = true;
  // 1,700,000,000 seconds after the Unix epoch is 2023-11-14T22:13:20Z, the text the research
  // status test expects.
  s.LastHeartbeatAt = base::Time(std::chrono::seconds(1'700'000'000));
  s.FindingCount = 4;
  s.OpenCriteria = {
      {.ID = "c1", .Description = "repro", .Required = true, .EvidenceCount = 1, .Status = "open"}};
  s.Blocker = "";
  s.TaskPath = "/tmp/tasks/task-1";
  s.NextRequiredAction = "record evidence";
  return s;
}

TEST_F(StatusViewsTest, MetaOfAnUnknownTabOnlyNamesTheEventChannel) {
  addTab("tab_a");
  // Comparing the whole text also fixes which keys are left out: there is no workspace root, to-do
  // list or research record. The open tab_a shows that an unknown id does not fall back to an
  // existing tab.
  EXPECT_EQ(base::CompactJson(ToJson(app_->MetaForTab("tab_missing"))),
            R"({"label":"","ready":false,"runtime":{"phase":"","epoch":""},)"
            R"("eventChannel":"agent:event","cwd":"","imageInputEnabled":false,)"
            R"("autoApproveTools":false,"bypass":false,"collaborationMode":"",)"
            R"("toolApprovalMode":"","tokenMode":""})");
}

TEST_F(StatusViewsTest, MetaReadyNeedsTheReadyPhaseAndAController) {
  struct Case {
    const char* name;
    bool controller;
    std::string_view phase;
    bool ready;
  };
  // The first row meets both conditions and each of the others drops one, so neither condition can
  // be enough by itself.
  const Case cases[] = {
      {"ready with controller", true, kRuntimeReady, true},
      {"ready without controller", false, kRuntimeReady, false},
      {"starting with controller", true, kRuntimeStarting, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one app, so each needs its own tab id. The first two rows have the same
    // phase and differ by "c" or "n"; the first and third share "c" and differ by phase.
    const std::string id = std::string("tab_") + (c.controller ? "c" : "n") + std::string(c.phase);
    auto t = addTab(id, {.controller = c.controller});
    setPhase(t, c.phase);
    const desktop::Meta m = app_->MetaForTab(id);
    EXPECT_EQ(m.Ready, c.ready);
    EXPECT_EQ(m.Runtime.Phase, c.phase);
    EXPECT_EQ(m.EventChannel, "agent:event");
  }
}

TEST_F(StatusViewsTest, MetaCopiesTheTabAndItsController) {
  auto t = addTab("tab_a");
  const std::string root = tmp_ + "/proj";
  {
    // The tab's fields are written under mu because the views read them under it.
    std::unique_lock lock(app_->mu);
    t.tab->WorkspaceRoot = root;
    t.tab->Label = "vendor/model";
    // Stored in capitals while the view is expected to report "economy", so the test covers the
    // change of case.
    t.tab->tokenMode = "ECONOMY";
    t.tab->toolApprovalMode = "yolo";
  }
  // The tab and its controller are given the same mode, so they agree; for "yolo" both
  // AutoApproveTools and Bypass must then be true.
  t.ctrl->SetToolApprovalMode("yolo");
  t.ctrl->ScriptViews({.todos = {{.Content = "write it",
                                  .Status = "in_progress",
                                  .ActiveForm = "writing it",
                                  .Level = 1}},
                       .summary = {summary(), true}});
  // The empty tab id stands for the active tab.
  const desktop::Meta m = app_->MetaForTab("");
  EXPECT_EQ(m.Label, "vendor/model");
  EXPECT_EQ(m.Cwd, root);
  EXPECT_EQ(m.WorkspaceRoot, root);
  EXPECT_EQ(m.WorkspacePath, root);
  EXPECT_EQ(m.WorkspaceName, "proj");
  EXPECT_TRUE(m.AutoApproveTools);
  EXPECT_TRUE(m.Bypass);
  EXPECT_EQ(m.ToolApprovalMode, "yolo");
  EXPECT_EQ(m.TokenMode, "economy");
  const base::Json j = ToJson(m);
  // The compact record carries five fields of the summary; the goal, blocker, task path and
  // criteria must not appear in it.
  EXPECT_EQ(base::CompactJson(j["dedoZevuzere"]),
            R"({"taskId":"task-1","status":"running","iteration":3,"pivotRequired":true,)"
            R"("staleCount":1})");
  EXPECT_EQ(base::CompactJson(j["canonicalTodos"]),
            R"([{"content":"write it","status":"in_progress","activeForm":"writing it",)"
            R"("level":1}])");

  // A controller without a task or to-dos: no compact record, an empty to-do list.
  t.ctrl->ScriptViews({.summary = {dedozevuzere::Summary{}, true}});
  // The summary is scripted with true but has a blank TaskID, so that flag alone must not produce
  // a record. The to-dos scripted earlier are not repeated here and must be gone as well.
  const base::Json bare = ToJson(app_->MetaForTab(""));
  EXPECT_FALSE(bare.contains("dedoZevuzere"));
  EXPECT_EQ(base::CompactJson(bare["canonicalTodos"]), "[]");
}

TEST_F(StatusViewsTest, MetaWithoutAControllerHasNoTodoList) {
  addTab("tab_a", {.controller = false});
  const base::Json j = ToJson(app_->MetaForTab("tab_a"));
  // A missing key means there is no controller, while a controller with nothing to do gives "[]";
  // the two must stay distinct.
  EXPECT_FALSE(j.contains("canonicalTodos"));
  EXPECT_FALSE(j["autoApproveTools"].get<bool>());
  // An empty root is the process's working directory.
  EXPECT_FALSE(j["cwd"].get<std::string>().empty());
  EXPECT_EQ(j["cwd"], j["workspaceRoot"]);
}

TEST_F(StatusViewsTest, ContextUsage) {
  // This tab is added first and stays active after tab_bare is added, which is why the empty id in
  // the table expects its figures.
  auto full = addTab("tab_full");
  full.ctrl->ScriptViews({.contextSnapshot = {500, 8000}, .compactRatio = 0.8});
  addTab("tab_bare", {.controller = false});
  struct Case {
    const char* tab;
    const char* want;
  };
  // A missing tab and a tab without a controller look the same: three zeros, with compactRatio
  // left out rather than written as 0.
  const Case cases[] = {
      {"tab_missing", R"({"used":0,"window":0,"sessionTokens":0})"},
      {"tab_bare", R"({"used":0,"window":0,"sessionTokens":0})"},
      {"tab_full", R"({"used":500,"window":8000,"sessionTokens":0,"compactRatio":0.8})"},
      {"", R"({"used":500,"window":8000,"sessionTokens":0,"compactRatio":0.8})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    EXPECT_EQ(base::CompactJson(ToJson(app_->ContextUsageForTab(c.tab))), c.want);
  }
}

TEST_F(StatusViewsTest, ContextUsageAfterARestartShowsTheSavedLastRequest) {
  const std::string session = tmp_ + "/sessions/s1.jsonl";
  tabTelemetrySnapshot saved;
  saved.Usage.TotalTokens = 9000;
  saved.Usage.LastUsedTokens = 1234;
  std::filesystem::create_directories(tmp_ + "/sessions");
  // An error converts to true when set, so false means the file was saved. The test stops here
  // otherwise, since the figures below come from that file.
  ASSERT_FALSE(saveTelemetry(telemetryPathFor(session), saved));
  auto t = addTab("tab_a");
  t.ctrl->SetSessionPath(session);
  // The controller reports 0 tokens used, as after a restart. The saved 1234 must replace that
  // zero, while the window of 8000 still comes from the controller.
  t.ctrl->ScriptViews({.contextSnapshot = {0, 8000}});
  const ContextInfo c = app_->ContextUsage();
  EXPECT_EQ(c.Used, 1234);
  EXPECT_EQ(c.Window, 8000);
  EXPECT_EQ(c.SessionTokens, 9000);
}

TEST_F(StatusViewsTest, JobsAreAListEvenWithoutAController) {
  addTab("tab_bare", {.controller = false});
  EXPECT_EQ(call("Jobs"), "[]");
  EXPECT_EQ(call("JobsForTab", R"(["tab_missing"])"), "[]");

  auto t = addTab("tab_jobs");
  // j2 is listed before j1 although it started later, so the expected reply shows that the
  // controller's order is kept and not sorted by id or start time.
  t.ctrl->ScriptViews(
      {.jobs = {
           {.ID = "j2", .Kind = "shell", .Label = "make", .Status = "running", .StartedAt = 20},
           {.ID = "j1", .Kind = "shell", .Label = "test", .Status = "running", .StartedAt = 10}}});
  EXPECT_EQ(call("JobsForTab", R"(["tab_jobs"])"),
            R"([{"id":"j2","kind":"shell","label":"make","status":"running","startedAt":20},)"
            R"({"id":"j1","kind":"shell","label":"test","status":"running","startedAt":10}])");

  // A detached runtime is found by its id.
  auto detached = std::make_shared<WorkspaceTab>("detached_0123456789abcdef");
  auto s = std::make_shared<FakeSession>();
  s->ScriptViews({.jobs = {{.ID = "bg", .Kind = "shell", .Label = "watch", .Status = "running"}}});
  detached->Ctrl = s;
  {
    std::unique_lock lock(app_->mu);
    // The map key differs from the tab's id, so the lookup below can succeed only by comparing the
    // id held in the tab itself.
    app_->detachedSessions["key"] = detached;
  }
  auto jobs = app_->JobsForTab("detached_0123456789abcdef");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].ID, "bg");
}

TEST_F(StatusViewsTest, CancelJob) {
  auto t = addTab("tab_a");
  t.ctrl->ScriptViews({.cancelJob = true});
  addTab("tab_bare", {.controller = false});
  struct Case {
    const char* tab;
    const char* job;
    std::optional<bool> want;  // none: an error
    const char* err;
  };
  // The job id is checked before the tab: a missing tab with an empty id is an error, but with
  // "j4" it is a plain false. A tab without a controller also gives false.
  const Case cases[] = {
      {"", "  ", std::nullopt, "job id is required"},
      {"tab_missing", "", std::nullopt, "job id is required"},
      {"", " j1 ", true, ""},
      {"tab_a", "j2", true, ""},
      {"tab_bare", "j3", false, ""},
      {"tab_missing", "j4", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tab) + "/" + c.job);
    auto got = app_->CancelJobForTab(c.tab, c.job);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    }
  }
  // Only two of the six rows reach the controller, and " j1 " arrives without its spaces.
  EXPECT_THAT(t.ctrl->Calls(), ::testing::ElementsAre("CancelJob j1", "CancelJob j2"));
}

TEST_F(StatusViewsTest, BalanceWhenTheUserConfigurationCannotBeLoaded) {
  // This text is not valid TOML, so no currency preference can be read from it.
  WriteUserConfig("this is [not toml");
  auto t = addTab("tab_a");
  struct Case {
    const char* name;
    std::vector<billing::Info> infos;
    const char* want;
  };
  // In the first row the yuan entry wins although it comes second, so the fallback is not simply
  // the first entry. That applies only when there is no yuan entry, as in the second row.
  const Case cases[] = {
      {"yuan entry", {{"USD", "5.00", "0", "5.00"}, {"CNY", "36.00", "0", "36.00"}}, "¥36.00"},
      {"first entry", {{"USD", "5.00", "0", "5.00"}}, "$5.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.ctrl->ScriptViews({.balance = billing::Balance{.Available = true, .Infos = c.infos}});
    const BalanceInfo b = app_->Balance();
    EXPECT_TRUE(b.Available);
    EXPECT_EQ(b.Display, c.want);
    EXPECT_EQ(b.Err, "");
  }
}

TEST_F(StatusViewsTest, Balance) {
  // With USD configured, the second entry, $5.00, must be chosen over the yuan entry listed before
  // it.
  WriteUserConfig("[desktop]\ncurrency = \"USD\"\n");
  auto t = addTab("tab_a");
  addTab("tab_bare", {.controller = false});
  const std::vector<billing::Info> infos = {{"CNY", "36.00", "0", "36.00"},
                                            {"USD", "5.00", "0", "5.00"}};
  t.ctrl->ScriptViews({.balance = billing::Balance{.Available = true, .Infos = infos}});
  EXPECT_EQ(base::CompactJson(ToJson(app_->BalanceForTab("tab_a"))),
            R"({"available":true,"display":"$5.00"})");

  // A failed query still gives a record: unavailable, with an empty display and the message in
  // err.
  t.ctrl->ScriptViews({.balance = base::Fail(base::NewError("balance: status 401: denied"))});
  EXPECT_EQ(base::CompactJson(ToJson(app_->BalanceForTab("tab_a"))),
            R"({"available":false,"display":"","err":"balance: status 401: denied"})");

  t.ctrl->ScriptViews({});  // no balance address: no balance
  for (const char* tab : {"tab_a", "tab_bare", "tab_missing"}) {
    SCOPED_TRACE(tab);
    // The err key is absent here, so having no balance can be told from failing to fetch one.
    EXPECT_EQ(base::CompactJson(ToJson(app_->BalanceForTab(tab))),
              R"({"available":false,"display":""})");
  }
}

TEST_F(StatusViewsTest, ResearchStatusWithoutATaskHasAnEmptyCriteriaList) {
  auto t = addTab("tab_a");
  addTab("tab_bare", {.controller = false});
  // With no task the heartbeat is an empty string and the criteria an empty list, never null.
  const char* empty = R"({"taskId":"","goal":"","status":"","iteration":0,"currentDirection":"",)"
                      R"("staleCount":0,"pivotCount":0,"pivotRequired":false,"lastHeartbeatAt":"",)"
                      R"("findingCount":0,"openCriteria":[],"blocker":"","taskPath":"",)"
                      R"("nextRequiredAction":""})";
  EXPECT_EQ(call("DedoZevuzereCurrent"), empty);
  EXPECT_EQ(call("DedoZevuzereStatus", R"(["tab_bare"])"), empty);
  EXPECT_EQ(call("DedoZevuzereList", R"(["tab_a"])"), "[]");
  EXPECT_EQ(call("DedoZevuzereFindings", R"(["tab_a", 5])"), "[]");
}

TEST_F(StatusViewsTest, ResearchViewsCopyTheControllersRecords) {
  auto t = addTab("tab_a");
  dedozevuzere::Summary second = summary();
  second.TaskID = "task-2";
  // Emptied so that the list view is checked for "[]" on a task without criteria.
  second.OpenCriteria.clear();
  dedozevuzere::Finding f1{.ID = "f1",
                           .Kind = "test",
                           .Summary = "fails",
                           .Source = "ci",
                           .Command = "make test",
                           .Paths = std::vector<std::string>{"a.cc"},
                           .Accepted = true,
                           .CreatedAt = base::Time(std::chrono::seconds(1'700'000'060))};
  // Command, Paths and CreatedAt stay unset: the reply must omit the first two, yet still write
  // accepted as false and the time as year 1.
  dedozevuzere::Finding f2{.ID = "f2", .Kind = "manual", .Summary = "seen", .Source = "me"};
  t.ctrl->ScriptViews({.summary = {summary(), true},
                       .summaries = {{summary(), second}, true},
                       .findings = {{f1, f2}, true}});

  const base::Json status = ToJson(app_->DedoZevuzereStatus("tab_a"));
  EXPECT_EQ(status["taskId"], "task-1");
  EXPECT_EQ(status["lastHeartbeatAt"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(base::CompactJson(status["openCriteria"]),
            R"([{"id":"c1","description":"repro","required":true,"evidenceCount":1,)"
            R"("status":"open"}])");
  EXPECT_EQ(status["taskPath"], "/tmp/tasks/task-1");

  auto list = app_->DedoZevuzereList("tab_a");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].TaskID, "task-2");
  EXPECT_EQ(base::CompactJson(ToJson(list[1])["openCriteria"]), "[]");

  EXPECT_EQ(call("DedoZevuzereFindings", R"(["tab_a", 7])"),
            R"([{"id":"f1","kind":"test","summary":"fails","source":"ci","command":"make test",)"
            R"("paths":["a.cc"],"accepted":true,"createdAt":"2023-11-14T22:14:20Z"},)"
            R"({"id":"f2","kind":"manual","summary":"seen","source":"me","accepted":false,)"
            R"("createdAt":"0001-01-01T00:00:00Z"}])");
  // Two findings fit within the limit of 7, so the reply alone could not show that the limit was
  // passed on.
  EXPECT_THAT(t.ctrl->Calls(), ::testing::Contains("DedoZevuzereFindings 7"));
}

TEST_F(StatusViewsTest, OpenTaskRevealsTheTaskFolder) {
  std::vector<std::string> revealed;
  // The hook records each path instead of opening a file manager. It holds revealed by reference,
  // so revealed is declared first and outlives it.
  scopedFileManager fm(nullptr, [&](const std::string& p) {
    revealed.push_back(p);
    return base::Error{};
  });
  auto t = addTab("tab_a");
  EXPECT_EQ(app_->DedoZevuzereOpenTask("tab_a"), ErrInvalidArgument);  // no task
  dedozevuzere::Summary blankPath = summary();
  // A path of spaces alone must be refused just like a missing task.
  blankPath.TaskPath = "  ";
  t.ctrl->ScriptViews({.summary = {blankPath, true}});
  EXPECT_EQ(app_->DedoZevuzereOpenTask("tab_a"), ErrInvalidArgument);
  t.ctrl->ScriptViews({.summary = {summary(), true}});
  EXPECT_FALSE(app_->DedoZevuzereOpenTask("tab_a"));
  // Exactly one entry also proves that the two refused calls revealed nothing.
  EXPECT_THAT(revealed, ::testing::ElementsAre("/tmp/tasks/task-1"));
}

TEST_F(StatusViewsTest, RecordEvidence) {
  EXPECT_EQ(app_->DedoZevuzereRecordEvidence("tab_missing", "c1", {}), ErrInvalidArgument);
  auto t = addTab("tab_a");
  EXPECT_EQ(call("DedoZevuzereRecordEvidence", R"(["tab_a","c1",{"summary":"x"}])"),
            "error: dedozevuzere: no active task");
  // An empty error scripts success, and an operation that returns only an error then replies
  // "null".
  t.ctrl->ScriptViews({.recordErr = {}});
  EXPECT_EQ(call("DedoZevuzereRecordEvidence",
                 R"(["tab_a","c1",{"id":"e1","kind":"test","summary":"passes","source":"ci",)"
                 R"("command":"make","paths":["a","b"],"accepted":true}])"),
            "null");
  auto rec = t.ctrl->Views().recorded;
  // Checked before rec is dereferenced below, as it is empty when nothing was recorded.
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->first, "c1");
  EXPECT_EQ(rec->second,
            (control::DedoZevuzereEvidenceInput{.ID = "e1",
                                                .Kind = "test",
                                                .Summary = "passes",
                                                .Source = "ci",
                                                .Command = "make",
                                                .Paths = std::vector<std::string>{"a", "b"},
                                                .Accepted = true}));
  // A bare string is not accepted as a list of one; the input is refused with the name of the
  // field.
  EXPECT_EQ(call("DedoZevuzereRecordEvidence", R"(["tab_a","c1",{"paths":"a"}])"),
            "error: evidence: paths: want a list of strings");
}

// The views copy what they read under mu and call the controller after releasing it, so they may
// run while the tab's controller is replaced (a rebuild) and read one controller or the other.
TEST_F(StatusViewsTest, ViewsReadWhileTheControllerIsReplaced) {
  auto t = addTab("tab_a");
  auto other = std::make_shared<FakeSession>();
  // In both scripts the window is 100 times the tokens used and there is one job. Mixing the two,
  // such as 1 used with a window of 200, breaks the check in the readers.
  t.ctrl->ScriptViews({.contextSnapshot = {1, 100}, .jobs = {{.ID = "a"}}});
  other->ScriptViews({.contextSnapshot = {2, 200}, .jobs = {{.ID = "b"}}});
  {
    std::unique_lock lock(app_->mu);
    // Set before any thread starts, since a reader may run before the writer's first turn and
    // accepts only "a" or "b".
    t.tab->Label = "a";
  }
  std::atomic<bool> stop{false};
  // The writer flips the controller until every reader has done its rounds.
  std::thread writer([&] {
    for (int i = 0; !stop; i++) {
      // The lock lasts for one turn of the loop, so readers can get in between flips; controller
      // and label change together under it.
      std::unique_lock lock(app_->mu);
      t.tab->Ctrl = i % 2 ? std::shared_ptr<control::SessionAPI>(other) : t.ctrl;
      t.tab->Label = i % 2 ? "b" : "a";
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      for (int round = 0; round < 200; round++) {
        const std::string label = app_->MetaForTab("tab_a").Label;
        if (label != "a" && label != "b") bad++;
        const ContextInfo c = app_->ContextUsageForTab("tab_a");
        if (c.Window != c.Used * 100) bad++;
        const auto jobs = app_->JobsForTab("tab_a");
        if (jobs.size() != 1) bad++;
        (void)app_->Commands();
      }
    });
  }
  // The order matters: readers finish first, so the writer keeps flipping through all their
  // rounds, and stop is set before joining the writer, whose loop would otherwise never end.
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kestovan::desktop
