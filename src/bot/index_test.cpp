// The project and session index and the cross-project search over temporary trees: sources,
// order and numbering, merging of mappings with saved sessions, selection, filters, the listing
// texts, ripgrep (real and scripted) and the walking search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "bot/bot_testing.h"
#include "bot/gateway.h"
#include "bot/index.h"
#include "bot/index_testing.h"
#include "bot/session_state.h"
#include "paths/paths.h"
#include "testsupport/temp_dir.h"

namespace kestovan::bot {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::SavedSessionSpec;
using testing::WriteIndexTestFile;
using testing::WriteSavedSession;

// Runs the index and search functions on gateways and temporary trees and compares whole listings,
// IDs and source labels. IndexTest points the home and state folders into a temporary folder,
// SearchTest adds a tree with files to be found and files to be skipped, and ScriptedRGTest
// replaces ripgrep by a shell script with fixed output and status. PATH decides whether
// searchBotProjects uses ripgrep or the walk, so a test that needs one of them sets PATH through
// Env before it searches.
std::string cwd() { return *paths::Abs("."); }

// A home folder, a state folder inside it and an environment that names both (PATH kept unless
// a test gives its own).
class IndexTest : public ::testing::Test {
 protected:
  // Keeps the caller's PATH, so a real ripgrep stays reachable unless a test calls Env again.
  void SetUp() override { Env(base::env::Get("PATH")); }

  // The old override is destroyed before the new one is built. Assigning over it directly would
  // build the new one first and destroy the old one afterwards, so their lifetimes would overlap
  // in the wrong order.
  void Env(std::string path) {
    env_.reset();
    env_ = std::make_unique<base::env::ScopedOverride>(std::map<std::string, std::string>{
        {"HOME", home_}, {"KESTOVAN_STATE_HOME", state_}, {"PATH", std::move(path)}});
  }

  // The gateway gets a pointer to clock_. Tests hold the gateway in a local variable, so the
  // fixture's clock outlives it.
  std::shared_ptr<BotGateway> Gateway(GatewayConfig cfg) {
    return NewGatewayWithAdapterBindings(std::move(cfg), {}, nullptr, &clock_);
  }

  std::string H(std::string_view rel) const { return home_ + "/" + std::string(rel); }
  // Cuts by length without a check, so path must lie inside home_.
  std::string Tilde(const std::string& path) const { return "~" + path.substr(home_.size()); }

  // Order matters among these members: home_ and state_ are initialised from tmp_, and env_ comes
  // last so that it is destroyed first, while the folders it names still exist.
  testsupport::TempDir tmp_{"kestovan-bot-index-"};
  std::string home_ = tmp_ / "home";
  std::string state_ = tmp_ / "home/.state";
  base::FakeClock clock_;
  std::unique_ptr<base::env::ScopedOverride> env_;
};

// One string per project, so a failed comparison shows number, name and root together.
std::vector<std::string> ids(const std::vector<botProjectEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.ID + " " + e.Name + " " + e.Root);
  return out;
}

