// The clipboard layer: which program each copy and read runs, by the environment (recorder
// scripts on PATH), the limit on a stuck reader, the SSH rule, and real copies and reads of both
// X selections with xclip and xsel under Xvfb.
#include "cli/clipboard.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "cli/chat_tui.h"
#include "proc/bounded_run.h"
#include "testsupport/temp_dir.h"
#include "testsupport/xvfb.h"
#include "tui/tui.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist reads as an empty string, because the iterators of an unopened stream
// are equal at once. A recorder that never ran therefore shows up as a failed comparison, not as
// an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A folder of recorder programs that is the whole PATH: each records its arguments and input
// under its own name, answers with the contents of "<name>.out" and exits with "<name>.rc".
class ClipboardTools : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(bin()); }

  std::string bin() const { return dir_ / "bin"; }
  std::string rec(const std::string& name) const { return dir_ / name; }

  // The answer is pasted between single quotes in the script, so it must not hold one itself. It
  // is printed without a newline, while echo ends the recorded arguments with one, which is why
  // the expected ".args" texts end in "\n". Calling this again with the same name replaces the
  // script. cat is named by its full path because PATH holds only the recorders.
  void recorder(const std::string& name, const std::string& answer = "", int rc = 0) {
    const std::string path = bin() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo \"$@\" > '" << rec(name + ".args") << "'\n"
                        << "[ -t 0 ] || /bin/cat > '" << rec(name + ".in") << "'\n"
                        << "printf %s '" << answer << "'\n"
                        << "exit " << rc << "\n";
    // The temporary stream above is closed at the end of its statement, so the script is complete
    // on disk before it becomes executable.
    fs::permissions(path, fs::perms::owner_all);
  }

  // PATH is set last and wins over one passed in. Keep the returned object in a local for as long
  // as the programs are to be looked up in this folder.
  base::env::ScopedOverride env(std::map<std::string, std::string> vars) {
    vars["PATH"] = bin();
    return base::env::ScopedOverride(std::move(vars));
  }

  testsupport::TempDir dir_;
};

TEST_F(ClipboardTools, CopiesGoToTheFirstToolThatWorks) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::map<std::string, int> tools;  // name → exit status
    std::string used;
    std::string args;
  };
  // In "x11" wl-copy is installed and would work, yet xclip must run because WAYLAND_DISPLAY is
  // not among the variables. The two failing cases check that an exit status of 1 moves on to the
  // next program, and "xclip missing" that an absent one does too.
  const Case cases[] = {
      {"wayland",
       {{"WAYLAND_DISPLAY", "wayland-0"}},
       {{"wl-copy", 0}, {"xclip", 0}},
       "wl-copy",
       ""},
      {"x11",
       {{"DISPLAY", ":0"}},
       {{"wl-copy", 0}, {"xclip", 0}},
       "xclip",
       "-selection clipboard -in"},
      {"xclip fails", {}, {{"xclip", 1}, {"xsel", 0}}, "xsel", "--clipboard --input"},
      {"xclip missing", {}, {{"xsel", 0}}, "xsel", "--clipboard --input"},
      {"wayland tool fails",
       {{"WAYLAND_DISPLAY", "w"}},
       {{"wl-copy", 1}, {"xclip", 0}},
       "xclip",
       "-selection clipboard -in"},
  };
  for (const auto& c : cases) {
    // Without this a program of the previous case would stay on PATH. The recordings lie outside
    // bin, so the input files are removed one by one below.
    fs::remove_all(bin());
    fs::create_directories(bin());
    for (const auto& [tool, rc] : c.tools) {
      fs::remove(rec(tool + ".in"));
      recorder(tool, "", rc);
    }
    auto e = env(c.vars);
    EXPECT_FALSE(writeSystemClipboard(base::Background(), "copied ✓\n")) << c.name;
    EXPECT_EQ(readFile(rec(c.used + ".in")), "copied ✓\n") << c.name;
    // wl-copy gets no arguments, so echo writes a bare newline and the expected text is "" plus
    // "\n".
    EXPECT_EQ(readFile(rec(c.used + ".args")), c.args + "\n") << c.name;
  }

  fs::remove_all(bin());
  fs::create_directories(bin());
  auto e = env({});
  EXPECT_EQ(writeSystemClipboard(base::Background(), "x").Message(),
            "copy to clipboard: no clipboard tool found (need wl-copy, xclip, or xsel)");
  // Now one program starts and fails while the others are absent, and the error names the failure
  // instead of the missing tools.
  recorder("xclip", "", 1);
  EXPECT_EQ(writeSystemClipboard(base::Background(), "x").Message(),
            "copy to clipboard: xclip: exit status 1");
}

