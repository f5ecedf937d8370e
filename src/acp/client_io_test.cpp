// The client's file and terminal access against a real connection over pipes, with a scripted
// editor on the other end; and through the service, a session's built-in tools on the scripted
// vendor reaching the editor's buffers and terminals.
#include "acp/client_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/acp.h"
#include "acp/editor_testing.h"
#include "acp/service_testing.h"
#include "agent/agent.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/controller.h"
#include "provider/openai/openai.h"
#include "provider/types.h"
#include "session/session.h"
#include "testsupport/temp_dir.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "tool/builtin/workspace.h"
#include "tool/registry.h"

namespace kestovan::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using editor_testing::Answer;
using editor_testing::Editor;
using editor_testing::fail;
using editor_testing::never;
using editor_testing::ok;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Result = tool::builtin::TerminalRunner::Result;

// A connection of the agent with a scripted editor: each method answered by its entry (set
// before the first request of it), an unknown one refused.
class ClientIOTest : public ::testing::Test {
 protected:
  // A later entry replaces an earlier one for the same method. The tests rely on this to change
  // one answer of a complete script.
  void on(const std::string& method, std::function<Answer(const Json&)> answer) {
    std::lock_guard lock(mu_);
    script_[method] = std::move(answer);
  }
  void always(const std::string& method, Answer answer) {
    // The answer is captured by value because the entry is called long after this function has
    // returned, and possibly more than once.
    on(method, [answer](const Json&) { return answer; });
  }
  // The editor's usual terminal: create gives "t1", the rest succeed.
  void terminalScript(Json output) {
    // The wait reports exit code 0 whatever output is passed in, so a test that sees another exit
    // code knows it came from "terminal/output".
    always("terminal/create", ok({{"terminalId", "t1"}}));
    always("terminal/wait_for_exit", ok({{"exitCode", 0}}));
    always("terminal/kill", ok(Json::object()));
    always("terminal/output", ok(std::move(output)));
    always("terminal/release", ok(Json::object()));
  }
  // The objects made here share the one connection and the session id "s1", which the expected
  // parameters below repeat.
  std::shared_ptr<clientIO> io(ClientCapabilities caps, base::Clock& clock = base::RealClock()) {
    return std::make_shared<clientIO>(conn, "s1", caps, clock);
  }
  // Runs the command on a task of its own (the test answers or advances time meanwhile).
  std::future<Result> runAsync(std::shared_ptr<clientIO> c, base::Context ctx,
                               std::chrono::milliseconds timeout) {
    // The launch policy matters: a deferred task would not start before get(), and a test waiting
    // for the command's requests would wait in vain. The lambda holds its own reference to the
    // clientIO, but a fake clock stays the test's and must outlive the run.
    return std::async(std::launch::async,
                      [c, ctx, timeout] { return c->RunCommand(ctx, "make test", "/w", timeout); });
  }
  // The bounded wait reports a run that hangs as a failure. It is an EXPECT because an ASSERT
  // cannot be used in a function that returns a value.
  static Result get(std::future<Result>& f) {
    EXPECT_EQ(f.wait_for(editor_testing::kEditorWait), std::future_status::ready);
    return f.get();
  }

  // Declared before the editor, whose handler uses the lock and the script, so that both exist
  // before it and are destroyed after it.
  std::mutex mu_;
  std::map<std::string, std::function<Answer(const Json&)>> script_;
  Editor editor{[this](const std::string& method, const Json& params) -> Answer {
    // The entry is copied out under the lock and called after the lock is given up, so an entry
    // may itself change the script without deadlock.
    std::function<Answer(const Json&)> f;
    {
      std::lock_guard lock(mu_);
      auto it = script_.find(method);
      if (it != script_.end()) f = it->second;
    }
    return f ? f(params) : fail("method not found: " + method, -32601);
  }};
  std::shared_ptr<Conn> conn = editor.serveConn();
};

