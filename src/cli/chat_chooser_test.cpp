// The question chooser over a real controller: questions put by the controller's Ask (as the ask
// tool puts them), keys typed through the chat's update, and the answers seen where the waiting
// call gets them; a model turn whose question is answered by a digit, declined by Esc or cut by
// Ctrl+C; the panel's rows and golden frames of its tabs and its typed answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/ask.h"
#include "base/context.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "event/event.h"
#include "tui/golden_testing.h"
#include "tui/style.h"
#include "tui/tui.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

using testing::key;
using testing::sizedChat;
using testing::typed;
using Answers = std::vector<event::AskAnswer>;

event::AskQuestion chooserQuestion(std::string id, std::string header,
                                   std::vector<std::string> labels, bool multi = false) {
  event::AskQuestion q{.ID = std::move(id), .Header = std::move(header), .Multi = multi};
  q.Prompt = "Pick for " + q.ID + "?";
  for (auto& l : labels) q.Options.push_back({.Label = std::move(l)});
  return q;
}

const std::vector<event::AskQuestion> kChooserSingle{
    chooserQuestion("q1", "Style", {"Tabs", "Spaces"})};
const std::vector<event::AskQuestion> kChooserMulti{
    chooserQuestion("q1", "Checks", {"A", "B", "C"}, true)};
const std::vector<event::AskQuestion> kChooserTwo{
    chooserQuestion("q1", "Style", {"Tabs", "Spaces"}),
    chooserQuestion("q2", "", {"Lint", "Test"}, true)};
const std::vector<event::AskQuestion> kChooserOneOption{chooserQuestion("q1", "Only", {"Yes"})};
const std::vector<event::AskQuestion> kChooserTen{
    chooserQuestion("q1", "Many", {"o1", "o2", "o3", "o4", "o5", "o6", "o7", "o8", "o9", "o10"})};

class ChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = d.Build();
    m = sizedChat(c, 80, 30);
  }
  void TearDown() override { stop(); }

  // The questions put by the controller on a task of their own, as a turn's tool call waits;
  // the chat opens its chooser from the ask request.
  std::future<base::Result<Answers>> Ask(std::vector<event::AskQuestion> qs) {
    auto ctl = c;
    base::Context ctx = life_.first;
    auto f = std::async(std::launch::async, [=] { return ctl->Ask(ctx, qs); });
    ++asks;
    EXPECT_TRUE(d.sink->WaitFor(event::Kind::AskRequest, asks)) << "no ask " << asks;
    auto all = d.sink->Of(event::Kind::AskRequest);
    if (all.size() >= asks) m->Update(agentEventMsg{all[asks - 1]});
    return f;
  }
  static std::optional<Answers> Got(std::future<base::Result<Answers>>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    auto r = f.get();
    if (!r) return std::nullopt;
    return *r;
  }
  void Keys(const std::vector<tui::KeyMsg>& keys) {
    for (const auto& k : keys) m->Update(k);
  }
  // Ends the questions still waiting.
  void stop() { life_.second(); }

  control::ControllerDriver d;
  std::shared_ptr<control::Controller> c;
  std::unique_ptr<chatTUI> m;
  size_t asks = 0;
  std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Background());
};

