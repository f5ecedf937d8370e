/*
 * Exercises the per-turn checkpoint list and what is built on it: rewinds, summaries, forks and
 * tool-result lookup. The first tests call the preview and JSON helpers directly. Most others
 * script a fake controller, call the App, then read back the recorded calls, the App's tabs and
 * the files on disk. In remote cases a seam stored in app_->remoteWorkbench receives the requests
 * in place of the local controller. The last fixture runs a real controller against a test vendor
 * and inspects the forked transcript itself. Tab state is read and written under app_->mu, because
 * controllers are also built on background threads.
 */
#include "desktop/checkpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "checkpoint/checkpoint.h"
#include "control/accessors.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/fake_session_test.h"
#include "desktop/remote_history_fake_test.h"
#include "desktop/remote_workbench.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_sink.h"
#include "desktop/tabs_file.h"
#include "desktop/topic_files.h"
#include "desktop/topic_sessions_test.h"
#include "remote/protocol/records_events.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/session.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

using testing::eventually;
using testing::FakeSession;

// ---- the file preview ----

TEST(CheckpointFilePreview, KeepsTheSmallestDistinctPathsInOrder) {
  using L = std::vector<std::string>;
  // One insertion. The list must already be ascending and distinct, as the function requires, and
  // want is the complete list afterwards, so a wrongly evicted entry shows up as well as a wrongly
  // added one.
  struct Case {
    L list;
    std::string path;
    int limit;
    L want;
  };
  // With limit 2, {a, c} plus d stays as it is because d sorts last, while {a, c} plus b becomes
  // {a, b} because c is now the largest of three. The rows with limit 0 and -1 still keep {a}:
  // such a limit blocks the insertion but does not trim what is there.
  const std::vector<Case> cases = {
      {{}, "a", 3, {"a"}},
      {{"a", "c"}, "b", 3, {"a", "b", "c"}},
      {{"b", "c"}, "a", 3, {"a", "b", "c"}},
      {{"a", "b"}, "b", 3, {"a", "b"}},  // already there
      {{"a", "b"}, "", 3, {"a", "b"}},   // empty path
      {{"a"}, "b", 0, {"a"}},            // no room at all
      {{"a"}, "b", -1, {"a"}},
      {{"a", "c"}, "d", 2, {"a", "c"}},  // full, sorts after every kept entry
      {{"a", "c"}, "b", 2, {"a", "b"}},  // full, pushes the largest out
      {{"b", "c"}, "a", 2, {"a", "b"}},
      {{"a", "c"}, "c", 2, {"a", "c"}},       // full and already there
      {{"B", "a"}, "C", 3, {"B", "C", "a"}},  // byte order: upper case first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(insertCheckpointFilePreview(c.list, c.path, c.limit), c.want)
        << c.path << " into " << c.list.size() << " limit " << c.limit;
  }
}

// The compact text is compared rather than a parsed value, so the order of the keys is pinned
// along with the absence of filesTruncated. The second half sets the flag and expects the key to
// appear.
TEST(CheckpointMetaJson, LeavesOutAFalseTruncationFlag) {
  CheckpointMeta m{.Turn = 2, .Prompt = "p", .FileCount = 0, .Time = 5, .CanConversation = true};
  EXPECT_EQ(base::CompactJson(ToJson(m)),
            R"({"turn":2,"prompt":"p","files":[],"fileCount":0,"turnFileCount":0,"time":5,)"
            R"("canCode":false,"canConversation":true})");
  m.Files = {"a"};
  m.FileCount = 2;
  m.FilesTruncated = true;
  EXPECT_EQ(ToJson(m).at("filesTruncated"), true);
  EXPECT_EQ(ToJson(m).at("files"), base::Json::array({"a"}));
}

// ---- the fixtures ----

checkpoint::Meta turn(int64_t n, std::vector<std::string> paths, std::string time = "") {
  // An empty time text ends up as Time 0 in the resulting entry, which is why the expected entries
  // name Time only where a turn was given one.
  return {.Turn = n,
          .Time = std::move(time),
          .Prompt = fmt::format("prompt {}", n),
          .Paths = std::move(paths)};
}

// Plays the remote workbench: it hands out whatever view holds, records requests and refreshes in
// order, and refuses requests while fail is set. active() reads view without taking mu, so a test
// changes view only between its calls to the App.
class remoteSeam : public remoteWorkbenchSeam {
 public:
  // Stays true even when view.ok is false, so that a workbench that is selected can be told apart
  // from one that is connected.
  bool targetIsRemote() const override { return true; }
  activeRemoteWorkbenchView active() const override { return view; }
  base::Result<base::Json> request(const base::Context& ctx, std::string_view method,
                                   const base::Json& params) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a request that is refused still counts as sent.
    requests.emplace_back(std::string(method), params);
    // Keeps the answer for the latest request only. A deadline on the context shows that the App
    // does not wait for the host without limit.
    hadDeadline = ctx.Deadline().has_value();
    if (fail) return base::Fail(fail);
    return base::Json::object();
  }
  void refreshSnapshot(uint64_t generation, std::string_view tabID) override {
    std::lock_guard lock(mu);
    // Generation and tab id become one string, for example "7 tab-r", so a whole list of refreshes
    // can be compared at once.
    refreshes.push_back(std::to_string(generation) + " " + std::string(tabID));
  }
  activeRemoteWorkbenchView view;
  std::mutex mu;
  std::vector<std::pair<std::string, base::Json>> requests;
  std::vector<std::string> refreshes;
  bool hadDeadline = false;
  base::Error fail;
};

