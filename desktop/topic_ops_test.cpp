/*
 * Drives the app's project and topic operations and compares what they return with what they leave
 * behind in the projects file, the topic files, the open tabs and the session metadata. The
 * fixture counts project tree events, so a test can tell a silent refusal from a change that was
 * announced. Tabs are put straight into the app's map, and the projects file is mostly seeded
 * directly, which lets each test choose which of these places knows a topic or a root. Roots are
 * often passed with a trailing slash or blanks to show that the stored spelling wins. The last
 * test sends the same operations through the bridge as JSON.
 */
#include "desktop/topic_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/projects.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/telemetry.h"
#include "desktop/topic_files.h"
#include "desktop/topic_sessions_test.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "session/meta.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

class TopicOpsTest : public testing::AppTest {
 protected:
  // The base fixture is set up first because app_ and work_ are used right after it. The three
  // roots are only path strings here; no folder is created for them.
  void SetUp() override {
    AppTest::SetUp();
    app_->projectTreeChangedHook = [this] { ++events_; };
    a_ = work_ + "/a";
    b_ = work_ + "/b";
    c_ = work_ + "/c";
  }

  // Writes a fresh file holding just these roots, so pins, global topics and a sidebar order from
  // earlier in a test are not carried over. A failed ASSERT leaves only this helper, not the
  // calling test.
  void saveProjects(const std::vector<std::string>& roots) {
    desktopProjectFile f;
    for (const std::string& r : roots) f.Projects.push_back({.Root = r});
    ASSERT_FALSE(saveProjectsFile(f));
  }
  // Keeps the order of the file, which is what the reordering tests compare.
  std::vector<std::string> roots() {
    std::vector<std::string> out;
    for (const desktopProject& p : loadProjectsFile().Projects) out.push_back(p.Root);
    return out;
  }
  // The projects file's bytes, its modification time first set back an hour, so that a write
  // shows.
  std::string projectsFileState() {
    const std::string path = desktopProjectsFilePath();
    // A missing file gets a text of its own, so two states taken without a file compare equal and
    // a file created in between shows up.
    if (!fs::exists(path)) return "(none)";
    return Read(path) + "@" + std::to_string(fs::last_write_time(path).time_since_epoch().count());
  }
  // Call this before taking the state to compare with. Without it, a rewrite with the same bytes
  // within one tick of the file clock could leave the same time and go unnoticed.
  void ageProjectsFile() {
    const std::string path = desktopProjectsFilePath();
    if (fs::exists(path)) {
      fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
  }
  // Registers the tab without going through the app's own opening code, so no controller is set
  // and no event is counted. The running number makes each ID differ; with one digit, the part
  // after the prefix is 32 characters long.
  std::shared_ptr<WorkspaceTab> addTab(std::string scope, std::string root, std::string topic) {
    auto tab = std::make_shared<WorkspaceTab>("tab_" + std::to_string(++tabs_) +
                                              "0123456789abcdef0123456789abcde");
    tab->Scope = std::move(scope);
    tab->WorkspaceRoot = std::move(root);
    tab->TopicID = std::move(topic);
    // The map is shared with the app, so the insertion takes the lock exclusively.
    std::unique_lock lock(app_->mu);
    app_->tabs[tab->ID] = tab;
    return tab;
  }

  int events_ = 0;
  int tabs_ = 0;
  std::string a_, b_, c_;
};

// ---- creating topics ----

TEST_F(TopicOpsTest, CreateTopicInTheGlobalScopeIgnoresTheRoot) {
  // The title for a blank input depends on the locale. Without this call the expected text would
  // be the Chinese default seen in the tests below.
  app_->setDesktopLocale("en");
  auto created = app_->CreateTopic("global", a_, "   ");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(created->ID.starts_with("topic_"));
  EXPECT_EQ(created->Title, "New session");
  EXPECT_EQ(created->CreatedAt, unixMillis(clock_));
  EXPECT_EQ(events_, 1);
  // The root passed in was a_, yet no project may appear: the topic belongs to the global list
  // alone.
  const desktopProjectFile f = loadProjectsFile();
  EXPECT_EQ(f.GlobalTopics, std::vector<std::string>{created->ID});
  EXPECT_TRUE(f.Projects.empty());
  EXPECT_EQ(ToJson(*created), base::Json({{"id", created->ID},
                                          {"title", "New session"},
                                          {"createdAt", created->CreatedAt}}));
}

TEST_F(TopicOpsTest, CreateTopicInAProjectAddsTheProject) {
  auto created = app_->CreateTopic("project", a_ + "/", " Plan the release ");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Title, "Plan the release");
  const desktopProjectFile f = loadProjectsFile();
  ASSERT_EQ(f.Projects.size(), 1u);
  // Compared as roots and not as text, because the call spelled the root with a trailing slash.
  EXPECT_TRUE(sameProjectRoot(f.Projects[0].Root, a_));
  EXPECT_EQ(f.Projects[0].Topics, std::vector<std::string>{created->ID});
  EXPECT_TRUE(f.GlobalTopics.empty());
}

