// Input history and queued input: what is remembered, the walks of Up and Down with the draft set
// aside, editing a queued entry, the queue's indicator and its draining one entry per turn end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "control/controller_testing.h"
#include "event/event.h"
#include "testvendor/chat.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

using testing::countContaining;
using testing::key;
using testing::sizedChat;
using testing::typed;

TEST(ChatHistoryTest, RememberKeepsTrimmedInputsWithoutImmediateRepeats) {
  struct tc {
    std::vector<std::string> submitted;
    std::vector<std::string> want;
  };
  for (const tc& c : std::vector<tc>{
           {{"a", "a", "b", "a"}, {"a", "b", "a"}},
           {{"  a  ", "a"}, {"a"}},
           {{"a", "   ", "\n\t"}, {"a"}},
           {{"!ls", "# note", "/status"}, {"!ls", "# note", "/status"}},
       }) {
    auto m = sizedChat(nullptr, 80, 24);
    for (const auto& s : c.submitted) m->rememberSubmittedInput(s);
    EXPECT_EQ(m->submittedInputs, c.want) << c.submitted.size();
  }
  // A remembered input ends browsing; a blank one leaves it as it is.
  auto m = sizedChat(nullptr, 80, 24);
  m->submittedInputs = {"one"};
  m->Update(key("up"));
  m->rememberSubmittedInput("  ");
  EXPECT_EQ(m->submittedInputCursor, 0);
  m->rememberSubmittedInput("two");
  EXPECT_EQ(m->submittedInputCursor, -1);
  EXPECT_EQ(m->submittedInputDraft, "");
}

TEST(ChatHistoryTest, UpAndDownWalkTheHistoryAndRestoreTheDraft) {
  auto m = sizedChat(nullptr, 80, 24);
  // Nothing to recall: the keys reach the text area.
  m->input.SetValue("x\ny");
  m->Update(key("up"));
  EXPECT_EQ(m->input.CaretLine(), 0);
  EXPECT_EQ(m->input.Value(), "x\ny");

  m->submittedInputs = {"one", "two\nlines", "three"};
  m->input.SetValue("draft\nsecond");  // caret at the end, on the second line
  m->Update(key("down"));              // not browsing: the text area's
  EXPECT_EQ(m->submittedInputCursor, -1);
  m->Update(key("up"));  // moves the caret to the first line only
  EXPECT_EQ(m->input.Value(), "draft\nsecond");
  EXPECT_EQ(m->input.CaretLine(), 0);

  struct step {
    std::string key;
    std::string want;
    int cursor;
  };
  for (const step& s : std::vector<step>{
           {"up", "three", 2},
           {"up", "two\nlines", 1},  // no caret test while browsing
           {"up", "one", 0},
           {"up", "one", 0},  // the oldest stays
           {"down", "two\nlines", 1},
           {"down", "three", 2},
           {"down", "draft\nsecond", -1},
       }) {
    m->Update(key(s.key));
    EXPECT_EQ(m->input.Value(), s.want) << s.key << " " << s.cursor;
    EXPECT_EQ(m->submittedInputCursor, s.cursor) << s.want;
  }
  EXPECT_EQ(m->submittedInputDraft, "");
  // The composer fits each recalled entry.
  m->input.SetValue("");
  m->growInputToFit();
  m->Update(key("up"));
  EXPECT_EQ(m->input.Height(), 1);
  m->Update(key("up"));
  EXPECT_EQ(m->input.Value(), "two\nlines");
  EXPECT_EQ(m->input.Height(), 2);

  // Typing ends browsing; the edited text is the next walk's draft.
  m->Update(typed("!"));
  EXPECT_EQ(m->submittedInputCursor, -1);
  EXPECT_EQ(m->input.Value(), "two\nlines!");
  m->input.SetCaret(0, 0);
  m->Update(key("up"));
  EXPECT_EQ(m->input.Value(), "three");
  m->Update(key("down"));
  EXPECT_EQ(m->input.Value(), "two\nlines!");
}

