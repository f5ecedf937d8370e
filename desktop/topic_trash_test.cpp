#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_dirs.h"
#include "desktop/session_runtime.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/topic_files.h"
#include "desktop/topic_sessions_test.h"
#include "paths/locations.h"
#include "session/sidefiles.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

constexpr char kWorkRefusal[] =
    "wait for the session to finish, answer pending prompts, and stop background jobs before "
    "archiving this topic";

class TopicTrashTest : public testing::TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    app_->projectTreeChangedHook = [this] { ++events_; };
    root_ = work_ + "/proj";
    fs::create_directories(root_);
  }

  // The topic's title, source, creation time and automatic-title entries in root's scope.
  static void writeTopicFiles(const std::string& root, const std::string& id) {
    ASSERT_FALSE(setTopicTitleWithSource(root, id, "Title " + id, "auto"));
    ASSERT_FALSE(setTopicCreatedAt(root, id, 1'700'000'000'000));
    ASSERT_FALSE(recordTopicAutoTitleMeta(
        root, id, {.title = "Title " + id, .stage = 1, .userTurns = 2, .basisHash = "h"}));
  }
  // Which of the four topic files of root's scope hold the topic, as "titles sources created
  // meta" (the names of those that do).
  static std::string topicEntries(const std::string& root, const std::string& id) {
    std::string out;
    auto mark = [&](bool has, const char* name) {
      if (!has) return;
      if (!out.empty()) out += " ";
      out += name;
    };
    mark(loadTopicTitles(root).contains(id), "titles");
    mark(loadTopicTitleSources(root).contains(id), "sources");
    mark(loadTopicCreatedAts(root).contains(id), "created");
    mark(loadTopicAutoTitleMeta(root).contains(id), "meta");
    return out;
  }
  // A tab of root_'s project holding the session path, filed under the topic.
  opened topicTab(const std::string& id, const std::string& topic, const std::string& path) {
    opened t = addTab(id);
    std::unique_lock lock(app_->mu);
    t.tab->WorkspaceRoot = root_;
    t.tab->TopicID = topic;
    t.tab->SessionPath = path;
    return t;
  }
  // The same runtime kept in detachedSessions only.
  opened detachedTopicRuntime(const std::string& id, const std::string& topic,
                              const std::string& path) {
    opened t = topicTab(id, topic, path);
    std::unique_lock lock(app_->mu);
    app_->tabs.erase(id);
    std::erase(app_->tabOrder, id);
    if (app_->activeTabID == id) app_->activeTabID.clear();
    app_->detachedSessions[id] = t.tab;
    return t;
  }
  std::vector<std::string> tabIDs() {
    std::shared_lock lock(app_->mu);
    return app_->tabOrder;
  }
  std::string projectDir() const { return paths::ProjectSessionDir(root_); }

  int events_ = 0;
  std::string root_;
};

// ---- DeleteTopic ----

TEST_F(TopicTrashTest, DeleteTopicForgetsOnlyTheTopicAndLeavesTabsAndSessions) {
  ASSERT_FALSE(updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    f.Projects.push_back(
        {.Root = root_, .Topics = {"t_gone", "t_kept"}, .PinnedTopics = {"t_gone"}});
    f.GlobalTopics = {"t_other"};
    f.GlobalPinnedTopics = {"t_gone"};
    f.DeletedTopics = {"t_old"};
    return true;
  }));
  writeTopicFiles(root_, "t_gone");
  writeTopicFiles(root_, "t_kept");
  const std::string session = projectDir() + "/s.jsonl";
  testing::writeTopicSession(
      session, {.topic = "t_gone", .scope = "project", .root = root_, .roles = {"user"}});
  topicTab("tab_a", "t_gone", session);

  ASSERT_FALSE(app_->DeleteTopic("t_gone"));

  EXPECT_EQ(topicEntries(root_, "t_gone"), "");
  EXPECT_EQ(topicEntries(root_, "t_kept"), "titles sources created meta");
  const desktopProjectFile f = loadProjectsFile();
  ASSERT_EQ(f.Projects.size(), 1u);
  EXPECT_EQ(f.Projects[0].Topics, std::vector<std::string>{"t_kept"});
  EXPECT_TRUE(f.Projects[0].PinnedTopics.empty());
  EXPECT_EQ(f.GlobalTopics, std::vector<std::string>{"t_other"});
  EXPECT_TRUE(f.GlobalPinnedTopics.empty());
  EXPECT_EQ(f.DeletedTopics, (std::vector<std::string>{"t_gone", "t_old"}));
  EXPECT_EQ(tabIDs(), std::vector<std::string>{"tab_a"});
  EXPECT_TRUE(fs::exists(session));
  EXPECT_EQ(events_, 1);
}

