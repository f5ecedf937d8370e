// The program over a real pseudo-terminal, read by an in-process terminal screen. Threads: the
// program's Run runs on a thread of the test, commands on the program's workers.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "childenv/childenv.h"
#include "testsupport/child.h"
#include "tui/render.h"
#include "tui/terminal.h"
#include "tui/tui.h"
#include "tui/vterm_testing.h"

namespace kestovan::tui {
namespace {

using termtest::PtyScreen;
using termtest::TermScreen;
using namespace std::chrono_literals;

std::string describeMsg(const Msg& m) {
  if (auto* k = std::any_cast<KeyMsg>(&m)) return "key:" + k->key;
  if (auto* p = std::any_cast<PasteMsg>(&m)) return "paste:" + p->text;
  if (auto* s = std::any_cast<WindowSizeMsg>(&m)) {
    return "size:" + std::to_string(s->width) + "x" + std::to_string(s->height);
  }
  if (auto* mm = std::any_cast<MouseMsg>(&m)) {
    return "mouse:" + std::to_string(mm->x) + "," + std::to_string(mm->y);
  }
  if (auto* s = std::any_cast<std::string>(&m)) return *s;
  return "?";
}

// A model whose frame the test sets by sending a Frame, and which records every other message.
// `react` (run on the update thread) gives the command for a message.
class Recorder : public Model {
 public:
  Cmd init;
  std::function<Cmd(const Msg&)> react;

  Cmd Init() override { return init; }
  Cmd Update(const Msg& m) override {
    if (auto* f = std::any_cast<Frame>(&m)) {
      std::lock_guard lock(mu_);
      frame_ = *f;
      return {};
    }
    {
      std::lock_guard lock(mu_);
      got_.push_back(describeMsg(m));
      update_thread_ = std::this_thread::get_id();
      if (auto* k = std::any_cast<KeyMsg>(&m)) decoded_.push_back(k->decoded);
    }
    cv_.notify_all();
    return react ? react(m) : Cmd();
  }
  Frame View() const override {
    std::lock_guard lock(mu_);
    return frame_;
  }
  void FrameWritten(std::chrono::steady_clock::time_point at) override {
    {
      std::lock_guard lock(mu_);
      written_.push_back({at, frame_.content, std::this_thread::get_id() == update_thread_});
    }
    cv_.notify_all();
  }
  struct Written {
    std::chrono::steady_clock::time_point at;
    std::string content;  // the frame's content then
    bool on_update_thread;
  };
  std::vector<Written> WrittenFrames() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<std::chrono::steady_clock::time_point> Decoded() const {
    std::lock_guard lock(mu_);
    return decoded_;
  }
  bool WaitForWritten(const std::string& content, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(written_.begin(), written_.end(),
                         [&](const Written& w) { return w.content == content; });
    });
  }
  void SetFrame(Frame f) {
    std::lock_guard lock(mu_);
    frame_ = std::move(f);
  }
  std::vector<std::string> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool Has(const std::string& s) const {
    std::lock_guard lock(mu_);
    return std::find(got_.begin(), got_.end(), s) != got_.end();
  }
  bool WaitFor(const std::string& s, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return std::find(got_.begin(), got_.end(), s) != got_.end(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Frame frame_;
  std::vector<std::string> got_;
  std::thread::id update_thread_;
  std::vector<std::chrono::steady_clock::time_point> decoded_;
  std::vector<Written> written_;
};

// Whether out, from byte `from` on, holds each of pieces, in this order.
bool inOrder(const std::string& out, size_t from, const std::vector<std::string>& pieces) {
  for (const auto& p : pieces) {
    size_t at = out.find(p, from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "missing " << testing::PrintToString(p) << " after byte " << from << " of "
                    << testing::PrintToString(out.substr(std::min(from, out.size())));
      return false;
    }
    from = at + p.size();
  }
  return true;
}

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The screen's rows equal want, the rest blank.
bool rowsAre(const TermScreen& s, const std::vector<std::string>& want) {
  for (int r = 0; r < s.Rows(); ++r) {
    std::string w = r < static_cast<int>(want.size()) ? want[static_cast<size_t>(r)] : "";
    if (s.Row(r) != w) return false;
  }
  return true;
}

std::string joinLines(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// A program on a pty of rows x cols, run on a thread of its own.
class Harness {
 public:
  Harness(int rows = 24, int cols = 80) : term(rows, cols) {}
  ~Harness() {
    if (runner_.joinable()) {
      program->Kill();
      runner_.join();
    }
  }

  void Start(ProgramOptions opts = {}) {
    ASSERT_FALSE(term.Err()) << term.Err().Message();
    ASSERT_EQ(::tcgetattr(term.SlaveFd(), &before), 0);
    opts.input_fd = opts.output_fd = term.SlaveFd();
    program = std::make_unique<Program>(model, opts);
    runner_ = std::thread([this] {
      try {
        result_ = program->Run();
      } catch (const std::exception& e) {
        thrown_ = e.what();
      }
      std::lock_guard lock(mu_);
      finished_ = true;
      cv_.notify_all();
    });
  }
  // Waits for Run to return (bounded) and gives its error.
  base::Error Wait(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, timeout, [&] { return finished_; })) << "Run did not return";
    lock.unlock();
    if (runner_.joinable()) runner_.join();
    return result_;
  }
  bool SettingsRestored() {
    termios now{};
    ::tcgetattr(term.SlaveFd(), &now);
    return sameSettings(before, now);
  }
  bool Frame(const std::vector<std::string>& rows) {
    return term.WaitFor([&](const TermScreen& s) { return rowsAre(s, rows); });
  }

  PtyScreen term;
  Recorder model;
  std::unique_ptr<Program> program;
  termios before{};
  std::string thrown_;

 private:
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  base::Error result_;
};

TEST(Program, DeliversSizeFirstThenKeysAndPastes) {
  Harness h(24, 80);
  h.model.SetFrame(Frame{.content = "ready"});
  h.model.react = [](const Msg& m) {
    auto* k = std::any_cast<KeyMsg>(&m);
    return k && k->key == "q" ? Cmd::Quit() : Cmd();
  };
  h.Start();
  ASSERT_TRUE(h.Frame({"ready"}));
  // Raw mode: no echo, no line discipline, ctrl+c is a key.
  h.term.Type("a\x1b[A\x03\x1b[200~one\r\ntwo\x1b[201~");
  ASSERT_TRUE(h.model.WaitFor("paste:one\ntwo"));
  h.term.Type("\x1b");
  ASSERT_TRUE(h.model.WaitFor("key:esc"));
  h.term.Type("\x1b[<0;5;3M");
  ASSERT_TRUE(h.model.WaitFor("mouse:4,2"));
  h.term.Type("q");
  EXPECT_FALSE(h.Wait());
  EXPECT_EQ(h.model.Got(),
            (std::vector<std::string>{"size:80x24", "key:a", "key:up", "key:ctrl+c",
                                      "paste:one\ntwo", "key:esc", "mouse:4,2", "key:q"}));
  EXPECT_TRUE(h.SettingsRestored());
  EXPECT_TRUE(h.program->Ended());
  EXPECT_TRUE(h.program->ctx().Done());
  EXPECT_FALSE(h.program->Send(std::string("late")));
}

TEST(Program, KeysCarryTheirDecodeTimeAndWrittenFramesAreReported) {
  Harness h(10, 40);
  h.model.SetFrame(Frame{.content = "first", .alt_screen = true});
  h.Start();
  ASSERT_TRUE(h.model.WaitForWritten("first"));
  const auto before = std::chrono::steady_clock::now();
  h.term.Type("ab");
  ASSERT_TRUE(h.model.WaitFor("key:b"));
  const auto after = std::chrono::steady_clock::now();
  auto decoded = h.model.Decoded();
  ASSERT_EQ(decoded.size(), 2u);
  for (auto t : decoded) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }

