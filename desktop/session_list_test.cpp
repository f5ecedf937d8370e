/*
 * Tests the history panel's session list through the app: what ListSessions reports, how bot
 * mappings turn into routes, what a listing cleans up and how a rename reaches both places that
 * hold a title. The tests write small transcripts into a temporary session folder, open tabs on
 * some of them, then compare the returned entries and the sidecar files on disk. The listing is
 * cached between calls, so the rename tests also show that a change is visible in the next list.
 * Calls that return an error object are checked with ASSERT_FALSE where they should succeed.
 */
#include "desktop/session_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/display_sidecars.h"
#include "desktop/fake_session_test.h"
#include "desktop/remote_workbench.h"
#include "desktop/session_folder_test.h"
#include "desktop/session_titles.h"
#include "desktop/tab.h"
#include "fileutil/atomic.h"
#include "session/list.h"
#include "session/meta.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// Makes the app believe that a remote host is the active target; the test needs no connection,
// because the operations are refused on that answer alone.
class remoteTargetSeam : public remoteWorkbenchSeam {
 public:
  bool targetIsRemote() const override { return true; }
  activeRemoteWorkbenchView active() const override { return {}; }
};

class SessionListTest : public testing::SessionFolderAppTest {
 protected:
  // A transcript of one user turn per prompt.
  std::string WriteSession(const std::string& name, const std::vector<std::string>& prompts,
                           const std::string& dir = "") {
    const std::string path = (dir.empty() ? dir_ : dir) + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path);
    for (const std::string& p : prompts) {
      out << base::CompactJson(base::Json{{"role", "user"}, {"content", p}}) << "\n"
          << R"({"role":"assistant","content":"ok"})"
          << "\n";
    }
    return path;
  }
  // Keyed by path, so the checks do not depend on the order of the list. Looking up a path that is
  // not there yields a default entry, so the tests check the size first.
  std::map<std::string, SessionMeta> ByPath(const std::vector<SessionMeta>& list) {
    std::map<std::string, SessionMeta> out;
    for (const SessionMeta& m : list) out[m.Path] = m;
    return out;
  }
};

TEST_F(SessionListTest, EntriesCarryTitlesFlagsAndTimes) {
  const std::string a = WriteSession("a.jsonl", {"first question"});
  const std::string b = WriteSession("b.jsonl", {"second", "third"});
  const std::string c = WriteSession("c.jsonl", {"open elsewhere"});
  WriteSession("empty.jsonl", {});
  // The custom title of the metadata wins over the file's; without one the file's shows.
  ASSERT_FALSE(session::RenameSession(a, "  Custom A "));
  // Titles are stored by file name. Session a has both kinds of title, b only the one in the file
  // and c neither.
  std::ofstream(dir_ + "/.titles.json") << R"({"a.jsonl": "File A", "b.jsonl": "File B"})";
  // The flag marks the active tab: a becomes current and open, while c is merely open.
  AddTab(a, true);
  AddTab(c, false);

  const std::vector<SessionMeta> list = app_->ListSessions();
  ASSERT_EQ(list.size(), 3u);  // the session without turns is left out
  auto by = ByPath(list);
  EXPECT_EQ(by[a].Title, "Custom A");
  EXPECT_EQ(by[b].Title, "File B");
  EXPECT_EQ(by[c].Title, "");
  // The preview is the first prompt, although the session has two.
  EXPECT_EQ(by[b].Preview, "second");
  EXPECT_EQ(by[b].Turns, 2);
  EXPECT_TRUE(by[a].Current && by[a].Open);
  EXPECT_TRUE(!by[c].Current && by[c].Open);
  EXPECT_TRUE(!by[b].Current && !by[b].Open);
  for (const SessionMeta& m : list) {
    EXPECT_EQ(m.ModTime, m.LastActivityAt) << m.Path;
    // This bound lies in September 2020 in milliseconds; a value in seconds by mistake would be
    // about a thousand times too small.
    EXPECT_GT(m.LastActivityAt, 1'600'000'000'000) << m.Path;
    EXPECT_EQ(m.Scope, "global") << m.Path;
    EXPECT_EQ(m.Kind, "") << m.Path;
  }
}