// Two objects with different capabilities make two calls each. The editor's record of requests
// shows which of the four left the process.
TEST_F(ClientIOTest, FilesGoToTheClientOnlyAsFarAsItsCapabilitiesReach) {
  always("fs/read_text_file", ok({{"content", "unsaved buffer"}}));
  always("fs/write_text_file", ok(Json::object()));
  const base::Context ctx = base::Background();

  // Terminal only: no file request at all; the tools use the disk.
  auto terminal_only = io({.Terminal = true});
  EXPECT_FALSE(terminal_only->ReadTextFile(ctx, "/w/a.txt").found);
  EXPECT_FALSE(terminal_only->WriteTextFile(ctx, "/w/a.txt", "x").handled);
  // Reading only: reads come from the buffer, writes reach the disk.
  auto reader = io({.ReadTextFile = true});
  auto read = reader->ReadTextFile(ctx, "/w/a.txt");
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.content, "unsaved buffer");
  EXPECT_FALSE(reader->WriteTextFile(ctx, "/w/a.txt", "x").handled);

  // One request out of four calls: the three that lacked their capability sent nothing, not even a
  // request that was then ignored.
  auto requests = editor.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "fs/read_text_file");
  // Neither "line" nor "limit": the tool cuts the text itself.
  EXPECT_EQ(requests[0]["params"], Json({{"sessionId", "s1"}, {"path", "/w/a.txt"}}));
}

TEST_F(ClientIOTest, AnyFailureOfAReadFallsBackToTheDisk) {
  // One refusal and three successful answers of the wrong shape, which fail at different points:
  // the request itself, the member's type, and the check that the result is an object.
  const std::vector<std::pair<std::string, Answer>> cases = {
      {"error answer", fail("no such buffer")},
      {"content of the wrong type", ok({{"content", 5}})},
      {"null result", ok(nullptr)},
      {"a string result", ok("text")},
  };
  // One reader serves all cases, so a failed read must not stop it from asking again for the next
  // one.
  auto reader = io({.ReadTextFile = true});
  for (const auto& [name, answer] : cases) {
    always("fs/read_text_file", answer);
    EXPECT_FALSE(reader->ReadTextFile(base::Background(), "/w/a.txt").found) << name;
  }
  // As many requests as cases shows that the client was asked in each, and that not found was its
  // answer's doing.
  EXPECT_EQ(editor.requests("fs/read_text_file").size(), cases.size());
}

TEST_F(ClientIOTest, AWriteIsTheClientsEvenWhenItFails) {
  // The same object is used for the success and the refusal below; only the script changes between
  // them.
  auto writer = io({.WriteTextFile = true});
  always("fs/write_text_file", ok(Json::object()));
  auto done = writer->WriteTextFile(base::Background(), "/w/a.txt", "new text");
  EXPECT_TRUE(done.handled);
  EXPECT_FALSE(done.err);
  EXPECT_EQ(editor.requests("fs/write_text_file").at(0)["params"],
            Json({{"sessionId", "s1"}, {"path", "/w/a.txt"}, {"content", "new text"}}));

  // Replaces the successful answer above. The write stays handled, so the tool must not turn to
  // the disk, and the client's message arrives unchanged as the error.
  always("fs/write_text_file", fail("buffer is read-only"));
  auto refused = writer->WriteTextFile(base::Background(), "/w/a.txt", "new text");
  EXPECT_TRUE(refused.handled);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message(), "buffer is read-only");
  // Reading was not offered.
  EXPECT_TRUE(editor.requests("fs/read_text_file").empty());
}

