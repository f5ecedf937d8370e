// The chat model's construction: the environment probes, the defaults, the paste identifiers of
// a saved conversation, the runtime-switch guard and the start-up commands.
#include "cli/chat_tui.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "cli/chat_testing.h"
#include "control/controller.h"
#include "control/controller_testing.h"

namespace kestovan::cli {
namespace {

using testing::countKind;
using testing::runFuncs;

// An unset or empty variable, or a 0 with blanks around it, leaves capture on. Other text turns it
// off, even "false", and " 00 " shows that the value is not read as a number.
TEST(ChatProbeTest, MouseCaptureFromTheEnvironment) {
  struct tc {
    std::optional<std::string> value;
    bool off;
  };
  for (const tc& c : std::vector<tc>{{std::nullopt, false},
                                     {"", false},
                                     {"0", false},
                                     {"  0 \t", false},
                                     {"1", true},
                                     {"yes", true},
                                     {"false", true},
                                     {" 00 ", true}}) {
    std::map<std::string, std::string> env;
    // The unset case leaves the key out of the map, which keeps it apart from the case of an empty
    // value.
    if (c.value) env["KESTOVAN_DISABLE_MOUSE"] = *c.value;
    base::env::ScopedOverride o(env);
    EXPECT_EQ(mouseCaptureOffByDefault(), c.off) << (c.value ? *c.value : "<unset>");
  }
}

// One non-empty TERMUX variable is enough, and so is a PREFIX that holds Termux's own path. An
// empty TERMUX_VERSION counts as unset.
TEST(ChatProbeTest, TermuxFromTheEnvironment) {
  struct tc {
    std::map<std::string, std::string> env;
    bool termux;
  };
  for (const tc& c : std::vector<tc>{
           {{}, false},
           {{{"TERMUX_VERSION", "0.118"}}, true},
           {{{"TERMUX_APP_PID", "42"}}, true},
           {{{"TERMUX__PREFIX", "/x"}}, true},
           {{{"TERMUX_VERSION", ""}}, false},
           {{{"PREFIX", "/data/data/com.termux/files/usr"}}, true},
           {{{"PREFIX", "/usr/local"}}, false},
       }) {
    base::env::ScopedOverride o(c.env);
    EXPECT_EQ(isTermuxTerminalFromEnv(), c.termux) << ::testing::PrintToString(c.env);
  }
}

TEST(ChatModelTest, DefaultsAndTheTermuxLayout) {
  // The probe is a replaceable function shared by the whole process, so the real one is kept here
  // and put back at the end. The checks are EXPECTs, which let a failing run still reach that
  // restore.
  auto saved = isTermuxTerminal();
  for (bool termux : {false, true}) {
    isTermuxTerminal() = [termux] { return termux; };
    auto m = newChatTUI(nullptr, "warn", std::make_shared<agentEventQueue>(4), 80);
    EXPECT_EQ(m->nativeScrollback, termux);
    EXPECT_EQ(m->showReasoning, termux);
    EXPECT_EQ(m->missing, "warn");
    // The cursors and indexes start at -1 because 0 would already name a first element.
    EXPECT_EQ(m->submittedInputCursor, -1);
    EXPECT_EQ(m->queueEditCursor, -1);
    EXPECT_EQ(m->answerIdx, -1);
    EXPECT_EQ(m->toolStreamIdx, -1);
    EXPECT_EQ(m->diffMaxLines, 40);
    EXPECT_EQ(m->statusLineCount, 3);
    EXPECT_EQ(m->input.CharLimit(), 16384);
    EXPECT_EQ(m->input.MaxHeight(), 8);
    EXPECT_EQ(m->input.Height(), 1);
    EXPECT_TRUE(m->input.Focused());
    EXPECT_FALSE(m->runtimeSwitchBusy());
  }
  isTermuxTerminal() = saved;
}

TEST(ChatModelTest, ComposerTakesTheHeadOfAPasteNearItsLimit) {
  auto m = testing::sizedChat(nullptr, 80, 24);
  m->input.SetValue(std::string(16000, 'a'));
  // 900 characters on one line stay below the fold limit of 1000, so the text itself reaches the
  // input instead of a label. 16000 + 900 is 516 over the limit of 16384: the first 384 b's fit
  // and the rest is cut.
  m->Update(tui::PasteMsg{std::string(900, 'b')});
  EXPECT_EQ(m->input.Value().size(), 16384u);
}

TEST(ChatModelTest, NewlineKeysGrowTheComposerUpToItsLimit) {
  auto m = testing::sizedChat(nullptr, 80, 60);
  for (const char* k : {"alt+enter", "ctrl+j", "shift+enter"}) {
    m->Update(testing::typed("x"));
    m->Update(testing::key(k));
  }
  EXPECT_EQ(m->input.Value(), "x\nx\nx\n");
  // Three line feeds make four lines, since the last one opens an empty line that needs its own
  // row.
  EXPECT_EQ(m->input.Height(), 4);
  // Ten more line feeds make 14 lines, but the height stops at the maximum of 8.
  for (int i = 0; i < 10; i++) m->Update(testing::key("alt+enter"));
  EXPECT_EQ(m->input.Height(), 8);
}

TEST(ChatModelTest, PasteIdentifiersContinuePastTheSavedOnes) {
  control::ControllerDriver d;
  using testing::message;
  // The assistant's labels are not the user's: ignored.
  std::vector<provider::Message> saved{
      message("user", "see [Pasted text #3 · 12 lines] and [Pasted text #7 · 2 lines]"),
      message("assistant", "[Pasted text #9 · 1 lines]"),
      message("user", "again [Pasted text #3 · 12 lines]")};
  // The messages must be in the session before the model is built, because the constructor reads
  // the used numbers from the controller's history.
  d.sess->Replace(saved);
  auto ctl = d.Build();
  auto m = newChatTUI(ctl, "", std::make_shared<agentEventQueue>(4), 80);
  // The highest number in a user message is 7, so the next is 8. Counting the assistant's 9 would
  // give 10. Label 3 occurs twice but is listed once.
  EXPECT_EQ(m->nextPasteID, 8);
  EXPECT_EQ(m->usedPasteIDs, (std::vector<int>{3, 7}));
  EXPECT_EQ(m->history.size(), 3u);

  auto fresh = newChatTUI(nullptr, "", std::make_shared<agentEventQueue>(4), 80);
  EXPECT_EQ(fresh->nextPasteID, 1);
  EXPECT_TRUE(fresh->usedPasteIDs.empty());
}

TEST(ChatModelTest, OpenPromptsMakeARuntimeSwitchWait) {
  control::ControllerDriver d;
  auto m = newChatTUI(d.Build(), "", std::make_shared<agentEventQueue>(4), 80);
  EXPECT_FALSE(m->runtimeSwitchBusy());
  // No turn is running here: an open approval alone must hold back the switch.
  m->pendingApproval = event::Approval{};
  EXPECT_TRUE(m->runtimeSwitchBusy());
}

TEST(ChatModelTest, StartUpCommands) {
  control::ControllerDriver d;
  auto m = newChatTUI(d.Build(), "", std::make_shared<agentEventQueue>(4), 80);
  // The event receive, the balance and the repository status.
  EXPECT_EQ(countKind(m->Init(), tui::Cmd::Kind::kFunc), 3);
  // With a status-line command the repository is not asked.
  m->statuslineCmd = "true";
  tui::Cmd init = m->Init();
  EXPECT_EQ(countKind(init, tui::Cmd::Kind::kFunc), 3);
  bool git = false;
  for (const auto& l : testing::leaves(init)) {
    // Batches are flattened to their leaves, and only function commands can be called by hand.
    if (l.kind() != tui::Cmd::Kind::kFunc) continue;
    // The event receive blocks until its context ends: run only with an ended one.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    tui::Msg msg = l.fn()(ctx);
    // The pointer form of any_cast gives null for another type instead of throwing, so messages of
    // different kinds can be tested in one loop.
    git = git || std::any_cast<gitStatusMsg>(&msg) != nullptr;
  }
  EXPECT_FALSE(git);
  // Without a balance source the balance message clears the text.
  bool cleared = false;
  // The flag starts false and only a balance message sets it, so the test also fails when no such
  // message arrives.
  for (const tui::Msg& msg : runFuncs(fetchBalance(m->ctrl))) {
    if (const auto* b = std::any_cast<balanceMsg>(&msg)) cleared = b->text.empty();
  }
  EXPECT_TRUE(cleared);
}

}  // namespace
}  // namespace kestovan::cli
