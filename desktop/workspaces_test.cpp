/*
 * Runs the App's workspace removal, switching, picking and listing against real files in the
 * fixture's folders and fake session controllers. The fixture saves two projects; tests then tie
 * tabs or detached runtimes to a root, call the App and compare its tab state, the files on disk
 * and the fakes' counters. The removal tests together fix an order of steps: refuse busy work,
 * save the sessions with the lock released, check again, close, and update the projects file last.
 * Tests touch the App's maps under app_->mu and let go of it before they call an App operation.
 */
#include "desktop/workspaces.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_identity.h"
#include "desktop/tabs_file.h"
#include "desktop/test_files_test.h"
#include "desktop/workspace.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeSession;

// Two projects, alpha and beta. The removals close controllers and start builds on the App's
// threads while the test reads the tabs.
class WorkspacesTest : public testing::TabAppTest {
 protected:
  // The folders exist before they are added as projects. The hook is set last, so treeEvents_
  // counts nothing from the setup itself. A base::Error is true when it holds a failure, so
  // ASSERT_FALSE here and below means success.
  void SetUp() override {
    TabAppTest::SetUp();
    a_ = work_ + "/alpha";
    b_ = work_ + "/beta";
    fs::create_directories(a_);
    fs::create_directories(b_);
    ASSERT_FALSE(addProject(a_, ""));
    ASSERT_FALSE(addProject(b_, ""));
    app_->projectTreeChangedHook = [this] { treeEvents_++; };
  }

  // A registered project tab of root with a ready fake controller.
  opened ProjectTab(const std::string& id, const std::string& root) {
    // addTab returns before the lock is taken; only the write of the root needs it, because the
    // App's threads may look at the tab.
    opened o = addTab(id);
    std::unique_lock lock(app_->mu);
    o.tab->WorkspaceRoot = root;
    return o;
  }
  // A detached runtime of root with a fake controller.
  std::shared_ptr<FakeSession> DetachedRuntime(const std::string& id, const std::string& root) {
    // The tab is filled in before it is put in the map under the lock, so no other thread sees it
    // half built. It joins neither tabs nor tabOrder. The returned pointer shares ownership with
    // Ctrl, so the counters stay readable after the App drops the tab.
    auto tab = std::make_shared<WorkspaceTab>(id);
    auto s = std::make_shared<FakeSession>();
    tab->Scope = "project";
    tab->WorkspaceRoot = root;
    tab->Ctrl = s;
    std::unique_lock lock(app_->mu);
    app_->detachedSessions[id] = tab;
    return s;
  }
  // Takes the lock on behalf of saveTabsLocked, which leaves that to its caller.
  void SaveTabs() {
    std::unique_lock lock(app_->mu);
    app_->saveTabsLocked();
  }
  // Reads the file afresh on each call and keeps its order, so a comparison checks both what was
  // written and where it stands.
  std::vector<std::string> ProjectRoots() {
    std::vector<std::string> roots;
    for (const auto& p : loadProjectsFile().Projects) roots.push_back(p.Root);
    return roots;
  }
  std::string ProjectsFile() const { return home_ + "/desktop-projects.json"; }

  std::string a_, b_;
  // Atomic so that a hook call on one of the App's threads cannot race with the test's read.
  std::atomic<int> treeEvents_{0};
};

// ---- removal refusals ----

