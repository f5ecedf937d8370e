// The remote workbench between real processes: the test's client runs the system's ssh client
// against an OpenSSH server of its own on 127.0.0.1, which runs the built program's
// "remote attach-workspace --stdio" with a private home; the bridge starts the workspace runtime,
// and the client lends its models (the scripted vendor, through the broker) to the sessions the
// runtime builds. Connections are killed mid-turn and the runtime stops and starts again; the
// sessions, their history, their outcomes and the files their turns wrote survive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "proc/process.h"
#include "remote/broker/lending_testing.h"
#include "remote/workbench/runtime/server.h"
#include "rpcwire/conn.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

// Drives one session on a remote runtime through ssh while connections die and the runtime ends,
// and checks what is still there afterwards. An sshLink owns one ssh process and sends JSON
// requests over its standard streams, while a thread serves incoming calls and collects
// notifications. The fixture holds what outlives a link: the server, the scripted vendor and the
// workspace. Each link begins with remote/initialize, whose hostEpoch the workspace and session
// calls then carry. The runtime's pid, read from its socket, shows when that process has ended.
extern char** environ;

namespace kestovan {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls every 20 ms. The condition is asked once more past the deadline, so one that came true
// during the last sleep still counts. The limit is not checked while cond itself runs.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A file that cannot be opened gives an empty string, so a comparison with expected text fails
// instead of throwing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Declared ahead because the fixture's destructor calls it.
pid_t runtimePidAt(const std::string& socket_path);

// One `ssh` process running the attach bridge on the test's server, and a Remote V1 client on its
// standard streams that lends the test's models.
class sshLink {
 public:
  // argv must begin with the program's full path, as posix_spawn does not search PATH. On failure
  // the constructor records it and returns with pid and descriptors at -1 and no thread, a state
  // the destructor can handle.
  sshLink(const std::vector<std::string>& argv, const std::shared_ptr<provider::Provider>& models,
          const fs::path& log) {
    int to_child[2], from_child[2];
    // O_CLOEXEC keeps the original pipe ends out of ssh, while the copies made by adddup2 stay
    // open there. If ssh held the write end of its own input, closing out_ could not give it end
    // of file.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    // Appended, so all links of a test share one log, which initialize() prints when it fails.
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    // posix_spawn's signature asks for char* but it does not change the strings; argv outlives the
    // call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // ssh gets the test's own environment; the remote program's homes travel in the command that
    // sshArgv() builds.
    int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    // The child has its own copies by now. Closing the parent's lets in_ reach end of file once
    // ssh is gone, which the destructor's join relies on.
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
      ADD_FAILURE() << "spawn ssh: " << rc;
      ::close(to_child[1]);
      ::close(from_child[0]);
      pid_ = -1;
      return;
    }
    // Set only once ssh runs, so the destructor does not close a descriptor that was already
    // closed above.
    in_ = from_child[0];
    out_ = to_child[1];
    // The inbound limit, 64 << 20, is 67108864 bytes or 64 MiB.
    conn_ = std::make_shared<rpcwire::Conn>(
        in_, out_,
        rpcwire::Options{
            .MaxInboundBytes = 64 << 20, .Name = "desktop", .MaxQueuedNotifications = 65536});
    lender_ = std::make_unique<remote::broker::testing::LendingClient>(models);
    // The lender and the handlers go in before the serving thread starts, so no incoming message
    // is read before they are there.
    lender_->Install(*conn_);
    for (const char* method : {"session/event", "session/resync_required"}) {
      // method points to a string literal, so the captured pointer stays valid. The handler also
      // uses this, so the link must not go away while the thread serves.
      conn_->HandleNotify(method, [this, method](const base::Context&, std::string_view raw) {
        // Parsed before the lock is taken, which keeps the lock down to the append.
        auto params = base::ParseJson(raw);
        std::lock_guard l(mu_);
        notes_.push_back({method, params ? *params : Json()});
      });
    }
    serve_ = std::thread([this] { (void)conn_->Serve(base::Background()); });
  }
  // The order matters. Closing out_ ends ssh's input so that it can finish, Wait() reaps it, and
  // the end of its output lets the serving thread return. Only after the join are lender_ and
  // conn_ released, since that thread uses them, and in_ is closed last because conn_ reads from
  // it.
  ~sshLink() {
    if (out_ >= 0) ::shutdown(out_, SHUT_WR), ::close(out_);  // end of the client's input
    Wait();
    if (serve_.joinable()) serve_.join();
    lender_.reset();
    conn_.reset();
    if (in_ >= 0) ::close(in_);
  }

