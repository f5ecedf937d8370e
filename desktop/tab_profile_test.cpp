// A tab's settings pinned into its session's metadata and read back as a profile, the pinned
// session a build loads, the remembered session path and the known session folders.
#include "desktop/tab_profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/app.h"
#include "desktop/fake_session_test.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_identity.h"
#include "paths/locations.h"
#include "provider/types.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "session/sidefiles.h"
#include "store/naming.h"

namespace kestovan::desktop {
namespace {

using testing::FakeSession;
namespace fs = std::filesystem;

// Runs the pinning code against real files: sessions are created in the folders desktopSessionDir
// gives, tab fields are set directly, and the resulting ".meta" JSON, snapshot or tab is compared
// with what is expected. Tabs made by addTab are registered with the App and are changed under mu,
// while loose ones serve the calls that do not require registration. The tables that write
// metadata number their session files, so nothing left by one case can affect the next. Deriving
// the mode from the two axes needs neither App nor disk, so that test does without the fixture.
class TabProfileTest : public testing::TabAppTest {
 protected:
  // Creates the folder when needed and truncates an existing file. The temporary stream is closed
  // at the end of its statement, so the text can be read back as soon as the path is returned.
  static std::string File(const std::string& dir, const std::string& name,
                          std::string_view text = "") {
    fs::create_directories(dir);
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // The ".meta" file as JSON (null when there is none).
  static base::Json MetaJson(const std::string& path) {
    // A null result is how the tests below tell that nothing was pinned, because a skipped save
    // reports success just as a real one does.
    std::ifstream in(path + ".meta");
    if (!in) return nullptr;
    return base::Json::parse(in);
  }
  // The tab is never handed to the App, which suits saveTabSessionMeta but would make the
  // current-session snapshot refuse it, since its ID is not empty.
  static std::shared_ptr<WorkspaceTab> Unregistered(const std::string& scope,
                                                    const std::string& root) {
    auto tab = std::make_shared<WorkspaceTab>("tab_loose");
    tab->Scope = scope;
    tab->WorkspaceRoot = root;
    return tab;
  }
};

// ---- pinning ----

TEST_F(TabProfileTest, PinnedKeysOmitDefaultsAndFollowTheSessionFolder) {
  const std::string listed = work_ + "/listed";
  // Errors convert to true, so ASSERT_FALSE means the call succeeded. Only this project is listed;
  // "app" is not, so sessions in its folder keep the scope and root of the tab.
  ASSERT_FALSE(addProject(listed, ""));
  struct Case {
    std::string name;
    std::string scope, root, mode, approval, tokenMode, goal;
    std::shared_ptr<FakeSession> ctrl;
    std::string dir;  // where the session lives
    base::Json want;  // the pinned keys present (any other pinned key must be absent)
  };
  // The plan axis and the approval mode are set separately, and tabModeFromAxes joins them into
  // the "plan-yolo" expected below. The spaces around the goal check that the controller's text is
  // trimmed too.
  auto planYolo = std::make_shared<FakeSession>();
  planYolo->PinPlanMode(true);
  planYolo->SetToolApprovalMode("yolo");
  planYolo->SetGoal(" from controller ");
  const std::string app = work_ + "/app";
  const Case cases[] = {
      {"every setting pinned",
       "project",
       app,
       "plan",
       "auto",
       "economy",
       " ship it ",
       nullptr,
       desktopSessionDir(app),
       {{"scope", "project"},
        {"workspace_root", app},
        {"token_mode", "economy"},
        {"mode", "plan"},
        {"tool_approval_mode", "auto"},
        {"goal", "ship it"}}},
      {"defaults stored as nothing",
       "project",
       app,
       "",
       "ask",
       "full",
       "",
       nullptr,
       desktopSessionDir(app),
       {{"scope", "project"}, {"workspace_root", app}}},
      {"global tab: no root even for the global workspace folder",
       "global",
       globalTabWorkspaceRoot(),
       "normal",
       "ask",
       "full",
       "",
       nullptr,
       desktopSessionDir(globalWorkspaceRoot()),
       {{"scope", "global"}}},
      {"a listed project's folder decides scope and root",
       "global",
       globalTabWorkspaceRoot(),
       "",
       "ask",
       "full",
       "",
       nullptr,
       desktopSessionDir(listed),
       {{"scope", "project"}, {"workspace_root", listed}}},
      {"the controller's modes and running goal win",
       "project",
       app,
       "",
       "ask",
       "full",
       "old",
       planYolo,
       desktopSessionDir(app),
       {{"scope", "project"},
        {"workspace_root", app},
        {"mode", "plan-yolo"},
        {"tool_approval_mode", "yolo"},
        {"goal", "from controller"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = File(c.dir, "s" + std::to_string(n++) + ".jsonl");
    // Fields this code does not pin survive, and so does the update time.
    session::BranchMeta before;
    before.Name = "keep me";
    before.Model = "local/m1";
    // A stale value that must go: the cases with a default mode expect no "mode" key at all, which
    // shows that pinned fields are overwritten and not merged with the old record.
    before.Mode = "yolo";
    // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z, the text expected at the end of
    // the loop. A save that stamped the current time would fail there.
    before.UpdatedAt = base::Time(std::chrono::seconds(1700000000));
    ASSERT_FALSE(session::SaveBranchMetaPreserveUpdated(path, before));

    auto tab = Unregistered(c.scope, c.root);
    tab->mode = c.mode;
    tab->toolApprovalMode = c.approval;
    tab->tokenMode = c.tokenMode;
    tab->goal = c.goal;
    // Null in every case but the last, so the tab's own fields are what gets pinned. In the last
    // one the controller's goal replaces "old", while the token mode still comes from the tab.
    tab->Ctrl = c.ctrl;
    ASSERT_FALSE(app_->saveTabSessionMeta(tab, path)) << c.name;

    base::Json meta = MetaJson(path);
    // The topic keys are checked although no case wants them, so an empty topic has to leave no
    // key behind instead of an empty string.
    for (const char* key : {"scope", "workspace_root", "topic_id", "topic_title", "token_mode",
                            "mode", "tool_approval_mode", "goal"}) {
      if (c.want.contains(key)) {
        EXPECT_EQ(meta.value(key, ""), c.want[key]) << c.name << " " << key;
      } else {
        EXPECT_FALSE(meta.contains(key)) << c.name << " " << key;
      }
    }
    EXPECT_EQ(meta.value("name", ""), "keep me") << c.name;
    EXPECT_EQ(meta.value("model", ""), "local/m1") << c.name;
    EXPECT_EQ(meta.value("updated_at", ""), "2023-11-14T22:13:20Z") << c.name;
  }
}

TEST_F(TabProfileTest, ThePinnedProfileReadsBack) {
  const std::string dir = desktopSessionDir(work_);
  struct Case {
    std::string name;
    std::string tokenMode, mode, approval, goal;
    std::string goalState;  // "" = no goal state file
    tabSessionProfile want;
  };
  // The first rows cover the modes and the later ones the goal. Among those, a missing or
  // undecodable goal state leaves the pinned goal alone, "paused" drops it, and "running" replaces
  // "g" by the trimmed "g2".
  const Case cases[] = {
      {"nothing pinned", "", "", "", "", "", {}},
      {"\"yolo\" mode without an approval mode",
       "",
       "yolo",
       "",
       "",
       "",
       {"full", "yolo", "yolo", ""}},
      {"plan with automatic approval",
       "delivery",
       "plan",
       "auto",
       "",
       "",
       {"delivery", "plan", "auto", ""}},
      {"a pinned goal without goal state", "", "", "", " g ", "", {"full", "normal", "ask", "g"}},
      {"a paused goal is not restored",
       "",
       "",
       "",
       "g",
       R"({"goal":"g","status":"paused"})",
       {"full", "normal", "ask", ""}},
      {"a running goal takes the goal state's text",
       "",
       "",
       "",
       "g",
       R"({"goal":" g2 ","status":"running"})",
       {"full", "normal", "ask", "g2"}},
      {"undecodable goal state keeps the pinned goal",
       "",
       "",
       "",
       "g",
       "{oops",
       {"full", "normal", "ask", "g"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = File(dir, "p" + std::to_string(n++) + ".jsonl");
    if (!c.goalState.empty()) {
      // SessionGoalState returns a path, while File expects a folder and a name, so only the last
      // element is passed on.
      File(dir, fs::path(store::SessionGoalState(path)).filename().string(), c.goalState);
    }
    session::BranchMeta meta;
    meta.TokenMode = c.tokenMode;
    meta.Mode = c.mode;
    meta.ToolApprovalMode = c.approval;
    meta.Goal = c.goal;
    // Written directly and not through a tab, so the table can hold values such as " g " that
    // saveTabSessionMeta would have trimmed before they reached the file.
    ASSERT_FALSE(session::SaveBranchMeta(path, meta));
    tabSessionProfile got = loadTabSessionProfile(path);
    EXPECT_EQ(got.tokenMode, c.want.tokenMode) << c.name;
    EXPECT_EQ(got.mode, c.want.mode) << c.name;
    EXPECT_EQ(got.toolApprovalMode, c.want.toolApprovalMode) << c.name;
    EXPECT_EQ(got.goal, c.want.goal) << c.name;
  }

  // Missing or undecodable metadata: the default profile.
  for (const std::string& text : {std::string(), std::string("{not json")}) {
    const std::string path = File(dir, "bad.jsonl");
    // Both passes use the same file name, so any metadata is removed first; the pass with empty
    // text then really runs without a file. Removing a file that does not exist is not an error.
    fs::remove(path + ".meta");
    if (!text.empty()) File(dir, "bad.jsonl.meta", text);
    tabSessionProfile got = loadTabSessionProfile(path);
    EXPECT_EQ(got.mode, "normal");
    EXPECT_EQ(got.toolApprovalMode, "ask");
    EXPECT_EQ(got.tokenMode, "full");
  }

  // What a tab pins comes back as its settings.
  auto tab = Unregistered("project", work_);
  tab->mode = "plan";
  tab->toolApprovalMode = "auto";
  // Comes back as "economy", so the round trip preserves the normalised setting and not the text
  // the tab held.
  tab->tokenMode = "eco";
  tab->goal = "round trip";
  const std::string path = File(dir, "round.jsonl");
  ASSERT_FALSE(app_->saveTabSessionMeta(tab, path));
  // A fresh tab, so the plan mode, approval, token mode and goal checked below can only have come
  // from the file.
  auto back = Unregistered("project", work_);
  applyTabSessionProfile(back.get(), loadTabSessionProfile(path));
  EXPECT_EQ(back->mode, "plan");
  EXPECT_EQ(back->toolApprovalMode, "auto");
  EXPECT_EQ(back->tokenMode, "economy");
  EXPECT_EQ(back->goal, "round trip");
}

TEST(TabSessionProfile, ApplyingDerivesTheModeFromBothAxes) {
  struct Case {
    tabSessionProfile in;
    std::string mode, approval, tokenMode, goal;
  };
  // In the first row "auto" is not "ask", so it stays, the automatic axis is off and "yolo"
  // becomes "normal". In the third, "ask" under "plan-yolo" is raised to "yolo" and the mode keeps
  // both axes. The fourth uses other accepted spellings, and in the last unknown values fall back
  // to the defaults.
  const Case cases[] = {
      {{"full", "yolo", "auto", ""}, "normal", "auto", "full", ""},
      {{"full", "normal", "yolo", ""}, "yolo", "yolo", "full", ""},
      {{"full", "plan-yolo", "ask", ""}, "plan-yolo", "yolo", "full", ""},
      {{"low", "yolo-plan", "full-access", " g "}, "plan-yolo", "yolo", "economy", "g"},
      {{"bogus", "bogus", "bogus", ""}, "normal", "ask", "full", ""},
  };
  for (const auto& c : cases) {
    // A local tab needs no lock: applyTabSessionProfile touches only the tab's fields, and no
    // other thread can see this one.
    WorkspaceTab tab("tab_a");
    applyTabSessionProfile(&tab, c.in);
    EXPECT_EQ(tab.mode, c.mode) << c.in.mode << "/" << c.in.toolApprovalMode;
    EXPECT_EQ(tab.toolApprovalMode, c.approval) << c.in.mode << "/" << c.in.toolApprovalMode;
    EXPECT_EQ(tab.tokenMode, c.tokenMode) << c.in.tokenMode;
    EXPECT_EQ(tab.goal, c.goal);
  }
}

TEST_F(TabProfileTest, TheCurrentSessionsSnapshot) {
  const std::string app = work_ + "/app";
  const std::string tabDir = desktopSessionDir(app);
  const std::string ctrlDir = work_ + "/ctrl-sessions";
  const std::string inCtrlDir = File(ctrlDir, "c.jsonl", "x");
  const std::string inTabDir = File(tabDir, "t.jsonl", "x");

  auto ctrl = std::make_shared<FakeSession>();
  ctrl->SetSessionDir(ctrlDir);
  // This file lies outside the folder of the tab's root, so it is found only because the
  // controller's folder validates it and is therefore searched first.
  ctrl->SetSessionPath(inCtrlDir);
  auto opened = addTab("tab_c");
  auto withCtrl = opened.tab;
  auto plain = addTab("tab_p", {.controller = false}).tab;
  auto readOnly = addTab("tab_r", {.readOnly = true, .controller = false}).tab;
  auto noPath = addTab("tab_n", {.controller = false}).tab;
  {
    // Registered tabs are guarded by mu. The block ends before the snapshots are taken, because
    // those calls lock mu themselves and the mutex is not recursive.
    std::unique_lock lock(app_->mu);
    withCtrl->Ctrl = ctrl;
    withCtrl->WorkspaceRoot = app;
    plain->WorkspaceRoot = app;
    plain->SessionPath = "../old/t.jsonl";  // leaves the folder: found again by its name
    // A topic switches off the rule for blank sessions, so this tab is pinned whatever its file
    // holds.
    plain->TopicID = "topic_1";
    readOnly->WorkspaceRoot = app;
    readOnly->SessionPath = inTabDir;
    noPath->WorkspaceRoot = app;
  }
  auto s = app_->tabSessionMetaSnapshotForCurrentSession(withCtrl);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->metaPath, inCtrlDir);  // validated in the controller's own folder
  EXPECT_EQ(s->scope, "project");
  s = app_->tabSessionMetaSnapshotForCurrentSession(plain);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->metaPath, inTabDir);
  EXPECT_EQ(s->topicID, "topic_1");

  EXPECT_FALSE(app_->tabSessionMetaSnapshotForCurrentSession(readOnly));
  EXPECT_FALSE(app_->tabSessionMetaSnapshotForCurrentSession(noPath));
  EXPECT_FALSE(app_->tabSessionMetaSnapshotForCurrentSession(nullptr));
  // Carries the ID of a registered tab but is a different object. The ID alone must not be enough,
  // or a replaced tab could overwrite the metadata of the one now in its place.
  auto replaced = std::make_shared<WorkspaceTab>("tab_p");
  replaced->SessionPath = inTabDir;
  EXPECT_FALSE(app_->tabSessionMetaSnapshotForCurrentSession(replaced));

  // Closing a read-only tab pins nothing.
  EXPECT_FALSE(app_->saveTabSessionMetaForCurrentSession(readOnly));
  // The call above reports success for a skipped tab, so only the absence of the file shows that
  // nothing was written.
  EXPECT_TRUE(MetaJson(inTabDir).is_null());
  // The same session is now pinned through a tab that may write, which shows that the null above
  // came from the read-only flag and not from the path.
  EXPECT_FALSE(app_->saveTabSessionMetaForCurrentSession(plain));
  EXPECT_EQ(MetaJson(inTabDir).value("topic_id", ""), "topic_1");
}

TEST_F(TabProfileTest, ABlankTabsEmptySessionIsNotPinned) {
  const std::string dir = desktopSessionDir(work_);
  const std::string empty = File(dir, "blank.jsonl");
  // Checks the premise first: were a zero-byte file to count as content, the tab would be pinned
  // and the failure below would point at the wrong rule.
  ASSERT_TRUE(App::sessionPathHasNoContent(dir, empty));
  // Without a controller there is no active work, and no topic is set here, so the stored path's
  // lack of content decides the outcome.
  auto tab = addTab("tab_b", {.controller = false}).tab;
  {
    std::unique_lock lock(app_->mu);
    tab->WorkspaceRoot = work_;
    tab->SessionPath = empty;
  }
  // Skipping a blank session is silent: no error is returned, and the next line confirms that no
  // metadata file appeared.
  EXPECT_FALSE(app_->saveTabSessionMetaForCurrentSession(tab));
  EXPECT_TRUE(MetaJson(empty).is_null());
}

// ---- the pinned session of a build ----

TEST_F(TabProfileTest, LoadingThePinnedSession) {
  const std::string dir = desktopSessionDir(work_);
  fs::create_directories(dir);
  auto withMessage = [](const std::string& path) {
    auto s = std::make_shared<session::Session>();
    s->Add(provider::Message{.Role = "user", .Content = "hello"});
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value, which does not
    // compile in a lambda that returns the session.
    EXPECT_FALSE(session::Save(*s, path));
    return s;
  };
  const std::string full = dir + "/full.jsonl";
  withMessage(full);
  const std::string moved = dir + "/moved.jsonl";
  withMessage(moved);
  const std::string pending = File(dir, "pending.jsonl", "x");
  // The file itself exists in the right folder, so only this mark can explain why its case below
  // yields no path.
  ASSERT_FALSE(session::MarkCleanupPending(pending, "delete"));

  struct Case {
    std::string name;
    std::string pinned;
    bool fallback;
    std::string wantPath;  // "" = not found
    bool wantSession;
  };
  // The two "gone/moved.jsonl" rows differ only in the fallback flag: the file now lies in dir
  // under the same name, and only the fallback looks there. The last row is refused even though
  // dir holds a "full.jsonl", because an absolute pin is not retried by name without the fallback.
  // The "new.jsonl" row gives a path but no session.
  const Case cases[] = {
      {"a session with messages", full, false, full, true},
      {"relative, two elements: retried by its last element", "../full.jsonl", false, full, true},
      {"a missing file starts a new session there", "new.jsonl", false, dir + "/new.jsonl", false},
      {"an absolute pin that moved in, without the fallback", work_ + "/gone/moved.jsonl", false,
       "", false},
      {"an absolute pin that moved in, with the fallback", work_ + "/gone/moved.jsonl", true, moved,
       true},
      {"pending cleanup", pending, false, "", false},
      {"outside the folder", work_ + "/full.jsonl", false, "", false},
  };
  for (const auto& c : cases) {
    pinnedTabSession got =
        loadPinnedTabSessionWithPreloadAndMigrationFallback(dir, c.pinned, {}, c.fallback);
    EXPECT_EQ(got.path, c.wantPath) << c.name;
    EXPECT_EQ(got.session != nullptr, c.wantSession) << c.name;
  }

  // A matching preloaded session is used as it is; an empty one gives the path alone.
  auto preloaded = std::make_shared<session::Session>();
  preloaded->Add(provider::Message{.Role = "user", .Content = "preloaded"});
  pinnedTabSession got = loadPinnedTabSessionWithPreload(dir, full, {full, preloaded});
  // Comparing pointers shows that the file was not read again: it holds "hello", whereas this
  // session holds "preloaded".
  EXPECT_EQ(got.session, preloaded);
  // The file on disk does have a message, yet the matching empty preload decides, so the result is
  // the path alone.
  got = loadPinnedTabSessionWithPreload(dir, full, {full, std::make_shared<session::Session>()});
  EXPECT_EQ(got.path, full);
  EXPECT_EQ(got.session, nullptr);
}

// ---- the remembered path and the known folders ----

TEST_F(TabProfileTest, PersistingAPathBindsPinsAndRemembers) {
  const std::string listed = work_ + "/listed";
  ASSERT_FALSE(addProject(listed, ""));
  const std::string path = File(desktopSessionDir(listed), "s.jsonl");
  auto tab = addTab("tab_g", {.controller = false}).tab;
  {
    std::unique_lock lock(app_->mu);
    // The tab starts out global, so finding the project's scope and root on it afterwards shows
    // that it was rebound to the workspace owning the session folder.
    tab->Scope = "global";
    tab->WorkspaceRoot = globalTabWorkspaceRoot();
    tab->mode = "plan";
  }
  // The surrounding spaces must not end up in the tab, the metadata path or the tab list.
  app_->persistTabSessionPath(tab, " " + path + " ");
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(tab->Scope, "project");
    EXPECT_EQ(tab->WorkspaceRoot, listed);
    EXPECT_EQ(tab->SessionPath, path);
  }
  base::Json meta = MetaJson(path);
  EXPECT_EQ(meta.value("scope", ""), "project");
  EXPECT_EQ(meta.value("workspace_root", ""), listed);
  EXPECT_EQ(meta.value("mode", ""), "plan");
  // The tab is registered, so remembering its path also rewrites the saved tab list, where the
  // path must now appear.
  EXPECT_NE(Read(TabsFile()).find(path), std::string::npos);

  // A blank path changes nothing.
  app_->persistTabSessionPath(tab, "  ");
  // Locked only after the call, which takes mu exclusively itself once it gets a usable path.
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(tab->SessionPath, path);
}

TEST_F(TabProfileTest, KnownSessionFoldersAreListedOnceInOrder) {
  // "a/b" and "a-b" share one session folder; a project whose folder is missing is skipped.
  const std::string nested = work_ + "/a/b";
  const std::string dashed = work_ + "/a-b";
  const std::string missing = work_ + "/missing";
  // The duplicate check below means something only if both roots really map to one folder, so that
  // is established first.
  ASSERT_EQ(desktopSessionDir(nested), desktopSessionDir(dashed));
  // One call makes the folder exist for both projects. The folder of "missing" is not created, so
  // the existence filter should leave that project out.
  fs::create_directories(desktopSessionDir(nested));
  for (const auto& root : {nested, dashed, missing}) {
    ASSERT_FALSE(addProject(root, ""));
  }
  // The folder of this root is not created either, yet it is expected in the list, because tab
  // folders are not filtered by existence.
  const std::string tabRoot = work_ + "/tabbed";
  auto tab = addTab("tab_t", {.controller = false}).tab;
  auto sameAsProject = addTab("tab_u", {.controller = false}).tab;
  {
    std::unique_lock lock(app_->mu);
    tab->WorkspaceRoot = tabRoot;
    sameAsProject->WorkspaceRoot = dashed;
  }
  // The session folder comes first, then the global workspace, the projects and the tabs. The
  // second tab adds nothing new, so the result does not depend on which tab is visited first.
  const std::vector<std::string> want = {paths::SessionDir(),
                                         desktopSessionDir(globalWorkspaceRoot()),
                                         desktopSessionDir(nested), desktopSessionDir(tabRoot)};
  EXPECT_EQ(app_->knownSessionDirs(), want);

  // The folder of a path, or the refusal.
  const std::string inProject = desktopSessionDir(nested) + "/s.jsonl";
  auto found = app_->sessionDirForPath(inProject);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dir, desktopSessionDir(nested));
  EXPECT_EQ(found->path, inProject);
  // This path sits directly in the work folder, which is not itself a session folder, so every
  // candidate refuses it and the error repeats the path as given.
  auto refused = app_->sessionDirForPath(work_ + "/loose.jsonl");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "session path outside known session dirs: " + work_ + "/loose.jsonl");
}

}  // namespace
}  // namespace kestovan::desktop
