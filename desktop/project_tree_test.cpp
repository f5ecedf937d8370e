#include "desktop/project_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_dirs.h"
#include "desktop/session_list_cache.h"
#include "desktop/session_titles.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_identity.h"
#include "desktop/topic_files.h"
#include "desktop/topic_migration.h"
#include "desktop/topic_sessions_test.h"
#include "desktop/topic_titles.h"
#include "desktop/workspace.h"
#include "paths/locations.h"
#include "provider/types.h"
#include "session/list.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "session/storage.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using testing::topicSession;
using testing::writeTopicSession;

// ---- the pure pieces ----

TEST(ProjectTreeNodes, JsonKeepsTheKeyOrderAndLeavesOutEmptyValues) {
  ProjectNode bare{.Key = "k", .Kind = "topic", .Label = ""};
  EXPECT_EQ(base::WriteJson(ToJson(bare)), R"({"key":"k","kind":"topic","label":""})");

  ProjectNode full{.Key = "k",
                   .Kind = "session",
                   .Label = "l",
                   .Root = "/r",
                   .TopicID = "t",
                   .SessionPath = "/s.jsonl",
                   .ProjectColor = "red",
                   .Turns = 2,
                   .CreatedAt = -3,
                   .LastActivityAt = 4,
                   .Open = true,
                   .Running = true,
                   .Status = "thinking",
                   .Pinned = true,
                   .Recovered = true,
                   .RecoveryReason = "why",
                   .RecoveryDigest = "d",
                   .RecoveryParentID = "p",
                   .IsolatedWorktree = true};
  full.Children.push_back(bare);
  EXPECT_EQ(base::WriteJson(ToJson(full)),
            R"({"key":"k","kind":"session","label":"l","root":"/r","topicId":"t",)"
            R"("sessionPath":"/s.jsonl","projectColor":"red","turns":2,"createdAt":-3,)"
            R"("lastActivityAt":4,"open":true,"running":true,"status":"thinking",)"
            R"("pinned":true,"recovered":true,"recoveryReason":"why","recoveryDigest":"d",)"
            R"("recoveryParentId":"p","isolatedWorktree":true,)"
            R"("children":[{"key":"k","kind":"topic","label":""}]})");
}

TEST(ProjectTreeNodes, SessionKeysAreTheScopeAndSixteenHexOfThePath) {
  const std::string a = projectSessionNodeKey("global", "/s/a.jsonl");
  ASSERT_EQ(a.size(), std::string("global_session_").size() + 16);
  EXPECT_EQ(a.rfind("global_session_", 0), 0u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 15), std::string::npos);
  EXPECT_EQ(a, projectSessionNodeKey("global", "/s/a.jsonl"));
  EXPECT_NE(a.substr(15), projectSessionNodeKey("project", "/s/b.jsonl").substr(16));
  EXPECT_EQ(projectSessionNodeKey("project", "/s/a.jsonl").substr(16), a.substr(15));
}

TEST(ProjectTreeNodes, RuntimeLabelTakesTheFirstNonEmptySource) {
  WorkspaceTab tab("tab_1");
  tab.SessionPath = "/s/from-tab.jsonl";
  tab.TopicTitle = "  Topic  ";
  session::SessionInfo listed{.Path = "/s/listed.jsonl", .Preview = "fix the parser"};
  EXPECT_EQ(runtimeSessionTreeLabel(&tab, "  Mine ", listed), "Mine");
  EXPECT_EQ(runtimeSessionTreeLabel(&tab, " ", listed), "fix the parser");
  listed.Preview = "";
  EXPECT_EQ(runtimeSessionTreeLabel(&tab, "", listed), "Topic");
  EXPECT_EQ(runtimeSessionTreeLabel(nullptr, "", listed), "listed");
  tab.TopicTitle = " ";
  EXPECT_EQ(runtimeSessionTreeLabel(&tab, "", listed), "listed");
  listed.Path = "";
  EXPECT_EQ(runtimeSessionTreeLabel(&tab, "", listed), "from-tab");
  tab.SessionPath = "";
  EXPECT_EQ(runtimeSessionTreeLabel(&tab, "", listed), "新的会话");
  EXPECT_EQ(runtimeSessionTreeLabel(nullptr, "", {}), "新的会话");
}