std::vector<tui::KeyMsg> typing(std::string_view s) {
  std::vector<tui::KeyMsg> out;
  for (char ch : s) {
    out.push_back(ch == ' ' ? tui::KeyMsg{.key = "space", .text = " "} : typed(std::string(1, ch)));
  }
  return out;
}
std::vector<tui::KeyMsg> operator+(std::vector<tui::KeyMsg> a, const std::vector<tui::KeyMsg>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every way of answering, seen by the waiting call: the keys of each case close the chooser with
// exactly that answer.
TEST_F(ChooserTest, KeysAnswerWithWhatWasChosen) {
  const tui::KeyMsg space{.key = "space", .text = " "};
  struct Case {
    std::string name;
    std::vector<event::AskQuestion> qs;
    std::vector<tui::KeyMsg> keys;
    Answers want;
  } cases[] = {
      {"a digit answers a single question at once",
       kChooserSingle,
       {typed("2")},
       {{"q1", {"Spaces"}}}},
      {"arrows and Enter",
       kChooserSingle,
       {key("down"), key("j"), key("k"), key("enter")},
       {{"q1", {"Spaces"}}}},
      {"left on the first tab does nothing",
       kChooserSingle,
       {typed("h"), key("left"), typed("1")},
       {{"q1", {"Tabs"}}}},
      {"the Submit tab of one question sends it as it stands",
       kChooserSingle,
       {key("right"), key("enter")},
       {{"q1", {}}}},
      {"space toggles, Enter sends the set in option order",
       kChooserMulti,
       {key("down"), key("down"), space, key("up"), key("up"), space, key("enter")},
       {{"q1", {"A", "C"}}}},
      {"a digit confirms the toggled set without choosing its own option",
       kChooserMulti,
       {space, typed("3")},
       {{"q1", {"A"}}}},
      {"an option toggled on and off is not chosen",
       kChooserMulti,
       {space, space, key("enter")},
       {{"q1", {}}}},
      {"Esc declines", kChooserSingle, {key("down"), key("esc")}, {}},
      {"the decline row, the cursor held at the last row",
       kChooserSingle,
       {key("down"), key("down"), key("down"), key("down"), key("enter")},
       {}},
      {"\"2\" with one option does nothing",
       kChooserOneOption,
       {typed("2"), typed("1")},
       {{"q1", {"Yes"}}}},
      {"\"9\" picks the ninth option", kChooserTen, {typed("9")}, {{"q1", {"o9"}}}},
      {"the tenth option by the arrows only",
       kChooserTen,
       {key("down"), key("down"), key("down"), key("down"), key("down"), key("down"), key("down"),
        key("down"), key("down"), key("enter")},
       {{"q1", {"o10"}}}},
      {"a typed answer",
       kChooserSingle,
       std::vector{typed("j"), typed("j"), key("enter")} + typing("my own") +
           std::vector{key("enter")},
       {{"q1", {"my own"}}}},
      {"two questions through their tabs to Submit",
       kChooserTwo,
       {typed("1"), space, key("down"), space, key("enter"), key("enter")},
       {{"q1", {"Tabs"}}, {"q2", {"Lint", "Test"}}}},
      {"a typed answer, then an option replaces it",
       kChooserTwo,
       std::vector{key("down"), key("down"), key("enter")} + typing("mine") +
           std::vector{key("enter"), key("left"), typed("2"), key("right"), key("enter")},
       {{"q1", {"Spaces"}}, {"q2", {}}}},
      {"an option, then a typed answer replaces it",
       kChooserTwo,
       std::vector{typed("2"), key("left"), key("down"), key("down"), key("enter")} +
           typing("mine") + std::vector{key("enter"), key("right"), key("enter")},
       {{"q1", {"mine"}}, {"q2", {}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = Ask(tc.qs);
    ASSERT_TRUE(m->chooser);
    for (size_t i = 0; i + 1 < tc.keys.size(); ++i) {
      m->Update(tc.keys[i]);
      ASSERT_TRUE(m->chooser) << "closed by key " << i << " " << tc.keys[i].key;
    }
    m->Update(tc.keys.back());
    EXPECT_FALSE(m->chooser);
    EXPECT_EQ(m->input.Placeholder(), "");
    EXPECT_EQ(Got(f), std::optional<Answers>(tc.want));
  }
}

// Keys that leave the chooser open: the typed-answer mode's Esc and blank Enter, the Submit tab's
// way back, the cursor's bounds.
TEST_F(ChooserTest, KeysThatKeepItOpen) {
  auto f = Ask(kChooserTwo);
  Keys({key("down"), key("down"), key("enter")});
  ASSERT_TRUE(m->chooser->typing);
  EXPECT_EQ(m->input.Placeholder(), "Type something else");
  EXPECT_NE(tui::StripAnsi(m->renderChooser()).find("3. type below, Enter to confirm"),
            std::string::npos);
  // Esc leaves the mode without answering; the cursor stays on the typed-answer row.
  Keys(typing("abc") + std::vector{key("esc")});
  ASSERT_TRUE(m->chooser);
  EXPECT_FALSE(m->chooser->typing);
  EXPECT_EQ(m->chooser->cursor, 2);
  EXPECT_EQ(m->input.Value(), "");
  EXPECT_EQ(m->input.Placeholder(), "");
  // Enter with only blanks leaves the mode and answers nothing.
  Keys(std::vector{key("enter")} + typing("   ") + std::vector{key("enter")});
  ASSERT_TRUE(m->chooser);
  EXPECT_FALSE(m->chooser->typing);
  EXPECT_EQ(m->chooser->custom[0], "");
  EXPECT_EQ(m->chooser->tab, 0);

  // Right past the last question reaches Submit and no further; up goes back to the last
  // question's first option.
  Keys({key("right"), key("right"), typed("l")});
  EXPECT_EQ(m->chooser->tab, 2);
  Keys({key("down")});
  EXPECT_EQ(m->chooser->tab, 1);
  EXPECT_EQ(m->chooser->cursor, 0);
  Keys({key("up"), key("k"), typed("9"), typed("x")});
  ASSERT_TRUE(m->chooser);
  EXPECT_EQ(m->chooser->cursor, 0);
  stop();
  EXPECT_FALSE(Got(f).has_value());
}

// A typed answer that looks like a command is only text: no completion opens while it is typed,
// and none is left behind once it is sent.
TEST_F(ChooserTest, TypedAnswerOpensNoCompletion) {
  auto f = Ask(kChooserSingle);
  Keys(std::vector{key("down"), key("down"), key("enter")} + typing("/mo"));
  ASSERT_TRUE(m->chooser);
  EXPECT_EQ(m->input.Value(), "/mo");
  EXPECT_FALSE(m->completionOpen());
  m->Update(key("enter"));
  EXPECT_FALSE(m->chooser);
  EXPECT_FALSE(m->completionOpen());
  EXPECT_EQ(m->input.Value(), "");
  EXPECT_EQ(Got(f), std::optional<Answers>(Answers{{"q1", {"/mo"}}}));
}

// A draft in the composer when the typed answer begins comes back when it ends, by Esc or by
// the answer.
TEST_F(ChooserTest, TypedAnswerKeepsTheComposerDraft) {
  auto f = Ask(kChooserSingle);
  m->input.SetValue("a follow-up");
  Keys(std::vector{key("down"), key("down"), key("enter")} + typing("no"));
  ASSERT_TRUE(m->chooser && m->chooser->typing);
  EXPECT_EQ(m->input.Value(), "no");
  m->Update(key("esc"));
  ASSERT_TRUE(m->chooser);
  EXPECT_FALSE(m->chooser->typing);
  EXPECT_EQ(m->input.Value(), "a follow-up");
  Keys(std::vector{key("enter")} + typing("yes"));
  m->Update(key("enter"));
  EXPECT_FALSE(m->chooser);
  EXPECT_EQ(m->input.Value(), "a follow-up");
  EXPECT_EQ(Got(f), std::optional<Answers>(Answers{{"q1", {"yes"}}}));
}

// The placeholder follows the chooser however it closes (a replayed branch drops it as this does):
// the next update leaves no prompt behind.
TEST_F(ChooserTest, PlaceholderGoesWithTheChooser) {
  auto f = Ask(kChooserSingle);
  Keys({key("down"), key("down"), key("enter")});
  ASSERT_TRUE(m->chooser && m->chooser->typing);
  EXPECT_EQ(m->input.Placeholder(), "Type something else");
  m->chooser.reset();
  m->Update(tui::WindowSizeMsg{.width = 80, .height = 30});
  EXPECT_EQ(m->input.Placeholder(), "");
  stop();
  EXPECT_FALSE(Got(f).has_value());
}

// An option toggled on and off stays in the map: its tab carries ✔ while the Submit summary
// says "(unanswered)"; a typed answer shows alone.
TEST_F(ChooserTest, SubmitSummaryAndTabMarks) {
  const tui::KeyMsg space{.key = "space", .text = " "};
  auto f = Ask(kChooserTwo);
  Keys(std::vector{key("down"), key("down"), key("enter")} + typing("own words") +
       std::vector{key("enter"), space, space, key("right")});
  ASSERT_TRUE(m->chooser);
  EXPECT_EQ(m->chooser->tab, 2);
  EXPECT_EQ(tui::StripAnsi(m->chooserTabs()), "← ✔ Style  ✔ Q2   ✔ Submit  →");
  const std::string panel = tui::StripAnsi(m->renderChooser());
  EXPECT_NE(panel.find("Style: own words"), std::string::npos) << panel;
  EXPECT_NE(panel.find("Q2: (unanswered)"), std::string::npos) << panel;
  m->Update(key("enter"));
  EXPECT_EQ(Got(f), std::optional<Answers>(Answers{{"q1", {"own words"}}, {"q2", {}}}));
}

// The rule under the typed-answer row is W − 2 wide but at most 40; below 10 columns the panel
// draws as 10.
TEST_F(ChooserTest, RuleWidth) {
  auto f = Ask(kChooserSingle);
  for (auto [w, want] :
       std::vector<std::pair<int, int>>{{5, 8}, {10, 8}, {30, 28}, {42, 40}, {120, 40}}) {
    m->width = w;
    // The panel's own borders are whole rows of rules; the one under the typed-answer row
    // stands after the padding.
    int rule = 0;
    for (const std::string& line : tui::SplitLines(tui::StripAnsi(m->renderChooser()))) {
      if (!line.starts_with(" ─")) continue;
      for (size_t at = line.find("─"); at != std::string::npos; at = line.find("─", at + 1)) {
        ++rule;
      }
    }
    EXPECT_EQ(rule, want) << w;
  }
  m->Update(key("esc"));
  EXPECT_EQ(Got(f), std::optional<Answers>(Answers{}));
}

// Golden frames: the tab row over a multi-select question with one option chosen, and the typed
// answer with the composer taking it.
TEST_F(ChooserTest, GoldenFrames) {
  const tui::KeyMsg space{.key = "space", .text = " "};
  std::vector<event::AskQuestion> qs = kChooserTwo;
  qs[1].Options[0].Description = "run the linters";
  auto f = Ask(qs);
  auto frame = [&](const std::string& name, const std::string& text, int rows) {
    tui::termtest::TermScreen screen(rows, 60);
    screen.Feed(tui::termtest::TerminalLines(text));
    EXPECT_TRUE(tui::termtest::MatchesGolden(
        screen.StyledRows(), std::filesystem::path(KESTOVAN_FIXTURES) / "pickers" / name));
  };
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  m->width = 60;
  Keys({typed("1"), space});
  frame("chooser-tabs.golden", m->renderChooser(), 12);
  Keys({key("left"), key("down"), key("down"), key("enter")});
  ASSERT_TRUE(m->chooser->typing);
  frame("chooser-typed.golden", m->renderChooser() + "\n" + m->renderComposerInput(), 12);
  tui::SetColorProfile(tui::ColorProfile::kNone);
  stop();
  EXPECT_FALSE(Got(f).has_value());
}

// A model turn asks through the ask tool: a digit answers and the next request carries the
// choice; Esc declines and so ends the turn; Ctrl+C cancels it without answering.
class ChooserTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.tools->Add(std::make_shared<agent::AskTool>());
    c = d.Build();
    d.agent->SetAsker(c->QuestionAsker());
    m = sizedChat(c, 80, 30);
  }
  // Starts a turn whose model asks, and opens the chooser from its request.
  void AskingTurn(size_t n) {
    d.Enqueue(testvendor::ChatToolCalls(
        {{"a" + std::to_string(n), "ask",
          R"({"questions":[{"header":"Style","question":"Tabs or spaces?",)"
          R"("options":[{"label":"Tabs"},{"label":"Spaces"}]}]})"}}));
    c->Send("format it");
    ASSERT_TRUE(d.sink->WaitFor(event::Kind::AskRequest, n));
    m->Update(agentEventMsg{d.sink->Of(event::Kind::AskRequest)[n - 1]});
    ASSERT_TRUE(m->chooser);
  }
  control::ControllerDriver d;
  std::shared_ptr<control::Controller> c;
  std::unique_ptr<chatTUI> m;
};

TEST_F(ChooserTurnTest, AnswerDeclineAndCancelReachTheTurn) {
  AskingTurn(1);
  d.Enqueue(testvendor::ChatText("spaces it is"));
  m->Update(typed("2"));
  EXPECT_FALSE(m->chooser);
  ASSERT_TRUE(d.WaitTurnDone(1));
  EXPECT_FALSE(d.sink->Of(event::Kind::TurnDone)[0].Cancelled);
  ASSERT_EQ(d.Requests().size(), 2u);
  EXPECT_NE(d.ToolResultSent(1).find("Spaces"), std::string::npos) << d.ToolResultSent(1);

  for (const tui::KeyMsg& k : {key("esc"), key("ctrl+c")}) {
    SCOPED_TRACE(k.key);
    const size_t turns = d.sink->Count(event::Kind::TurnDone);
    const size_t requests = d.Requests().size();
    AskingTurn(turns + 1);
    m->Update(k);
    EXPECT_FALSE(m->chooser);
    ASSERT_TRUE(d.WaitTurnDone(turns + 1));
    EXPECT_TRUE(d.sink->Of(event::Kind::TurnDone).back().Cancelled);
    EXPECT_EQ(d.Requests().size(), requests + 1) << "no request after the question";
  }
}

}  // namespace
}  // namespace kestovan::cli