TEST_F(IndexTest, PathAndTextFunctions) {
  EXPECT_EQ(canonicalBotPath(""), "");
  EXPECT_EQ(canonicalBotPath("  "), "");
  // Blanks around the path, the double slash, "." and "c/.." and the trailing slash all go.
  EXPECT_EQ(canonicalBotPath(" /a//b/./c/../d/ "), "/a/b/d");
  // A relative path is resolved against the working folder of the test process.
  EXPECT_EQ(canonicalBotPath("x/../y"), cwd() + "/y");

  struct NameCase {
    std::string path, want;
  };
  // Covers trailing slashes, the root folder, which is its own name, and blank input, which has no
  // name.
  for (const NameCase& c : std::vector<NameCase>{{"/w/app/", "app"},
                                                 {"/w/app", "app"},
                                                 {"/", "/"},
                                                 {"", ""},
                                                 {"  ", ""},
                                                 {"rel/name", "name"}}) {
    EXPECT_EQ(botProjectName(c.path), c.want) << c.path;
  }

  EXPECT_EQ(displayBotPath(home_), "~");
  EXPECT_EQ(displayBotPath(home_ + "/"), "~");
  EXPECT_EQ(displayBotPath(H("src/app")), "~/src/app");
  EXPECT_EQ(displayBotPath(home_ + "2/x"), home_ + "2/x");  // a sibling, not inside the home
  EXPECT_EQ(displayBotPath("/elsewhere/x"), "/elsewhere/x");

  const std::string fifty(50, 't');
  const std::string forty(40, 'f');
  struct LineCase {
    std::string text;
    int limit;
    std::string want;
  };
  // 50 characters with limit 40 are cut to 39 and an ellipsis, while exactly 40 stay whole. The
  // Chinese title shows that the limit counts characters, not bytes. Limit 1 leaves the ellipsis
  // alone, and 0 and -1 cut nothing.
  for (const LineCase& c : std::vector<LineCase>{
           {fifty, 40, std::string(39, 't') + "…"},
           {forty, 40, forty},
           {"  a \n\t b   c ", 0, "a b c"},
           {"中文标题很长", 4, "中文标…"},
           {"abc", 1, "…"},
           {"abc", -1, "abc"},
       }) {
    EXPECT_EQ(singleLineBotText(c.text, c.limit), c.want) << c.text;
  }
  // The ellipsis is inside the 40 characters, not added to them.
  EXPECT_EQ(base::RuneCount(singleLineBotText(fifty, 40)), 40u);

  EXPECT_EQ(firstNonEmptyString({" ", "\t", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmptyString({"", " "}), "");

  EXPECT_EQ(botSessionPathFromTarget(" path: /s/../t/a.jsonl "), "/t/a.jsonl");
  EXPECT_EQ(botSessionPathFromTarget("/t/b.jsonl"), "/t/b.jsonl");
  // A relative path, another file ending and a plain session ID name no transcript.
  EXPECT_EQ(botSessionPathFromTarget("rel/b.jsonl"), "");
  EXPECT_EQ(botSessionPathFromTarget("/t/b.json"), "");
  EXPECT_EQ(botSessionPathFromTarget("session-42"), "");
  // Blank text after the prefix gives no path, not the working folder.
  EXPECT_EQ(botSessionPathFromTarget("path:  "), "");

  // 1704164645 is 2024-01-02 03:04:05 UTC in Unix seconds. The next check adds half a second for
  // the fraction and also accepts a numeric offset and blanks around the text.
  EXPECT_EQ(parseBotMappingUpdatedAt("2024-01-02T03:04:05Z"), testing::IndexTestTime(1704164645));
  EXPECT_EQ(parseBotMappingUpdatedAt(" 2024-01-02T03:04:05.5+00:00 "),
            testing::IndexTestTime(1704164645) + std::chrono::milliseconds(500));
  EXPECT_EQ(parseBotMappingUpdatedAt(""), base::Time{});
  // Unreadable text gives the zero time, the same as blank text.
  EXPECT_EQ(parseBotMappingUpdatedAt("yesterday"), base::Time{});
}

TEST(BotProjectForPathTest, DeepestRootThatHoldsThePath) {
  // The blank root of p4 must be skipped; taken as a prefix, it would hold every path.
  const std::vector<botProjectEntry> projects = {
      {"p1", "work", "/w/work", {}},
      {"p2", "sub", "/w/work/sub", {}},
      {"p3", "other", "/w/work/sub", {}},  // as long as p2: the first wins
      {"p4", "blank", "", {}},
  };
  struct Case {
    std::string path, want;
  };
  // "/w/work/sub/../b.txt" is cleaned to "/w/work/b.txt" first and so belongs to p1, not p2.
  // "/w/work2" and "/w/worksub" begin with the text of a root but lie beside it.
  for (const Case& c : std::vector<Case>{{"/w/work", "p1"},
                                         {"/w/work/a.txt", "p1"},
                                         {"/w/work/sub/x/y.txt", "p2"},
                                         {"/w/work/sub/../b.txt", "p1"},
                                         {"/w/work2/a.txt", ""},
                                         {"/w/worksub", ""},
                                         {"/elsewhere", ""}}) {
    auto p = botProjectForPath(projects, c.path);
    // No project is compared as an empty ID.
    EXPECT_EQ(p ? p->ID : "", c.want) << c.path;
  }
}

TEST_F(IndexTest, AnEmptyGatewayIndexesItsWorkingDirectoryAlone) {
  GatewayConfig cfg;
  cfg.WorkspaceRoot = H("work");
  // The folder is not created first: the project index lists configured roots without looking
  // whether they exist.
  auto gw = Gateway(cfg);
  const auto projects = gw->buildProjectIndex();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].ID, "p1");
  EXPECT_EQ(projects[0].Name, "work");
  EXPECT_EQ(projects[0].Root, H("work"));
  EXPECT_THAT(projects[0].Sources, ElementsAre("default"));
  // No mapping is configured and no session was saved, so the session index stays empty.
  EXPECT_TRUE(gw->buildSessionIndex(projects).empty());
  EXPECT_EQ(formatBotSessions({}, "", 20),
            "还没有可用会话索引。已有项目会话或 bot session_mappings 后会出现在这里。");
  EXPECT_EQ(formatBotProjects({}, "", 20),
            "还没有可用项目索引。请先在 bot 连接、route 或当前会话里配置 workspace_root。");
  // A query that is not blank changes the text from the setup hint to "no match", even for an
  // empty list, as the next check shows.
  EXPECT_EQ(formatBotProjects(projects, "nothing-like-it", 20), "没有匹配的项目。");
  EXPECT_EQ(formatBotSessions({}, " x ", 20), "没有匹配的会话。");
}

