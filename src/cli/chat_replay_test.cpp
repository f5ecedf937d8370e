/*
 * Checks the chat's pure renderers by comparing whole strings. The fixture turns colours off
 * before each test, so the expected text holds no escape codes; a test that needs colour switches
 * the shared profile itself. A conversation replay runs with a stub renderer that makes its input
 * visible, and the banner, bubbles, image references and wrapping are called directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/steer.h"
#include "cli/chat_tui.h"
#include "cli/render.h"
#include "provider/types.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

provider::Message msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
};

TEST_F(ReplayTest, SectionsOfAConversation) {
  provider::Message answer = msg("assistant", "  The answer.  ");
  answer.ReasoningContent = "\nweighing options\n";
  answer.ToolCalls = {{.ID = "c1", .Name = "bash", .Arguments = R"({"command":"make"})"},
                      {.ID = "c2", .Name = "read_file", .Arguments = R"({"path":"a.txt"})"}};
  provider::Message local = msg("assistant", "half an answer");
  local.LocalOnly = true;
  local.ToolCalls = {{.ID = "c3", .Name = "bash", .Arguments = R"({"command":"rm x"})"}};
  local.InterruptedTurn = provider::InterruptedTurnRecovery{};
  // Three of these entries must leave no trace in the result: the system message, the tool result
  // and the assistant message whose content is only white space.
  const std::vector<provider::Message> history{
      msg("system", "you are"),
      msg("user", "build it"),
      answer,
      msg("tool", "ok"),
      msg("assistant", " \n "),
      msg("user", agent::midTurnSteerMessage("use ninja")),
      msg("user", ""),
      local,
  };
  // The stub puts the text and width it receives into its output, so the expected strings show
  // that the content arrives trimmed and the width unchanged.
  const auto render = [](std::string_view text, int width) {
    return "<" + std::string(text) + "@" + std::to_string(width) + ">";
  };
  const std::vector<std::string> want{
      "│ › build it\n\n",
      "  ▎ thinking…\n  ⎿  weighing options\n\n",
      "<The answer.@50>\n\n",
      "  ● Bash(make)\n\n",
      "  ● Read(a.txt)\n\n",
      "  ↪ use ninja\n\n",
      "│ › \n\n",
      "<half an answer@50>\n\n",
      "  ● Bash\n\n",
      "  · " + interruptedTurnDisplayNotice() + "\n\n",
  };
  EXPECT_EQ(replaySectionsForWithAssistantRenderer(history, 50, render), want);
}

TEST_F(ReplayTest, Banner) {
  const std::string tip = "  Context is kept across turns. Type 'exit' or Ctrl-D to quit.\n";
  EXPECT_EQ(renderTUIBanner("main · gpt", "", 40), "◆ kestovan  · main · gpt\n" + tip);
  const std::string warning(100, 'w');
  const std::vector<std::string> lines =
      tui::SplitLines(renderTUIBanner("s", "model " + warning, 0));
  // Width 0 means 80. The warning takes 10 columns of prefix plus 100 letters, 110 in all: 80 fill
  // the first row, and the other 30 are padded with blanks to 80 on the second. Those blanks are
  // stripped before the comparison below.
  ASSERT_EQ(lines.size(), 5u);  // two lines, the warning wrapped at 80, and the final feed
  EXPECT_EQ(tui::Width(lines[2]), 80);
  EXPECT_EQ(tui::Width(lines[3]), 80);
  std::string warned = lines[2] + lines[3];
  while (warned.ends_with(' ')) warned.pop_back();
  EXPECT_EQ(warned, "  ! model " + warning);
  EXPECT_EQ(lines[4], "");
}

TEST_F(ReplayTest, BubblesAndImageReferences) {
  EXPECT_EQ(renderUserBubble("hi", 5, true), "│ › [plan] hi");
  EXPECT_EQ(
      renderUserBubble("see @.kestovan/attachments/clipboard-20250101-120000.123.png", 80, false),
      "│ › see [image1]");
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  EXPECT_EQ(renderUserBubble("hi", 80, false), "  " + accent("› hi"));
  tui::SetColorProfile(tui::ColorProfile::kNone);

  const std::string a = "@.kestovan/attachments/clipboard-20250101-120000.5.png";
  const std::string b = "@.kestovan/attachments/clipboard-20250101-120000.7-0a1b2c3d.webp";
  const std::string c = "@.kestovan/attachments/clipboard-20250101-120000.9-123456.jpeg";
  struct Case {
    // The cases cover both optional suffixes, eight hex digits in b and six digits in c. A
    // reference glued to a word and one with an unlisted extension stay as they were.
    std::string in, want;
  } cases[] = {
      {a + " and " + b, "[image1] and [image2]"},
      {"x\t" + c + " y", "x [image1] y"},
      {"glued" + a, "glued" + a},
      {"@.kestovan/attachments/clipboard-20250101-120000.5.bmp",
       "@.kestovan/attachments/"
       "clipboard-20250101-120000.5.bmp"},
      {"  plain text  ", "plain text"},
  };
  for (const Case& cs : cases) EXPECT_EQ(displayLineForImageRefs(cs.in), cs.want) << cs.in;
}

TEST_F(ReplayTest, WrapForViewport) {
  // Rows are padded to the width, so "bb" gains a blank at width 3. The colour case below uses a
  // text of exactly the full width and therefore has no padding.
  EXPECT_EQ(wrapForViewport("aa bb", 3, palette().warn), "aa \nbb ");
  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  EXPECT_EQ(wrapForViewport("aa", 2, palette().info), colorText(palette().info, "aa"));
}

}  // namespace
}  // namespace kestovan::cli