TEST_F(TopicTrashTest, DeleteTopicKnownOnlyFromATitleFileLosesAllFourEntries) {
  writeTopicFiles("", "t_titled");
  writeTopicFiles("", "t_next");

  ASSERT_FALSE(app_->DeleteTopic("t_titled"));

  EXPECT_EQ(topicEntries("", "t_titled"), "");
  EXPECT_EQ(topicEntries("", "t_next"), "titles sources created meta");
  EXPECT_EQ(loadProjectsFile().DeletedTopics, std::vector<std::string>{"t_titled"});
  EXPECT_EQ(events_, 1);
}

TEST_F(TopicTrashTest, DeleteTopicStopsAtAnUnreadableTitleFileOfAScopeThatListsIt) {
  const std::string unlisted = work_ + "/unlisted";
  const std::string done = work_ + "/done";
  const std::string broken = work_ + "/broken";
  ASSERT_FALSE(updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    f.Projects = {
        {.Root = unlisted}, {.Root = done, .Topics = {"t"}}, {.Root = broken, .Topics = {"t"}}};
    return true;
  }));
  writeTopicFiles(done, "t");
  // A folder in place of the title file cannot be read (a missing or damaged one reads empty).
  fs::create_directories(topicTitlesPath(unlisted));
  fs::create_directories(topicTitlesPath(broken));

  EXPECT_TRUE(app_->DeleteTopic("t"));

  // The scope before the failure keeps its change; the projects file keeps the topic.
  EXPECT_EQ(topicEntries(done, "t"), "");
  const desktopProjectFile f = loadProjectsFile();
  ASSERT_EQ(f.Projects.size(), 3u);
  EXPECT_EQ(f.Projects[2].Topics, std::vector<std::string>{"t"});
  EXPECT_TRUE(f.DeletedTopics.empty());
  EXPECT_EQ(events_, 0);

  // Unlisted, the unreadable title file is no obstacle.
  fs::remove(topicTitlesPath(broken));
  ASSERT_FALSE(app_->DeleteTopic("t"));
  EXPECT_EQ(loadProjectsFile().DeletedTopics, std::vector<std::string>{"t"});
}

// ---- what a topic trash takes ----

TEST_F(TopicTrashTest, TargetsAreTheTopicsSessionsInEveryKnownFolderAndItsTabsOnce) {
  ASSERT_FALSE(prependTopicInProjectsFile(root_, "t"));
  const std::string user = paths::SessionDir();
  const std::string proj = projectDir();
  testing::writeTopicSession(user + "/d.jsonl", {.topic = "t", .roles = {"user"}});
  testing::writeTopicSession(proj + "/a.jsonl",
                             {.topic = "t", .scope = "project", .root = root_, .roles = {"user"}});
  testing::writeTopicSession(proj + "/b.jsonl",
                             {.topic = "t", .scope = "project", .root = root_, .roles = {"user"}});
  testing::writeTopicSession(
      proj + "/c.jsonl",
      {.topic = "t_other", .scope = "project", .root = root_, .roles = {"user"}});
  ASSERT_FALSE(session::MarkCleanupPending(proj + "/b.jsonl", "delete"));
  // A tab showing an indexed session, a detached runtime with one not indexed yet, and a tab of
  // another topic.
  topicTab("tab_a", "t", proj + "/a.jsonl");
  detachedTopicRuntime("detached_0123456789abcdef", "t", proj + "/e.jsonl");
  topicTab("tab_c", "t_other", proj + "/c.jsonl");

  auto targets = app_->topicTrashTargets(" t ");
  ASSERT_TRUE(targets) << targets.error().Message();
  const std::vector<App::topicTrashTarget> want = {
      {.dir = user, .sessionPath = user + "/d.jsonl", .key = "d.jsonl"},
      {.dir = proj, .sessionPath = proj + "/a.jsonl", .key = "a.jsonl"},
      {.dir = proj, .sessionPath = proj + "/e.jsonl", .key = "e.jsonl"},
  };
  EXPECT_EQ(*targets, want);
}

