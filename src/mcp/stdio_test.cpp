// The client session and the stdio transport against a real child: the scripted fake server of
// tests/fixtures/mcp.
#include "mcp/stdio.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "mcp/client.h"
#include "mcp/fake_server_testing.h"
#include "mcp/shell_path.h"
#include "testsupport/temp_dir.h"
#include "tool/tool.h"

namespace kestovan::mcp {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct StdioTestServer : mcptest::FakeServer {
  explicit StdioTestServer(const Json& script) : FakeServer(script, "kestovan-mcp-stdio-") {}
};

// Gives the tests access to pid() and wait(), which belong to the concrete class. The result is
// null for another kind of transport.
stdioTransport* stdioTestTransport(Client& c) { return dynamic_cast<stdioTransport*>(c.t.get()); }

// Signal 0 delivers nothing and just checks that the pid exists. A child that ended but was not
// reaped still exists, so this holds only after the waiter has collected it.
bool stdioTestProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(StdioClient, InitializeHandshakeOnTheWire) {
  // The value of "tools" is null on purpose: the presence of the key is what has to set hasTools.
  StdioTestServer s(Json{{"capabilities", {{"tools", nullptr}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->hasTools);
  EXPECT_FALSE(c->hasPrompts);
  EXPECT_FALSE(c->hasResources);
  EXPECT_EQ(c->transport, "stdio");
  c->close();
  const auto log = s.Log();
  // The notification takes no id, so the first call after this handshake has id 2. The tests below
  // count their ids and log positions from here.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
            R"("2024-11-05","capabilities":{},"clientInfo":{"name":"kestovan","version":"dev"}}})");
  EXPECT_EQ(log[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
}

TEST(StdioClient, AuxiliaryClientIsASecondConnection) {
  StdioTestServer s(Json::object());
  auto c = s.Start();
  ASSERT_TRUE(c);
  auto aux = c->auxiliaryClient(base::Background());
  ASSERT_TRUE(aux) << aux.error().Message();
  EXPECT_TRUE(aux->ctx.Deadline());
  // Different pids show that the auxiliary client runs its own process and does not share the
  // first one's pipes.
  EXPECT_NE(stdioTestTransport(*aux->client)->pid(), stdioTestTransport(*c)->pid());
  EXPECT_TRUE(aux->client->call(aux->ctx, "prompts/list", Json::object()));
  aux->client->close();
  aux->cancel();
  // The first connection must still answer after the second one was closed and its context
  // cancelled.
  EXPECT_TRUE(c->call(base::Background(), "ping", std::nullopt));
  c->close();
}

TEST(StdioClient, RootsCapabilityWithWorkspace) {
  StdioTestServer s(Json{{"capabilities", {{"prompts", {}}, {"resources", {}}}}});
  s.spec.WorkspaceRoot = s.dir.path();
  // Launch arguments, when set, replace the declared ones.
  s.spec.LaunchArgs = s.spec.Args;
  // These arguments would make the server exit at once, so a successful start shows that
  // LaunchArgs was used. They are set after the copy above, which needs the working ones.
  s.spec.Args = {"-c", "raise SystemExit(1)"};
  auto c = s.Start();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->hasTools);
  EXPECT_TRUE(c->hasPrompts);
  EXPECT_TRUE(c->hasResources);
  c->close();
  // The roots entry comes from WorkspaceRoot. The handshake test above sets none and sends empty
  // capabilities.
  EXPECT_THAT(s.Log().at(0), HasSubstr(R"("capabilities":{"roots":{"listChanged":false}})"));
}

TEST(StdioClient, ProgressReachesSinkBeforeResultAndTokensCount) {
  StdioTestServer s(
      Json{{"on",
            {{"tools/call",
              {{{"progress", {{"progress", 3}, {"total", 10}, {"message", "Indexing"}}}},
               {{"reply", {{"content", Json::array()}}}}}}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  std::vector<std::string> lines;
  base::Context ctx =
      tool::WithProgress(base::Background(), [&](std::string_view l) { lines.emplace_back(l); });
  // The _meta entry is there to show that adding a progress token keeps what the caller already
  // put in it.
  Json params = {{"name", "grep"}, {"arguments", Json::object()}, {"_meta", {{"keep", 1}}}};
  for (int i = 0; i < 3; ++i) {
    lines.clear();
    auto r = c->call(ctx, "tools/call", params);
    ASSERT_TRUE(r) << r.error().Message();
    // The space after the colon is the server's own, so the result is handed over as received and
    // not encoded again.
    EXPECT_EQ(*r, R"({"content": []})");
    // Compared without waiting or locking: the progress line must have reached the sink before the
    // result released the call.
    EXPECT_EQ(lines, std::vector<std::string>{"Indexing (3/10)\n"});
  }
  // Without a progress function no token goes out and the counter stays.
  ASSERT_TRUE(c->call(base::Background(), "tools/call", params));
  c->close();
  const auto log = s.Log();
  ASSERT_EQ(log.size(), 6u);
  // Entries 0 and 1 are the handshake, so entry 4 is the third call. It has id 4 but token 3,
  // because initialize used up an id and no token.
  EXPECT_EQ(log[4], R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"grep",)"
                    R"("arguments":{},"_meta":{"keep":1,"progressToken":"kestovan-3"}}})");
  EXPECT_EQ(log[5], R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"grep",)"
                    R"("arguments":{},"_meta":{"keep":1}}})");
  EXPECT_EQ(params["_meta"], Json({{"keep", 1}}));  // the caller's map is untouched
}

TEST(StdioClient, ServerRequestsAreAnsweredWithIdsCopied) {
  // The ids would change if they were parsed and written again: an escaped letter, and 7.50 with
  // its trailing zero and surrounding spaces. Of the first five messages three are to be answered,
  // as the null id and the missing id ask for no reply. The script waits for those three, then
  // sends a response with an unknown id, blank lines and text that is not JSON before the real
  // answer.
  StdioTestServer s(
      Json{{"on",
            {{"tools/call",
              {{{"raw", R"({"jsonrpc":"2.0","id":"a\u0062c","method":"ping"})"}},
               {{"raw", R"({"jsonrpc":"2.0","id":0,"method":"roots/list"})"}},
               {{"raw", R"({"jsonrpc":"2.0","id":null,"method":"ping"})"}},
               {{"raw", R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})"}},
               {{"raw", R"({"jsonrpc":"2.0","id": 7.50 ,"method":"sampling/createMessage"})"}},
               {{"await", 3}},
               {{"raw", R"({"jsonrpc":"2.0","id":99,"result":{"stray":true}})"}},
               {{"raw", "\r\n   \r\nnot json\r"}},
               {{"raw", R"({"jsonrpc":"2.0","id":$ID,"result":{"ok":true}})"
                        "\r"}}}}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  auto r = c->call(base::Background(), "tools/call", Json{{"name", "x"}});
  ASSERT_TRUE(r) << r.error().Message();
  // The answer line ended in a carriage return, which readLoop trims before the line is routed.
  EXPECT_EQ(*r, R"({"ok":true})");
  // A stray response and junk lines leave the connection working.
  auto again = c->call(base::Background(), "ping", std::nullopt);
  ASSERT_TRUE(again) << again.error().Message();
  c->close();
  const auto log = s.Log();
  ASSERT_GE(log.size(), 7u);
  // Entry 2 is the call itself, so the replies start at 3. One thread writes them from a queue,
  // which keeps them in the order of the requests.
  EXPECT_EQ(log[3], R"({"jsonrpc":"2.0","id":"a\u0062c","result":{}})");
  // The list is empty because the spec names no workspace.
  EXPECT_EQ(log[4], R"({"jsonrpc":"2.0","id":0,"result":{"roots":[]}})");
  EXPECT_EQ(log[5],
            R"({"jsonrpc":"2.0","id":7.50,"error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(log[6], R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
}

TEST(StdioClient, ErrorsOfTheServer) {
  StdioTestServer s(
      Json{{"on",
            {{"boom", {{{"error", {{"code", -32000}, {"message", "boom"}}}}}},
             {"die",
              {{{"stderr", "fatal: token api_key=Zx9Qw8Er7Ty6Ui5Op4As3Df2\n"}}, {{"exit", 3}}}}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  auto r = c->call(base::Background(), "boom", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(plugin "fake": rpc error -32000: boom)");
  // The typed error must still be found inside the message that call wraps around it.
  const rpcError* e = base::As<rpcError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, -32000);

  r = c->call(base::Background(), "die", Json::object());
  ASSERT_FALSE(r);
  // The line on standard error is in the message although the server exits right after writing it,
  // because withStderr waits for the exit before it reads the tail.
  EXPECT_THAT(r.error().Message(),
              StartsWith(R"(plugin "fake": read: EOF: stderr: fatal: token )"));
  // The end of output stays recognisable through the added prefix and the appended standard error
  // text.
  EXPECT_TRUE(base::Is(r.error(), ErrEOF));
  // The key value has to be gone while the words before it remain.
  EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr("Zx9Qw8Er7Ty6Ui5Op4As3Df2")));
  // Later calls fail at once with the same reading error.
  r = c->call(base::Background(), "boom", Json::object());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith(R"(plugin "fake": read: EOF: stderr: )"));
  c->close();
}

TEST(StdioClient, StderrTailKeepsLast16KiB) {
  // The flood is 102400 bytes, more than six times the 16384 kept, so the early part must be
  // pushed out before "LAST" arrives.
  StdioTestServer s(
      Json{{"on", {{"die", {{{"flood", 100 * 1024}}, {{"stderr", "LAST"}}, {{"exit", 1}}}}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  auto r = c->call(base::Background(), "die", Json::object());
  ASSERT_FALSE(r);
  const std::string msg = r.error().Message();
  const std::string prefix = R"(plugin "fake": read: EOF: stderr: )";
  ASSERT_THAT(msg, StartsWith(prefix));
  EXPECT_LE(msg.size() - prefix.size(), kStdioStderrTail);
  // The lower bound is 15360 bytes. The slack of 1024 allows for white space trimmed at the ends
  // and for text changed by the redaction.
  EXPECT_GT(msg.size() - prefix.size(), kStdioStderrTail - 1024);
  EXPECT_THAT(msg, ::testing::EndsWith("LAST"));
  c->close();
}

TEST(StdioClient, InitializeFailureReportsStageAndStderr) {
  StdioTestServer s(Json{{"init", {{{"stderr", "cannot open database\n"}}, {{"exit", 2}}}}});
  // Calls start directly because the failure itself is examined here.
  auto c = start(base::Background(), base::Background(), s.spec);
  ASSERT_FALSE(c);
  auto d = startupFailureDetails(c.error());
  EXPECT_EQ(d.stage, "initialize");
  EXPECT_EQ(d.stderr_text, "cannot open database");
  EXPECT_THAT(c.error().Message(), StartsWith("MCP startup initialize failed after "));
  // The text is expected twice: withStderr adds it to the read error, and the startup failure
  // appends it once more.
  EXPECT_THAT(
      c.error().Message(),
      HasSubstr(
          R"(: plugin "fake": read: EOF: stderr: cannot open database; stderr: cannot open database)"));
}

TEST(StdioClient, StartFailuresBeforeAnyProcess) {
  // None of these cases may get as far as a running server. The first also shows that spaces and
  // capitals in the type are ignored, and the last uses a command name that is not itself at
  // fault, so its failure comes from the approval step.
  struct Case {
    std::string type;
    std::string command;
    bool approval;
    std::string stage;
    std::string text;
  } cases[] = {
      {" HTTP ", "", false, "launch", "http plugin"},
      {"sse", "", false, "launch", "sse plugin"},
      {"websocket", "", false, "launch",
       R"(unknown transport type "websocket" (want stdio|http|sse))"},
      {"", "  ", false, "launch", R"(stdio plugin "fake": command is required)"},
      {"", "no-such-command-kestovan", false, "launch",
       R"(command "no-such-command-kestovan" not found on PATH)"},
      {"stdio", "python3", true, "authorization", "MCP launch authorization store is unavailable"},
  };
  for (const Case& tc : cases) {
    Spec spec;
    spec.Name = "fake";
    spec.Type = tc.type;
    spec.Command = tc.command;
    spec.RequireLaunchApproval = tc.approval;
    auto c = start(base::Background(), base::Background(), spec);
    ASSERT_FALSE(c) << tc.type;
    EXPECT_EQ(startupFailureDetails(c.error()).stage, tc.stage) << tc.type;
    EXPECT_THAT(c.error().Message(), HasSubstr(tc.text)) << tc.type;
    // Holds for the approval case too: a store that is unavailable is a different failure from a
    // launch that waits for approval.
    EXPECT_FALSE(requiresLaunchApproval(c.error())) << tc.type;
  }
}

TEST(StdioClient, CodeGraphSlotsComeBackAfterFailedStarts) {
  Spec spec;
  spec.Name = " CodeGraph ";
  spec.Command = "/nonexistent/kestovan-codegraph";
  // If a failed start kept its slot, a later round would fail for want of a slot once the limit
  // was reached, and its message would not name the program.
  for (int i = 0; i < 6; ++i) {
    auto t = newTransport(base::Background(), spec);
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().Message(), HasSubstr("/nonexistent/kestovan-codegraph")) << i;
  }
  // A blank command is refused before a slot is requested, and the message quotes the name with
  // its spaces as configured.
  spec.Command = " ";
  auto t = newTransport(base::Background(), spec);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), R"(stdio plugin " CodeGraph ": command is required)");
}

// The hook hears of code-graph servers only: once when one has started (before anything can end
// it) and once when its process has ended.
TEST(StdioClient, CodeGraphServersAreReportedAtStartAndEnd) {
  std::mutex mu;
  std::vector<CodeGraphServerEvent> seen;
  SetCodeGraphServerHook([&](const CodeGraphServerEvent& ev) {
    std::lock_guard lock(mu);
    seen.push_back(ev);
  });
  // The hook is process-wide and captures locals of this test, so it must be removed even when an
  // ASSERT returns early. Being declared after mu and seen, this runs before they are destroyed.
  // The transports are declared later still, so their waiters are joined before the hook goes.
  struct Unset {
    ~Unset() { SetCodeGraphServerHook(nullptr); }
  } unset;
  // Returns a copy taken under the lock, because the end is reported from the waiter thread.
  auto events = [&] {
    std::lock_guard lock(mu);
    return seen;
  };

  Spec other;
  // Containing the word is not enough: this name must not count as a code-graph server.
  other.Name = "codegraph-helper";
  // cat will do as the server, since newStdioTransport performs no handshake and cat ends by
  // itself when its input closes.
  other.Command = "cat";
  auto plain = newStdioTransport(base::Background(), other);
  ASSERT_TRUE(plain) << plain.error().Message();
  (*plain)->close();
  (*plain)->wait();
  EXPECT_TRUE(events().empty());

  Spec graph;
  graph.Name = " CodeGraph ";
  graph.Command = "cat";
  graph.Args = {"-u"};
  auto t = newStdioTransport(base::Background(), graph);
  ASSERT_TRUE(t) << t.error().Message();
  const int pid = (*t)->pid();
  // No wait is needed, as the start is reported on this thread before newStdioTransport returns.
  auto started = events();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].name, " CodeGraph ");
  EXPECT_EQ(started[0].pid, pid);
  EXPECT_FALSE(started[0].ended);
  ASSERT_EQ(started[0].argv.size(), 2u);
  // The event carries the resolved path and not the bare command from the spec.
  EXPECT_TRUE(started[0].argv[0].ends_with("/cat")) << started[0].argv[0];
  EXPECT_EQ(started[0].argv[1], "-u");

  (*t)->close();
  (*t)->wait();
  // wait() returns after waitProcess has called the hook, so the end event is already there.
  auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[1].ended);
  EXPECT_EQ(all[1].pid, pid);
  EXPECT_EQ(all[1].argv, started[0].argv);
}

TEST(StdioClient, CallTimeoutWordingAndCallerDeadline) {
  StdioTestServer s(Json{{"on", {{"tools/call", {{{"stall", 2}}, {{"reply", {}}}}}}}});
  // The limit of the named tool must win over the general 60 seconds. At 200 ms it ends the call
  // well within the 2 seconds that the server stalls.
  s.spec.ToolTimeouts["slow"] = std::chrono::milliseconds(200);
  s.spec.CallTimeout = std::chrono::seconds(60);
  auto c = s.Start();
  ASSERT_TRUE(c);
  auto r = c->call(base::Background(), "tools/call", Json{{"name", "slow"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            R"(MCP tool "fake.slow" timed out after 200ms; increase tool_timeout_seconds or )"
            "call_timeout_seconds to allow longer runs: context deadline exceeded");
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));

  // The caller's own deadline: the context's error as it is. The call waits for callMu first.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
  r = c->call(ctx, "tools/call", Json{{"name", "slow"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::DeadlineExceeded);
  cancel();
  c->close();
}

TEST(StdioClient, CallsAreSerialisedAndAbandonedWaitersWriteNothing) {
  // The first method stalls for half a second and then reports whether more input has arrived,
  // which would mean that a second request went out too early.
  StdioTestServer s(Json{{"on",
                          {{"first", {{{"stall", 0.5}}, {{"pending", true}}}},
                           {"second", {{{"reply", {{"n", 2}}}}}},
                           {"late", {{{"reply", {}}}}}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  base::Result<std::string> first, second, late;
  std::thread a([&] { first = c->call(base::Background(), "first", Json::object()); });
  // Lets the first call take callMu, so the two calls below have to queue behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread b([&] { second = c->call(base::Background(), "second", Json::object()); });
  std::thread l([&] {
    // This deadline passes about 250 ms after the first call began, and the answer takes at least
    // 500 ms, so the caller gives up while it is still waiting for callMu.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(150));
    late = c->call(ctx, "late", Json::object());
    cancel();
  });
  a.join();
  b.join();
  l.join();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, R"({"pending": false})");  // the second request was not written yet
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, R"({"n": 2})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), base::DeadlineExceeded);
  c->close();
  for (const std::string& line : s.Log()) EXPECT_THAT(line, ::testing::Not(HasSubstr("late")));
}

TEST(StdioClient, MultiMegabyteLine) {
  // At 6291456 bytes the line needs more than 96 reads of 64 KiB, so it tests how readLoop
  // assembles a line across reads.
  constexpr size_t kSize = 6 * 1024 * 1024;
  StdioTestServer s(Json{{"on", {{"big", {{{"big", kSize}}}}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  auto r = c->call(base::Background(), "big", Json::object());
  ASSERT_TRUE(r) << r.error().Message();
  // The result is the raw JSON text: the payload and 12 bytes around it.
  EXPECT_EQ(r->size(), kSize + 12);
  c->close();
}

TEST(StdioClient, CloseKillsServerThatIgnoresEndOfInput) {
  StdioTestServer s(Json{{"ignore_eof", true}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  const int pid = stdioTestTransport(*c)->pid();
  const auto t0 = std::chrono::steady_clock::now();
  c->close();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The server must get its whole grace period before the kill. The upper bound lies below
  // kStdioKillWait, so close has to return because the process ended and not because its second
  // wait ran out.
  EXPECT_GE(took, kStdioCloseGrace);
  EXPECT_LT(took, std::chrono::seconds(4));
  // Holds as soon as close returns, because close waits for the waiter to collect the killed
  // process.
  EXPECT_TRUE(stdioTestProcessGone(pid));
  auto r = c->call(base::Background(), "ping", std::nullopt);
  EXPECT_FALSE(r);
}

TEST(StdioClient, CloseEndsAWriteBlockedOnAServerThatStoppedReading) {
  // The server answers first and then stalls for 30 seconds, so the call below succeeds and
  // nothing reads the input afterwards.
  StdioTestServer s(Json{{"on", {{"sleep", {{{"reply", {}}}, {{"stall", 30}}}}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->call(base::Background(), "sleep", Json::object()));
  // More than a pipe holds: the write blocks until the server is gone.
  base::Error notified;
  std::thread writer([&] {
    notified = c->notify(base::Background(), "big", Json{{"pad", std::string(1 << 20, 'p')}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  c->close();
  // Joined before notified is read, since the writer thread assigns it.
  writer.join();
  // Far below the 30 second stall, so close cannot have waited for the server to read again or for
  // writeMu to come free.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  ASSERT_TRUE(notified);
  // The write was blocked and failed when the server went (EPIPE), or, on a loaded machine, it
  // started only after close had closed standard input.
  if (base::ErrnoOf(notified) != EPIPE) {
    EXPECT_THAT(notified.Message(), HasSubstr("file already closed"));
  }
  // Standard input was closed once the blocked write gave up.
  EXPECT_THAT(c->notify(base::Background(), "n", std::nullopt).Message(),
              HasSubstr("file already closed"));
}

TEST(StdioClient, CloseOfWellBehavedServerIsQuick) {
  StdioTestServer s(Json::object());
  auto c = s.Start();
  ASSERT_TRUE(c);
  const auto t0 = std::chrono::steady_clock::now();
  c->close();
  // Finishing inside the grace period shows that the server left at the end of its input and did
  // not have to be killed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStdioCloseGrace);
}

TEST(StdioClient, LifetimeContextEndsTheProcess) {
  // A server that ignores the end of input makes sure that the cancelled context is what ends it.
  StdioTestServer s(Json{{"ignore_eof", true}});
  auto [life, cancel] = base::WithCancel(base::Background());
  auto c = start(life, base::Background(), s.spec);
  ASSERT_TRUE(c) << c.error().Message();
  cancel();
  // Has no time limit: the test would hang here if cancelling did not end the process.
  stdioTestTransport(**c)->wait();
  auto r = (*c)->call(base::Background(), "ping", std::nullopt);
  ASSERT_FALSE(r);
  // The reader saw the end of output first, or (on a loaded machine) the write came first.
  EXPECT_THAT(r.error().Message(), ::testing::AnyOf(StartsWith(R"(plugin "fake": read: EOF)"),
                                                    StartsWith(R"(plugin "fake": write ping: )")));
  (*c)->close();
}

TEST(StdioClient, LowPriorityRunsAtNiceTen) {
  StdioTestServer s(Json{{"on", {{"nice", {{{"nice", true}}}}}}});
  s.spec.LowPriority = true;
  auto c = s.Start();
  ASSERT_TRUE(c);
  auto r = c->call(base::Background(), "nice", Json::object());
  ASSERT_TRUE(r);
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  // The child's value is added to ours and stops at 19, the highest on Linux. From 0 it becomes
  // 10, and from 12 it becomes 19 and not 22.
  EXPECT_EQ(*r, fmt::format(R"({{"nice": {}}})", std::min(ours + 10, 19)));
  c->close();
}

TEST(StdioClient, StderrCopiedToSpecWriter) {
  StdioTestServer s(Json{{"start", {{{"stderr", "hello from server\n"}}}}});
  std::mutex mu;
  std::string copied;
  // The chunks arrive on another thread, hence the lock.
  s.spec.Stderr = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    copied.append(chunk);
  };
  auto c = s.Start();
  ASSERT_TRUE(c);
  c->close();
  // Returns after the command's own wait has finished, so the copied text is complete and needs no
  // polling.
  stdioTestTransport(*c)->wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(copied, "hello from server\n");
  // The copy above keeps the line feed, while the kept tail is returned trimmed.
  EXPECT_EQ(c->startupStderr(), "hello from server");
}

// A peer in this process that does not read its input while it sends server requests: the reply
// writer blocks on the full pipe, the queue of 16 fills and the excess replies are dropped.
TEST(StdioPipes, RepliesBeyondTheQueueAreDropped) {
  int to_server[2], from_server[2];
  ASSERT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
  // A small pipe blocks the reply writer early. A reply is about 141 bytes, so some 29 fit into
  // 4096, one more is held by the writer and 16 wait in the queue: about 46 of the 200.
  ASSERT_GT(::fcntl(to_server[1], F_SETPIPE_SZ, 4096), 0);
  fileutil::Fd peer_in(to_server[0]), peer_out(from_server[1]);
  auto t =
      newStdioTransportOverPipes("peer", fileutil::Fd(to_server[1]), fileutil::Fd(from_server[0]));
  constexpr int kRequests = 200;
  const std::string pad(100, 'p');
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    burst += fmt::format(R"({{"jsonrpc":"2.0","id":"{}-{}","method":"ping"}})", pad, i) + "\n";
  }
  // The burst is about 29000 bytes, less than the 65536 a Linux pipe holds by default, so a single
  // write takes it whatever the reader's pace.
  ASSERT_EQ(::write(peer_out.get(), burst.data(), burst.size()),
            static_cast<ssize_t>(burst.size()));
  // Give the reader time to take every line while nobody drains the replies.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Now a call: the peer reads everything, counts the replies and answers the request.
  std::thread peer([&] {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(peer_in.get(), chunk, sizeof(chunk));
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      // Searches everything received so far, because the request may be split between two reads.
      const size_t at = buf.find(R"("method":"count")");
      if (at == std::string::npos) continue;
      int replies = 0;
      for (size_t p = buf.find("\"result\":{}"); p != std::string::npos;
           p = buf.find("\"result\":{}", p + 1)) {
        ++replies;
      }
      // No handshake ran on this transport, so its first call has id 1.
      const std::string reply =
          fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"replies":{}}}}})", replies) + "\n";
      ASSERT_EQ(::write(peer_out.get(), reply.data(), reply.size()),
                static_cast<ssize_t>(reply.size()));
      return;
    }
  });
  auto r = t->call(base::Background(), "count", std::nullopt);
  peer.join();
  ASSERT_TRUE(r) << r.error().Message();
  auto parsed = base::ParseJson(*r);
  ASSERT_TRUE(parsed);
  const int replies = (*parsed)["replies"].get<int>();
  EXPECT_LT(replies, kRequests);
  // A loose bound: the pipe alone holds more than 16 replies. The count is not exact, since the
  // request competes with the reply writer for writeMu and may overtake queued replies.
  EXPECT_GE(replies, static_cast<int>(kStdioReplyQueue));
  t->close();
  // There is no process whose exit would end the output, so closing the peer's end is what gives
  // the reader its end of file.
  peer_out.Reset();
}

}  // namespace
}  // namespace kestovan::mcp