TEST_F(ClientIOTest, ACommandRunsInAClientTerminalAndItsEndBecomesTheError) {
  struct Case {
    std::string name;
    Answer output;
    std::string want_output;
    std::string want_err;  // "" for none
  };
  // The cases vary the output answer alone. A null member counts as absent, a missing "truncated"
  // as false, and the truncated case names no exit status and so gives no error.
  const std::vector<Case> cases = {
      {"exit code 2",
       ok({{"output", "boom\n"}, {"truncated", false}, {"exitStatus", {{"exitCode", 2}}}}),
       "boom\n", "exit status 2"},
      {"exit code 0",
       ok({{"output", "fine\n"}, {"exitStatus", {{"exitCode", 0}, {"signal", nullptr}}}}), "fine\n",
       ""},
      {"signal",
       ok({{"output", ""}, {"exitStatus", {{"exitCode", nullptr}, {"signal", "SIGTERM"}}}}), "",
       "terminated by signal SIGTERM"},
      {"truncated", ok({{"output", "abc"}, {"truncated", true}}),
       "abc\n\u2026(output truncated by the client terminal)", ""},
      // Without the output the outcome is unknown: never a success.
      {"output refused", fail("gone"), "", "terminal output: gone"},
      {"output undecodable", ok({{"output", "x"}, {"exitStatus", {{"exitCode", "2"}}}}), "",
       "terminal output: undecodable answer"},
  };
  auto runner = io({.Terminal = true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the complete script again and then replaces the output answer. In the opposite order
    // the case's own answer would be overwritten by the empty one.
    terminalScript(Json::object());
    always("terminal/output", c.output);
    // The editor's record grows over all the cases, so each looks only at what came after this
    // mark. At four requests a command, the second case starts at 4 and the third at 8.
    const size_t before = editor.requests().size();
    Result r = runner->RunCommand(base::Background(), "make test && echo ok", "/w",
                                  std::chrono::seconds(30));
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.output, c.want_output);
    // The error is compared as text, with "" standing for none, so one column covers both
    // outcomes.
    EXPECT_EQ(r.err ? r.err.Message() : "", c.want_err);

    auto requests = editor.requests();
    std::vector<std::string> methods;
    // Collects the methods of this case alone. There is no kill among them, as the wait ended by
    // itself.
    for (size_t i = before; i < requests.size(); ++i) methods.push_back(requests[i]["method"]);
    EXPECT_THAT(methods, ElementsAre("terminal/create", "terminal/wait_for_exit", "terminal/output",
                                     "terminal/release"));
    // The command line goes over whole, "&&" included, with no splitting into a program and its
    // arguments.
    EXPECT_EQ(requests.at(before)["params"], Json({{"sessionId", "s1"},
                                                   {"command", "make test && echo ok"},
                                                   {"cwd", "/w"},
                                                   {"outputByteLimit", 1048576}}));
    // The create request sits at the mark, so the follow-ups start one later. They carry the two
    // ids and nothing else, even the output request of a case that fails.
    for (size_t i = before + 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i]["params"], Json({{"sessionId", "s1"}, {"terminalId", "t1"}}));
    }
  }
}

TEST_F(ClientIOTest, WithoutATerminalTheCommandRunsLocally) {
  // Not offered: nothing is asked.
  EXPECT_FALSE(io({.ReadTextFile = true})
                   ->RunCommand(base::Background(), "ls", "/w", std::chrono::seconds(1))
                   .handled);
  // Checked before the refusals below add their own requests to the record.
  EXPECT_TRUE(editor.requests().empty());

  // Each of these leaves the command without a usable terminal: an error, an id of blanks, no id,
  // and an id of the wrong type.
  const std::vector<std::pair<std::string, Answer>> refusals = {
      {"refused", fail("terminals are disabled")},
      {"blank id", ok({{"terminalId", "  "}})},
      {"no id", ok(Json::object())},
      {"undecodable", ok({{"terminalId", 7}})},
  };
  auto runner = io({.Terminal = true});
  for (const auto& [name, answer] : refusals) {
    always("terminal/create", answer);
    Result r = runner->RunCommand(base::Background(), "ls", "", std::chrono::seconds(1));
    EXPECT_FALSE(r.handled) << name;
    // A refusal is not an error to the tool. The call is merely unhandled, which leaves it free to
    // run the command locally.
    EXPECT_FALSE(r.err) << name;
  }
  // Only the creations: no terminal exists, so none is released. An empty folder is left out.
  auto requests = editor.requests();
  // Four cases and four requests, so a case that went on to wait or release would show here as an
  // extra one.
  ASSERT_EQ(requests.size(), refusals.size());
  for (const Json& r : requests) {
    EXPECT_EQ(r["method"], "terminal/create");
    EXPECT_FALSE(r["params"].contains("cwd"));
    EXPECT_FALSE(r["params"].contains("args"));
  }
}