TEST(ProjectTreeNodes, TimesAndCreationFallBacks) {
  EXPECT_EQ(unixMilliOrZero(base::Time{}), 0);
  EXPECT_EQ(unixMilliOrZero(base::Time(std::chrono::milliseconds(1'700'000'000'123))),
            1'700'000'000'123);
  const std::map<std::string, int64_t> createdAts = {{"topic_20240102-030405_x", 7}, {"zero", 0}};
  EXPECT_EQ(topicCreatedAtForTree(createdAts, "topic_20240102-030405_x"), 7);
  EXPECT_EQ(topicCreatedAtForTree(createdAts, "topic_20240102-030405_y"),
            topicIDCreatedAt("topic_20240102-030405_y"));
  EXPECT_EQ(topicCreatedAtForTree(createdAts, "zero"), 0);
}

TEST(ProjectTreeNodes, RecoveryOnlyTopicsHideUnlessPinnedOpenOrRunning) {
  const topicSummary recoveryOnly{.hasRecoveryOnly = true};
  const runtimeSessionStatus idle{}, open{.open = true}, running{.running = true};
  struct {
    const char* name;
    topicSummary summary;
    bool pinned;
    std::vector<runtimeSessionStatus> statuses;
    bool hidden;
  } cases[] = {
      {"only covered copies", recoveryOnly, false, {}, true},
      {"idle detached runtime", recoveryOnly, false, {idle}, true},
      {"pinned", recoveryOnly, true, {}, false},
      {"open tab", recoveryOnly, false, {idle, open}, false},
      {"busy runtime", recoveryOnly, false, {running}, false},
      {"a normal session too",
       {.hasNormalSession = true, .hasRecoveryOnly = true},
       false,
       {},
       false},
      {"an uncovered copy",
       {.hasRecoveryOnly = true, .hasAdoptedRecovery = true},
       false,
       {},
       false},
      {"nothing listed", {}, false, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topicHiddenAsRecoveryOnly(c.summary, c.pinned, c.statuses), c.hidden) << c.name;
  }
}

std::vector<std::string> keysOf(const std::vector<ProjectNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Key);
  return out;
}

TEST(ProjectTreeNodes, SidebarOrderThenPins) {
  auto project = [](const std::string& root) {
    return ProjectNode{.Key = "project_" + root, .Kind = "project", .Root = root};
  };
  const std::vector<ProjectNode> nodes = {{.Key = "global_folder", .Kind = "global_folder"},
                                          project("/a"),
                                          project("/b"),
                                          project("/c")};
  using V = std::vector<std::string>;
  EXPECT_EQ(keysOf(applyProjectTreeOrder(nodes, {})), keysOf(nodes));
  EXPECT_EQ(keysOf(applyProjectTreeOrder(nodes, {" /c ", "/missing", "__global__", "/c/../c"})),
            (V{"project_/c", "global_folder", "project_/a", "project_/b"}));
  EXPECT_EQ(keysOf(applyPinnedProjectOrder(nodes, {})), keysOf(nodes));
  EXPECT_EQ(keysOf(applyPinnedProjectOrder(nodes, {"/b/", "/missing", "/a", " /b"})),
            (V{"project_/b", "project_/a", "global_folder", "project_/c"}));
  EXPECT_EQ(
      keysOf(applyPinnedProjectOrder(applyProjectTreeOrder(nodes, {"/c", "__global__"}), {"/b"})),
      (V{"project_/b", "project_/c", "global_folder", "project_/a"}));
}

// ---- whole trees ----