TEST_F(IndexTest, ProjectsFromEverySourceMergeByRootSortAndNumber) {
  // The relative spelling of H("alpha") from the working folder.
  const std::string alpha_rel = *paths::Rel(cwd(), H("alpha"));
  GatewayConfig cfg;
  cfg.WorkspaceRoot = H("work");
  // The trailing slash makes this the same project as the default root. r1 brings its own root and
  // a padded ID, r2 is global without a root and names no project, and r3 falls back to the
  // channel's root.
  cfg.Channels["qq"] = ChannelConfig{
      .WorkspaceRoot = H("work") + "/",
      .SessionMappings = {{.RemoteID = " r1 ", .WorkspaceRoot = H("Beta")},
                          {.RemoteID = "r2", .Scope = "GLOBAL"},
                          {.RemoteID = "r3"}}};
  cfg.ConnectionChannels["c1"] = ChannelConfig{.WorkspaceRoot = H("alpha")};
  // The middle route sets just a model. It yields no project but keeps its place, so the last one
  // is labelled "route:3".
  cfg.Routes = {RouteConfig{.Channel = {.WorkspaceRoot = H("apps/app")}},
                RouteConfig{.Channel = {.Model = "m"}},
                RouteConfig{.Channel = {.WorkspaceRoot = H("other/app")}}};
  auto gw = Gateway(cfg);
  auto ctrl = std::make_shared<testing::FakeController>();
  // This live session records no root of its own, so the index has to ask the controller for it.
  ctrl->SetWorkspaceRoot(H("live"));
  auto live = std::make_shared<sessionState>();
  live->ctrl = ctrl;
  gw->controllers["qq:c1:dm:abcdefghij"] = live;
  auto recorded = std::make_shared<sessionState>();
  // The recorded root is used directly; this state has no controller at all.
  recorded->workspaceRoot = H("Beta");
  // The leading blanks in the key must not show up in the label "active:qq:c2".
  gw->controllers["  qq:c2"] = recorded;
  sessionRuntimeOverride ov;
  // Spelled relative to the working folder, this override must still merge with connection c1.
  ov.channel.WorkspaceRoot = alpha_rel;
  gw->sessionOverrides["wx:xyz12345678"] = ov;

  const auto projects = gw->buildProjectIndex();
  // Names sort without regard to case, so Beta follows app; by bytes it would come before alpha.
  // The two projects named app are ordered by their roots.
  EXPECT_THAT(ids(projects), ElementsAre("p1 alpha " + H("alpha"), "p2 app " + H("apps/app"),
                                         "p3 app " + H("other/app"), "p4 Beta " + H("Beta"),
                                         "p5 live " + H("live"), "p6 work " + H("work")));
  ASSERT_EQ(projects.size(), 6u);
  // Labels carry at most 8 bytes of the session key, so "wx:xyz12345678" shows as "wx:xyz12".
  EXPECT_THAT(projects[0].Sources, ElementsAre("connection:c1", "override:wx:xyz12"));
  EXPECT_THAT(projects[1].Sources, ElementsAre("route:1"));
  EXPECT_THAT(projects[2].Sources, ElementsAre("route:3"));
  EXPECT_THAT(projects[3].Sources, ElementsAre("active:qq:c2", "channel:qq:mapping:r1"));
  EXPECT_THAT(projects[4].Sources, ElementsAre("active:qq:c1:dm"));
  // Three sources meet in one project. Labels are sorted, so "default" comes last although it was
  // added first.
  EXPECT_THAT(projects[5].Sources, ElementsAre("channel:qq", "channel:qq:mapping:r3", "default"));

  // Two of six are shown, so the last line reports 4 more.
  EXPECT_EQ(formatBotProjects(projects, "", 2),
            "项目索引（2/6）：\np1 alpha — ~/alpha\n  来源: connection:c1, override:wx:xyz12\n"
            "p2 app — ~/apps/app\n  来源: route:1\n还有 4 个结果，请加关键词缩小范围。");
  // The query looks at name, root and labels.
  EXPECT_EQ(formatBotProjects(projects, " MAPPING:R ", 0),
            "项目索引（2/2）：\np4 Beta — ~/Beta\n  来源: active:qq:c2, channel:qq:mapping:r1\n"
            "p6 work — ~/work\n  来源: channel:qq, channel:qq:mapping:r3, default");
  // The match is in the root; the name of this project is just "app".
  EXPECT_THAT(ids(filterBotProjects(projects, "OTHER")), ElementsAre("p3 app " + H("other/app")));
  EXPECT_EQ(filterBotProjects(projects, " ").size(), 6u);
  // A project without labels lists no source line.
  EXPECT_EQ(formatBotProjects({{"p1", "x", "/x", {}}}, "", 20), "项目索引（1/1）：\np1 x — /x");
}

