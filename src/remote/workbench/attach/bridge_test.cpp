#include "remote/workbench/attach/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/json.h"
#include "fileutil/fd.h"
#include "proc/process.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/runtime/server.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote::workbench::attach {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kVersion = "9.8.7";

// ---- the runtime a bridge starts in these tests --------------------------------------------

// The real runtime server of the workspace (without session operations), as the bridge starts
// it: "remote runtime-workbench --workspace W --socket S --version V". Each start is recorded
// as a line of the file KESTOVAN_ATTACH_TEST_STARTS names; SIGTERM ends it.
KESTOVAN_TEST_CHILD(attach_test_runtime) {
  std::map<std::string, std::string> opt;
  for (size_t i = 2; i + 1 < args.size(); i += 2) opt[args[i]] = args[i + 1];
  if (args.size() < 2 || args[0] != "remote" || args[1] != "runtime-workbench") return 2;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  {
    std::ofstream starts(base::env::Get("KESTOVAN_ATTACH_TEST_STARTS"), std::ios::app);
    starts << ::getpid() << "\n";
  }
  runtime::Options o;
  o.Workspace = opt["--workspace"];
  o.Version = opt["--version"];
  auto server = runtime::Server::New(o);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> done{false};
  std::thread watcher([&, c = cancel] {
    const timespec tick{0, 50'000'000};
    while (!done.load()) {
      if (::sigtimedwait(&term, nullptr, &tick) == SIGTERM) c();
    }
  });
  base::Error err = server->ListenAndServe(ctx, opt["--socket"]);
  server->Close();
  done = true;
  watcher.join();
  return err && !ctx.Done() ? 1 : 0;
}

// ---- a client of one in-process bridge ------------------------------------------------------

// A bridge run on its own thread over two pipes: the test writes the client's input and reads
// what the bridge writes back. Given an output descriptor (the test's), the bridge writes there
// instead.
class bridgeClient {
 public:
  explicit bridgeClient(Options opts, base::Context ctx = base::Background(), int output = -1)
      : own_output_(output < 0) {
    int in[2], out[2] = {-1, output};
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    if (output < 0) {
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    }
    in_read_ = in[0];
    in_write_ = in[1];
    out_read_ = out[0];
    out_write_ = out[1];
    thread_ = std::thread([this, opts = std::move(opts), ctx] {
      result_ = Run(ctx, in_read_, out_write_, opts);
      // The bridge's end of its output: the client then reads the end of it.
      if (own_output_) ::close(out_write_);
      ended_ = true;
    });
  }
  ~bridgeClient() {
    CloseInput();
    Join();
    ::close(in_read_);
    CloseOutput();
  }

  void Write(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(in_write_, text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  void CloseInput() {
    if (in_write_ >= 0) ::close(in_write_);
    in_write_ = -1;
  }
  // The client's end of the bridge's output: the client has gone.
  void CloseOutput() {
    if (out_read_ >= 0) ::close(out_read_);
    out_read_ = -1;
  }
  // Fills the output pipe so that the bridge's next write to it waits for a reader.
  void FillOutput() const {
    const int flags = ::fcntl(out_write_, F_GETFL);
    ASSERT_EQ(::fcntl(out_write_, F_SETFL, flags | O_NONBLOCK), 0);
    while (::write(out_write_, "j", 1) == 1) {
    }
    ASSERT_EQ(::fcntl(out_write_, F_SETFL, flags), 0);
  }
  // The next line the bridge wrote (with its line feed); empty at its end or after the bound.
  std::string ReadLine(std::chrono::milliseconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl + 1);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_read_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(out_read_, buf, sizeof buf);
      if (n <= 0) {
        std::string rest;
        rest.swap(pending_);
        return rest;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Everything up to the end of the bridge's output.
  std::string ReadAll() {
    std::string all;
    for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) all += line;
    return all;
  }
  // Waits for Run to return; its result.
  base::Error Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  bool Ended() const { return ended_.load(); }

 private:
  const bool own_output_;  // the output pipe is the client's, closed by the bridge's thread
  int in_read_ = -1, in_write_ = -1, out_read_ = -1, out_write_ = -1;
  std::string pending_;
  std::thread thread_;
  base::Error result_;
  std::atomic<bool> ended_{false};
};

// A stand-in for the runtime on a socket: connections that send nothing (the bridge's probes)
// are let go; the first one that sends bytes is served on the stand-in's thread, given what it
// sent first.
class standInRuntime {
 public:
  using Serve = std::function<void(unixsock::Socket& conn, const std::string& first)>;
  standInRuntime(const std::string& path, Serve serve) {
    fs::create_directories(fs::path(path).parent_path());
    auto listener = unixsock::Listen(path);
    EXPECT_TRUE(listener) << listener.error().Message();
    if (!listener) return;
    listener_ = *listener;
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        auto conn = listener_->Accept(base::Background());
        if (!conn) return;
        char buf[65536];
        const ssize_t n = ::read((*conn)->Fd(), buf, sizeof buf);
        if (n <= 0) continue;
        serve(**conn, std::string(buf, static_cast<size_t>(n)));
        return;
      }
    });
  }
  ~standInRuntime() {
    if (listener_) listener_->Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<unixsock::Listener> listener_;
  std::thread thread_;
};