TEST_F(SessionListTest, JsonFormKeepsOrderAndLeavesOutEmptyMembers) {
  session::SessionInfo info;
  info.Path = "/s/a.jsonl";
  // Without title, deletion time, scope or topic, those members must be missing from the JSON,
  // while preview, turns and the two flags are written even when empty, zero or false.
  SessionMeta bare = sessionMetaFromInfo(info, "", false, false, 0, "/s");
  // The zero time of a session record is year 1, not the Unix epoch.
  EXPECT_EQ(bare.CreatedAt, -62135596800000);
  EXPECT_EQ(bare.LastActivityAt, -62135596800000);
  EXPECT_EQ(base::CompactJson(ToJson(bare)),
            R"({"path":"/s/a.jsonl","preview":"","turns":0,"createdAt":-62135596800000,)"
            R"("lastActivityAt":-62135596800000,"modTime":-62135596800000,"current":false,)"
            R"("open":false})");

  info.CreatedAt = base::Time(std::chrono::milliseconds(1'700'000'000'123));
  // Given in microseconds so that the conversion has something to cut: the last 789 are dropped,
  // leaving 456 ms rather than rounding to 457.
  info.LastActivityAt = base::Time(std::chrono::microseconds(1'700'000'500'456'789));
  info.Preview = "hi";
  info.Turns = 2;
  info.Scope = "project";
  info.WorkspaceRoot = "/w";
  info.TopicID = "t1";
  info.TopicTitle = "Topic";
  SessionMeta full = sessionMetaFromInfo(info, "Title", true, true, 42, "/s");
  EXPECT_EQ(full.CreatedAt, 1'700'000'000'123);
  EXPECT_EQ(full.LastActivityAt, 1'700'000'500'456);
  // The chat members and recovery flags are set by hand, which makes this a check of ToJson alone:
  // each member that is set appears, in this fixed order.
  full.Kind = "channel";
  full.Channel = "qq";
  full.ChannelLabel = "QQ";
  full.RemoteID = "r";
  full.ChatType = "group";
  full.UserID = "u";
  full.ThreadID = "th";
  full.SessionSource = "auto";
  full.Recovered = true;
  full.RecoveryCopy = true;
  EXPECT_EQ(base::CompactJson(ToJson(full)),
            R"({"path":"/s/a.jsonl","preview":"hi","title":"Title","turns":2,)"
            R"("createdAt":1700000000123,"lastActivityAt":1700000500456,)"
            R"("modTime":1700000500456,"deletedAt":42,"current":true,"open":true,)"
            R"("scope":"project","workspaceRoot":"/w","topicId":"t1","topicTitle":"Topic",)"
            R"("kind":"channel","channel":"qq","channelLabel":"QQ","remoteId":"r",)"
            R"("chatType":"group","userId":"u","threadId":"th","sessionSource":"auto",)"
            R"("recovered":true,"recoveryCopy":true})");
}

TEST_F(SessionListTest, BotTargetsAndDisplayNames) {
  struct Target {
    std::string id, want;
  };
  // A "path:" prefix in any letter case makes the rest, trimmed, a path. Without it, a .jsonl
  // ending, a slash, a backslash or a leading "~" is enough; a plain id like the last one gives an
  // empty target.
  const Target targets[] = {
      {"", ""},
      {"  ", ""},
      {"path:  /s/a.jsonl ", "/s/a.jsonl"},
      {"PATH:rel/a.jsonl", "rel/a.jsonl"},
      {" a.jsonl ", "a.jsonl"},
      {"dir/x", "dir/x"},
      {"dir\\x", "dir\\x"},
      {"~/s/a", "~/s/a"},
      {"sess-1234", ""},
  };
  for (const Target& t : targets) EXPECT_EQ(botSessionPathTarget(t.id), t.want) << t.id;

  struct Name {
    std::string provider, domain, want;
  };
  // The provider is trimmed but matched with its letter case, while the domain "lark" matches in
  // any case. So "feishu" with " LARK " gives "Lark", yet "Feishu" with "lark" is no known
  // provider and comes back unchanged.
  const Name names[] = {
      {"qq", "", "QQ"},          {" feishu ", " LARK ", "Lark"}, {"feishu", "", "Feishu"},
      {"feishu", "x", "Feishu"}, {"weixin", "", "WeChat"},       {" slack ", "", "slack"},
      {"QQ", "", "QQ"},          {"Feishu", "lark", "Feishu"},
  };
  for (const Name& n : names) {
    EXPECT_EQ(channelDisplayName(n.provider, n.domain), n.want) << n.provider << "/" << n.domain;
  }
}

TEST_F(SessionListTest, ChannelRoutesComeFromAutoMappingsInsideTheFolder) {
  const std::string routed = WriteSession("routed.jsonl", {"from chat"});
  const std::string lark = WriteSession("lark.jsonl", {"from lark"});
  const std::string manual = WriteSession("manual.jsonl", {"manual"});
  const std::string upper = WriteSession("upper.jsonl", {"Auto"});
  const std::string bare = WriteSession("bare.jsonl", {"bare id"});
  // Lies outside the listed folder, so its mapping must not produce a route there even though its
  // source is "auto".
  const std::string outside = WriteSession("out.jsonl", {"outside"}, tmp_ + "/elsewhere");
  AddTab(routed, true);
  // The mappings cover one reason for refusal each: a manual source, "Auto" with a capital, an id
  // that is no path, a session outside the folder and a connection with a blank provider. The
  // padded values of the first mapping check trimming, and the last connection maps one session
  // twice.
  WriteUserConfig(R"(
[[bot.connections]]
provider = "qq"
label = "  Team bot "

[[bot.connections.session_mappings]]
remote_id = " r1 "
session_id = "path:  )" +
                  routed + R"( "
session_source = " auto "
chat_type = " group "
user_id = " u1 "
thread_id = " t1 "

[[bot.connections.session_mappings]]
remote_id = "r2"
session_id = ")" + manual +
                  R"("
session_source = "manual"

[[bot.connections.session_mappings]]
remote_id = "r3"
session_id = ")" + upper +
                  R"("
session_source = "Auto"

[[bot.connections.session_mappings]]
remote_id = "r4"
session_id = "bare"
session_source = "auto"

[[bot.connections.session_mappings]]
remote_id = "r5"
session_id = ")" + outside +
                  R"("
session_source = "auto"

[[bot.connections]]
provider = " "

[[bot.connections.session_mappings]]
remote_id = "skipped"
session_id = ")" + manual +
                  R"("
session_source = "auto"

[[bot.connections]]
provider = "feishu"
domain = "LARK"

[[bot.connections.session_mappings]]
remote_id = "first"
session_id = "lark.jsonl"
session_source = "auto"

[[bot.connections.session_mappings]]
remote_id = "later"
session_id = ")" + dir_ +
                  R"(/lark.jsonl"
session_source = "auto"
)");

  auto routes = channelSessionRoutesForDir(dir_);
  ASSERT_TRUE(routes);
  // One route for routed.jsonl and one for lark.jsonl, whose two mappings resolve to the same
  // session key.
  EXPECT_EQ(routes->size(), 2u);
  // A relative target names a session of whichever folder is listed.
  auto elsewhere = channelSessionRoutesForDir(tmp_ + "/other");
  ASSERT_TRUE(elsewhere);
  ASSERT_EQ(elsewhere->size(), 1u);
  // In this folder only the relative mapping applies. The absolute one that follows it points into
  // dir_, so it neither counts nor replaces the first.
  EXPECT_EQ(elsewhere->begin()->second.remoteID, "first");

  auto by = ByPath(app_->ListSessions());
  // The five sessions in the folder itself; the one written elsewhere is not listed.
  ASSERT_EQ(by.size(), 5u);
  const SessionMeta& r = by[routed];
  EXPECT_EQ(r.Kind, "channel");
  EXPECT_EQ(r.Channel, "qq");
  // A label set on the connection, trimmed, is used instead of the provider's display name.
  EXPECT_EQ(r.ChannelLabel, "Team bot");
  EXPECT_EQ(r.RemoteID, "r1");
  EXPECT_EQ(r.ChatType, "group");
  EXPECT_EQ(r.UserID, "u1");
  EXPECT_EQ(r.ThreadID, "t1");
  EXPECT_EQ(r.SessionSource, "auto");
  // The later mapping of the same session replaces the earlier one.
  EXPECT_EQ(by[lark].ChannelLabel, "Lark");
  EXPECT_EQ(by[lark].RemoteID, "later");
  for (const std::string& p : {manual, upper, bare}) EXPECT_EQ(by[p].Kind, "") << p;

  // No route at all is none, not an empty table; so is a file that does not load.
  WriteUserConfig("[bot]\n");
  EXPECT_FALSE(channelSessionRoutesForDir(dir_));
  WriteUserConfig("[[bot.connections]\nbroken");
  EXPECT_FALSE(channelSessionRoutesForDir(dir_));
}

TEST_F(SessionListTest, ListingPrunesDisplayEntriesOfSessionsThatAreGone) {
  const std::string live = WriteSession("live.jsonl", {"live"});
  const std::string gone = WriteSession("gone.jsonl", {"gone"});
  // In the trash a session sits in a folder that carries its file name, hence the repeated name.
  const std::string trashed =
      WriteSession("trashed.jsonl", {"trashed"}, dir_ + "/.trash/trashed.jsonl");
  const std::string openOnly = dir_ + "/open.jsonl";  // a tab holds it; not saved yet
  AddTab(live, true);
  AddTab(openOnly, false);
  // All four get an entry in both sidecars, so each reason for keeping or dropping is tested on
  // the displays and on the planner displays.
  for (const std::string& p : {live, gone, trashed, openOnly}) {
    ASSERT_FALSE(recordSessionDisplay(dir_, p, "stored " + p, "shown " + p));
    ASSERT_FALSE(
        recordSessionPlannerDisplay(dir_, p, "user " + p, {HistoryMessage{.Role = "assistant"}}));
  }
  fs::remove(gone);  // removed outside the desktop

  // Only the live session is listed, but pruning must not go by this list alone: the trashed
  // session and the one known only from its tab keep their entries too.
  EXPECT_EQ(app_->ListSessions().size(), 1u);
  const std::set<std::string> kept = {"live.jsonl", "trashed.jsonl", "open.jsonl"};
  std::set<std::string> displays, planner;
  for (const auto& [key, texts] : loadSessionDisplays(dir_)) displays.insert(key);
  for (const auto& [key, turns] : loadSessionPlannerDisplays(dir_)) planner.insert(key);
  EXPECT_EQ(displays, kept);
  EXPECT_EQ(planner, kept);

  // A corrupt planner file is dropped while listing.
  std::ofstream(dir_ + "/.planner-display.json") << "{broken";
  (void)app_->ListSessions();
  // The file is removed, not rewritten, and the listing still succeeds.
  EXPECT_FALSE(fs::exists(dir_ + "/.planner-display.json"));
}

TEST_F(SessionListTest, RenameStoresTheTitleInBothPlaces) {
  const std::string a = WriteSession("a.jsonl", {"hello"});
  AddTab(a, true);
  // A bare file name is accepted for a session of the active folder; further down the full path is
  // used.
  ASSERT_FALSE(app_->RenameSession("a.jsonl", "  Named  "));
  auto meta = session::LoadBranchMeta(a);
  // Two checks: that the load succeeded, and that it found metadata.
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->CustomTitle, "Named");
  EXPECT_EQ(loadSessionTitles(dir_), (std::map<std::string, std::string>{{"a.jsonl", "Named"}}));
  EXPECT_EQ(app_->ListSessions().at(0).Title, "Named");

  // Blanks clear both; the title file is still written.
  fs::remove(dir_ + "/.titles.json");
  ASSERT_FALSE(app_->RenameSession(a, " \t "));
  meta = session::LoadBranchMeta(a);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->CustomTitle, "");
  auto file = fileutil::ReadFile(dir_ + "/.titles.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "{}");

  // A path outside the folder is refused as validation words it, and nothing is written.
  const std::string outside = WriteSession("x.jsonl", {"x"}, tmp_ + "/elsewhere");
  base::Error err = app_->RenameSession(outside, "Nope");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "session path outside session dir: " + outside);
  // The refusal comes before any write, so the outside session gets no metadata file.
  EXPECT_FALSE(fs::exists(outside + ".meta"));
}

