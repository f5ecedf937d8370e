#include "cli/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::cli {
namespace {

// A child that turns echo off on the terminal named by args[0], says "ready" and waits for its
// input to end.
KESTOVAN_TEST_CHILD(console_guard_echo_off) {
  // A group of its own, with the test (its parent) in another group of the same session: a
  // stop is never discarded as it would be in an orphaned group (a test runner may start the
  // test as the leader of a session of its own).
  if (::setpgid(0, 0) != 0) return 5;
  const int fd = ::open(args.at(0).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 2;
  auto quiet = TerminalModeGuard::Apply(fd, [](termios& t) { t.c_lflag &= ~ECHO; });
  if (!quiet) return 3;
  if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 4;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;  // the stop's handler interrupts the read
    if (n <= 0) return 0;
  }
}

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

// A pipe or a file gives one line and keeps what follows it; a long line and an ended context fail.
TEST(SecretLineTest, ReadsOneLineFromAPipe) {
  struct Case {
    std::string input, answer, err, rest;
  };
  const Case cases[] = {
      {"typed in\r\nnext line\n", "typed in", "", "next line\n"},
      {"no feed", "no feed", "", ""},
      {"", "", "", ""},
      {"1234567890\n", "1234567890", "", ""},
      {"12345678901\nrest", "", "read secret: longer than 10 bytes", "\nrest"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    close(fds[1]);
    auto got = readSecretLine(base::Background(), fds[0], stderr, "secret", 10);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().Message();
      EXPECT_EQ(*got, c.answer);
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().Message(), c.err);
    }
    EXPECT_EQ(readAllUnlessTerminal(fds[0]), base::Trimmed(c.rest)) << c.input;
    close(fds[0]);
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread stopper([cancel = cancel] { cancel.Cancel(base::NewError("interrupt")); });
  auto stopped = readSecretLine(ctx, fds[0], stderr, "password");  // no input ever comes
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "read password: interrupt");
  close(fds[0]);
  close(fds[1]);
}

// On a terminal: what was typed ahead is read, the echo is off only while reading, the line feed
// goes to the prompt's stream, and an ended context (a signal) puts the mode back too.
TEST(SecretLineTest, HidesTheLineOnATerminalAndPutsTheModeBack) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_NE(before.c_lflag & ECHO, 0u);
  auto sameMode = [&] {
    termios now{};
    return tcgetattr(slave, &now) == 0 && now.c_lflag == before.c_lflag &&
           now.c_iflag == before.c_iflag;
  };

  ASSERT_EQ(write(master, "ahead\n", 6), 6);
  char* fed = nullptr;
  size_t fed_size = 0;
  std::FILE* feed = open_memstream(&fed, &fed_size);
  ASSERT_NE(feed, nullptr);
  auto got = readSecretLine(base::Background(), slave, feed, "password");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "ahead");
  EXPECT_TRUE(sameMode());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<std::string> waited = std::string();
  std::thread reader([&, ctx = ctx] { waited = readSecretLine(ctx, slave, feed, "password"); });
  bool quiet = false;
  for (int i = 0; i < 1000000 && !quiet; ++i) {
    termios now{};
    quiet = tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO) == 0;
    if (!quiet) std::this_thread::yield();
  }
  EXPECT_TRUE(quiet);
  ASSERT_EQ(write(master, "half", 4), 4);  // no Enter: the line stays unfinished
  cancel.Cancel(base::NewError("terminated"));
  reader.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "read password: terminated");
  EXPECT_TRUE(sameMode());
  std::fclose(feed);
  EXPECT_EQ(std::string(fed, fed_size), "\n\n");
  std::free(fed);
  close(master);
  close(slave);
}

// Ctrl+Z during a hidden question: while the process is stopped the terminal has its echo back
// (the shell's prompt and what is typed there show), and once continued the echo is off again.
TEST(TerminalModeGuardTest, AStopGivesTheModeBackUntilTheProcessContinues) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  char name[128];
  ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
  auto echo = [&] {
    termios now{};
    return tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO) != 0;
  };
  auto waitEcho = [&](bool on) {
    for (int i = 0; i < 5000; ++i) {
      if (echo() == on) return true;
      usleep(1000);
    }
    return false;
  };
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t child = testsupport::SpawnChild("console_guard_echo_off", {name}, {in[0], out[1]});
  close(in[0]);
  close(out[1]);
  ASSERT_GT(child, 0);
  char ready[6] = {};
  ASSERT_EQ(read(out[0], ready, sizeof ready), 6);
  EXPECT_FALSE(echo());

  ASSERT_EQ(kill(child, SIGTSTP), 0);
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 10000 && waited == 0; ++i) {
    waited = waitpid(child, &status, WUNTRACED | WNOHANG);
    if (waited == 0) usleep(1000);
  }
  if (waited != child) kill(child, SIGKILL);
  ASSERT_EQ(waited, child);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(echo());

  ASSERT_EQ(kill(child, SIGCONT), 0);
  EXPECT_TRUE(waitEcho(false));
  close(in[1]);  // the child ends, and its guard puts the echo back
  EXPECT_EQ(testsupport::WaitChild(child), 0);
  EXPECT_TRUE(echo());
  close(out[0]);
  close(master);
  close(slave);
}

}  // namespace
}  // namespace kestovan::cli