// Fixture with fake controllers behind the tabs. The history client is a member rather than a
// local of connectRemote, so a test can fill its pages and read its calls after the App has been
// given the seam.
class CheckpointsTest : public testing::TabAppTest {
 protected:
  // A project tab of work_ titled title.
  opened projectTab(const std::string& id, const std::string& title, testing::tabSpec spec = {}) {
    opened o = addTab(id, spec);
    std::unique_lock lock(app_->mu);
    // The tabs made here share the topic topic_src. Fork tests rely on that: a different topic id
    // on the new tab proves that a new topic was made. The lock ends with this method, so callers
    // can take app_->mu themselves afterwards.
    o.tab->WorkspaceRoot = work_;
    o.tab->TopicID = "topic_src";
    o.tab->TopicTitle = title;
    o.tab->model = "local/m1";
    return o;
  }
  // A transcript in the workspace's session folder, as a fork writes it.
  std::string forkedFile(const std::string& name) {
    const std::string path = desktopSessionDir(work_) + "/" + name;
    // Filed under the source's topic on purpose. When a test later finds another topic id in the
    // transcript's meta, it must have been rewritten by the fork.
    testing::writeTopicSession(
        path,
        {.topic = "topic_src", .scope = "project", .root = work_, .roles = {"user", "assistant"}});
    return path;
  }
  // Puts a connected view in place and returns the seam the App now shares, so a test can change
  // the view or set a failure afterwards. Generation 7 and tab-r come back in the recorded
  // refreshes, which shows which view a refresh was meant for.
  std::shared_ptr<remoteSeam> connectRemote() {
    auto seam = std::make_shared<remoteSeam>();
    seam->view.client = client_;
    seam->view.ok = true;
    seam->view.generation = 7;
    seam->view.remoteTabID = "tab-r";
    seam->view.workspace = "/srv/app";
    app_->remoteWorkbench = seam;
    return seam;
  }
  size_t tabCount() {
    // Takes app_->mu itself, so it must not be called while the caller holds that lock.
    std::shared_lock lock(app_->mu);
    return app_->tabs.size();
  }

  std::shared_ptr<testing::FakeHistoryClient> client_ =
      std::make_shared<testing::FakeHistoryClient>();
};

// ---- checkpoints ----

TEST_F(CheckpointsTest, EachEntryPreviewsWhatARewindToItRestores) {
  auto [tab, ctrl] = projectTab("tab_a", "Plan");
  // Turn 1 changed only b, turn 2 only a, turns 3 and 4 nothing; turn 0 nothing before them.
  ctrl->SetCheckpoints({turn(0, {}), turn(1, {"b"}, "2026-01-02T03:04:05.678Z"), turn(2, {"a"}),
                        turn(3, {}), turn(4, {})},
                       {1, 3});
  const std::vector<CheckpointMeta> got = app_->CheckpointsForTab("tab_a");
  ASSERT_EQ(got.size(), 5u);

  // Worked from the last turn back: 4 and 3 add nothing, 2 adds a, 1 adds b. Turn 0 changed
  // nothing itself yet covers both files, so it has CanCode with a TurnFileCount of 0.
  // CanConversation follows the set {1, 3} given to the controller, independent of files. The
  // milliseconds of turn 1's time, .678, survive as the last three digits.
  const std::vector<CheckpointMeta> want = {
      {.Turn = 0, .Prompt = "prompt 0", .Files = {"a", "b"}, .FileCount = 2, .CanCode = true},
      {.Turn = 1,
       .Prompt = "prompt 1",
       .Files = {"a", "b"},
       .FileCount = 2,
       .TurnFileCount = 1,
       .Time = 1767323045678,
       .CanCode = true,
       .CanConversation = true},
      {.Turn = 2,
       .Prompt = "prompt 2",
       .Files = {"a"},
       .FileCount = 1,
       .TurnFileCount = 1,
       .CanCode = true},
      {.Turn = 3, .Prompt = "prompt 3", .CanConversation = true},
      {.Turn = 4, .Prompt = "prompt 4"},
  };
  EXPECT_EQ(got, want);
  // The blank id is the active tab.
  EXPECT_EQ(app_->Checkpoints(), want);
}