TEST_F(IndexTest, MappingsAndSavedSessionsMergeSortAndList) {
  // The first mapping of connection c1 points at this file, so the two must become one entry.
  const std::string saved1 = WriteSavedSession(
      H("work"), {.name = "one", .preview = "fix the parser", .updated = 1700000000,
                  .topicTitle = "Parser work", .scope = "project"});
  const std::string saved2 = WriteSavedSession(
      H("work"), {.name = "two", .preview = "add tests", .updated = 1700000500, .scope = "global"});
  // A session of a folder that is no project is not indexed.
  WriteSavedSession(H("elsewhere"), {.name = "three"});

  GatewayConfig cfg;
  cfg.WorkspaceRoot = H("work");
  // The channel has no root, so its mapping belongs to no project, and its target is a bare
  // absolute path.
  cfg.Channels["qq"] = ChannelConfig{
      .SessionMappings = {{.RemoteID = "chat-q", .SessionID = "/abs/x.jsonl", .ChatType = "dm"}}};
  cfg.ConnectionChannels["c1"] = ChannelConfig{
      .WorkspaceRoot = H("work"),
      .SessionMappings = {
          {.RemoteID = " chat-a ",
           .SessionID = "path:" + saved1,
           .UserID = " u1 ",
           .UpdatedAt = "2024-01-02T03:04:05.5Z"},
          {.ChatType = "dm", .UpdatedAt = "2024-01-02T03:04:05Z"},  // no target at all
          {.RemoteID = "chat-g", .SessionID = "sess-xyz", .Scope = "GLOBAL",
           .UpdatedAt = "not a time"},
      }};
  auto gw = Gateway(cfg);
  const auto projects = gw->buildProjectIndex();
  ASSERT_EQ(projects.size(), 1u);
  const auto sessions = gw->buildSessionIndex(projects);
  // Three mappings with a target plus two saved files make five, less one because a mapping and a
  // file share a path. The mapping without a target is dropped.
  ASSERT_EQ(sessions.size(), 4u);

  const botSessionEntry& s1 = sessions[0];
  // Its file was last updated before the second one, but the mapping's time in January 2024 is
  // later than both, and the merge keeps the later time.
  EXPECT_EQ(s1.ID, "s1");
  EXPECT_EQ(s1.ProjectID, "p1");
  EXPECT_EQ(s1.ProjectName, "work");
  EXPECT_EQ(s1.WorkspaceRoot, H("work"));
  EXPECT_EQ(s1.SessionID, "path:" + saved1);
  EXPECT_EQ(s1.SessionPath, saved1);
  // Remote ID, connection and user come from the mapping, trimmed; scope, preview and title come
  // from the saved file.
  EXPECT_EQ(s1.RemoteID, "chat-a");
  EXPECT_EQ(s1.ConnectionID, "c1");
  EXPECT_EQ(s1.UserID, "u1");
  EXPECT_EQ(s1.Scope, "project");
  EXPECT_EQ(s1.Preview, "fix the parser");
  EXPECT_EQ(s1.TopicTitle, "Parser work");
  EXPECT_EQ(s1.LastActivityAt,
            testing::IndexTestTime(1704164645) + std::chrono::milliseconds(500));
  // The mapping's label stands first because mappings are added before saved sessions.
  EXPECT_EQ(s1.Source, "connection:c1,project-sessions");

  const botSessionEntry& s2 = sessions[1];
  EXPECT_EQ(s2.SessionPath, saved2);
  EXPECT_EQ(s2.SessionID, "path:" + saved2);
  // The scope is the one saved with the file, not the default "project". The session is found
  // through the project's folder all the same.
  EXPECT_EQ(s2.Scope, "global");
  EXPECT_EQ(s2.Source, "project-sessions");
  EXPECT_EQ(s2.LastActivityAt, testing::IndexTestTime(1700000500));

  // Two zero times, both without a project: the one without a file first.
  EXPECT_EQ(sessions[2].SessionID, "sess-xyz");
  // A global mapping without a root does not inherit the root of its connection.
  EXPECT_EQ(sessions[2].WorkspaceRoot, "");
  EXPECT_EQ(sessions[2].LastActivityAt, base::Time{});
  // Both zero times tie and both project names are empty, so the path decides, and the empty one
  // sorts before "/abs/x.jsonl".
  EXPECT_EQ(sessions[3].SessionPath, "/abs/x.jsonl");
  // The ID stays as the mapping wrote it; the "path:" form is added just when there is no ID.
  EXPECT_EQ(sessions[3].SessionID, "/abs/x.jsonl");
  EXPECT_EQ(sessions[3].ConnectionID, "");
  EXPECT_EQ(sessions[3].Source, "channel:qq");

  // Covers the variants of an entry: title and remote, file alone, target instead of file, and a
  // remote without a connection, which leaves two blanks.
  EXPECT_EQ(formatBotSessions(sessions, "", 20),
            "会话索引（4/4）：\n"
            "s1 work · Parser work\n  预览: fix the parser\n  文件: " + Tilde(saved1) +
                "\n  远端: c1 chat-a\n"
                "s2 work\n  预览: add tests\n  文件: " + Tilde(saved2) + "\n"
                "s3 global\n  目标: sess-xyz\n  远端: c1 chat-g\n"
                "s4 global\n  文件: /abs/x.jsonl\n  远端:  chat-q");
  EXPECT_EQ(formatBotSessions(sessions, "PARSER", 20),
            "会话索引（1/1）：\ns1 work · Parser work\n  预览: fix the parser\n  文件: " +
                Tilde(saved1) + "\n  远端: c1 chat-a");
  // Source labels are searched too. Both saved sessions match, and limit 1 leaves one for the last
  // line.
  EXPECT_EQ(formatBotSessions(sessions, "project-sessions", 1),
            "会话索引（1/2）：\ns1 work · Parser work\n  预览: fix the parser\n  文件: " +
                Tilde(saved1) + "\n  远端: c1 chat-a\n还有 1 个结果，请加关键词缩小范围。");
}