  // A frame that changed is reported once its bytes are out, on the update thread; one that
  // did not change is not reported at all.
  size_t reports = h.model.WrittenFrames().size();
  const auto sent = std::chrono::steady_clock::now();
  h.program->Send(Frame{.content = "first", .alt_screen = true});
  h.program->Send(std::string("no change"));
  ASSERT_TRUE(h.model.WaitFor("no change"));
  h.program->Send(Frame{.content = "second", .alt_screen = true});
  ASSERT_TRUE(h.model.WaitForWritten("second"));
  ASSERT_TRUE(h.Frame({"second"}));
  auto written = h.model.WrittenFrames();
  ASSERT_EQ(written.size(), reports + 1);
  EXPECT_EQ(written.back().content, "second");
  EXPECT_GE(written.back().at, sent);
  for (const auto& w : written) EXPECT_TRUE(w.on_update_thread);
  h.program->Kill();
  h.Wait();
}

// modifyOtherKeys and the kitty flags are asked for at the start (the flags once more on the
// alternate screen, which has a stack of its own) and undone on the way out, each screen's
// flags popped while that screen is on.
TEST(Program, ExtendedKeysAreAskedForAndUndone) {
  Harness h(10, 40);
  h.model.SetFrame(Frame{.content = "keys", .alt_screen = true});
  h.model.react = [](const Msg& m) {
    auto* s = std::any_cast<std::string>(&m);
    return s && *s == "quit" ? Cmd::Quit() : Cmd();
  };
  h.Start();
  ASSERT_TRUE(h.Frame({"keys"}));
  ASSERT_TRUE(h.term.WaitForOutput("\x1b[>1u", h.term.Output().find("\x1b[?1049h")));
  EXPECT_TRUE(inOrder(h.term.Output(), 0, {"\x1b[>4;1m\x1b[>1u", "\x1b[?1049h", "\x1b[>1u"}));
  // Inline, the alternate screen's flags go before it is left.
  size_t mark = h.term.OutputSize();
  h.program->Send(Frame{.content = "inline"});
  ASSERT_TRUE(h.term.WaitFor([](const TermScreen& s) { return !s.AltScreen(); }));
  ASSERT_TRUE(h.term.WaitForOutput("\x1b[?1049l", mark));
  EXPECT_TRUE(inOrder(h.term.Output(), mark, {"\x1b[<u", "\x1b[?1049l"}));
  mark = h.term.OutputSize();
  h.program->Send(std::string("quit"));
  EXPECT_FALSE(h.Wait());
  ASSERT_TRUE(h.term.WaitForOutput("\x1b[>4;0m", mark));
  EXPECT_TRUE(inOrder(h.term.Output(), mark, {"\x1b[<u\x1b[>4;0m"}));
  // The signal-safe restore undoes them too, and pops both screens' flags.
  EXPECT_NE(ResetModesSequence(false).find("\x1b[<u\x1b[>4;0m"), std::string::npos);
  const std::string alt(ResetModesSequence(true));
  EXPECT_TRUE(inOrder(alt, 0, {"\x1b[<u", "\x1b[?1049l", "\x1b[<u", "\x1b[>4;0m"}));
}

