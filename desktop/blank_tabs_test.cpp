/*
 * Checks through App which open tab or indexed topic is reused, what a new tab takes over, and
 * what the session files and their metadata look like on disk. The reuse tests put a tab or a
 * topic session in place, call ensureBlankTab and compare the returned id or topic. Their loops
 * run on one App, so each pass ends by clearing the tabs, and the topic test also removes the
 * session folder. Tab fields and the App's tab tables are touched under app_->mu, while
 * ensureBlankTab, which takes that lock itself, is called without it.
 */
#include "desktop/blank_tabs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/session_dirs.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_identity.h"
#include "desktop/topic_sessions_test.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/session_testing.h"
#include "testsupport/child.h"

namespace kestovan::desktop {
namespace {

// Body of the child process that SessionLockHolder starts under this name. The lease has to be
// held by another process to count as foreign.
KESTOVAN_TEST_CHILD(blank_tabs_hold_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

// The content is filler, since the reuse test looks at the role alone.
provider::Message msg(std::string role) {
  return provider::Message{.Role = std::move(role), .Content = "x"};
}

// Adds to the opening fixture a project tab with a chosen history and two readings, the number of
// session files and the active tab, that show whether a call made something new or reused what was
// there.
class BlankTest : public testing::OpeningTest {
 protected:
  // A project tab of root_ with a controller holding history.
  opened projectTab(const std::string& id, std::vector<provider::Message> history) {
    auto t = addTab(id);
    t.ctrl->SetHistory(std::move(history));
    std::unique_lock lock(app_->mu);
    t.tab->WorkspaceRoot = root_;
    // Derived from the tab id, so "tab_auto" sits on "topic_tab_auto"; the title test builds the
    // same string to find the stored title.
    t.tab->TopicID = "topic_" + id;
    return t;
  }
  size_t SessionFiles() {
    size_t n = 0;
    const std::string dir = desktopSessionDir(root_);
    // The folder appears with the first session, and directory_iterator throws on a folder that
    // does not exist.
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      // The comparison adds 1 or 0, so the metadata files beside a session do not raise the count.
      n += e.path().extension() == ".jsonl";
    }
    return n;
  }
  std::string Active() {
    std::shared_lock lock(app_->mu);
    return app_->activeTabID;
  }
};

TEST_F(BlankTest, TheSecondCallReusesTheFirstBlankTab) {
  auto first = app_->EnsureBlankTab("project", root_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Active);
  EXPECT_EQ(first->TopicTitle, "新的会话");
  EXPECT_EQ(SessionFiles(), 1u);
  auto meta = session::LoadBranchMeta(first->SessionPath);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->TopicID, first->TopicID);
  EXPECT_EQ(app_->loadTopicTitleSource(root_, first->TopicID), "auto");
  EXPECT_GT(app_->loadTopicCreatedAt(root_, first->TopicID), 0);
  EXPECT_EQ(loadProjectsFile().Projects.at(0).Topics.at(0), first->TopicID);