TEST_F(ClientIOTest, ACommandPastItsTimeoutIsKilledAndStillReleased) {
  terminalScript({{"output", "partial"}, {"exitStatus", {{"signal", "SIGKILL"}}}});
  // Replaces the script's quick answer, so that the command can end by its timeout alone.
  always("terminal/wait_for_exit", never());
  // The 30 seconds pass on this clock and cost the test no real time.
  base::FakeClock clock;
  auto run = runAsync(io({.Terminal = true}, clock), base::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(editor.waitForRequests("terminal/wait_for_exit"));
  // The timeout must be registered before time moves. A clock advanced too early would leave the
  // command a full 30 seconds that nobody advances.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::seconds(30));
  Result r = get(run);
  EXPECT_TRUE(r.handled);
  // The output is still fetched after the kill, so what the command wrote before its timeout is
  // not lost.
  EXPECT_EQ(r.output, "partial");
  ASSERT_TRUE(r.err);
  // The output answer also names SIGKILL, but the timeout ranks above the signal it caused.
  EXPECT_EQ(r.err.Message(), "command timed out after 30s (terminal killed)");
  EXPECT_THAT(editor.requestMethods(),
              ElementsAre("terminal/create", "terminal/wait_for_exit", "terminal/kill",
                          "terminal/output", "terminal/release"));
}

TEST_F(ClientIOTest, TheTimeoutIsWrittenInTheCompactDurationForm) {
  // Output without an exit status, so the timeout is the one cause there is to report.
  terminalScript({{"output", ""}});
  always("terminal/wait_for_exit", never());
  // Whole units are written down to the seconds, as in "1h0m0s", and 1500 milliseconds become the
  // fraction "1.5s".
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> cases = {
      {std::chrono::minutes(2), "2m0s"},
      {std::chrono::hours(1), "1h0m0s"},
      {std::chrono::milliseconds(1500), "1.5s"},
  };
  for (const auto& [timeout, text] : cases) {
    // A new clock for each case, so the waiter counted below is this command's and not one left
    // from the case before.
    base::FakeClock clock;
    auto run = runAsync(io({.Terminal = true}, clock), base::Background(), timeout);
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(timeout);
    Result r = get(run);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), "command timed out after " + text + " (terminal killed)");
  }
}

TEST_F(ClientIOTest, ACancelledCallerKillsNothingButTheTerminalIsStillReleased) {
  terminalScript({{"output", "half"}, {"exitStatus", {{"exitCode", 1}}}});
  // Keeps the command waiting until the cancellation, on the real clock; the timeout of 30 seconds
  // is not meant to be reached.
  always("terminal/wait_for_exit", never());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = runAsync(io({.Terminal = true}), ctx, std::chrono::seconds(30));
  // Cancelling before this point could end the creation instead, and the call would then come back
  // unhandled.
  ASSERT_TRUE(editor.waitForRequests("terminal/wait_for_exit"));
  cancel();
  Result r = get(run);
  EXPECT_TRUE(r.handled);
  // This text was requested after the cancellation, which shows that the output request does not
  // run under the caller's context.
  EXPECT_EQ(r.output, "half");
  ASSERT_TRUE(r.err);
  // The caller's own end comes first, before the exit code.
  EXPECT_TRUE(base::Is(r.err, base::Canceled)) << r.err.Message();
  EXPECT_THAT(editor.requestMethods(), ElementsAre("terminal/create", "terminal/wait_for_exit",
                                                   "terminal/output", "terminal/release"));
}

TEST_F(ClientIOTest, AFailedWaitIsTheCommandsError) {
  // The exit code 3 is there to be passed over: a failed wait ranks above what the output says.
  terminalScript({{"output", "so far"}, {"exitStatus", {{"exitCode", 3}}}});
  always("terminal/wait_for_exit", fail("terminal vanished"));
  // The empty timeout is zero, so the wait has no limit. The failure is therefore the client's own
  // and leads to no kill.
  Result r = io({.Terminal = true})->RunCommand(base::Background(), "make", "/w", {});
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.output, "so far");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "terminal vanished");
  EXPECT_THAT(editor.requestMethods(), ElementsAre("terminal/create", "terminal/wait_for_exit",
                                                   "terminal/output", "terminal/release"));
}

TEST_F(ClientIOTest, RequestsUnderANeverCancelledContextEndWhenTheInputCloses) {
  terminalScript(Json::object());
  // The wait succeeds and the output request hangs. It runs under a context that neither the
  // caller nor a timeout ends, which leaves the closing of the connection as its way out.
  always("terminal/output", never());
  auto run = runAsync(io({.Terminal = true}), base::Background(), {});
  // The input may close only once the output request is under way; closed earlier, it would fail
  // the creation or the wait instead.
  ASSERT_TRUE(editor.waitForRequests("terminal/output"));
  editor.closeInput();
  // The connection's end fails the output request; the release finds the connection closed.
  Result r = get(run);
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(r.err);
  // The prefix shows that the output request failed and not the wait, whose error would be passed
  // on without one.
  EXPECT_EQ(r.err.Message(), "terminal output: acp: connection closed");
  auto served = editor.served();
  // First that serving has ended at all, then that it ended without an error, as the end of the
  // input is an ordinary end.
  ASSERT_TRUE(served);
  EXPECT_FALSE(*served);
  // The release is missing from the list because it was attempted after the connection had closed
  // and did not reach the editor.
  EXPECT_THAT(editor.requestMethods(),
              ElementsAre("terminal/create", "terminal/wait_for_exit", "terminal/output"));
}