TEST(ChatHistoryTest, QueueBrowsingAndEditingWhileATurnRuns) {
  auto m = sizedChat(nullptr, 80, 24);
  m->state = stateRunning;
  m->pendingInterject = {"first"};
  m->submittedInputs = {"history"};

  // The queue, not the history, and from any caret line.
  m->input.SetValue("half\ntyped");
  m->Update(key("up"));
  EXPECT_EQ(m->input.Value(), "first");
  EXPECT_EQ(m->queueEditCursor, 0);
  m->Update(key("down"));
  EXPECT_EQ(m->input.Value(), "half\ntyped");
  EXPECT_EQ(m->queueEditCursor, -1);

  // Enter on the shown entry stores it back in place.
  m->Update(key("up"));
  m->Update(key("enter"));
  EXPECT_EQ(m->pendingInterject, std::vector<std::string>{"first"});
  EXPECT_EQ(countContaining(m->transcript, "queue [1] updated"), 1);
  EXPECT_EQ(m->input.Value(), "");
  EXPECT_EQ(m->queueEditCursor, -1);

  // Typing first ends browsing: Enter then appends the edited text.
  m->Update(key("up"));
  m->Update(typed("!"));
  EXPECT_EQ(m->queueEditCursor, -1);
  m->Update(key("enter"));
  EXPECT_EQ(m->pendingInterject, (std::vector<std::string>{"first", "first!"}));
  EXPECT_EQ(countContaining(m->transcript, "feedback queued"), 1);
  // Queue submissions are not remembered.
  EXPECT_EQ(m->submittedInputs, std::vector<std::string>{"history"});

  // A paste leaves browsing on.
  m->Update(key("up"));
  m->Update(tui::PasteMsg{"pasted"});
  EXPECT_EQ(m->queueEditCursor, 1);
}

TEST(ChatHistoryTest, QueueIndicator) {
  const std::string fifty(50, 'x');
  const std::string fiftyOne = std::string(47, 'y') + "zzzz";
  auto m = sizedChat(nullptr, 80, 24);
  m->pendingInterject = {"short", fifty, fiftyOne, "two\nlines"};
  EXPECT_EQ(m->renderQueueIndicator(), "");  // no running turn

  m->state = stateRunning;
  m->queueEditCursor = 1;
  EXPECT_EQ(tui::StripAnsi(m->renderQueueIndicator()),
            "    [1] short\n"
            "  ▸ [2] " +
                fifty +
                "\n"
                "    [3] " +
                std::string(47, 'y') +
                "…\n"
                "    [4] two\n"
                "lines");
  // The cursor's entry is lighter than the others.
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  const std::vector<std::string> lines = tui::SplitLines(m->renderQueueIndicator());
  tui::SetColorProfile(tui::ColorProfile::kNone);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("38;5;240"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("38;5;250"), std::string::npos) << lines[1];

  // The frame makes room for it.
  const int rows = m->bottomRows();
  m->state = stateIdle;
  EXPECT_EQ(m->bottomRows(), rows - 5);
}

class ChatQueueDrainTest : public ::testing::Test {
 protected:
  control::ControllerDriver d;
};

TEST_F(ChatQueueDrainTest, OneQueuedEntryPerTurnEndInOrder) {
  for (const char* answer : {"a1", "a2", "a3"}) d.Enqueue(testvendor::ChatText(answer));
  auto m = sizedChat(d.Build(), 80, 24);
  m->state = stateRunning;
  for (const char* text : {"one", "two", "three"}) {
    m->input.SetValue(text);
    m->Update(key("enter"));
  }
  m->Update(key("up"));
  ASSERT_EQ(m->queueEditCursor, 2);

  const std::vector<std::string> want = {"one", "two", "three"};
  for (size_t i = 0; i < want.size(); i++) {
    event::Event done;
    done.Kind = event::Kind::TurnDone;
    m->Update(agentEventMsg{done});
    EXPECT_EQ(m->queueEditCursor, -1);
    EXPECT_EQ(m->pendingInterject.size(), want.size() - i - 1);
    ASSERT_TRUE(d.WaitTurnDone(i + 1));
    EXPECT_EQ(d.LastUserText(i), want[i]);
  }
  EXPECT_EQ(d.Requests().size(), 3u);
}

}  // namespace
}  // namespace kestovan::cli