  // The padded scope trims to the same target, so the first tab has to come back, with no second
  // session file.
  auto second = app_->EnsureBlankTab(" project ", root_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(SessionFiles(), 1u);

  // A scope other than "project" becomes global, and the project's blank tab is no match for it
  // although it is still empty.
  auto global = app_->EnsureBlankTab("anything", "");
  ASSERT_TRUE(global) << global.error().Message();
  EXPECT_NE(global->ID, first->ID);
  EXPECT_EQ(global->Scope, "global");
  EXPECT_EQ(global->WorkspaceRoot, globalWorkspaceRoot());

  // The root is trimmed before the check, so blanks alone count as missing.
  auto refused = app_->EnsureBlankTab("project", "  ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "workspaceRoot is required");
}

TEST_F(BlankTest, WhichOpenTabsAreReusable) {
  struct reuseCase {
    std::string name;
    std::vector<provider::Message> history;
    bool busy = false;
    bool reused = false;
  };
  const std::vector<reuseCase> cases = {
      {"empty history", {}, false, true},
      {"only system messages", {msg("system"), msg("system")}, false, true},
      {"a user message", {msg("system"), msg("user")}, false, false},
      {"a running turn", {}, true, false},
  };
  for (const reuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = projectTab("tab_c", c.history);
    // Set after the history, so the running-turn case differs from the first one only in being
    // busy.
    t.ctrl->SetBusy(c.busy);
    auto got = app_->ensureBlankTab("project", root_, "");
    ASSERT_TRUE(got) << got.error().Message();
    // The fixture tab is the only candidate: getting its id back means reuse, any other id means a
    // new tab was made.
    EXPECT_EQ(got->ID == "tab_c", c.reused);
    // Without this a blank tab left by one case would be picked up by the next and hide its
    // result.
    std::unique_lock lock(app_->mu);
    app_->tabs.clear();
    app_->tabOrder.clear();
    app_->activeTabID.clear();
  }
}

TEST_F(BlankTest, AReusedTabGetsItsAutomaticTitleReset) {
  // Both passes start from the same title and differ only in its source, so the source alone
  // explains the outcome.
  for (const std::string source : {"auto", "manual"}) {
    SCOPED_TRACE(source);
    auto t = projectTab("tab_" + source, {});
    const std::string topic = "topic_tab_" + source;
    ASSERT_FALSE(setTopicTitleWithSource(root_, topic, "Parser work", source));
    {
      std::unique_lock lock(app_->mu);
      t.tab->TopicTitle = "Parser work";
      t.tab->topicTitleSource = source;
    }
    auto got = app_->ensureBlankTab("project", root_, "");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->ID, t.tab->ID);
    const std::string want = source == "auto" ? "新的会话" : "Parser work";
    // The stored title and the tab's own copy are separate, and the reset has to change both.
    EXPECT_EQ(app_->topicTitleForTab("project", root_, topic), want);
    std::unique_lock lock(app_->mu);
    EXPECT_EQ(t.tab->TopicTitle, want);
    app_->tabs.clear();
    app_->tabOrder.clear();
  }
}

TEST_F(BlankTest, AnIndexedEmptyTopicIsReusedUnlessItIsTaken) {
  struct topicCase {
    std::string name;
    std::function<void(const std::string& session)> taken;  // null: reusable
    std::vector<std::string> roles;
  };
  // Declared outside the loop so that the lease is still held when ensureBlankTab runs; the reset
  // at the end of the pass gives it up.
  std::unique_ptr<session::testutil::SessionLockHolder> holder;
  const std::vector<topicCase> cases = {
      {"empty", nullptr, {}},
      {"only system messages", nullptr, {"system"}},
      {"with content", [](const std::string&) {}, {"user"}},
      {"deleted", [&](const std::string&) { setDeletedTopics({"topic_e"}); }, {}},
      {"open in a tab",
       [&](const std::string&) {
         // The user message keeps this tab from being reused itself, so the case rests on its
         // topic being left out of the candidates.
         auto t = projectTab("tab_open", {msg("user")});
         std::unique_lock lock(app_->mu);
         t.tab->TopicID = "topic_e";
       },
       {}},
      {"leased elsewhere",
       [&](const std::string& session) {
         holder = std::make_unique<session::testutil::SessionLockHolder>("blank_tabs_hold_lease",
                                                                         session);
         ASSERT_TRUE(holder->locked());
       },
       {}},
  };
  for (const topicCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(prependTopicInProjectsFile(root_, "topic_e"));
    ASSERT_FALSE(setTopicTitleWithSource(root_, "topic_e", "新的会话", "auto"));
    const std::string session = desktopSessionDir(root_) + "/e.jsonl";
    testing::writeTopicSession(
        session, {.topic = "topic_e", .scope = "project", .root = root_, .roles = c.roles});
    // For the case with content this call does nothing: the user message written above takes the
    // topic, and the non-null function only marks the topic as one that must not come back.
    if (c.taken) c.taken(session);

    auto got = app_->ensureBlankTab("project", root_, "");
    ASSERT_TRUE(got) << got.error().Message();
    if (c.taken) {
      EXPECT_NE(got->TopicID, "topic_e");
    } else {
      EXPECT_EQ(got->TopicID, "topic_e");
      // The topic has no stored creation time, so the call has to store one, and the fixture
      // clock's current time is expected.
      EXPECT_EQ(
          app_->loadTopicCreatedAt(root_, "topic_e"),
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
              .count());
    }
    holder.reset();
    setDeletedTopics({});
    // A time of zero counts as not set, so the next pass has to store it again.
    ASSERT_FALSE(setTopicCreatedAt(root_, "topic_e", 0));
    std::filesystem::remove_all(desktopSessionDir(root_));
    std::unique_lock lock(app_->mu);
    app_->tabs.clear();
    app_->tabOrder.clear();
    app_->activeTabID.clear();
  }
}

TEST_F(BlankTest, SettingsOfTheNewTab) {
  // No active tab: "full"; the active tab's token mode; the argument over both.
  auto none = app_->ensureBlankTab("global", "", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->TokenMode, "full");
  EXPECT_EQ(none->Mode, "normal");

  // The user message rules this tab out for reuse, so the next call makes a new tab that takes its
  // settings from this active one.
  auto busy = projectTab("tab_busy", {msg("user")});
  {
    std::unique_lock lock(app_->mu);
    busy.tab->tokenMode = "economy";
    busy.tab->mcpOrder = {"b", "a"};
    busy.tab->disabledMCP["a"] = ServerView{.name = "a", .status = "disabled"};
    app_->activeTabID = "tab_busy";
  }
  auto economy = app_->ensureBlankTab("project", root_, "");
  ASSERT_TRUE(economy);
  EXPECT_EQ(economy->TokenMode, "economy");
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(app_->tabs.at(economy->ID)->mcpOrder, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(app_->tabs.at(economy->ID)->disabledMCP.count("a"), 1u);
  }
  {
    std::unique_lock lock(app_->mu);
    app_->tabs.erase(economy->ID);
    std::erase(app_->tabOrder, economy->ID);
    // The tab just made is blank and active. Unless it is removed and tab_busy made active again,
    // the next call would return it with "economy" and never look at its argument.
    app_->activeTabID = "tab_busy";
  }
  auto delivery = app_->ensureBlankTab("project", root_, "delivery");
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->TokenMode, "delivery");

