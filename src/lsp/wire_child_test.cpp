// The connection against real children: the scripted fake server of tests/fixtures/lsp, and the
// installed clangd and pylsp for the handshake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "lsp/positions.h"
#include "lsp/wire.h"
#include "proc/command.h"
#include "testsupport/temp_dir.h"

namespace kestovan::lsp {
namespace {

// A server started through the process layer with a connection over its pipes. The child is
// killed (through its context) and waited for when the test ends.
struct childServer {
  // The context the child runs under; calling life.second ends it and kills the child.
  std::pair<base::Context, base::CancelFunc> life = base::WithCancel(base::Background());
  std::unique_ptr<proc::Command> cmd;
  std::unique_ptr<conn> c;
  // Guards notes and requests, which the reader thread fills while the test thread reads them.
  // They are declared after c and so destroyed before it, which is why the destructor resets c by
  // hand.
  std::mutex mu;
  std::vector<std::string> notes;
  std::vector<std::string> requests;

  childServer(const std::string& program, std::vector<std::string> args, const std::string& dir) {
    cmd = std::make_unique<proc::Command>(life.first, program, std::move(args));
    cmd->Dir = dir;
    cmd->Stdin = proc::Stdio::Pipe();
    cmd->Stdout = proc::Stdio::Pipe();
    base::Error err = cmd->Start();
    EXPECT_FALSE(err) << err.Message();
    // c stays null when the program can't be started, so each test asserts s.c before using it.
    if (err) return;
    c = newConn(
        cmd->TakeStdinPipe(), cmd->TakeStdoutPipe(),
        [this](std::string_view method, std::string_view params) {
          std::lock_guard lock(mu);
          notes.push_back(fmt::format("{} {}", method, params));
        },
        [this](int64_t id, std::string_view method, std::string_view params) {
          {
            std::lock_guard lock(mu);
            requests.push_back(fmt::format("{} {} {}", id, method, params));
          }
          // Left absent for other methods, which reply sends as a null result.
          optJson result;
          if (method == "workspace/configuration") {
            base::Json list = base::Json::array();
            auto p = base::ParseJson(params);
            if (p && p->contains("items")) {
              // One null per requested item: two items give [null,null].
              for (size_t i = 0; i < (*p)["items"].size(); ++i) list.push_back(nullptr);
            }
            result = optJson(list);
          }
          // Sent after mu is released, so a slow write to the server doesn't block a test that is
          // reading the notes.
          EXPECT_FALSE(c->reply(id, result));
        });
  }
  ~childServer() {
    // Joins the reader first, so no handler can touch mu or the vectors from here on. Only then is
    // the child killed and collected.
    c.reset();
    if (cmd && cmd->Started()) {
      life.second();
      (void)cmd->Wait();
    }
  }
  std::vector<std::string> notesNow() {
    // Hands out a copy, so callers can search it while the reader keeps adding notes.
    std::lock_guard lock(mu);
    return notes;
  }
  base::Error notify(std::string_view method) { return c->notify(method); }
  base::Error notify(std::string_view method, base::Json params) {
    return c->notify(method, std::move(params));
  }
};

std::string fakeServerScript() { return std::string(KESTOVAN_FIXTURES) + "/lsp/fake_server.py"; }

base::Json initializeParams(const std::string& root) {
  // A braced list becomes a JSON object only when each element is a pair that starts with a
  // string. {"utf-8", "utf-16"} holds plain strings and so becomes an array.
  return base::Json{{"processId", static_cast<int64_t>(::getpid())},
                    {"rootUri", pathToURI(root)},
                    {"capabilities",
                     {{"general", {{"positionEncodings", {"utf-8", "utf-16"}}}},
                      {"textDocument",
                       {{"publishDiagnostics", {{"versionSupport", true}}},
                        {"hover", {{"contentFormat", {"plaintext", "markdown"}}}}}}}}};
}

// Waits (bounded) until pred holds for the server's notifications.
bool waitNotes(childServer& s, const std::function<bool(const std::vector<std::string>&)>& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (pred(s.notesNow())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Giving up after 30 seconds makes the caller's assertion fail instead of hanging the test run.
  return false;
}

TEST(LspChildTest, DialogueWithTheFakeServer) {
  testsupport::TempDir ws("kestovan-lsp-child-");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server starts.
  std::ofstream(ws / "main.py") << "def greet(n):\n    return n  # BUG\n\nx = greet(1)\n";
  childServer s("python3",
                {fakeServerScript(), "--log", ws / "log.txt", "--encoding", "utf-8",
                 "--server-requests", "--odd-headers"},
                ws.path());
  ASSERT_TRUE(s.c);
  const base::Context ctx = base::Background();
  auto init = s.c->call(ctx, "initialize", initializeParams(ws.path()));
  ASSERT_TRUE(init) << init.error().Message();
  auto caps = base::ParseJson(*init);
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)["capabilities"]["positionEncoding"], "utf-8");
  // notify returns an error object that is false on success, hence ASSERT_FALSE for a write that
  // should work.
  ASSERT_FALSE(s.notify("initialized", base::Json::object()));