// Needs the topic files.
TEST_F(TopicOpsTest, CreateTopicStoresItsTitleAndSource) {
  // A blank title yields the default one with source "auto", which leaves it open to automatic
  // titling. A given title is stored as "manual", and autoTitleTopicFromSession turns away any
  // source but "auto".
  auto blank = app_->CreateTopic("global", "", "");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Title, "新的会话");
  EXPECT_EQ(loadTopicTitles("").at(blank->ID), "新的会话");
  EXPECT_EQ(loadTopicTitleSources("").at(blank->ID), "auto");
  EXPECT_EQ(loadTopicCreatedAts("").at(blank->ID), blank->CreatedAt);
  auto named = app_->CreateTopic("project", a_, "Named");
  ASSERT_TRUE(named);
  EXPECT_EQ(loadTopicTitles(a_).at(named->ID), "Named");
  EXPECT_EQ(loadTopicTitleSources(a_).at(named->ID), "manual");
}

// ---- projects ----

TEST_F(TopicOpsTest, RenameAndColourAProject) {
  saveProjects({a_});
  // A tab that spells the root its own way takes the stored spelling.
  auto tab = addTab("project", a_ + "/", "");
  EXPECT_FALSE(app_->RenameProject(a_ + "/", " Alpha "));
  {
    // The block drops the lock before the next operation, so no call into the app is made while
    // this thread holds mu.
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(tab->WorkspaceRoot, a_);
  }
  EXPECT_FALSE(app_->SetProjectColor(a_, " Red "));
  const desktopProjectFile f = loadProjectsFile();
  ASSERT_EQ(f.Projects.size(), 1u);
  EXPECT_EQ(f.Projects[0].Title, "Alpha");
  // The colour is stored trimmed and in lower case: " Red " becomes "red".
  EXPECT_EQ(f.Projects[0].Color, "red");
  // One for each change, and one for the tab's new spelling.
  EXPECT_EQ(events_, 3);
}

TEST_F(TopicOpsTest, PinningProjects) {
  saveProjects({a_, b_});
  // Another spelling of a stored root pins the stored spelling, once.
  EXPECT_FALSE(app_->SetProjectPinned(b_ + "/", true));
  // Pinned second but expected first: a new pin goes to the front. The path resolves to a_ once
  // "x/.." is taken out, and it is the spelling a_ that is stored.
  EXPECT_FALSE(app_->SetProjectPinned(work_ + "/x/../a", true));
  EXPECT_EQ(loadProjectsFile().PinnedProjects, (std::vector<std::string>{a_, b_}));
  EXPECT_EQ(events_, 2);

  // Already first: nothing is written, the event still goes out.
  ageProjectsFile();
  // Taken after the ageing, so even a rewrite with identical bytes would change the state through
  // its time.
  const std::string before = projectsFileState();
  EXPECT_FALSE(app_->SetProjectPinned(a_ + "/", true));
  EXPECT_EQ(projectsFileState(), before);
  EXPECT_EQ(events_, 3);

  EXPECT_FALSE(app_->SetProjectPinned(a_, false));
  EXPECT_EQ(loadProjectsFile().PinnedProjects, std::vector<std::string>{b_});

  // Refusals change nothing and send nothing.
  ageProjectsFile();
  const std::string kept = projectsFileState();
  // Takes the count as it stands, so the check below does not depend on how many events the
  // unpinning sent.
  const int sent = events_;
  base::Error err = app_->SetProjectPinned(c_, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "project " + base::Quote(c_) + " not found");
  // A blank root is refused with a message of its own, not reported as an unknown project.
  err = app_->SetProjectPinned("  ", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "workspaceRoot is required");
  EXPECT_EQ(projectsFileState(), kept);
  EXPECT_EQ(events_, sent);
}