std::string initializeLine(std::string_view id, std::string_view workspace,
                           std::string_view schema = protocol::kSchemaHash) {
  protocol::InitializeParams p;
  p.BuildID = protocol::CurrentBuildID(kVersion);
  p.BuildID.SchemaHash = std::string(schema);
  p.ClientInstanceID = "client_test";
  p.Workspace = std::string(workspace);
  auto params = protocol::Encode(p);
  EXPECT_TRUE(params);
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) +
         ",\"method\":\"remote/initialize\",\"params\":" + params.value_or("{}") + "}\n";
}

std::string errorReply(std::string_view id, int code, std::string_view message) {
  return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + std::string(message) +
         "\"},\"id\":" + std::string(id) + ",\"jsonrpc\":\"2.0\"}\n";
}

std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws());
    auto vars = base::env::Snapshot();
    vars["HOME"] = home();
    vars["KESTOVAN_HOME"] = dir_ / "kestovan";
    vars["KESTOVAN_STATE_HOME"] = dir_ / "state";
    vars["KESTOVAN_ATTACH_TEST_STARTS"] = starts();
    env_.emplace(std::move(vars));
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::ofstream(runtimeScript())
        << "#!/bin/sh\nexec '" << self << "' --kestovan-test-child=attach_test_runtime \"$@\"\n";
    fs::permissions(runtimeScript(), fs::perms::owner_all);
  }
  void TearDown() override {
    EndRuntime();
    env_.reset();
  }

  std::string home() const { return dir_ / "home"; }
  std::string ws() const { return dir_ / "home/ws"; }
  std::string starts() const { return dir_ / "starts"; }
  std::string runtimeScript() const { return dir_ / "runtime.sh"; }
  std::string socketPath() const { return runtime::Server::SocketPath(home(), ws()); }
  std::string startLock() const { return socketPath() + ".start.lock"; }

  Options opts(std::string target = "") const {
    Options o;
    o.Workspace = std::move(target);
    o.Version = std::string(kVersion);
    o.RuntimeProgram = runtimeScript();
    return o;
  }
  // The runtime starts recorded so far.
  size_t Starts() const {
    const std::string text = fileText(starts());
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Ends the runtime that answers on the workspace's socket (SIGTERM to the pid its connection
  // names) and waits for it to be gone.
  void EndRuntime() {
    auto conn = unixsock::Dial(base::Background(), socketPath(), 1s);
    if (!conn) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    ASSERT_EQ(::getsockopt((*conn)->Fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
    (*conn)->Close();
    auto rec = proc::ReadProcess(cred.pid);
    ASSERT_TRUE(rec);
    ASSERT_EQ(::kill(cred.pid, SIGTERM), 0);
    EXPECT_TRUE(waitUntil([&] {
      auto now = proc::ReadProcess(cred.pid);
      return !now || !proc::SameProcess(*rec, *now) || now->Ended();
    }));
  }

  testsupport::TempDir dir_{"kestovan-attach-"};
  std::optional<base::env::ScopedOverride> env_;
};

// ---- the first frame ------------------------------------------------------------------------

// Every fault of the first frame gets its reply (none when the frame is not a request at all),
// and so does a runtime that cannot be brought up or reached; the bridge then ends: an error only
// when nothing could be answered. None of them starts a runtime; a lock taken for a start that
// failed is removed.
TEST_F(BridgeTest, FirstFrameFaultsGetTheirReplies) {
  const std::string hash_upper = base::ToUpperASCII(protocol::kSchemaHash);
  const std::string wrong_hash = "sha256:" + std::string(64, '0');
  const std::string expected_hash(protocol::kSchemaHash);
  struct Case {
    std::string name;
    std::string input;
    std::string target;
    std::string reply;  // exactly, unless reply_prefix
    bool reply_prefix = false;
    std::string error;  // Run's error, as a prefix; empty: none
    std::string program = "/nonexistent/<&>/runtime";
    std::function<void(Timings&)> timings = [](Timings&) {};
    bool listening = false;  // something listens on the workspace's socket
  };
  const Case cases[] = {
      {"empty input", "", "", "", false, "attach bootstrap: EOF"},
      {"notification", "{\"jsonrpc\":\"2.0\",\"method\":\"remote/initialize\",\"params\":{}}\n", "",
       "", false, "attach bootstrap: rpcwire: bootstrap frame must be a request"},
      {"not json", "hello\n", "", "", false, "attach bootstrap: "},
      {"another method first",
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"remote/ping\",\"params\":{}}\n", "",
       errorReply("7", -32600, "remote/initialize must be first")},
      {"string id", "{\"jsonrpc\":\"2.0\",\"id\":\"a<1>\",\"method\":\"session/list\"}\n", "",
       errorReply("\"a<1>\"", -32600, "remote/initialize must be first")},
      {"no params", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"remote/initialize\"}\n", "",
       errorReply("1", -32602, "invalid remote/initialize params")},
      {"blank workspace", initializeLine("2", "  "), "",
       errorReply("2", -32602, "invalid remote/initialize params")},
      {"other workspace than the target", initializeLine("3", ws() + "/inner"), ws(),
       errorReply("3", -32602, "Remote workspace does not match attach target")},
      {"wrong schema hash", initializeLine("4", ws(), wrong_hash), "",
       errorReply("4", -32600, "schema hash mismatch: expected " + expected_hash)},
      // The params' own rules come first: a hash in capitals or with blanks is no valid build
      // identity, so the bridge's case-insensitive comparison never sees one.
      {"schema hash in capitals with blanks", initializeLine("5", ws(), " " + hash_upper + " "), "",
       errorReply("5", -32602, "invalid remote/initialize params")},
      // Past every check of the frame: the runtime program cannot start.
      {"runtime cannot start", initializeLine("6", "~/ws"), "~/ws/",
       "{\"error\":{\"code\":-32603,\"message\":\"runtime start failed: fork/exec "
       "/nonexistent/\\u003c\\u0026\\u003e/runtime: ",
       true},
      // The system would take the path as far as the NUL only.
      {"workspace with a NUL byte", initializeLine("7", ws() + std::string("\0/x", 3)), "",
       errorReply("7", -32602, "invalid Remote workspace")},
      // A runtime program that ends at once never answers.
      {"runtime never ready", initializeLine("8", ws()), "",
       errorReply("8", -32603, "runtime start failed: runtime child did not become ready"), false,
       "", "/bin/true", [](Timings& t) { t.readyDeadline = 300ms; }},
      // Something answers the probe, but no connection comes in the time left (none here).
      {"runtime not dialled", initializeLine("9", ws()), "",
       errorReply("9", -32603, "runtime dial failed"), false, "", "",
       [](Timings& t) { t.dialTotal = 0ms; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = opts(c.target);
    o.RuntimeProgram = c.program;
    c.timings(o.Timings);
    std::shared_ptr<unixsock::Listener> listener;
    if (c.listening) {
      fs::create_directories(fs::path(socketPath()).parent_path());
      auto l = unixsock::Listen(socketPath());
      ASSERT_TRUE(l) << l.error().Message();
      listener = *l;
    }
    bridgeClient client(o);
    client.Write(c.input);
    client.CloseInput();
    const std::string out = client.ReadAll();
    if (c.reply_prefix) {
      EXPECT_TRUE(out.starts_with(c.reply)) << out;
      EXPECT_TRUE(out.ends_with("\"},\"id\":6,\"jsonrpc\":\"2.0\"}\n")) << out;
    } else {
      EXPECT_EQ(out, c.reply);
    }
    base::Error err = client.Join();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    }
    if (listener) listener->Close();
  }
  EXPECT_EQ(Starts(), 0u);
  EXPECT_FALSE(fs::exists(startLock()));
}

TEST(ResolveWorkspacePathTest, TildeRelativeAndCleanForms) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string raw;
    std::string want;  // empty: the error
    std::string error = "workspace is required";
  };
  const Case cases[] = {
      {"~", "/home/u"},
      {"~/proj", "/home/u/proj"},
      {" ~/a/../b/ ", "/home/u/b"},
      {"~/", "/home/u"},
      {"rel/dir", cwd + "/rel/dir"},
      {"~user/x", cwd + "/~user/x"},
      {"~\\x", cwd + "/~\\x"},
      {"/a//b/./c/", "/a/b/c"},
      {"", ""},
      {" \t", ""},
      {std::string("/w\0/x", 5), "", "workspace contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto got = resolveWorkspacePath(c.raw, "/home/u");
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << c.raw << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.raw;
    }
  }
}

// The target and the client's workspace are compared resolved and cleaned, byte for byte. A
// wrong schema hash stops each attach right after the comparison, so a match shows as that
// error.
TEST_F(BridgeTest, TargetMatchesTheResolvedWorkspace) {
  const std::string upper = home() + "/WS";
  struct Case {
    std::string target;
    std::string workspace;
    bool matches;
  };
  const Case cases[] = {
      {ws(), ws(), true},
      {ws() + "/", ws(), true},
      {"~/ws", ws(), true},
      {ws(), "~/ws", true},
      {ws() + "/x/..", ws() + "/./", true},
      {upper, ws(), false},
      {ws(), ws() + "/inner", false},
      {home(), "~", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.workspace);
    bridgeClient client(opts(c.target));
    client.Write(initializeLine("1", c.workspace, "sha256:" + std::string(64, '0')));
    client.CloseInput();
    EXPECT_EQ(client.ReadAll(),
              c.matches ? errorReply("1", -32600,
                                     "schema hash mismatch: expected " +
                                         std::string(protocol::kSchemaHash))
                        : errorReply("1", -32602, "Remote workspace does not match attach target"));
    EXPECT_FALSE(client.Join());
  }
}

// ---- with a runtime -------------------------------------------------------------------------

// The bridge starts the runtime for the resolved workspace and forwards the first frame with it
// (the runtime knows no "~"); what the client sent right behind the frame follows it, before
// anything read later.
TEST_F(BridgeTest, StartsTheRuntimeAndForwardsBytesBehindTheFirstFrame) {
  bridgeClient client(opts());
  client.Write(initializeLine("1", "~/ws") +
               "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"remote/ping\","
               "\"params\":{\"leaseId\":\"lease_000000.000000001\"}}\n");
  // The runtime answers the second request at once (the handshake is still running).
  std::map<int, base::Json> answers;
  for (int i = 0; i < 2; ++i) {
    const std::string line = client.ReadLine();
    auto answer = base::ParseJson(line);
    ASSERT_TRUE(answer) << line;
    answers[(*answer)["id"].get<int>()] = *answer;
  }
  ASSERT_TRUE(answers[1].contains("result")) << answers[1].dump();
  EXPECT_TRUE(answers[1]["result"]["hostEpoch"].get<std::string>().starts_with("host_"));
  EXPECT_TRUE(answers[2].contains("error")) << answers[2].dump();
  client.Write("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"remote/ping\",\"params\":{}}\n");
  auto third = base::ParseJson(client.ReadLine());
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["id"], 3);
  EXPECT_EQ(Starts(), 1u);
  EXPECT_FALSE(fs::exists(startLock()));
  EXPECT_FALSE(client.Ended());

  // A second attach finds the runtime running and starts none.
  bridgeClient again(opts(ws()));
  again.Write(initializeLine("1", ws()));
  auto reattached = base::ParseJson(again.ReadLine());
  ASSERT_TRUE(reattached);
  EXPECT_TRUE(reattached->contains("result"));
  EXPECT_EQ(Starts(), 1u);
}