// ---- Through the service ---------------------------------------------------------------------

// Builds each session's controller on an agent over the scripted vendor, with the built-in read,
// write and shell tools of the session's folder; records what client access each build got.
class cioFactory final : public Factory {
 public:
  // The URL is that of the scripted vendor, which plays the model for the sessions built here.
  explicit cioFactory(std::string url) : url_(std::move(url)) {}

  base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context&,
                                                                SessionParams params) override {
    {
      // The lock covers the record alone and is given up before the slower building of the
      // controller.
      std::lock_guard lock(mu_);
      builds_.push_back({params.FileOverlay != nullptr, params.Terminal != nullptr});
    }
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    ws.WorkDir = params.Cwd;
    // Handed over as they came, null included. A null member leaves the tools with local access,
    // so the factory needs no case of its own for it.
    ws.FileOverlay = params.FileOverlay;
    ws.TerminalRunner = params.Terminal;
    auto registry = tool::NewRegistry();
    // The three tools that can make use of the client's access, which keeps the model's choice
    // small.
    for (auto& t : ws.Tools({"read_file", "write_file", "bash"})) registry->Add(t);
    auto parts = svctest::vendorParts(url_, params, "m1", "you are a test", registry);
    if (!parts) return base::Fail(parts.error());
    control::Parts p = std::move(*parts);
    return control::New(std::move(p));
  }

  // (file overlay installed, terminal installed) of every build, in order.
  std::vector<std::pair<bool, bool>> builds() {
    // Returns a copy made under the lock, so the caller can compare it while further sessions are
    // built.
    std::lock_guard lock(mu_);
    return builds_;
  }

 private:
  std::string url_;
  std::mutex mu_;
  std::vector<std::pair<bool, bool>> builds_;
};

