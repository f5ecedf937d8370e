// The "/clear" confirmation and the "/copy" picker over a real controller: their keys, the clear
// and its refusal while a turn runs, the parts offered and copied, and golden frames of both.
#include "cli/clear_copy.h"

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/clipboard.h"
#include "cli/theme.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "provider/types.h"
#include "testvendor/chat.h"
#include "tui/golden_testing.h"
#include "tui/style.h"
#include "tui/tui.h"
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

const std::string kCleared = noticeLine("current context cleared");

class ClearCopyTest : public ::testing::Test {
 protected:
  std::unique_ptr<chatTUI> Chat(std::vector<provider::Message> history = {}) {
    if (!history.empty()) d.sess->Replace(std::move(history));
    return sizedChat(d.Build(), 80, 24);
  }
  control::ControllerDriver d;
};

// Every key of the confirmation from the state "/clear" opens it in ("Cancel" highlighted): what
// stays open, which row is highlighted, and whether the session was cleared.
TEST_F(ClearCopyTest, ClearConfirmationKeys) {
  auto m = Chat();
  struct tc {
    std::vector<tui::KeyMsg> keys;
    bool open;
    int confirm;  // when open
    bool cleared;
  };
  const tui::KeyMsg space{.key = "space", .text = " "};
  std::vector<tc> cases = {
      {{key("enter")}, false, 0, false},  {{typed("y")}, false, 0, true},
      {{typed("Y")}, false, 0, true},     {{typed("n")}, false, 0, false},
      {{typed("N")}, false, 0, false},    {{key("esc")}, false, 0, false},
      {{key("ctrl+c")}, false, 0, false}, {{typed("x")}, true, 1, false},
      {{space}, true, 1, false},          {{typed("1")}, true, 1, false},
      {{key("ctrl+y")}, true, 1, false},
  };
  // Each movement key, whatever its direction, moves to the other row and back; Enter on "Clear"
  // clears.
  for (const tui::KeyMsg& move : {typed("j"), typed("k"), key("up"), key("down"), key("left"),
                                  key("right"), key("tab"), key("shift+tab")}) {
    cases.push_back({{move}, true, 0, false});
    cases.push_back({{move, move}, true, 1, false});
    cases.push_back({{move, key("enter")}, false, 0, true});
  }
  for (const tc& c : cases) {
    std::string name;
    for (const auto& k : c.keys) name += k.key + " ";
    SCOPED_TRACE(name);
    m->runSlashCommand("/clear");
    ASSERT_TRUE(m->clearConfirm);
    EXPECT_EQ(m->clearConfirm->confirm, 1);
    const size_t before = m->transcript.size();
    const std::string path = m->ctrl->SessionPath();
    tui::Cmd cmd;
    for (const auto& k : c.keys) cmd = m->handleClearConfirmKey(k);
    EXPECT_EQ(static_cast<bool>(m->clearConfirm), c.open);
    if (c.open && m->clearConfirm) {
      EXPECT_EQ(m->clearConfirm->confirm, c.confirm);
    }
    const auto blocks = plainBlocksFrom(*m, c.cleared ? 0 : before);
    if (c.cleared) {
      EXPECT_NE(m->ctrl->SessionPath(), path);
      EXPECT_EQ(testing::countKind(cmd, tui::Cmd::Kind::kClearScreen), 1);
      ASSERT_EQ(blocks.size(), 2u) << "the banner and the notice only";
      EXPECT_EQ(blocks[1], kCleared);
    } else {
      EXPECT_EQ(m->ctrl->SessionPath(), path);
      EXPECT_FALSE(cmd);
      EXPECT_TRUE(blocks.empty());
    }
    m->clearConfirm.reset();
  }
}