// Checks both sides of the limit of 60: exactly 60 files must not be marked as truncated, and 61
// must.
TEST_F(CheckpointsTest, SixtyOneLaterFilesArePreviewedAsTheSixtySmallest) {
  auto [tab, ctrl] = projectTab("tab_a", "Plan");
  std::vector<std::string> late, early;
  // Filled from f60 down to f01, so an ascending result cannot come from the order of insertion.
  // Two digits make byte order agree with numeric order.
  for (int i = 60; i >= 1; --i) late.push_back(fmt::format("f{:02}", i));
  early = {"f00", "f30"};  // f30 again counts once
  ctrl->SetCheckpoints({turn(1, early), turn(2, late)}, {});
  const auto got = app_->CheckpointsForTab("");
  ASSERT_EQ(got.size(), 2u);

  EXPECT_EQ(got[1].FileCount, 60);
  EXPECT_EQ(got[1].Files.size(), 60u);
  EXPECT_FALSE(got[1].FilesTruncated);
  EXPECT_EQ(got[1].TurnFileCount, 60);

  // Turn 2 brings f01 to f60 and turn 1 adds only f00, since f30 is shared: 61 distinct names.
  // TurnFileCount is still 2, because turn 1 recorded both of its paths itself.
  EXPECT_EQ(got[0].FileCount, 61);
  ASSERT_EQ(got[0].Files.size(), 60u);
  EXPECT_TRUE(got[0].FilesTruncated);
  EXPECT_EQ(got[0].Files.front(), "f00");
  EXPECT_EQ(got[0].Files.back(), "f59");  // f60 sorts last and drops out
  EXPECT_TRUE(std::is_sorted(got[0].Files.begin(), got[0].Files.end()));
  EXPECT_EQ(got[0].TurnFileCount, 2);
}

// ---- rewinds and summaries ----

TEST_F(CheckpointsTest, RewindScopesAndSummariesReachTheController) {
  auto [tab, ctrl] = projectTab("tab_a", "Plan");
  projectTab("tab_b", "Other");
  struct Case {
    std::string scope;
    std::string want;
  };
  // An unknown scope and an empty one both reach the controller as both, so the widest rewind is
  // the fallback.
  for (const Case& c : std::vector<Case>{{"code", "Rewind 2 code"},
                                         {"conversation", "Rewind 2 conversation"},
                                         {"both", "Rewind 2 both"},
                                         {"everything", "Rewind 2 both"},
                                         {"", "Rewind 2 both"}}) {
    // A base::Error is true when it holds a failure, so EXPECT_FALSE means success here. A
    // base::Result reads the other way round: true when it holds a value.
    EXPECT_FALSE(app_->RewindForTab("tab_a", 2, c.scope));
    EXPECT_EQ(ctrl->Calls().back(), c.want) << c.scope;
  }
  // These calls must land on tab_a's controller although tab_b was added after it: adding a tab
  // through the fixture does not change which one is active.
  EXPECT_FALSE(app_->Rewind(5, "code"));  // the active tab
  EXPECT_FALSE(app_->SummarizeFromForTab("tab_a", 3));
  EXPECT_FALSE(app_->SummarizeUpTo(4));
  const auto calls = ctrl->Calls();
  // Only the last three calls are compared, because the loop above has already left five on the
  // same controller.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"Rewind 5 code", "SummarizeFrom 3", "SummarizeUpTo 4"}));

  // The controller's refusals come back unchanged.
  ctrl->FailHistoryChangesWith(base::NewError("cannot rewind while a turn is running"));
  EXPECT_EQ(app_->RewindForTab("tab_a", 1, "code").Message(),
            "cannot rewind while a turn is running");
  EXPECT_EQ(app_->SummarizeUpToForTab("tab_a", 1).Message(),
            "cannot rewind while a turn is running");
}

// ---- read-only and not-ready tabs ----

TEST_F(CheckpointsTest, AReadOnlyTabRefusesChangesButStaysReadable) {
  auto [tab, ctrl] = projectTab("tab_ro", "Channel", {.readOnly = true});
  ctrl->SetCheckpoints({turn(1, {"a"})}, {1});
  ctrl->SetToolResult("call_1", {.Args = "{}", .Output = "done"});
  // A usable fork path is in place, so the refusal below can only be due to the tab being
  // read-only.
  ctrl->SetForkPath(forkedFile("fork.jsonl"));

  EXPECT_EQ(app_->RewindForTab("tab_ro", 1, "both").Message(), "channel session is read-only");
  EXPECT_EQ(app_->SummarizeFromForTab("tab_ro", 1).Message(), "channel session is read-only");
  EXPECT_EQ(app_->SummarizeUpToForTab("tab_ro", 1).Message(), "channel session is read-only");
  auto fork = app_->ForkForTab("tab_ro", 1);
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().Message(), "channel session is read-only");
  // The refusal comes before the controller is asked: none of the four changes was recorded there,
  // and no tab was added for the fork.
  EXPECT_TRUE(ctrl->Calls().empty());
  EXPECT_EQ(tabCount(), 1u);

  EXPECT_EQ(app_->CheckpointsForTab("tab_ro").size(), 1u);
  auto result = app_->ToolResultForTab("tab_ro", "call_1");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Output, "done");
  EXPECT_FALSE(app_->ToolResultForTab("tab_ro", "call_2"));
}

// One tab exists without a controller and the other id is unknown, and both get the same quiet
// answers. Rewinds and summaries report no error, and a fork returns a value whose ID is empty, so
// a caller has to look at the ID as well as at the result.
TEST_F(CheckpointsTest, ATabThatIsNotReadyAnswersEmpty) {
  projectTab("tab_none", "Building", {.ready = false, .controller = false});
  for (const std::string id : {"tab_none", "tab_missing"}) {
    EXPECT_TRUE(app_->CheckpointsForTab(id).empty()) << id;
    EXPECT_FALSE(app_->ToolResultForTab(id, "call_1")) << id;
    EXPECT_FALSE(app_->RewindForTab(id, 1, "both")) << id;
    EXPECT_FALSE(app_->SummarizeFromForTab(id, 1)) << id;
    EXPECT_FALSE(app_->SummarizeUpToForTab(id, 1)) << id;
    auto fork = app_->ForkForTab(id, 1);
    ASSERT_TRUE(fork) << id;
    EXPECT_TRUE(fork->ID.empty()) << id;
  }
  EXPECT_EQ(tabCount(), 1u);
}