// Continued after a stop the program did not see (SIGSTOP; the shell took the terminal back in
// between, cooked mode and bracketed paste off, and wrote on the screen): raw mode is put back
// and the whole frame is drawn again with its modes.
TEST(Program, ContinuedAfterAForeignStopPutsTheTerminalRight) {
  Harness h(6, 30);
  h.model.SetFrame(Frame{.content = "chat\n> ", .cursor = Cursor{2, 1}, .alt_screen = true});
  h.Start();
  ASSERT_TRUE(h.Frame({"chat", ">"}));
  ASSERT_EQ(::tcsetattr(h.term.SlaveFd(), TCSANOW, &h.before), 0);
  const std::string shell = "\x1b[?2004l\r\n[1]+  Stopped\r\n$ fg\r\n";
  ASSERT_EQ(::write(h.term.SlaveFd(), shell.data(), shell.size()),
            static_cast<ssize_t>(shell.size()));
  ASSERT_TRUE(h.term.WaitFor([](const TermScreen& s) { return s.Row(3) == "$ fg"; }));
  size_t mark = h.term.OutputSize();
  h.program->NotifyContinued();
  ASSERT_TRUE(h.Frame({"chat", ">"}));
  EXPECT_TRUE(h.term.WaitForOutput("\x1b[?2004h", mark));
  termios now{};
  ::tcgetattr(h.term.SlaveFd(), &now);
  EXPECT_EQ(now.c_lflag & (ECHO | ICANON), 0u);
  // Keys arrive as keys again, and the end restores the settings from before the start.
  h.term.Type("k");
  EXPECT_TRUE(h.model.WaitFor("key:k"));
  h.program->Kill();
  h.Wait();
  EXPECT_TRUE(h.SettingsRestored());
}

TEST(Program, KillAndExceptionsRestoreTheTerminal) {
  {
    Harness h;
    h.model.SetFrame(Frame{.content = "x", .alt_screen = true, .mouse = MouseMode::kCellMotion});
    h.Start();
    ASSERT_TRUE(h.term.WaitFor([](const TermScreen& s) { return s.AltScreen(); }));
    h.program->Kill();
    auto err = h.Wait();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "tui: program killed");
    EXPECT_TRUE(h.SettingsRestored());
    EXPECT_TRUE(h.term.WaitFor([](const TermScreen& s) {
      return !s.AltScreen() && s.MouseMode() == VTERM_PROP_MOUSE_NONE && s.CursorVisible();
    }));
  }
  {
    Harness h;
    h.model.SetFrame(Frame{.content = "x", .alt_screen = true});
    h.model.react = [](const Msg& m) -> Cmd {
      if (std::any_cast<KeyMsg>(&m)) throw std::runtime_error("model failed");
      return {};
    };
    h.Start();
    ASSERT_TRUE(h.Frame({"x"}));
    h.term.Type("k");
    h.Wait();
    EXPECT_EQ(h.thrown_, "model failed");
    EXPECT_TRUE(h.SettingsRestored());
    EXPECT_TRUE(h.term.WaitFor([](const TermScreen& s) { return !s.AltScreen(); }));
  }
}

TEST(Program, DrawsFramesExactlyAndRewritesOnlyChangedLines) {
  Harness h(24, 80);
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back("line " + std::to_string(i) + " of a large frame");
  h.model.SetFrame(Frame{.content = joinLines(lines), .cursor = Cursor{5, 3}, .alt_screen = true});
  h.Start();
  ASSERT_TRUE(h.Frame(lines));
  ASSERT_TRUE(h.term.With([](const TermScreen& s) {
    return s.AltScreen() && s.CursorVisible() && s.CursorRow() == 3 && s.CursorCol() == 5;
  }));

  // One key echoed into one line: that line alone is written.
  size_t before = h.term.OutputSize();
  lines[3] = "line 3 of a large frame!";
  h.program->Send(Frame{.content = joinLines(lines), .cursor = Cursor{24, 3}, .alt_screen = true});
  ASSERT_TRUE(h.Frame(lines));
  ASSERT_TRUE(h.term.WaitFor([](const TermScreen& s) { return s.CursorCol() == 24; }));
  std::string written = h.term.Output().substr(before);
  EXPECT_LT(written.size(), 100u) << testing::PrintToString(written);
  EXPECT_EQ(written.find("line 2"), std::string::npos);
  EXPECT_EQ(written.rfind("\x1b[?2026h", 0), 0u) << "frames are synchronized";
  EXPECT_TRUE(written.ends_with("\x1b[?2026l"));

  // Fewer lines: the rows given up are erased. A line wider than the terminal is cut, and no
  // caret leaves the cursor hidden.
  std::vector<std::string> shorter(lines.begin(), lines.begin() + 5);
  shorter[1] = std::string(100, 'w');
  h.program->Send(Frame{.content = joinLines(shorter), .alt_screen = true});
  shorter[1] = std::string(80, 'w');
  ASSERT_TRUE(h.Frame(shorter));
  EXPECT_TRUE(h.term.WaitFor([](const TermScreen& s) { return !s.CursorVisible(); }));
}

TEST(Program, ModesFollowTheFrame) {
  Harness h(10, 40);
  h.model.SetFrame(Frame{.content = "full", .alt_screen = true, .mouse = MouseMode::kCellMotion});
  h.model.react = [](const Msg& m) -> Cmd {
    auto* s = std::any_cast<std::string>(&m);
    if (s && *s == "clear") return Cmd::ClearScreen();
    return {};
  };
  h.Start();
  ASSERT_TRUE(h.term.WaitFor([](const TermScreen& s) {
    return s.AltScreen() && s.MouseMode() == VTERM_PROP_MOUSE_DRAG && s.Row(0) == "full";
  }));
  EXPECT_NE(h.term.Output().find("\x1b[?1006h"), std::string::npos) << "SGR mouse reports";
  EXPECT_NE(h.term.Output().find("\x1b[?2004h"), std::string::npos) << "bracketed paste";

  size_t mark = h.term.OutputSize();
  h.program->Send(Frame{.content = "inline", .bracketed_paste = false});
  ASSERT_TRUE(h.term.WaitFor([](const TermScreen& s) {
    return !s.AltScreen() && s.MouseMode() == VTERM_PROP_MOUSE_NONE && s.Row(0) == "inline";
  }));
  EXPECT_TRUE(h.term.WaitForOutput("\x1b[?2004l", mark));

  // A clear-screen erases and redraws whole.
  mark = h.term.OutputSize();
  h.program->Send(std::string("clear"));
  ASSERT_TRUE(h.term.WaitForOutput("\x1b[2J", mark));
  EXPECT_TRUE(h.Frame({"inline"}));
}

