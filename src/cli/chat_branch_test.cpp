// "/tree", "/branch", "/switch" and "/rename" over a real controller with turns scripted by the
// test vendor and real session files: the tree's styling and wrapping, forks and branches with
// the lease following, switching with a lease held elsewhere or a turn running, and the title
// cutting of "/rename".
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "cli/theme.h"
#include "control/binding.h"
#include "control/controller_testing.h"
#include "event/event.h"
#include "session/meta.h"
#include "session/pathkey.h"
#include "session/save.h"
#include "session/session.h"
#include "testvendor/chat.h"
#include "tui/golden_testing.h"
#include "tui/style.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::message;
using testing::noticeLine;
using testing::plainBlocksFrom;
using testing::sizedChat;

// A saved session of one turn, with branch metadata naming its parent.
std::string branchSeed(const std::string& dir, const std::string& id, const std::string& user,
                       const std::string& name, const std::string& parent) {
  // Three messages make one turn, so the tree lists such a branch as "1 turn".
  session::Session s;
  s.Replace(std::vector<provider::Message>{message("system", "sys"), message("user", user),
                                           message("assistant", "re " + user)});
  const std::string path = (fs::path(dir) / (id + ".jsonl")).string();
  EXPECT_FALSE(session::Save(s, path));
  session::BranchMeta meta;
  meta.ID = id;
  // With an empty name the tree falls back on the user text: "root" is listed as "root task x",
  // while "kid" shows its name and not "child task".
  meta.Name = name;
  meta.ParentID = parent;
  EXPECT_FALSE(session::SaveBranchMetaPreserveUpdated(path, meta));
  return path;
}

// Deriving from the driver lets a test reach the controller, its event sink and the scripted
// replies directly, next to the chat built on them.
class ChatBranchTest : public ::testing::Test, public control::ControllerDriver {
 protected:
  // Added before a test calls Chat, so the controller is built over a session that already has its
  // system message.
  ChatBranchTest() { sess->Add({.Role = "system", .Content = "sys"}); }

  // Builds a new controller on every call and starts the chat with the lease of that controller's
  // session. Held can then be compared with the session path after each command. A test that calls
  // it again closes the earlier controller first.
  std::unique_ptr<chatTUI> Chat(int width = 80) {
    auto m = sizedChat(Build(), width, 24);
    m->leases = std::make_shared<control::SessionLeaseKeeper>();
    EXPECT_FALSE(m->leases->Rebind(ctl->SessionPath()));
    return m;
  }
  // The reply has to be queued before RunTurn, which returns only when the turn is over. A failed
  // ASSERT here leaves this helper, not the test that called it.
  void Turn(std::string_view prompt) {
    Enqueue(testvendor::ChatText("answer to " + std::string(prompt)));
    ASSERT_FALSE(ctl->RunTurn(base::Background(), prompt));
  }
  // The keeper reports a canonical path, so expected paths go through Canonical before they are
  // compared with this.
  std::string Held(const chatTUI& m) const { return m.leases->HeldPath(); }
  static std::string Canonical(std::string_view p) { return session::CanonicalSessionPath(p); }
};

