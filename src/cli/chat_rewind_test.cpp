// The rewind picker over a real controller whose turns write real files in a temporary
// workspace (scripted by the test vendor on 127.0.0.1): the row texts, the keys of both stages,
// what each action leaves in the files, the conversation and the composer, a summary cancelled
// while the model still writes it, and golden frames of both stages.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "checkpoint/checkpoint.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "event/event.h"
#include "tool/builtin/workspace.h"
#include "tui/golden_testing.h"
#include "tui/style.h"
#include "tui/tui.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::countContaining;
using testing::key;
using testing::sizedChat;
using testing::typed;

TEST(RewindRowsTest, OneLineAndTurnLabel) {
  tui::SetColorProfile(tui::ColorProfile::kNone);
  struct Case {
    std::string prompt;
    int limit;
    std::string want;
  } lines[] = {
      {"fix the\nbuild\n", 40, "fix the build"},
      {"  \n\t  ", 40, "(empty)"},
      {"", 40, "(empty)"},
      {"abcdefghijkl", 8, "abcdefg…"},
      {"abcdefgh", 8, "abcdefgh"},
      {"red \x1b[31mtext", 40, "red ␛[31mtext"},
  };
  for (const Case& c : lines) EXPECT_EQ(oneLine(c.prompt, c.limit), c.want) << c.prompt;

  const std::string long40(40, 'x');
  struct Label {
    checkpoint::Meta m;
    int width;
    std::string want;
  } labels[] = {
      {{.Prompt = "one file", .Paths = {"a"}}, 80, "one file  (1 file)"},
      {{.Prompt = "two", .Paths = {"a", "b"}}, 80, "two  (2 files)"},
      {{.Prompt = "none"}, 80, "none"},
      // W − 30, but at least 20 columns.
      {{.Prompt = long40}, 60, std::string(29, 'x') + "…"},
      {{.Prompt = long40}, 30, std::string(19, 'x') + "…"},
  };
  for (const Label& l : labels) EXPECT_EQ(turnLabel(l.m, l.width), l.want) << l.m.Prompt;
}

class RewindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    ws.WorkDir = d.Workspace();
    for (auto& t : ws.Tools({"write_file"})) d.tools->Add(t);
    d.sess->Add({.Role = "system", .Content = "sys"});
    c = d.Build();
  }

  std::string File(std::string_view name) const {
    return (fs::path(d.Workspace()) / name).string();
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // One turn whose model writes name, then answers "ok".
  void WriteTurn(std::string_view prompt, const std::string& name) {
    d.Enqueue(testvendor::ChatToolCalls(
        {{"c" + name, "write_file",
          base::CompactJson(base::Json{{"path", File(name)}, {"content", name}})}}));
    d.Enqueue(testvendor::ChatText("ok"));
    ASSERT_FALSE(c->RunTurn(base::Background(), prompt));
  }
  // Three turns writing a.txt, b.txt and c.txt, and the chat opened on them.
  void ThreeTurns() {
    WriteTurn("write a", "a.txt");
    WriteTurn("write b\nplease", "b.txt");
    WriteTurn("write c", "c.txt");
    m = sizedChat(c, 80, 30);
  }
  void Keys(const std::vector<tui::KeyMsg>& keys) {
    for (const auto& k : keys) m->Update(k);
  }
  size_t Messages() const { return d.agent->Session()->Len(); }
  size_t Warnings() const {
    size_t n = 0;
    for (const auto& e : d.sink->Of(event::Kind::Notice)) n += e.Level == event::Level::Warn;
    return n;
  }

  control::ControllerDriver d;
  std::shared_ptr<control::Controller> c;
  std::unique_ptr<chatTUI> m;
};

TEST_F(RewindTest, NothingToRewind) {
  m = sizedChat(c, 80, 30);
  m->input.SetValue("/rewind");
  m->Update(key("enter"));
  EXPECT_FALSE(m->rewind);
  EXPECT_EQ(countContaining(m->transcript, "nothing to rewind yet"), 1);
}

