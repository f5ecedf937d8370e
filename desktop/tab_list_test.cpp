#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_meta.h"
#include "session/meta.h"

namespace kestovan::desktop {
namespace {

using ListTest = testing::TabAppTest;

TEST_F(ListTest, ListsOpenTabsInRepairedOrder) {
  addTab("tab_c");
  addTab("tab_a");
  addTab("tab_b");
  {
    std::unique_lock lock(app_->mu);
    // Names a closed tab and misses two open ones.
    app_->tabOrder = {"tab_c", "tab_closed"};
  }
  std::vector<std::string> ids;
  for (const TabMeta& m : app_->ListTabs()) ids.push_back(m.ID + (m.Active ? "*" : ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"tab_c*", "tab_a", "tab_b"}));
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(app_->tabOrder, (std::vector<std::string>{"tab_c", "tab_a", "tab_b"}));
}

TEST_F(ListTest, TheJSONViewOfATab) {
  auto bare = addTab("tab_bare", {.ready = false, .controller = false});
  auto live = addTab("tab_live");
  const std::string session = state_ + "/sessions/s1.jsonl";
  Write(session, "");
  session::BranchMeta meta;
  meta.ParentID = "parent1";
  meta.Recovered = true;
  meta.RecoveryReason = "lock busy";
  ASSERT_FALSE(session::SaveBranchMeta(session, meta));
  {
    std::unique_lock lock(app_->mu);
    bare.tab->WorkspaceRoot = "/w/proj";
    bare.tab->TopicID = "topic_1";
    bare.tab->TopicTitle = "新的会话";
    bare.tab->topicTitleSource = "auto";
    bare.tab->mode = "plan";
    bare.tab->toolApprovalMode = "auto";
    bare.tab->tokenMode = "odd";
    live.tab->Scope = "global";
    live.tab->WorkspaceRoot = "/g";
    live.tab->SessionPath = session;
    live.tab->Label = "model-x";
    app_->activeTabID = "tab_live";
  }
  app_->desktopLocale = 1;
  live.ctrl->HoldTurns(true);
  live.ctrl->Submit("work");
  ASSERT_TRUE(live.ctrl->WaitRunning());

  Bridge bridge(1);
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  auto reply = bridge.Dispatch("kestovan://app", R"({"op":"ListTabs"})");
  ASSERT_TRUE(reply) << reply.error().Message();
  live.ctrl->ReleaseTurn();
  ASSERT_TRUE(live.ctrl->WaitTurns(1));

  base::Json got = base::Json::parse(*reply);
  ASSERT_EQ(got.size(), 2u);
  // A tab without a controller: its stored settings, and every runtime flag off.
  EXPECT_EQ(got[0], base::Json::parse(R"({
    "id": "tab_bare", "scope": "project", "workspaceRoot": "/w/proj", "workspaceName": "proj",
    "workspacePath": "/w/proj", "topicId": "topic_1", "topicTitle": "New session", "label": "",
    "ready": false, "runtime": {"phase": "starting", "epoch": ""}, "running": false,
    "cancellable": false, "mode": "plan", "collaborationMode": "plan",
    "toolApprovalMode": "auto", "tokenMode": "full", "goalStatus": "stopped",
    "active": false, "cwd": "/w/proj"})"));
  const base::Json& l = got[1];
  EXPECT_EQ(l["workspaceName"], "Global");
  EXPECT_EQ(l["sessionPath"], session);
  EXPECT_EQ(l["ready"], true);
  EXPECT_EQ(l["runtime"]["phase"], "ready");
  EXPECT_EQ(l["running"], true);
  EXPECT_EQ(l["cancellable"], true);
  EXPECT_EQ(l["active"], true);
  EXPECT_EQ(l["recovered"], true);
  EXPECT_EQ(l["recoveryReason"], "lock busy");
  EXPECT_EQ(l["recoveryParentId"], "parent1");
  EXPECT_FALSE(l.contains("recoveryDigest"));
  EXPECT_FALSE(l.contains("readOnly"));
}

}  // namespace
}  // namespace kestovan::desktop