TEST(ChatBranchTreeTest, LineStyling) {
  // Set before the table is built, because the expected strings call accent and dim while the
  // vector is constructed. Both sides have to be styled under the same profile.
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  struct tc {
    std::string line;
    std::string want;
  };
  // Parts are divided by two blanks: after the glyphs come the id, the title, the turn count and
  // perhaps a marker. Id and count are dimmed, the title stays plain, and a fourth part gets the
  // accent only when it is "current"; "other " is kept as it is, blank included. Blanks alone
  // after the count are dropped.
  for (const tc& c : std::vector<tc>{
           {"branches:", accent("branches:")},
           {"branches: none", "branches: none"},
           {"└─ abc  first task  2 turns  current",
            dim("└─ ") + dim("abc") + "  first task  " + dim("2 turns") + "  " + accent("current")},
           {"│  ├─ 0301-091500.123  fix auth  1 turn",
            dim("│  ├─ ") + dim("0301-091500.123") + "  fix auth  " + dim("1 turn")},
           // The last glyph decides, whichever of the two it is.
           {"   └─ x  t  3 turns  other ",
            dim("   └─ ") + dim("x") + "  t  " + dim("3 turns") + "  other "},
           {"├─ x  t  3 turns    ", dim("├─ ") + dim("x") + "  t  " + dim("3 turns")},
           // Fewer than three parts: unchanged.
           {"└─ abc  untitled", "└─ abc  untitled"},
           {"no glyph  here  at all", "no glyph  here  at all"},
       }) {
    EXPECT_EQ(renderBranchTreeLine(c.line), c.want) << c.line;
  }
  // The whole tree is styled line by line and joined again without a newline at the end.
  EXPECT_EQ(renderBranchTree("branches:\n└─ a  t  1 turn"),
            accent("branches:") + "\n" + dim("└─ ") + dim("a") + "  t  " + dim("1 turn"));
  // The profile belongs to the process and not to this test; later tests compare plain text.
  tui::SetColorProfile(tui::ColorProfile::kNone);
}

TEST_F(ChatBranchTest, TreeWithoutBranchesAndWhenNotPersisted) {
  auto m = Chat();
  size_t before = m->transcript.size();
  m->showBranchTree();
  // No turn has run and nothing was seeded, so there is no branch to list.
  EXPECT_EQ(plainBlocksFrom(*m, before), std::vector<std::string>{"branches: none"});
  EXPECT_EQ(m->transcript.back(), "branches: none");  // plain, not a notice

  m.reset();
  ctl->Close();
  control::Parts p = Base();
  // An empty directory turns persistence off. The chat is built by hand here because Chat uses the
  // default parts.
  p.SessionDir = "";
  m = sizedChat(Build(std::move(p)), 80, 24);
  before = m->transcript.size();
  m->showBranchTree();
  EXPECT_EQ(plainBlocksFrom(*m, before),
            std::vector<std::string>{noticeLine("tree: session persistence is disabled")});
}

// A narrow chat wraps the tree at 20 columns at least; a wrapped row never starts with the blanks
// of the break.
TEST_F(ChatBranchTest, TreeWrapsAtTheChatWidth) {
  branchSeed(SessionDir(), "root", "root task x", "", "");
  // The name holds two blanks, which would read as the divider between parts. The tree folds them
  // to one, as the expected rows show.
  branchSeed(SessionDir(), "kid", "child task", "a  long branch name here", "root");
  // 12 lies under the floor of 20 columns and 30 above it, so both the floor and the chat's own
  // width are tried.
  for (const int width : {12, 30}) {
    auto m = Chat(width);
    const size_t before = m->transcript.size();
    m->showBranchTree();
    ASSERT_EQ(m->transcript.size(), before + 1) << width;
    const std::vector<std::string> rows = tui::SplitLines(tui::StripAnsi(m->transcript.back()));
    const int limit = std::max(width, 20);
    // A bar closes each row, which makes the place of every break visible, along with any blank
    // kept at the end of a row.
    std::string joined;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_LE(tui::Width(rows[i]), limit) << width << ": " << rows[i];
      joined += rows[i] + "|";
    }
    // At 20 the break before "  1 turn" drops its blanks.
    EXPECT_EQ(joined, width == 12 ? "branches:|└─ root  root task x|1 turn|"
                                    "   └─ kid  a long br|anch name here  1 tu|rn|"
                                  : "branches:|└─ root  root task x  1 turn|"
                                    "   └─ kid  a long branch name |here  1 turn|");
    // The next width builds another controller over the same session directory, so this one is
    // closed first.
    ctl->Close();
  }
}