// ---- forks ----

TEST_F(CheckpointsTest, ForkingTheActiveTabOpensTheForkActiveOnANewTopic) {
  // The title's suffix depends on the locale, so it is fixed before any title is compared.
  app_->setDesktopLocale("en");
  auto [tab, ctrl] = projectTab("tab_a", "Plan");
  {
    // Gives the source distinct settings to see which of them a fork takes over: the effort and
    // the MCP choices are carried along with the model, while tokenMode and goal are not.
    std::unique_lock lock(app_->mu);
    tab->effort = "high";
    tab->tokenMode = "lean";
    tab->goal = "ship it";
    tab->disabledMCP["files"] = ServerView{.name = "files"};
    tab->mcpOrder = {"files", "web"};
  }
  const std::string path = forkedFile("fork.jsonl");
  ctrl->SetForkPath(path);
  // Fills the prompt history cache first. Without a cache in place, the later check that the fork
  // dropped it would pass without proving anything.
  ASSERT_TRUE(app_->ScanPromptHistory(""));
  {
    std::lock_guard lock(app_->promptHistoryMu);
    ASSERT_TRUE(app_->promptHistoryTapeCache);
  }

  auto meta = app_->ForkForTab("tab_a", 2);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(ctrl->Calls(), std::vector<std::string>{"ForkSession 2 "});
  EXPECT_NE(meta->ID, "tab_a");
  EXPECT_TRUE(meta->Active);
  EXPECT_EQ(meta->TopicTitle, "Plan · fork");
  EXPECT_EQ(meta->Scope, "project");
  EXPECT_EQ(activeID(), meta->ID);

  // Held beyond the locked block so that later checks can look at the same tab object again, each
  // under its own lock.
  std::shared_ptr<WorkspaceTab> fork;
  {
    std::shared_lock lock(app_->mu);
    ASSERT_EQ(app_->tabs.count(meta->ID), 1u);
    fork = app_->tabs.at(meta->ID);
    EXPECT_EQ(app_->tabOrder.back(), meta->ID);
    EXPECT_EQ(fork->WorkspaceRoot, work_);
    EXPECT_NE(fork->TopicID, "topic_src");
    EXPECT_EQ(fork->topicTitleSource, "manual");
    // The tab stores the canonical form of the path, which need not be the same string as the one
    // given to the controller.
    EXPECT_EQ(fork->SessionPath, canonicalTabSessionPath(path));
    EXPECT_EQ(fork->model, "local/m1");
    EXPECT_EQ(fork->effort, std::optional<std::string>("high"));
    EXPECT_NE(fork->tokenMode, "lean");
    EXPECT_TRUE(fork->goal.empty());
    EXPECT_EQ(fork->mcpOrder, (std::vector<std::string>{"files", "web"}));
    ASSERT_EQ(fork->disabledMCP.count("files"), 1u);
    EXPECT_EQ(fork->disabledMCP.at("files").name, "files");
  }
  // A deep copy: the source's map changes alone.
  {
    std::unique_lock lock(app_->mu);
    tab->disabledMCP.clear();
    EXPECT_EQ(fork->disabledMCP.size(), 1u);
  }
  const std::string topic = meta->TopicID;
  // The new title is kept in three places that must agree: the tab, the workspace's topic files
  // and the transcript's branch meta checked below.
  EXPECT_EQ(loadTopicTitles(work_).at(topic), "Plan · fork");
  EXPECT_EQ(loadTopicTitleSources(work_).at(topic), "manual");

  auto pinned = session::LoadBranchMeta(path);
  // Loading can succeed and still find no meta, hence the second test before the value is used.
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_EQ((*pinned)->TopicID, topic);
  EXPECT_EQ((*pinned)->TopicTitle, "Plan · fork");
  EXPECT_EQ((*pinned)->Scope, "project");
  EXPECT_EQ((*pinned)->WorkspaceRoot, work_);

  {
    std::lock_guard lock(app_->promptHistoryMu);
    EXPECT_FALSE(app_->promptHistoryTapeCache);  // the prompts are read again
  }

  const desktopTabsFile saved = loadTabsFile();
  EXPECT_EQ(saved.ActiveTab, meta->ID);
  EXPECT_EQ(saved.Tabs.size(), 2u);

  // The fork's controller is built in the background, on one of the App's threads.
  EXPECT_TRUE(eventually([&] {
    // The lock is taken afresh for each poll and released in between, so the building thread gets
    // its chance to store the controller.
    std::shared_lock lock(app_->mu);
    return fork->Ctrl != nullptr;
  }));
  // The source tab came with a fake controller, so the single recorded build has to be the fork's.
  ASSERT_EQ(BuiltOptions().size(), 1u);
  EXPECT_EQ(BuiltOptions()[0].Model, "local/m1");
}