TEST(Program, InlinePrintGoesAboveTheFrame) {
  Harness h(8, 40);
  h.model.SetFrame(Frame{.content = "status\n> prompt", .cursor = Cursor{8, 1}});
  h.model.react = [](const Msg& m) -> Cmd {
    auto* s = std::any_cast<std::string>(&m);
    if (!s) return {};
    if (*s == "print two") return Cmd::Print("printed 1\nprinted 2");
    if (*s == "print many") {
      std::string text;
      for (int i = 0; i < 10; ++i)
        text += (i ? "\n" : "") + std::string("bulk ") + std::to_string(i);
      return Cmd::Print(text);
    }
    return {};
  };
  h.Start();
  ASSERT_TRUE(h.Frame({"status", "> prompt"}));
  h.program->Send(std::string("print two"));
  ASSERT_TRUE(h.Frame({"printed 1", "printed 2", "status", "> prompt"}));
  EXPECT_TRUE(h.term.With([](const TermScreen& s) {
    return s.CursorVisible() && s.CursorRow() == 3 && s.CursorCol() == 8;
  }));

  // More than the screen holds: the first lines scroll into the scrollback, the frame stays at
  // the bottom, in order.
  h.program->Send(std::string("print many"));
  ASSERT_TRUE(
      h.Frame({"bulk 4", "bulk 5", "bulk 6", "bulk 7", "bulk 8", "bulk 9", "status", "> prompt"}));
  EXPECT_EQ(
      h.term.With([](const TermScreen& s) { return s.Scrollback(); }),
      (std::vector<std::string>{"printed 1", "printed 2", "bulk 0", "bulk 1", "bulk 2", "bulk 3"}));

  // The frame grows and shrinks in place.
  h.program->Send(Frame{.content = "a\nb\nc"});
  ASSERT_TRUE(h.Frame({"bulk 5", "bulk 6", "bulk 7", "bulk 8", "bulk 9", "a", "b", "c"}));
  h.program->Send(Frame{.content = "only"});
  ASSERT_TRUE(h.Frame({"bulk 5", "bulk 6", "bulk 7", "bulk 8", "bulk 9", "only"}));
}

TEST(Program, LinesPrintedOnTheAlternateScreenAppearWhenItIsLeft) {
  Harness h(8, 40);
  h.model.SetFrame(Frame{.content = "full screen", .alt_screen = true});
  h.model.react = [](const Msg& m) -> Cmd {
    auto* s = std::any_cast<std::string>(&m);
    return s && *s == "print" ? Cmd::Print("kept line") : Cmd();
  };
  h.Start();
  ASSERT_TRUE(h.Frame({"full screen"}));
  h.program->Send(std::string("print"));
  ASSERT_TRUE(h.model.WaitFor("print"));
  h.program->Send(Frame{.content = "inline now"});
  EXPECT_TRUE(h.Frame({"kept line", "inline now"}));
}

TEST(Program, ResizeDeliversTheNewSizeAndRedraws) {
  Harness h(10, 40);
  h.model.SetFrame(Frame{.content = std::string(40, 'x') + "\nsecond", .alt_screen = true});
  h.Start();
  ASSERT_TRUE(h.Frame({std::string(40, 'x'), "second"}));
  h.term.Resize(6, 20);
  h.program->NotifyResize();
  ASSERT_TRUE(h.model.WaitFor("size:20x6"));
  EXPECT_TRUE(h.Frame({std::string(20, 'x'), "second"}));
}

TEST(Program, CommandsBatchesAndSequences) {
  Harness h;
  h.model.SetFrame(Frame{.content = "cmds"});
  // A batch runs its parts concurrently: each waits (bounded) for the other to have started.
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  auto meet = [meeting](std::string name) {
    return Cmd::Func([meeting, name](const base::Context&) -> Msg {
      std::unique_lock lock(meeting->mu);
      ++meeting->arrived;
      meeting->cv.notify_all();
      bool both = meeting->cv.wait_for(lock, 5s, [&] { return meeting->arrived == 2; });
      return both ? name : name + " alone";
    });
  };
  // A sequence runs its parts one after another: the second function starts only after the
  // first one's message was handled, and simple commands keep their place. (Nothing follows the
  // last function: its message may be the one that quits, which drops the rest of a sequence.)
  Recorder* model = &h.model;
  auto seq = Cmd::Sequence({
      Cmd::Func([](const base::Context&) -> Msg { return std::string("seq 1"); }),
      Cmd::Raw("\x1b]0;title\x07"),
      Cmd::SetClipboard("hi"),
      Cmd::Func([model](const base::Context&) -> Msg {
        return std::string(model->Has("seq 1") ? "seq 2" : "seq 2 too early");
      }),
  });
  h.model.init = Cmd::Batch({meet("left"), meet("right"), seq,
                             Tick(5ms, [](base::Time) -> Msg { return std::string("tick"); })});
  h.model.react = [model](const Msg&) -> Cmd {
    bool all =
        model->Has("left") && model->Has("right") && model->Has("seq 2") && model->Has("tick");
    return all ? Cmd::Quit() : Cmd();
  };
  h.Start();
  EXPECT_FALSE(h.Wait());
  for (const char* want : {"left", "right", "seq 2", "tick"})
    EXPECT_TRUE(h.model.Has(want)) << want;
  auto out = h.term.Output();
  auto title = out.find("\x1b]0;title\x07");
  auto clip = out.find("\x1b]52;c;aGk=\x07");
  EXPECT_NE(title, std::string::npos);
  EXPECT_NE(clip, std::string::npos);
  EXPECT_LT(title, clip);
}

