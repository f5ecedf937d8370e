#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "desktop/app.h"
#include "desktop/fake_session_test.h"
#include "desktop/tab_build.h"
#include "session/session.h"

namespace kestovan::desktop {
namespace {

using testing::FakeSession;

TEST(TabLookup, BlankIdsMeanTheActiveTabOthersAreLookedUpAsGiven) {
  auto app = NewApp();
  auto a = std::make_shared<WorkspaceTab>("tab_a");
  auto b = std::make_shared<WorkspaceTab>("tab_b");
  auto ctrl = std::make_shared<FakeSession>();
  b->Ctrl = ctrl;
  {
    std::unique_lock lock(app->mu);
    app->tabs = {{a->ID, a}, {b->ID, b}};
    app->activeTabID = "tab_gone";
  }
  // An active id naming no open tab is no active tab.
  EXPECT_EQ(app->activeTab(), nullptr);
  EXPECT_EQ(app->tabByID("  "), nullptr);
  {
    std::unique_lock lock(app->mu);
    app->activeTabID = "tab_b";
  }
  struct Case {
    std::string id;
    std::shared_ptr<WorkspaceTab> want;
  };
  for (const Case& c : {Case{"", b}, Case{" \t", b}, Case{"tab_a", a}, Case{" tab_a", nullptr},
                        Case{"tab_x", nullptr}}) {
    EXPECT_EQ(app->tabByID(c.id), c.want) << "[" << c.id << "]";
  }
  EXPECT_EQ(app->activeCtrl(), ctrl);
  EXPECT_EQ(app->ctrlByTabID(""), ctrl);
  EXPECT_EQ(app->ctrlByTabID("tab_a"), nullptr);
}

TEST(TabLookup, ALoadedSessionMatchesOnlyItsOwnSessionFile) {
  loadedTabSession empty{"/s/a.jsonl", nullptr};
  EXPECT_FALSE(empty.matches("/s/a.jsonl"));
  loadedTabSession blank{"", std::make_shared<session::Session>()};
  EXPECT_FALSE(blank.matches(""));
  loadedTabSession loaded{"/s/a.jsonl", std::make_shared<session::Session>()};
  EXPECT_TRUE(loaded.matches("/s/a.jsonl"));
  EXPECT_FALSE(loaded.matches("/s/b.jsonl"));
}

}  // namespace
}  // namespace kestovan::desktop