TEST_F(TopicOpsTest, ReorderingProjects) {
  saveProjects({a_, b_, c_});
  // Entries are matched after trimming and path cleaning, so " " + a_ + "/" stands for a_, and the
  // file keeps the spelling a_.
  EXPECT_FALSE(app_->ReorderProjects({c_, " " + a_ + "/", b_}));
  EXPECT_EQ(roots(), (std::vector<std::string>{c_, a_, b_}));
  EXPECT_TRUE(loadProjectsFile().SidebarOrder.empty());

  // With the marker among the entries, the project list takes the order of the roots alone, while
  // SidebarOrder also keeps the marker's place between them.
  EXPECT_FALSE(app_->ReorderProjects({b_, "__global__", a_ + "/", c_}));
  EXPECT_EQ(roots(), (std::vector<std::string>{b_, a_, c_}));
  EXPECT_EQ(loadProjectsFile().SidebarOrder, (std::vector<std::string>{b_, "__global__", a_, c_}));

  // The same order without the global marker clears the sidebar order.
  EXPECT_FALSE(app_->ReorderProjects({b_, a_, c_}));
  EXPECT_EQ(roots(), (std::vector<std::string>{b_, a_, c_}));
  EXPECT_TRUE(loadProjectsFile().SidebarOrder.empty());
  // Three accepted calls, three events, though the last left the order of the roots as it was.
  EXPECT_EQ(events_, 3);

  struct refusal {
    std::vector<std::string> entries;
    std::string message;
  };
  // Three projects are stored. The second case has four entries but is reported as a duplicate, so
  // a repeat takes precedence over the wrong length, and the message names the cleaned spelling.
  // In the third case the padded marker still counts as the marker. The last two have the right
  // length and fail on an entry that matches no project.
  const std::vector<refusal> refusals = {
      {{b_, a_}, "project order length mismatch"},
      {{b_, a_, c_, a_ + "/"}, "duplicate project " + base::Quote(a_)},
      {{"__global__", b_, " __global__ ", a_, c_}, "duplicate global section"},
      {{b_, a_, work_ + "/nope"}, "project " + base::Quote(work_ + "/nope") + " not found"},
      {{b_, a_, ""}, "project \"\" not found"},
  };
  ageProjectsFile();
  const std::string kept = projectsFileState();
  for (const refusal& r : refusals) {
    base::Error err = app_->ReorderProjects(r.entries);
    ASSERT_TRUE(err) << r.message;
    EXPECT_EQ(err.Message(), r.message);
  }
  // One check after the loop covers all the refusals, since a write by any of them would change
  // the state.
  EXPECT_EQ(projectsFileState(), kept);
  EXPECT_EQ(events_, 3);
}

// ---- topics ----