TEST(Program, BlockedCommandDoesNotHoldTheEnd) {
  // One command ignores the context until the test lets it go; another waits on the context.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool finished = false;
  };
  auto gate = std::make_shared<Gate>();
  auto ctx_waiter_done = std::make_shared<std::atomic<bool>>(false);
  Harness h;
  h.model.SetFrame(Frame{.content = "busy"});
  h.model.init = Cmd::Batch({
      Cmd::Func([gate](const base::Context&) -> Msg {
        std::unique_lock lock(gate->mu);
        gate->cv.wait(lock, [&] { return gate->open; });
        gate->finished = true;
        gate->cv.notify_all();
        return std::string("late");
      }),
      Cmd::Func([ctx_waiter_done](const base::Context& ctx) -> Msg {
        ctx.Wait();
        ctx_waiter_done->store(true);
        return {};
      }),
  });
  h.Start();
  ASSERT_TRUE(h.Frame({"busy"}));
  h.program->Kill();
  EXPECT_TRUE(h.Wait(5s));
  EXPECT_TRUE(h.SettingsRestored());
  EXPECT_TRUE(ctx_waiter_done->load());
  EXPECT_FALSE(h.program->Send(std::string("after")));
  // The blocked worker ends after Run; its message is dropped.
  std::unique_lock lock(gate->mu);
  gate->open = true;
  gate->cv.notify_all();
  ASSERT_TRUE(gate->cv.wait_for(lock, 5s, [&] { return gate->finished; }));
  EXPECT_FALSE(h.model.Has("late"));
}

TEST(Program, SuspendHandsTheTerminalBackAndResumes) {
  // The stop is replaced by one that notes the terminal's settings when it comes (the real one
  // is seen end to end, with a shell around the chat).
  {
    Harness h;
    std::mutex mu;  // the stop runs on the update thread
    termios at_stop{};
    int stops = 0;
    ProgramOptions opts;
    opts.stop_process = [&] {
      std::lock_guard lock(mu);
      ::tcgetattr(h.term.SlaveFd(), &at_stop);
      ++stops;
    };
    h.model.SetFrame(Frame{.content = "app", .alt_screen = true});
    h.model.react = [](const Msg& m) {
      auto* k = std::any_cast<KeyMsg>(&m);
      return k && k->key == "ctrl+z" ? Cmd::Suspend() : Cmd();
    };
    h.Start(opts);
    ASSERT_TRUE(h.Frame({"app"}));
    // By its key (the model's command), then asked from another thread (a stop signal taken by
    // the owner).
    for (bool by_key : {true, false}) {
      SCOPED_TRACE(by_key ? "Cmd::Suspend" : "Program::Suspend");
      const int before = [&] {
        std::lock_guard lock(mu);
        return stops;
      }();
      size_t mark = h.term.OutputSize();
      if (by_key) {
        h.term.Type("\x1a");
      } else {
        h.program->Suspend();
      }
      ASSERT_TRUE(h.term.WaitForOutput("\x1b[?1049h", mark));
      ASSERT_TRUE(h.term.WaitForOutput("\x1b[>1u", h.term.Output().find("\x1b[?1049h", mark)));
      // Extended keys undone with the screen left, asked for again on the way back.
      EXPECT_TRUE(inOrder(h.term.Output(), mark,
                          {"\x1b[<u\x1b[?1049l", "\x1b[<u\x1b[>4;0m", "\x1b[>4;1m\x1b[>1u",
                           "\x1b[?1049h", "\x1b[>1u"}));
      EXPECT_TRUE(
          h.term.WaitFor([](const TermScreen& s) { return s.AltScreen() && s.Row(0) == "app"; }));
      {
        std::lock_guard lock(mu);
        EXPECT_EQ(stops, before + 1);
        EXPECT_TRUE(sameSettings(at_stop, h.before))
            << "the terminal was handed back before the stop";
      }
      termios now{};
      ::tcgetattr(h.term.SlaveFd(), &now);
      EXPECT_EQ(now.c_lflag & (ECHO | ICANON), 0u) << "raw again after the stop";
    }
    h.program->Kill();
    h.Wait();
  }
}

// ---- Outside programs
// ----------------------------------------------------------------------------

