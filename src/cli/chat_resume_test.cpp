// "/resume" over a real controller and real session files: the recent list and its labels, the
// refusals of the command and of the picker in their orders, the preset selection, resuming with
// the lease moved, the argument completion, and the picker's frame.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "control/binding.h"
#include "control/controller_testing.h"
#include "session/meta.h"
#include "session/pathkey.h"
#include "session/save.h"
#include "session/session.h"
#include "testsupport/time_zone.h"
#include "testvendor/chat.h"
#include "tui/golden_testing.h"
#include "tui/style.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::key;
using testing::message;
using testing::noticeLine;
using testing::plainBlocksFrom;
using testing::sizedChat;
using testing::typed;

// 2026-03-01 09:00 UTC and n minutes later.
base::Time resumeTestTime(int n) {
  return base::Time{std::chrono::seconds(1772355600) + std::chrono::minutes(n)};
}

// The user text also becomes the preview. Titles left empty are passed over when a label is made,
// so a seed with neither shows its user text.
struct resumeSeed {
  std::string user;
  int minute = 0;
  std::string customTitle;
  std::string topicTitle;
};

// The ".meta" times of the session at path set to the minute.
void resumeSetActivity(const std::string& path, int minute) {
  // The outer test is for a failed load, the inner one for absent metadata, hence the double
  // dereference below. The stored record is changed rather than built anew, so its other fields
  // survive. A failed ASSERT leaves only this helper, not the calling test.
  auto stored = session::LoadBranchMeta(path);
  ASSERT_TRUE(stored && *stored) << path;
  session::BranchMeta meta = **stored;
  meta.CreatedAt = resumeTestTime(minute);
  meta.UpdatedAt = resumeTestTime(minute);
  EXPECT_FALSE(session::SaveBranchMetaPreserveUpdated(path, meta));
}

// A saved one-turn session whose last activity is the seed's minute.
std::string resumeSeedSession(const std::string& dir, const std::string& name,
                              const resumeSeed& seed) {
  // The metadata is written after the session file, so the seed's minute and titles are the last
  // ones stored. Seeding the same name again replaces the earlier session, which the completion
  // test uses to rename one.
  session::Session s;
  s.Replace(std::vector<provider::Message>{message("system", "sys"), message("user", seed.user),
                                           message("assistant", "answer to " + seed.user)});
  const std::string path = (fs::path(dir) / (name + ".jsonl")).string();
  EXPECT_FALSE(session::Save(s, path));
  session::BranchMeta meta;
  meta.CreatedAt = resumeTestTime(seed.minute);
  meta.UpdatedAt = resumeTestTime(seed.minute);
  meta.SchemaVersion = 1;
  meta.Turns = 1;
  meta.Preview = seed.user;
  meta.CustomTitle = seed.customTitle;
  meta.TopicTitle = seed.topicTitle;
  EXPECT_FALSE(session::SaveBranchMetaPreserveUpdated(path, meta));
  return path;
}

// Gives each test real session files and a chat over a real controller. Seed comes first and only
// records what the driver's own session should hold; Chat then builds the controller, saves that
// session when asked to, and takes its lease. Tests read the outcome from the transcript, the
// controller's path and the lease.
class ChatResumeTest : public ::testing::Test, public control::ControllerDriver {
 protected:
  // Session times are shown in local time, so the zone is fixed for the whole suite. Expected
  // texts such as "2026-03-01 09:01" depend on it.
  static void SetUpTestSuite() { zone().emplace("UTC"); }
  static void TearDownTestSuite() { zone().reset(); }
  // The optional lives in a function so that both suite hooks reach the same object, and reset()
  // ends the zone's scope with the suite instead of at program exit.
  static std::optional<testsupport::ScopedTimeZone>& zone() {
    static std::optional<testsupport::ScopedTimeZone> tz;
    return tz;
  }

  // n saved sessions "s01" … of one turn each, "s<n>" the most recently active; the driver's own
  // session ("abc") holds a turn and is saved by Chat as the newest of all when current is set.
  void Seed(int n, bool current) {
    // Minutes rise with the number, so paths[0] is "s01", the oldest, while the recent list runs
    // the other way and starts with the last one seeded.
    for (int i = 1; i <= n; ++i) {
      const std::string name = fmt::format("s{:02}", i);
      paths.push_back(resumeSeedSession(SessionDir(), name, {.user = "task " + name, .minute = i}));
    }
    if (current) {
      sess->Replace(std::vector<provider::Message>{message("system", "sys"),
                                                   message("user", "current task"),
                                                   message("assistant", "current answer")});
      // One minute past the last seed puts the driver's session at number 1 of the recent list:
      // with n = 3 it gets minute 4.
      currentMinute = n + 1;
    }
  }

