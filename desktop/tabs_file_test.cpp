/*
 * Checks the tab file end to end: tabs are put straight into an App, saved into a temporary home
 * and compared as exact text or read back with loadTabsFile. Further tests cover the repair of the
 * tab order, snapshots written out of order, damaged input and the cut to a single tab. Code that
 * touches the App's tabs or calls a Locked method holds app->mu, while saveTabsWrite is also run
 * without it.
 */
#include "desktop/tabs_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/fake_session_test.h"
#include "desktop/tab.h"
#include "desktop/tabs_testing.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged; a file that cannot be opened gives an empty string, so a comparison
// fails rather than throws.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Puts the tab into the map without adding it to tabOrder, so each test decides what the order
// holds. The caller holds app.mu.
std::shared_ptr<WorkspaceTab> addTab(App& app, const std::string& id) {
  auto tab = std::make_shared<WorkspaceTab>(id);
  tab->Scope = "global";
  app.tabs[id] = tab;
  return tab;
}

// Three tabs cover the saved forms: tab_a holds values that are left out, tab_b sets nearly every
// member, and tab_c shows "balanced" left out and "full" approval saved as "yolo".
TEST(TabsFileTest, EntriesAsSaved) {
  testutil::TabsEnv env;
  auto app = NewApp();
  std::unique_lock lock(app->mu);
  auto plain = addTab(*app, "tab_a");
  plain->tokenMode = "full";
  plain->mode = "normal";
  plain->toolApprovalMode = "ask";
  plain->goal = "";
  auto set = addTab(*app, "tab_b");
  set->Scope = "project";
  set->WorkspaceRoot = "/w/p<1>";
  set->TopicID = "topic_1";
  set->SessionPath = env.Path("s.jsonl");
  set->model = "vendor/m";
  // Set but empty, which has to appear in the file, unlike the unset effort of the other two tabs.
  set->effort = "";
  set->tokenMode = "eco";
  set->mode = "yolo-plan";
  set->goal = " running ";
  set->toolApprovalMode = "AUTO";
  auto balanced = addTab(*app, "tab_c");
  balanced->tokenMode = "balanced";
  balanced->toolApprovalMode = "full";
  // Differs from the id order of the map, so the expected text shows that the file follows
  // tabOrder.
  app->tabOrder = {"tab_b", "tab_a", "tab_c"};
  app->activeTabID = "tab_b";
  app->saveTabsLocked();

  EXPECT_EQ(fileText(env.Home() + "/desktop-tabs.json"),
            R"({
  "tabs": [
    {
      "id": "tab_b",
      "scope": "project",
      "workspaceRoot": "/w/p\u003c1\u003e",
      "topicId": "topic_1",
      "sessionPath": ")" +
                env.Path("s.jsonl") + R"(",
      "model": "vendor/m",
      "effort": "",
      "tokenMode": "economy",
      "mode": "plan-yolo",
      "goal": "running",
      "toolApprovalMode": "auto"
    },
    {
      "id": "tab_a",
      "scope": "global",
      "workspaceRoot": "",
      "topicId": ""
    },
    {
      "id": "tab_c",
      "scope": "global",
      "workspaceRoot": "",
      "topicId": "",
      "toolApprovalMode": "yolo"
    }
  ],
  "activeTab": "tab_b"
})");
  EXPECT_FALSE(fs::exists(env.Home() + "/desktop-tabs.json.tmp"));

  // What was written reads back as written.
  desktopTabsFile loaded = loadTabsFile();
  ASSERT_EQ(loaded.Tabs.size(), 3u);
  EXPECT_EQ(loaded.ActiveTab, "tab_b");
  // The difference between an empty and an unset effort survives the round trip.
  EXPECT_EQ(loaded.Tabs[0].Effort, std::optional<std::string>(""));
  EXPECT_EQ(loaded.Tabs[1].Effort, std::nullopt);
  EXPECT_EQ(loaded.Tabs[0].Mode, "plan-yolo");
  // Encoding the loaded entries gives the same bytes, so a load followed by a save does not alter
  // the file.
  EXPECT_EQ(encodeDesktopTabsFile(loaded), fileText(env.Home() + "/desktop-tabs.json"));
}

// The goal text stays the same while the status changes; "running" comes last, so the goal must
// reappear after three saves without it.
TEST(TabsFileTest, OnlyARunningGoalIsSaved) {
  testutil::TabsEnv env;
  auto app = NewApp();
  std::unique_lock lock(app->mu);
  auto tab = addTab(*app, "tab_a");
  auto ctrl = std::make_shared<testing::FakeSession>();
  tab->Ctrl = ctrl;
  ctrl->SetGoal("ship it");
  for (const char* status : {"blocked", "stopped", "complete", "running"}) {
    SCOPED_TRACE(status);
    ctrl->SetGoalStatus(status);
    app->saveTabsLocked();
    ASSERT_EQ(loadTabsFile().Tabs.size(), 1u);
    EXPECT_EQ(loadTabsFile().Tabs[0].Goal, std::string(status) == "running" ? "ship it" : "");
  }
}