// A chat-like program in a session of its own on the pty it gets as its standard input and
// output (its controlling terminal, so that the foreground can be handed over). Its frame shows
// the keys it got, what the last outside program reported, its size and whether SIGINT has its
// default action again. Keys: "x" the checking script, "e" an exit status, "t" a signal, "m" a
// missing program, "q" the end; any other key is recorded. A lone ESC waits long for its rest, so
// one typed right after a key that starts a program is still held when the reader parks. Before
// it runs it holds a descriptor without close-on-exec and a registered credential variable,
// neither of which may reach an outside program.
KESTOVAN_TEST_CHILD(exec_session) {
  if (::setsid() < 0 || ::ioctl(0, TIOCSCTTY, 0) != 0) return 2;
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  if (leaked < 3) return 3;
  childenv::RegisterCredentialEnvKeys({"KESTOVAN_EXEC_TEST_KEY"});
  base::env::Set("KESTOVAN_EXEC_TEST_KEY", "secret");
  // The script reports how it finds the terminal, the descriptor and the variable, tries to end
  // its parent with the keyboard's signals, then reads a line typed for it.
  const std::string check = fmt::format(
      "case \"$(stty -a)\" in *-icanon*) c=raw;; *) c=cooked;; esac\n"
      "read -r pid comm st ppid pgrp sid tty tpgid rest < /proc/$$/stat\n"
      "if [ \"$pgrp\" = \"$pid\" ] && [ \"$tpgid\" = \"$pgrp\" ]; then f=fg; else f=bg; fi\n"
      "if [ -e /proc/$$/fd/{} ]; then d=fd-open; else d=fd-closed; fi\n"
      "kill -INT $PPID; kill -QUIT $PPID\n"
      "echo \"child:$c:$f:$d:${{KESTOVAN_EXEC_TEST_KEY-unset}}\"\n"
      "read -r line\n"
      "echo \"got:$line\"\n",
      leaked);
  struct chat : Model {
    std::string check;
    std::vector<std::string> keys;
    std::string done = "-";
    std::string sigint = "-";
    WindowSizeMsg size;

    Cmd Init() override { return {}; }
    Cmd Update(const Msg& m) override {
      if (auto* s = std::any_cast<WindowSizeMsg>(&m)) size = *s;
      if (auto* e = std::any_cast<base::Error>(&m)) {
        done = *e ? e->Message() : "ok";
        struct sigaction now {};
        ::sigaction(SIGINT, nullptr, &now);
        sigint = now.sa_handler == SIG_DFL ? "dfl" : "changed";
      }
      auto* k = std::any_cast<KeyMsg>(&m);
      if (!k) return {};
      auto run = [](std::string program, std::vector<std::string> args) {
        return Cmd::Exec(ExecSpec{std::move(program), std::move(args)},
                         [](base::Error err) { return Msg(std::move(err)); });
      };
      if (k->key == "x") return run("sh", {"-c", check});
      if (k->key == "e") return run("sh", {"-c", "exit 3"});
      if (k->key == "t") return run("sh", {"-c", "kill -TERM $$"});
      if (k->key == "m") return run("kestovan-missing", {});
      if (k->key == "q") return Cmd::Quit();
      keys.push_back(k->key);
      return {};
    }
    Frame View() const override {
      return Frame{
          .content = fmt::format("app\nkeys:{}\ndone:{}\nsize:{}x{}\nsigint:{}",
                                 fmt::join(keys, ","), done, size.width, size.height, sigint),
          .alt_screen = true,
          .mouse = MouseMode::kCellMotion};
    }
  } model;
  model.check = check;
  Program program(
      model, ProgramOptions{.input_fd = 0, .output_fd = 1, .esc_timeout = std::chrono::minutes(5)});
  return program.Run() ? 1 : 0;
}

// An outside program gets the terminal as the shell would give it: the frame's modes left,
// cooked settings, its own process group in the foreground, the keyboard's signals not ending
// the chat, and every byte typed while it runs. Afterwards the chat has raw mode, its keys and
// its whole frame back, learns a size changed meanwhile, and hears how the program ended.
TEST(Program, OutsideProgramsGetTheTerminalAndGiveItBack) {
  PtyScreen term(12, 70);
  ASSERT_FALSE(term.Err()) << term.Err().Message();
  pid_t pid =
      testsupport::SpawnChild("exec_session", {}, {.in = term.SlaveFd(), .out = term.SlaveFd()});
  ASSERT_GT(pid, 0);
  // A child still running when the test gives up is killed and reaped; only ever this pid.
  struct reap {
    pid_t pid;
    bool reaped = false;
    ~reap() {
      if (reaped || pid <= 0) return;
      if (!testsupport::WaitForExit(pid, 0)) ::kill(pid, SIGKILL);
      testsupport::WaitChild(pid);
    }
  } reaper{pid};
  auto shows = [&](const std::vector<std::string>& rows) {
    return term.WaitFor([&](const TermScreen& s) { return s.AltScreen() && rowsAre(s, rows); });
  };
  auto isRaw = [&] {
    termios now{};
    ::tcgetattr(term.SlaveFd(), &now);
    return (now.c_lflag & (ICANON | ECHO | ISIG)) == 0;
  };
  ASSERT_TRUE(shows({"app", "keys:", "done:-", "size:70x12", "sigint:-"}));

  size_t mark = term.OutputSize();
  term.Type("x");
  ASSERT_TRUE(term.WaitForOutput("child:", mark));
  const std::string handed = term.Output().substr(mark);
  EXPECT_TRUE(handed.find("child:cooked:fg:fd-closed:unset") != std::string::npos) << handed;
  const std::string before_child = handed.substr(0, handed.find("child:"));
  for (const char* off : {"\x1b[?1049l", "\x1b[?1002l", "\x1b[?2004l", "\x1b[>4;0m"}) {
    EXPECT_NE(before_child.find(off), std::string::npos) << testing::PrintToString(off);
  }
  EXPECT_FALSE(term.With([](const TermScreen& s) { return s.AltScreen(); }));
  term.Resize(14, 72);
  term.Type("hello\r");
  ASSERT_TRUE(term.WaitForOutput("got:hello", mark));
  ASSERT_TRUE(shows({"app", "keys:", "done:ok", "size:72x14", "sigint:dfl"}));
  EXPECT_TRUE(isRaw());
  // Every mode is asked for again after the program's last output.
  const std::string after = term.Output().substr(term.Output().find("got:hello", mark));
  for (const char* on : {"\x1b[?1049h", "\x1b[?1002h", "\x1b[?2004h", "\x1b[>4;1m", "\x1b[>1u"}) {
    EXPECT_NE(after.find(on), std::string::npos) << testing::PrintToString(on);
  }
  term.Type("k");
  ASSERT_TRUE(shows({"app", "keys:k", "done:ok", "size:72x14", "sigint:dfl"}));

  // The ESC typed with "e" is held by the decoder when the program starts: dropped then, it
  // neither merges with the "t" typed next (which would not start a program) nor turns up later.
  // A missing program is reported with the screen never left.
  const struct {
    const char* typed;
    const char* done;
    bool screen_left;
  } ends[] = {
      {"e\x1b", "done:sh: exit status 3", true},
      {"t", "done:sh: signal: terminated", true},
      {"m", "done:exec: \"kestovan-missing\": executable file not found in $PATH", false},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(testing::PrintToString(end.typed));
    mark = term.OutputSize();
    term.Type(end.typed);
    ASSERT_TRUE(shows({"app", "keys:k", end.done, "size:72x14", "sigint:dfl"}));
    if (end.screen_left) {
      EXPECT_TRUE(inOrder(term.Output(), mark, {"\x1b[?1049l", "\x1b[?1049h"}));
    } else {
      EXPECT_EQ(term.Output().find("\x1b[?1049l", mark), std::string::npos);
    }
    EXPECT_TRUE(isRaw());
  }
  term.Type("z");
  ASSERT_TRUE(shows({"app", "keys:k,z", ends[2].done, "size:72x14", "sigint:dfl"}));
  term.Type("q");
  ASSERT_TRUE(testsupport::WaitForExit(pid, 5000));
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
  reaper.reaped = true;
}

