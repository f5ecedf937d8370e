// The workspace a session belongs to, a tab re-targeted to it (with its notice), and the two
// recovery callbacks a controller build hands to runtime assembly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/fake_session_test.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_profile.h"
#include "desktop/tab_sink.h"
#include "event/event.h"
#include "paths/locations.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/session_testing.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;
namespace fs = std::filesystem;

constexpr char kRecoveryLeaseBusy[] =
    "this session is already open in another Kestovan window or still running in the background; "
    "close the other window or open a copy";

template <typename F>
bool boundWithin(F cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A started App (its "Global" tab announced), so that tab sinks and the App's own queue reach the
// fake shell.
class BindingTest : public testing::TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
    ASSERT_TRUE(boundWithin([&] { return !EventsNamed("agent:ready").empty(); }));
    shell_->ClearEvents();
  }
  void TearDown() override {
    app_->shutdown(shell_);
    TabAppTest::TearDown();
  }

  // A registered tab whose sink delivers to the shell.
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id, const std::string& scope,
                                    const std::string& root, const std::string& path,
                                    std::shared_ptr<FakeSession> ctrl = nullptr,
                                    bool readOnly = false) {
    auto tab = std::make_shared<WorkspaceTab>(id);
    tab->Scope = scope;
    tab->WorkspaceRoot = root;
    tab->SessionPath = path;
    tab->ReadOnly = readOnly;
    tab->Ctrl = ctrl;
    tab->Ready = true;
    tab->sink = std::make_shared<tabEventSink>(id, app_.get(), app_->shellContext());
    std::unique_lock lock(app_->mu);
    app_->tabs[id] = tab;
    app_->tabOrder.push_back(id);
    return tab;
  }

  // A session transcript (empty) in dir, with its metadata when given.
  static std::string Session(const std::string& dir, const std::string& name,
                             const std::optional<session::BranchMeta>& meta = std::nullopt) {
    fs::create_directories(dir);
    const std::string path = dir + "/" + name;
    std::ofstream(path).flush();
    if (meta) {
      EXPECT_FALSE(session::SaveBranchMeta(path, *meta));
    }
    return path;
  }

  static session::BranchMeta Meta(const std::string& scope, const std::string& root,
                                  const std::string& topicID = "", const std::string& title = "") {
    session::BranchMeta m;
    m.Scope = scope;
    m.WorkspaceRoot = root;
    m.TopicID = topicID;
    m.TopicTitle = title;
    return m;
  }

  std::vector<base::Json> EventsNamed(const std::string& name) {
    std::vector<base::Json> out;
    for (const auto& [n, payload] : shell_->Events()) {
      if (n == name) out.push_back(payload);
    }
    return out;
  }

  // The warning notices the tab's sink delivered, after a probe notice has come through (one
  // queue per tab keeps them in order).
  std::vector<std::string> WarnNotices(const std::shared_ptr<WorkspaceTab>& tab) {
    const std::string probe = "probe " + std::to_string(++probes_);
    tab->sink->Emit(event::Event{.Kind = event::Kind::Notice, .Text = probe});
    std::vector<std::string> warns;
    EXPECT_TRUE(boundWithin([&] {
      warns.clear();
      bool probed = false;
      for (const auto& p : EventsNamed("agent:event")) {
        const base::Json& e = p[0];
        if (e.value("tabId", "") != tab->ID) continue;
        if (e.value("text", "") == probe) probed = true;
        if (e.value("kind", "") == "notice" && e.value("level", "") == "warn") {
          warns.push_back(e.value("text", ""));
        }
      }
      return probed;
    }));
    return warns;
  }

  uint64_t SaveVersion() {
    std::shared_lock lock(app_->mu);
    return app_->tabsSaveVersion;
  }

  int probes_ = 0;
};

// ---- plain rules ----

TEST(SessionBindingText, WorkspaceDescriptionsAndNotice) {
  struct Case {
    std::string scope, root, want;
  };
  const Case cases[] = {
      {" project ", "  /w/app  ", "project workspace \"/w/app\""},
      {"project", "/w/say \"hi\"", "project workspace \"/w/say \\\"hi\\\"\""},
      {"project", "  ", "global workspace"},
      {"global", "/w/app", "global workspace"},
      {"", "", "global workspace"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeSessionBindingWorkspace(c.scope, c.root), c.want) << c.scope << c.root;
  }
  EXPECT_EQ(sessionBindingWorkspaceNotice("global", "/g", "project", "/w/app"),
            "Session belongs to project workspace \"/w/app\"; switched tab from global workspace "
            "to match the saved session.");
}