TEST(TabsFileTest, NoTabsIsNull) {
  EXPECT_EQ(encodeDesktopTabsFile({.ActiveTab = "tab_x"}),
            "{\n  \"tabs\": null,\n  \"activeTab\": \"tab_x\"\n}");
}

// The order starts with a stale id, a repeated id and a missing tab. tab_c keeps its first place,
// tab_gone and the second tab_c drop out, and tab_d is appended.
TEST(TabsFileTest, TabOrderIsRepaired) {
  testutil::TabsEnv env;
  auto app = NewApp();
  std::unique_lock lock(app->mu);
  for (const char* id : {"tab_a", "tab_b", "tab_c", "tab_d"}) addTab(*app, id);
  app->tabOrder = {"tab_c", "tab_gone", "tab_a", "tab_c", "tab_b"};
  auto [ids, changed] = app->orderedTabIDsSnapshotLocked();
  EXPECT_EQ(ids, (std::vector<std::string>{"tab_c", "tab_a", "tab_b", "tab_d"}));
  EXPECT_TRUE(changed);
  EXPECT_EQ(app->tabOrder.size(), 5u);  // the snapshot leaves it alone

  app->saveTabsLocked();
  // Saving goes through orderedTabIDsLocked, which stores the repaired order, so the next snapshot
  // reports no change.
  EXPECT_EQ(app->tabOrder, ids);
  EXPECT_FALSE(app->orderedTabIDsSnapshotLocked().second);
  std::vector<std::string> saved;
  for (const auto& e : loadTabsFile().Tabs) saved.push_back(e.ID);
  EXPECT_EQ(saved, ids);

  // An order that only lacks a tab, and one of the same length holding a stale id.
  app->tabOrder = {"tab_c", "tab_a", "tab_b"};
  EXPECT_TRUE(app->orderedTabIDsSnapshotLocked().second);
  app->tabOrder = {"tab_c", "tab_a", "tab_b", "tab_x"};
  // Here the repaired list has four ids, as many as tabOrder, so comparing sizes alone would miss
  // the change.
  EXPECT_TRUE(app->orderedTabIDsSnapshotLocked().second);

  app->tabOrder = {"tab_a", "tab_b", "tab_a"};
  // Both occurrences of tab_a go, but the tab is still in the map and comes back behind tab_b in
  // the next ordering.
  app->removeTabOrderLocked("tab_a");
  EXPECT_EQ(app->tabOrder, (std::vector<std::string>{"tab_b"}));
  EXPECT_EQ(app->orderedTabIDsLocked(),
            (std::vector<std::string>{"tab_b", "tab_a", "tab_c", "tab_d"}));
  EXPECT_EQ(app->tabOrder.size(), 4u);
}

// Splits a save into its two halves, so that the order of the writes can be chosen independently
// of the order of the snapshots.
TEST(TabsFileTest, AnOlderSnapshotNeverReplacesANewerOne) {
  testutil::TabsEnv env;
  auto app = NewApp();
  tabsFileSnapshot first, second;
  {
    std::unique_lock lock(app->mu);
    addTab(*app, "tab_a");
    app->activeTabID = "tab_a";
    first = app->saveTabsCollectLocked();
    addTab(*app, "tab_b");
    app->activeTabID = "tab_b";
    second = app->saveTabsCollectLocked();
  }
  EXPECT_LT(first.version, second.version);
  // The write halves run in reverse order.
  app->saveTabsWrite(second);
  // Older than the version just written, so this call returns without touching the file.
  app->saveTabsWrite(first);
  EXPECT_EQ(loadTabsFile(), second.file);
  // The same version again is written.
  fs::remove(env.Home() + "/desktop-tabs.json");
  app->saveTabsWrite(second);
  EXPECT_EQ(loadTabsFile(), second.file);

  // A failed write keeps the marker: the next snapshot is written as usual.
  fs::remove_all(env.Home());
  // A plain file now stands where the home folder should be, so the folder cannot be created and
  // the write fails.
  std::ofstream(env.Home()) << "";
  tabsFileSnapshot third;
  {
    std::unique_lock lock(app->mu);
    third = app->saveTabsCollectLocked();
  }
  app->saveTabsWrite(third);
  // Still the version of the last successful write, not that of the failed one.
  EXPECT_EQ(app->tabsLastWrittenVersion, second.version);
  fs::remove(env.Home());
  // With the path free again the old snapshot is still refused, although there is no file it could
  // overwrite.
  app->saveTabsWrite(first);
  EXPECT_FALSE(fs::exists(env.Home() + "/desktop-tabs.json"));
  // The snapshot that failed before is accepted now, because its version is above the marker.
  app->saveTabsWrite(third);
  EXPECT_EQ(loadTabsFile(), third.file);
}