// How often piece occurs in out from byte `from` on.
size_t countOf(const std::string& out, const std::string& piece, size_t from = 0) {
  size_t n = 0;
  for (size_t at = out.find(piece, from); at != std::string::npos;
       at = out.find(piece, at + piece.size())) {
    ++n;
  }
  return n;
}

// The caret's shape and colour are written once, not again for frames that keep them, changed
// with them, given back to the terminal's own at a suspend (and sent again after it) and at the
// end. Only what was changed is given back.
TEST(Program, CursorStyleIsSentWhenItChangesAndGivenBackOnEveryWayOut) {
  const std::string bar = "\x1b[5 q", block = "\x1b[1 q", own_shape = "\x1b[0 q";
  const std::string teal = "\x1b]12;#11aa99\x07", own_color = "\x1b]112\x07";
  const CursorStyle styled{CursorShape::kBar, Color{"#11aa99", 37}};
  Harness h(6, 30);
  ProgramOptions opts;
  opts.stop_process = [] {};
  h.model.react = [](const Msg& m) {
    auto* s = std::any_cast<std::string>(&m);
    if (s && *s == "suspend") return Cmd::Suspend();
    return s && *s == "quit" ? Cmd::Quit() : Cmd();
  };
  h.model.SetFrame(Frame{.content = "a", .cursor = Cursor{1, 0}, .cursor_style = styled});
  h.Start(opts);
  ASSERT_TRUE(h.Frame({"a"}));
  ASSERT_TRUE(h.program->Send(
      Frame{.content = "b", .cursor = Cursor{0, 0}, .cursor_style = styled, .alt_screen = true}));
  ASSERT_TRUE(h.Frame({"b"}));
  {
    const std::string out = h.term.Output();
    EXPECT_EQ(countOf(out, bar), 1u);
    EXPECT_EQ(countOf(out, teal), 1u);
    EXPECT_EQ(out.find(own_shape), std::string::npos);
    EXPECT_EQ(out.find(own_color), std::string::npos);
  }

  size_t mark = h.term.OutputSize();
  ASSERT_TRUE(h.program->Send(std::string("suspend")));
  ASSERT_TRUE(h.term.WaitForOutput(teal, mark));
  EXPECT_TRUE(inOrder(h.term.Output(), mark, {own_shape, own_color, "\x1b[?1049h", bar, teal}));

  // A frame without a caret keeps its style; a new shape and no colour send just those.
  mark = h.term.OutputSize();
  ASSERT_TRUE(h.program->Send(Frame{.content = "c", .cursor_style = styled, .alt_screen = true}));
  ASSERT_TRUE(h.Frame({"c"}));
  ASSERT_TRUE(h.program->Send(Frame{
      .content = "d", .cursor_style = CursorStyle{CursorShape::kBlock, {}}, .alt_screen = true}));
  ASSERT_TRUE(h.Frame({"d"}));
  {
    const std::string out = h.term.Output();
    EXPECT_TRUE(inOrder(out, mark, {block, own_color}));
    EXPECT_EQ(countOf(out, bar, mark) + countOf(out, teal, mark), 0u);
  }

  mark = h.term.OutputSize();
  ASSERT_TRUE(h.program->Send(std::string("quit")));
  EXPECT_FALSE(h.Wait());
  ASSERT_TRUE(h.term.WaitForOutput(own_shape, mark));
  EXPECT_EQ(countOf(h.term.Output(), own_color, mark), 0u);
}

// After a stop it did not see the program sends the style again (the shell may have reset it);
// a program whose frames never style the caret never touches it.
TEST(Renderer, CursorStyleIsSentAgainAfterInvalidateAndNeverWhenUnset) {
  Renderer r(TermSize{20, 3});
  const Frame styled{.content = "x", .cursor_style = {CursorShape::kUnderline, Color{"#abcdef"}}};
  EXPECT_TRUE(inOrder(r.Render(styled), 0, {"\x1b[3 q", "\x1b]12;#abcdef\x07"}));
  EXPECT_EQ(r.Render(styled), "");
  r.Invalidate();
  EXPECT_TRUE(inOrder(r.Render(styled), 0, {"\x1b[3 q", "\x1b]12;#abcdef\x07"}));
  EXPECT_TRUE(inOrder(r.Leave(), 0, {"\x1b[0 q", "\x1b]112\x07"}));

  // A colour that is not "#rrggbb" is not sent: nothing but the hex reaches the sequence.
  Renderer odd(TermSize{20, 3});
  const std::string out =
      odd.Render(Frame{.content = "x", .cursor_style = {CursorShape::kDefault, Color{"red\x07x"}}});
  EXPECT_EQ(out.find("\x1b]12"), std::string::npos);
  EXPECT_FALSE(odd.CursorStyled());

  Renderer plain(TermSize{20, 3});
  std::string all = plain.Render(Frame{.content = "x", .cursor = Cursor{0, 0}});
  plain.Invalidate();
  all += plain.Render(Frame{.content = "y"});
  all += plain.Leave();
  EXPECT_EQ(all.find(" q"), std::string::npos);
  EXPECT_EQ(all.find("\x1b]1"), std::string::npos);
}