  const std::string uri = pathToURI(ws / "main.py");
  std::ifstream in(ws / "main.py");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(
      s.notify("textDocument/didOpen",
               {{"textDocument",
                 {{"uri", uri}, {"languageId", "python"}, {"version", 1}, {"text", text}}}}));
  // Diagnostics come as a notification at a time of the server's choosing, so there is no call to
  // wait on and the notes are polled.
  ASSERT_TRUE(waitNotes(s, [](const std::vector<std::string>& n) {
    for (const auto& line : n) {
      if (line.starts_with("textDocument/publishDiagnostics")) return true;
    }
    return false;
  }));
  std::string published;
  for (const auto& line : s.notesNow()) {
    if (line.starts_with("textDocument/publishDiagnostics ")) {
      // A note is the method, one space and the raw params, so what follows the first space is the
      // JSON text.
      published = line.substr(line.find(' ') + 1);
    }
  }
  auto diags = parsePublishDiagnostics(published);
  ASSERT_TRUE(diags);
  EXPECT_EQ(diags->Version, 1);
  EXPECT_EQ(formatDiagnostics("main.py", diags->Diagnostics),
            "1 diagnostic(s) in main.py:\n2:17 error [fake] bug: return n  # BUG");

  auto pos = locate(text, 4, "greet", "utf-8");
  ASSERT_TRUE(pos);
  const base::Json at = {{"textDocument", {{"uri", uri}}},
                         {"position", {{"line", pos->first}, {"character", pos->second}}}};
  auto def = s.c->call(ctx, "textDocument/definition", at);
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(formatLocations(ws.path(), "definition", parseLocations(*def)),
            "1 definition(s):\nmain.py:1  def greet(n):");
  base::Json refsParams = at;
  refsParams["context"] = {{"includeDeclaration", true}};
  auto refs = s.c->call(ctx, "textDocument/references", refsParams);
  ASSERT_TRUE(refs);
  EXPECT_EQ(formatLocations(ws.path(), "reference", parseLocations(*refs)),
            "2 reference(s):\nmain.py:1  def greet(n):\nmain.py:4  x = greet(1)");
  auto hover = s.c->call(ctx, "textDocument/hover", at);
  ASSERT_TRUE(hover);
  EXPECT_EQ(parseHover(*hover), "**greet**");

  auto shutdown = s.c->call(ctx, "shutdown");
  ASSERT_TRUE(shutdown);
  // call returns the raw result text, so a null result is the four letters "null" and not an empty
  // string.
  EXPECT_EQ(*shutdown, "null");
  ASSERT_FALSE(s.notify("exit"));
  base::Error waited = s.cmd->Wait();
  EXPECT_FALSE(waited) << waited.Message();
  // The reader may notice the end of the output a little after the child has been collected.
  // Waiting here makes failure() final and means that no handler is still running when requests is
  // checked.
  s.c->closed().Wait();
  EXPECT_TRUE(base::Is(s.c->failure(), ErrEOF));