TEST_F(CheckpointsTest, ForkingABackgroundTabLeavesTheActiveTabAlone) {
  struct Case {
    std::string locale;
    std::string title;
    std::string want;
  };
  // The first two titles are default names for an untitled session, each in the other language
  // than the locale. They are recognized all the same and replaced by a localized "Forked
  // session". A title of the user's own, such as Notes, keeps its text and gains the suffix.
  const std::vector<Case> cases = {{"en", "新的会话", "Forked session"},
                                   {"zh-CN", "New session", "分叉会话"},
                                   {"zh-TW", "Notes", "Notes · 分叉"}};
  // Added first and therefore active throughout; each fork in the loop has to leave it so.
  projectTab("tab_front", "Front");
  int n = 0;
  for (const Case& c : cases) {
    app_->setDesktopLocale(c.locale);
    // A fresh id per row names both the tab and its transcript, so no row reuses the session of an
    // earlier one.
    const std::string id = fmt::format("tab_back{}", n++);
    auto [tab, ctrl] = projectTab(id, c.title);
    ctrl->SetForkPath(forkedFile(id + ".jsonl"));
    auto meta = app_->ForkForTab(id, 1);
    ASSERT_TRUE(meta) << meta.error().Message();
    EXPECT_FALSE(meta->Active) << c.locale;
    EXPECT_EQ(meta->TopicTitle, c.want) << c.locale;
    EXPECT_EQ(loadTopicTitles(work_).at(meta->TopicID), c.want) << c.locale;
    EXPECT_EQ(activeID(), "tab_front");
  }
}

TEST_F(CheckpointsTest, AFailedForkOpensNoTab) {
  auto [tab, ctrl] = projectTab("tab_a", "Plan");
  ctrl->FailHistoryChangesWith(base::NewError("fork unavailable for turn 3 (resumed session)"));
  auto meta = app_->ForkForTab("tab_a", 3);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().Message(), "fork unavailable for turn 3 (resumed session)");
  EXPECT_EQ(tabCount(), 1u);
  EXPECT_EQ(activeID(), "tab_a");
  // No title may be written for a failed fork, or it would remain for a topic that has no
  // transcript.
  EXPECT_TRUE(loadTopicTitles(work_).empty());
}

TEST_F(CheckpointsTest, AForkWhoseSourceClosesMeanwhileOpensNoTab) {
  app_->setDesktopLocale("en");
  projectTab("tab_front", "Front");
  auto [tab, ctrl] = projectTab("tab_a", "Plan");
  const std::string path = forkedFile("fork.jsonl");
  ctrl->SetForkPath(path);
  // The hook runs inside the controller's fork call, so the source disappears after ForkForTab has
  // found it and before the new tab can be added.
  ctrl->OnFork([&] { ASSERT_FALSE(app_->CloseTab("tab_a")); });

  auto meta = app_->ForkForTab("tab_a", 2);
  // A source that has gone away is not reported as an error. The answer is the same empty ID as
  // for a tab that never existed.
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_TRUE(meta->ID.empty());
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(app_->tabs.size(), 1u);
    EXPECT_EQ(app_->tabs.count("tab_front"), 1u);
    EXPECT_EQ(app_->tabOrder, std::vector<std::string>{"tab_front"});
  }
  const desktopTabsFile saved = loadTabsFile();
  ASSERT_EQ(saved.Tabs.size(), 1u);
  EXPECT_EQ(saved.Tabs[0].ID, "tab_front");
  // What was written before the source went away stays, as for any late failure.
  EXPECT_TRUE(std::filesystem::exists(path));
  auto pinned = session::LoadBranchMeta(path);
  ASSERT_TRUE(pinned && *pinned);
  // The transcript had already been moved to the new topic when the source closed, and that
  // topic's title was saved too, so the two records left behind still agree.
  EXPECT_NE((*pinned)->TopicID, "topic_src");
  EXPECT_EQ(loadTopicTitles(work_).at((*pinned)->TopicID), "Plan · fork");
}

TEST_F(CheckpointsTest, AForkWhoseSourceIsReplacedDuringTheWorkspaceCheckOpensNoTab) {
  auto [tab, ctrl] = projectTab("tab_a", "Plan");
  ctrl->SetForkPath(forkedFile("fork.jsonl"));
  std::shared_ptr<WorkspaceTab> replacement;
  // Swaps the tab object while its session path is being read. The id and the controller stay the
  // same, so only a comparison of the tab object itself can notice the change. The hook locks
  // app_->mu, which means the App must not hold that lock while it asks for the path.
  ctrl->OnSessionPath([&] {
    std::unique_lock lock(app_->mu);
    // Later reads of the path must not swap again; the first replacement is the one under test.
    if (replacement) return;
    replacement = std::make_shared<WorkspaceTab>("tab_a");
    replacement->Ctrl = app_->tabs.at("tab_a")->Ctrl;
    app_->tabs["tab_a"] = replacement;
  });

  auto meta = app_->ForkForTab("tab_a", 2);
  // The hook refers to locals of this test, and the controller lives on in the App after the test
  // body ends, so the hook is taken out here.
  ctrl->OnSessionPath(nullptr);
  ASSERT_TRUE(replacement) << "the workspace check no longer reads the session path";
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_TRUE(meta->ID.empty());
  // The swap is noticed before the controller is asked to fork, so unlike the closing case above
  // nothing has been written to disk.
  EXPECT_EQ(ctrl->Calls(), std::vector<std::string>{});
  EXPECT_EQ(tabCount(), 1u);
  EXPECT_TRUE(loadTopicTitles(work_).empty());
}

