/*
 * Checks how topic titles are drawn from a session's user turns and when they may replace a stored
 * title. The first tests call the text rules directly on strings. The session tests write a
 * transcript, its branch meta and the folder's title file to disk, then ask for a proposal or let
 * the App store one, and read the result back from the topic files, the tabs and the meta. The
 * last test opens a project topic and follows its title through the whole path. Tests on one
 * session path rewrite the same files, so the order of steps inside a test matters.
 */
#include "desktop/topic_titles.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "desktop/app.h"
#include "desktop/session_dirs.h"
#include "desktop/session_titles.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/topic_sessions_test.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"
#include "provider/types.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"

namespace kestovan::desktop {
namespace {

using testing::TabAppTest;

// A transcript at path holding one user message per text (and an answer after each).
void writeTurns(const std::string& path, const std::vector<std::string>& texts) {
  // base::Error tests true when it holds an error, so ASSERT_FALSE here means the call succeeded.
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_FALSE(fileutil::MkdirAll(paths::Dir(path), 0700));
  std::vector<provider::Message> msgs;
  for (const std::string& t : texts) {
    msgs.push_back({.Role = std::string(provider::RoleUser), .Content = t});
    // The answers make it a normal exchange but must not count as turns: two texts give four
    // messages, and the tests expect userTurns to be 2.
    msgs.push_back({.Role = std::string(provider::RoleAssistant), .Content = "done"});
  }
  session::Session s;
  s.Replace(std::move(msgs));
  ASSERT_FALSE(session::Save(s, path));
}

// Changes the session's meta on disk through a callback, so fields the callback leaves alone keep
// their loaded values. EnsureBranchMeta lets it work on a session that has only a transcript so
// far.
void editMeta(const std::string& path, const std::function<void(session::BranchMeta&)>& edit) {
  auto meta = session::EnsureBranchMeta(path);
  ASSERT_TRUE(meta);
  edit(*meta);
  ASSERT_FALSE(session::SaveBranchMetaPreserveUpdated(path, *meta));
}

// Writes the text as given, without parsing it, so tests can also put damaged JSON in place.
// Passing "{}" clears the titles left by an earlier step.
void writeFolderTitles(const std::string& dir, const std::string& json) {
  ASSERT_FALSE(fileutil::MkdirAll(dir, 0700));
  ASSERT_FALSE(fileutil::AtomicWriteFile(base::Background(), paths::Join({dir, kSessionTitlesFile}),
                                         json, 0644));
}

constexpr std::string_view kLongRequest = "please fix the login redirect loop on the settings page";
// Its first 18 code points and the ellipsis.
constexpr std::string_view kLongRequestTitle = "please fix the log…";

TEST(TopicTitleText, Rules) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The cut comes before the last trimming. "abcdefghijklmnop。。 more" is cut after 16 letters and
  // two full stops, which makes 18; the stops then go, leaving 16 letters and the ellipsis. The
  // check for default titles follows the trimming too, which is why "新的會話。" with its full stop
  // still gives "".
  const std::vector<Case> cases = {
      {"", ""},
      {"  \t\n ", ""},
      {"  fix   the\n\tbug  ", "fix the bug"},
      // 18 code points stay whole; 19 are cut to 18 and the ellipsis.
      {"一二三四五六七八九十一二三四五六七八", "一二三四五六七八九十一二三四五六七八"},
      {"一二三四五六七八九十一二三四五六七八九", "一二三四五六七八九十一二三四五六七八…"},
      {"abcdefghijklmnopqr", "abcdefghijklmnopqr"},
      {"abcdefghijklmnopqrs", "abcdefghijklmnopqr…"},
      // Punctuation at the cut goes; a blank there stays.
      {"abcdefghijklmnopq, and more", "abcdefghijklmnopq…"},
      {"abcdefghijklmnop。。 more", "abcdefghijklmnop…"},
      {"abcdefghijklmnopq rest", "abcdefghijklmnopq …"},
      // Full-width and ASCII punctuation and brackets at both ends.
      {"【修复登录问题】。", "修复登录问题"},
      {"“重构配置加载”！？", "重构配置加载"},
      {"(\"fix it\"),", "fix it"},
      {"，。！？", ""},
      // Default titles are no titles.
      {"新的会话", ""},
      {"  New session ", ""},
      {"新的會話。", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(topicTitleFromText(c.text), c.want) << c.text;
}

TEST(TopicTitleText, LowSignal) {
  // The whole text has to match once case, outer blanks and punctuation are set aside.
  for (std::string_view t : {"", "ok", "OK!", " Okay. ", "thank you", "Go on", "继续吧。", "好的！",
                             "【采纳建议】", "嗯"}) {
    EXPECT_TRUE(lowSignalTopicTitle(t)) << t;
  }
  // Starting with a low-signal word is not enough, and neither is being short: "fix" still says
  // something about the topic.
  for (std::string_view t : {"ok then fix it", "fix", "继续修复", "thanks a lot"}) {
    EXPECT_FALSE(lowSignalTopicTitle(t)) << t;
  }
}

TEST(TopicTitleText, BestOfTheTurns) {
  struct Case {
    std::vector<std::string> turns;
    std::string want;
  };
  // With length in code points as the score, "fix login bug" has 13 + 3 = 16 and beats 15, while
  // "fix login" has 9 + 3 = 12 and loses to a title cut at 18. "bug" ends at 3 + 3 - 6 = 0 against
  // 9 for "fix tests".
  const std::vector<Case> cases = {
      {{}, ""},
      // Nothing better than a low-signal first turn: that turn itself.
      {{"ok"}, "ok"},
      {{"ok", "好的"}, "ok"},
      {{"新的会话"}, ""},
      {{"ok", std::string(kLongRequest)}, std::string(kLongRequestTitle)},
      // The first turn's bonus of 3 decides between near lengths...
      {{"fix login bug", "fix a login bug"}, "fix login bug"},
      // ...but not against a clearly longer one.
      {{"fix login", "rename the config loader"}, "rename the config …"},
      // Short titles lose 6.
      {{"bug", "fix tests"}, "fix tests"},
      // Equal scores: the earlier turn.
      {{"ok", "write docs", "write code"}, "write docs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(topicTitleFromUserTurns(c.turns), c.want) << ::testing::PrintToString(c.turns);
  }
}

class TopicTitleSessionTest : public TabAppTest {
 protected:
  // This override replaces the base fixture's set-up, so it has to call it itself. The base name
  // s1.jsonl is also the key under which the tests enter this session in the folder's title file.
  void SetUp() override {
    TabAppTest::SetUp();
    dir_ = paths::SessionDir();
    path_ = paths::Join({dir_, "s1.jsonl"});
  }
  // Gives "" both for a topic without an entry and for one whose title is empty.
  std::string title(std::string_view root, std::string_view id) {
    auto all = loadTopicTitles(root);
    auto it = all.find(std::string(id));
    return it == all.end() ? std::string() : it->second;
  }
  std::string source(std::string_view root, std::string_view id) {
    return app_->loadTopicTitleSource(root, id);
  }
  // Keeps "no record" apart from a record with default values, since several tests must show that
  // nothing was written at all.
  std::optional<topicAutoTitleMeta> recorded(std::string_view root, std::string_view id) {
    auto all = loadTopicAutoTitleMeta(root);
    auto it = all.find(std::string(id));
    if (it == all.end()) return std::nullopt;
    return it->second;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(TopicTitleSessionTest, ProposalStagesAndBasis) {
  writeTurns(path_, {"ok", std::string(kLongRequest)});
  topicTitleProposal p = autoTopicTitleProposalFromSession(path_);
  // Two turns: only the first counts, and nothing beats it.
  EXPECT_EQ(p.title, "ok");
  // Stage 1 covers one or two user turns; the third turn moves the proposal to stage 3, where the
  // later turns compete as well.
  EXPECT_EQ(p.stage, 1);
  EXPECT_EQ(p.userTurns, 2);
  // The hashed text is the stage, a NUL, then the turns considered. The explicit length 4 is
  // needed because a plain C string would end at the NUL. The second argument keeps 8 bytes of the
  // digest, hence 16 hex digits.
  EXPECT_EQ(p.basisHash, base::Sha256Hex(std::string("1\0ok", 4), 8));

  writeTurns(path_, {"ok", std::string(kLongRequest), "and add a test"});
  p = autoTopicTitleProposalFromSession(path_);
  EXPECT_EQ(p.title, kLongRequestTitle);
  EXPECT_EQ(p.stage, 3);
  EXPECT_EQ(p.userTurns, 3);
  // At stage 3 the three turns are joined by NULs, in full and not as cut titles, so a change
  // beyond the 18th code point still gives a new basis.
  const std::string basis =
      std::string("3\0ok\0", 5) + std::string(kLongRequest) + '\0' + "and add a test";
  EXPECT_EQ(p.basisHash, base::Sha256Hex(basis, 8));
  EXPECT_EQ(p.basisHash.size(), 16u);

  // A default title as the only turn yields no title, and the stage and hash then stay at their
  // empty defaults, so there is no basis to record.
  writeTurns(path_, {"新的会话"});
  p = autoTopicTitleProposalFromSession(path_);
  EXPECT_EQ(p.title, "");
  EXPECT_EQ(p.stage, 0);
  EXPECT_EQ(p.basisHash, "");

  // Blank turns and compose prefixes leave nothing to count.
  writeTurns(
      path_,
      {"   ", "Referenced context:\n<file path=\"a.go\">\npackage a\n</file>\n\nrename a.go"});
  // The blank turn is dropped and the referenced file block is stripped from the other, leaving
  // just what the user typed.
  EXPECT_EQ(topicTitleUserTurnsFromSession(path_), std::vector<std::string>{"rename a.go"});
  EXPECT_EQ(topicTitleFromSession(paths::Join({dir_, "missing.jsonl"})), "");
}

TEST_F(TopicTitleSessionTest, SessionTitlesFile) {
  writeFolderTitles(dir_, R"({"a.jsonl": "Alpha", "b.jsonl": ""})");
  // An entry with an empty title is kept in the map; it is up to the reader of the map to treat it
  // as no title.
  EXPECT_EQ(loadSessionTitles(dir_),
            (std::map<std::string, std::string>{{"a.jsonl", "Alpha"}, {"b.jsonl", ""}}));
  // Broken syntax, a wrong top-level type and a non-string title are all read as an empty map,
  // just like a missing file below.
  for (const char* damaged : {"{", "[]", R"({"a.jsonl": 3})", "null"}) {
    writeFolderTitles(dir_, damaged);
    EXPECT_TRUE(loadSessionTitles(dir_).empty()) << damaged;
  }
  EXPECT_TRUE(loadSessionTitles(paths::Join({dir_, "nowhere"})).empty());
}

TEST_F(TopicTitleSessionTest, ManualTitlesAreNeverOverwritten) {
  writeTurns(path_, {std::string(kLongRequest)});
  struct Case {
    std::string name;
    std::string source;
    std::function<void()> setup;
  };
  // Three separate places can hold a title set by the user: the topic's own source, the session's
  // meta and the folder's title file. Any one of them must stop the auto title.
  const std::vector<Case> cases = {
      {"manual topic", "manual", [] {}},
      {"session custom title", "auto",
       [&] { editMeta(path_, [](session::BranchMeta& m) { m.CustomTitle = "Mine"; }); }},
      {"folder session title", "auto", [&] { writeFolderTitles(dir_, R"({"s1.jsonl":"Mine"})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one session, so both session-side titles are cleared first; otherwise a
    // later case could pass because of an earlier one's title.
    editMeta(path_, [](session::BranchMeta& m) { m.CustomTitle.clear(); });
    writeFolderTitles(dir_, "{}");
    // The case's index in the vector gives each one its own topic: topic_0, topic_1, topic_2.
    const std::string id = "topic_" + std::to_string(&c - cases.data());
    ASSERT_FALSE(setTopicTitleWithSource("", id, "Kept", c.source));
    c.setup();
    EXPECT_EQ(app_->autoTitleTopicFromSession("", id, path_), (std::pair<std::string, bool>{}));
    EXPECT_EQ(title("", id), "Kept");
    // The refusal must also leave no bookkeeping behind.
    EXPECT_FALSE(recorded("", id));
  }
}

TEST_F(TopicTitleSessionTest, StoresOnceAndRecordsTheBasis) {
  writeTurns(path_, {std::string(kLongRequest)});
  ASSERT_FALSE(setTopicTitleWithSource("", "t1", "新的会话", "auto"));
  auto [got, stored] = app_->autoTitleTopicFromSession("", "t1", path_);
  EXPECT_TRUE(stored);
  EXPECT_EQ(got, kLongRequestTitle);
  EXPECT_EQ(title("", "t1"), kLongRequestTitle);
  EXPECT_EQ(source("", "t1"), "auto");
  auto meta = recorded("", "t1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Stage, 1);
  EXPECT_EQ(meta->UserTurns, 1);
  EXPECT_EQ(meta->BasisHash, autoTopicTitleProposalFromSession(path_).basisHash);
  // The same basis again: nothing to do.
  EXPECT_FALSE(app_->shouldApplyAutoTopicTitle("", "t1", got, 1, 1, meta->BasisHash));
  EXPECT_FALSE(app_->autoTitleTopicFromSession("", "t1", path_).second);
  // A lower stage never applies, a higher one or a new basis does.
  EXPECT_FALSE(app_->shouldApplyAutoTopicTitle("", "t1", got, 0, 1, "ab"));
  // An empty hash means there is no proposal, so it is refused even though it differs from the
  // recorded one.
  EXPECT_FALSE(app_->shouldApplyAutoTopicTitle("", "t1", got, 1, 1, ""));
  EXPECT_TRUE(app_->shouldApplyAutoTopicTitle("", "t1", got, 1, 1, "0123456789abcdef"));
  EXPECT_TRUE(app_->shouldApplyAutoTopicTitle("", "t1", got, 3, 3, meta->BasisHash));

  // A topic already titled as proposed: the bookkeeping alone.
  ASSERT_FALSE(setTopicTitleWithSource("", "t2", kLongRequestTitle, "auto"));
  // Shows that setting a title writes no record, so the one found below comes from the auto-title
  // call, which still reports false because the title did not change.
  ASSERT_FALSE(recorded("", "t2"));
  EXPECT_FALSE(app_->autoTitleTopicFromSession("", "t2", path_).second);
  ASSERT_TRUE(recorded("", "t2"));
  EXPECT_EQ(recorded("", "t2")->BasisHash, meta->BasisHash);
  EXPECT_FALSE(app_->shouldApplyAutoTopicTitle("", "t2", got, 1, 1, meta->BasisHash));
}

TEST_F(TopicTitleSessionTest, TitleForATopicTabBeingOpened) {
  writeTurns(path_, {"ok", std::string(kLongRequest)});
  using F = App::topicTitleFallback;
  // Compares field by field; EXPECT_PRED2 then reports a mismatch for the pair.
  auto same = [](const F& a, const F& b) {
    return a.found == b.found && a.title == b.title && a.source == b.source;
  };
  // No title: the one stored with the session, as the user's.
  editMeta(path_, [](session::BranchMeta& m) { m.TopicTitle = "  Login work  "; });
  EXPECT_PRED2(same, app_->topicTitleFallbackForOpen("", "t1", path_),
               (F{"Login work", "manual", true}));
  // ...else the folder's title of the session.
  editMeta(path_, [](session::BranchMeta& m) { m.TopicTitle.clear(); });
  writeFolderTitles(dir_, R"({"s1.jsonl":"From the list"})");
  EXPECT_PRED2(same, app_->topicTitleFallbackForOpen("", "t1", path_),
               (F{"From the list", "manual", true}));
  // ...else, for a topic without a source, the first turn.
  writeFolderTitles(dir_, "{}");
  EXPECT_PRED2(same, app_->topicTitleFallbackForOpen("", "t1", path_), (F{"ok", "auto", true}));

  // A default title of source "auto" follows the first turn; the session's stored title does not
  // count then.
  editMeta(path_, [](session::BranchMeta& m) { m.TopicTitle = "Login work"; });
  ASSERT_FALSE(setTopicTitleWithSource("", "t2", "新的会话", "auto"));
  EXPECT_PRED2(same, app_->topicTitleFallbackForOpen("", "t2", path_), (F{"ok", "auto", true}));
  // A manual or a real title stays.
  ASSERT_FALSE(setTopicTitleWithSource("", "t3", "新的会话", "manual"));
  // The source decides here: the same default title was replaced for t2 with source "auto".
  EXPECT_FALSE(app_->topicTitleFallbackForOpen("", "t3", path_).found);
  ASSERT_FALSE(setTopicTitleWithSource("", "t4", "Named", "auto"));
  EXPECT_FALSE(app_->topicTitleFallbackForOpen("", "t4", path_).found);
  // A blank topic id or a blank session path finds nothing.
  EXPECT_FALSE(app_->topicTitleFallbackForOpen("", " ", path_).found);
  EXPECT_FALSE(app_->topicTitleFallbackForOpen("", "t1", " ").found);
}

TEST_F(TopicTitleSessionTest, AutoTitleReachesTabsAndSessions) {
  writeTurns(path_, {std::string(kLongRequest)});
  editMeta(path_, [](session::BranchMeta& m) {
    m.TopicID = "t1";
    m.Scope = "global";
  });
  ASSERT_FALSE(setTopicTitleWithSource("", "t1", "新的会话", "auto"));
  auto a = addTab("tab_a");
  auto other = addTab("tab_b");
  {
    // Tab fields are shared state guarded by mu. The block releases the lock before the App is
    // called.
    std::unique_lock lock(app_->mu);
    for (auto* t : {a.tab.get(), other.tab.get()}) {
      t->Scope = "global";
      t->TopicID = "t1";
      t->topicTitleSource = "auto";
    }
    // The second tab differs from the first only in its topic, so its title staying empty below
    // shows that the update goes by topic id.
    other.tab->TopicID = "t2";
  }
  // The tab's controller is what ties it to the transcript written above.
  a.ctrl->SetSessionPath(path_);
  int treeEvents = 0;
  app_->projectTreeChangedHook = [&] { treeEvents++; };

  EXPECT_TRUE(app_->maybeAutoTitleTopic(a.tab));
  EXPECT_EQ(treeEvents, 1);
  {
    std::shared_lock lock(app_->mu);
    EXPECT_EQ(a.tab->TopicTitle, kLongRequestTitle);
    EXPECT_EQ(other.tab->TopicTitle, "");
  }
  auto meta = session::LoadBranchMeta(path_);
  // The first test is for a failed load, the second for a session without meta.
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->TopicTitle, kLongRequestTitle);
  // Nothing new to propose.
  EXPECT_FALSE(app_->maybeAutoTitleTopic(a.tab));
  // A call that changes nothing must not make the sidebar reload.
  EXPECT_EQ(treeEvents, 1);
}

class TopicTitleOpenTest : public testing::OpeningTest {};

TEST_F(TopicTitleOpenTest, AnUntitledTopicTakesItsTitleFromTheSessionItOpens) {
  ASSERT_FALSE(addProject(root_, ""));
  struct Case {
    std::string topic, storedWithSession, wantTitle, wantSource;
  };
  // With nothing stored, the title comes from the transcript's user message and stays "auto"; a
  // title saved with the session counts as the user's and becomes "manual".
  const std::vector<Case> cases = {
      {"topic_a", "", "text of user", "auto"},
      {"topic_b", "Saved title", "Saved title", "manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    const std::string path = desktopSessionDir(root_) + "/" + c.topic + ".jsonl";
    testing::writeTopicSession(
        path, {.topic = c.topic, .scope = "project", .root = root_, .roles = {"user"}});
    editMeta(path, [&](session::BranchMeta& m) { m.TopicTitle = c.storedWithSession; });
    auto opened = app_->openProjectTab(root_, c.topic);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->TopicTitle, c.wantTitle);
    EXPECT_EQ(opened->SessionPath, path);
    // Opening must store the source as well as show the title, since the source decides whether
    // auto titling may replace it later.
    EXPECT_EQ(app_->loadTopicTitleSource(root_, c.topic), c.wantSource);
    EXPECT_EQ(app_->topicTitleForTab("project", root_, c.topic), c.wantTitle);
  }
}

}  // namespace
}  // namespace kestovan::desktop