TEST_F(WorkspacesTest, ARemovalRefusedForWorkChangesNoFile) {
  // busy puts the fake into one state that counts as work; detached says whether that fake sits
  // behind a detached runtime or behind tab_a.
  struct refusal {
    const char* name;
    std::function<void(FakeSession&)> busy;
    bool detached;
  };
  const std::vector<refusal> cases = {
      {"running", [](FakeSession& s) { s.SetBusy(true); }, false},
      {"pending prompt", [](FakeSession& s) { s.SetPendingPrompt(true); }, false},
      {"background job", [](FakeSession& s) { s.SetBackgroundJobs(1); }, false},
      {"detached runtime", [](FakeSession& s) { s.SetBackgroundJobs(2); }, true},
  };
  // Both tabs serve all the cases, since a refused removal must leave them in place.
  ProjectTab("tab_a", a_);
  ProjectTab("tab_b", b_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeSession> busy;
    if (c.detached) {
      busy = DetachedRuntime("detached_a", a_);
    } else {
      std::shared_lock lock(app_->mu);
      busy = std::static_pointer_cast<FakeSession>(app_->tabs.at("tab_a")->Ctrl);
    }
    c.busy(*busy);
    // Writes the tab list with this case's state already set, so any later difference in the file
    // comes from the removal.
    SaveTabs();
    const std::string tabsBefore = testfiles::read(TabsFile());
    const std::string projectsBefore = testfiles::read(ProjectsFile());
    ASSERT_FALSE(tabsBefore.empty());

    // The trailing slash is deliberate: the tabs hold the root without it, so the removal has to
    // normalise the path before comparing. Otherwise it would find no busy session under it and
    // would not refuse.
    base::Error err = app_->RemoveWorkspace(a_ + "/");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "workspace has running sessions; stop them before removing");
    EXPECT_EQ(testfiles::read(TabsFile()), tabsBefore);
    EXPECT_EQ(testfiles::read(ProjectsFile()), projectsBefore);
    EXPECT_EQ(tabIDs(), (std::vector<std::string>{"tab_a", "tab_b"}));
    EXPECT_EQ(busy->snapshots.load(), 0) << "refused before any save";

    // Clears all three kinds of work, whichever the case set, and drops the detached runtime. The
    // next case then starts idle, and the removal after the loop can succeed.
    busy->SetBusy(false);
    busy->SetPendingPrompt(false);
    busy->SetBackgroundJobs(0);
    std::unique_lock lock(app_->mu);
    app_->detachedSessions.clear();
  }
  // A busy tab of another workspace does not hold this one back.
  {
    std::shared_lock lock(app_->mu);
    std::static_pointer_cast<FakeSession>(app_->tabs.at("tab_b")->Ctrl)->SetBusy(true);
  }
  EXPECT_FALSE(app_->RemoveWorkspace(a_));
  EXPECT_EQ(tabIDs(), (std::vector<std::string>{"tab_b"}));
}

// An empty path is refused by itself. A failed session save stops the removal before a tab closes
// or a file changes, so the unsaved session stays open.
TEST_F(WorkspacesTest, RemovalNeedsAPathAndASavedSession) {
  EXPECT_EQ(app_->RemoveWorkspace("").Message(), "workspace path is required");

  auto a = ProjectTab("tab_a", a_);
  ProjectTab("tab_b", b_);
  a.ctrl->FailSavesWith(base::NewError("disk full"));
  SaveTabs();
  const std::string tabsBefore = testfiles::read(TabsFile());
  const std::string projectsBefore = testfiles::read(ProjectsFile());
  // The controller's own error is kept behind a prefix that names the step: "disk full" ends the
  // longer message.
  EXPECT_EQ(app_->RemoveWorkspace(a_).Message(),
            "save current session before removing workspace: disk full");
  EXPECT_EQ(testfiles::read(TabsFile()), tabsBefore);
  EXPECT_EQ(testfiles::read(ProjectsFile()), projectsBefore);
  EXPECT_EQ(tabIDs(), (std::vector<std::string>{"tab_a", "tab_b"}));
  EXPECT_FALSE(a.ctrl->closes.load() > 0);
}

TEST_F(WorkspacesTest, AChangeDuringTheSavesRefusesTheRemovalAndKeepsEverything) {
  // during runs inside the fake's save, want is the refusal expected afterwards, and ids are the
  // tabs that must still be there.
  struct change {
    const char* name;
    std::function<void(FakeSession&)> during;
    std::string want;
    std::vector<std::string> ids;
  };
  // Both changes come after the first check has passed, so only a second check after the saves can
  // catch them. One adds a tab that was not collected, the other makes a collected one busy.
  const std::vector<change> cases = {
      {"a tab of the workspace opens",
       [this](FakeSession&) {
         auto late = std::make_shared<WorkspaceTab>("tab_late");
         late->Scope = "project";
         late->WorkspaceRoot = a_;
         // The callback takes mu itself, so this case would deadlock if the removal held the lock
         // while saving.
         std::unique_lock lock(app_->mu);
         app_->tabs["tab_late"] = late;
         app_->tabOrder.push_back("tab_late");
       },
       "workspace tabs changed while removing; retry",
       {"tab_a", "tab_b", "tab_late"}},
      {"work is admitted", [](FakeSession& s) { s.SetBusy(true); },
       "workspace has running sessions; stop them before removing", {"tab_a", "tab_b"}},
  };
  for (const change& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ProjectTab("tab_a", a_);
    ProjectTab("tab_b", b_);
    SaveTabs();
    const std::string tabsBefore = testfiles::read(TabsFile());
    const std::string projectsBefore = testfiles::read(ProjectsFile());
    // While the removal saves the collected tab (mu released), the change happens.
    a.ctrl->OnSnapshot([&c, s = a.ctrl.get()] { c.during(*s); });

    EXPECT_EQ(app_->RemoveWorkspace(a_).Message(), c.want);
    // One save and, below, no close place the refusal between the two steps. A session that is
    // busy from the start is refused with no save at all.
    EXPECT_EQ(a.ctrl->snapshots.load(), 1);
    EXPECT_EQ(testfiles::read(TabsFile()), tabsBefore);
    EXPECT_EQ(testfiles::read(ProjectsFile()), projectsBefore);
    EXPECT_EQ(tabIDs(), c.ids);
    EXPECT_EQ(a.ctrl->closes.load(), 0);

    // Without this, a later save of the session would make the change again.
    a.ctrl->OnSnapshot(nullptr);
    a.ctrl->SetBusy(false);
    // The next case registers tab_a and tab_b anew, and a leftover tab_late would spoil its
    // expected IDs. The map, the order and the active ID are emptied together so that none names a
    // tab that is gone.
    std::unique_lock lock(app_->mu);
    app_->tabs.clear();
    app_->tabOrder.clear();
    app_->activeTabID.clear();
  }
}

