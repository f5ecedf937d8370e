/*
 * Checks how the known servers are recognised, which Spec fields the overrides change, and how the
 * code-graph slots are counted. The first two tests run tables of cases through pure functions.
 * The slot tests share the process-wide counter, so each starts by requiring zero and gives back
 * what it took; a slot left over from one would fail the other when both run in one process.
 */
#include "mcp/known_servers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kestovan::mcp {
namespace {

TEST(KnownServersTest, Overrides) {
  using EnvMap = std::map<std::string, std::string>;
  const EnvMap idle = {{"CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS", "5000"}};
  struct Case {
    std::string label;
    std::string name, type, command, dir;
    std::vector<std::string> args;
    EnvMap env;
    std::string want_dir;
    EnvMap want_env;
    bool low;
  };
  // The HTTP and SSE rows keep an empty Dir yet expect low priority, as folder and time-out apply
  // to stdio alone. The last row holds near misses in both name and argument, which must change
  // nothing.
  const Case cases[] = {
      {"code graph, any case, trailing blank",
       "CodeGraph ",
       "",
       "codegraph",
       "",
       {},
       {{"A", "1"}},
       "/ws",
       {{"A", "1"}, {"CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS", "5000"}},
       true},
      {"declared time-out, even empty, and Dir stay",
       "codegraph",
       "stdio",
       "codegraph",
       "/own",
       {},
       {{"CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS", ""}},
       "/own",
       {{"CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS", ""}},
       true},
      {"code graph over HTTP", "codegraph", " HTTP", "", "", {}, {}, "", {}, true},
      {"code memory by argument",
       "memory",
       "",
       "npx",
       "",
       {"-y", "codebase-memory-mcp@0.4.1"},
       {},
       "/ws",
       {},
       true},
      {"code memory by name over SSE", "codebase-memory", "sse", "", "", {}, {}, "", {}, true},
      {"code memory by command", "m", "", "/opt/codebase-memory-mcp", "/d", {}, {}, "/d", {}, true},
      {"other servers",
       "codegraph2",
       "",
       "npx",
       "",
       {"codebase-memory-mcp-extra"},
       {},
       "",
       {},
       false},
  };
  for (const auto& c : cases) {
    Spec spec;
    spec.Name = c.name;
    spec.Type = c.type;
    spec.Command = c.command;
    spec.Dir = c.dir;
    spec.Args = c.args;
    spec.Env = c.env;
    // The blanks around the root check that it is trimmed: the rows without their own Dir expect
    // "/ws".
    Spec got = ApplyKnownOverrides(spec, "  /ws  ");
    EXPECT_EQ(got.Dir, c.want_dir) << c.label;
    EXPECT_EQ(got.Env, c.want_env) << c.label;
    EXPECT_EQ(got.LowPriority, c.low) << c.label;
    EXPECT_EQ(spec.Env, c.env) << c.label;  // the caller's map stays as it was
    EXPECT_EQ(got.Args, c.args) << c.label;
  }
}

TEST(KnownServersTest, Recognition) {
  struct Case {
    std::string text;
    bool id;
  };
  // The false rows mark the edges of the match: text after "codebase-memory-mcp" must start with
  // "@", and no namespace but the publisher's is dropped.
  const Case ids[] = {
      {"codebase-memory-mcp", true},
      {" Codebase-Memory-MCP.exe ", true},
      {"codebase-memory", true},
      {"codebase-memory-mcp@1.2.3", true},
      {"io.github.DeusData/codebase-memory-mcp", true},
      {"codebase-memory-mcp-extra", false},
      {"codebase-memory-mcpx", false},
      {"other/codebase-memory-mcp", false},
      {"", false},
  };
  for (const auto& c : ids) EXPECT_EQ(isCodebaseMemoryID(c.text), c.id) << c.text;

  // Here id is the result expected for a command. In "/opt/codebase-memory-mcp/server" the base
  // name is "server", so the matching folder must not count.
  const Case commands[] = {
      {"/opt/bin/codebase-memory-mcp", true},
      {"C:\\Tools\\codebase-memory-mcp.exe", true},
      {"codebase-memory-mcp", true},
      {"/opt/codebase-memory-mcp/server", false},
      {"  ", false},
  };
  for (const auto& c : commands) EXPECT_EQ(isCodebaseMemoryCommand(c.text), c.id) << c.text;

  // One Spec is changed step by step: first an argument matches, then it is a near miss, then the
  // name alone matches while that near miss stays in place.
  Spec by_arg;
  by_arg.Command = "npx";
  by_arg.Args = {"-y", "codebase-memory-mcp@0.4.1"};
  EXPECT_TRUE(isCodebaseMemorySpec(by_arg));
  by_arg.Args = {"codebase-memory-mcp-extra"};
  EXPECT_FALSE(isCodebaseMemorySpec(by_arg));
  by_arg.Name = "Codebase-Memory";
  EXPECT_TRUE(isCodebaseMemorySpec(by_arg));

  EXPECT_TRUE(isStdioSpecType(""));
  EXPECT_TRUE(isStdioSpecType(" STDIO "));
  EXPECT_FALSE(isStdioSpecType("http"));
  EXPECT_TRUE(isCodeGraphSpecName(" codeGRAPH\t"));
  EXPECT_FALSE(isCodeGraphSpecName("code graph"));
}

TEST(KnownServersTest, CodeGraphSlotsCapAtFour) {
  ASSERT_EQ(codeGraphSlotsInUse(), 0);
  std::vector<std::function<void()>> held;
  for (int i = 0; i < kCodeGraphSlotCapacity; ++i) {
    auto slot = acquireCodeGraphSlot();
    ASSERT_TRUE(slot) << slot.error().Message();
    held.push_back(*slot);
  }
  // This attempt raises the counter to 5, is refused and puts it back to 4, hence the 4 in the
  // message and in the count below.
  auto fifth = acquireCodeGraphSlot();
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().Message(),
            "codegraph: 4 instances already running (cap 4); not starting another to avoid "
            "file-descriptor exhaustion — close some tabs/sessions or set codegraph off for this "
            "one");
  EXPECT_EQ(codeGraphSlotsInUse(), 4);

