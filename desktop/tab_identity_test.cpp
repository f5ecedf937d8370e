#include "desktop/tab_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/tab.h"
#include "desktop/tabs_testing.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// Whether s is exactly prefix followed by n characters of the given set.
bool shaped(std::string_view s, std::string_view prefix, size_t n, std::string_view set) {
  if (!s.starts_with(prefix) || s.size() != prefix.size() + n) return false;
  return s.substr(prefix.size()).find_first_not_of(set) == std::string_view::npos;
}

TEST(TabIdentityTest, IdsAndTheirFallbacks) {
  const std::string hex = "0123456789abcdef";
  EXPECT_TRUE(shaped(newTabID(), "tab_", 32, hex)) << newTabID();
  const std::string topic = newTopicID();
  EXPECT_TRUE(shaped(topic, "topic_", 32, hex + "-_")) << topic;
  EXPECT_EQ(topic[14], '-');
  EXPECT_EQ(topic[21], '_');
  EXPECT_TRUE(shaped(topic.substr(22), "", 16, hex)) << topic;
  EXPECT_NE(newTabID(), newTabID());

  // 2025-12-06T05:46:40.000012345Z
  const base::Time t{std::chrono::nanoseconds(1765000000000012345)};
  const base::Result<std::string> failed = base::Fail(base::NewError("getrandom: no"));
  EXPECT_EQ(tabIDFrom(failed, t), "tab_20251206054640_000012345");
  EXPECT_EQ(topicIDFrom(failed, t), "topic_20251206-054640_000012345");
  EXPECT_EQ(topicIDFrom(std::string("00112233aabbccdd"), t),
            "topic_20251206-054640_00112233aabbccdd");
}

TEST(TabIdentityTest, GlobalWorkspaceFolder) {
  testutil::TabsEnv env;
  const std::string root = env.Home() + "/global-workspace";
  EXPECT_EQ(globalWorkspaceRoot(), root);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(globalTabWorkspaceRoot(), root);
  EXPECT_TRUE(fs::is_directory(root));

  // A file in the way: the plain path all the same.
  fs::remove(root);
  std::ofstream(root) << "";
  EXPECT_FALSE(ensureGlobalWorkspaceRoot());
  EXPECT_EQ(globalTabWorkspaceRoot(), root);
}

TEST(TabIdentityTest, CanonicalTabSessionPath) {
  testutil::TabsEnv env;
  EXPECT_EQ(canonicalTabSessionPath("  "), "");
  // A bare name is taken inside the user session folder.
  EXPECT_EQ(canonicalTabSessionPath(" s.jsonl "), env.Sessions() + "/s.jsonl");
  EXPECT_EQ(canonicalTabSessionPath(env.Path("w/./a//b.jsonl")), env.Path("w/a/b.jsonl"));
  // No session name: cleaned and absolute, never checked.
  EXPECT_EQ(canonicalTabSessionPath(env.Path("w/../notes.txt")), env.Path("notes.txt"));
}

TEST(TabIdentityTest, PinnedSessionPaths) {
  testutil::TabsEnv env;
  const std::string dir = env.Sessions();
  fs::create_directories(dir);
  std::ofstream(dir + "/s.jsonl") << "";

  const struct {
    std::string pinned;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"s.jsonl", dir + "/s.jsonl"},
      {dir + "/s.jsonl", dir + "/s.jsonl"},
      // Two relative elements that leave the folder: retried as the last element inside it.
      {"../s.jsonl", dir + "/s.jsonl"},
      {"../notes.txt", std::nullopt},
      // An absolute path elsewhere is not moved into the folder by the plain lookup.
      {env.Path("other/s.jsonl"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pinnedTabSessionPath(dir, c.pinned), c.want) << c.pinned;
  }
  EXPECT_EQ(pinnedTabSessionPath("", "s.jsonl"), std::nullopt);

  // The migrated lookup finds a moved file under its own name, only when the old one is gone.
  EXPECT_EQ(migratedPinnedTabSessionPath(dir, env.Path("other/s.jsonl")), dir + "/s.jsonl");
  fs::create_directories(env.Path("other"));
  std::ofstream(env.Path("other/s.jsonl")) << "";
  EXPECT_EQ(migratedPinnedTabSessionPath(dir, env.Path("other/s.jsonl")), std::nullopt);
  EXPECT_EQ(migratedPinnedTabSessionPath(dir, "s.jsonl"), std::nullopt);
  EXPECT_EQ(migratedPinnedTabSessionPath(dir, env.Path("gone/notes.txt")), std::nullopt);
}

TEST(TabIdentityTest, RunningGoalOfASession) {
  testutil::TabsEnv env;
  const std::string path = env.Path("s.jsonl");
  const std::string state = env.Path("s.goal-state.json");
  EXPECT_EQ(runningTabSessionGoal(path, "  "), "");
  EXPECT_EQ(runningTabSessionGoal(path, " pinned "), "pinned");  // no goal state
  const struct {
    std::string state, want;
  } cases[] = {
      {R"({"goal": "from state", "status": "running"})", "from state"},
      {R"({"status": "running"})", "pinned"},
      {R"({"goal": "g", "status": "paused"})", ""},
      {R"({"goal": "g"})", ""},
      {"not json", "pinned"},
      {R"({"status": 7})", "pinned"},
  };
  for (const auto& c : cases) {
    std::ofstream(state, std::ios::trunc) << c.state;
    EXPECT_EQ(runningTabSessionGoal(path, "pinned"), c.want) << c.state;
  }
}

TEST(TabIdentityTest, PersistedGoalOnlyWhileRunning) {
  WorkspaceTab tab("tab_1");
  EXPECT_EQ(persistedTabGoal(&tab), "");
  tab.goal = " g ";
  EXPECT_EQ(persistedTabGoal(&tab), "g");
  EXPECT_EQ(persistedTabGoal(nullptr), "");
}

}  // namespace
}  // namespace kestovan::desktop