// ---- removal ----

TEST_F(WorkspacesTest, RemovingTheOnlyTabsWorkspaceLeavesOneBuiltGlobalTab) {
  auto a = ProjectTab("tab_a", a_);
  const std::string detachedTab = "detached_0000000000000001";
  auto detached = DetachedRuntime(detachedTab, a_);
  // The last workspace is the project that stays, so removing the other one must not move it.
  saveWorkspace(b_);

  ASSERT_FALSE(app_->RemoveWorkspace(a_));
  EXPECT_TRUE(a.ctrl->closes.load() > 0);
  EXPECT_TRUE(detached->closes.load() > 0);
  EXPECT_EQ(a.ctrl->snapshots.load(), 1);
  {
    // The tab has left the App's map by now; the test still reaches it through its own pointer.
    std::shared_lock lock(app_->mu);
    EXPECT_TRUE(a.tab->removed);
  }
  // With no tab left the App adds a global one, which must be both the active tab and the only
  // entry in the order.
  const std::vector<std::string> ids = tabIDs();
  ASSERT_EQ(ids.size(), 1u);
  std::shared_ptr<WorkspaceTab> global;
  {
    std::shared_lock lock(app_->mu);
    EXPECT_TRUE(app_->detachedSessions.empty());
    EXPECT_EQ(app_->activeTabID, ids[0]);
    EXPECT_EQ(app_->tabOrder, ids);
    global = app_->tabs.at(ids[0]);
    EXPECT_EQ(global->Scope, "global");
    EXPECT_EQ(global->TopicTitle, "Global");
    EXPECT_EQ(global->WorkspaceRoot, globalTabWorkspaceRoot());
    EXPECT_TRUE(global->sink);
  }
  // The new tab's controller is built on another thread, so the test polls. Each try takes the
  // lock and releases it again, which lets the builder store Ctrl in between.
  EXPECT_TRUE(testing::eventually([&] {
    std::shared_lock lock(app_->mu);
    return global->Ctrl != nullptr;
  }));
  // The saved tab list holds only the global tab; the project is gone, the other stays the last
  // workspace, and the folder is untouched.
  auto saved = loadTabsFile();
  ASSERT_EQ(saved.Tabs.size(), 1u);
  EXPECT_EQ(saved.Tabs[0].Scope, "global");
  EXPECT_EQ(ProjectRoots(), (std::vector<std::string>{b_}));
  EXPECT_EQ(loadWorkspace(), b_);
  EXPECT_TRUE(fs::is_directory(a_));
  EXPECT_GE(treeEvents_.load(), 1);
}

// One tab is reachable under three keys: tab_a and two detached ones. The removal has to see that
// they share a runtime, as closing once per key would count 3 instead of 1.
TEST_F(WorkspacesTest, ARuntimeUnderATabAndADetachedKeyIsClosedOnce) {
  ProjectTab("tab_b", b_);
  auto a = ProjectTab("tab_a", a_);
  {
    std::unique_lock lock(app_->mu);
    app_->detachedSessions["detached_0000000000000001"] = a.tab;
    app_->detachedSessions["detached_0000000000000002"] = a.tab;
  }
  ASSERT_FALSE(app_->RemoveWorkspace(a_));
  EXPECT_EQ(a.ctrl->closes.load(), 1);
  EXPECT_EQ(tabIDs(), std::vector<std::string>{"tab_b"});
  std::shared_lock lock(app_->mu);
  EXPECT_TRUE(app_->detachedSessions.empty());
}