// ---- resolution ----

TEST_F(BindingTest, ResolveFindsTheWorkspaceOfASessionPath) {
  const std::string listed = work_ + "/listed";
  ASSERT_FALSE(addProject(listed, ""));
  const std::string unlisted = work_ + "/unlisted";
  const std::string elsewhere = work_ + "/elsewhere";

  struct Case {
    std::string name;
    std::string path;
    bool found;
    std::string scope, root, topic;
  };
  const std::string globalRoot = globalTabWorkspaceRoot();
  const Case cases[] = {
      // A listed project's folder decides, whatever the metadata says; its topic is kept.
      {"listed project folder",
       Session(desktopSessionDir(listed), "a.jsonl", Meta("global", "", " topic_1 ", "T")), true,
       "project", listed, "topic_1"},
      {"listed project folder without metadata", Session(desktopSessionDir(listed), "b.jsonl"),
       true, "project", listed, ""},
      {"user session folder, global metadata",
       Session(paths::SessionDir(), "c.jsonl", Meta("global", "/ignored")), true, "global",
       globalRoot, ""},
      {"user session folder, project metadata",
       Session(paths::SessionDir(), "d.jsonl", Meta("project", unlisted)), true, "project",
       unlisted, ""},
      {"user session folder without metadata", Session(paths::SessionDir(), "e.jsonl"), false},
      // Outside every known folder: the metadata names the project (whose folder holds it).
      {"unlisted project's own folder",
       Session(desktopSessionDir(unlisted), "f.jsonl", Meta("project", unlisted, "topic_2")), true,
       "project", unlisted, "topic_2"},
      {"loose file with project metadata", Session(elsewhere, "g.jsonl", Meta("project", unlisted)),
       true, "project", unlisted, ""},
      {"loose file with a blank project root", Session(elsewhere, "h.jsonl", Meta("project", " ")),
       false},
      {"loose file without metadata", Session(elsewhere, "i.jsonl"), false},
      {"blank path", "  ", false},
  };
  for (const auto& c : cases) {
    auto b = app_->resolveSessionBinding(c.path);
    ASSERT_EQ(b.has_value(), c.found) << c.name;
    if (!b) continue;
    EXPECT_EQ(b->path, c.path) << c.name;
    EXPECT_EQ(b->scope, c.scope) << c.name;
    EXPECT_EQ(b->workspaceRoot, c.root) << c.name;
    EXPECT_EQ(b->topicID, c.topic) << c.name;
  }

  // An undecodable metadata file gives no binding in that folder.
  const std::string broken = Session(paths::SessionDir(), "broken.jsonl");
  std::ofstream(broken + ".meta") << "{not json";
  EXPECT_FALSE(app_->resolveSessionBinding(broken));
}

// ---- applying ----

TEST_F(BindingTest, AGlobalTabFollowsItsSessionIntoTheProjectWithAWarning) {
  // A root with a double quote shows escaped in the notice.
  const std::string root = work_ + "/say \"hi\"";
  ASSERT_FALSE(addProject(root, ""));
  const std::string path =
      Session(desktopSessionDir(root), "s.jsonl", Meta("global", "", "topic_1", "Topic one"));
  auto tab = Tab("tab_g", "global", globalTabWorkspaceRoot(), path);
  const uint64_t before = SaveVersion();

  auto [bound, rebound] = app_->reconcileTabWithPinnedSessionMeta(tab);
  EXPECT_TRUE(rebound);
  EXPECT_EQ(bound, path);
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(tab->Scope, "project");
    EXPECT_EQ(tab->WorkspaceRoot, root);
    EXPECT_EQ(tab->TopicID, "topic_1");
    EXPECT_EQ(tab->TopicTitle, "Topic one");
    EXPECT_EQ(tab->SessionPath, path);
  }
  EXPECT_GT(SaveVersion(), before);
  EXPECT_EQ(WarnNotices(tab),
            std::vector<std::string>{"Session belongs to project workspace \"" + work_ +
                                     "/say \\\"hi\\\"\"; switched tab from global workspace to "
                                     "match the saved session."});

  // Bound as its session already: nothing saved, no second notice.
  const uint64_t saved = SaveVersion();
  EXPECT_EQ(app_->reconcileTabWithPinnedSessionMeta(tab), std::make_pair(path, true));
  EXPECT_EQ(SaveVersion(), saved);
  EXPECT_EQ(WarnNotices(tab).size(), 1u);
}