  // What the server read: the integer-id configuration request answered with one null per item;
  // the one with a string id never reached the handler and got no answer.
  {
    std::lock_guard lock(s.mu);
    ASSERT_EQ(s.requests.size(), 1u);
    EXPECT_TRUE(s.requests[0].starts_with("7 workspace/configuration ")) << s.requests[0];
  }
  std::ifstream logIn(ws / "log.txt");
  std::vector<std::string> logged;
  for (std::string line; std::getline(logIn, line);) logged.push_back(line);
  EXPECT_NE(
      std::find(logged.begin(), logged.end(), R"({"jsonrpc":"2.0","id":7,"result":[null,null]})"),
      logged.end());
  // Ids count up from 1 per connection: initialize 1, definition 2, references 3, hover 4,
  // shutdown 5. The server's own id 7 belongs to a separate sequence and doesn't affect them.
  EXPECT_NE(
      std::find(logged.begin(), logged.end(), R"({"jsonrpc":"2.0","id":5,"method":"shutdown"})"),
      logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), R"({"jsonrpc":"2.0","method":"exit"})"),
            logged.end());
  for (const std::string& line : logged) EXPECT_EQ(line.find("str-1"), std::string::npos);
}

TEST(LspChildTest, BrokenFramesEndTheConnection) {
  struct tc {
    std::string kind, err;
  };
  // Each kind makes the fake server spoil its answer to initialize in one way. A length below 0 is
  // reported as a missing header, and the oversize case is one byte above kMaxFrame, the smallest
  // value that is refused. The error for "bad" quotes the rest of the header line with its leading
  // space, while the parser's own message shows the trimmed text.
  const std::vector<tc> cases = {
      {"lower", "missing Content-Length header"},
      {"negative", "missing Content-Length header"},
      {"bad", "bad Content-Length \" 12x\": strconv.Atoi: parsing \"12x\": invalid syntax"},
      {"oversize", "Content-Length 67108865 exceeds the 67108864-byte frame cap"},
      {"truncate", "unexpected EOF"},
      {"eof", "EOF"},
  };
  testsupport::TempDir ws("kestovan-lsp-broken-");
  for (const tc& c : cases) {
    childServer s("python3", {fakeServerScript(), "--break", "initialize:" + c.kind}, ws.path());
    ASSERT_TRUE(s.c);
    auto init = s.c->call(base::Background(), "initialize", initializeParams(ws.path()));
    ASSERT_FALSE(init) << c.kind;
    EXPECT_EQ(init.error().Message(), c.err) << c.kind;
    // The server still reads: a later request is written and fails at once with the same error.
    auto later = s.c->call(base::Background(), "shutdown");
    ASSERT_FALSE(later);
    // The write still succeeds here, so the error comes from the recorded err_ and not from the
    // pipe. Once the server is dead, the write itself fails, as
    // CallsAfterTheServerDiedFailWithoutEndingThisProgram shows.
    EXPECT_EQ(later.error(), init.error()) << c.kind;
  }
}

TEST(LspChildTest, RefusalsSilenceAndAServerThatWillNotStop) {
  testsupport::TempDir ws("kestovan-lsp-stubborn-");
  std::ofstream(ws / "a.go") << "func A() {}\n";
  childServer s("python3",
                {fakeServerScript(), "--refuse", "textDocument/hover:2", "--diagnostics", "silent",
                 "--ignore-shutdown"},
                ws.path());
  ASSERT_TRUE(s.c);
  ASSERT_TRUE(s.c->call(base::Background(), "initialize", initializeParams(ws.path())));
  ASSERT_FALSE(s.notify("textDocument/didOpen", {{"textDocument",
                                                  {{"uri", pathToURI(ws / "a.go")},
                                                   {"languageId", "go"},
                                                   {"version", 1},
                                                   {"text", "func A() {}\n"}}}}));
  const base::Json at = {{"textDocument", {{"uri", pathToURI(ws / "a.go")}}},
                         {"position", {{"line", 0}, {"character", 5}}}};
  // The ":2" in the refuse option covers these two calls; the same request succeeds the third
  // time, which shows that an error answer leaves the connection usable.
  for (int i = 0; i < 2; ++i) {
    auto refused = s.c->call(base::Background(), "textDocument/hover", at);
    ASSERT_FALSE(refused);
    // As finds the rpcError inside the general error, which gives access to the numeric code
    // without parsing the text.
    const rpcError* e = base::As<rpcError>(refused.error());
    ASSERT_NE(e, nullptr) << refused.error().Message();
    EXPECT_EQ(e->Code, -32801);
  }
  auto hover = s.c->call(base::Background(), "textDocument/hover", at);
  ASSERT_TRUE(hover) << hover.error().Message();
  EXPECT_EQ(parseHover(*hover), "**A**");
  // No diagnostics were published; "shutdown" is never answered, and the caller's deadline ends
  // only its own wait.
  EXPECT_TRUE(s.notesNow().empty());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  auto shutdown = s.c->call(ctx, "shutdown");
  ASSERT_FALSE(shutdown);
  EXPECT_TRUE(base::Is(shutdown.error(), base::DeadlineExceeded));
  ASSERT_FALSE(s.notify("exit"));
  // Running out of time removes only this call's entry from pending_; the reader goes on and the
  // connection has no failure.
  EXPECT_FALSE(s.c->failure());
  // No exit status can be collected yet, so the child is still running and the fixture's
  // destructor has to kill it.
  EXPECT_TRUE(s.cmd->Proc()->TryCollectExit() == std::nullopt);
}