TEST(Program, EmergencyRestoreLeavesEveryMode) {
  Harness h;
  h.model.SetFrame(Frame{.content = "x", .alt_screen = true, .mouse = MouseMode::kCellMotion});
  h.Start();
  ASSERT_TRUE(h.term.WaitFor([](const TermScreen& s) {
    return s.AltScreen() && s.MouseMode() == VTERM_PROP_MOUSE_DRAG && !s.CursorVisible();
  }));
  // The first frame can be drawn before the first size message is handled, whose whole redraw
  // would enter the modes again after the restore: wait until a later frame is on the screen, so
  // nothing is left to draw.
  ASSERT_TRUE(
      h.program->Send(Frame{.content = "y", .alt_screen = true, .mouse = MouseMode::kCellMotion}));
  ASSERT_TRUE(h.Frame({"y"}));
  EmergencyRestoreTerminal();
  EXPECT_TRUE(h.SettingsRestored());
  EXPECT_TRUE(h.term.WaitFor([](const TermScreen& s) {
    return !s.AltScreen() && s.MouseMode() == VTERM_PROP_MOUSE_NONE && s.CursorVisible();
  }));
  h.program->Kill();
  h.Wait();
}

// The restore gives the caret its own shape and colour back once a frame styled it, and leaves
// a caret the program never styled alone.
TEST(Program, EmergencyRestoreGivesTheCaretBackOnlyWhenStyled) {
  for (bool styled : {true, false}) {
    SCOPED_TRACE(styled ? "styled" : "unstyled");
    Harness h;
    Frame f{.content = "x", .alt_screen = true};
    if (styled) f.cursor_style = CursorStyle{CursorShape::kBlock, Color{"#102030"}};
    h.model.SetFrame(f);
    h.Start();
    ASSERT_TRUE(h.Frame({"x"}));
    f.content = "y";  // as above: a later frame, so that nothing is left to draw
    ASSERT_TRUE(h.program->Send(f));
    ASSERT_TRUE(h.Frame({"y"}));
    const size_t mark = h.term.OutputSize();
    EmergencyRestoreTerminal();
    ASSERT_TRUE(h.term.WaitFor([](const TermScreen& s) { return !s.AltScreen(); }));
    if (styled) {
      EXPECT_TRUE(h.term.WaitForOutput(std::string(kCursorStyleReset), mark));
    } else {
      EXPECT_EQ(h.term.Output().find(" q", mark), std::string::npos);
    }
    h.program->Kill();
    h.Wait();
  }
}

// The renderer alone, fed straight into a screen: inline geometry as the frame grows past the
// bottom of the screen, and full-width lines (where an erase would eat the last column).
TEST(Renderer, InlineFrameGrowsPastTheBottomAndKeepsFullRows) {
  TermScreen screen(4, 10);
  Renderer r(TermSize{10, 4});
  screen.Feed("$ shell\r\n");
  screen.Feed(r.Render(Frame{.content = "one"}));
  EXPECT_TRUE(rowsAre(screen, {"$ shell", "one"}));
  screen.Feed(r.Render(Frame{.content = "one\ntwo\nthree\nfour\nfive"}));
  EXPECT_TRUE(rowsAre(screen, {"two", "three", "four", "five"})) << screen.Row(0);
  screen.Feed(r.Render(Frame{.content = "0123456789\ntwo\nthree\n0123456789"}));
  EXPECT_TRUE(rowsAre(screen, {"0123456789", "two", "three", "0123456789"}));
  screen.Feed(r.Render(Frame{.content = "0123456789\ntwo!\nthree\n0123456789"}));
  EXPECT_TRUE(rowsAre(screen, {"0123456789", "two!", "three", "0123456789"}));
  EXPECT_EQ(r.Render(Frame{.content = "0123456789\ntwo!\nthree\n0123456789"}), "")
      << "an unchanged frame writes nothing";
  screen.Feed(r.Leave());
  EXPECT_EQ(screen.CursorRow(), 3);
}

// A row that ends in an unterminated escape sequence is written without it: on the terminal it
// would swallow the start of the next row.
TEST(Renderer, AnOpenSequenceAtARowEndIsNotWritten) {
  TermScreen screen(3, 10);
  Renderer r(TermSize{10, 3});
  const std::string out = r.Render(Frame{.content = "ab\x1b[3\nxyz", .alt_screen = true});
  EXPECT_EQ(out.find("\x1b[3\r"), std::string::npos);
  screen.Feed(out);
  EXPECT_TRUE(rowsAre(screen, {"ab", "xyz"})) << screen.Row(1);
}

// Rows wider than the terminal are cut; an unchanged wide row is not written again, and a resize
// cuts it afresh at the new width.
TEST(Renderer, WideRowsAreCutAndRecutOnResize) {
  TermScreen screen(3, 12);
  Renderer r(TermSize{8, 3});
  const std::string wide = "\x1b[1mabcdefghijkl\x1b[0m";
  screen.Feed(r.Render(Frame{.content = wide + "\nx", .alt_screen = true}));
  EXPECT_TRUE(rowsAre(screen, {"abcdefgh", "x"})) << screen.Row(0);
  const std::string next = r.Render(Frame{.content = wide + "\ny", .alt_screen = true});
  EXPECT_EQ(next.find("abc"), std::string::npos) << "the unchanged wide row is written again";
  screen.Feed(next);
  EXPECT_TRUE(rowsAre(screen, {"abcdefgh", "y"}));
  screen.Resize(3, 12);
  r.Resize(TermSize{12, 3});
  screen.Feed(r.Render(Frame{.content = wide + "\ny", .alt_screen = true}));
  EXPECT_TRUE(rowsAre(screen, {"abcdefghijkl", "y"})) << screen.Row(0);
}

}  // namespace
}  // namespace kestovan::tui