  // Waits for the answer for at most limit. cancel() comes before the result is looked at, so the
  // timeout is released on success and failure alike. A failed request and an answer that is not
  // JSON both come back as a failed result.
  base::Result<Json> Call(std::string_view method, const Json& params,
                          std::chrono::milliseconds limit = 20s) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
    auto raw = conn_->Request(ctx, method, params);
    cancel();
    if (!raw) return base::Fail(raw.error());
    return base::ParseJson(*raw);
  }
  // The "session/event" notifications' events so far ("kind" of each wire event), with their seq.
  std::vector<std::pair<uint64_t, Json>> Events() {
    // Builds a copy under the lock, so the caller can walk it while the serving thread adds more.
    std::lock_guard l(mu_);
    std::vector<std::pair<uint64_t, Json>> out;
    for (const auto& [method, p] : notes_) {
      // Resync notices are stored too, but left out here.
      if (method == "session/event") out.emplace_back(p["seq"].get<uint64_t>(), p["event"]);
    }
    return out;
  }
  // Looks at all events since the link was opened, so it cannot tell a second turn_done from the
  // first.
  bool SawEvent(std::string_view kind) {
    for (const auto& [seq, e] : Events()) {
      if (e.is_object() && e.value("kind", "") == kind) return true;
    }
    return false;
  }
  // SIGKILL gives ssh no chance to end the session in order, so the far side sees a lost
  // connection. The destructor still has to run for the thread and descriptors.
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Wait();
  }
  // Reaps the child once. pid_ is then cleared, so a later Kill() cannot signal a process that was
  // given the same number. The result is the raw wait status, not an exit code, and -1 if none was
  // collected.
  int Wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  // in_ reads what ssh prints, out_ writes to its input; -1 means not open.
  int in_ = -1, out_ = -1;
  std::shared_ptr<rpcwire::Conn> conn_;
  std::unique_ptr<remote::broker::testing::LendingClient> lender_;
  std::thread serve_;
  // Guards notes_, which the serving thread fills and the test's thread reads.
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> notes_;
};