TEST_F(TopicOpsTest, PinningTopics) {
  desktopProjectFile f;
  f.Projects = {{.Root = a_, .Topics = {"t_shared"}}, {.Root = b_, .Topics = {"t_shared"}}};
  f.GlobalTopics = {"t_global", "t_other"};
  ASSERT_FALSE(saveProjectsFile(f));

  // Listed in two projects: pinned in the first only.
  EXPECT_FALSE(app_->SetTopicPinned(" t_shared ", true));
  EXPECT_FALSE(app_->SetTopicPinned("t_global", true));
  EXPECT_FALSE(app_->SetTopicPinned("t_other", true));
  f = loadProjectsFile();
  EXPECT_EQ(f.Projects[0].PinnedTopics, std::vector<std::string>{"t_shared"});
  EXPECT_TRUE(f.Projects[1].PinnedTopics.empty());
  // t_other was pinned after t_global and so comes first, as with projects.
  EXPECT_EQ(f.GlobalPinnedTopics, (std::vector<std::string>{"t_other", "t_global"}));
  EXPECT_FALSE(app_->SetTopicPinned("t_global", false));
  EXPECT_EQ(loadProjectsFile().GlobalPinnedTopics, std::vector<std::string>{"t_other"});
  EXPECT_EQ(events_, 4);

  ageProjectsFile();
  const std::string kept = projectsFileState();
  base::Error err = app_->SetTopicPinned("t_nowhere", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "topic \"t_nowhere\" not found");
  err = app_->SetTopicPinned(" ", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "topicID is required");
  EXPECT_EQ(projectsFileState(), kept);
  EXPECT_EQ(events_, 4);
}

TEST_F(TopicOpsTest, FindingWhereATopicLives) {
  addTab("project", a_ + "/", "t_tab");
  addTab("global", globalWorkspaceRoot(), "t_global_tab");
  // The file lies in the general session folder while its metadata names a project. The expected
  // answer follows the metadata, and no projects file has been saved that could supply it.
  testing::writeTopicSession(
      paths::SessionDir() + "/s.jsonl",
      {.topic = "t_session", .scope = "project", .root = b_ + "/", .roles = {"user"}});

  topicLocation loc = app_->findTopicLocation(" t_tab ");
  EXPECT_TRUE(loc.found);
  EXPECT_EQ(loc.scope, "project");
  // The tab's trailing slash is gone from the answer.
  EXPECT_EQ(loc.root, a_);
  loc = app_->findTopicLocation("t_global_tab");
  EXPECT_TRUE(loc.found);
  EXPECT_EQ(loc.scope, "global");
  // The tab carries globalWorkspaceRoot(), but a global location is reported with an empty root.
  EXPECT_EQ(loc.root, "");
  loc = app_->findTopicLocation("t_session");
  EXPECT_TRUE(loc.found);
  EXPECT_EQ(loc.scope, "project");
  EXPECT_TRUE(sameProjectRoot(loc.root, b_));
  EXPECT_FALSE(app_->findTopicLocation("t_none").found);
  EXPECT_FALSE(app_->findTopicLocation("").found);
}

TEST_F(TopicOpsTest, RenamingATopicKnownOnlyToATab) {
  auto tab = addTab("project", a_, "t_open");
  auto other = addTab("project", a_, "t_else");
  other->TopicTitle = "Else";
  // A blank name is accepted and turns into the default title, yet it counts as the user's choice:
  // the source becomes "manual". The second tab shares the project but not the topic and must stay
  // as it is.
  EXPECT_FALSE(app_->RenameTopic("t_open", "   "));
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(tab->TopicTitle, "新的会话");
    EXPECT_EQ(tab->topicTitleSource, "manual");
    EXPECT_EQ(other->TopicTitle, "Else");
  }
  EXPECT_EQ(events_, 1);
  // A topic found nowhere.
  base::Error err = app_->RenameTopic("t_gone", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "topic \"t_gone\" not found");
  EXPECT_EQ(events_, 1);
}

// Needs the topic files and the topic index.
TEST_F(TopicOpsTest, RenamingATopicReachesItsFilesTabsAndSessions) {
  ASSERT_FALSE(setTopicTitleWithSource(a_, "t_1", "Old", "auto"));
  saveProjects({a_});
  auto tab = addTab("project", a_, "t_1");
  const std::string dir = paths::ProjectSessionDir(a_);
  const std::string path = dir + "/s.jsonl";
  testing::writeTopicSession(path,
                             {.topic = "t_1", .scope = "project", .root = a_, .roles = {"user"}});
  // Remembered before the rename. The loader returns a result around an optional value, hence the
  // two dereferences.
  const auto updated = (*session::LoadBranchMeta(path))->UpdatedAt;

  EXPECT_FALSE(app_->RenameTopic("t_1", " New name "));
  EXPECT_EQ(loadTopicTitles(a_).at("t_1"), "New name");
  EXPECT_EQ(loadTopicTitleSources(a_).at("t_1"), "manual");
  auto after = session::LoadBranchMeta(path);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->TopicTitle, "New name");
  // Only the title may change. The time is still the one writeTopicSession set, 1,700,000,000
  // seconds by default.
  EXPECT_EQ((*after)->UpdatedAt, updated);
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(tab->TopicTitle, "New name");
}