TEST_F(ClipboardTools, ReadersOfEachSelection) {
  recorder("wl-paste", "from wayland");
  recorder("xclip", "from xclip");
  recorder("tmux", "from tmux");
  {
    auto e = env({{"WAYLAND_DISPLAY", "wayland-0"}});
    EXPECT_EQ(readPrimarySelection(base::Background()).value_or("<error>"), "from wayland");
    // Each run overwrites the ".args" file, so it shows the last call only and has to be checked
    // before the next read.
    EXPECT_EQ(readFile(rec("wl-paste.args")), "--primary --type text --no-newline\n");
    EXPECT_EQ(readSystemClipboard(base::Background()).value_or("<error>"), "from wayland");
    EXPECT_EQ(readFile(rec("wl-paste.args")), "--type text --no-newline\n");
  }
  auto e = env({});
  EXPECT_EQ(readPrimarySelection(base::Background()).value_or("<error>"), "from xclip");
  EXPECT_EQ(readFile(rec("xclip.args")), "-selection primary -o\n");
  EXPECT_EQ(readSystemClipboard(base::Background()).value_or("<error>"), "from xclip");
  EXPECT_EQ(readFile(rec("xclip.args")), "-selection clipboard -o\n");
  EXPECT_EQ(readTmuxBuffer(base::Background()).value_or("<error>"), "from tmux");
  EXPECT_EQ(readFile(rec("tmux.args")), "save-buffer -\n");

  recorder("xclip", "", 1);
  recorder("xsel", "from xsel");
  EXPECT_EQ(readPrimarySelection(base::Background()).value_or("<error>"), "from xsel");
  EXPECT_EQ(readFile(rec("xsel.args")), "--output --primary\n");

  // xclip is still there and still exits with 1, yet the read reports that no tool was found. A
  // copy in the same state names the failed program.
  fs::remove(bin() + "/xsel");
  auto none = readPrimarySelection(base::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no primary selection tool found (need wl-paste, xclip, or xsel)");
  recorder("tmux", "", 1);
  auto tmux = readTmuxBuffer(base::Background());
  ASSERT_FALSE(tmux);
  EXPECT_EQ(tmux.error().Message(), "read tmux paste buffer: tmux: exit status 1");
}

// A reader that never answers (a stale DISPLAY) is killed at the limit and the read fails, so
// the chat's quit, which joins its commands, is never held by it.
TEST_F(ClipboardTools, StuckReaderEndsAtTheLimit) {
  const std::string path = bin() + "/xclip";
  // exec turns the shell into the sleep, so the started process is itself the one that never
  // answers.
  std::ofstream(path) << "#!/bin/sh\necho started > '" << rec("started") << "'\n"
                      << "exec /bin/sleep 600\n";
  fs::permissions(path, fs::perms::owner_all);
  auto e = env({});
  base::FakeClock clock;
  base::Result<std::string> got;
  // The read blocks until the fake clock reaches the limit, so it needs a thread of its own while
  // this one moves the clock. The result is looked at only after join, which orders the two
  // threads' use of it.
  std::thread reader([&] {
    got = readSystemClipboard(base::Background(), {kClipboardToolTimeout, &clock});
  });
  // The clock may move only once the read waits on it; time advanced earlier would not count
  // towards its limit. The steps are then 2999 ms, where it must still wait, and 1 ms more, which
  // makes 3 s.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(kClipboardToolTimeout - 1ms);
  EXPECT_EQ(clock.Waiters(), 1) << "still waiting just before the limit";
  clock.Advance(1ms);
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read clipboard: xclip did not answer within 3s");
  EXPECT_EQ(kClipboardToolTimeout, 3s);
}

TEST_F(ClipboardTools, SSHSessionsCopyThroughTheTerminal) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool remote;
  };
  // The last case sets two of the variables to empty values, which must count the same as not set.
  const Case cases[] = {
      {{}, false},
      {{{"SSH_CONNECTION", "10.0.0.1 5 10.0.0.2 22"}}, true},
      {{{"SSH_CLIENT", "10.0.0.1 5 22"}}, true},
      {{{"SSH_TTY", "/dev/pts/3"}}, true},
      {{{"SSH_CONNECTION", ""}, {"SSH_TTY", ""}}, false},
  };
  for (const auto& c : cases) {
    auto e = env(c.vars);
    EXPECT_EQ(remoteClipboardSession(), c.remote) << c.vars.size();
  }

  recorder("xclip");
  for (bool ssh : {true, false}) {
    // Removed before each pass, so that the file's presence tells about this pass alone: absent
    // over SSH, written without it.
    fs::remove(rec("xclip.in"));
    auto e = ssh ? env({{"SSH_TTY", "/dev/pts/3"}}) : env({});
    tui::Cmd cmd = chatTUI::copyToClipboardWithStatus("some text", true, 7);
    ASSERT_EQ(cmd.kind(), tui::Cmd::Kind::kFunc);
    // The command is run by hand here, in place of the chat's runtime. The true and 7 passed above
    // must come back unchanged as statusHint and seq.
    tui::Msg msg = cmd.fn()(base::Background());
    const auto* m = std::any_cast<clipboardCopyMsg>(&msg);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text, "some text");
    EXPECT_EQ(m->osc52, ssh);
    EXPECT_FALSE(m->err);
    EXPECT_TRUE(m->statusHint);
    EXPECT_EQ(m->seq, 7);
    EXPECT_EQ(fs::exists(rec("xclip.in")), !ssh) << "the system clipboard is left alone over SSH";
  }
}