TEST_F(ChatBranchTest, BranchForksAndShowsTheNewSession) {
  auto m = Chat();
  Turn("first");
  Turn("second");
  // Switched on only so that the check after the fork can see it go off.
  m->planMode = true;
  const std::string parent = ctl->SessionPath();

  // Bad turns: one notice, nothing changes.
  for (std::string_view line : {"/branch 0", "/branch -2 x"}) {
    const size_t before = m->transcript.size();
    m->runBranchCommand(line);
    EXPECT_EQ(plainBlocksFrom(*m, before),
              std::vector<std::string>{noticeLine("usage: /branch [turn] [name]")})
        << line;
  }
  // A turn past the end: the controller's own notice, the lease stays.
  size_t before = m->transcript.size();
  m->runBranchCommand("/branch 9 far");
  // The controller's notice goes to the driver's sink, which this test does not pass on to the
  // chat; the transcript therefore keeps its size.
  EXPECT_EQ(m->transcript.size(), before);
  EXPECT_EQ(ctl->SessionPath(), parent);
  EXPECT_EQ(Held(*m), Canonical(parent));

  // Turn 2 as shown is turn 1 for the controller: the fork holds the first turn only.
  m->runBranchCommand("/branch 2 alt");
  const std::string fork = ctl->SessionPath();
  ASSERT_NE(fork, parent);
  EXPECT_EQ(Held(*m), Canonical(fork));
  EXPECT_FALSE(m->planMode);
  auto meta = session::LoadBranchMeta(fork);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Name, "alt");
  EXPECT_EQ((*meta)->ParentID, session::BranchID(parent));
  EXPECT_EQ((*meta)->ForkTurn, 1);
  // Read from block 0, since a fork at a turn rebuilds the transcript and an index taken earlier
  // would mean nothing. The last block is the replayed conversation, which must end before
  // "second".
  std::vector<std::string> blocks = plainBlocksFrom(*m, 0);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1], "  -- branched from turn 2 --");
  EXPECT_NE(blocks[2].find("answer to first"), std::string::npos);
  EXPECT_EQ(blocks[2].find("second"), std::string::npos);

  // Without a turn: the whole conversation under the name, then the tree.
  before = m->transcript.size();
  m->runBranchCommand("/branch side");
  const std::string side = ctl->SessionPath();
  ASSERT_NE(side, fork);
  EXPECT_EQ(Held(*m), Canonical(side));
  // Here the transcript is not rebuilt: the tree is added as one block, so the index taken before
  // the command still holds.
  blocks = plainBlocksFrom(*m, before);
  ASSERT_EQ(blocks.size(), 1u);
  // "side" is forked from "alt" and not from "abc". That leaves "alt" as the only child of "abc",
  // drawn with the last-child glyph, and gives "side" the single turn of "alt", while "abc" keeps
  // its 2. Without a name, "abc" is listed by its first prompt.
  EXPECT_TRUE(blocks[0].starts_with("branches:\n└─ abc  first  2 turns\n   └─ ")) << blocks[0];
  EXPECT_NE(blocks[0].find("alt  1 turn\n"), std::string::npos) << blocks[0];
  EXPECT_TRUE(blocks[0].ends_with("side  1 turn  current")) << blocks[0];
}

TEST_F(ChatBranchTest, SwitchMovesTheLeaseOrStays) {
  auto m = Chat();
  Turn("first");
  const std::string parent = ctl->SessionPath();
  // This moves the chat to the new branch, so the later switch to "abc" is a real move back.
  m->runBranchCommand("/branch alt");
  const std::string alt = ctl->SessionPath();

  size_t before = m->transcript.size();
  // Blanks alone count as no argument.
  m->runSwitchCommand("/switch   ");
  EXPECT_EQ(plainBlocksFrom(*m, before),
            std::vector<std::string>{noticeLine("usage: /switch <branch id|name>")});

  // Back to the parent by its id.
  m->planMode = true;
  m->runSwitchCommand("/switch abc");
  EXPECT_EQ(ctl->SessionPath(), parent);
  EXPECT_EQ(Held(*m), Canonical(parent));
  EXPECT_FALSE(m->planMode);
  // A switch rebuilds the transcript as well, hence the count from the start.
  std::vector<std::string> blocks = plainBlocksFrom(*m, 0);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1], "  -- switched branch --");

  // An unknown branch: the controller reports it; chat and lease stay.
  before = m->transcript.size();
  m->runSwitchCommand("/switch nowhere");
  EXPECT_EQ(m->transcript.size(), before);
  EXPECT_EQ(Held(*m), Canonical(parent));

  // The branch held by another holder: the notice names it, nothing moves.
  control::SessionLeaseKeeper other;
  // This can succeed only because the switch to "abc" let go of the lease on "alt". A second
  // keeper in the same process is enough to stand for another holder.
  ASSERT_FALSE(other.Rebind(alt));
  before = m->transcript.size();
  m->runSwitchCommand("/switch alt");
  blocks = plainBlocksFrom(*m, before);
  ASSERT_EQ(blocks.size(), 1u);
  // The process id changes from run to run, so only the text on both sides of it is compared.
  EXPECT_TRUE(blocks[0].starts_with(
      noticeLine("switch: this session is in use by another Kestovan process (pid ")))
      << blocks[0];
  EXPECT_TRUE(blocks[0].ends_with("; close the other Kestovan window or process first"));
  EXPECT_EQ(ctl->SessionPath(), parent);
  EXPECT_EQ(Held(*m), Canonical(parent));
}