// A double Esc on an empty composer opens the picker on the newest turn; while a runtime switch
// is pending it stays shut and says why.
TEST_F(RewindTest, DoubleEscOpensUnlessASwitchIsPending) {
  ThreeTurns();
  base::FakeClock clock;
  m->clock = &clock;
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    m->modelSwitchPending = pending;
    m->Update(key("esc"));
    clock.Advance(std::chrono::milliseconds(100));
    m->Update(key("esc"));
    EXPECT_EQ(static_cast<bool>(m->rewind), !pending);
    EXPECT_EQ(countContaining(m->transcript, "wait for the current runtime switch"),
              pending ? 1 : 0);
    if (m->rewind) {
      EXPECT_EQ(m->rewind->sel, 2);
    }
    m->rewind.reset();
  }
  m->modelSwitchPending = false;
}

// The keys of both stages, none of which acts: the newest turn first, the bounds of both lists,
// the letters ignored in the turn list, Esc back to the turns with both highlights kept.
TEST_F(RewindTest, KeysPerStage) {
  ThreeTurns();
  m->openRewind();
  ASSERT_TRUE(m->rewind);
  EXPECT_EQ(m->rewind->sel, 2);
  const std::string turns = tui::StripAnsi(m->renderRewind());
  for (const char* row :
       {"⟲ Rewind — pick a turn", "  1. write a  (1 file)", "  2. write b please  (1 file)",
        "❯ 3. write c  (1 file)", "↑/↓ move · Enter choose · Esc close"}) {
    EXPECT_NE(turns.find(row), std::string::npos) << row << "\n" << turns;
  }

  struct Step {
    tui::KeyMsg k;
    int stage, sel, scope;
  } steps[] = {
      {typed("c"), 0, 2, 0},   {key("down"), 0, 2, 0},  {typed("k"), 0, 1, 0},
      {key("up"), 0, 0, 0},    {key("up"), 0, 0, 0},    {typed("j"), 0, 1, 0},
      {key("enter"), 1, 1, 0}, {key("up"), 1, 1, 0},    {typed("j"), 1, 1, 1},
      {key("down"), 1, 1, 2},  {key("down"), 1, 1, 3},  {key("down"), 1, 1, 4},
      {key("down"), 1, 1, 5},  {key("down"), 1, 1, 5},  {typed("x"), 1, 1, 5},
      {key("esc"), 0, 1, 5},   {key("enter"), 1, 1, 5}, {typed("k"), 1, 1, 4},
      {key("esc"), 0, 1, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.k.key);
    m->Update(s.k);
    ASSERT_TRUE(m->rewind);
    EXPECT_EQ(m->rewind->stage, s.stage);
    EXPECT_EQ(m->rewind->sel, s.sel);
    EXPECT_EQ(m->rewind->scope, s.scope);
  }
  m->Update(key("esc"));
  EXPECT_FALSE(m->rewind);
  EXPECT_EQ(Read(File("c.txt")), "c.txt");
  EXPECT_EQ(c->Checkpoints().size(), 3u);
}

// "d" puts the files back and leaves the composer as typed; "c" then cuts the conversation back
// and puts the turn's prompt into the composer, the files kept.
TEST_F(RewindTest, CodeOnlyThenConversationOnly) {
  ThreeTurns();
  const size_t before = Messages();
  m->input.SetValue("draft");
  m->openRewind();
  Keys({key("up"), key("enter"), typed("d")});
  EXPECT_FALSE(m->rewind);
  EXPECT_EQ(Read(File("a.txt")), "a.txt");
  EXPECT_FALSE(fs::exists(File("b.txt")));
  EXPECT_FALSE(fs::exists(File("c.txt")));
  EXPECT_EQ(Messages(), before);
  EXPECT_EQ(m->input.Value(), "draft");

  fs::create_directories(d.Workspace());
  std::ofstream(File("c.txt")) << "mine";
  m->openRewind();
  Keys({key("up"), key("enter"), typed("c")});
  EXPECT_FALSE(m->rewind);
  EXPECT_LT(Messages(), before);
  EXPECT_EQ(c->Checkpoints().size(), 1u);
  EXPECT_EQ(Read(File("c.txt")), "mine");
  EXPECT_EQ(m->input.Value(), "write b\nplease");
  EXPECT_EQ(Warnings(), 0u);
}