TEST_F(IndexTest, SessionListingCutsTitlesAndPreviewsToOneLine) {
  botSessionEntry s;
  s.ID = "s1";
  s.ProjectName = "app";
  s.TopicTitle = "a title\nover   two lines that runs on and on beyond forty";
  s.Preview = std::string(100, 'p');
  s.SessionID = "target-1";
  // The line break and the run of blanks collapse first, then the title is cut to 39 characters
  // and the preview to 89, with an ellipsis after both.
  EXPECT_EQ(formatBotSessions({s}, "", 20),
            "会话索引（1/1）：\ns1 app · a title over two lines that runs on and…\n  预览: " +
                std::string(89, 'p') + "…\n  目标: target-1");
}

TEST(BotIndexSelectionTest, ProjectsByIDNameRootOrKeyword) {
  const std::vector<botProjectEntry> projects = {
      {"p1", "app", "/w/app", {}},
      {"p2", "my-app", "/w/my-app", {}},
      {"p3", "Beta", "/x/beta", {}},
  };
  struct Case {
    std::string selector;
    std::string selected;
    std::vector<std::string> candidates;
  };
  // "app" names p1 in full and wins over the partial match in "my-app", while "ap" is partial for
  // both and selects neither. "bet" is partial for one project, which is enough. "/w/" is no root,
  // but both roots contain it as text.
  const std::vector<Case> cases = {
      {"P2", "p2", {}},          {"app", "p1", {}},       {"APP", "p1", {}},
      {"ap", "", {"p1", "p2"}},  {"bet", "p3", {}},       {" /x/beta/ ", "p3", {}},
      {"/x/./beta", "p3", {}},   {"  ", "", {}},          {"zzz", "", {}},
      {"/w/", "", {"p1", "p2"}},
  };
  for (const Case& c : cases) {
    auto sel = resolveBotProject(projects, c.selector);
    // An empty ID stands for no selection. The candidates are compared as well, so a selection
    // that leaves some behind fails.
    EXPECT_EQ(sel.selected ? sel.selected->ID : "", c.selected) << c.selector;
    std::vector<std::string> got;
    for (const auto& p : sel.candidates) got.push_back(p.ID);
    EXPECT_EQ(got, c.candidates) << c.selector;
  }
}

