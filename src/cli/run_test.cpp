// The one-shot run over a real controller: a real agent on the scripted vendor on 127.0.0.1,
// built by the test's own controller builder in place of runtime assembly.
#include "cli/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/clock.h"
#include "cli/cli_build.h"
#include "cli/cli_command_testing.h"
#include "cli/session_testing.h"
#include "control/controller.h"
#include "event/event.h"
#include "provider/openai/openai.h"
#include "provider/retry.h"
#include "session/lease.h"
#include "session/list.h"
#include "session/meta.h"
#include "session/save.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "tool/registry.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;

std::string runTestRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The code stays -1 until a run has returned; out and err hold what that run wrote to its output
// descriptor and its error FILE.
struct runResult {
  int code = -1;
  std::string out, err;
};

// Run and the helpers are public because the run_sigterm child role calls them on its own fixture
// object from outside the class.
class RunTest : public testing::cliCommandFixture {
 protected:
  // The provider's waits go by a fake clock that no test here advances; the test that needs
  // retries to elapse brings its own provider and clock.
  provider::openai::Options providerOptions() override {
    provider::openai::Options popts;
    popts.clock = &provider_clock_;
    return popts;
  }

 public:
  // Calls the command in this process, with files in the fixture's folder as its standard input
  // and output. The three string streams satisfy runStreams but are not looked at, so text sent to
  // them does not show up in the result.
  runResult Run(const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt) {
    std::string in_path = dir_ / "stdin";
    {
      // Truncated on each run, so a run without input sees an empty file and not the previous
      // run's text. The enclosing block closes the stream, which flushes it, before the file is
      // opened for reading.
      std::ofstream f(in_path, std::ios::binary | std::ios::trunc);
      if (input) f << *input;
    }
    std::string out_path = dir_ / "stdout";
    int in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::FILE* err = std::tmpfile();
    std::istringstream tin;
    std::ostringstream tout, terr;
    runResult r;
    r.code = runAgentWith(
        runStreams{
            .in_fd = in_fd, .out_fd = out_fd, .err = err, .in = &tin, .out = &tout, .errs = &terr},
        args, "dev");
    close(in_fd);
    close(out_fd);
    r.out = runTestRead(out_path);
    // Read before fclose, because a tmpfile is deleted when it is closed.
    r.err = testsupport::StreamText(err);
    std::fclose(err);
    return r;
  }

  // A listing that fails comes back as an empty list, so a test expecting sessions fails on the
  // count.
  std::vector<session::SessionInfo> Sessions() {
    auto list = session::ListSessions(resolveCLISessionDir());
    return list ? *list : std::vector<session::SessionInfo>{};
  }

  void Enqueue(testvendor::Reply r) { vendor_.Enqueue(std::string(testvendor::kChatPath), r); }
  // Walks the whole message list and overwrites out each time, which leaves the last user message
  // with string content. A request that was not made or a body that does not parse gives an empty
  // string.
  std::string LastUserText(size_t i) {
    auto reqs = vendor_.Requests(testvendor::kChatPath);
    if (i >= reqs.size()) return {};
    auto body = reqs[i].JSON();
    std::string out;
    if (!body) return out;
    for (const auto& m : (*body)["messages"]) {
      if (m.value("role", "") == "user" && m["content"].is_string()) {
        out = m["content"].get<std::string>();
      }
    }
    return out;
  }
  // A saved conversation of one turn in the run's session folder.
  std::string SeedSession(const std::string& user_text) {
    return testing::seedOneTurnSession(resolveCLISessionDir(), "m1", user_text, "seeded answer",
                                       "");
  }
  size_t Requests() { return vendor_.Requests(testvendor::kChatPath).size(); }

  base::FakeClock provider_clock_;
};

TEST_F(RunTest, TextRunBuildsHeadless) {
  Enqueue(testvendor::ChatText("hello there"));
  auto r = Run({"say", " hi "});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("hello there"), std::string::npos);
  // The arguments are joined with one space and the outer blanks trimmed: "say" and " hi " become
  // "say  hi ", then "say  hi" with two spaces inside.
  EXPECT_EQ(LastUserText(0), "say  hi");
  EXPECT_EQ(last_opts_.HeadlessApprovalMode, "ask");
  EXPECT_EQ(last_opts_.MaxStepsKey, "--max-steps");
  EXPECT_TRUE(last_opts_.RequireKey);
  EXPECT_EQ(last_opts_.TokenMode, "full");
  EXPECT_EQ(last_opts_.AutoPricingCurrency, "USD");
}