TEST_F(BindingTest, AReplacedOrUnknownTabIsLeftAlone) {
  const std::string path = Session(paths::SessionDir(), "s.jsonl", Meta("project", work_));
  auto registered = Tab("tab_x", "global", globalTabWorkspaceRoot(), path);
  auto stale = std::make_shared<WorkspaceTab>("tab_x");
  stale->Scope = "global";
  stale->SessionPath = path;

  auto b = app_->resolveSessionBinding(path);
  ASSERT_TRUE(b);
  app_->applySessionBindingToTab(stale, *b);
  EXPECT_EQ(app_->reconcileTabWithPinnedSessionMeta(stale), std::make_pair(std::string(), false));
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(stale->Scope, "global");
  EXPECT_EQ(registered->Scope, "global");
}

TEST_F(BindingTest, AProjectTabStaysWhileItsControllerWorksInTheProject) {
  const std::string root = work_ + "/app";
  struct Case {
    std::string name;
    std::string ctrlRoot;
    bool moved;
  };
  const Case cases[] = {
      {"controller in the tab's project", root, false},
      {"controller elsewhere", work_ + "/other", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path =
        Session(paths::SessionDir(), "c" + std::to_string(n) + ".jsonl", Meta("global", ""));
    auto ctrl = std::make_shared<FakeSession>();
    ctrl->SetWorkspaceRoot(c.ctrlRoot);
    ctrl->SetSessionPath(path);
    auto tab = Tab("tab_" + std::to_string(n++), "project", root, "", ctrl);

    auto [bound, rebound] = app_->reconcileTabWithPinnedSessionMeta(tab);
    EXPECT_EQ(rebound, c.moved) << c.name;
    EXPECT_EQ(bound, c.moved ? path : "") << c.name;
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(tab->Scope, c.moved ? "global" : "project") << c.name;
    EXPECT_EQ(tab->WorkspaceRoot, c.moved ? globalTabWorkspaceRoot() : root) << c.name;
  }
}

// ---- recovery callbacks ----

TEST_F(BindingTest, RecoveryMetadataTakesTheControllersModesAndARunningGoal) {
  struct Case {
    std::string name;
    bool withCtrl;
    std::string goalStatus;  // set after the controller's goal
    std::string scope;
    session::BranchMeta want;
  };
  auto want = [](std::string scope, std::string root, std::string mode, std::string approval,
                 std::string goal) {
    session::BranchMeta m;
    m.Name = "Recovered unsaved changes from stale runtime";
    m.Scope = std::move(scope);
    m.WorkspaceRoot = std::move(root);
    m.TopicID = " topic_1";
    m.TopicTitle = "Topic ";
    m.Model = "local/m1";
    m.TokenMode = "economy";
    m.Mode = std::move(mode);
    m.ToolApprovalMode = std::move(approval);
    m.Goal = std::move(goal);
    return m;
  };
  const Case cases[] = {
      {"plan mode with automatic approval and a running goal", true, "", "project",
       want("project", "/w/app", "plan-yolo", "yolo", "ship it")},
      {"a goal that stopped running", true, "blocked", "project",
       want("project", "/w/app", "plan-yolo", "yolo", "")},
      {"no controller: the tab's own settings", false, "", "project",
       want("project", "/w/app", "plan", "auto", "tab goal")},
      {"a global tab has no root", false, "", "global",
       want("global", "", "plan", "auto", "tab goal")},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::shared_ptr<FakeSession> ctrl;
    if (c.withCtrl) {
      ctrl = std::make_shared<FakeSession>();
      ctrl->PinPlanMode(true);
      ctrl->SetToolApprovalMode("yolo");
      ctrl->SetGoal(" ship it ");
      if (!c.goalStatus.empty()) ctrl->SetGoalStatus(c.goalStatus);
    }
    auto tab = Tab("tab_" + std::to_string(n++), c.scope, " /w/app ", "", ctrl);
    {
      std::unique_lock lock(app_->mu);
      tab->TopicID = " topic_1";
      tab->TopicTitle = "Topic ";
      tab->model = " local/m1 ";
      tab->tokenMode = "eco";
      tab->mode = "plan";
      tab->toolApprovalMode = "auto";
      tab->goal = " tab goal ";
    }
    EXPECT_EQ(app_->tabSessionRecoveryMeta(tab)({}), c.want) << c.name;
  }
  session::BranchMeta nameOnly;
  nameOnly.Name = "Recovered unsaved changes from stale runtime";
  EXPECT_EQ(app_->tabSessionRecoveryMeta(nullptr)({}), nameOnly);
}

TEST_F(BindingTest, ARecoveredSessionMovesTheTabAndIsAnnounced) {
  const std::string dir = desktopSessionDir(work_);
  struct Case {
    std::string name;
    bool readOnly;
    bool detached;  // the detached-session table maps the stale session to the tab
    bool existing;
    std::string wantPayload;  // with ORIG and REC in place of the paths
  };
  const Case cases[] = {
      {"read-only tab: no lease", true, false, true,
       R"({"originalPath":"ORIG","recoveryPath":"REC","scope":"project","workspaceRoot":"/w/app",)"
       R"("topicId":"topic_1","recoveryReason":"stale_runtime","existing":true})"},
      {"writing tab: the branch's lease and the detached entry follow", false, true, false,
       R"({"originalPath":"ORIG","recoveryPath":"REC","scope":"project","workspaceRoot":"/w/app",)"
       R"("topicId":"topic_1","recoveryReason":"stale_runtime"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    shell_->ClearEvents();
    const std::string id = std::to_string(n++);
    const std::string stale = Session(dir, "stale" + id + ".jsonl");
    const std::string rec = Session(dir, "rec" + id + ".jsonl");
    auto tab = Tab("tab_" + id, "project", work_, stale, nullptr, c.readOnly);
    if (c.detached) {
      std::unique_lock lock(app_->mu);
      app_->detachedSessions[sessionRuntimeKey(stale)] = tab;
    }
    control::SessionRecoveryInfo info{.OriginalPath = stale,
                                      .RecoveryPath = rec,
                                      .Existing = c.existing,
                                      .Reason = "stale_runtime"};
    info.Meta.Scope = " project ";
    info.Meta.WorkspaceRoot = " /w/app ";
    info.Meta.TopicID = "topic_1";
    info.Meta.RecoveryReason = "stale_runtime";

    EXPECT_FALSE(app_->handleTabSessionRecovered(tab)(info)) << c.name;
    {
      std::shared_lock lock(app_->mu);
      EXPECT_EQ(tab->SessionPath, canonicalTabSessionPath(rec)) << c.name;
      if (c.detached) {
        EXPECT_FALSE(app_->detachedSessions.contains(sessionRuntimeKey(stale))) << c.name;
        EXPECT_EQ(app_->detachedSessions.at(sessionRuntimeKey(rec)), tab) << c.name;
      }
    }
    EXPECT_EQ(session::SessionLeaseHeldByCurrentRuntime(rec), !c.readOnly) << c.name;
    ASSERT_TRUE(boundWithin([&] { return !EventsNamed("session:recovered").empty(); })) << c.name;
    std::string want = c.wantPayload;
    want.replace(want.find("ORIG"), 4, stale);
    want.replace(want.find("REC"), 3, rec);
    EXPECT_EQ(EventsNamed("session:recovered")[0], base::Json::array({base::Json::parse(want)}))
        << c.name;
    tab->releaseSessionLease();
  }

  // No recovery path: nothing happens.
  shell_->ClearEvents();
  auto tab = Tab("tab_none", "project", work_, "/kept.jsonl");
  EXPECT_FALSE(app_->handleTabSessionRecovered(tab)({.OriginalPath = "/kept.jsonl"}));
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(tab->SessionPath, "/kept.jsonl");
}

KESTOVAN_TEST_CHILD(desktop_binding_hold_session_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

TEST_F(BindingTest, ARecoveryBranchLeasedElsewhereFailsTheCommit) {
  const std::string dir = desktopSessionDir(work_);
  const std::string stale = Session(dir, "stale.jsonl");
  const std::string rec = Session(dir, "rec.jsonl");
  session::testutil::SessionLockHolder other("desktop_binding_hold_session_lease", rec);
  ASSERT_TRUE(other.locked());
  auto tab = Tab("tab_w", "project", work_, stale);

  base::Error err =
      app_->handleTabSessionRecovered(tab)({.OriginalPath = stale, .RecoveryPath = rec});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), std::string("acquire recovery session lease: ") + kRecoveryLeaseBusy);
  EXPECT_TRUE(base::Is(err, session::ErrSessionLeaseHeld));
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(tab->SessionPath, stale);
  }
  ASSERT_TRUE(boundWithin([&] { return !EventsNamed("session:recovery-failed").empty(); }));
  EXPECT_EQ(EventsNamed("session:recovery-failed")[0],
            base::Json::parse(R"([{"reason":"lease_held"}])"));
  EXPECT_TRUE(EventsNamed("session:recovered").empty());
}

}  // namespace
}  // namespace kestovan::desktop