TEST(TabsFileTest, ReadingIsLenient) {
  testutil::TabsEnv env;
  fs::create_directories(env.Home());
  const std::string path = env.Home() + "/desktop-tabs.json";
  EXPECT_EQ(loadTabsFile(), desktopTabsFile{});  // missing

  // In the last case the number 7 is dropped as an entry, while the object with a numeric id is
  // kept with an empty ID and its usable members.
  const struct {
    const char* name;
    std::string text;
    desktopTabsFile want;
  } cases[] = {
      {"empty file", "", {}},
      {"not json", "{\"tabs\": [", {}},
      {"not an object", "[1, 2]", {}},
      {"null tabs", R"({"tabs": null, "activeTab": "tab_a"})", {.ActiveTab = "tab_a"}},
      {"unknown keys and versions are ignored",
       R"({"version": 3, "tabs": [{"id": "tab_a", "scope": "odd", "extra": {"x": 1},
           "mode": "YOLO", "effort": null}], "activeTab": "tab_a", "more": true})",
       {.Tabs = {{.ID = "tab_a", .Scope = "odd", .Mode = "YOLO"}}, .ActiveTab = "tab_a"}},
      {"wrong types are skipped",
       R"({"tabs": [7, {"id": 5, "scope": "project", "readOnly": "yes", "effort": "high"},
           {"id": "tab_b", "readOnly": true}], "activeTab": 3})",
       {.Tabs = {{.Scope = "project", .Effort = "high"}, {.ID = "tab_b", .ReadOnly = true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncation keeps the end of a longer earlier case from staying in the file.
    std::ofstream(path, std::ios::trunc | std::ios::binary) << c.text;
    EXPECT_EQ(loadTabsFile(), c.want);
  }
  // UTF-16 with a byte-order mark is read as text.
  std::ofstream(path, std::ios::trunc | std::ios::binary) << std::string("\xFF\xFE{\0}\0", 6);
  EXPECT_EQ(loadTabsFile(), desktopTabsFile{});
  std::ofstream(path, std::ios::trunc | std::ios::binary)
      << std::string("\xEF\xBB\xBF{\"activeTab\": \"tab_z\"}");
  // The UTF-8 byte-order mark is removed before parsing; left in, it would make the JSON
  // unreadable and the id empty.
  EXPECT_EQ(loadTabsFile().ActiveTab, "tab_z");
}

// The cut matches the active id after trimming, falls back to the first entry for an unknown id,
// and leaves a single entry alone even when its active id matches nothing.
TEST(TabsFileTest, SingleSurface) {
  for (auto [style, want] :
       {std::pair{"creation", true}, {" Workbench ", true}, {"classic", false}, {"", false}}) {
    EXPECT_EQ(singleSurfaceLayoutStyle(style), want) << style;
  }
  const desktopTabsFile three{.Tabs = {{.ID = "tab_a"}, {.ID = "tab_b"}, {.ID = "tab_c"}},
                              .ActiveTab = " tab_b "};
  EXPECT_EQ(singleSurfaceTabsFile(three),
            (desktopTabsFile{.Tabs = {{.ID = "tab_b"}}, .ActiveTab = "tab_b"}));
  desktopTabsFile unknown = three;
  unknown.ActiveTab = "tab_x";
  EXPECT_EQ(singleSurfaceTabsFile(unknown),
            (desktopTabsFile{.Tabs = {{.ID = "tab_a"}}, .ActiveTab = "tab_a"}));
  const desktopTabsFile one{.Tabs = {{.ID = "tab_a"}}, .ActiveTab = "tab_x"};
  EXPECT_EQ(singleSurfaceTabsFile(one), one);
}

using SingleSurfaceLayoutTest = testing::AppTest;

// The "odd" case differs from singleSurfaceLayoutStyle, which is false for an unknown name: the
// configuration accessor in between turns it into a style that shows one tab.
TEST_F(SingleSurfaceLayoutTest, FollowsTheUserConfigurationAndHoldsWhenItCannotBeRead) {
  // No file: the default layout, which shows one tab.
  EXPECT_TRUE(app_->singleSurfaceLayoutEnabled());
  const struct {
    const char* toml;
    bool want;
  } cases[] = {
      {"[desktop]\nlayout_style = \"classic\"\n", false},
      {"[desktop]\nlayout_style = \" Creation \"\n", true},
      {"[desktop]\nlayout_style = \"odd\"\n", true},
      // Damaged: the settings view cannot read it, so one tab is shown.
      {"[desktop\nlayout_style = \"classic\"\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    WriteUserConfig(c.toml);
    EXPECT_EQ(app_->singleSurfaceLayoutEnabled(), c.want);
  }
}

}  // namespace
}  // namespace kestovan::desktop