class ProjectTreeTest : public testing::TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
    app_->desktopLocale = 1;  // English: default titles read "New session"
  }

  std::string globalDir() { return desktopSessionDir(globalWorkspaceRoot()); }
  std::string projectRoot(const std::string& name) {
    const std::string root = work_ + "/" + name;
    fs::create_directories(root);
    return root;
  }
  void editProjects(const std::function<void(desktopProjectFile&)>& edit) {
    ASSERT_FALSE(updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
      edit(f);
      return true;
    }));
  }
  void addProjectWithTopics(const std::string& root, const std::vector<std::string>& topics,
                            const std::string& title = "") {
    ASSERT_FALSE(addProject(root, title));
    editProjects([&](desktopProjectFile& f) {
      for (auto& p : f.Projects) {
        if (p.Root == root) p.Topics = topics;
      }
    });
  }
  void title(const std::string& root, const std::string& topic, const std::string& t,
             const std::string& source = "manual") {
    ASSERT_FALSE(setTopicTitleWithSource(root, topic, t, source));
  }
  // A saved session of the topic with one user turn.
  std::string session(const std::string& dir, const std::string& name, const std::string& topic,
                      const std::string& scope, const std::string& root, int64_t sec) {
    const std::string path = dir + "/" + name + ".jsonl";
    writeTopicSession(path, topicSession{.topic = topic,
                                         .scope = scope,
                                         .root = root,
                                         .roles = {"user", "assistant"},
                                         .updatedSec = sec});
    return path;
  }
  // A tab (open) or detached runtime bound to the session of the topic.
  std::shared_ptr<testing::FakeSession> runtime(const std::string& id, const std::string& scope,
                                                const std::string& root, const std::string& topic,
                                                const std::string& path, bool open = true) {
    std::shared_ptr<WorkspaceTab> tab;
    std::shared_ptr<testing::FakeSession> ctrl;
    if (open) {
      auto o = addTab(id);
      tab = o.tab;
      ctrl = o.ctrl;
    } else {
      tab = std::make_shared<WorkspaceTab>(id);
      ctrl = std::make_shared<testing::FakeSession>();
      tab->Ctrl = ctrl;
    }
    ctrl->SetSessionPath(path);
    std::unique_lock lock(app_->mu);
    tab->Scope = scope;
    tab->WorkspaceRoot = root;
    tab->TopicID = topic;
    tab->TopicTitle = "Tab title of " + topic;
    tab->topicTitleSource = "auto";
    tab->SessionPath = path;
    if (!open) app_->detachedSessions[sessionRuntimeKey(path)] = tab;
    return ctrl;
  }
  // A project with the topic "t" and one saved session of it, not listed yet; its session folder.
  std::string projectWithOneSession(const std::string& name) {
    const std::string root = projectRoot(name);
    addProjectWithTopics(root, {"t"});
    const std::string dir = desktopSessionDir(root);
    session(dir, "s", "t", "project", root, 1'700'000'100);
    forgetListings();
    return dir;
  }
  // Drops the cached listings, so the next tree lists every folder again.
  void forgetListings() { desktopSessionListCache().invalidate(); }

  static const ProjectNode* find(const std::vector<ProjectNode>& nodes, const std::string& key) {
    for (const auto& n : nodes) {
      if (n.Key == key) return &n;
      if (const ProjectNode* c = find(n.Children, key)) return c;
    }
    return nullptr;
  }
};

TEST_F(ProjectTreeTest, NothingStoredIsOneGlobalFolder) {
  auto tree = app_->ListProjectTree();
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(base::WriteJson(ToJson(tree[0])),
            base::WriteJson(ToJson(ProjectNode{.Key = "global_folder",
                                               .Kind = "global_folder",
                                               .Label = "Global",
                                               .Root = globalWorkspaceRoot()})));

  editProjects([](desktopProjectFile& f) {
    f.GlobalTitle = "  Everything  ";
    f.GlobalColor = "Blue";
  });
  tree = app_->ListProjectTree();
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0].Label, "Everything");
  EXPECT_EQ(tree[0].ProjectColor, "blue");
}