TEST(BotIndexSelectionTest, SessionsByIDFileTargetOrKeyword) {
  std::vector<botSessionEntry> sessions(3);
  sessions[0].ID = "s1";
  sessions[0].SessionPath = "/s/a/20240101-one.jsonl";
  sessions[0].SessionID = "path:/s/a/20240101-one.jsonl";
  sessions[0].Preview = "Refactor the parser";
  sessions[1].ID = "s2";
  sessions[1].SessionID = "remote-target";
  sessions[1].Preview = "Deploy script";
  sessions[1].RemoteID = "chat-9";
  sessions[2].ID = "s3";
  sessions[2].SessionPath = "/s/b/20240102-two.jsonl";
  sessions[2].SessionID = "path:/s/b/20240102-two.jsonl";
  sessions[2].Preview = "parser tests";
  struct Case {
    std::string selector;
    std::string selected;
    std::vector<std::string> candidates;
  };
  // Covers the ways to name a session: number, file name without regard to case, a path still to
  // be cleaned up, the "path:" target and a plain target. "deploy" occurs in one preview and
  // selects it; "Parser" occurs in two and returns both as candidates.
  const std::vector<Case> cases = {
      {"S1", "s1", {}},
      {"20240101-ONE.jsonl", "s1", {}},
      {"/s/a/./20240101-one.jsonl", "s1", {}},
      {"path:/s/b/20240102-two.jsonl", "s3", {}},
      {"REMOTE-TARGET", "s2", {}},
      {"deploy", "s2", {}},
      {"Parser", "", {"s1", "s3"}},
      {"nothing", "", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    auto sel = resolveBotSession(sessions, c.selector);
    EXPECT_EQ(sel.selected ? sel.selected->ID : "", c.selected) << c.selector;
    std::vector<std::string> got;
    for (const auto& s : sel.candidates) got.push_back(s.ID);
    EXPECT_EQ(got, c.candidates) << c.selector;
  }
  // Found through the remote ID, which no other session has.
  EXPECT_EQ(filterBotSessions(sessions, "CHAT-9").size(), 1u);
  EXPECT_EQ(filterBotSessions(sessions, "").size(), 3u);
}

TEST(BotIndexSearchTextTest, HitsListWithProjectAndOneLineText) {
  std::vector<botProjectSearchResult> hits = {
      {"p1", "app", "/w/app/a.go", 12, "func main() {"},
      {"p2", "", "/w/lib/b.go", 3, std::string(130, 'x')},
      {"", "", "/w/c.txt", 1, "two\nlines"},
  };
  EXPECT_EQ(formatBotProjectSearchResults({}, 20), "没有跨项目命中。");
  // Without a name the project ID is shown, and without either an empty text, which leaves two
  // blanks. The 130 characters are cut to 119 and an ellipsis, and the line break in the last hit
  // becomes a blank.
  EXPECT_EQ(formatBotProjectSearchResults(hits, 20),
            "跨项目检索结果（3/3）：\n- app /w/app/a.go:12: func main() {\n- p2 /w/lib/b.go:3: " +
                std::string(119, 'x') + "…\n-  /w/c.txt:1: two lines");
  EXPECT_EQ(formatBotProjectSearchResults(hits, 1),
            "跨项目检索结果（1/3）：\n- app /w/app/a.go:12: func main() {\n"
            "还有 2 条命中，请加关键词缩小范围。");
  // Limit 0 lists all three hits.
  EXPECT_EQ(formatBotProjectSearchResults(hits, 0).find("（3/3）") != std::string::npos, true);
}

// ---- the search ----

class SearchTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    proj_ = H("proj");
    build_ = H("build");
    std::string ten;
    // Ten hits in one file tell the searches apart: ripgrep is told to stop after three per file,
    // the walk returns them all.
    for (int i = 1; i <= 10; ++i) ten += "needle " + std::to_string(i) + "\n";
    WriteIndexTestFile(proj_ + "/ten.txt", ten);
    // These files contain the word but lie in folders the search leaves out, at the top of the
    // project and further down.
    WriteIndexTestFile(proj_ + "/node_modules/dep/index.js", "needle in a dependency\n");
    WriteIndexTestFile(proj_ + "/build/out.txt", "needle in build output\n");
    WriteIndexTestFile(proj_ + "/sub/.cache/c.txt", "needle cached\n");
    for (std::string_view skipped : {".git", "dist", ".next", "vendor"}) {
      WriteIndexTestFile(proj_ + "/sub/" + std::string(skipped) + "/s.txt", "needle skipped\n");
    }
    // The root itself is named "build". The folder rule applies below a root, so this file must be
    // found, and its text must come back without the blanks and the carriage return.
    WriteIndexTestFile(build_ + "/b.txt", "  a needle in a root named build  \r\n");
    // Outside both roots and reachable just through the two links, so a hit here would mean that a
    // link was followed.
    WriteIndexTestFile(H("outside/secret.txt"), "needle secret\n");
    std::filesystem::create_symlink(H("outside/secret.txt"), proj_ + "/link.txt");
    std::filesystem::create_directory_symlink(H("outside"), proj_ + "/linkdir");
    projects_ = {{"p1", "build", build_, {}}, {"p2", "proj", proj_, {}}};
  }

  // A set, because the order in which ripgrep reports files is not fixed.
  std::set<std::string> Files(const std::vector<botProjectSearchResult>& hits) {
    std::set<std::string> out;
    for (const auto& h : hits) out.insert(h.Path);
    return out;
  }

  // Points PATH at an empty folder, so that no ripgrep is found and the walk has to do the work.
  void NoRG() {
    const std::string empty = tmp_ / "nopath";
    std::filesystem::create_directories(empty);
    Env(empty);
  }

  std::string proj_, build_;
  std::vector<botProjectEntry> projects_;
};

TEST_F(SearchTest, QueryAndRootsAreChecked) {
  // One character is left after trimming, which is below the minimum of two.
  auto short_query = searchBotProjects(base::Background(), projects_, "  x ", 20);
  ASSERT_FALSE(short_query);
  EXPECT_EQ(short_query.error().Message(), "检索词至少需要 2 个字符");
  // One character although it takes three bytes, so the minimum counts characters. Two letters
  // between blanks pass in the next check.
  EXPECT_FALSE(searchBotProjects(base::Background(), projects_, "中", 20));
  EXPECT_TRUE(searchBotProjects(base::Background(), projects_, " ab ", 20));

  // One root does not exist and the other is a file. With no folder left to search the call fails
  // and does not return an empty list.
  auto none = searchBotProjects(base::Background(),
                                {{"p1", "gone", H("gone"), {}}, {"p2", "f", proj_ + "/ten.txt", {}}},
                                "needle", 20);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "没有可检索的项目目录");
}

TEST_F(SearchTest, RipgrepTakesThreeLinesAFileAndSkipsOutputFolders) {
  // This test runs the real program and fails without it; the scripted tests below cover the
  // handling of its output.
  ASSERT_TRUE(base::env::LookPath("rg")) << "ripgrep is needed on PATH";
  // A limit of 0 still gives hits, although the search functions behind this one ask for a limit
  // above 0.
  auto hits = searchBotProjects(base::Background(), projects_, "needle", 0);
  ASSERT_TRUE(hits) << hits.error().Message();
  EXPECT_EQ(Files(*hits), (std::set<std::string>{proj_ + "/ten.txt", build_ + "/b.txt"}));
  int ten = 0;
  for (const auto& h : *hits) {
    if (h.Path == proj_ + "/ten.txt") {
      ++ten;
      EXPECT_EQ(h.ProjectID, "p2");
      // The lines of the file carry their own number, so text and line number check each other.
      EXPECT_EQ(h.Text, "needle " + std::to_string(h.Line));
    } else {
      EXPECT_EQ(h.ProjectName, "build");
      EXPECT_EQ(h.Text, "a needle in a root named build");
    }
  }
  // Ten lines match, but ripgrep stops after three in a file.
  EXPECT_EQ(ten, 3);
  auto miss = searchBotProjects(base::Background(), projects_, "no such words", 20);
  // No match is a success with an empty list, not an error.
  ASSERT_TRUE(miss) << miss.error().Message();
  EXPECT_TRUE(miss->empty());
}