TEST_F(WorkspacesTest, TheActiveTabStaysOrTheFirstRemainingOneTakesOver) {
  ProjectTab("tab_1", b_);
  ProjectTab("tab_2", a_);
  ProjectTab("tab_3", b_);
  ProjectTab("tab_4", a_);
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = "tab_3";
  }
  // tab_2 and tab_4 go. The active tab_3 is not among them, so it stays active although tab_1 now
  // comes first.
  ASSERT_FALSE(app_->RemoveWorkspace(a_));
  EXPECT_EQ(tabIDs(), (std::vector<std::string>{"tab_1", "tab_3"}));
  EXPECT_EQ(activeID(), "tab_3");

  ProjectTab("tab_5", a_);
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = "tab_5";
    // A drifted order: the repaired one decides which tab comes first.
    app_->tabOrder = {"tab_3", "tab_5", "tab_3"};
  }
  // The first removal took this root out of the projects file, so it is added again.
  ASSERT_FALSE(addProject(a_, ""));
  ASSERT_FALSE(app_->RemoveWorkspace(a_));
  EXPECT_EQ(activeID(), "tab_3");
  std::shared_lock lock(app_->mu);
  // The order {tab_3, tab_5, tab_3} loses its repeated entry and the removed tab_5, and gains
  // tab_1, which was open but not listed. That gives {tab_3, tab_1}, so tab_3 takes over as
  // active.
  EXPECT_EQ(app_->tabOrder, (std::vector<std::string>{"tab_3", "tab_1"}));
}

// Removing the last workspace hands that place to the first project left, here beta. When beta
// goes too there is nothing to name, and the file itself is deleted instead of being left empty.
TEST_F(WorkspacesTest, TheLastWorkspaceMovesToTheFirstProjectOrIsCleared) {
  ProjectTab("tab_1", b_);
  saveWorkspace(a_);
  ASSERT_FALSE(app_->RemoveWorkspace(a_));
  EXPECT_EQ(loadWorkspace(), b_);
  ASSERT_FALSE(app_->RemoveWorkspace(b_));
  EXPECT_TRUE(ProjectRoots().empty());
  EXPECT_FALSE(fs::exists(state_ + "/desktop-workspace"));
}

TEST_F(WorkspacesTest, AFailedProjectsUpdateLeavesTheTabsClosedAndReportsIt) {
  auto a = ProjectTab("tab_a", a_);
  ProjectTab("tab_b", b_);
  saveWorkspace(a_);
  // A projects file that cannot be read for the update.
  const std::string saved = testfiles::read(ProjectsFile());
  // A directory in the file's place makes the read fail even for a user whom permission bits would
  // not stop.
  fs::remove(ProjectsFile());
  fs::create_directory(ProjectsFile());
  base::Error err = app_->RemoveWorkspace(a_);
  EXPECT_TRUE(err);
  // The tabs are closed before the projects file is updated, and a failure there does not bring
  // them back. The steps after it, moving the last workspace and reporting the tree change, are
  // not reached.
  EXPECT_EQ(tabIDs(), (std::vector<std::string>{"tab_b"}));
  EXPECT_GT(a.ctrl->closes.load(), 0);
  EXPECT_EQ(loadWorkspace(), a_) << "nothing after the failed update ran";
  EXPECT_EQ(treeEvents_.load(), 0);
  // Puts a readable projects file back before the fixture is torn down.
  fs::remove(ProjectsFile());
  testfiles::put(ProjectsFile(), saved);
}

// ---- switching ----

TEST_F(WorkspacesTest, SwitchingFilesATopicAndOpensItsTab) {
  // This folder is not a project yet; the first switch adds it to the projects file.
  const std::string fresh = work_ + "/gamma";
  fs::create_directories(fresh);
  auto first = app_->SwitchWorkspace(fresh);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, fresh);
  EXPECT_EQ(loadWorkspace(), fresh);
  auto second = app_->SwitchWorkspace(fresh);
  ASSERT_TRUE(second) << second.error().Message();
  const auto file = loadProjectsFile();
  const int at = projectIndexByRoot(file.Projects, fresh);
  ASSERT_GE(at, 0);
  // Each switch files a topic of its own, even for the same folder, so two switches leave two. The
  // newest stands at the front, and it is the one the active tab shows.
  EXPECT_EQ(file.Projects[at].Topics.size(), 2u);
  std::shared_lock lock(app_->mu);
  auto active = app_->activeTabLocked();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->WorkspaceRoot, fresh);
  EXPECT_EQ(active->TopicID, file.Projects[at].Topics.front());
}