// Keeps the remote side's homes and workspace under the server's own directory, so each test gets
// a runtime and a socket to itself.
class WorkbenchOverSSH : public ::testing::Test {
 protected:
  WorkbenchOverSSH() {
    home = fs::path(sshd.Dir().path()) / "home";
    workspace = home / "project";
    fs::create_directories(workspace);
    knownHosts = fs::path(sshd.Dir().path()) / "known_hosts";
    // ssh runs with strict checking and in batch mode, so a key missing from this file would end
    // the connection instead of raising a question.
    std::ofstream(knownHosts) << sshd.KnownHostsName() << " " << sshd.HostKeyLine() << "\n";
    auto p = remote::broker::testing::VendorProvider(vendor.URL());
    EXPECT_TRUE(p) << p.error().Message();
    // gtest's ASSERT macros cannot be used in a constructor, so a failure is recorded and models
    // stays null.
    models = p ? *p : nullptr;
  }
  // A runtime outlives its connections, so closing the links does not end it, and a test stopped
  // by a failed ASSERT may leave one. This body runs before the members are destroyed, while the
  // server's directory object still exists.
  ~WorkbenchOverSSH() override {
    // Whatever runtime the test left behind is stopped by the pid its socket's owner names.
    pid_t pid = runtimePidAt(socketPath());
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  // Computed by the server's own function from the HOME and workspace the remote program is given,
  // so the test finds the socket without asking for it.
  std::string socketPath() const {
    return remote::workbench::runtime::Server::SocketPath(home.string(), workspace.string());
  }

  // ssh hands the command to the remote user's shell as one string, hence the quoting of each
  // assignment and of the program's path. The homes are set through env because sshd does not take
  // over the client's variables by default.
  std::vector<std::string> sshArgv() const {
    std::string command = "env";
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", home.string()},
             {"KESTOVAN_HOME", (home / ".kestovan").string()},
             {"KESTOVAN_STATE_HOME", (home / "state").string()}}) {
      command += " " + base::ShellQuote(k + "=" + v);
    }
    command += " " + base::ShellQuote(KESTOVAN_CLI_PATH) + " remote attach-workspace --stdio";
    // -F /dev/null keeps ssh configuration files out, and IdentitiesOnly=yes keeps other keys of
    // an agent out. -T asks for no terminal, which could alter the bytes of the protocol.
    // BatchMode=yes makes ssh fail where it would otherwise prompt.
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-T",
            "-p",
            std::to_string(sshd.Port()),
            "-i",
            sshd.ClientKeyPath(),
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "UserKnownHostsFile=" + knownHosts.string(),
            "-o",
            "LogLevel=ERROR",
            sshd.User() + "@127.0.0.1",
            command};
  }
  // Each call starts another ssh process; models is shared, so a later link lends the same
  // provider.
  std::unique_ptr<sshLink> connect() {
    return std::make_unique<sshLink>(sshArgv(), models, fs::path(sshd.Dir().path()) / "ssh.log");
  }

  // "remote/initialize" of the test's workspace with this program's build identity; the answer.
  Json initialize(sshLink& link) {
    // The client instance id is the same for each link, so a new connection presents itself as the
    // same client.
    Json params = {{"buildId", Json::parse(buildIdentity())},
                   {"clientInstanceId", "client_e2e"},
                   {"workspace", workspace.string()}};
    // Longer than Call()'s default of 20 s, as the runtime may have to be started first.
    auto r = link.Call("remote/initialize", params, 30s);
    EXPECT_TRUE(r) << r.error().Message() << "\n"
                   << readFile(fs::path(sshd.Dir().path()) / "ssh.log");
    // A null value on failure lets a caller test it with contains(), which is then false.
    return r ? *r : Json();
  }
  static std::string buildIdentity();

  // Declared first and so destroyed last: its directory holds the home, the workspace and the
  // logs.
  testsupport::Sshd sshd;
  testvendor::Vendor vendor;
  std::shared_ptr<provider::Provider> models;
  fs::path home, workspace, knownHosts;
};