TEST(LspChildTest, CallsAfterTheServerDiedFailWithoutEndingThisProgram) {
  testsupport::TempDir ws("kestovan-lsp-dead-");
  childServer s("python3",
                {fakeServerScript(), "--stall", "initialize:30", "--log", ws / "log.txt"},
                ws.path());
  ASSERT_TRUE(s.c);
  base::Result<std::string> pending;
  // Runs on its own thread because call blocks until the kill below. pending is written there and
  // read only after join, so it needs no lock.
  std::jthread caller([&] { pending = s.c->call(base::Background(), "initialize"); });
  // Once the server has read the request, it is killed while the request waits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls the server's log, since killing the child before it had read the request would not test
  // a call that is already waiting.
  for (;;) {
    std::ifstream log(ws / "log.txt");
    std::string line;
    if (std::getline(log, line) && line.find("initialize") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(s.cmd->Proc()->Signal(SIGKILL));
  caller.join();
  ASSERT_FALSE(pending);
  // This call had been written and was waiting, so it ends with the reader's error, the end of the
  // stream.
  EXPECT_TRUE(base::Is(pending.error(), ErrEOF)) << pending.error().Message();
  (void)s.cmd->Wait();
  for (int i = 0; i < 3; ++i) {
    auto r = s.c->call(base::Background(), "shutdown");
    ASSERT_FALSE(r);
    // These calls fail while writing, before they would wait, so they report EPIPE and not the
    // recorded ErrEOF. Getting this far also shows that SIGPIPE did not end the test program.
    EXPECT_EQ(base::ErrnoOf(r.error()), EPIPE) << r.error().Message();
  }
}

TEST(LspChildTest, RealServersShakeHands) {
  // Debian's clangd and pylsp: initialize, initialized, shutdown, exit.
  struct tc {
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<tc> servers = {{"clangd", {"--log=error"}}, {"pylsp", {}}};
  for (const tc& srv : servers) {
    testsupport::TempDir ws("kestovan-lsp-real-");
    childServer s(srv.program, srv.args, ws.path());
    ASSERT_TRUE(s.c) << srv.program;
    // One 60-second limit covers both calls of a server, so a slow start leaves less time for the
    // shutdown.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    auto init = s.c->call(ctx, "initialize", initializeParams(ws.path()));
    ASSERT_TRUE(init) << srv.program << ": " << init.error().Message();
    auto answer = base::ParseJson(*init);
    ASSERT_TRUE(answer && answer->contains("capabilities")) << *init;
    ASSERT_FALSE(s.notify("initialized", base::Json::object()));
    auto shutdown = s.c->call(ctx, "shutdown");
    ASSERT_TRUE(shutdown) << srv.program << ": " << shutdown.error().Message();
    EXPECT_EQ(*shutdown, "null") << srv.program;
    ASSERT_FALSE(s.notify("exit"));
    // No deadline applies here: this returns once the server has closed its output after exit.
    s.c->closed().Wait();
    EXPECT_TRUE(base::Is(s.c->failure(), ErrEOF)) << srv.program;
    base::Error waited = s.cmd->Wait();
    EXPECT_FALSE(waited) << srv.program << ": " << waited.Message();
  }
}

}  // namespace
}  // namespace kestovan::lsp
