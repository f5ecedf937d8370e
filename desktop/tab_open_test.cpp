/*
 * Exercises the openers against a real tab strip and real session files: creating a tab, reusing
 * one, opening in the background and failing. The tests compare the returned metadata with the
 * App's own state, read through Strip and Tab, and count controller builds to tell a reused tab
 * from a rebuilt one. For failures, the strip is copied beforehand and must be equal afterwards.
 * Strip and Tab lock mu themselves, so they are called only outside the blocks that hold it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/blank_tabs.h"
#include "desktop/session_dirs.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_identity.h"
#include "desktop/topic_sessions_test.h"
#include "session/meta.h"

namespace kestovan::desktop {
namespace {

class OpenTest : public testing::OpeningTest {
 protected:
  // The visible state of the tabs in one comparable value: order, active ID and number of tabs in
  // the map. The count is kept apart from the order so that a tab entered in only one of them
  // shows up.
  struct strip {
    std::vector<std::string> order;
    std::string active;
    size_t tabs = 0;
    bool operator==(const strip&) const = default;
  };
  strip Strip() {
    std::shared_lock lock(app_->mu);
    return {app_->tabOrder, app_->activeTabID, app_->tabs.size()};
  }
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id) {
    std::shared_lock lock(app_->mu);
    // Throws when the ID is unknown, which fails the test instead of handing back a null tab.
    return app_->tabs.at(id);
  }
};

TEST_F(OpenTest, ATopicWithoutSessionGetsAPinnedEmptySessionFile) {
  struct openCase {
    std::string name;
    std::function<base::Result<TabMeta>()> open;
    std::string scope, tabRoot, metaRoot, title;
  };
  // The empty root addresses the global workspace. Its name comes back trimmed as "Home", together
  // with the colour, in the metadata of the global tab below.
  ASSERT_FALSE(renameProject("", "  Home "));
  ASSERT_FALSE(setProjectColor("", "teal"));
  ASSERT_FALSE(addProject(root_, ""));
  ASSERT_FALSE(setTopicTitleWithSource(root_, "topic_p", "Fix it", "manual"));
  // The two roots differ for the global case: the tab carries the real global folder, while the
  // session's metadata records an empty root. topic_g was given no title, so "Global" is expected
  // for it.
  const std::vector<openCase> cases = {
      {"global", [&] { return app_->openGlobalTab("topic_g"); }, "global", globalWorkspaceRoot(),
       "", "Global"},
      {"project", [&] { return app_->openProjectTab(root_, "topic_p"); }, "project", root_, root_,
       "Fix it"},
  };
  for (const openCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = c.open();
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_TRUE(opened->Active);
    EXPECT_EQ(opened->Scope, c.scope);
    EXPECT_EQ(opened->WorkspaceRoot, c.tabRoot);
    EXPECT_EQ(opened->TopicTitle, c.title);
    if (c.scope == "global") {
      EXPECT_EQ(opened->WorkspaceName, "Home");
      EXPECT_EQ(opened->ProjectColor, "teal");
    } else {
      EXPECT_EQ(opened->WorkspaceName, "proj");
      EXPECT_EQ(opened->ProjectColor, "");
    }
    const std::string path = opened->SessionPath;
    EXPECT_EQ(std::filesystem::path(path).parent_path(), desktopSessionDir(c.tabRoot));
    EXPECT_TRUE(path.ends_with("-session.jsonl")) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file exists but holds nothing yet, and only its owner may read or write it.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto meta = session::LoadBranchMeta(path);
    // Two checks in one: the load succeeded, and there was metadata to load.
    ASSERT_TRUE(meta && *meta);
    EXPECT_EQ((*meta)->Scope, c.scope);
    EXPECT_EQ((*meta)->WorkspaceRoot, c.metaRoot);
    EXPECT_EQ((*meta)->TopicTitle, c.title);

    strip s = Strip();
    EXPECT_EQ(s.active, opened->ID);
    EXPECT_EQ(s.order.back(), opened->ID);
    EXPECT_EQ(Tab(opened->ID)->SessionPath, path);
  }
}

TEST_F(OpenTest, AnOpenTabOfTheSessionOrTopicIsReused) {
  auto other = addTab("tab_other");
  auto shown = addTab("tab_shown");
  const std::string session = desktopSessionDir(root_) + "/s1.jsonl";
  testing::writeTopicSession(session, {.topic = "topic_a", .scope = "project", .root = root_});
  {
    // Files the tab under topic_a with s1 open and makes the other tab active, so a reuse has to
    // move the active ID to be noticed.
    std::unique_lock lock(app_->mu);
    shown.tab->WorkspaceRoot = root_;
    shown.tab->TopicID = "topic_a";
    shown.tab->SessionPath = canonicalTabSessionPath(session);
    app_->activeTabID = "tab_other";
  }
  // Baseline for the builds: reuse must leave the count alone, and switching sessions must add
  // exactly one.
  const size_t builds = Built().size();

  // By session, even when asked for under another topic.
  auto bySession = app_->openTopicTabWithActivation("project", root_, "topic_else", session, true);
  ASSERT_TRUE(bySession) << bySession.error().Message();
  EXPECT_EQ(bySession->ID, "tab_shown");
  EXPECT_TRUE(bySession->Active);

  // By topic: the root is compared as a project root.
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = "tab_other";
  }
  // The trailing slash is a different spelling of the same root. The topic's session is s1, so the
  // existing tab is found and no new one appears.
  auto byTopic = app_->openProjectTab(root_ + "/", "topic_a");
  ASSERT_TRUE(byTopic) << byTopic.error().Message();
  EXPECT_EQ(byTopic->ID, "tab_shown");
  EXPECT_EQ(Strip().active, "tab_shown");

  EXPECT_EQ(Built().size(), builds);  // no build started

  // Another session of the topic: the topic's tab is switched to it.
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = "tab_other";
  }
  const std::string second = desktopSessionDir(root_) + "/s2.jsonl";
  testing::writeTopicSession(second, {.topic = "topic_a", .scope = "project", .root = root_});
  // No tab shows s2, so the search by session misses and the one by topic finds tab_shown. Its
  // session differs, so the tab is rebound: one new controller is built and the old one is closed
  // once.
  auto rebind = app_->openTopicTabWithActivation("project", root_, "topic_a", second, true);
  ASSERT_TRUE(rebind) << rebind.error().Message();
  EXPECT_EQ(rebind->ID, "tab_shown");
  EXPECT_EQ(rebind->SessionPath, canonicalTabSessionPath(second));
  EXPECT_EQ(Strip().active, "tab_shown");
  EXPECT_EQ(Tab("tab_shown")->SessionPath, canonicalTabSessionPath(second));
  ASSERT_EQ(Built().size(), builds + 1);
  EXPECT_EQ(Tab("tab_shown")->Ctrl, Built().back());
  EXPECT_EQ(shown.ctrl->closes, 1);

  // Three opens later there are still just the two tabs from the start.
  EXPECT_EQ(Strip().tabs, 2u);
  (void)other;
}

TEST_F(OpenTest, InactiveOpenersLeaveTheActiveTab) {
  addTab("tab_first");
  auto made = app_->openGlobalTabInactive("topic_g");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_FALSE(made->Active);
  EXPECT_EQ(made->GitBranch, "");
  EXPECT_EQ(Strip().active, "tab_first");

  // The first call's tab is found again by its topic, and reusing it must not activate it either.
  auto again = app_->openGlobalTabInactive("topic_g");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, made->ID);
  EXPECT_FALSE(again->Active);
  auto project = app_->openProjectTabInactive(root_, "topic_p");
  ASSERT_TRUE(project);
  EXPECT_FALSE(project->Active);
  EXPECT_EQ(Strip().active, "tab_first");
  // tab_first, the global tab and the project tab; the repeated open added none.
  EXPECT_EQ(Strip().tabs, 3u);
}

TEST_F(OpenTest, FailuresLeaveTheTabStripAsItWas) {
  addTab("tab_first");
  const strip before = Strip();
  // Every name the generator gives is taken.
  const std::string taken = desktopSessionDir(globalWorkspaceRoot()) + "/taken.jsonl";
  testing::writeTopicSession(taken, {.topic = "x"});
  // The generator keeps returning a file that already exists, so creating the empty session runs
  // out of retries. That happens before the new tab is put in the map, which is why the strip must
  // be equal afterwards.
  swapEmptySessionPathGenerator([&](std::string_view, std::string_view) { return taken; });

  auto failed = app_->openGlobalTab("topic_new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "create empty session file: exhausted filename retries");
  EXPECT_EQ(Strip(), before);

  // Blank roots are refused before anything else, so in the last call the session path is not even
  // checked.
  for (auto r : {app_->openProjectTab("  ", "t"), app_->openProjectTabInactive("", "t"),
                 app_->openTopicSession("project", " ", "t", taken)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "workspaceRoot is required");
  }
  EXPECT_EQ(Strip(), before);
}

// Needs the known session folders of session binding.
TEST_F(OpenTest, ActivateTopicOutsideTheKnownSessionFoldersClosesNothing) {
  addTab("tab_first");
  addTab("tab_second");
  const strip before = Strip();
  const std::string stray = work_ + "/elsewhere/s.jsonl";
  testing::writeTopicSession(stray, {.topic = "topic_a"});
  // The path check fails inside openTopicSession, and ActivateTopic returns before it closes the
  // other tabs. Both tabs, their order and the active one must therefore survive.
  auto r = app_->ActivateTopic("global", "", "topic_a", stray);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "session path outside known session dirs: " + stray);
  EXPECT_EQ(Strip(), before);
}

}  // namespace
}  // namespace kestovan::desktop