// While a turn runs the lease is left alone and the controller refuses the switch: the target
// branch held elsewhere gives no in-use notice, as its lease is never asked for.
TEST_F(ChatBranchTest, SwitchWhileATurnRuns) {
  auto m = Chat();
  Turn("first");
  m->runBranchCommand("/branch alt");
  const std::string alt = ctl->SessionPath();
  // Going back to "abc" frees the lease on "alt", which the other keeper takes below.
  m->runSwitchCommand("/switch abc");
  const std::string parent = ctl->SessionPath();
  control::SessionLeaseKeeper other;
  ASSERT_FALSE(other.Rebind(alt));
  testvendor::Gate gate;
  // The gate holds the reply back, so the turn is certain to be running when the switch is tried.
  // WaitReached has to come first, or the command could run before the request is out.
  Enqueue(testvendor::ChatText("late").Stall(gate));
  testing::runFuncs(m->startTurn("hi", "hi", "hi"));
  ASSERT_TRUE(gate.WaitReached());
  ASSERT_TRUE(ctl->Running());
  const size_t before = m->transcript.size();
  m->runSwitchCommand("/switch alt");
  for (const std::string& block : plainBlocksFrom(*m, before)) {
    EXPECT_FALSE(block.starts_with(noticeLine("switch: this session is in use"))) << block;
  }
  EXPECT_EQ(ctl->SessionPath(), parent);
  EXPECT_EQ(Held(*m), Canonical(parent));
  // The refusal is an event of the controller and not a block of the transcript, so it is looked
  // for in the sink.
  bool refused = false;
  for (const auto& e : sink->Of(event::Kind::Notice)) {
    refused = refused || e.Text == "cannot switch branches while a turn is running";
  }
  EXPECT_TRUE(refused);
  // Counted before the gate opens: the first turn has already left a TurnDone, and a count taken
  // later might include the one waited for. The wait also keeps the test from returning while the
  // stalled turn still runs.
  const size_t done = sink->Of(event::Kind::TurnDone).size();
  gate.Open();
  ASSERT_TRUE(WaitTurnDone(done + 1));
}