TEST_F(ProjectTreeTest, ProjectsAndLabels) {
  const std::string app = projectRoot("app");
  const std::string isolated = paths::DeliveryWorktreeDir() + "/repo-1/app";
  fs::create_directories(isolated);
  addProjectWithTopics(app, {"topic_b", "topic_a"});
  addProjectWithTopics(isolated, {}, "Delivery");
  editProjects([](desktopProjectFile& f) { f.GlobalTopics = {"g_named"}; });

  // No global topic has a title: no global folder, though the list names one.
  auto tree = app_->ListProjectTree();
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_FALSE(find(tree, "global_folder"));
  const ProjectNode* plain = find(tree, "project_" + app);
  const ProjectNode* delivery = find(tree, "project_" + isolated);
  ASSERT_TRUE(plain && delivery);
  EXPECT_EQ(plain->Kind, "project");
  EXPECT_EQ(plain->Label, workspaceName(app));
  EXPECT_EQ(plain->Root, app);
  EXPECT_FALSE(plain->IsolatedWorktree);
  EXPECT_EQ(delivery->Label, "Delivery");
  EXPECT_TRUE(delivery->IsolatedWorktree);

  // Untitled project topics get the new-topic title, shown in the desktop's language when the
  // title is automatic; untitled global topics stay blank.
  title(app, "topic_a", "新的会话", "auto");
  title(app, "topic_c", "Parser work");  // titled but unlisted: after the listed ones
  title("", "g_titled", "Notes");
  tree = app_->ListProjectTree();
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[0].Key, "global_folder");
  ASSERT_EQ(keysOf(tree[0].Children),
            (std::vector<std::string>{"global_topic_g_named", "global_topic_g_titled"}));
  EXPECT_EQ(tree[0].Children[0].Label, "");
  EXPECT_EQ(tree[0].Children[1].Label, "Notes");
  EXPECT_EQ(tree[0].Children[1].Root, "");
  plain = find(tree, "project_" + app);
  ASSERT_TRUE(plain);
  const auto& topics = plain->Children;
  ASSERT_EQ(keysOf(topics),
            (std::vector<std::string>{"topic_topic_b", "topic_topic_a", "topic_topic_c"}));
  EXPECT_EQ(topics[0].Label, "新的会话");  // no source: as stored
  EXPECT_EQ(topics[1].Label, "New session");
  EXPECT_EQ(topics[2].Label, "Parser work");
  EXPECT_EQ(topics[2].Root, app);
  EXPECT_EQ(topics[2].TopicID, "topic_c");
}

TEST_F(ProjectTreeTest, DeletedAndPinnedTopicsAndPinnedProjects) {
  const std::string a = projectRoot("a"), b = projectRoot("b");
  addProjectWithTopics(a, {"t1", "t2", "t3"});
  addProjectWithTopics(b, {});
  title("", "g1", "G");
  editProjects([&](desktopProjectFile& f) {
    f.DeletedTopics = {"t2"};
    for (auto& p : f.Projects) {
      if (p.Root == a) p.PinnedTopics = {"t3"};
    }
    f.SidebarOrder = {b, "__global__"};
    f.PinnedProjects = {a};
  });
  auto tree = app_->ListProjectTree();
  ASSERT_EQ(keysOf(tree),
            (std::vector<std::string>{"project_" + a, "project_" + b, "global_folder"}));
  EXPECT_TRUE(tree[0].Pinned);
  EXPECT_FALSE(tree[1].Pinned);
  ASSERT_EQ(keysOf(tree[0].Children), (std::vector<std::string>{"topic_t3", "topic_t1"}));
  EXPECT_TRUE(tree[0].Children[0].Pinned);
  EXPECT_FALSE(tree[0].Children[1].Pinned);
}

