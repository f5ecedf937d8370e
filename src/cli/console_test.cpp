#include "cli/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "base/env.h"
#include "testsupport/temp_dir.h"

namespace kestovan::cli {
namespace {

TEST(AskTest, PromptsAndFallsBackToTheDefault) {
  struct Case {
    std::string input, default_value, prompt, answer;
  };
  const Case cases[] = {
      {"  blue \n", "", "Colour: ", "blue"},
      {"\n", "", "Colour: ", ""},
      {"red\r\n", "green", "Colour [green]: ", "red"},
      {"   \n", "green", "Colour [green]: ", "green"},
      {"", "green", "Colour [green]: ", "green"},
      {"last line without feed", "g", "Colour [g]: ", "last line without feed"},
      {std::string(LineReader::kMaxLine + 1, 'x') + "\n", "g", "Colour [g]: ", "g"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    LineReader reader(in);
    EXPECT_EQ(ask(reader, out, "Colour", c.default_value), c.answer);
    EXPECT_EQ(out.str(), c.prompt);
  }
}

TEST(AskTest, ReadsNothingAfterAnOverlongLine) {
  std::istringstream in(std::string(LineReader::kMaxLine + 5, 'x') + "\nnext\n");
  LineReader reader(in);
  EXPECT_FALSE(reader.ReadLine());
  EXPECT_FALSE(reader.ReadLine());
  std::istringstream exact(std::string(LineReader::kMaxLine, 'y') + "\n");
  LineReader fits(exact);
  EXPECT_EQ(fits.ReadLine()->size(), LineReader::kMaxLine);
}

TEST(ConsoleTest, TerminalTestsAndStdinReading) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  winsize size{.ws_row = 30, .ws_col = 132, .ws_xpixel = 0, .ws_ypixel = 0};
  ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &size), 0);
  EXPECT_TRUE(isTTY(slave));
  EXPECT_EQ(terminalWidth(slave), 132);
  // A console input gives nothing at once, without waiting for input.
  EXPECT_EQ(readAllUnlessTerminal(slave), "");

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(isTTY(pipe_fds[0]));
  EXPECT_EQ(terminalWidth(pipe_fds[0]), 80);
  EXPECT_FALSE(isTTY(static_cast<std::FILE*>(nullptr)));
  const std::string text = " \n\t fix the build \n\n";
  ASSERT_EQ(write(pipe_fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(pipe_fds[1]);
  EXPECT_EQ(readAllUnlessTerminal(pipe_fds[0]), "fix the build");
  close(pipe_fds[0]);
  EXPECT_EQ(readAllUnlessTerminal(pipe_fds[0]), "");  // closed: cannot be examined

  testsupport::TempDir dir;
  int file = open((dir / "task.txt").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "from a file\n", 12), 12);
  lseek(file, 0, SEEK_SET);
  EXPECT_EQ(readAllUnlessTerminal(file), "from a file");
  close(file);
  close(master);
  close(slave);
}

TEST(ConsoleTest, DisplayPathShortensTheHomeFolder) {
  base::env::ScopedOverride env(std::map<std::string, std::string>{{"HOME", "/home/ana"}});
  EXPECT_EQ(displayPath("/home/ana/work/x.go"), "~/work/x.go");
  EXPECT_EQ(displayPath("/home/ana"), "~");
  EXPECT_EQ(displayPath("/srv/home/ana"), "/srv/home/ana");
  EXPECT_EQ(displayPath("/home/anabel/x"), "/home/anabel/x");
  EXPECT_EQ(displayPath("/tmp/x"), "/tmp/x");
}

}  // namespace
}  // namespace kestovan::cli