TEST_F(SearchTest, TheWalkIgnoresCaseSkipsOutputFoldersAndLinks) {
  NoRG();
  ASSERT_FALSE(base::env::LookPath("rg"));
  // The upper-case query must find lower-case text. Limit 5 is used up by one hit in the first
  // project and four in the second, in the order of the project list.
  auto hits = searchBotProjects(base::Background(), projects_, "NEEDLE", 5);
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 5u);
  EXPECT_EQ((*hits)[0].Path, build_ + "/b.txt");
  EXPECT_EQ((*hits)[0].ProjectID, "p1");
  EXPECT_EQ((*hits)[0].Line, 1);
  EXPECT_EQ((*hits)[0].Text, "a needle in a root named build");
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ((*hits)[i].Path, proj_ + "/ten.txt");
    EXPECT_EQ((*hits)[i].Line, i);
    EXPECT_EQ((*hits)[i].Text, "needle " + std::to_string(i));
    EXPECT_EQ((*hits)[i].ProjectName, "proj");
  }
  auto all = searchBotProjects(base::Background(), projects_, "needle", 100);
  ASSERT_TRUE(all);
  // One hit in b.txt and ten in ten.txt: the walk has no limit per file.
  EXPECT_EQ(all->size(), 11u);
  EXPECT_EQ(Files(*all), (std::set<std::string>{proj_ + "/ten.txt", build_ + "/b.txt"}));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the search starts, the call must return the cancellation as its error and not
  // an empty or partial list.
  cancel();
  auto cancelled = searchBotProjects(ctx, projects_, "needle", 20);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled));
}

TEST_F(SearchTest, TheWalkVisitsEntriesInLexicalOrderAndSkipsLargeFiles) {
  NoRG();
  const std::string root = H("order");
  WriteIndexTestFile(root + "/b.txt", "hit b\n");
  WriteIndexTestFile(root + "/a/z.txt", "x\nhit a/z\n");
  WriteIndexTestFile(root + "/a.txt", "hit a\n");
  WriteIndexTestFile(root + "/B.txt", "hit B\n");
  // 1048577 letters h followed by "it" contain the word once at the end, so this file would give a
  // hit if it were read. It is larger than 1 MiB and must be skipped.
  WriteIndexTestFile(root + "/big.txt", std::string((1 << 20) + 1, 'h') + "it\n");
  // 8 characters and 1048567 blanks make 1048575 bytes, one below 1 MiB, so the file is still
  // searched, even though its single line has no line end.
  WriteIndexTestFile(root + "/edge.txt", "hit edge" + std::string((1 << 20) - 9, ' '));
  auto hits = searchBotProjects(base::Background(), {{"p1", "order", root, {}}}, "hit", 20);
  ASSERT_TRUE(hits);
  std::vector<std::string> got;
  for (const auto& h : *hits) got.push_back(h.Path.substr(root.size()) + ":" + std::to_string(h.Line));
  // Upper case sorts first, by bytes. The folder a is visited before a.txt because names are
  // compared folder by folder; sorting whole paths would put "/a.txt" before "/a/z.txt", since "."
  // is less than "/".
  EXPECT_THAT(got, ElementsAre("/B.txt:1", "/a/z.txt:2", "/a.txt:1", "/b.txt:1", "/edge.txt:1"));
}