// Two bridges of one workspace at once: one takes the start lock and starts the runtime, the
// other waits on the lock and reaches the same runtime.
TEST_F(BridgeTest, TwoBridgesStartOneRuntime) {
  std::optional<bridgeClient> a, b;
  std::thread ta([&] { a.emplace(opts()); });
  std::thread tb([&] { b.emplace(opts()); });
  ta.join();
  tb.join();
  a->Write(initializeLine("1", ws()));
  b->Write(initializeLine("1", ws()));
  for (bridgeClient* c : {&*a, &*b}) {
    auto answer = base::ParseJson(c->ReadLine());
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 1);
  }
  EXPECT_EQ(Starts(), 1u);
}

// A start lock left by a bridge that died (older than 30 s, nothing answering) is taken over; a
// fresh one is waited on until the deadline. The takeover holds the lock's guard: while another
// bridge holds it (its takeover under way) the old lock is waited on too; two bridges that find
// the dead lock together start one runtime.
TEST_F(BridgeTest, StaleStartLockIsTakenOverAndAFreshOneTimesOut) {
  // A bridge that waits on the lock until its (short) deadline, and its reply.
  auto expectLeaseTimeout = [&] {
    Options o = opts();
    o.Timings.lockDeadline = 300ms;
    bridgeClient client(o);
    client.Write(initializeLine("1", ws()));
    EXPECT_EQ(client.ReadAll(),
              errorReply("1", -32603,
                         "runtime start failed: timed out waiting for workspace runtime "
                         "startup lease"));
    EXPECT_FALSE(client.Join());
  };
  fs::create_directories(fs::path(socketPath()).parent_path());
  ASSERT_EQ(::mkdir(startLock().c_str(), 0700), 0);
  { expectLeaseTimeout(); }
  EXPECT_EQ(Starts(), 0u);
  EXPECT_TRUE(fs::is_directory(startLock()));  // not ours to remove

  const timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, startLock().c_str(), old, 0), 0);
  {
    const std::string guard_path = startLock() + ".guard";
    fileutil::Fd guard(::open(guard_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(guard);
    ASSERT_EQ(::flock(guard.get(), LOCK_EX), 0);
    expectLeaseTimeout();
  }
  EXPECT_EQ(Starts(), 0u);
  EXPECT_TRUE(fs::is_directory(startLock()));

  std::optional<bridgeClient> a, b;
  std::thread ta([&] { a.emplace(opts()); });
  std::thread tb([&] { b.emplace(opts()); });
  ta.join();
  tb.join();
  a->Write(initializeLine("1", ws()));
  b->Write(initializeLine("1", ws()));
  // Both reach the one runtime. The runtime admits the newest connection: when the newer one's
  // initialisation completes first, the older one is told its transport was replaced.
  int admitted = 0;
  for (bridgeClient* c : {&*a, &*b}) {
    auto answer = base::ParseJson(c->ReadLine());
    ASSERT_TRUE(answer);
    if (answer->contains("result")) {
      ++admitted;
      continue;
    }
    EXPECT_EQ((*answer)["error"]["data"]["kestovanCode"], "STALE_CONNECTION") << answer->dump();
  }
  EXPECT_GE(admitted, 1);
  EXPECT_EQ(Starts(), 1u);
  EXPECT_FALSE(fs::exists(startLock()));
}

// The end of the client's input ends the bridge once the runtime has answered what it already
// had (and closed); the runtime closing the connection ends it too. Both are a normal end.
TEST_F(BridgeTest, EitherEndClosingEndsTheBridge) {
  {
    bridgeClient client(opts());
    client.Write(initializeLine("1", ws()));
    client.CloseInput();
    auto answer = base::ParseJson(client.ReadLine());
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->contains("result"));
    EXPECT_EQ(client.ReadAll(), "");
    EXPECT_FALSE(client.Join());
  }
  bridgeClient client(opts());
  client.Write(initializeLine("1", ws()));
  ASSERT_FALSE(client.ReadLine().empty());
  EndRuntime();
  EXPECT_EQ(client.ReadAll(), "");
  base::Error err = client.Join();
  EXPECT_FALSE(err) << err.Message();
}