// ---- the bound operations ----

TEST_F(CheckpointsTest, TheBridgeAnswersNullForNoToolResult) {
  auto [tab, ctrl] = projectTab("tab_a", "Plan");
  ctrl->SetCheckpoints({turn(1, {"a"})}, {1});
  ctrl->SetToolResult("call_1", {.Args = "{}", .Output = "done"});
  Bridge bridge;
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // Turns both outcomes into plain text: the JSON answer on success, or the message after "error:
  // ", which makes an unexpected failure readable in the comparison.
  auto call = [&](std::string_view msg) {
    auto r = bridge.Dispatch("kestovan://app", msg);
    return r ? *r : "error: " + r.error().Message();
  };
  EXPECT_EQ(call(R"({"op":"ToolResultForTab","args":["tab_a","call_2"]})"), "null");
  EXPECT_EQ(call(R"({"op":"ToolResultForTab","args":["","call_1"]})"),
            R"({"args":"{}","output":"done"})");
  // The active tab's list in its JSON form. The time is 0 because the turn was given no time text,
  // and filesTruncated is missing because it is false.
  EXPECT_EQ(call(R"({"op":"Checkpoints","args":[]})"),
            R"([{"turn":1,"prompt":"prompt 1","files":["a"],"fileCount":1,"turnFileCount":1,)"
            R"("time":0,"canCode":true,"canConversation":true}])");
  // An operation that has only an error to report answers null when it succeeds, so null here
  // means done.
  EXPECT_EQ(call(R"({"op":"RewindForTab","args":["tab_a",1,"code"]})"), "null");
  EXPECT_EQ(call(R"({"op":"SummarizeUpToForTab","args":["tab_a",1]})"), "null");
  EXPECT_EQ(ctrl->Calls(), (std::vector<std::string>{"Rewind 1 code", "SummarizeUpTo 1"}));
  // The first eight characters already show the empty id, and the remaining fields of the tab are
  // of no concern here.
  EXPECT_EQ(call(R"({"op":"ForkForTab","args":["tab_missing",1]})").substr(0, 8), R"({"id":"")");
}

// ---- the remote workbench ----

TEST_F(CheckpointsTest, ARemoteWorkbenchGetsTheChangesAndRefusesForks) {
  auto [tab, ctrl] = projectTab("tab_a", "Plan");
  ctrl->SetForkPath(forkedFile("fork.jsonl"));
  auto seam = connectRemote();

  EXPECT_FALSE(app_->RewindForTab("tab_a", 3, "code"));
  EXPECT_FALSE(app_->Rewind(4, "everything"));
  EXPECT_FALSE(app_->SummarizeFromForTab("", 5));
  EXPECT_FALSE(app_->SummarizeUpTo(6));
  {
    std::lock_guard lock(seam->mu);
    // Turn 3 travels as checkpoint_3, and so on. The scope is settled before sending, so
    // everything goes out as both, just as it does for a local controller. The four calls name a
    // tab, leave it out or pass a blank id, and all are sent to the host.
    const std::vector<std::pair<std::string, base::Json>> want = {
        {"session/rewind", {{"checkpointId", "checkpoint_3"}, {"scope", "code"}}},
        {"session/rewind", {{"checkpointId", "checkpoint_4"}, {"scope", "both"}}},
        {"session/summarize", {{"checkpointId", "checkpoint_5"}, {"direction", "from"}}},
        {"session/summarize", {{"checkpointId", "checkpoint_6"}, {"direction", "up_to"}}},
    };
    EXPECT_EQ(seam->requests, want);
    EXPECT_TRUE(seam->hadDeadline);
    // Each successful request is followed by one refresh that carries the view's generation and
    // remote tab id.
    EXPECT_EQ(seam->refreshes, std::vector<std::string>(4, "7 tab-r"));
  }

  // A failed request is returned and the snapshot is left as it is.
  seam->fail = base::NewError("REMOTE_BUSY: turn running");
  EXPECT_EQ(app_->RewindForTab("tab_a", 1, "both").Message(), "REMOTE_BUSY: turn running");
  EXPECT_EQ(app_->SummarizeFrom(1).Message(), "REMOTE_BUSY: turn running");
  {
    std::lock_guard lock(seam->mu);
    // Still the four from the first part: the two refused requests added none.
    EXPECT_EQ(seam->refreshes.size(), 4u);
  }

  // The local tab has a fork path ready, so this also shows that the App does not fall back to
  // forking the local session.
  auto fork = app_->ForkForTab("tab_a", 1);
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().Message(),
            "CAPABILITY_UNAVAILABLE: Remote fork needs per-tab Remote session projection");
  EXPECT_TRUE(ctrl->Calls().empty());  // nothing reached the local tab
  EXPECT_EQ(tabCount(), 1u);
}