TEST_F(ProjectTreeTest, SessionsFeedTopicsAndLiveRuntimesBecomeChildren) {
  const std::string root = projectRoot("svc");
  addProjectWithTopics(root, {"solo", "pair", "gone"});
  const std::string dir = desktopSessionDir(root);
  const std::string soloPath = session(dir, "solo-1", "solo", "project", root, 1'700'000'100);
  const std::string older = session(dir, "pair-old", "pair", "project", root, 1'700'000'200);
  const std::string newer = session(dir, "pair-new", "pair", "project", root, 1'700'000'300);
  const std::string unlisted = dir + "/never-saved.jsonl";

  auto soloCtrl = runtime("tab_solo", "project", root, "solo", soloPath);
  soloCtrl->SetBusy(true);
  runtime("tab_old", "project", root, "pair", older);
  runtime("detached_new", "project", root, "pair", newer, /*open=*/false);
  runtime("tab_twin", "project", root, "pair", older);  // same session: counted once
  runtime("tab_gone", "project", root, "gone", unlisted);
  runtime("tab_none", "project", root, "", soloPath);  // no topic: not in the tree

  auto tree = app_->ListProjectTree();
  const ProjectNode* solo = find(tree, "topic_solo");
  ASSERT_TRUE(solo);
  EXPECT_TRUE(solo->Open);
  EXPECT_TRUE(solo->Running);
  EXPECT_EQ(solo->Turns, 1);
  EXPECT_GT(solo->LastActivityAt, 0);
  EXPECT_TRUE(solo->Children.empty());

  const ProjectNode* pair = find(tree, "topic_pair");
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->Open);
  EXPECT_FALSE(pair->Running);
  ASSERT_EQ(pair->Children.size(), 2u);
  const ProjectNode& first = pair->Children[0];
  const ProjectNode& second = pair->Children[1];
  EXPECT_EQ(first.SessionPath, sessionRuntimeKey(newer));
  EXPECT_EQ(first.Key, projectSessionNodeKey("project", sessionRuntimeKey(newer)));
  EXPECT_EQ(first.Kind, "session");
  EXPECT_FALSE(first.Open);  // the detached runtime
  EXPECT_EQ(second.SessionPath, sessionRuntimeKey(older));
  EXPECT_TRUE(second.Open);
  EXPECT_GT(first.LastActivityAt, second.LastActivityAt);
  EXPECT_EQ(first.Turns, 1);
  EXPECT_EQ(first.Root, root);
  EXPECT_EQ(first.TopicID, "pair");
  EXPECT_EQ(first.Label, topicTitleFromText("text of user"));  // the listed preview

  // A session no folder lists: a status of its own with no turns or times, labelled by the tab.
  const ProjectNode* gone = find(tree, "topic_gone");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Open);
  EXPECT_EQ(gone->Turns, 0);
  EXPECT_EQ(gone->LastActivityAt, 0);
}

TEST_F(ProjectTreeTest, GlobalSessionChildrenAndTheirLabels) {
  title("", "g", "Global topic");
  const std::string dir = globalDir();
  const std::string a = session(dir, "a", "g", "global", "", 1'700'000'100);
  ASSERT_FALSE(setSessionTitle(dir, a, "  Named by me "));
  const std::string b = dir + "/fresh-one.jsonl";  // not saved yet
  runtime("tab_a", "global", "", "g", a);
  auto ctrlB = runtime("tab_b", "global", "", "g", b);
  {
    std::unique_lock lock(app_->mu);
    app_->tabs["tab_b"]->TopicTitle = "";
  }
  auto tree = app_->ListProjectTree();
  const ProjectNode* g = find(tree, "global_topic_g");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->Children.size(), 2u);
  EXPECT_EQ(g->Children[0].Kind, "global_session");
  EXPECT_EQ(g->Children[0].Label, "Named by me");
  EXPECT_EQ(g->Children[0].Root, "");
  EXPECT_EQ(g->Children[1].Label, "fresh-one");
  EXPECT_EQ(g->Children[1].Key, projectSessionNodeKey("global", sessionRuntimeKey(b)));
}

// A topic whose only session is a recovery copy its parent still covers is hidden, unless it is
// pinned, its copy runs in an open tab, or the copy holds more than its parent.
TEST_F(ProjectTreeTest, RecoveryOnlyTopicsAreHiddenUntilTheyMatter) {
  title("", "normal", "Normal");
  title("", "rec", "Recovered");
  const std::string dir = globalDir();
  const std::vector<provider::Message> msgs = {
      provider::Message{.Role = "user", .Content = "fix the build"},
      provider::Message{.Role = "assistant", .Content = "on it"}};
  auto save = [&](const std::string& name, const std::string& topic,
                  std::vector<provider::Message> content, bool copy) {
    const std::string path = dir + "/" + name + ".jsonl";
    session::Session conv;
    conv.Replace(content);
    ASSERT_FALSE(session::Save(conv, path));
    auto meta = session::EnsureBranchMeta(path);
    ASSERT_TRUE(meta);
    meta->TopicID = topic;
    meta->Scope = "global";
    if (copy) {
      meta->Recovered = true;
      meta->RecoveryDigest = session::digestString(session::digestSessionMessages(content));
      meta->ParentID = "parent";
      meta->ForkTurn = -1;
    }
    ASSERT_FALSE(session::SaveBranchMetaPreserveUpdated(path, *meta));
  };
  save("parent", "normal", msgs, false);
  const std::string copyPath = dir + "/parent-recovery-0123456789abcdef.jsonl";
  save("parent-recovery-0123456789abcdef", "rec", msgs, true);

  auto tree = app_->ListProjectTree();
  ASSERT_TRUE(find(tree, "global_topic_normal"));
  EXPECT_FALSE(find(tree, "global_topic_rec"));

  editProjects([](desktopProjectFile& f) { f.GlobalPinnedTopics = {"rec"}; });
  EXPECT_TRUE(find(app_->ListProjectTree(), "global_topic_rec"));
  editProjects([](desktopProjectFile& f) { f.GlobalPinnedTopics = {}; });
  EXPECT_FALSE(find(app_->ListProjectTree(), "global_topic_rec"));

  runtime("tab_rec", "global", "", "rec", copyPath);
  tree = app_->ListProjectTree();
  ASSERT_TRUE(find(tree, "global_topic_rec"));
  EXPECT_TRUE(find(tree, "global_topic_rec")->Open);
  {
    std::unique_lock lock(app_->mu);
    app_->tabs.erase("tab_rec");
  }

  // The parent no longer holds the copy's last message: the copy is no longer covered and the
  // topic shows with the copy's turns.
  save("parent", "normal", {msgs[0]}, false);
  forgetListings();
  tree = app_->ListProjectTree();
  ASSERT_TRUE(find(tree, "global_topic_rec"));
  EXPECT_EQ(find(tree, "global_topic_rec")->Turns, 1);
}

// A folder whose listing outlasts the window is left out of that tree; its listing still lands
// in the cache, and the next tree shows it without listing again.
TEST_F(ProjectTreeTest, ASlowListingMissesTheTreeAndFillsTheCacheForTheNext) {
  const std::string dir = projectWithOneSession("slow");

  // Opened at the latest when the test ends, so the App's shutdown never waits on the listing.
  struct listingGate {
    std::promise<void> p;
    bool opened = false;
    void open() {
      if (!opened) p.set_value();
      opened = true;
    }
    ~listingGate() { open(); }
  };
  auto gate = std::make_shared<listingGate>();
  std::shared_future<void> open = gate->p.get_future().share();
  auto entered = std::make_shared<std::atomic<int>>(0);
  auto listed = std::make_shared<std::atomic<int>>(0);
  app_->projectTreeListingHook = [dir, open, entered, listed](const std::string& d) {
    if (d != dir) return;
    listed->fetch_add(1);
    entered->fetch_add(1);
    open.wait();
  };
  const int waitersBefore = clock_.Waiters();
  auto first = std::async(std::launch::async, [&] { return app_->ListProjectTree(); });
  ASSERT_TRUE(testing::eventually([&] { return entered->load() == 1; }));
  ASSERT_TRUE(clock_.BlockUntilWaiters(waitersBefore + 1));
  clock_.Advance(app_->projectTreeListingWindow);
  auto tree = first.get();
  const ProjectNode* t = find(tree, "topic_t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Turns, 0);

  gate->open();
  ASSERT_TRUE(testing::eventually([&] { return desktopSessionListCache().get(dir) != nullptr; }));
  tree = app_->ListProjectTree();
  t = find(tree, "topic_t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Turns, 1);
  EXPECT_EQ(listed->load(), 1);  // served from the cache
}

TEST_F(ProjectTreeTest, AFolderServedFromTheCacheIsNotFiledAgainUntilItsListingIsDropped) {
  const std::string dir = projectWithOneSession("cached");
  ASSERT_TRUE(find(app_->ListProjectTree(), "topic_t"));  // files and lists the folder
  ASSERT_TRUE(desktopSessionListCache().get(dir));

  // A session without a topic, saved behind the cache's back (as another process would).
  const std::string legacy = session(dir, "old", "", "project", projectRoot("cached"), 1);
  for (const std::string& f : {legacy, legacy + ".meta"}) {
    fs::last_write_time(f, fs::file_time_type::clock::now() + std::chrono::seconds(60));
  }
  const std::string node = "topic_" + legacySessionTopicID(legacy);
  auto filed = [&] {
    auto meta = session::LoadBranchMeta(legacy);
    return meta && *meta && !base::TrimSpace((*meta)->TopicID).empty();
  };
  EXPECT_FALSE(find(app_->ListProjectTree(), node));
  EXPECT_FALSE(filed());

  // Once the folder's listing is dropped, the next tree files the session and lists it.
  ASSERT_TRUE(desktopSessionListCache().invalidateDirs({dir}));
  EXPECT_TRUE(find(app_->ListProjectTree(), node));
  EXPECT_TRUE(filed());
}

TEST_F(ProjectTreeTest, AListingThatThrowsCountsAsFailed) {
  const std::string dir = projectWithOneSession("bad");
  auto fail = std::make_shared<std::atomic<bool>>(true);
  app_->projectTreeListingHook = [dir, fail](const std::string& d) {
    if (d == dir && fail->load()) throw std::runtime_error("listing broke");
  };
  auto tree = app_->ListProjectTree();  // answers without waiting out the window
  ASSERT_TRUE(find(tree, "topic_t"));
  EXPECT_EQ(find(tree, "topic_t")->Turns, 0);

  fail->store(false);
  tree = app_->ListProjectTree();
  EXPECT_EQ(find(tree, "topic_t")->Turns, 1);
}

TEST_F(ProjectTreeTest, ManyProjectsReadTheirTopicFiles) {
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    const std::string root = projectRoot("p" + std::to_string(i));
    addProjectWithTopics(root, {"t" + std::to_string(i)});
    title(root, "t" + std::to_string(i), "Topic " + std::to_string(i));
    want.push_back("project_" + root);
  }
  auto tree = app_->ListProjectTree();
  std::vector<std::string> got = keysOf(tree);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  ASSERT_EQ(got, want);
  for (const auto& p : tree) {
    ASSERT_EQ(p.Children.size(), 1u) << p.Key;
    EXPECT_EQ(p.Children[0].Label, "Topic " + p.Children[0].TopicID.substr(1)) << p.Key;
  }
}

}  // namespace
}  // namespace kestovan::desktop
