// The plain-text sink: a whole turn written to a pipe byte for byte (redacted tool arguments and
// errors included), the thinking display, the re-rendering of a streamed answer on a real
// pseudo-terminal (forkpty) with an injected renderer and width, and the width, row, head and
// usage helpers.
#include "agent/textsink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/env.h"
#include "testsupport/child.h"
#include "testsupport/text.h"

namespace kestovan::agent {
namespace {

using event::Event;
using event::Kind;

// Wraps the Markdown in brackets so the test sees where the rendering went.
class BracketRenderer final : public Renderer {
 public:
  // The rendering ends in its own line feed, so a re-rendered answer in the cases below finishes
  // with "]\n" and no blank line after it.
  std::string Render(std::string_view text) override {
    return "[rendered:" + std::string(text) + "]\n";
  }
};

Event sinkEvent(Kind k, std::string text = {}) {
  Event e;
  e.Kind = k;
  e.Text = std::move(text);
  return e;
}

// An empty err stands for success: a ToolResult built without one is expected to print nothing,
// while one with err prints a "⊘" line. Text stays empty because tool lines are built from the
// Tool fields.
Event toolEvent(Kind k, std::string name, std::string args, std::string err = {}) {
  Event e = sinkEvent(k);
  e.Tool.Name = std::move(name);
  e.Tool.Args = std::move(args);
  e.Tool.Err = std::move(err);
  return e;
}

// Everything readable from fd until end of file (or EIO, a pseudo-terminal's end).
std::string readAllFrom(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is no end of data, so the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file and a negative count any other error; both end the loop and return what
    // was gathered so far.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Runs emit against a sink writing into a pipe; returns the bytes that came out.
std::string throughPipe(std::shared_ptr<Renderer> renderer, bool show_reasoning,
                        const std::function<void(TextSink&)>& emit) {
  // The sink writes everything before the first read, so the output of one emit call has to fit in
  // the pipe's buffer; a larger one would block the write for good.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    // The inner scope ends the sink before its descriptor is closed. The width is fixed at 80,
    // which the row counts in the expected cursor movements depend on.
    TextSink sink(FdTextWriter(fds[1]), std::move(renderer), 80);
    sink.SetShowReasoning(show_reasoning);
    emit(sink);
  }
  ::close(fds[1]);
  // By now the write end is closed. With it still open, the read would wait for more bytes and
  // never see the end of file.
  std::string out = readAllFrom(fds[0]);
  ::close(fds[0]);
  return out;
}

TEST(TextSinkPipe, WholeTurn) {
  // Used twice, because two kinds of masking are expected: after "Bearer" the whole token becomes
  // "[redacted]", while in the error text the first six and last four characters remain around
  // asterisks.
  const std::string secret = "sk-hsnz-TuFxIuXnGrFeGmHfEzDgPaFcRw9564339008";
  const std::string out = throughPipe(nullptr, false, [&](TextSink& s) {
    s.Emit(sinkEvent(Kind::TurnStarted));
    s.Emit(sinkEvent(Kind::Reasoning, "let me look"));
    // The second piece must not print another marker; one marker covers the whole run of thinking
    // before the message.
    s.Emit(sinkEvent(Kind::Reasoning, "more"));
    Event partial = toolEvent(Kind::ToolDispatch, "bash", R"({"command":"ls"})");
    // A partial dispatch is expected to print nothing, so the call with "ls" has no line in the
    // output.
    partial.Tool.Partial = true;
    s.Emit(partial);
    // The blanks around the JSON check that the arguments are trimmed before they are shown.
    s.Emit(toolEvent(Kind::ToolDispatch, "bash",
                     R"(  {"command":"curl -H 'Authorization: Bearer )" + secret + R"('"}  )"));
    s.Emit(toolEvent(Kind::ToolResult, "bash", "{}"));  // success: nothing
    s.Emit(toolEvent(Kind::ToolResult, "bash", "{}", "exit 1: bad key " + secret));
    s.Emit(toolEvent(Kind::ToolDispatch, "use_capability",
                     R"({"action":"call","capability_id":" github.search "})"));
    // There is no capability_id here, so the head falls back to the trimmed action and reads
    // "MCP(install)".
    s.Emit(toolEvent(Kind::ToolResult, "use_capability", R"({"action":" install "})", "denied"));
    Event warn = sinkEvent(Kind::Notice, "careful");
    // A warning is marked "!", while the notice after it keeps the default level and is marked
    // "·".
    warn.Level = event::Level::Warn;
    s.Emit(warn);
    s.Emit(sinkEvent(Kind::Notice, "fyi"));
    s.Emit(sinkEvent(Kind::Text, "Hello "));
    s.Emit(sinkEvent(Kind::Text, "world"));
    // The usage comes while the streamed line is still open. The sink has to end that line first,
    // and the Message that follows still writes its own closing line feed, which gives the blank
    // line in the expected text.
    Event usage = sinkEvent(Kind::Usage);
    usage.Usage = std::make_shared<provider::Usage>(
        provider::Usage{.PromptTokens = 10, .CompletionTokens = 5, .TotalTokens = 15});
    s.Emit(usage);
    Event msg = sinkEvent(Kind::Message, "Hello world");
    s.Emit(msg);
    s.Emit(sinkEvent(Kind::Phase, "verify"));
    s.Emit(sinkEvent(Kind::CompactionStarted));
    Event done = sinkEvent(Kind::CompactionDone);
    // The two trailing line feeds must not produce empty dim lines; just "first" and "second" are
    // shown, indented.
    done.Compaction = {.Trigger = "auto", .Messages = 12, .Summary = "first\nsecond\n\n"};
    s.Emit(done);
    s.Emit(sinkEvent(Kind::Steer, "ignored kind"));
  });
  // Two line feeds meet before "[verify]": one closes the message, the other belongs to the phase
  // line.
  const std::string want =
      "\x1b[2m  ▎ thinking\x1b[0m\n"
      "  -> bash {\"command\":\"curl -H 'Authorization: Bearer [redacted]'\"}\n"
      "  ⊘ bash exit 1: bad key sk-pro**********************************6789\n"
      "  -> MCP(github.search)\n"
      "  ⊘ MCP(install) denied\n"
      "  ! careful\n"
      "  · fyi\n"
      "Hello world\n"
      "  · 15 tok · in 10 (0 cached / 10 new) · out 5\n"
      "\n"  // the closed message
      "\n[verify]\n"
      "\x1b[2m  ⋯ compacting conversation…\x1b[0m\n"
      "\x1b[2m  ⋯ compacted 12 messages (auto)\x1b[0m\n"
      "\x1b[2m    first\x1b[0m\n"
      "\x1b[2m    second\x1b[0m\n";
  EXPECT_EQ(out, want);
  // Stands apart from the exact comparison, so the secret is still caught if the expected text is
  // edited to match a changed output.
  EXPECT_EQ(out.find(secret), std::string::npos);
}

TEST(TextSinkPipe, ThinkingDisplay) {
  // Shown thinking is set apart from the answer by a line break; the marker comes once per message.
  const std::string shown = throughPipe(nullptr, true, [](TextSink& s) {
    s.Emit(sinkEvent(Kind::Reasoning, "hmm"));
    // An empty piece must leave no pair of dim and reset sequences behind.
    s.Emit(sinkEvent(Kind::Reasoning, ""));
    s.Emit(sinkEvent(Kind::Text, "A"));
    s.Emit(sinkEvent(Kind::Message, "A"));
    // The previous Message ended its stream, so the marker is due again for this new one.
    s.Emit(sinkEvent(Kind::Reasoning, "again"));
    Event only_thinking = sinkEvent(Kind::Message);
    // The message repeats thinking that was already streamed. It must not be printed a second
    // time; the message just ends the open line.
    only_thinking.Reasoning = "again";
    s.Emit(only_thinking);
  });
  EXPECT_EQ(shown,
            "\x1b[2m  ▎ thinking\x1b[0m\n\x1b[2mhmm\x1b[0m\nA\n"
            "\x1b[2m  ▎ thinking\x1b[0m\n\x1b[2magain\x1b[0m\n");

  // With the text hidden, the marker line already ends in a line feed, so the answer follows
  // directly. With it shown, as above, the thinking text needs an extra line feed before "A".
  const std::string hidden = throughPipe(nullptr, false, [](TextSink& s) {
    s.Emit(sinkEvent(Kind::Reasoning, "hmm"));
    s.Emit(sinkEvent(Kind::Text, "A"));
    Event msg = sinkEvent(Kind::Message, "A");
    msg.Reasoning = "hmm";
    s.Emit(msg);
  });
  EXPECT_EQ(hidden, "\x1b[2m  ▎ thinking\x1b[0m\nA\n");
}

TEST(TextSinkPipe, RenderedOrLeftAsStreamed) {
  auto renderer = std::make_shared<BracketRenderer>();
  // The tail of a re-rendered answer is a carriage return, a cursor-up by the rows streamed, an
  // erase to the end of the screen and the rendering. "a\nb\nc" moved the cursor two rows, hence
  // "[2A"; "a" moved it none, so the cursor-up is left out. The 200-row answer is only closed with
  // a line feed.
  struct Case {
    std::string name;
    std::string answer;
    std::string tail;  // what follows the streamed answer
  } cases[] = {
      {"three lines", "a\nb\nc", "\r\x1b[2A\x1b[0J[rendered:a\nb\nc]\n"},
      {"one short line", "a", "\r\x1b[0J[rendered:a]\n"},
      {"200 rows stay", testsupport::Repeat("x\n", 200), "\n"},
      {"empty answer", "", ""},
  };
  for (const Case& c : cases) {
    const std::string out = throughPipe(renderer, false, [&](TextSink& s) {
      s.Emit(sinkEvent(Kind::Text, c.answer));
      s.Emit(sinkEvent(Kind::Message, c.answer));
    });
    // The streamed answer is still in the bytes, since erasing is done by the terminal and takes
    // nothing back from the pipe.
    EXPECT_EQ(out, c.answer + c.tail) << c.name;
  }
}

// The sink on a pseudo-terminal: the console width read from the terminal, a 200-column line and
// a wide-character line streamed, then the message re-rendered.
KESTOVAN_TEST_CHILD(textsink_on_pty) {
  winsize ws{};
  // Status 2 tells a missing terminal on standard output apart from the parent's 127 for a failed
  // exec.
  if (::ioctl(1, TIOCGWINSZ, &ws) != 0 || !::isatty(1)) return 2;
  TextSink sink(FdTextWriter(1), std::make_shared<BracketRenderer>(), ws.ws_col);
  // Both lines wrap at 80 columns: the first is 200 columns wide, the second 50 characters of two
  // columns each, so 100.
  const std::string answer = std::string(200, 'x') + "\n" + testsupport::Repeat("中", 50);
  sink.Emit(sinkEvent(Kind::Text, answer));
  sink.Emit(sinkEvent(Kind::Message, answer));
  return 0;
}

TEST(TextSinkPty, ReRendersOnAConsole) {
  // Built before forking: the child only executes this program again in its role.
  std::vector<std::string> argv_s = {"/proc/self/exe", "--kestovan-test-child=textsink_on_pty"};
  std::vector<std::string> env_s = base::env::Environ();
  std::vector<char*> argv, envp;
  // The pointers refer into the strings of argv_s and env_s, so neither vector may change between
  // here and the exec. Both arrays need the closing null pointer.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  winsize ws{.ws_row = 24, .ws_col = 80};
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  // In the child, only the exec and _exit run. _exit skips the exit handlers and buffered output
  // inherited from the test process.
  if (pid == 0) {
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  // Reading comes before waiting: a child blocked on a full terminal buffer would never exit, and
  // waitpid would then hang.
  const std::string out = readAllFrom(master);
  ::close(master);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status read next has a meaning only for a child that ended normally, not for one
  // killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // Rows: one line feed, 199 / 80 = 2 for the long line, 99 / 80 = 1 for the 100-column one.
  // The terminal turns line feeds into CR LF.
  const std::string want = std::string(200, 'x') + "\r\n" + testsupport::Repeat("中", 50) +
                           "\r\x1b[4A\x1b[0J[rendered:" + std::string(200, 'x') + "\r\n" +
                           testsupport::Repeat("中", 50) + "]\r\n";
  // The rows add up to 1 + 2 + 1 = 4, the count in the expected cursor-up sequence.
  EXPECT_EQ(out, want);
}

TEST(TextSinkHelpers, WidthsAndRows) {
  struct WidthCase {
    std::string text;
    int width;
  } widths[] = {
      {"abc", 3},
      {"中文", 4},
      {"ｱ", 1},   // half-width katakana
      {"Ａ", 2},  // full-width Latin
      {"\x1b[2mab\x1b[0m", 2},
      {"\x1b[1;31mx", 1},
      {"e\u0301", 1},
      {"😀", 2},
      {"", 0},
  };
  for (const auto& c : widths) EXPECT_EQ(visibleWidth(c.text), c.width) << c.text;

  // The rows of a line are (width - 1) / term_width: 199 / 80 = 2 here. Exactly 80 columns give 79
  // / 80 = 0, because the cursor has not yet moved to the next row. Line feeds are added on top.
  EXPECT_EQ(streamedRows(std::string(200, 'x'), 80), 2);
  EXPECT_EQ(streamedRows(std::string(80, 'x'), 80), 0);
  EXPECT_EQ(streamedRows("a\nb\nc", 80), 2);
  EXPECT_EQ(streamedRows("a\n\n", 80), 2);
  // 41 wide characters take 82 columns, so 81 / 80 = 1; counting characters instead would give 0.
  EXPECT_EQ(streamedRows(testsupport::Repeat("中", 41), 80), 1);
  EXPECT_EQ(streamedRows(std::string(100, 'x'), 0), 1) << "a width below 1 counts as 80";
}

TEST(TextSinkHelpers, ToolHeads) {
  // Each "é" is two bytes in UTF-8, so a cut at 120 bytes would leave 60 of them and fail the
  // comparison below.
  const std::string long_args = testsupport::Repeat("é", 300);
  EXPECT_EQ(CompactArgs("  " + long_args + " "), testsupport::Repeat("é", 120) + "...");
  // Exactly 120 code points is still within the limit and gets no dots.
  EXPECT_EQ(CompactArgs(testsupport::Repeat("é", 120)), testsupport::Repeat("é", 120));
  // A blank capability_id counts as absent and the action is used. With no usable action either
  // (empty, not a string, or arguments that do not parse), the head is a bare "MCP".
  struct Case {
    std::string name, args, want;
  } cases[] = {
      {"use_capability", R"({"capability_id":" cap.x ","action":"call"})", "MCP(cap.x)"},
      {"use_capability", R"({"capability_id":"  ","action":" inspect "})", "MCP(inspect)"},
      {"use_capability", R"({"action":""})", "MCP"},
      {"use_capability", "not json", "MCP"},
      {"use_capability", R"({"action":7})", "MCP"},
      {"read_file", R"( {"path":"a.go"} )", R"(read_file {"path":"a.go"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(textSinkToolHead(c.name, c.args), c.want) << c.args;
}

TEST(TextSinkHelpers, UsageLine) {
  // Prices are per million tokens. No currency is set here, and the amount is expected with "¥".
  const provider::Pricing yuan{.CacheHit = 0.1, .Input = 1, .Output = 2};
  // Only uncached input costs anything, so the second case comes to 2000 × 1 / 1e6 = 0.0020.
  const provider::Pricing euro{.CacheHit = 0, .Input = 1, .Output = 0, .Currency = "EUR"};
  const event::CacheDiagnostics changed{.PrefixChanged = true,
                                        .PrefixChangeReasons = {"system", "tools"}};
  // A changed prefix without reasons is reported as "unknown".
  const event::CacheDiagnostics changed_unknown{.PrefixChanged = true};
  struct Case {
    std::string name;
    provider::Usage usage;
    const provider::Pricing* pricing;
    const event::CacheDiagnostics* diag;
    std::string want;
  } cases[] = {
      {"cache hits without a miss count, priced",
       {.PromptTokens = 1000, .CompletionTokens = 200, .TotalTokens = 1200, .CacheHitTokens = 800},
       &yuan,
       nullptr,
       // (800 × 0.1 + 200 × 1 + 200 × 2) / 1e6 = 0.00068
       "  · 1200 tok · in 1000 (800 cached / 200 new) · out 200 · ¥0.0007"},
      {"miss count, reasoning, currency, prefix change",
       {.PromptTokens = 3000,
        .CompletionTokens = 10,
        .TotalTokens = 3010,
        .CacheHitTokens = 1000,
        .CacheMissTokens = 2000,
        .ReasoningTokens = 7},
       &euro,
       &changed,
       "  · 3010 tok · in 3000 (1000 cached / 2000 new) · out 10 (7 reasoning) · €0.0020 · cache "
       "prefix changed: system+tools"},
      {"hits above the prompt",
       {.PromptTokens = 5, .TotalTokens = 5, .CacheHitTokens = 9},
       nullptr,
       &changed_unknown,
       "  · 5 tok · in 5 (9 cached / 0 new) · out 0 · cache prefix changed: unknown"},
      {"no prompt tokens",
       {.CompletionTokens = 4, .TotalTokens = 4},
       nullptr,
       nullptr,
       "  · 4 tok · in 0 · out 4"},
      {"no tokens", {.PromptTokens = 3}, &yuan, nullptr, ""},
  };
  // Edge cases in the table: 9 hits on a 5-token prompt give 0 new, not -4; a prompt of 0 drops
  // the cached/new bracket; a total of 0 gives an empty line even though PromptTokens is 3.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatUsageLine(&c.usage, c.pricing, c.diag), c.want) << c.name;
  }
  EXPECT_EQ(FormatUsageLine(nullptr, &yuan, nullptr), "");
}

}  // namespace
}  // namespace kestovan::agent