// A successful clear deletes the session's file and starts a fresh one; the banner replaces the
// transcript. While a turn runs the controller refuses: one notice, the transcript stays.
TEST_F(ClearCopyTest, ClearDeletesTheSessionOrIsRefusedWhileATurnRuns) {
  auto m = Chat({message("system", "sys"), message("user", "q"), message("assistant", "a")});
  const base::Error saved = m->ctrl->Snapshot();
  ASSERT_FALSE(saved) << saved.Message();
  std::string path = m->ctrl->SessionPath();
  ASSERT_TRUE(fs::exists(path));
  m->runSlashCommand("/clear");
  tui::Cmd cmd = m->handleClearConfirmKey(typed("y"));
  EXPECT_EQ(testing::countKind(cmd, tui::Cmd::Kind::kClearScreen), 1);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(m->ctrl->SessionPath(), path);
  auto blocks = plainBlocksFrom(*m, 0);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1], kCleared);

  testvendor::Gate gate;
  d.Enqueue(testvendor::ChatText("late").Stall(gate));
  testing::runFuncs(m->startTurn("hi", "hi", "hi"));
  ASSERT_TRUE(gate.WaitReached());
  path = m->ctrl->SessionPath();
  const size_t before = m->transcript.size();
  m->runSlashCommand("/clear");
  EXPECT_FALSE(m->handleClearConfirmKey(typed("y")));
  EXPECT_FALSE(m->clearConfirm);
  EXPECT_EQ(
      plainBlocksFrom(*m, before),
      (std::vector<std::string>{
          "  \u203a /clear",
          noticeLine("could not clear current context: cannot clear while a turn is running")}));
  EXPECT_EQ(m->ctrl->SessionPath(), path);
  gate.Open();
  ASSERT_TRUE(d.WaitTurnDone(1));
}

// Without a controller the confirmation closes with the chat's one answer for that.
TEST(ClearCopy, ClearWithoutAControllerSaysItIsNotReady) {
  auto m = sizedChat(nullptr, 80, 24);
  m->runSlashCommand("/clear");
  ASSERT_TRUE(m->clearConfirm);
  const size_t before = m->transcript.size();
  EXPECT_FALSE(m->handleClearConfirmKey(typed("y")));
  EXPECT_FALSE(m->clearConfirm);
  EXPECT_EQ(plainBlocksFrom(*m, before),
            (std::vector<std::string>{noticeLine("controller not ready")}));
}

// The parts of the last turn's answer newest first, the keys that move and close, and Enter's
// copy of the whole highlighted part (over SSH: through the terminal, the system clipboard
// untouched).
TEST_F(ClearCopyTest, CopyPickerKeysAndTheCopy) {
  auto m = Chat({message("user", "q1"), message("assistant", "old"), message("user", "q2"),
                 message("assistant", "first\nmore of it"), message("assistant", "…"),
                 message("assistant", "second")});
  m->runSlashCommand("/copy");
  ASSERT_TRUE(m->copyPick);
  EXPECT_EQ(m->copyPick->parts, (std::vector<std::string>{"second", "first\nmore of it"}));
  EXPECT_EQ(m->copyPick->sel, 0);
  struct tc {
    tui::KeyMsg k;
    int sel;
  };
  for (const tc& c : std::vector<tc>{{typed("k"), 0},
                                     {key("up"), 0},
                                     {typed("j"), 1},
                                     {key("down"), 1},
                                     {typed("j"), 1},
                                     {key("up"), 0},
                                     {key("down"), 1},
                                     {typed("x"), 1},
                                     {key("tab"), 1}}) {
    EXPECT_FALSE(m->handleCopyPickerKey(c.k)) << c.k.key;
    ASSERT_TRUE(m->copyPick);
    EXPECT_EQ(m->copyPick->sel, c.sel) << c.k.key;
  }
  std::map<std::string, std::string> vars = base::env::Snapshot();
  vars["SSH_TTY"] = "/dev/pts/9";
  base::env::ScopedOverride ssh(vars);
  auto msgs = testing::runFuncs(m->handleCopyPickerKey(key("enter")));
  EXPECT_FALSE(m->copyPick);
  ASSERT_EQ(msgs.size(), 1u);
  const auto* copied = std::any_cast<clipboardCopyMsg>(&msgs[0]);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->text, "first\nmore of it");
  EXPECT_TRUE(copied->osc52);
  EXPECT_FALSE(copied->err);
  EXPECT_FALSE(copied->statusHint);

  m->runSlashCommand("/copy");
  ASSERT_TRUE(m->copyPick);
  EXPECT_FALSE(m->handleCopyPickerKey(key("esc")));
  EXPECT_FALSE(m->copyPick);
}

