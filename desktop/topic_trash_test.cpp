/*
 * Checks how the app deletes a topic and how it trashes a topic together with its sessions, by
 * running the real calls against temporary folders and then reading back the files, the tab lists
 * and the error texts. Each test first writes topic files and session transcripts and registers
 * tabs with fake controllers, then calls DeleteTopic, topicTrashTargets or TrashTopic. The fake
 * controllers count closes and snapshots and script the job teardown, which lets a test fail or
 * delay a trash at a chosen step. The refusal tests check that nothing has changed, while the
 * failure tests check exactly how far the work got.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/release.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_dirs.h"
#include "desktop/session_paths.h"
#include "desktop/session_runtime.h"
#include "desktop/session_trash.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/topic_files.h"
#include "desktop/topic_sessions_test.h"
#include "paths/locations.h"
#include "session/session_testing.h"
#include "session/sidefiles.h"
#include "testsupport/child.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// Runs in a separate process that takes a session's lease. The name must stay equal to the string
// given to SessionLockHolder further down, which starts the child by it.
KESTOVAN_TEST_CHILD(topic_trash_hold_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

// Compared with the whole error message, so a change of wording in the app has to be repeated
// here.
constexpr char kWorkRefusal[] =
    "wait for the session to finish, answer pending prompts, and stop background jobs before "
    "archiving this topic";

// Shared setup for the tests below: one project folder, a counter of tree events, and helpers that
// build a topic's files, tabs and sessions. The helpers write straight into the app's maps, so
// they take app_->mu themselves and must not be called with it held.
class TopicTrashTest : public testing::TabAppTest {
 protected:
  // The base setup has to run first, because app_ and work_ are used right after it. The hook
  // turns each project tree change into a count, so a test can tell one notification from two.
  void SetUp() override {
    TabAppTest::SetUp();
    app_->projectTreeChangedHook = [this] { ++events_; };
    root_ = work_ + "/proj";
    fs::create_directories(root_);
  }

  // The topic's title, source, creation time and automatic-title entries in root's scope.
  static void writeTopicFiles(const std::string& root, const std::string& id) {
    // An error converts to true, so ASSERT_FALSE means the write succeeded. A failed ASSERT only
    // returns from this helper, and the test itself goes on.
    ASSERT_FALSE(setTopicTitleWithSource(root, id, "Title " + id, "auto"));
    ASSERT_FALSE(setTopicCreatedAt(root, id, 1'700'000'000'000));
    ASSERT_FALSE(recordTopicAutoTitleMeta(
        root, id, {.title = "Title " + id, .stage = 1, .userTurns = 2, .basisHash = "h"}));
  }
  // Which of the four topic files of root's scope hold the topic, as "titles sources created
  // meta" (the names of those that do).
  static std::string topicEntries(const std::string& root, const std::string& id) {
    std::string out;
    // The order of the calls below fixes the order of the words. A topic with only a title and a
    // creation time gives "titles created", one with all four entries gives "titles sources
    // created meta", and an unknown one gives an empty string.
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
    // topicTab has released mu by the time it returns. The mutex is not recursive, so this lock
    // could not be taken while that one was still held.
    std::unique_lock lock(app_->mu);
    // The id leaves the tab map, the order and the active slot before the same tab object is filed
    // as detached, so the runtime is found in one place only. The shared pointer in t keeps it
    // alive in between.
    app_->tabs.erase(id);
    std::erase(app_->tabOrder, id);
    if (app_->activeTabID == id) app_->activeTabID.clear();
    app_->detachedSessions[id] = t.tab;
    return t;
  }
  std::vector<std::string> tabIDs() {
    std::shared_lock lock(app_->mu);
    // The copy is made before the lock is released, so the caller can compare it without holding
    // mu.
    return app_->tabOrder;
  }
  std::string projectDir() const { return paths::ProjectSessionDir(root_); }
  // A session of the topic in root_'s project with one message of that role.
  std::string projectSession(const std::string& name, const std::string& topic,
                             const std::string& role = "user") {
    const std::string path = projectDir() + "/" + name;
    testing::writeTopicSession(
        path, {.topic = topic, .scope = "project", .root = root_, .roles = {role}});
    return path;
  }
  // The transcripts in the item folders of dir's trash, as "item/file".
  static std::vector<std::string> trashed(const std::string& dir) {
    std::vector<std::string> out;
    const fs::path trash = fs::path(dir) / ".trash";
    // A folder that never had anything trashed has no ".trash", which counts as empty and not as
    // an error.
    if (!fs::exists(trash)) return out;
    for (const auto& item : fs::directory_iterator(trash)) {
      // Every entry of the trash must be a folder here: iterating over a plain file throws. A test
      // that puts a plain file into a trash cannot use this helper on that folder.
      for (const auto& f : fs::directory_iterator(item.path())) {
        // Only the last extension counts, so "a.jsonl" is taken and a side file such as
        // "a.jsonl.meta" is passed over.
        if (f.path().extension() == ".jsonl") {
          out.push_back(item.path().filename().string() + "/" + f.path().filename().string());
        }
      }
    }
    // Directory iteration has no defined order, so the names are sorted to make comparisons with
    // fixed lists hold.
    std::sort(out.begin(), out.end());
    return out;
  }

  int events_ = 0;
  std::string root_;
};

// ---- DeleteTopic ----

TEST_F(TopicTrashTest, DeleteTopicForgetsOnlyTheTopicAndLeavesTabsAndSessions) {
  ASSERT_FALSE(updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    // The topic is planted in every place the deletion has to clear: the project's topics, its
    // pins and the global pins. A neighbour in both topic lists and an older deleted id show that
    // nothing else is dropped.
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
  // The order is part of the check: the newly deleted id stands before the one that was already
  // there.
  EXPECT_EQ(f.DeletedTopics, (std::vector<std::string>{"t_gone", "t_old"}));
  EXPECT_EQ(tabIDs(), std::vector<std::string>{"tab_a"});
  EXPECT_TRUE(fs::exists(session));
  EXPECT_EQ(events_, 1);
}

TEST_F(TopicTrashTest, DeleteTopicKnownOnlyFromATitleFileLosesAllFourEntries) {
  // Neither topic is written to the projects file, so the title files are the only trace of them.
  // The deletion must still find the topic there and record it as deleted.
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
    // The order of the projects matters. The unlisted one comes first, so a deletion that stopped
    // at its unreadable file would leave the second project's entries in place and fail the check.
    // The broken one comes last, so that one scope has already been changed when the error arises.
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
  // The projects file is not changed after a failure, and no event is sent. The topic is therefore
  // still listed, and the deletion can simply be repeated.
  const desktopProjectFile f = loadProjectsFile();
  ASSERT_EQ(f.Projects.size(), 3u);
  EXPECT_EQ(f.Projects[2].Topics, std::vector<std::string>{"t"});
  EXPECT_TRUE(f.DeletedTopics.empty());
  EXPECT_EQ(events_, 0);

  // Unlisted, the unreadable title file is no obstacle.
  fs::remove(topicTitlesPath(broken));
  // The repeat passes over the scope that was already cleared, and the folder in place of the
  // unlisted project's title file is still there.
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
  // A session already marked for cleanup is not taken a second time, so b.jsonl is missing from
  // the expected list although its topic matches.
  ASSERT_FALSE(session::MarkCleanupPending(proj + "/b.jsonl", "delete"));
  // A tab showing an indexed session, a detached runtime with one not indexed yet, and a tab of
  // another topic.
  topicTab("tab_a", "t", proj + "/a.jsonl");
  detachedTopicRuntime("detached_0123456789abcdef", "t", proj + "/e.jsonl");
  topicTab("tab_c", "t_other", proj + "/c.jsonl");

  // The blanks around the id are trimmed before it is compared.
  auto targets = app_->topicTrashTargets(" t ");
  ASSERT_TRUE(targets) << targets.error().Message();
  // a.jsonl is found both on disk and through its tab but appears once. e.jsonl has no file and is
  // known only from the detached runtime. The comparison also fixes the order: the user's folder
  // before the project's, and names ascending within a folder.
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
    // The counter gives each case its own id: tab_1, tab_2, tab_3 and detached_4.
    const std::string id = (c.detached ? "detached_" : "tab_") + std::to_string(++n);
    opened t = c.detached ? detachedTopicRuntime(id, "t", session) : topicTab(id, "t", session);
    c.busy(*t.ctrl);

    base::Error err = app_->TrashTopic("t");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), kWorkRefusal);
    {
      // The lock ends with this block, because the cleanup below locks the same mutex exclusively
      // in the same thread.
      std::shared_lock lock(app_->mu);
      EXPECT_TRUE(app_->tabs.contains(id) || app_->detachedSessions.contains(id));
    }
    EXPECT_TRUE(fs::exists(session));
    EXPECT_EQ(topicEntries(root_, "t"), "titles sources created meta");
    EXPECT_EQ(t.ctrl->closes, 0);
    EXPECT_EQ(events_, 0);

    // Removes this case's runtime before the next one. If it stayed, its work would get the later
    // cases refused whatever their own state was. Erasing an id that a map does not hold does
    // nothing, so the same lines serve tabs and detached runtimes.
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
  // A blank id is refused after trimming and sends no event, so the count of two at the end comes
  // from the real trash alone.
  EXPECT_EQ(app_->TrashTopic("  ").Message(), "topicID is required");

  ASSERT_FALSE(app_->TrashTopic("t_empty"));
  EXPECT_EQ(topicEntries(root_, "t_empty"), "");
  EXPECT_EQ(loadProjectsFile().DeletedTopics, std::vector<std::string>{"t_empty"});
  // No tab of the topic was closed, so no blank replacement is opened either.
  EXPECT_EQ(tabIDs(), std::vector<std::string>{"tab_other"});
  EXPECT_EQ(other.ctrl->closes, 0);
  // Once from the deletion, once at the end.
  EXPECT_EQ(events_, 2);
}

// ---- TrashTopic ----

TEST_F(TopicTrashTest, TrashTopicMovesTheSessionsOfEveryFolderAndReplacesTheOnlyTab) {
  ASSERT_FALSE(prependTopicInProjectsFile(root_, "t"));
  writeTopicFiles(root_, "t");
  const std::string user = paths::SessionDir();
  testing::writeTopicSession(user + "/d.jsonl", {.topic = "t", .roles = {"user"}});
  const std::string shown = projectSession("a.jsonl", "t");
  const std::string other = projectSession("o.jsonl", "t_other");
  opened t = topicTab("tab_a", "t", shown);

  ASSERT_FALSE(app_->TrashTopic("t"));

  EXPECT_FALSE(fs::exists(user + "/d.jsonl"));
  EXPECT_FALSE(fs::exists(shown));
  EXPECT_TRUE(fs::exists(other));
  // Without a name clash the item folder is called like the transcript, hence the doubled name.
  EXPECT_EQ(trashed(user), std::vector<std::string>{"d.jsonl/d.jsonl"});
  EXPECT_EQ(trashed(projectDir()), std::vector<std::string>{"a.jsonl/a.jsonl"});
  EXPECT_EQ(topicEntries(root_, "t"), "");
  EXPECT_EQ(loadProjectsFile().DeletedTopics, std::vector<std::string>{"t"});
  EXPECT_EQ(t.ctrl->closes, 1);
  {
    // One new blank tab without topic, in the topic's scope and root, active.
    std::shared_lock lock(app_->mu);
    // Must be an ASSERT, since the next line reads the first element. The reference taken there
    // points into the tab map, so the lock is kept until the last check on it.
    ASSERT_EQ(app_->tabOrder.size(), 1u);
    const auto& blank = app_->tabs.at(app_->tabOrder[0]);
    EXPECT_NE(blank->ID, "tab_a");
    EXPECT_EQ(blank->TopicID, "");
    EXPECT_EQ(blank->Scope, "project");
    EXPECT_EQ(blank->WorkspaceRoot, root_);
    EXPECT_EQ(app_->activeTabID, blank->ID);
    EXPECT_TRUE(app_->detachedSessions.empty());
  }
  EXPECT_EQ(events_, 2);
}

TEST_F(TopicTrashTest, ASessionAnotherProcessHoldsFailsTheTrashBeforeAnythingChanges) {
  ASSERT_FALSE(prependTopicInProjectsFile(root_, "t"));
  writeTopicFiles(root_, "t");
  const std::string shown = projectSession("a.jsonl", "t");
  const std::string held = projectSession("b.jsonl", "t");
  opened t = topicTab("tab_a", "t", shown);
  session::testutil::SessionLockHolder holder("topic_trash_hold_lease", held);
  // Without this check, a child that failed to take the lease would make the later expectations
  // fail for a misleading reason.
  ASSERT_TRUE(holder.locked());

  base::Error err = app_->TrashTopic("t");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, errSessionInUse)) << err.Message();
  EXPECT_EQ(tabIDs(), std::vector<std::string>{"tab_a"});
  EXPECT_EQ(t.ctrl->closes, 0);
  // The refusal comes so early that the tab's controller has been asked neither to save nor to
  // close.
  EXPECT_EQ(t.ctrl->snapshots, 0);
  EXPECT_TRUE(fs::exists(shown));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(trashed(projectDir()).empty());
  EXPECT_EQ(topicEntries(root_, "t"), "titles sources created meta");
  EXPECT_EQ(events_, 0);
}

// A session of the topic that a tab of another topic, or of none, shows: the trash is refused
// before any tab of the topic closes or any earlier session moves.
TEST_F(TopicTrashTest, ASessionATabOfAnotherTopicShowsFailsTheTrashBeforeAnythingChanges) {
  ASSERT_FALSE(prependTopicInProjectsFile(root_, "t"));
  writeTopicFiles(root_, "t");
  const std::string user = paths::SessionDir();
  testing::writeTopicSession(user + "/d.jsonl", {.topic = "t", .roles = {"user"}});
  const std::string shown = projectSession("a.jsonl", "t");
  const std::string elsewhere = projectSession("b.jsonl", "t");
  opened t = topicTab("tab_a", "t", shown);
  for (const std::string other : {"t_other", ""}) {
    // Tells the two passes apart in a failure message, as they share every line below.
    SCOPED_TRACE("other topic '" + other + "'");
    opened o = topicTab("tab_o", other, elsewhere);

    base::Error err = app_->TrashTopic("t");
    ASSERT_TRUE(err);
    // The message names only the file, not its folder.
    EXPECT_EQ(err.Message(), "session is open: b.jsonl");
    EXPECT_EQ(tabIDs(), (std::vector<std::string>{"tab_a", "tab_o"}));
    EXPECT_EQ(t.ctrl->closes, 0);
    EXPECT_EQ(t.ctrl->snapshots, 0);
    EXPECT_TRUE(fs::exists(user + "/d.jsonl"));
    EXPECT_TRUE(fs::exists(shown));
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(trashed(user).empty());
    EXPECT_TRUE(trashed(projectDir()).empty());
    EXPECT_EQ(topicEntries(root_, "t"), "titles sources created meta");
    EXPECT_EQ(events_, 0);

    // tab_o has to go before the next pass, which registers the same id again with an empty topic.
    // The lock is released at the end of the pass, before topicTab needs it.
    std::unique_lock lock(app_->mu);
    app_->tabs.erase("tab_o");
    std::erase(app_->tabOrder, "tab_o");
  }
}

// A postponed move whose mark cannot be written: the session stays where it is, and the task
// that lets its jobs go once they end gives its wait up at shutdown.
TEST_F(TopicTrashTest, AFailedMarkLetsTheJobsGoAtShutdownWithoutWaitingForThem) {
  ASSERT_FALSE(prependTopicInProjectsFile(root_, "t"));
  const std::string path = projectSession("s.jsonl", "t");
  const std::string marker = session::CleanupPendingPath(path);
  opened t = topicTab("tab_s", "t", path);
  auto work = std::make_shared<testing::contextBoundJobs>();
  t.ctrl->ScriptDestroyHandle(testing::contextBoundJobs::handle(work, [marker] {
    // A folder in the mark's place: the mark cannot be written.
    fs::create_directories(marker + "/blocked");
    // One timed-out job is enough to make the trash postpone the move, which is what calls for the
    // mark.
    return jobs::TeardownResult{.TimedOut = {jobs::TeardownJob{}}};
  }));

  ASSERT_TRUE(app_->TrashTopic("t"));
  // Shutdown comes before the counts are read because it is what ends the background wait. The
  // jobs are still finished exactly once, though nothing waited for them without a limit.
  app_->shutdown(shell_);
  EXPECT_EQ(work->unboundedWaits, 0);
  EXPECT_EQ(work->finished, 1);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(trashed(projectDir()).empty());
  fs::remove_all(marker);
}

// A move that fails after another session has moved: the topic stays, the tab is gone (no blank
// tab comes), and the sidebar still hears of the folder that lost a session.
TEST_F(TopicTrashTest, AFailedMoveKeepsTheTopicAndStillTellsTheSidebar) {
  ASSERT_FALSE(prependTopicInProjectsFile(root_, "t"));
  writeTopicFiles(root_, "t");
  const std::string user = paths::SessionDir();
  // The user's folder comes before the project's among the targets, so this session has already
  // moved when the blocked one fails.
  testing::writeTopicSession(user + "/d.jsonl", {.topic = "t", .roles = {"user"}});
  const std::string blocked = projectSession("b.jsonl", "t");
  opened t = topicTab("tab_b", "t", blocked);
  // While the tab's jobs are torn down, a plain file takes the session's trash place.
  t.ctrl->ScriptDestroyHandle({.Wait =
                                   [this] {
                                     fs::create_directories(projectDir() + "/.trash");
                                     // The move needs a folder named b.jsonl at this place, so a
                                     // file of that name stops it. The temporary stream is closed
                                     // at the end of the statement, so the file is complete before
                                     // the teardown returns.
                                     std::ofstream(projectDir() + "/.trash/b.jsonl") << "x";
                                     // No job is reported as timed out, so the move is tried at
                                     // once and its error reaches the caller.
                                     return jobs::TeardownResult{};
                                   },
                               .WaitAll = [] {},
                               .Finish = [] {},
                               .Async = false});

  base::Error err = app_->TrashTopic("t");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "session trash target is not a directory: b.jsonl");
  EXPECT_EQ(trashed(user), std::vector<std::string>{"d.jsonl/d.jsonl"});
  EXPECT_TRUE(fs::exists(blocked));
  EXPECT_EQ(topicEntries(root_, "t"), "titles sources created meta");
  EXPECT_TRUE(tabIDs().empty());
  EXPECT_EQ(t.ctrl->closes, 1);
  // A complete trash sends two events. The topic's deletion, which sends one of them, is not
  // reached here.
  EXPECT_EQ(events_, 1);
}

// Jobs that outlive the teardown grace postpone the move; the postponed move keeps the session's
// content even though the trash already holds another copy of that file name.
TEST_F(TopicTrashTest, APostponedMoveKeepsTheSessionBesideAnotherCopyOfItsName) {
  ASSERT_FALSE(prependTopicInProjectsFile(root_, "t"));
  const std::string path = projectSession("s.jsonl", "t");
  const std::string earlier = projectDir() + "/.trash/s.jsonl/s.jsonl";
  testing::writeTopicSession(
      earlier, {.topic = "t", .scope = "project", .root = root_, .roles = {"assistant"}});
  // The earlier copy holds an assistant message and the live session a user message, so the two
  // files differ and an overwritten copy would show up in the comparison at the end.
  const std::string earlierBytes = Read(earlier);
  opened t = topicTab("tab_s", "t", path);
  // The lambdas hold the shared pointer by value, so the state lives as long as a background wait
  // still uses it.
  auto work = std::make_shared<testing::heldJobs>();
  base::Releaser endJobs([work] { work->end(); });
  t.ctrl->ScriptDestroyHandle(
      {.Wait = [] { return jobs::TeardownResult{.TimedOut = {jobs::TeardownJob{}}}; },
       .WaitAll =
           [work] {
             std::unique_lock lock(work->mu);
             // The condition is tested under the mutex before sleeping, so an end that was
             // signalled before the wait began is not missed.
             work->cv.wait(lock, [&] { return work->ended; });
           },
       .Finish = [work] { ++work->finished; },
       .Async = true});

  // Postponing counts as success: the call returns without an error while the session is still in
  // its folder, with only the mark to show that it is to go.
  ASSERT_FALSE(app_->TrashTopic("t"));
  EXPECT_TRUE(session::IsCleanupPending(path));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(work->finished, 0);
  // From here on the background task may move the file at any moment, so the checks of the
  // postponed state have to stand above this line.
  endJobs.Release();

  // The move runs on another thread, so the test polls. The checks below rely on the file and its
  // mark being gone by the time the finish is counted.
  ASSERT_TRUE(testing::eventually([&] { return work->finished == 1; }));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(session::IsCleanupPending(path));
  const std::vector<std::string> items = trashed(projectDir());
  // The sorted order puts the renamed item first, because "-" sorts before "/":
  // "s.jsonl-deleted-..." comes ahead of "s.jsonl/s.jsonl". The newcomer gets the unique folder
  // name, and the earlier copy keeps its place and its bytes.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1], "s.jsonl/s.jsonl");
  EXPECT_TRUE(items[0].starts_with("s.jsonl-deleted-")) << items[0];
  EXPECT_EQ(Read(earlier), earlierBytes);
  EXPECT_TRUE(sessionFileHasConversationContent(projectDir() + "/.trash/" + items[0]));
}

}  // namespace
}  // namespace kestovan::desktop
