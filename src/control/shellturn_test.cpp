// The user's "!" command against real processes: the visible "bash" call with streamed output,
// failures, cancellation of a command with children, the time limit and output beyond the
// in-memory limit.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "i18n/i18n.h"
#include "proc/test_helpers.h"
#include "tool/builtin/output_capture.h"

namespace kestovan::control {
namespace {

using event::Kind;

// Each test builds a controller, starts one command, waits for its turn to end, then closes the
// controller and reads the events gathered in the sink.
class ShellTurnTest : public ::testing::Test, public ControllerDriver {
 protected:
  std::shared_ptr<Controller> BuildShell(base::Duration limit = base::Duration::zero()) {
    Parts p = Base();
    p.ShellTimeout = limit;
    return Build(std::move(p));
  }
  // Joins the chunks in the order they were emitted. Where one chunk ends and the next begins
  // depends on how the output was read, so tests compare the joined text and not the number of
  // events.
  std::string Progress() const {
    std::string out;
    for (const auto& e : sink->Of(Kind::ToolProgress)) out += e.Tool.Output;
    return out;
  }
  // The count check is an EXPECT because ASSERT cannot be used in a function that returns a value.
  // The empty Tool then stands in for a missing result, so nothing indexes an empty vector.
  event::Tool Result() const {
    auto results = sink->Of(Kind::ToolResult);
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? event::Tool{} : results[0].Tool;
  }
};

TEST_F(ShellTurnTest, StreamsOutputAndReportsTheResult) {
  // At 29 characters the command is below the 32-rune cut, so the call ID carries it whole. The
  // stderr write sits between two stdout writes, so the expected order holds only if both streams
  // share one writer.
  const std::string command = "echo one; echo \"two\" >&2; pwd";
  auto c = BuildShell();
  c->SubmitDisplay("!cmd", "  !" + command + "  ");
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();

  auto dispatch = sink->Of(Kind::ToolDispatch);
  ASSERT_EQ(dispatch.size(), 1u);
  EXPECT_EQ(dispatch[0].Tool.ID, "shell-" + command.substr(0, 32));
  EXPECT_EQ(dispatch[0].Tool.Name, "bash");
  EXPECT_EQ(dispatch[0].Tool.Args, R"({"command":"echo one; echo \"two\" \u003e\u00262; pwd"})");
  const std::string want = "one\ntwo\n" + std::filesystem::canonical(Workspace()).string() + "\n";
  EXPECT_EQ(Progress(), want);
  for (const auto& e : sink->Of(Kind::ToolProgress)) EXPECT_EQ(e.Tool.ID, dispatch[0].Tool.ID);
  event::Tool result = Result();
  EXPECT_EQ(result.ID, dispatch[0].Tool.ID);
  EXPECT_EQ(result.Name, "bash");
  EXPECT_EQ(result.Output, want);
  EXPECT_EQ(result.Err, "");
  EXPECT_GE(result.DurationMs, 0);
  EXPECT_FALSE(sink->Of(Kind::TurnDone)[0].Err);
  EXPECT_TRUE(Requests().empty());  // the model is not asked
}

TEST_F(ShellTurnTest, NonzeroExitIsAFailedCommandNotAFailedTurn) {
  auto c = BuildShell();
  // Exit status 3 ends up in the tool result's Err, while runShellTurn itself returns an empty
  // error, which is why TurnDone carries none.
  c->RunShell("echo partial; exit 3");
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();
  event::Tool result = Result();
  EXPECT_EQ(result.Output, "partial\n");
  EXPECT_EQ(result.Err, "shell command failed: exit status 3");
  EXPECT_FALSE(sink->Of(Kind::TurnDone)[0].Err);
}

TEST_F(ShellTurnTest, CancelEndsTheCommandAndItsChildren) {
  auto c = BuildShell();
  // "$!" is the background sleep's pid and "$$" the shell's own; "wait" keeps the shell alive so
  // that both processes are running when the cancel comes.
  c->RunShell("sleep 300 & echo \"child $!\"; echo \"shell $$\"; wait");
  proc::testing::Reaper reaper;
  std::map<std::string, int> pids;
  // Cancelling before both tagged lines have streamed would leave no pids to check afterwards.
  ASSERT_TRUE(proc::testing::WaitUntil([&] {
    pids = proc::testing::TaggedPids(Progress());
    return pids.count("child") == 1 && pids.count("shell") == 1;
  }));
  ASSERT_TRUE(reaper.Add(pids["child"]));
  ASSERT_TRUE(reaper.Add(pids["shell"]));
  c->Cancel();
  ASSERT_TRUE(WaitTurnDone(1));
  EXPECT_TRUE(proc::testing::WaitUntil([&] { return reaper.AllGone(); }));
  c->Close();
  // runShellTurn tests the turn's context before run.err, so a killed process is reported as
  // cancelled and not as a failed command.
  EXPECT_EQ(Result().Err, std::string(i18n::English().TurnCancelled));
  EXPECT_TRUE(sink->Of(Kind::TurnDone)[0].Cancelled);
}

TEST_F(ShellTurnTest, TimeLimitEndsTheCommand) {
  EXPECT_EQ(base::FormatDuration(kShellTurnTimeout), "2m0s");  // the default limit's wording
  // The limit applies to the derived run_ctx, not to the turn's own context. The 300 ms deadline
  // therefore stops the 300 s sleep while TurnDone stays not cancelled.
  auto c = BuildShell(std::chrono::milliseconds(300));
  c->RunShell("echo started; sleep 300");
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();
  event::Tool result = Result();
  EXPECT_EQ(result.Output, "started\n");
  EXPECT_EQ(result.Err, "shell command timed out (> 300ms)");
  EXPECT_FALSE(sink->Of(Kind::TurnDone)[0].Cancelled);
}

// 10 MiB of output: all of it streams as progress; the result keeps head and tail and names the
// file that holds the whole output.
TEST_F(ShellTurnTest, LargeOutputSpillsToAFile) {
  constexpr size_t kTotal = size_t{10} << 20;
  auto c = BuildShell();
  // tr turns the zero bytes into the letter "a", so the output is plain text of exactly kTotal =
  // 10485760 bytes.
  c->RunShell(fmt::format("head -c {} /dev/zero | tr '\\0' a", kTotal));
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();
  EXPECT_EQ(Progress().size(), kTotal);
  event::Tool result = Result();
  EXPECT_EQ(result.Err, "");
  const std::string marker = "the whole output is in ";
  size_t at = result.Output.find(marker);
  ASSERT_NE(at, std::string::npos) << result.Output.substr(0, 200);
  EXPECT_NE(result.Output.find(fmt::format("[output truncated: {} bytes in all", kTotal)),
            std::string::npos);
  // The 512 bytes leave room for the truncation notice on top of the kept output.
  EXPECT_LT(result.Output.size(), tool::builtin::kForegroundOutputLimit + 512);
  std::string path = result.Output.substr(at + marker.size());
  // The path ends at the first "]" after the marker.
  path = path.substr(0, path.find(']'));
  std::error_code ec;
  // With an error code file_size does not throw; for a missing file it returns the largest value,
  // which fails the comparison.
  EXPECT_EQ(std::filesystem::file_size(path, ec), kTotal) << path;
  std::filesystem::remove(path, ec);
}

}  // namespace
}  // namespace kestovan::control