// The real tools on a virtual X server: a copy stays served after the writer has exited, and
// each selection reads back what was put on it.
TEST(ClipboardX11, CopiesAndReadsBothSelections) {
  std::string why;
  auto x = testsupport::Xvfb::Start(&why);
  ASSERT_TRUE(x) << why;
  ASSERT_TRUE(base::env::LookPath("xclip") && base::env::LookPath("xsel"))
      << "xclip and xsel are test peers (scripts/packages.txt)";
  testsupport::TempDir dir;
  // A PATH with nothing but a link to xsel, so that xclip cannot be found and the fallback is what
  // gets tested.
  const std::string only = dir / "xsel-only";
  fs::create_directories(only);
  fs::create_symlink(*base::env::LookPath("xsel"), only + "/xsel");
  for (const std::string& path : {std::string("/usr/bin:/bin"), only}) {
    base::env::ScopedOverride e({{"PATH", path}, {"DISPLAY", x->display()}, {"HOME", dir.path()}});
    // The path is part of the text, so the two passes copy different texts and the answer left
    // from the first cannot pass for the second.
    const std::string text = "clipboard ✓ via " + path + "\nsecond line";
    const base::Error err = writeSystemClipboard(base::Background(), text);
    ASSERT_FALSE(err) << path << ": " << err.Message();
    // The tool that served the last copy may still answer for a moment, until the new writer
    // (xsel's background owner) has taken the selection over.
    std::string read;
    // Up to 150 reads with 20 ms between them; the 3000 ms count only the sleeps, not the time the
    // reads take.
    for (int waited = 0; waited < 3000; waited += 20) {
      read = readSystemClipboard(base::Background()).value_or("<error>");
      if (read == text) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read, text) << path;
  }
  {
    base::env::ScopedOverride e(
        {{"PATH", "/usr/bin:/bin"}, {"DISPLAY", x->display()}, {"HOME", dir.path()}});
    proc::BoundedRun seed;
    seed.Program = "xclip";
    seed.Args = {"-selection", "primary", "-in"};
    seed.Input = "the primary selection";
    seed.Timeout = 30s;
    // xclip leaves a child serving the selection, and that child would hold a captured output pipe
    // open after the writer has exited.
    seed.CaptureOutput = false;
    ASSERT_FALSE(proc::RunBounded(base::Background(), seed).Err);
    EXPECT_EQ(readPrimarySelection(base::Background()).value_or("<error>"),
              "the primary selection");
  }
  base::env::ScopedOverride e({{"PATH", only}, {"DISPLAY", x->display()}, {"HOME", dir.path()}});
  EXPECT_EQ(readPrimarySelection(base::Background()).value_or("<error>"), "the primary selection")
      << "xsel reads what xclip put there";
}

}  // namespace
}  // namespace kestovan::cli