TEST_F(ChatBranchTest, RenameCutsTheTitleFromTheTypedText) {
  // Sessions are numbered by recency: the current one is 1, "s2", saved after "s1", is 2, and "s1"
  // is 3. The rows below depend on this order.
  const std::string s1 = branchSeed(SessionDir(), "s1", "one", "", "");
  const std::string s2 = branchSeed(SessionDir(), "s2", "two", "", "");
  auto m = Chat();
  Turn("current");  // the most recent: number 1
  ASSERT_EQ(recentSessions(SessionDir()).size(), 3u);
  const std::string usage = noticeLine("usage: /rename <new title>  or  /rename <n> <new title>");
  const std::string bad = noticeLine("pick a session 1–3 (run /resume to list)");
  struct tc {
    std::string line;
    std::string target;  // "" when nothing is renamed
    std::string title;
    std::string notice;
  };
  const std::string cur = SessionPath();
  // A leading number picks a session only when a title follows it. Tabs divide as blanks do, and
  // the ends of the title are trimmed while its inner blanks stay. Quotes round the number are
  // taken off, but quotes in the title are kept as typed. With three sessions, 0 and 4 fall just
  // outside the range.
  for (const tc& c : std::vector<tc>{
           {"/rename", "", "", usage},
           {"/rename   ", "", "", usage},
           {"/rename My title", cur, "My title", ""},
           {"/rename 2", cur, "2", ""},  // a number alone is a title
           {"/rename \"my title\"", cur, "\"my title\"", ""},
           {"/rename 2 Second one", s2, "Second one", ""},
           {"/rename  2 spaced", s2, "spaced", ""},
           {"/rename\t3\ttabbed  title ", s1, "tabbed  title", ""},
           {"/rename \"3\" quoted", s1, "quoted", ""},
           {"/rename 2 \"kept quotes\"", s2, "\"kept quotes\"", ""},
           {"/rename 4 x", "", "", bad},
           {"/rename 0 x", "", "", bad},
       }) {
    const size_t before = m->transcript.size();
    m->runRenameCommand(c.line);
    const std::string want =
        c.notice.empty() ? noticeLine("session renamed to " + base::Quote(c.title)) : c.notice;
    EXPECT_EQ(plainBlocksFrom(*m, before), std::vector<std::string>{want}) << c.line;
    if (c.target.empty()) continue;
    // The title is stored in CustomTitle, apart from the Name that "/branch" sets. It is read back
    // from disk, not from the chat.
    auto meta = session::LoadBranchMeta(c.target);
    ASSERT_TRUE(meta && *meta) << c.line;
    EXPECT_EQ((*meta)->CustomTitle, c.title) << c.line;
  }
  // The renamed title is what the picker shows.
  m->openResumePicker();
  ASSERT_TRUE(m->resumePick);
  // Index 1 is number 2, "s2": the renames have not changed the order, and its last title in the
  // table wins over the earlier ones.
  EXPECT_EQ(m->resumePick->quick.items[1].Label, "1 turns · \"kept quotes\"");

  // Without a session path, a title with no number has no target.
  ctl->SetSessionPath("");
  const size_t before = m->transcript.size();
  m->runRenameCommand("/rename title");
  EXPECT_EQ(plainBlocksFrom(*m, before),
            std::vector<std::string>{noticeLine("no active session to rename")});
}

TEST_F(ChatBranchTest, StyledTreeGolden) {
  branchSeed(SessionDir(), "root", "plan the release", "", "");
  branchSeed(SessionDir(), "20260301-091500.123456789-fix", "fix the login", "fix auth", "root");
  branchSeed(SessionDir(), "20260301-093000.000000000-docs", "write docs", "docs", "root");
  // A child of the fix branch, so the golden covers a second level of nesting as well as two
  // siblings under the root.
  branchSeed(SessionDir(), "20260301-094500.000000000-deep", "deeper", "",
             "20260301-091500.123456789-fix");
  auto m = Chat(60);
  // Makes the deepest branch the current one, which puts the marker on a nested row.
  ctl->SetSessionPath((fs::path(SessionDir()) / "20260301-094500.000000000-deep.jsonl").string());
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  m->showBranchTree();
  const std::string block = m->transcript.back();
  // The styling is already part of the copied block, so the profile can be put back before the
  // comparison.
  tui::SetColorProfile(tui::ColorProfile::kNone);
  const std::vector<std::string> rows = tui::SplitLines(block);
  tui::termtest::TermScreen screen(static_cast<int>(rows.size()), 60);
  screen.Feed(tui::termtest::TerminalLines(block));
  EXPECT_TRUE(tui::termtest::MatchesGolden(
      screen.StyledRows(), fs::path(KESTOVAN_FIXTURES) / "pickers" / "tree-60.golden"));
}

}  // namespace
}  // namespace kestovan::cli
