/*
 * Exercises the remote preferences at three levels: the text functions alone, the App methods
 * against a real file in the fixture's state folder, and the operation called through the bridge.
 * Several tests write the file by hand first and then compare its complete text after a save, so
 * member order, indentation and dropped entries are all checked. The failure cases expect empty
 * answers rather than errors.
 */
#include "desktop/remote_prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "desktop/app_fixture_test.h"
#include "paths/locations.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

TEST(RemotePrefsTest, UnreadableOrMalformedFilesReadAsEmpty) {
  struct Case {
    const char* name;
    std::string text;
    remotePrefs want;
  };
  // Damage is contained at the smallest level: a broken document gives empty preferences, a member
  // of the wrong type is skipped alone, and inside the map only the bad entries go, so "a" stays
  // while "b" and "c" vanish. The nullptr stands for a null explorerTab.
  const Case cases[] = {
      {"empty file", "", {}},
      {"not JSON", "{\"lastHostId\": ", {}},
      {"array", R"(["box"])", {}},
      {"string", R"("box")", {}},
      {"wrong member types",
       R"({"lastHostId": 7, "lastWorkspaceByHost": ["/w"], "explorerTab": null})",
       {}},
      {"wrong entry type skipped",
       R"({"lastHostId": "b", "lastWorkspaceByHost": {"a": "/a", "b": 3, "c": null}})",
       {"b", {{"a", "/a"}}, nullptr}},
      {"keys in any case",
       R"({"LASTHOSTID": "a", "lastworkspacebyhost": {"a": "/a"}})",
       {"a", {{"a", "/a"}}, nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRemotePrefs(c.text), c.want);
  }
  EXPECT_EQ(loadRemotePrefs(""), remotePrefs{});
  testsupport::TempDir tmp;
  EXPECT_EQ(loadRemotePrefs(tmp / "missing.json"), remotePrefs{});
  EXPECT_EQ(loadRemotePrefs(tmp.path()), remotePrefs{}) << "a folder in the file's place";
}

TEST(RemotePrefsTest, WritesIndentedMembersAndKeepsTheExplorerTab) {
  remotePrefs p = parseRemotePrefs(
      R"({"explorerTab": {"open": [1.50, "src"]}, "other": true, "lastHostId": "a"})");
  ASSERT_TRUE(p.ExplorerTab.is_object());
  // The number stays 1.50, the unknown key "other" is gone, and lastHostId comes first although
  // the input had it last.
  EXPECT_EQ(remotePrefsJSON(p),
            "{\n  \"lastHostId\": \"a\",\n  \"explorerTab\": {\n    \"open\": [\n      1.50,\n"
            "      \"src\"\n    ]\n  }\n}");
  EXPECT_EQ(remotePrefsJSON(remotePrefs{}), "{}");
  EXPECT_EQ(remotePrefsJSON(parseRemotePrefs(R"({"explorerTab": ""})")), "{}");
  // What is written reads back as it was.
  p.LastWorkspaceByHost = {{"a", "/srv/a"}, {"b", "/srv/<b>"}};
  EXPECT_EQ(parseRemotePrefs(remotePrefsJSON(p)), p);
}

class RemotePrefsAppTest : public testing::AppTest {
 protected:
  std::string File() const { return state_ + "/desktop-remote.json"; }
};

TEST_F(RemotePrefsAppTest, RemembersTheLastWorkspaceOfEachHost) {
  EXPECT_EQ(remotePrefsPath(), File());
  EXPECT_EQ(app_->RemoteLastWorkspace("a"), "") << "nothing saved yet";
  // The entry for "z" is not a string, so the first save drops it, while explorerTab has to come
  // through both saves unchanged.
  Write(File(), R"({"explorerTab": "files", "lastWorkspaceByHost": {"z": 1}})");

  app_->saveLastRemoteWorkspace("a", "/srv/a");
  app_->saveLastRemoteWorkspace("b", "/srv/b");
  EXPECT_EQ(app_->RemoteLastWorkspace("a"), "/srv/a");
  EXPECT_EQ(app_->RemoteLastWorkspace("b"), "/srv/b");
  EXPECT_EQ(app_->RemoteLastWorkspace("c"), "");
  EXPECT_EQ(Read(File()),
            "{\n  \"lastHostId\": \"b\",\n  \"lastWorkspaceByHost\": {\n    \"a\": \"/srv/a\",\n"
            "    \"b\": \"/srv/b\"\n  },\n  \"explorerTab\": \"files\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A malformed file reads as empty and is replaced by the next save.
  Write(File(), "{not json");
  EXPECT_EQ(app_->RemoteLastWorkspace("a"), "");
  app_->saveLastRemoteWorkspace("c", "/srv/c");
  EXPECT_EQ(parseRemotePrefs(Read(File())), (remotePrefs{"c", {{"c", "/srv/c"}}, nullptr}));
}

TEST_F(RemotePrefsAppTest, ConcurrentSavesLoseNoHost) {
  constexpr int kHosts = 8;
  {
    // The jthread destructors join, so leaving this block waits for every saver before the results
    // are read. A load and save that were not under one lock could lose some of the eight hosts.
    std::vector<std::jthread> savers;
    for (int i = 0; i < kHosts; ++i) {
      savers.emplace_back([this, i] {
        app_->saveLastRemoteWorkspace("h" + std::to_string(i), "/w" + std::to_string(i));
      });
    }
  }
  for (int i = 0; i < kHosts; ++i) {
    EXPECT_EQ(app_->RemoteLastWorkspace("h" + std::to_string(i)), "/w" + std::to_string(i));
  }
}

TEST_F(RemotePrefsAppTest, AFailedWriteIsIgnoredAndLeavesNothingBehind) {
  // A folder in the file's place: the rename over it fails (for root too).
  fs::create_directories(File() + "/keep");
  app_->saveLastRemoteWorkspace("a", "/srv/a");
  EXPECT_EQ(app_->RemoteLastWorkspace("a"), "");
  EXPECT_TRUE(fs::exists(File() + "/keep"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state_)) {
    names.push_back(entry.path().filename().string());
  }
  // The listing must hold just the blocking folder, which proves that the temporary file of the
  // failed write was removed.
  EXPECT_EQ(names, std::vector<std::string>{"desktop-remote.json"}) << "no temporary file left";
}

TEST_F(RemotePrefsAppTest, NoStateFolderMeansNoFile) {
  // The state folder can come from these variables or from the operating system's folders, so both
  // sources are emptied; the ASSERT below confirms that nothing is left to fall back on.
  base::env::Set("KESTOVAN_STATE_HOME", "");
  base::env::Set("KESTOVAN_HOME", "");
  base::env::Set("HOME", "");
  paths::ScopedOSFolders noFolders(paths::OSFolders{});
  ASSERT_EQ(paths::userSupportDir(), "");
  EXPECT_EQ(remotePrefsPath(), "");
  app_->saveLastRemoteWorkspace("a", "/srv/a");
  EXPECT_EQ(app_->RemoteLastWorkspace("a"), "");
  EXPECT_FALSE(fs::exists(File()));
  // An empty path counts as success with nothing written, not as a failed write.
  EXPECT_FALSE(saveRemotePrefs("", remotePrefs{"a", {}, nullptr}));
}

TEST_F(RemotePrefsAppTest, TheOperationIsBound) {
  app_->saveLastRemoteWorkspace("a", "/srv/a");
  Bridge bridge;
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // Replies are JSON text, hence the quotes inside the expected string. An unknown host answers
  // with an empty JSON string rather than null or an error.
  EXPECT_EQ(bridge.Dispatch("kestovan://app", R"({"op":"RemoteLastWorkspace","args":["a"]})"),
            std::string("\"/srv/a\""));
  EXPECT_EQ(bridge.Dispatch("kestovan://app", R"({"op":"RemoteLastWorkspace","args":["zz"]})"),
            std::string("\"\""));
}

}  // namespace
}  // namespace kestovan::desktop