TEST_F(RunTest, OutputForms) {
  Enqueue(testvendor::ChatText("only this"));
  auto print = Run({"-p", "x"});
  ASSERT_EQ(print.code, 0) << print.err;
  EXPECT_EQ(print.out, "only this\n");

  Enqueue(testvendor::ChatText("as json"));
  auto json = Run({"--output-format", "json", "x"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto rec = nlohmann::json::parse(json.out);
  EXPECT_EQ(rec["result"], "as json");
  EXPECT_EQ(rec["is_error"], false);
  EXPECT_FALSE(rec["session_id"].get<std::string>().empty());

  Enqueue(testvendor::ChatText("streamed"));
  auto stream = Run({"--output-format=stream-json", "x"});
  ASSERT_EQ(stream.code, 0) << stream.err;
  std::vector<std::string> lines;
  std::istringstream in(stream.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // More than one line shows that other records came before the result, which must be the last.
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines.back())["result"], "streamed");

  Enqueue(testvendor::ChatText("machine"));
  auto events = Run({"--events-jsonl", "x"});
  ASSERT_EQ(events.code, 0) << events.err;
  // Cuts out the last line. The search starts at size - 2 to step over the final newline: in
  // "a\nb\n" (size 4) it starts at index 2, finds the newline at 1 and keeps "b\n". With a single
  // line rfind gives npos, and npos + 1 is 0, so the whole output is kept.
  std::string last = events.out.substr(events.out.rfind('\n', events.out.size() - 2) + 1);
  auto done = nlohmann::json::parse(last);
  EXPECT_EQ(done["session_id"].get<std::string>().rfind("session_", 0), 0u) << last;
  EXPECT_EQ(events.out.find("machine\""), std::string::npos);  // redacted: no answer text
}

TEST_F(RunTest, TaskFromStandardInput) {
  Enqueue(testvendor::ChatText("ok"));
  auto r = Run({}, "  the piped task\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(LastUserText(0), "the piped task");

  auto empty = Run({}, "  \n");
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "usage: kestovan -p [--model NAME] <task>\n");
  // Still 1, from the first run: blank input is refused before the model is asked.
  EXPECT_EQ(Requests(), 1u);
}

TEST_F(RunTest, MetricsFile) {
  // The counts agree with each other: 60 cached and 40 uncached tokens make the 100 of the prompt,
  // and 20 more make 120. One reply without tool calls is one step.
  Enqueue(testvendor::ChatText(
      "counted",
      {.prompt = 100, .completion = 20, .total = 120, .cache_hit = 60, .cache_miss = 40}));
  std::string path = dir_ / "m.json";
  auto r = Run({"--metrics", path, "x"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto m = nlohmann::json::parse(runTestRead(path));
  EXPECT_EQ(m["prompt_tokens"], 100);
  EXPECT_EQ(m["completion_tokens"], 20);
  EXPECT_EQ(m["cache_hit_tokens"], 60);
  EXPECT_EQ(m["steps"], 1);

  auto bad = Run({"--metrics", (dir_ / "missing/dir/m.json"), "x"});
  Enqueue(testvendor::ChatText("x"));  // the second run's reply arrives after its failure
  EXPECT_NE(bad.err.find("error: "), std::string::npos);
}

struct usageCase {
  std::vector<std::string> args;
  int code;
  std::string err;  // a part of standard error
};

TEST_F(RunTest, RefusalsAndTheirExitCodes) {
  // Code 2 marks a command line that is refused as written; code 1 marks one that is well formed
  // but names or implies a session that cannot be resumed.
  const usageCase cases[] = {
      {{"--bogus"}, 2, "bogus"},
      {{"--help"}, 2, "--permission-mode"},
      {{"--auto", "--permission-mode", "ask", "x"},
       2,
       "error: --auto/-y cannot be combined with --permission-mode\n"},
      {{"--events-jsonl", "--output-format", "text", "x"},
       2,
       "error: --events-jsonl cannot be combined with --output-format\n"},
      {{"--permission-mode", "plan", "x"},
       2,
       "error: --permission-mode plan requires an interactive session\n"},
      {{"--output-format", "yaml", "x"}, 2, "error: unknown output format"},
      {{"--allowed-tools", "Bash(ls", "x"}, 2, "unclosed '('"},
      {{"--profile", "turbo", "x"}, 2, "unknown runtime profile"},
      {{"--dir", "/no/such/folder", "x"}, 2, "error: "},
      {{"--copy", "x"}, 2, "error: --copy requires --resume or --continue\n"},
      {{"-c", "--copy", "x"}, 1, "no saved session to resume"},
      {{"--resume", "/no/such.jsonl", "x"}, 1, "error: "},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << ": " << r.err;
  }
  // Checked after the whole table: none of the refusals may get as far as building a controller or
  // asking the vendor.
  EXPECT_EQ(builds_, 0);
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(RunTest, AutoAloneRunsInAutoMode) {
  Enqueue(testvendor::ChatText("ok"));
  // This refused run makes no request, so the reply queued above is still there for the next one.
  auto r = Run({"-y", "--allowed-tools", "Read", "--permission-mode=x", "x"});
  EXPECT_EQ(r.code, 2);  // -y with an explicit mode, whatever its value
  // The list splits at blanks and commas alike, and a repeated name is dropped: "Read Read,Grep"
  // gives Read, Grep in their first order.
  auto ok = Run({"-y", "--allowed-tools", "Read Read,Grep", "x"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(last_opts_.HeadlessApprovalMode, "auto");
  EXPECT_EQ(last_opts_.PermissionAllow, (std::vector<std::string>{"Read", "Grep"}));
}

TEST_F(RunTest, FailuresOfTheWork) {
  build_error_ = base::NewError("unknown model \"nope\"");
  auto text = Run({"x"});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.err, "error: unknown model \"nope\"\n");
  // With JSON output the failure belongs in the record on standard output, so standard error must
  // stay empty.
  auto json = Run({"--output-format", "json", "x"});
  EXPECT_EQ(json.code, 1);
  auto rec = nlohmann::json::parse(json.out);
  EXPECT_EQ(rec["is_error"], true);
  EXPECT_EQ(json.err, "");
  // Cleared so that the following runs get a controller and fail at the vendor instead.
  build_error_ = {};

  Enqueue(testvendor::ChatError(400, "bad request here"));
  auto failed = Run({"x"});
  EXPECT_EQ(failed.code, 1);
  // Equal first and last positions mean the line is not printed twice. Both are npos when it is
  // missing, which the next check rules out.
  EXPECT_EQ(failed.err.rfind("\nerror: "), failed.err.find("\nerror: "));
  EXPECT_NE(failed.err.find("\nerror: "), std::string::npos) << failed.err;

  Enqueue(testvendor::ChatError(400, "bad request here"));
  auto failed_json = Run({"--output-format", "json", "x"});
  EXPECT_EQ(failed_json.code, 1);
  EXPECT_EQ(nlohmann::json::parse(failed_json.out)["is_error"], true);
  EXPECT_EQ(failed_json.err.find("error:"), std::string::npos) << failed_json.err;

  // The failed runs above must have left nothing that --continue would pick up.
  auto none = Run({"--continue", "x"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("no saved session to resume"), std::string::npos);
}

// "--print" keeps standard output to the final answer, so a failed run says why on standard error:
// a refused key, a vendor that cannot be reached (after every retry) and a controller that cannot
// be built, each as the one error line plain runs print.
TEST_F(RunTest, FailedPrintRunsSayWhyOnStandardError) {
  Enqueue(testvendor::ChatError(401, "invalid api key"));
  auto auth = Run({"-p", "x"});
  EXPECT_EQ(auth.code, 1);
  EXPECT_EQ(auth.out, "");
  EXPECT_EQ(auth.err.rfind("error: ", 0), 0u) << auth.err;
  EXPECT_NE(auth.err.find("401"), std::string::npos) << auth.err;
  // Together with the prefix check, this proves exactly one error line marker.
  EXPECT_EQ(auth.err.find("error: "), auth.err.rfind("error: ")) << auth.err;

  // A port nothing listens on: the run keeps retrying on the provider's clock, advanced here
  // whenever it waits, and fails once the attempts are spent.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is 0 here, so the kernel picks a free one, and getsockname reads back which.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);  // bound, never listening, now closed: connections are refused
  provider::Config cfg;
  cfg.Name = "acme";
  cfg.BaseURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";
  cfg.Model = "m1";
  base::FakeClock clock;
  provider::openai::Options popts;
  popts.clock = &clock;
  // Replaces the fixture's provider, so the next run goes to the closed port and its retry waits
  // land on the local clock.
  prov_ = *provider::openai::New(cfg, popts);
  runResult refused;
  std::atomic<bool> done{false};
  // The run blocks in its retry waits, so it needs a thread of its own while this one moves the
  // clock.
  std::thread run([&] {
    refused = Run({"-p", "x"});
    done = true;
  });
  // Each round waits up to 100 ms of real time for a sleeper, so 600 rounds bound the loop to
  // about a minute.
  for (int i = 0; !done && i < 600; ++i) {
    if (clock.BlockUntilWaiters(1, std::chrono::milliseconds(100))) {
      // One second past kRetryMaxDelay, so a single step outlasts any wait up to that limit.
      clock.Advance(provider::kRetryMaxDelay + std::chrono::seconds(1));
    }
  }
  // Joined before refused is read, since the other thread writes it without a lock.
  run.join();
  // One wait for each retry; the first attempt has none before it.
  EXPECT_EQ(clock.Sleeps().size(), static_cast<size_t>(provider::kMaxRetries));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("error: ", 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find("request failed"), std::string::npos) << refused.err;

  build_error_ = base::NewError("unknown model \"nope\"");
  auto unbuilt = Run({"-p", "x"});
  EXPECT_EQ(unbuilt.code, 1);
  EXPECT_EQ(unbuilt.out, "");
  EXPECT_EQ(unbuilt.err, "error: unknown model \"nope\"\n");
}

TEST_F(RunTest, ContinueCarriesTheConversationAndCopyForks) {
  std::string original = SeedSession("first task");
  ASSERT_EQ(Sessions().size(), 1u);

  Enqueue(testvendor::ChatText("second answer"));
  auto again = Run({"-c", "second task"});
  ASSERT_EQ(again.code, 0) << again.err;
  auto body = vendor_.Requests(testvendor::kChatPath)[0].JSON();
  ASSERT_TRUE(body);
  // The seeded user text in the new request shows that the earlier turn was sent along, not just
  // found on disk.
  EXPECT_NE(body->dump().find("first task"), std::string::npos);
  EXPECT_EQ(Sessions().size(), 1u);  // continued in place

  Enqueue(testvendor::ChatText("third answer"));
  auto copy = Run({"--resume", original, "--copy", "third task"});
  ASSERT_EQ(copy.code, 0) << copy.err;
  EXPECT_NE(copy.out.find("continuing in a session copy: "), std::string::npos);
  // The copy adds a session and leaves the original: 1 becomes 2. In a plain run the notice goes
  // to standard output, while under -p it goes to standard error.
  EXPECT_EQ(Sessions().size(), 2u);
}

// ---- Real processes: this test program started again in a child role ----

struct runChild {
  pid_t pid = -1;
  int to_child = -1;    // the child's standard input
  int from_child = -1;  // the child's standard output
};

// Starts the role with a pipe on each side. The caller owns both descriptors it gets back and
// closes them; closing to_child is how a child reading its input learns that it should end.
runChild spawnRunChild(std::string_view role, const std::vector<std::string>& args = {}) {
  int in_pipe[2], out_pipe[2];
  EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  runChild c;
  c.pid = testsupport::SpawnChild(role, args, {.in = in_pipe[0], .out = out_pipe[1]});
  EXPECT_GT(c.pid, 0);
  // The parent drops the child's ends. If it kept out_pipe[1], reading from_child would not see
  // end of file after the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  c.to_child = in_pipe[1];
  c.from_child = out_pipe[0];
  return c;
}

// The next line the child writes, waiting at most limit_ms for each piece; what was read when the
// output ends or the time is up.
std::string runChildLine(int fd, int limit_ms = 20000) {
  std::string line;
  char ch;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Reads one byte at a time so that nothing past the newline is consumed, and the next call on
    // the same pipe starts at the next line.
    if (poll(&p, 1, limit_ms) <= 0 || read(fd, &ch, 1) != 1 || ch == '\n') return line;
    line += ch;
  }
}

// The child's status (WaitChild), or -1 when it did not end within limit_ms (it is then killed).
int waitRunChild(pid_t pid, int limit_ms = 30000) {
  if (!testsupport::WaitForExit(pid, limit_ms)) {
    // WaitChild still has to collect the killed child, or it would remain as a zombie.
    kill(pid, SIGKILL);
    testsupport::WaitChild(pid);
    return -1;
  }
  return testsupport::WaitChild(pid);
}

// Holds the session lease of args[0], says "held", and keeps it until its input ends.
KESTOVAN_TEST_CHILD(run_hold_lease) {
  auto lease = session::TryAcquireSessionLease(args.at(0));
  if (!lease) {
    std::fprintf(stderr, "%s\n", lease.error().Message().c_str());
    return 1;
  }
  std::fputs("held\n", stdout);
  // Standard output is a pipe here and therefore buffered in full; without the flush the parent
  // would not see the line while the child waits.
  std::fflush(stdout);
  char ch;
  // Ends when the test closes its end of the pipe, or when the test process dies, so the child
  // does not outlive it. The lease stays in scope throughout.
  while (read(0, &ch, 1) > 0) {
  }
  return 0;
}

// A run whose model stream is held open: says "streaming" once the request arrived, then
// "exit <code>" when the run ended (the parent sends SIGTERM in between). Status 0 when the run
// ended as a cancelled run must: exit code 1 and an error line.
KESTOVAN_TEST_CHILD(run_sigterm) {
  // Before any other thread exists, as at the start of the program.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Threads started from here on inherit this mask. Without it a SIGTERM could be taken by a
  // thread that does not block it, and the default action would kill the process.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return 2;

  // The test framework does not run this object: TestBody is defined only because it is pure
  // virtual, and SetUp and TearDown are called by hand.
  struct fixture : RunTest {
    void TestBody() override {}
  } f;
  f.SetUp();
  testvendor::Gate gate;
  f.Enqueue(testvendor::ChatText("never").Stall(gate));
  // f.Run blocks this thread until the run ends, so another thread must report that the request
  // has reached the vendor.
  std::thread announce([&] {
    if (gate.WaitReached(1, std::chrono::seconds(20))) {
      std::fputs("streaming\n", stdout);
      std::fflush(stdout);
    }
  });
  auto r = f.Run({"wait for me"});
  announce.join();
  // Opened only after the run has returned, so the run cannot have ended by receiving its reply.
  gate.Open();
  f.TearDown();
  std::printf("exit %d\n", r.code);
  std::fflush(stdout);
  // The parent sees the exit code in the printed line but not the error text, so that check is
  // passed on through the child's status.
  if (r.code != 1 || r.err.find("error: ") == std::string::npos) {
    std::fprintf(stderr, "run ended with %d: %s\n", r.code, r.err.c_str());
    return 1;
  }
  return 0;
}

TEST_F(RunTest, ResumeRefusedWhileAnotherProcessHoldsTheLease) {
  std::string path = SeedSession("first");

  auto child = spawnRunChild("run_hold_lease", {path});
  // Waiting for this line ensures the lease is taken before the run below tries for it.
  ASSERT_EQ(runChildLine(child.from_child), "held");
  auto refused = Run({"--resume", path, "again"});
  EXPECT_EQ(refused.code, 1);
  // The message must name the holder, so the pid expected is the child's, not this process's.
  EXPECT_NE(refused.err.find("this session is in use by another Kestovan process (pid " +
                             std::to_string(child.pid)),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("or rerun with --copy to continue in a duplicated session"),
            std::string::npos);
  // The only saved session is the one the child holds, so --continue meets the same refusal.
  auto cont = Run({"-c", "again"});
  EXPECT_EQ(cont.code, 1);

  Enqueue(testvendor::ChatText("in the copy"));
  // The copy is a session of its own, so it can run while the original is still held.
  auto copy = Run({"-c", "--copy", "-p", "again"});
  EXPECT_EQ(copy.code, 0) << copy.err;
  EXPECT_EQ(copy.out, "in the copy\n");
  EXPECT_NE(copy.err.find("continuing in a session copy: "), std::string::npos);
  // Only the copy's run reached the vendor; both refusals came earlier.
  EXPECT_EQ(Requests(), 1u);

  // Must come before the wait: the child ends only at end of input, and otherwise waitRunChild
  // would time out and kill it.
  close(child.to_child);
  EXPECT_EQ(waitRunChild(child.pid), 0);
  close(child.from_child);
}

TEST(RunSignalTest, TerminationDuringAHeldOpenStreamEndsTheRunCleanly) {
  auto child = spawnRunChild("run_sigterm");
  ASSERT_EQ(runChildLine(child.from_child), "streaming");
  // Sent only after "streaming", so the signal arrives while the model's reply is being held and
  // not during start-up.
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  EXPECT_EQ(runChildLine(child.from_child), "exit 1");
  // 0: the run's checks passed; 128 + 15 would be a process killed by the signal.
  EXPECT_EQ(waitRunChild(child.pid), 0);
  close(child.to_child);
  close(child.from_child);
}

}  // namespace
}  // namespace kestovan::cli
