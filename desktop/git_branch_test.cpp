#include "desktop/git_branch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "desktop/tab_fixture_test.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;

class GitBranchTest : public testing::TabAppTest {
 protected:
  void TearDown() override {
    swapWorkspaceGitBranchResolver(nullptr);
    TabAppTest::TearDown();
  }
  // Runs git in dir; true when it succeeded.
  bool git(const std::string& dir, const std::string& args) {
    const std::string cmd =
        "git -C '" + dir + "' -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
};

TEST_F(GitBranchTest, BranchOfAWorkingTree) {
  base::env::Set("PATH", "/usr/local/bin:/usr/bin:/bin");  // the fixture's environment has none
  const std::string repo = work_ + "/repo";
  std::filesystem::create_directories(repo);
  ASSERT_TRUE(git(repo, "init -q -b trunk"));
  ASSERT_TRUE(git(repo, "commit -q --allow-empty -m one"));
  EXPECT_EQ(workspaceGitBranch(base::Background(), repo), "trunk");
  ASSERT_TRUE(git(repo, "checkout -q --detach"));
  const std::string detached = workspaceGitBranch(base::Background(), repo);
  EXPECT_TRUE(detached.starts_with("@") && detached.size() > 4) << detached;
  std::filesystem::create_directories(work_ + "/plain");
  EXPECT_EQ(workspaceGitBranch(base::Background(), work_ + "/plain"), "");
}

TEST_F(GitBranchTest, TheCacheAnswersAtOnceAndRefreshesInTheBackground) {
  std::atomic<int> resolved{0};
  std::string branch = "main";
  swapWorkspaceGitBranchResolver([&](const base::Context&, std::string_view) {
    ++resolved;
    return branch;
  });
  std::vector<std::function<void()>> queued;
  auto start = [&](std::function<void()> fn) {
    queued.push_back(std::move(fn));
    return true;
  };
  auto runQueued = [&] {
    auto q = std::move(queued);
    queued.clear();
    for (auto& fn : q) fn();
  };
  const std::string root = work_ + "/cached";
  // First lookup: nothing known yet; a second one while the refresh runs starts no other.
  EXPECT_EQ(workspaceGitBranchForMeta(root, base::Background(), start, clock_), "");
  EXPECT_EQ(workspaceGitBranchForMeta(root + "/", base::Background(), start, clock_), "");
  EXPECT_EQ(queued.size(), 1u);
  runQueued();
  EXPECT_EQ(workspaceGitBranchForMeta(root, base::Background(), start, clock_), "main");
  EXPECT_TRUE(queued.empty());

  // Stale after 2 seconds: the old branch at once, the new one after the refresh.
  branch = "feature";
  clock_.Advance(2s);
  EXPECT_EQ(workspaceGitBranchForMeta(root, base::Background(), start, clock_), "main");
  runQueued();
  EXPECT_EQ(workspaceGitBranchForMeta(root, base::Background(), start, clock_), "feature");
  EXPECT_EQ(resolved.load(), 2);

  // A refresh that cannot start leaves the entry free for the next lookup.
  clock_.Advance(3s);
  EXPECT_EQ(workspaceGitBranchForMeta(
                root, base::Background(), [](auto) { return false; }, clock_),
            "feature");
  EXPECT_EQ(workspaceGitBranchForMeta(root, base::Background(), start, clock_), "feature");
  EXPECT_EQ(queued.size(), 1u);
}

TEST_F(GitBranchTest, PastTwoHundredFiftySixRootsARefreshDropsTheExpiredOnes) {
  swapWorkspaceGitBranchResolver([](const base::Context&, std::string_view) { return "b"; });
  std::vector<std::function<void()>> queued;
  auto start = [&](std::function<void()> fn) {
    queued.push_back(std::move(fn));
    return true;
  };
  auto runQueued = [&] {
    auto q = std::move(queued);
    queued.clear();
    for (auto& fn : q) fn();
  };
  const std::string base = work_ + "/many/r";
  for (int i = 0; i < 257; ++i) {
    (void)workspaceGitBranchForMeta(base + std::to_string(i), base::Background(), start, clock_);
  }
  runQueued();
  EXPECT_EQ(workspaceGitBranchForMeta(base + "0", base::Background(), start, clock_), "b");
  EXPECT_TRUE(queued.empty());

  // All of them expire; the refresh of another root removes them before storing its own.
  clock_.Advance(3s);
  EXPECT_EQ(workspaceGitBranchForMeta(work_ + "/many/fresh", base::Background(), start, clock_),
            "");
  runQueued();
  EXPECT_EQ(workspaceGitBranchForMeta(work_ + "/many/fresh", base::Background(), start, clock_),
            "b");
  // Gone: the first read of a root again ("" and a refresh), not the stale branch.
  EXPECT_EQ(workspaceGitBranchForMeta(base + "0", base::Background(), start, clock_), "");
  EXPECT_EQ(queued.size(), 1u);
  runQueued();
}

TEST_F(GitBranchTest, OnlyTheActiveEntryOfTheTabListGetsTheBranch) {
  swapWorkspaceGitBranchResolver([](const base::Context&, std::string_view) { return "main"; });
  auto a = addTab("tab_a");
  auto b = addTab("tab_b");
  {
    std::unique_lock lock(app_->mu);
    a.tab->WorkspaceRoot = work_ + "/listed";
    b.tab->WorkspaceRoot = work_ + "/listed";
  }
  (void)app_->ListTabs();  // starts the refresh of the active tab's root
  std::vector<TabMeta> list;
  for (int i = 0; i < 500; ++i) {
    list = app_->ListTabs();
    if (list.at(0).GitBranch == "main") break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].GitBranch, "main");
  EXPECT_EQ(list[1].GitBranch, "");
}

}  // namespace
}  // namespace kestovan::desktop