  // A chat over the built controller holding its session's lease.
  std::unique_ptr<chatTUI> Chat(int width = 80) {
    auto m = sizedChat(Build(), width, 24);
    if (currentMinute) {
      // The snapshot has to come first, because resumeSetActivity asserts that stored metadata
      // exists. The fixed minute set afterwards decides the session's place in the list.
      base::Error err = ctl->Snapshot();
      EXPECT_FALSE(err) << err.Message();
      resumeSetActivity(ctl->SessionPath(), *currentMinute);
    }
    // The chat starts out holding the lease of its own session, so the tests can tell a lease that
    // moved from one that stayed.
    m->leases = std::make_shared<control::SessionLeaseKeeper>();
    EXPECT_FALSE(m->leases->Rebind(ctl->SessionPath()));
    return m;
  }

  // While this is empty, Chat does not save the driver's session, and the recent list holds only
  // what the test seeded.
  std::optional<int> currentMinute;

  std::vector<std::string> paths;  // oldest first
};

TEST(ChatResumeLabelTest, TitleSummaryAndPickerLabel) {
  const std::string longTitle(70, 'x');
  struct tc {
    session::SessionInfo s;
    std::string summary;
    std::string label;
  };
  // The title is the first of custom title, topic title and preview that is not blank, so a topic
  // of two spaces gives way to the preview. In the cut label 59 letters and the ellipsis make up
  // the 60 columns.
  for (const tc& c : std::vector<tc>{
           {{.Preview = "p", .Turns = 2, .TopicTitle = "t", .CustomTitle = "c"},
            "2 turns · c",
            "2 turns · c"},
           {{.Preview = "p", .Turns = 1, .TopicTitle = "t"}, "1 turns · t", "1 turns · t"},
           {{.Preview = "p", .Turns = 3, .TopicTitle = "  "}, "3 turns · p", "3 turns · p"},
           {{.Turns = 0}, "0 turns · (no user message yet)", "0 turns · (no user message yet)"},
           // Cut to 60 columns in the picker only.
           {{.Preview = longTitle, .Turns = 1},
            "1 turns · " + longTitle,
            "1 turns · " + std::string(59, 'x') + "…"},
           // Outside text: line feeds as blanks, controls made visible.
           {{.Preview = "a\nb\x1b[31m", .Turns = 1}, "1 turns · a b␛[31m", "1 turns · a b␛[31m"},
       }) {
    EXPECT_EQ(sessionSummary(c.s), c.summary);
    EXPECT_EQ(sessionPickerLabel(c.s), c.label);
  }
}

TEST_F(ChatResumeTest, RecentSessionsAreTheTenMostRecent) {
  Seed(12, false);
  const auto recent = recentSessions(SessionDir());
  // Twelve are seeded and ten kept: the list runs from "s12" at paths[11] down to "s03" at
  // paths[2], and the two oldest fall off.
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front().Path, paths[11]);
  EXPECT_EQ(recent.back().Path, paths[2]);
  EXPECT_TRUE(recentSessions("").empty());
  // A missing directory gives an empty list, not an error, so callers have only emptiness to
  // handle.
  EXPECT_TRUE(recentSessions((fs::path(SessionDir()) / "missing").string()).empty());
}