TEST_F(SessionListTest, ARenameWhoseTitleFileFailsStillRefreshesTheList) {
  const std::string a = WriteSession("a.jsonl", {"hello"});
  AddTab(a, true);
  int treeEvents = 0;
  app_->projectTreeChangedHook = [&] { ++treeEvents; };
  ASSERT_EQ(app_->ListSessions().at(0).Title, "");  // listed, so the listing is cached
  // A folder in the title file's place: it can be neither read nor replaced.
  fs::create_directories(dir_ + "/.titles.json");
  // An error is expected here: the metadata is written first, then the title file fails, and the
  // failure is reported to the caller.
  EXPECT_TRUE(app_->RenameSession(a, "Named"));
  // The metadata took the title: the listing and the tree hear of it all the same.
  EXPECT_EQ(treeEvents, 1);
  // The list came out with an empty title before the rename, so a cached listing that had not been
  // dropped would still show that.
  EXPECT_EQ(app_->ListSessions().at(0).Title, "Named");
}

TEST_F(SessionListTest, ARemoteTargetListsNothingAndRefusesChanges) {
  const std::string a = WriteSession("a.jsonl", {"hello"});
  AddTab(a, true);
  // Shows that the session is listable, so the empty list below comes from the remote target and
  // not from the setup.
  ASSERT_EQ(app_->ListSessions().size(), 1u);
  app_->remoteWorkbench = std::make_shared<remoteTargetSeam>();
  EXPECT_TRUE(app_->ListSessions().empty());
  const std::string refusal =
      "CAPABILITY_UNAVAILABLE: Remote saved-session management is not available in V1";
  base::Error err = app_->RenameSession(a, "Named");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), refusal);
  // The refusal must come before any title is stored.
  EXPECT_FALSE(fs::exists(dir_ + "/.titles.json"));
  // Scanning the prompt history reads saved sessions too and is refused with the same message,
  // here carried by the error side of its result.
  auto scan = app_->ScanPromptHistory("");
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().Message(), refusal);
}