// A scripted "rg": records its arguments and prints the given output with the given status.
class ScriptedRGTest : public SearchTest {
 protected:
  // Writes the script and its output to the same two files on each call, so a later call replaces
  // the earlier script and a test has to run one before it makes the next.
  std::string Script(std::string_view output, int status) {
    const std::string out_file = tmp_ / "rg-output";
    WriteIndexTestFile(out_file, output);
    const std::string path = tmp_ / "rg";
    // Writes one argument per line, the form Args reads back. cat is called by its full path,
    // because a test may reduce PATH to the temporary folder.
    WriteIndexTestFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_ +
                        "'\n/bin/cat '" + out_file + "'\nexit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> Args() {
    std::ifstream in(args_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string args_ = tmp_ / "rg-args";
};

TEST_F(ScriptedRGTest, ArgumentsAndAStreamReadUntilTheFirstUnreadableValue) {
  // The path holds "sub/..", so the hit shows whether paths are cleaned up before they are
  // returned and matched to a project.
  const std::string match_a =
      R"({"type":"match","data":{"path":{"text":")" + proj_ +
      R"(/sub/../a.go"},"lines":{"text":"  first hit\n"},"line_number":7}})";
  const std::string match_b = R"({"type":"match","data":{"path":{"text":")" + build_ +
                              R"(/b.txt"},"lines":{"text":"second"},"line_number":2}})";
  // Begin and summary values and the blank line are passed over. "not json" ends the reading, so
  // the match repeated after it must not appear and two hits remain.
  const std::string output = R"({"type":"begin","data":{"path":{"text":"x"}}})" "\n" + match_a +
                             "\n\n" + match_b + "\n" + R"({"type":"summary","data":{}})" +
                             "\nnot json\n" + match_a + "\n";
  const std::string rg = Script(output, 0);
  // The query looks like an option on purpose; it must reach ripgrep as search text.
  auto hits = searchBotProjectsWithRG(base::Background(), rg, projects_, {build_, proj_},
                                      "--files", 20);
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].Path, proj_ + "/a.go");
  // The project is found from the cleaned path, not from the position in the list of roots.
  EXPECT_EQ((*hits)[0].ProjectID, "p2");
  EXPECT_EQ((*hits)[0].Line, 7);
  EXPECT_EQ((*hits)[0].Text, "first hit");
  EXPECT_EQ((*hits)[1].ProjectName, "build");
  // The "--" before the query ends the options, which is what makes "--files" plain text. The
  // roots follow in the order they were passed.
  EXPECT_THAT(Args(), ElementsAre("--json", "--color", "never", "--fixed-strings", "--max-count",
                                  "3", "--max-filesize", "1M", "--glob", "!.git", "--glob",
                                  "!node_modules", "--glob", "!dist", "--glob", "!build", "--glob",
                                  "!vendor", "--", "--files", build_, proj_));

  // The limit ends the reading.
  auto one = searchBotProjectsWithRG(base::Background(), rg, projects_, {proj_}, "hit", 1);
  // The output holds two readable matches; limit 1 returns the first and leaves the other unread.
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // A match whose fields have the wrong types cannot be read.
  const std::string bad = Script(
      R"({"type":"match","data":{"path":{"text":"/a"},"lines":{"text":"x"},"line_number":"7"}})"
      "\n" + match_a + "\n",
      0);
  // The line number is a string in the first match. That ends the reading just as broken JSON
  // does, so the good match after it is not returned either.
  auto none = searchBotProjectsWithRG(base::Background(), bad, projects_, {proj_}, "hit", 20);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ScriptedRGTest, OutputBeyondTheReadingIsNotKept) {
  // 25 matches, then 256 MiB of further values: the reading stops at the limit, and what follows
  // is not held in memory.
  const std::string match = R"({"type":"match","data":{"path":{"text":")" + proj_ +
                            R"(/a.go"},"lines":{"text":"hit"},"line_number":1}})";
  std::string matches;
  // Five more than the limit of 20, so the limit is reached before the flood of further values
  // begins.
  for (int i = 0; i < 25; ++i) matches += match + "\n";
  const std::string matches_file = tmp_ / "rg-matches";
  WriteIndexTestFile(matches_file, matches);
  const std::string rg = tmp_ / "rg-flood";
  // 268435456 bytes are 256 MiB. yes and head are looked up on PATH, which this test leaves as
  // SetUp set it.
  WriteIndexTestFile(rg, "#!/bin/sh\n/bin/cat '" + matches_file +
                             "'\nyes '{\"type\":\"end\",\"data\":{}}' | head -c 268435456\n");
  ::chmod(rg.c_str(), 0755);
  // RUSAGE_SELF covers the test process and not the script. ru_maxrss is a peak that does not fall
  // again, so the difference is what the search added to it.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto hits = searchBotProjectsWithRG(base::Background(), rg, projects_, {proj_}, "hit", 20);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(hits) << hits.error().Message();
  EXPECT_EQ(hits->size(), 20u);
  // ru_maxrss is in KiB: the peak grew by far less than the output.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

TEST_F(ScriptedRGTest, ExitStatusOneIsNoHitOthersFail) {
  // Ripgrep ends with status 1 when it finds nothing, so this counts as a search without hits.
  auto miss = searchBotProjectsWithRG(base::Background(), Script("", 1), projects_, {proj_},
                                      "needle", 20);
  ASSERT_TRUE(miss);
  EXPECT_TRUE(miss->empty());
  // Status 2 is a real failure and must not pass for an empty result, although the output is just
  // as empty.
  auto failed = searchBotProjectsWithRG(base::Background(), Script("", 2), projects_, {proj_},
                                        "needle", 20);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "rg failed: exit status 2");
  // searchBotProjects finds the scripted one on PATH.
  Script("", 2);
  // The temporary folder becomes the whole PATH, so the script named rg is the one that is found.
  Env(tmp_.path());
  auto via_path = searchBotProjects(base::Background(), projects_, "needle", 20);
  ASSERT_FALSE(via_path);
  // The scripted status in the message proves that the script ran, and that a failing ripgrep is
  // reported and not replaced by the walk.
  EXPECT_EQ(via_path.error().Message(), "rg failed: exit status 2");
}

}  // namespace
}  // namespace kestovan::bot