TEST_F(ChatResumeTest, CommandRefusals) {
  {
    // Nothing is seeded yet. The empty list is noticed before the argument is read, so a number
    // and a bare "/resume" end the same way and no picker opens.
    auto m = Chat();
    const size_t before = m->transcript.size();
    m->runResumeCommand("/resume 1");
    EXPECT_EQ(plainBlocksFrom(*m, before),
              std::vector<std::string>{
                  noticeLine("no saved session to resume — start a new one with `kestovan`")});
    m->runResumeCommand("/resume");
    EXPECT_FALSE(m->resumePick);
  }
  // Thirteen sessions are now saved, but numbers count within the ten listed, so 11 is refused
  // although more files exist.
  Seed(12, true);
  auto m = Chat();
  const std::string bad = noticeLine("pick a session 1–10 (run /resume to list)");
  struct tc {
    std::string line;
    std::string want;
  };
  // Zero and -1 parse but lie outside the range; "two" and the twenty-digit number, too large for
  // 64 bits, do not parse. All share one notice. Number 1 is valid and is the session already
  // open.
  for (const tc& c : std::vector<tc>{
           {"/resume 11", bad},
           {"/resume 0", bad},
           {"/resume -1", bad},
           {"/resume two", bad},
           {"/resume 99999999999999999999", bad},
           {"/resume 1", noticeLine("already in that session")},
       }) {
    const size_t before = m->transcript.size();
    m->runResumeCommand(c.line);
    EXPECT_EQ(plainBlocksFrom(*m, before), std::vector<std::string>{c.want}) << c.line;
  }
  EXPECT_EQ(ctl->SessionPath(), SessionPath());
}

// A running turn refuses the command before "already in that session"; the picker tests them
// the other way round.
TEST_F(ChatResumeTest, RunningTurnRefusalOrder) {
  Seed(3, true);
  // The gate holds back the reply, so the turn is still running for every check below. Waiting
  // until it is reached keeps the test from depending on timing.
  testvendor::Gate gate;
  Enqueue(testvendor::ChatText("late answer").Stall(gate));
  auto m = Chat();
  testing::runFuncs(m->startTurn("hi", "hi", "hi"));
  ASSERT_TRUE(gate.WaitReached());
  ASSERT_TRUE(ctl->Running());

  size_t before = m->transcript.size();
  // The command looks for a running turn before it compares paths, so even the current session
  // gets the busy notice.
  m->runResumeCommand("/resume 1");  // the current session
  m->runResumeCommand("/resume 2");
  EXPECT_EQ(
      plainBlocksFrom(*m, before),
      (std::vector<std::string>{noticeLine("finish or cancel the current turn before resuming"),
                                noticeLine("finish or cancel the current turn before resuming")}));

  // The picker opens during a turn; the refusal comes only with the choice. The active session is
  // first and the entry after it preselected, so one "up" lands on the active one.
  m->openResumePicker();
  ASSERT_TRUE(m->resumePick);
  m->Update(key("up"));  // onto the active session
  before = m->transcript.size();
  m->Update(key("enter"));
  // applyResumePick drops the picker before its checks, so a refused choice closes it too and it
  // must be opened again for the next one.
  EXPECT_FALSE(m->resumePick);
  m->openResumePicker();  // preset on the second entry
  m->Update(key("enter"));
  EXPECT_EQ(
      plainBlocksFrom(*m, before),
      (std::vector<std::string>{noticeLine("already in that session"),
                                noticeLine("finish or cancel the current turn before resuming")}));
  EXPECT_EQ(ctl->SessionPath(), SessionPath());

  // The held turn is released and awaited here, so that none is still in flight when the fixture
  // is torn down.
  gate.Open();
  ASSERT_TRUE(WaitTurnDone(1));
}

TEST_F(ChatResumeTest, PickerPreset) {
  Seed(3, true);
  auto m = Chat();
  // The current session newest: the second entry; not listed: the first.
  struct tc {
    std::string current;
    int active;
    int sel;
  };
  // Listed newest first, the entries are the driver's session, "s03", "s02" and "s01", at 0 to 3.
  // The preset is the entry after the active one: paths[1] is "s02" at 2, which gives 3. With the
  // active one last, or none active, it is 0.
  for (const tc& c : std::vector<tc>{{SessionPath(), 0, 1},
                                     {paths[0], 3, 0},  // the oldest: nothing after it
                                     {paths[1], 2, 3},
                                     {"", -1, 0},
                                     {SessionDir() + "/other.jsonl", -1, 0}}) {
    // Only the controller's idea of the current path changes here. The files stay, so each case
    // sees the same four entries.
    ctl->SetSessionPath(c.current);
    m->openResumePicker();
    ASSERT_TRUE(m->resumePick);
    const resumePicker& p = *m->resumePick;
    EXPECT_EQ(p.active, c.active) << c.current;
    EXPECT_EQ(p.sel, c.sel) << c.current;
    EXPECT_EQ(p.quick.selected, c.sel) << c.current;
    ASSERT_EQ(p.quick.items.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(p.quick.items[static_cast<size_t>(i)].Status, i == c.active ? "active" : "");
    }
    EXPECT_EQ(p.quick.items.back().Description, "2026-03-01 09:01");
    m->Update(key("esc"));
    EXPECT_FALSE(m->resumePick);
  }
}