// Needs the topic files.
TEST_F(TopicOpsTest, RenamingATopicOnlyATabKnowsIndexesIt) {
  addTab("project", a_, "t_open");
  EXPECT_FALSE(app_->RenameTopic("t_open", "Found"));
  EXPECT_EQ(loadTopicTitles(a_).at("t_open"), "Found");
  EXPECT_EQ(loadTopicTitleSources(a_).at("t_open"), "manual");
  // No projects file was saved beforehand, so both the project and its topic entry must come from
  // the rename.
  const desktopProjectFile f = loadProjectsFile();
  ASSERT_EQ(f.Projects.size(), 1u);
  EXPECT_EQ(f.Projects[0].Topics, std::vector<std::string>{"t_open"});
}

TEST_F(TopicOpsTest, IdleActivityIsStoredEmpty) {
  auto tab = addTab("global", "", "");
  // The result tells whether the stored status changed. "thinking" to "idle" is a change, because
  // idle is stored as an empty string; after that, "idle", "" and the unknown " paused" all amount
  // to empty and report false.
  EXPECT_TRUE(app_->setTabActivityStatus(tab->ID, "thinking"));
  EXPECT_TRUE(app_->setTabActivityStatus(tab->ID, "idle"));
  EXPECT_FALSE(app_->setTabActivityStatus(tab->ID, "idle"));
  EXPECT_FALSE(app_->setTabActivityStatus(tab->ID, ""));
  // Compared exactly: a padded status is no status.
  EXPECT_FALSE(app_->setTabActivityStatus(tab->ID, " paused"));
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(tab->ActivityStatus, "");
}

TEST_F(TopicOpsTest, TheOperationsAreBound) {
  saveProjects({a_, b_});
  Bridge bridge;
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // Wraps the arguments the way the bridge expects them, as JSON text with "op" and a positional
  // "args" array, and passes the same origin that was allowed above.
  auto call = [&](const std::string& op, const base::Json& args) {
    return bridge.Dispatch("kestovan://app", base::Json{{"op", op}, {"args", args}}.dump());
  };
  auto created = call("CreateTopic", {"global", "", "Bound"});
  ASSERT_TRUE(created) << created.error().Message();
  const base::Json topic = base::Json::parse(*created);
  EXPECT_EQ(topic["title"], "Bound");
  EXPECT_TRUE(topic["id"].get<std::string>().starts_with("topic_"));
  EXPECT_TRUE(topic["createdAt"].is_number_integer());
  // The single argument is itself a list, so args must be an array within an array: [[b_, a_]].
  EXPECT_TRUE(
      call("ReorderProjects", base::Json::array({base::Json(std::vector<std::string>{b_, a_})})));
  EXPECT_EQ(roots(), (std::vector<std::string>{b_, a_}));
  EXPECT_TRUE(call("SetProjectPinned", {a_, true}));
  EXPECT_TRUE(call("RenameProject", {a_, "A"}));
  EXPECT_TRUE(call("SetProjectColor", {a_, "blue"}));
  EXPECT_TRUE(call("SetTopicPinned", {topic["id"], true}));
  EXPECT_TRUE(call("RenameTopic", {topic["id"], "Renamed"}));
  // The renames and the colour are checked only for success; the pins are read back to show that
  // the arguments arrived in their places.
  const desktopProjectFile f = loadProjectsFile();
  EXPECT_EQ(f.PinnedProjects, std::vector<std::string>{a_});
  EXPECT_EQ(f.GlobalPinnedTopics, std::vector<std::string>{topic["id"].get<std::string>()});
}

}  // namespace
}  // namespace kestovan::desktop
