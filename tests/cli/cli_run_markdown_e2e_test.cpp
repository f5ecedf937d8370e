// A one-shot run whose output is a terminal (80 columns): the streamed answer is drawn again as
// Markdown in its place; piped output keeps the raw text.
#include <string>

#include "chat_harness.h"

namespace kestovan::clitest {
namespace {

class RunMarkdownE2ETest : public ChatTest {};

TEST_F(RunMarkdownE2ETest, AnswerOnATerminalIsRenderedInPlace) {
  const std::string script = R"({"/v1/chat/completions": [
    {"chat": [{"text": "# Plan\n\n3. first *step*\n4. second\n\n- dot\n\n"},
              {"text": "| a | b |\n|---|---|\n| 1 | 2 |\n\nArea $x^2$ <b>gone</b>."},
              {"finish": "stop"}, {"done": true}]}]})";
  StartVendor(script);
  ChatOnPty run = StartChat({"run", "-y", "make a plan"}, 30, 80);
  ASSERT_TRUE(run.WaitForText("Area x² gone.")) << run.Screen();
  EXPECT_EQ(WaitChat(run).exit_code, 0);
  const std::string screen = run.Screen();
  for (const char* shown :
       {"Plan\n────\n", "1. first step\n2. second\n", "• dot\n", "a │ b\n──┼──\n1 │ 2\n"}) {
    EXPECT_NE(screen.find(shown), std::string::npos) << shown << "\n" << screen;
  }
  EXPECT_EQ(screen.find("# Plan"), std::string::npos) << screen;

  // Piped: the raw text.
  StartVendor(script);
  const CliResult piped = Cli({"run", "-y", "make a plan"});
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_NE(piped.out.find("# Plan\n\n3. first *step*"), std::string::npos) << piped.out;
}

}  // namespace
}  // namespace kestovan::clitest