TEST_F(CheckpointsTest, WithoutAConnectedWorkbenchTheLocalTabServes) {
  auto [tab, ctrl] = projectTab("tab_a", "Plan");
  auto seam = connectRemote();
  // targetIsRemote still answers true, so it is ok alone that sends the rewind to the local
  // controller.
  seam->view.ok = false;  // selected, not connected
  EXPECT_FALSE(app_->RewindForTab("tab_a", 2, "code"));
  EXPECT_EQ(ctrl->Calls(), std::vector<std::string>{"Rewind 2 code"});
  EXPECT_TRUE(seam->requests.empty());
  // A direct request has no local tab to fall back on, so the same state is an error here.
  auto sent = app_->workbenchRequest("session/rewind", base::Json::object());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "CAPABILITY_UNAVAILABLE: active target is local");
}

TEST_F(CheckpointsTest, RemoteCheckpointsComeFromTheSnapshot) {
  projectTab("tab_a", "Plan");
  auto seam = connectRemote();
  // The snapshot lists turn 3 before turn 1 and the result must keep that order. A FileCount of 5
  // beside two Files shows that the host's count is taken over rather than worked out from the
  // list.
  remote::protocol::CheckpointView v;
  v.DisplayTurn = 3;
  v.Files = {"a", "b"};
  v.FileCount = 5;
  v.FilesTruncated = true;
  v.CreatedAtMs = 1234;
  v.CanCode = true;
  v.CanConversation = true;
  remote::protocol::CheckpointView w;
  w.DisplayTurn = 1;
  w.Prompt = "hello";
  {
    remote::protocol::SessionSnapshot snap;
    snap.Checkpoints = {v, w};
    // The view points to a const snapshot, so it is filled completely before it is put in place.
    seam->view.snapshot = std::make_shared<const remote::protocol::SessionSnapshot>(snap);
  }

  const std::vector<CheckpointMeta> want = {{.Turn = 3,
                                             .Files = {"a", "b"},
                                             .FileCount = 5,
                                             .FilesTruncated = true,
                                             .Time = 1234,
                                             .CanCode = true,
                                             .CanConversation = true},
                                            {.Turn = 1, .Prompt = "hello"}};
  EXPECT_EQ(app_->CheckpointsForTab("tab_a"), want);
}

// The start turn of a page is the cursor for the next older one: after a page that starts at 400
// the search asks for pages[400]. When older is false, the search ends there.
remote::protocol::HistoryPage page(int64_t start, bool older,
                                   std::vector<remote::protocol::HistoryMessage> msgs) {
  remote::protocol::HistoryPage p;
  p.StartTurn = start;
  p.HasOlder = older;
  p.Messages = std::move(msgs);
  return p;
}

// Without a value, args stands for a host that sent no arguments, which the search has to turn
// into an empty text.
remote::protocol::HistoryMessage callMessage(std::string id, std::optional<std::string> args) {
  remote::protocol::HistoryMessage m;
  m.Role = "assistant";
  remote::protocol::HistoryToolCall call;
  call.ID = std::move(id);
  call.Arguments = std::move(args);
  m.ToolCalls = {call};
  return m;
}

// The answering side of a call, tied to it by ToolCallID instead of an entry in ToolCalls.
remote::protocol::HistoryMessage toolMessage(std::string id, std::optional<std::string> content) {
  remote::protocol::HistoryMessage m;
  m.Role = "tool";
  m.ToolCallID = std::move(id);
  m.Content = std::move(content);
  return m;
}

TEST_F(CheckpointsTest, ARemoteToolResultIsFoundPagingBackwards) {
  projectTab("tab_a", "Plan");
  connectRemote();
  // Keyed by the cursor a request passes, with 0 for the newest page. The wanted call sits in the
  // oldest page, behind 0, 400 and 200, so finding it takes three requests.
  client_->pages[0] = page(400, true, {toolMessage("call_new", "newest")});
  client_->pages[400] = page(200, true, {callMessage("call_x", std::nullopt)});
  client_->pages[200] =
      page(0, false, {callMessage("call_1", R"({"path":"a"})"), toolMessage("call_1", "ok")});

  auto found = app_->ToolResultForTab("tab_a", "call_1");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (control::ToolResultData{.Args = R"({"path":"a"})", .Output = "ok"}));
  // The first number of each pair is the cursor, taken from the start of the page before; the
  // second stays 200.
  EXPECT_EQ(client_->calls,
            (std::vector<std::pair<int64_t, int64_t>>{{0, 200}, {400, 200}, {200, 200}}));
  EXPECT_TRUE(client_->hadDeadline);

  // A match in a page ends the search there, absent texts as empty ones.
  client_->calls.clear();
  // The second page holds this call but no tool message for it. The call alone is a match, so the
  // search stops after two requests and both texts are empty.
  found = app_->ToolResultForTab("tab_a", "call_x");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, control::ToolResultData{});
  EXPECT_EQ(client_->calls.size(), 2u);

  // The end of the history, or a failed request, finds nothing.
  client_->calls.clear();
  EXPECT_FALSE(app_->ToolResultForTab("tab_a", "call_gone"));
  EXPECT_EQ(client_->calls.size(), 3u);
  // With this page gone the second request cannot be answered, and the page holding call_1 is not
  // reached.
  client_->pages.erase(400);
  EXPECT_FALSE(app_->ToolResultForTab("tab_a", "call_1"));

  // A host whose older page does not move back is not asked again and again.
  client_->calls.clear();
  // The page for cursor 100 starts at 100 again and still claims older ones. Following it would
  // repeat the same request forever, so the search must stop once the cursor fails to move, after
  // the second request.
  client_->pages = {{0, page(100, true, {})}, {100, page(100, true, {})}};
  EXPECT_FALSE(app_->ToolResultForTab("tab_a", "call_1"));
  EXPECT_EQ(client_->calls.size(), 2u);
}