// A client that has gone (ssh killed: its input ends, its output is closed) while the runtime
// still answers: the failed write is the normal end it would have been a moment earlier.
TEST_F(BridgeTest, OutputClosedAfterTheInputEndedIsANormalEnd) {
  standInRuntime standIn(socketPath(), [](unixsock::Socket& conn, const std::string&) {
    // The bridge's end of input: the client has gone; the answer comes after it.
    char buf[65536];
    while (::read(conn.Fd(), buf, sizeof buf) > 0) {
    }
    const std::string answer = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
    ::send(conn.Fd(), answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  bridgeClient client(opts());
  client.Write(initializeLine("1", ws()));
  client.CloseOutput();
  client.CloseInput();
  base::Error err = client.Join();
  EXPECT_FALSE(err) << err.Message();
}

// What reaches the runtime, byte for byte: the initialize re-encoded with the resolved workspace
// (members "id", "jsonrpc", "method", "params") and then what the client sent behind it. A
// runtime that keeps the connection open after the client's end of input is left after the
// drain time.
TEST_F(BridgeTest, ForwardsTheInitializeAsRewrittenAndLeavesARuntimeThatNeverCloses) {
  fs::create_directories(fs::path(socketPath()).parent_path());
  auto listener = unixsock::Listen(socketPath());
  ASSERT_TRUE(listener) << listener.error().Message();
  std::string received;
  std::shared_ptr<unixsock::Socket> kept;
  std::thread standIn([&] {
    // Probes connect and close at once; the bridge's own connection brings the frame.
    while (received.empty()) {
      auto conn = (*listener)->Accept(base::Background());
      if (!conn) return;
      char buf[65536];
      for (ssize_t n; (n = ::read((*conn)->Fd(), buf, sizeof buf)) > 0;) {
        received.append(buf, static_cast<size_t>(n));
      }
      if (!received.empty()) kept = *conn;  // read to its end, never closed from here
    }
  });
  Options o = opts();
  o.Timings.drainAfterInput = 200ms;
  bridgeClient client(o);
  const std::string init = initializeLine("\"x\"", "~/ws");
  client.Write(init + "behind\n");
  client.CloseInput();
  EXPECT_FALSE(client.Join());
  EXPECT_EQ(client.ReadAll(), "");
  (*listener)->Close();
  standIn.join();
  if (kept) kept->Close();

  protocol::InitializeParams p;
  p.BuildID = protocol::CurrentBuildID(kVersion);
  p.ClientInstanceID = "client_test";
  p.Workspace = ws();
  EXPECT_EQ(received,
            "{\"id\":\"x\",\"jsonrpc\":\"2.0\",\"method\":\"remote/initialize\","
            "\"params\":" +
                *protocol::Encode(p) + "}\nbehind\n");
  EXPECT_EQ(Starts(), 0u);
}

// Cancelling the context ends a bridge that waits for the first frame and one that copies.
TEST_F(BridgeTest, CancelEndsTheBridge) {
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    bridgeClient client(opts(), ctx);
    cancel();
    EXPECT_TRUE(base::Is(client.Join(), base::Canceled));
    EXPECT_EQ(client.ReadAll(), "");
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  bridgeClient client(opts(), ctx);
  client.Write(initializeLine("1", ws()));
  ASSERT_FALSE(client.ReadLine().empty());
  cancel();
  EXPECT_TRUE(base::Is(client.Join(), base::Canceled));
}

// A cancel also ends writes that nobody takes: an error reply to a client that reads nothing,
// the initialize to a runtime that reads nothing, and the copy to a terminal that takes
// nothing, whose own description (the shell's too) stays blocking. Each is let go if the
// bridge did not end, so that a fault shows as a failure rather than a hang.
TEST_F(BridgeTest, CancelEndsWritesNobodyTakes) {
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    bridgeClient client(opts(), ctx);
    client.FillOutput();
    client.Write("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"remote/ping\"}\n");
    std::this_thread::sleep_for(100ms);
    cancel();
    EXPECT_TRUE(waitUntil([&] { return client.Ended(); }, 10s)) << "reply";
    client.ReadAll();
    EXPECT_TRUE(base::Is(client.Join(), base::Canceled));
  }
  {
    // A workspace this long makes a frame that the socket's buffers cannot hold.
    const std::string long_ws = ws() + "/" + std::string(1 << 20, 'w');
    auto [hold, let_go] = base::WithCancel(base::Background());
    standInRuntime standIn(runtime::Server::SocketPath(home(), long_ws),
                           [hold = hold](unixsock::Socket&, const std::string&) { hold.Wait(); });
    auto [ctx, cancel] = base::WithCancel(base::Background());
    bridgeClient client(opts(), ctx);
    client.Write(initializeLine("1", long_ws));
    std::this_thread::sleep_for(200ms);
    cancel();
    EXPECT_TRUE(waitUntil([&] { return client.Ended(); }, 10s)) << "initialize";
    let_go();
    EXPECT_TRUE(base::Is(client.Join(), base::Canceled));
  }
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  fileutil::Fd master_fd(master);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  fileutil::Fd terminal(::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal);
  termios raw{};
  ASSERT_EQ(::tcgetattr(terminal.get(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(terminal.get(), TCSANOW, &raw), 0);
  std::atomic<size_t> sent{0};
  standInRuntime standIn(socketPath(), [&sent](unixsock::Socket& conn, const std::string&) {
    const std::string chunk(65536, 'x');
    while (::send(conn.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) sent += chunk.size();
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  bridgeClient client(opts(), ctx, terminal.get());
  client.Write(initializeLine("1", ws()));
  // Everything is full once the stand-in can send no more: the bridge waits on the terminal.
  size_t last = 0;
  ASSERT_TRUE(waitUntil([&] {
    std::this_thread::sleep_for(200ms);
    const size_t now = sent.load();
    return std::exchange(last, now) == now && now > 0;
  }));
  EXPECT_EQ(::fcntl(terminal.get(), F_GETFL) & O_NONBLOCK, 0);
  cancel();
  EXPECT_TRUE(waitUntil([&] { return client.Ended(); }, 10s)) << "terminal";
  master_fd.Reset();
  EXPECT_TRUE(base::Is(client.Join(), base::Canceled));
  EXPECT_EQ(::fcntl(terminal.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(WriteRPCErrorTest, IdIsKeptWhenItIsJSONAndTheMessageEscaped) {
  struct Case {
    std::string raw_id;
    std::string id;
  };
  const Case cases[] = {{" 12 ", "12"}, {"\"x\"", "\"x\""}, {"null", "null"},
                        {"", "null"},   {"{bad", "null"},   {"\t[1]\n", "[1]"}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_FALSE(writeRPCError(fds[1], c.raw_id, -32603, "a<b>&c"));
    ::close(fds[1]);
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
              errorReply(c.id, -32603, "a\\u003cb\\u003e\\u0026c"))
        << c.raw_id;
  }
}

}  // namespace
}  // namespace kestovan::remote::workbench::attach