TEST_F(ClearCopyTest, CopyPickerRowsAndNothingToCopy) {
  const std::string longLine = std::string(78, 'a') + "bcdef";
  auto m = Chat({message("user", "q"), message("assistant", "\n  \n  late line  \nrest"),
                 message("assistant", longLine), message("assistant", "bell\x07 and\x1b[31m red")});
  m->runSlashCommand("/copy");
  ASSERT_TRUE(m->copyPick);
  // Wide enough for the longest first line; at 40 columns each row is cut to fit on one line.
  m->width = 100;
  const std::vector<std::string> rows = tui::SplitLines(tui::StripAnsi(m->renderCopyPicker()));
  auto has = [&](const std::string& text) {
    for (const auto& r : rows) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("1. bell\u2407 and\u241b[31m red"));
  EXPECT_TRUE(has("2. " + std::string(77, 'a') + "...")) << tui::StripAnsi(m->renderCopyPicker());
  EXPECT_TRUE(has("3. late line"));
  m->width = 40;
  const std::string narrow = m->renderCopyPicker();
  EXPECT_EQ(tui::SplitLines(narrow).size(), rows.size());
  EXPECT_NE(tui::StripAnsi(narrow).find("2. " + std::string(31, 'a') + "…"), std::string::npos)
      << tui::StripAnsi(narrow);

  for (const std::vector<provider::Message>& history : std::vector<std::vector<provider::Message>>{
           {message("user", "q"), message("assistant", "..."), message("assistant", " … ")},
           {message("assistant", "before the question"), message("user", "q")},
       }) {
    control::ControllerDriver other;
    other.sess->Replace(history);
    auto c = sizedChat(other.Build(), 80, 24);
    const size_t before = c->transcript.size();
    c->runSlashCommand("/copy");
    EXPECT_FALSE(c->copyPick);
    EXPECT_EQ(
        plainBlocksFrom(*c, before),
        (std::vector<std::string>{"  \u203a /copy", noticeLine("no assistant response to copy")}));
  }
}

// The panels as the terminal shows them: "/clear" at a narrow width (drawn 40 wide) and a wide
// one, with each row highlighted; the copy picker.
TEST_F(ClearCopyTest, GoldenFrames) {
  auto m = Chat({message("user", "q"), message("assistant", "The first part\nof the answer"),
                 message("assistant", "The second part")});
  withThemeOverride theme(buildCLITheme("dark", ""));
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  auto frame = [&](const std::string& text, int cols, const std::string& name) {
    tui::termtest::TermScreen screen(static_cast<int>(tui::SplitLines(text).size()), cols);
    screen.Feed(tui::termtest::TerminalLines(text));
    EXPECT_TRUE(tui::termtest::MatchesGolden(screen.StyledRows(),
                                             fs::path(KESTOVAN_FIXTURES) / "clear_copy" / name));
  };
  m->runSlashCommand("/clear");
  m->width = 20;
  const std::string narrow = m->renderClearConfirm();
  EXPECT_EQ(tui::Width(tui::SplitLines(narrow).front()), 40);
  frame(narrow, 40, "clear-width20.golden");
  m->width = 100;
  m->handleClearConfirmKey(key("tab"));
  frame(m->renderClearConfirm(), 100, "clear-width100-clear.golden");
  m->width = 0;
  EXPECT_EQ(tui::Width(tui::SplitLines(m->renderClearConfirm()).front()), 80);
  m->handleClearConfirmKey(key("esc"));
  EXPECT_EQ(m->renderClearConfirm(), "");

  m->width = 60;
  m->runSlashCommand("/copy");
  m->handleCopyPickerKey(key("down"));
  frame(m->renderCopyPicker(), 60, "copy-picker.golden");
  m->handleCopyPickerKey(key("esc"));
  EXPECT_EQ(m->renderCopyPicker(), "");
  tui::SetColorProfile(tui::ColorProfile::kNone);
}

}  // namespace
}  // namespace kestovan::cli