// ---- TrashTopic refusals ----

TEST_F(TopicTrashTest, TrashTopicIsRefusedWhileARuntimeOfTheTopicHasWork) {
  struct workCase {
    std::string name;
    bool detached = false;
    std::function<void(testing::FakeSession&)> busy;
  };
  const std::vector<workCase> cases = {
      {"running a turn", false, [](auto& s) { s.SetBusy(true); }},
      {"waiting for an approval", false, [](auto& s) { s.SetPendingPrompt(true); }},
      {"running a background job", false, [](auto& s) { s.SetBackgroundJobs(1); }},
      {"detached with a background job", true, [](auto& s) { s.SetBackgroundJobs(1); }},
  };
  ASSERT_FALSE(prependTopicInProjectsFile(root_, "t"));
  writeTopicFiles(root_, "t");
  const std::string session = projectDir() + "/s.jsonl";
  testing::writeTopicSession(session,
                             {.topic = "t", .scope = "project", .root = root_, .roles = {"user"}});
  int n = 0;
  for (const workCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = (c.detached ? "detached_" : "tab_") + std::to_string(++n);
    opened t = c.detached ? detachedTopicRuntime(id, "t", session) : topicTab(id, "t", session);
    c.busy(*t.ctrl);

    base::Error err = app_->TrashTopic("t");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), kWorkRefusal);
    {
      std::shared_lock lock(app_->mu);
      EXPECT_TRUE(app_->tabs.contains(id) || app_->detachedSessions.contains(id));
    }
    EXPECT_TRUE(fs::exists(session));
    EXPECT_EQ(topicEntries(root_, "t"), "titles sources created meta");
    EXPECT_EQ(t.ctrl->closes, 0);
    EXPECT_EQ(events_, 0);

    std::unique_lock lock(app_->mu);
    app_->tabs.erase(id);
    app_->detachedSessions.erase(id);
    std::erase(app_->tabOrder, id);
    app_->activeTabID.clear();
  }
}

TEST_F(TopicTrashTest, TrashTopicWithoutSessionsOrTabsOnlyDeletesTheTopic) {
  ASSERT_FALSE(prependTopicInProjectsFile(root_, "t_empty"));
  writeTopicFiles(root_, "t_empty");
  // A job of another topic does not hold the trash up.
  opened other = topicTab("tab_other", "t_other", projectDir() + "/o.jsonl");
  other.ctrl->SetBackgroundJobs(1);

  EXPECT_TRUE(app_->TrashTopic("  "));
  EXPECT_EQ(app_->TrashTopic("  ").Message(), "topicID is required");

  ASSERT_FALSE(app_->TrashTopic("t_empty"));
  EXPECT_EQ(topicEntries(root_, "t_empty"), "");
  EXPECT_EQ(loadProjectsFile().DeletedTopics, std::vector<std::string>{"t_empty"});
  EXPECT_EQ(tabIDs(), std::vector<std::string>{"tab_other"});
  EXPECT_EQ(other.ctrl->closes, 0);
  // Once from the deletion, once at the end.
  EXPECT_EQ(events_, 2);
}

}  // namespace
}  // namespace kestovan::desktop