// ---- a real controller ----

class CheckpointsRuntimeTest : public testing::AppTest {
 protected:
  void SetUp() override {
    // The steps build on each other: the base prepares the App, the vendor's URL goes into the
    // config, and the config has to be written before the runtime starts.
    AppTest::SetUp();
    ASSERT_FALSE(vendor_.Err());
    WriteVendorConfig(vendor_.URL(), "DESKTOP_CHECKPOINTS_TEST_KEY", true);
    StartWithRealRuntime();
  }
  void TearDown() override {
    // The App is stopped before the base tears down and while vendor_ still exists, so a
    // controller at work does not lose its surroundings.
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  // One exchange through the tab's runtime, waited for until the answer is in the history.
  void exchange(const std::shared_ptr<WorkspaceTab>& tab,
                const std::shared_ptr<control::SessionAPI>& ctrl, const std::string& question,
                const std::string& answer) {
    // The answer is queued before the question is submitted, because the request may reach the
    // vendor before SubmitToTab has returned.
    vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText(answer));
    ASSERT_FALSE(app_->SubmitToTab(tab->ID, question));
    ASSERT_TRUE(eventually([&] {
      // Both conditions are needed. An idle status could be seen before the turn has begun, and
      // the answer could be in the history while the turn is still finishing. Each exchange also
      // needs an answer of its own, or an earlier one would end the wait too soon.
      if (ctrl->RuntimeStatus().Running) return false;
      const auto h = ctrl->History();
      return std::any_of(h.begin(), h.end(), [&](const provider::Message& m) {
        return m.Role == provider::RoleAssistant && m.Content == answer;
      });
    }));
  }

  testvendor::Vendor vendor_;
};

TEST_F(CheckpointsRuntimeTest, AForkWritesTheConversationUpToTheTurnForTheNewTab) {
  app_->setDesktopLocale("en");
  auto tab = app_->createTabEntry("project", work_, "");
  {
    // The tab is registered by hand, with its sink, map entry, order and active id all in place
    // under one lock before a controller is built for it.
    std::unique_lock lock(app_->mu);
    tab->model = "local/m1";
    tab->TopicTitle = "Plan";
    tab->sink = std::make_shared<tabEventSink>(tab->ID, app_.get(), app_->shellContext());
    app_->tabs[tab->ID] = tab;
    app_->tabOrder.push_back(tab->ID);
    app_->activeTabID = tab->ID;
  }
  app_->buildTabController(tab);
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(app_->mu);
    ctrl = tab->Ctrl;
    // Here the controller is expected as soon as buildTabController returns, unlike a fork's,
    // which arrives later from a background thread.
    ASSERT_TRUE(ctrl) << tab->StartupErr;
  }
  exchange(tab, ctrl, "first question", "first answer");
  exchange(tab, ctrl, "second question", "second answer");

  const std::vector<CheckpointMeta> checkpoints = app_->CheckpointsForTab(tab->ID);
  ASSERT_EQ(checkpoints.size(), 2u);
  EXPECT_NE(checkpoints[1].Prompt.find("second question"), std::string::npos);
  EXPECT_TRUE(checkpoints[1].CanConversation);
  EXPECT_FALSE(checkpoints[1].CanCode);  // no file changed

  const std::string source = ctrl->SessionPath();
  std::string title;  // the first turn may have titled the topic by then
  {
    std::shared_lock lock(app_->mu);
    title = tab->TopicTitle;
  }
  auto meta = app_->ForkForTab(tab->ID, checkpoints[1].Turn);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_TRUE(meta->Active);
  EXPECT_EQ(meta->TopicTitle, title + " · fork");
  ASSERT_FALSE(meta->SessionPath.empty());
  EXPECT_NE(sessionRuntimeKey(meta->SessionPath), sessionRuntimeKey(source));
  EXPECT_EQ(ctrl->SessionPath(), source);  // the source stays on its own session

  // The new file holds the first exchange only and is filed under the new topic.
  auto loaded = session::LoadSession(meta->SessionPath);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  std::vector<std::string> texts;
  for (const auto& m : (*loaded)->Snapshot()) {
    // Messages of other roles are passed over, so the count below covers questions and answers
    // alone.
    if (m.Role == provider::RoleUser || m.Role == provider::RoleAssistant) {
      texts.push_back(m.Content);
    }
  }
  ASSERT_EQ(texts.size(), 2u);
  // The stored question may carry more than the text that was submitted, so it is searched for;
  // the answer has to match exactly.
  EXPECT_NE(texts[0].find("first question"), std::string::npos);
  EXPECT_EQ(texts[1], "first answer");
  auto pinned = session::LoadBranchMeta(meta->SessionPath);
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_EQ((*pinned)->TopicID, meta->TopicID);
  EXPECT_EQ((*pinned)->Scope, "project");
}

}  // namespace
}  // namespace kestovan::desktop