// Renames of different sessions of one folder from several threads, with listings between them:
// every title stays in the title file and shows in the list.
TEST_F(SessionListTest, ConcurrentRenamesAndListings) {
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i)
    paths.push_back(WriteSession("s" + std::to_string(i) + ".jsonl", {"p"}));
  AddTab(paths[0], true);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The index is captured by value, since the loop goes on changing its own while the threads
    // run.
    threads.emplace_back([&, i] {
      EXPECT_FALSE(app_->RenameSession(paths[i], "Title " + std::to_string(i)));
      // Only the count is checked here, because the titles of the other threads may not have been
      // written yet.
      EXPECT_EQ(app_->ListSessions().size(), paths.size());
    });
  }
  for (auto& th : threads) th.join();
  // A rename that read the title file before another's write and saved it afterwards would lose
  // that title, and the count would fall below six.
  EXPECT_EQ(loadSessionTitles(dir_).size(), paths.size());
  for (const SessionMeta& m : app_->ListSessions()) {
    // Skips the folder, the slash and the "s" to read the digit: ".../s3.jsonl" must carry "Title
    // 3". One character is enough for indices 0 to 5.
    EXPECT_EQ(m.Title, "Title " + m.Path.substr(dir_.size() + 2, 1)) << m.Path;
  }
}

}  // namespace
}  // namespace kestovan::desktop