class ClientIOServiceTest : public ::testing::Test {
 protected:
  ClientIOServiceTest() {
    // The folder must exist before a session is opened in it. The members are already constructed
    // here, so the temporary folder and the vendor's URL can be used.
    fs::create_directories(workspace());
    factory = std::make_shared<cioFactory>(vendor.URL());
  }
  std::string workspace() const { return dir / "ws"; }
  // initialize with these capabilities, then a new session; its id.
  std::string newSession(Editor& e, const Json& caps) {
    // May be called several times on one editor. Each call announces its capabilities anew, and
    // the session opened next is built from them.
    Json init = e.call("initialize", {{"protocolVersion", 1}, {"clientCapabilities", caps}});
    EXPECT_TRUE(init.contains("result")) << init.dump();
    Json r = e.call("session/new", {{"cwd", workspace()}, {"mcpServers", Json::array()}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    // After a failed call the id is "" and the test goes on, as the EXPECT above has already
    // recorded the failure with the answer's text.
    return r.contains("result") ? r["result"].value("sessionId", "") : "";
  }
  // The content of the last tool result message in the vendor's request i.
  std::string toolResultSent(size_t i) {
    // i counts the vendor's chat requests from 0. The first carries the user's prompt, so the
    // result of the first tool call is found in request 1 and that of the second in request 2.
    auto reqs = vendor.Requests(testvendor::kChatPath);
    if (reqs.size() <= i) return "<no request>";
    auto body = reqs[i].JSON();
    if (!body) return "<unparsable>";
    std::string last = "<no tool message>";
    // A chat request repeats the conversation so far, so a later one holds the earlier tool
    // results as well. Keeping the last match picks the newest. The bracketed texts tell apart the
    // ways of finding none.
    for (const Json& m : (*body)["messages"]) {
      if (m.value("role", "") == "tool") last = m.value("content", "");
    }
    return last;
  }

  // The folder and the vendor come before the factory, which is built from the vendor's URL.
  testsupport::TempDir dir{"kestovan-acp-clientio-"};
  testvendor::Vendor vendor;
  std::shared_ptr<cioFactory> factory;
};

// One editor opens five sessions, four of them after an "initialize" of their own, and the
// factory's record shows what each build was given.
TEST_F(ClientIOServiceTest, EachBuildGetsTheAccessTheLastInitializeOffered) {
  Editor e;
  e.serve(factory);
  // Before any initialize, and for an editor offering nothing: no access.
  Json r = e.call("session/new", {{"cwd", workspace()}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  newSession(e, {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}});
  // Writing alone is enough for the overlay, which is why the third pair below starts with true.
  newSession(e, {{"fs", {{"writeTextFile", true}}}});
  newSession(e, {{"terminal", true}});
  newSession(e, {{"fs", {{"readTextFile", true}}}, {"terminal", true}});
  EXPECT_THAT(factory->builds(),
              ElementsAre(std::pair(false, false), std::pair(false, false), std::pair(true, false),
                          std::pair(false, true), std::pair(true, true)));
}

TEST_F(ClientIOServiceTest, TheModelsToolsReadTheBufferAndRunInTheTerminal) {
  // The disk and the editor hold different texts for the same file, so the tool result reveals
  // which of them was read.
  std::ofstream(fs::path(workspace()) / "a.txt") << "text on disk\n";
  // Three answers are queued for one turn: a read, a shell command, then plain text that calls no
  // tool and so ends the turn.
  vendor.Enqueue(testvendor::kChatPath,
                 testvendor::ChatToolCalls({{"c1", "read_file", R"({"path":"a.txt"})"}}));
  vendor.Enqueue(testvendor::kChatPath,
                 testvendor::ChatToolCalls({{"c2", "bash", R"({"command":"make check"})"}}));
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("done"));

  // The handler below captures the lock and the list by reference. Declared before the editor,
  // they are destroyed after it.
  std::mutex mu;
  std::vector<std::string> read_paths;
  Editor e([&](const std::string& method, const Json& params) -> Answer {
    if (method == "fs/read_text_file") {
      std::lock_guard lock(mu);
      read_paths.push_back(params.value("path", ""));
      // The text exists nowhere on disk, like a buffer the user has not saved.
      return ok({{"content", "text in the editor\n"}});
    }
    if (method == "terminal/create") return ok({{"terminalId", "term-1"}});
    if (method == "terminal/wait_for_exit") return ok({{"exitCode", 2}});
    if (method == "terminal/output") {
      return ok({{"output", "check failed\n"}, {"exitStatus", {{"exitCode", 2}}}});
    }
    if (method == "terminal/release") return ok(Json::object());
    // Approves the tool call once if the agent asks for permission; a refusal would keep the
    // command from reaching the terminal.
    if (method == "session/request_permission") {
      return ok({{"outcome", {{"outcome", "selected"}, {"optionId", "allow_once"}}}});
    }
    return fail("method not found: " + method, -32601);
  });
  e.serve(factory);
  const std::string id = newSession(
      e, {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", true}});
  // The call returns when the turn is over, so the records checked below are complete by then.
  Json r =
      e.call("session/prompt",
             {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", "go"}}})}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"].value("stopReason", ""), "end_turn");

  {
    std::lock_guard lock(mu);
    // The model named the file "a.txt", while the client received the full path in the session's
    // folder. The path is resolved before the overlay is asked.
    EXPECT_THAT(read_paths, ElementsAre((fs::path(workspace()) / "a.txt").string()));
  }
  // Request 1 is the one the agent sent after the read, with the tool's result in it.
  EXPECT_THAT(toolResultSent(1), HasSubstr("text in the editor"));
  EXPECT_THAT(toolResultSent(1), ::testing::Not(HasSubstr("text on disk")));
  // The command ran in the editor's terminal in the session's folder; its exit code is the
  // tool's error.
  auto created = e.requests("terminal/create");
  // The assertion on the count comes first because the lines after it index the one request.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["params"]["sessionId"], id);
  EXPECT_EQ(created[0]["params"]["command"], "make check");
  EXPECT_EQ(created[0]["params"]["cwd"], workspace());
  EXPECT_EQ(e.requests("terminal/release").size(), 1u);
  // RunCommand turned the exit code into an error, and its text reaches the model as part of the
  // tool's result.
  EXPECT_THAT(toolResultSent(2), HasSubstr("exit status 2"));
}

}  // namespace
}  // namespace kestovan::acp