  WriteUserConfig("[desktop]\ndefault_tool_approval_mode = \"yolo\"\n");
  // Another root, because the blank tab of root_ would be reused there and the new default would
  // not be applied.
  auto yolo = app_->ensureBlankTab("project", work_ + "/other", "");
  ASSERT_TRUE(yolo) << yolo.error().Message();
  // The mode follows from the tool approval mode: ensureBlankTab derives "yolo" from the
  // configured default.
  EXPECT_EQ(yolo->Mode, "yolo");
  EXPECT_EQ(yolo->ToolApprovalMode, "yolo");
}

TEST_F(BlankTest, AFailedSessionFileLeavesTheTabsAsTheyWere) {
  projectTab("tab_busy", {msg("user")});
  std::vector<std::string> order;
  {
    std::shared_lock lock(app_->mu);
    order = app_->tabOrder;
  }
  const std::string taken = desktopSessionDir(root_) + "/taken.jsonl";
  testing::writeTopicSession(taken, {.topic = "x"});
  // Every attempt is given the same existing path, so all three tries fail with a taken name.
  swapEmptySessionPathGenerator([&](std::string_view, std::string_view) { return taken; });

  auto got = app_->ensureBlankTab("project", root_, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "create empty session file: exhausted filename retries");
  std::shared_lock lock(app_->mu);
  // Only tab_busy is left: the new tab was given up before it reached the tables.
  EXPECT_EQ(app_->tabs.size(), 1u);
  EXPECT_EQ(app_->tabOrder, order);
  EXPECT_EQ(app_->activeTabID, "tab_busy");
}

TEST_F(BlankTest, EmptySessionFiles) {
  auto refused = App::createEmptySessionFile("  ", "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "session dir is required");

  const std::string dir = home_ + "/new/sessions";
  auto made = App::createEmptySessionFile(dir, "local/m1");
  ASSERT_TRUE(made) << made.error().Message();
  // The slash in the model name comes out as a dash, so the name stays within one file name and
  // adds no folder.
  EXPECT_TRUE(made->ends_with("-local-m1.jsonl")) << *made;
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto meta = session::LoadBranchMeta(*made);
  ASSERT_TRUE(meta && *meta);

  // A taken name is tried again, up to three names in all.
  int calls = 0;
  swapEmptySessionPathGenerator([&](std::string_view, std::string_view) {
    // Incremented before the comparison: calls one and two give the taken path, call three the
    // free one, which is the last try allowed.
    return ++calls < 3 ? *made : dir + "/free.jsonl";
  });
  auto third = App::createEmptySessionFile(dir, "");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, dir + "/free.jsonl");
  calls = 0;
  swapEmptySessionPathGenerator([&](std::string_view, std::string_view) {
    ++calls;
    return *made;
  });
  auto exhausted = App::createEmptySessionFile(dir, "");
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().Message(), "create empty session file: exhausted filename retries");
  EXPECT_EQ(calls, 3);
}