// "f" forks at the turn: a new session file holding the turns before it becomes the session and
// the transcript is drawn again under the branch heading.
TEST_F(RewindTest, ForkReplaysTheBranch) {
  ThreeTurns();
  const std::string before = c->SessionPath();
  m->openRewind();
  Keys({key("up"), key("enter"), typed("f")});
  EXPECT_FALSE(m->rewind);
  EXPECT_NE(c->SessionPath(), before);
  EXPECT_EQ(countContaining(m->transcript, "-- branched from turn 2 --"), 1);
  EXPECT_EQ(Read(File("c.txt")), "c.txt") << "the files stay";
}

// A summary runs beside the loop: while the model writes it Enter does nothing and Esc cancels
// it, the conversation unchanged and one notice shown; a summary that ends changes the
// conversation and shows no cancel notice.
TEST_F(RewindTest, SummaryCancelledAndDone) {
  ThreeTurns();
  const size_t before = Messages();
  testvendor::Gate held;
  d.Enqueue(testvendor::ChatStream().Stall(held).Text("never").Finish("stop").Done());
  m->openRewind();
  m->Update(key("enter"));
  tui::Cmd run = m->handleRewindKey(typed("s"));
  ASSERT_EQ(run.kind(), tui::Cmd::Kind::kFunc);
  EXPECT_FALSE(m->rewind);
  EXPECT_TRUE(m->runtimeSwitchPending());
  EXPECT_EQ(countContaining(m->transcript, "summarizing…"), 1);
  auto done = std::async(std::launch::async, [&] { return run.fn()(base::Background()); });
  ASSERT_TRUE(held.WaitReached());

  m->input.SetValue("next prompt");
  m->Update(key("enter"));
  EXPECT_EQ(m->input.Value(), "next prompt") << "Enter does nothing while it runs";
  m->Update(key("esc"));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  m->Update(done.get());
  EXPECT_FALSE(m->runtimeSwitchPending());
  EXPECT_EQ(countContaining(m->transcript, "summary cancelled"), 1);
  EXPECT_EQ(Messages(), before);
  EXPECT_EQ(Warnings(), 0u) << "the cancel is not also a failure";
  EXPECT_EQ(m->input.Value(), "next prompt");

  d.Enqueue(testvendor::ChatText("the earlier work, in short"));
  m->openRewind();
  Keys({key("up"), key("enter")});
  run = m->handleRewindKey(typed("u"));
  ASSERT_EQ(run.kind(), tui::Cmd::Kind::kFunc);
  m->Update(run.fn()(base::Background()));
  EXPECT_FALSE(m->runtimeSwitchPending());
  EXPECT_EQ(countContaining(m->transcript, "summary cancelled"), 1);
  EXPECT_NE(Messages(), before);
  bool summarised = false;
  for (const auto& msg : c->History().get()) {
    summarised = summarised || msg.Content.find("the earlier work, in short") != std::string::npos;
  }
  EXPECT_TRUE(summarised);
}

TEST_F(RewindTest, GoldenFrames) {
  ThreeTurns();
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  m->width = 60;
  auto frame = [&](const std::string& name) {
    const std::string text = m->renderRewind();
    tui::termtest::TermScreen screen(static_cast<int>(tui::SplitLines(text).size()), 60);
    screen.Feed(tui::termtest::TerminalLines(text));
    EXPECT_TRUE(tui::termtest::MatchesGolden(screen.StyledRows(),
                                             fs::path(KESTOVAN_FIXTURES) / "pickers" / name));
  };
  m->openRewind();
  frame("rewind-turns.golden");
  Keys({key("up"), key("enter"), key("down")});
  frame("rewind-options.golden");
  tui::SetColorProfile(tui::ColorProfile::kNone);
}

}  // namespace
}  // namespace kestovan::cli