// A pick saves the current session, moves the lease to the chosen file, adopts it and draws its
// conversation under the heading alone.
TEST_F(ChatResumeTest, PickResumesTheSession) {
  Seed(3, true);
  auto m = Chat();
  // This line and the plan mode are set so that their disappearance can be seen once another
  // session is adopted.
  m->commitLine("an old answer");
  m->planMode = true;
  m->openResumePicker();
  for (char c : std::string("task s01")) m->Update(typed(std::string(1, c)));
  // Typing has narrowed the items to one. Its place among the filtered items is 0 but in the full
  // list 3, which is why the key handler finds the chosen session by path and not by position.
  ASSERT_EQ(m->resumePick->quick.filteredItems().size(), 1u);
  m->Update(key("enter"));
  EXPECT_FALSE(m->resumePick);
  EXPECT_EQ(ctl->SessionPath(), paths[0]);
  // The keeper reports the path in canonical form, so the expected path goes through the same
  // conversion before the comparison.
  EXPECT_EQ(m->leases->HeldPath(), session::CanonicalSessionPath(paths[0]));
  EXPECT_FALSE(m->planMode);
  const std::vector<std::string> blocks = plainBlocksFrom(*m, 0);
  // An empty block, the heading and the conversation make up the whole transcript; "an old answer"
  // is gone.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], "");
  EXPECT_EQ(blocks[1], "  -- resumed session --");
  EXPECT_NE(blocks[2].find("task s01"), std::string::npos);
  EXPECT_NE(blocks[2].find("answer to task s01"), std::string::npos);

  // By number: the driver's session is still the most recent.
  m->runResumeCommand("/resume 1");
  EXPECT_EQ(ctl->SessionPath(), SessionPath());
  EXPECT_NE(plainBlocksFrom(*m, 0).back().find("current answer"), std::string::npos);
}

TEST_F(ChatResumeTest, FailuresKeepTheCurrentSession) {
  Seed(2, true);
  auto m = Chat();
  // Another holder of the chosen file: the lease and the session stay.
  control::SessionLeaseKeeper other;
  // paths[1] is "s02", number 2 in the list after the driver's session. The file loads and the
  // current session is saved, so it is the lease that stops the resume.
  ASSERT_FALSE(other.Rebind(paths[1]));
  size_t before = m->transcript.size();
  m->runResumeCommand("/resume 2");
  ASSERT_EQ(plainBlocksFrom(*m, before).size(), 1u);
  // The process id in the middle of the notice differs from run to run, so only its beginning and
  // end are compared.
  EXPECT_TRUE(plainBlocksFrom(*m, before)[0].starts_with(
      noticeLine("resume: this session is in use by another Kestovan process (pid ")))
      << plainBlocksFrom(*m, before)[0];
  EXPECT_TRUE(plainBlocksFrom(*m, before)[0].ends_with(
      "; close the other Kestovan window or process first"));
  EXPECT_EQ(ctl->SessionPath(), SessionPath());
  EXPECT_EQ(m->leases->HeldPath(), session::CanonicalSessionPath(SessionPath()));
  // With this lease freed, the later refusal of the same session cannot come from another holder.
  other.Release();

  // A file gone while the picker was open.
  m->openResumePicker();
  // The preset is "s02" at position 1, so "down" reaches "s01". Its file is removed only after the
  // picker has read the list, so the entry can still be chosen and the failure appears on loading.
  m->Update(key("down"));  // the oldest
  fs::remove(paths[0]);
  before = m->transcript.size();
  m->Update(key("enter"));
  ASSERT_EQ(plainBlocksFrom(*m, before).size(), 1u);
  EXPECT_TRUE(plainBlocksFrom(*m, before)[0].starts_with(noticeLine("resume: ")));
  EXPECT_EQ(ctl->SessionPath(), SessionPath());

  // The current session cannot be saved: nothing is resumed, so nothing unsaved is lost.
  ctl->SetSessionPath("");
  // The list still has the driver's saved file at 1 and "s02" at 2, so the number is valid and its
  // file loads; it is the snapshot, without a path, that fails.
  before = m->transcript.size();
  m->runResumeCommand("/resume 2");
  ASSERT_EQ(plainBlocksFrom(*m, before).size(), 1u);
  EXPECT_TRUE(plainBlocksFrom(*m, before)[0].starts_with(noticeLine("resume: ")));
  EXPECT_EQ(ctl->SessionPath(), "");
}