std::string WorkbenchOverSSH::buildIdentity() {
  // The program's own identity, as "remote workbench-build-id" prints it.
  std::string out;
  // Asked of the same binary that the server runs, so the identity sent matches the remote end's
  // build.
  FILE* p = ::popen((std::string(KESTOVAN_CLI_PATH) + " remote workbench-build-id").c_str(), "r");
  // Still valid JSON, so the parse in initialize() does not throw.
  if (p == nullptr) return "{}";
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The runtime's pid, by the peer credentials of a connection to its socket; -1 when none answers.
pid_t runtimePidAt(const std::string& socket_path) {
  // The connection serves only to read the peer's credentials; nothing is sent on it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its closing null. sun_path has 108 bytes on Linux, so 107 characters
  // pass and 108 give -1.
  if (socket_path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  pid_t pid = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // On the connecting side Linux reports the process that called listen() on the socket, which
    // is the runtime and not the bridge.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

// Whether the process pid has ended (gone, or a zombie nobody reaped yet).
bool processGone(pid_t pid) {
  if (pid <= 0) return true;
  // A process record that cannot be read counts as ended, which is what a pid gives once it is
  // reaped.
  auto rec = proc::ReadProcess(pid);
  return !rec || rec->Ended();
}

// Uses three links in turn: the first is killed mid-turn, the second finds the same runtime and
// detaches, the third meets a new runtime. The inner blocks matter, as the end of each one closes
// its link before the checks that follow.
TEST_F(WorkbenchOverSSH, SessionsSurviveKilledConnectionsAndRuntimeRestarts) {
  const std::string socket = socketPath();
  pid_t runtimePid = -1;
  // Turn 1 writes a file through the agent's tool; turn 2 stalls mid-stream until the test
  // has killed the connection.
  vendor.Enqueue(std::string(testvendor::kChatPath),
                 testvendor::ChatStream()
                     .Text("Writing it.")
                     .ToolCall(0, "call_1", "write_file",
                               R"({"path":"notes.txt","content":"hello from the runtime\n"})")
                     .Finish("tool_calls")
                     .Done());
  // Turn 1 takes two replies: once the tool has run the model is asked again, and this text ends
  // the turn. The replies are queued in the order the requests will come.
  vendor.Enqueue(std::string(testvendor::kChatPath),
                 testvendor::ChatStream().Text("Written.").Finish("stop").Done());
  // Lives outside the first block because it is opened only after that block's link is gone.
  testvendor::Gate stall;
  vendor.Enqueue(std::string(testvendor::kChatPath),
                 testvendor::ChatStream().Text("Thinking").Pause(stall).Text(" more").Done());

  std::string session_id, epoch, host_epoch, workspace_id;
  {
    auto link = connect();
    Json init = initialize(*link);
    ASSERT_TRUE(init.contains("hostEpoch")) << init.dump();
    host_epoch = init["hostEpoch"];
    // Noted while the runtime answers; its end is later watched by this pid.
    runtimePid = runtimePidAt(socket);
    ASSERT_GT(runtimePid, 0) << "no runtime answers at " << socket;

    auto ws = link->Call("workspace/list", {{"expectedHostEpoch", host_epoch}});
    ASSERT_TRUE(ws) << ws.error().Message();
    workspace_id = (*ws)["items"][0]["workspaceId"];

    // Nothing here answers an approval request, so the profile's approval mode has to let
    // write_file run without one.
    auto created = link->Call("session/create",
                              {{"requestId", "req_create_1"},
                               {"expectedHostEpoch", host_epoch},
                               {"workspaceId", workspace_id},
                               {"additionalDirectoryRefs", Json::array()},
                               {"topic", {{"kind", "new"}, {"title", "Notes"}}},
                               {"profile", {{"model", "acme/m1"}, {"toolApprovalMode", "yolo"}}}},
                              60s);
    ASSERT_TRUE(created) << created.error().Message();
    session_id = (*created)["target"]["sessionId"];
    epoch = (*created)["runtimeEpoch"];
    Json target = {{"workspaceId", workspace_id}, {"sessionId", session_id}};

    // Subscribed before the first submit, so the numbering check below sees the events from the
    // first one on.
    auto sub =
        link->Call("session/subscribe",
                   {{"expectedHostEpoch", host_epoch}, {"target", target}, {"pageTurns", 50}});
    ASSERT_TRUE(sub) << sub.error().Message();

    auto submit = [&](std::string req, std::string text) {
      return link->Call("session/submit", {{"requestId", std::move(req)},
                                           {"expectedHostEpoch", host_epoch},
                                           {"target", target},
                                           {"expectedRuntimeEpoch", epoch},
                                           {"input", text},
                                           {"displayText", text},
                                           {"editedOriginal", ""},
                                           {"invocations", Json::array()},
                                           {"deliveryRecovery", false}});
    };
    auto first = submit("req_submit_1", "write the notes");
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ((*first)["kind"], "turn");
    // The submit's answer only says that a turn was taken up, so its end is awaited through the
    // events.
    ASSERT_TRUE(eventually([&] { return link->SawEvent("turn_done"); }, 60s));
    EXPECT_EQ(readFile(workspace / "notes.txt"), "hello from the runtime\n");
    // Events are numbered from 1 without gaps.
    auto events = link->Events();
    // The event at index 0 must carry seq 1, the one at index 1 seq 2, and so on.
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].first, i + 1);

    auto second = submit("req_submit_2", "think about it");
    ASSERT_TRUE(second) << second.error().Message();
    // Makes sure the reply has reached its pause; a kill before that might come before the model
    // had begun to answer.
    ASSERT_TRUE(stall.WaitReached(1, 30s));
    link->Kill();  // mid-turn
  }
  // Releases the vendor's reply from the gate now that its reader is gone.
  stall.Open();

  // A new connection (a higher generation) finds the session, its history and the file.
  {
    auto link = connect();
    Json init = initialize(*link);
    // An unchanged hostEpoch shows that the runtime lived on through the lost connection.
    ASSERT_EQ(init.value("hostEpoch", ""), host_epoch) << "the same runtime serves";
    Json target = {{"workspaceId", workspace_id}, {"sessionId", session_id}};
    Json snapshot;
    // The runtime may need time to notice the loss, so the subscription is repeated until the
    // snapshot says the turn no longer runs. A failed call is tried again, and a missing running
    // field counts as still running.
    ASSERT_TRUE(eventually(
        [&] {
          auto sub = link->Call(
              "session/subscribe",
              {{"expectedHostEpoch", host_epoch}, {"target", target}, {"pageTurns", 50}});
          if (!sub) return false;
          snapshot = (*sub)["snapshot"];
          return !snapshot["runtime"].value("running", true);
        },
        60s))
        << snapshot.dump();
    EXPECT_EQ(snapshot["runtimeEpoch"], epoch);
    // The turn cut off with its connection failed (its model stream went with the connection).
    EXPECT_EQ(snapshot["runtime"].value("lastOutcome", ""), "failed") << snapshot["runtime"].dump();
    // At least 1, for the finished first turn; whether the cut-off turn is counted too is left
    // open.
    EXPECT_GE(snapshot["history"]["totalTurns"].get<int64_t>(), 1) << snapshot["history"].dump();
    EXPECT_NE(snapshot["history"].dump().find("write the notes"), std::string::npos);
    EXPECT_EQ(readFile(workspace / "notes.txt"), "hello from the runtime\n");

    auto listed = link->Call("session/list",
                             {{"expectedHostEpoch", host_epoch}, {"workspaceId", workspace_id}});
    ASSERT_TRUE(listed) << listed.error().Message();
    ASSERT_EQ((*listed)["items"].size(), 1u) << listed->dump();

    // Detached, the runtime stops at its next idle check.
    auto detached = link->Call("remote/detach", {{"leaseId", init["lease"]["leaseId"]}});
    ASSERT_TRUE(detached) << detached.error().Message();
  }
  ASSERT_TRUE(eventually([&] { return processGone(runtimePid); }, 60s)) << "runtime still runs";
  // Looked at before the third link, whose runtime uses the same path.
  EXPECT_FALSE(fs::exists(socket));

  // A new runtime restores the session from its registry.
  {
    auto link = connect();
    Json init = initialize(*link);
    ASSERT_TRUE(init.contains("hostEpoch")) << init.dump();
    std::string new_epoch = init["hostEpoch"];
    // A different epoch shows that a new runtime answers, not the old one.
    EXPECT_NE(new_epoch, host_epoch);
    runtimePid = runtimePidAt(socket);
    auto listed = link->Call("session/list",
                             {{"expectedHostEpoch", new_epoch}, {"workspaceId", workspace_id}});
    ASSERT_TRUE(listed) << listed.error().Message();
    // Exactly one: the restart neither lost the session nor listed it twice.
    ASSERT_EQ((*listed)["items"].size(), 1u) << listed->dump();
    EXPECT_EQ((*listed)["items"][0]["target"]["sessionId"], session_id);
    Json target = {{"workspaceId", workspace_id}, {"sessionId", session_id}};
    auto sub =
        link->Call("session/subscribe",
                   {{"expectedHostEpoch", new_epoch}, {"target", target}, {"pageTurns", 50}});
    ASSERT_TRUE(sub) << sub.error().Message();
    // This text was submitted to the earlier runtime, so the new one can only have it from what
    // was stored.
    EXPECT_NE((*sub)["snapshot"]["history"].dump().find("write the notes"), std::string::npos);
    auto detached = link->Call("remote/detach", {{"leaseId", init["lease"]["leaseId"]}});
    ASSERT_TRUE(detached) << detached.error().Message();
  }
  // Waits for the second runtime as well, so that the test ends with none running.
  ASSERT_TRUE(eventually([&] { return processGone(runtimePid); }, 60s)) << "runtime still runs";
}

}  // namespace
}  // namespace kestovan