TEST_F(WorkspacesTest, SwitchingRefusesWhatIsNoFolderAndTakesHomeForNothing) {
  const std::string file = work_ + "/notes.txt";
  std::ofstream(file) << "x";
  saveWorkspace(b_);
  // Both refusals come before anything is saved: the last workspace and the project list are
  // unchanged afterwards.
  auto r = app_->SwitchWorkspace(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), file + " is not a directory");
  r = app_->SwitchWorkspace(work_ + "/missing");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("missing"), std::string::npos);
  EXPECT_EQ(loadWorkspace(), b_);
  EXPECT_EQ(ProjectRoots(), (std::vector<std::string>{a_, b_}));

  // An empty path is no error here, unlike in a removal: it stands for the user's home folder.
  r = app_->SwitchWorkspace("");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, user_home_);
  EXPECT_EQ(loadWorkspace(), user_home_);
}

TEST_F(WorkspacesTest, PickingUsesTheChooserNearTheActiveRoot) {
  // No shell yet: nothing asked.
  auto r = app_->PickWorkspace();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(shell_->FolderDialogs().empty());

  app_->startup(shell_);
  // Waits until startup has restored its tabs, so that this work cannot mix with the tab added
  // next.
  ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::Background()));
  // Neither of the last two folders exists, so the chooser has to start two levels up, at alpha.
  ProjectTab("tab_a", a_ + "/gone/deeper");
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = "tab_a";
  }
  r = app_->PickWorkspace();
  ASSERT_TRUE(r);
  // A cancelled dialog gives an empty path without an error; only a dialog that fails gives an
  // error.
  EXPECT_EQ(*r, "") << "cancelled";
  shell_->SetFolderAnswer("", base::NewError("chooser broke"));
  r = app_->PickWorkspace();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "chooser broke");
  shell_->SetFolderAnswer(b_);
  r = app_->PickWorkspace();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, b_);
  const auto asked = shell_->FolderDialogs();
  // Cancelled, failed and answered make three dialogs; the call made before startup opened none.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, "Choose working folder");
  EXPECT_EQ(asked[0].defaultDirectory, a_) << "the nearest existing folder of the tab's root";
  app_->shutdown(shell_);
}

// ---- listing ----

TEST_F(WorkspacesTest, TheListMarksTheActiveTabsProjectOnly) {
  auto global = app_->createTabEntry("global", globalTabWorkspaceRoot(), "");
  RegisterTab(global, true);
  ProjectTab("tab_b", b_);
  std::vector<WorkspaceMeta> list = app_->ListWorkspaces();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Path, a_);
  EXPECT_EQ(list[0].Name, "alpha");
  EXPECT_FALSE(list[0].Current);
  // beta does have an open tab, but not the active one, so an open tab alone does not mark its
  // project.
  EXPECT_FALSE(list[1].Current) << "the global tab's root is no project";

  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = "tab_b";
  }
  list = app_->ListWorkspaces();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].Current);
  EXPECT_TRUE(list[1].Current);
  EXPECT_EQ(ToJson(list[1]).dump(), R"({"path":")" + b_ + R"(","name":"beta","current":true})");
}

TEST_F(WorkspacesTest, TheOldListJoinsTheProjectsOnceAndStaysOutAfterARemoval) {
  const std::string old = work_ + "/old";
  fs::create_directories(old);
  // The old list names alpha, already a project, and the old folder twice. Listing must add just
  // one new entry, after the two projects.
  std::ofstream(state_ + "/desktop-workspaces.json")
      << R"([")" << a_ << R"(", ")" << old << R"(", ")" << old << R"("])";
  auto list = app_->ListWorkspaces();
  EXPECT_EQ(ProjectRoots(), (std::vector<std::string>{a_, b_, old}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].Path, old);
  (void)app_->ListWorkspaces();
  EXPECT_EQ(ProjectRoots(), (std::vector<std::string>{a_, b_, old}));

  ASSERT_FALSE(app_->RemoveWorkspace(old));
  // The removal also takes both entries of the folder out of the old list. If one stayed, the next
  // listing would bring the project back.
  EXPECT_EQ(loadWorkspaces(), (std::vector<std::string>{a_}));
  (void)app_->ListWorkspaces();
  EXPECT_EQ(ProjectRoots(), (std::vector<std::string>{a_, b_}));
}

}  // namespace
}  // namespace kestovan::desktop