TEST_F(ChatResumeTest, CompletionOffersNumbersWithHints) {
  Seed(10, false);
  // This writes "s10" again with a custom title. It stays the newest of the ten, so it is number 1
  // in the completions.
  resumeSeedSession(SessionDir(), "s10",
                    {.user = "task s10", .minute = 10, .customTitle = "Named"});
  auto m = Chat();
  struct tc {
    std::string text;
    std::vector<std::string> labels;
    size_t offset;
  };
  // A number is offered when it starts with what was typed, so "1" brings up 1 and 10, and 11
  // matches nothing in a list of ten. The offset is where the last word begins: 8 is the length of
  // "/resume " and 10 is just past "/resume 1 ".
  for (const tc& c : std::vector<tc>{
           {"/resume 1", {"1", "10"}, 8},
           {"/resume ", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, 8},
           {"/resume\t3", {"3"}, 8},
           {"/resume 1 2", {}, 10},  // the second argument completes nothing
           {"/resume 11", {}, 8},
       }) {
    const control::SlashCompletion got = m->resumeArgItemsFor(c.text);
    std::vector<std::string> labels;
    for (const auto& it : got.Items) {
      labels.push_back(it.Label);
      EXPECT_EQ(it.Insert, it.Label);
    }
    EXPECT_EQ(labels, c.labels) << c.text;
    EXPECT_EQ(got.ReplaceOffset, c.offset) << c.text;
  }
  // The renamed title shows in the hint.
  const auto items = m->resumeArgItemsFor("/resume 1").Items;
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].Hint, "03-01 09:10 · 1 turns · Named");
  // Another command, or "/resume" with no blank after it yet, gives an untouched result with no
  // offset set, unlike the surplus argument above, which still reports one.
  for (std::string_view other : {"/resumex 1", "/resume", "/rename 1"}) {
    EXPECT_EQ(m->resumeArgItemsFor(other), control::SlashCompletion{}) << other;
  }
}

TEST_F(ChatResumeTest, PickerFrameGolden) {
  // These nine lie at minutes 7 to 63. With the one at 80 and the current session at 90 there are
  // eleven, so "g1", the oldest, drops out of the picker.
  for (int i = 1; i <= 9; ++i) {
    resumeSeedSession(SessionDir(), "g" + std::to_string(i),
                      {.user = "golden task " + std::to_string(i), .minute = i * 7});
  }
  resumeSeedSession(SessionDir(), "g10",
                    {.user = "the newest task",
                     .minute = 80,
                     .customTitle = "A renamed session whose title is far longer than sixty "
                                    "columns of the picker"});
  sess->Replace(std::vector<provider::Message>{message("system", "sys"), message("user", "current"),
                                               message("assistant", "answer")});
  // Set by hand because Seed is not used here; it makes Chat save the driver's session as the
  // newest.
  currentMinute = 90;
  auto m = Chat();
  // The metadata exists only once Chat has saved the session, and the picker reads titles when it
  // opens, so the topic has to be set between the two.
  auto stored = session::LoadBranchMeta(SessionPath());
  ASSERT_TRUE(stored && *stored);
  session::BranchMeta meta = **stored;
  meta.TopicTitle = "Topic";
  EXPECT_FALSE(session::SaveBranchMetaPreserveUpdated(SessionPath(), meta));
  // Only opening and rendering the picker run with colour. The profile is shared by the whole
  // process, so it is put back at once.
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  m->openResumePicker();
  const std::string frame = m->renderResumePicker();
  tui::SetColorProfile(tui::ColorProfile::kNone);
  const std::vector<std::string> rows = tui::SplitLines(frame);
  // The screen is exactly as high as the frame and as wide as the chat, so the golden file holds
  // the picker alone, with its styles.
  tui::termtest::TermScreen screen(static_cast<int>(rows.size()), 80);
  screen.Feed(tui::termtest::TerminalLines(frame));
  EXPECT_TRUE(tui::termtest::MatchesGolden(
      screen.StyledRows(), fs::path(KESTOVAN_FIXTURES) / "pickers" / "resume-80.golden"));
  m->resumePick.reset();
  EXPECT_EQ(m->renderResumePicker(), "");
}

}  // namespace
}  // namespace kestovan::cli