TEST_F(BlankTest, PinningTheWorkspaceAndTopic) {
  const std::string path = home_ + "/s/p.jsonl";
  testing::writeTopicSession(path, {.topic = "old"});
  // The padding of the scope and the trailing slash of the root are both expected to disappear.
  ASSERT_FALSE(App::pinSessionBranchMeta(path, " project ", root_ + "/", "topic_1", "T"));
  auto meta = session::LoadBranchMeta(path);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Scope, "project");
  EXPECT_EQ((*meta)->WorkspaceRoot, root_);  // normalised
  EXPECT_EQ((*meta)->TopicID, "topic_1");
  EXPECT_EQ((*meta)->TopicTitle, "T");
  // The binding must not move the update time.
  EXPECT_EQ((*meta)->UpdatedAt, base::Time(std::chrono::seconds(1'700'000'000)));

  // A root is passed along with the non-project scope to show that it is dropped.
  ASSERT_FALSE(App::pinSessionBranchMeta(path, "other", root_, "topic_2", "U"));
  meta = session::LoadBranchMeta(path);
  EXPECT_EQ((*meta)->Scope, "global");
  EXPECT_EQ((*meta)->WorkspaceRoot, "");

  base::Error err = App::pinNewEmptySessionBranchMeta(path, "project", " ", "t", "x");
  ASSERT_TRUE(err);
  // The clean-up raises no error of its own, so the message holds the binding error alone.
  EXPECT_EQ(err.Message(), "pin empty session metadata: project workspace root is required");
}

TEST_F(BlankTest, WhetherASessionPathHasContent) {
  const std::string dir = home_ + "/content";
  testing::writeTopicSession(dir + "/zero.jsonl", {.topic = "t"});
  testing::writeTopicSession(dir + "/system.jsonl", {.topic = "t", .roles = {"system"}});
  testing::writeTopicSession(dir + "/user.jsonl", {.topic = "t", .roles = {"system", "user"}});
  Write(dir + "/broken.jsonl", "not json\n");
  std::filesystem::create_directories(dir + "/folder.jsonl");
  struct contentCase {
    std::string path;
    bool noContent;
  };
  // Relative names are taken inside dir. Only proven emptiness gives true: the file that does not
  // parse, the folder and the path outside dir all give false.
  for (const contentCase& c : std::vector<contentCase>{{"  ", true},
                                                       {"zero.jsonl", true},
                                                       {dir + "/system.jsonl", true},
                                                       {"user.jsonl", false},
                                                       {"broken.jsonl", false},
                                                       {"folder.jsonl", false},
                                                       {home_ + "/elsewhere.jsonl", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(App::sessionPathHasNoContent(dir, c.path), c.noContent);
  }
}

}  // namespace
}  // namespace kestovan::desktop