  // A release gives back one slot however often it is called, copies included.
  auto copy = held[0];
  held[0]();
  held[0]();
  copy();
  EXPECT_EQ(codeGraphSlotsInUse(), 3);
  // Fills the one place given back, so the attempt after it must fail again.
  auto again = acquireCodeGraphSlot();
  ASSERT_TRUE(again);
  EXPECT_FALSE(acquireCodeGraphSlot());
  (*again)();
  // The first entry was released above and does nothing now; the other three bring the count from
  // 3 to 0.
  for (auto& release : held) release();
  EXPECT_EQ(codeGraphSlotsInUse(), 0);
}

TEST(KnownServersTest, CodeGraphSlotsUnderContention) {
  ASSERT_EQ(codeGraphSlotsInUse(), 0);
  // Racing for the last slot: exactly one wins.
  std::vector<std::function<void()>> held;
  // Leaves one slot free. The results are dereferenced unchecked because the count was just
  // asserted to be zero.
  for (int i = 0; i < kCodeGraphSlotCapacity - 1; ++i) held.push_back(*acquireCodeGraphSlot());
  // Holds the racers back until all are started, so that their attempts overlap.
  std::atomic<bool> go{false};
  std::atomic<int> winners{0};
  // Sized up front: each racer writes its own element, so the vector needs no lock and never
  // reallocates while they run.
  std::vector<std::function<void()>> won(8);
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < 8; ++i) {
      racers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (auto slot = acquireCodeGraphSlot()) {
          ++winners;
          won[i] = *slot;
        }
      });
    }
    // Must be set before the block ends: the jthreads join there, and racers still waiting for the
    // flag would never finish.
    go = true;
  }
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(codeGraphSlotsInUse(), 4);
  for (auto& release : won) {
    // The losers left their elements empty, and calling an empty std::function throws.
    if (release) release();
  }
  for (auto& release : held) release();

  // Many takers and releasers: never more than four held at once, none lost.
  std::atomic<int> holding{0}, max_holding{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          auto slot = acquireCodeGraphSlot();
          // Refusals are expected, with eight workers and four slots.
          if (!slot) continue;
          // Raised after the slot is taken and lowered before it is released, so holding never
          // exceeds the slots really held and a maximum above four would prove a broken cap.
          int now = ++holding;
          int seen = max_holding.load();
          // A failed exchange reloads seen, so the loop ends once the stored maximum is at least
          // now.
          while (now > seen && !max_holding.compare_exchange_weak(seen, now)) {
          }
          --holding;
          // Two releases of one slot, now and then from two threads at once.
          auto release = *slot;
          if (i % 50 == 0) {
            // Joined at the end of this branch, so both calls are over before the worker takes its
            // next slot.
            std::jthread other([release] { release(); });
            release();
          } else {
            release();
            release();
          }
        }
      });
    }
  }
  EXPECT_LE(max_holding.load(), kCodeGraphSlotCapacity);
  // Without this the upper bound would also pass if no attempt had ever got a slot.
  EXPECT_GE(max_holding.load(), 1);
  EXPECT_EQ(codeGraphSlotsInUse(), 0);
}

}  // namespace
}  // namespace kestovan::mcp
