// Remote files, port forwards and the remote serve server through the manager, on a connection
// record made here by hand: the built-in client against OpenSSH on 127.0.0.1 whose sessions run in
// a home of the test's own, with a search path led by a stand-in "kestovan" and "npm".
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/release.h"
#include "config/config.h"
#include "config/load_testenv.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/remote_app.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/bootstrap_testing.h"
#include "remote/protocol/buildid.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {

// Failures show the views as the window gets them.
void PrintTo(const RemoteServerView& v, std::ostream* os) { *os << base::CompactJson(ToJson(v)); }
void PrintTo(const RemoteForwardView& v, std::ostream* os) { *os << base::CompactJson(ToJson(v)); }
void PrintTo(const RemoteFilePreview& v, std::ostream* os) {
  RemoteFilePreview shown = v;
  if (shown.Body.size() > 200) shown.Body = shown.Body.substr(0, 200) + "...";
  *os << base::CompactJson(ToJson(shown));
}
void PrintTo(const RemoteWriteResult& v, std::ostream* os) { *os << base::CompactJson(ToJson(v)); }

namespace {

namespace fs = std::filesystem;
namespace bootstraptest = remote::bootstrap::bootstraptest;

// What the manager sent, in order; waits are bounded.
class filesRecordingSink final : public remoteEventSink {
 public:
  void onForwards(const std::string& hostID, const std::vector<RemoteForwardView>& views) override {
    std::lock_guard lock(mu_);
    forwards_.emplace_back(hostID, views);
    json_.push_back(base::CompactJson(ToJson(views)));
    cv_.notify_all();
  }
  void onServer(const RemoteServerView& view) override {
    std::lock_guard lock(mu_);
    servers_.push_back(view);
    json_.push_back(base::CompactJson(ToJson(view)));
    cv_.notify_all();
  }
  void onStatus(const RemoteConnectionStatusView&) override {}

  std::vector<RemoteServerView> Servers() {
    std::lock_guard lock(mu_);
    return servers_;
  }
  std::vector<std::pair<std::string, std::vector<RemoteForwardView>>> Forwards() {
    std::lock_guard lock(mu_);
    return forwards_;
  }
  // Every event's JSON as the front end would get it.
  std::vector<std::string> Json() {
    std::lock_guard lock(mu_);
    return json_;
  }
  // Waits (60 s at most) for a server view in one of the final states.
  std::optional<RemoteServerView> WaitFinalServerView() {
    std::unique_lock lock(mu_);
    auto final = [&] {
      return !servers_.empty() &&
             (servers_.back().State == "error" ||
              (servers_.back().State == "ready" && !servers_.back().LocalURL.empty()));
    };
    if (!cv_.wait_for(lock, std::chrono::seconds(60), final)) return std::nullopt;
    return servers_.back();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    servers_.clear();
    forwards_.clear();
    json_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RemoteServerView> servers_;
  std::vector<std::pair<std::string, std::vector<RemoteForwardView>>> forwards_;
  std::vector<std::string> json_;
};

// A port on 127.0.0.1 that was free a moment ago.
int freeLocalPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class RemoteFiles : public config::testenv::LoadEnvTest {
 protected:
  void SetUp() override {
    LoadEnvTest::SetUp();
    // The machine's npm is never asked; "kestovan" on the search path is the stand-in serve.
    bootstraptest::WriteScript(bin_ / "npm", "exit 1\n");
    bootstraptest::WriteFakeProgram(bin_ / "kestovan");
    sshd_ = std::make_unique<testsupport::Sshd>(testsupport::SshdOptions{
        .ForceHome = rhome_.path(),
        .ForceEnv = {"PATH=" + bin_.string() + ":/usr/bin:/bin", "LANG=C"}});
    manager_ = std::make_shared<desktopRemoteManager>(sink_);
    // Nothing is uploaded or downloaded.
    manager_->localBinary = [] { return std::string(); };
    manager_->fetchRemoteBinary = nullptr;
    record_ = Connect();
    ASSERT_TRUE(record_);
  }

  void TearDown() override {
    manager_->Close();
    manager_.reset();
    sshd_.reset();
    LoadEnvTest::TearDown();
  }

  // A connected record for "box", put in place of any earlier one.
  std::shared_ptr<managedHost> Connect() {
    auto client = bootstraptest::StartClient(*sshd_, local_.path());
    if (!client) return nullptr;
    auto record = std::make_shared<managedHost>();
    record->client = newBuiltinSSHClient(client);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    record->ctx = ctx;
    record->cancel = cancel;
    std::lock_guard lock(manager_->mu);
    manager_->hosts[kHost] = record;
    return record;
  }

  // A file of the remote home.
  std::string Remote(const std::string& rel) const { return rhome_ / rel; }

  static constexpr const char* kHost = "box";
  base::Context ctx_ = base::Background();
  testsupport::TempDir rhome_{"kestovan-rfiles-home-"};
  testsupport::TempDir local_{"kestovan-rfiles-local-"};
  fs::path bin_ = fs::path(local_.path()) / "bin";
  std::unique_ptr<testsupport::Sshd> sshd_;
  std::shared_ptr<filesRecordingSink> sink_ = std::make_shared<filesRecordingSink>();
  std::shared_ptr<desktopRemoteManager> manager_;
  std::shared_ptr<managedHost> record_;
};

TEST_F(RemoteFiles, ReadPreviews) {
  const std::string big(5 * 1024 * 1024, 'a');
  std::ofstream(Remote("big.txt")) << big;
  std::ofstream(Remote("nul.bin")) << std::string("ab\0cd", 5);
  std::ofstream(Remote("small.txt")) << "hello\n";

  auto p = manager_->ReadFile(ctx_, kHost, Remote("big.txt"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Body.size(), 4u * 1024 * 1024);
  EXPECT_TRUE(p->Truncated);
  EXPECT_FALSE(p->Binary);
  EXPECT_EQ(p->Size, static_cast<int64_t>(big.size()));
  struct stat st {};
  ASSERT_EQ(::stat(Remote("big.txt").c_str(), &st), 0);
  EXPECT_EQ(p->MtimeUnix, st.st_mtime);

  p = manager_->ReadFile(ctx_, kHost, Remote("nul.bin"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->Binary);
  EXPECT_EQ(p->Body, "");
  EXPECT_EQ(p->Size, 5);

  p = manager_->ReadFile(ctx_, kHost, Remote("small.txt"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(
      *p,
      (RemoteFilePreview{
          .Path = Remote("small.txt"), .Body = "hello\n", .Size = 6, .MtimeUnix = p->MtimeUnix}));

  // A missing file is a preview with the reason, not a failure.
  p = manager_->ReadFile(ctx_, kHost, Remote("missing.txt"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Path, Remote("missing.txt"));
  EXPECT_NE(p->Err, "");
  EXPECT_EQ(p->Body, "");

  // Without a connection record the read fails.
  auto none = manager_->ReadFile(ctx_, "elsewhere", Remote("small.txt"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "host \"elsewhere\" is not connected");
}

TEST_F(RemoteFiles, WritesKeepTheRemoteFileUnlessItIsStillTheOneSeen) {
  const std::string path = Remote("notes.txt");
  std::ofstream(path) << "theirs\n";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  auto seen = manager_->ReadFile(ctx_, kHost, path);
  ASSERT_TRUE(seen);

  // Changed on the host since it was read: a conflict, and the file stays.
  auto w = manager_->WriteFile(ctx_, kHost, path, "mine\n", seen->MtimeUnix - 7);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, (RemoteWriteResult{.OK = false, .Conflict = true, .NewMtimeUnix = 0}));
  EXPECT_EQ(bootstraptest::FileText(path), "theirs\n");

  // The time seen: written, and the file keeps its private mode.
  w = manager_->WriteFile(ctx_, kHost, path, "mine\n", seen->MtimeUnix);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE(w->OK);
  EXPECT_FALSE(w->Conflict);
  EXPECT_EQ(bootstraptest::FileText(path), "mine\n");
  EXPECT_EQ(bootstraptest::ModeOf(path), 0600u);
  auto after = manager_->ReadFile(ctx_, kHost, path);
  ASSERT_TRUE(after);
  EXPECT_EQ(w->NewMtimeUnix, after->MtimeUnix);

  // No expected time: always written.
  w = manager_->WriteFile(ctx_, kHost, path, "again\n", 0);
  ASSERT_TRUE(w && w->OK);
  EXPECT_EQ(bootstraptest::FileText(path), "again\n");

  // A new file, even with an expected time (nothing to compare with), gets 0644.
  const std::string fresh = Remote("fresh.txt");
  w = manager_->WriteFile(ctx_, kHost, fresh, "new\n", 12345);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE(w->OK);
  EXPECT_GT(w->NewMtimeUnix, 0);
  EXPECT_EQ(bootstraptest::FileText(fresh), "new\n");
  EXPECT_EQ(bootstraptest::ModeOf(fresh), 0644u);

  // A write into a folder that does not exist fails.
  EXPECT_FALSE(manager_->WriteFile(ctx_, kHost, Remote("no/such/dir/f"), "x", 0));
}

TEST_F(RemoteFiles, FolderOperations) {
  ASSERT_FALSE(manager_->Mkdir(ctx_, kHost, Remote("a/b/c")));
  EXPECT_FALSE(manager_->Mkdir(ctx_, kHost, Remote("a/b/c"))) << "an existing folder is no failure";
  std::ofstream(Remote("a/b/c/f.txt")) << "1234";
  fs::create_symlink(Remote("a/b"), Remote("a/link"));

  auto list = manager_->ListDir(ctx_, kHost, Remote("a"));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  std::sort(list->begin(), list->end(),
            [](const RemoteDirEntry& x, const RemoteDirEntry& y) { return x.Name < y.Name; });
  EXPECT_EQ((*list)[0].Name, "b");
  EXPECT_EQ((*list)[0].Path, Remote("a/b"));
  EXPECT_TRUE((*list)[0].IsDir);
  EXPECT_FALSE((*list)[0].Symlink);
  EXPECT_EQ((*list)[1].Name, "link");
  EXPECT_TRUE((*list)[1].IsDir);
  EXPECT_TRUE((*list)[1].Symlink);

  // The existing target of a rename is replaced.
  std::ofstream(Remote("a/b/c/g.txt")) << "old";
  ASSERT_FALSE(manager_->Rename(ctx_, kHost, Remote("a/b/c/f.txt"), Remote("a/b/c/g.txt")));
  EXPECT_EQ(bootstraptest::FileText(Remote("a/b/c/g.txt")), "1234");
  EXPECT_FALSE(fs::exists(Remote("a/b/c/f.txt")));

  // A folder with content goes only when asked to take its content.
  EXPECT_TRUE(manager_->Delete(ctx_, kHost, Remote("a/b/c"), false));
  EXPECT_TRUE(fs::exists(Remote("a/b/c/g.txt")));
  ASSERT_FALSE(manager_->Delete(ctx_, kHost, Remote("a/b/c"), true));
  EXPECT_FALSE(fs::exists(Remote("a/b/c")));
  EXPECT_TRUE(manager_->Delete(ctx_, kHost, Remote("a/b/c"), false)) << "missing path";

  EXPECT_EQ(manager_->ListDir(ctx_, "elsewhere", "/").error().Message(),
            "host \"elsewhere\" is not connected");
}

TEST_F(RemoteFiles, ForwardInputs) {
  const int port = freeLocalPort();
  const std::string refused = "forward requires a remote host and ports between 1 and 65535";
  struct Case {
    RemoteForwardInput in;
    std::string id, err;
  } cases[] = {
      {{.LocalPort = 0, .RemoteHost = "db", .RemotePort = 5432}, "", refused},
      {{.LocalPort = port, .RemoteHost = "db", .RemotePort = 70000}, "", refused},
      {{.LocalPort = 70000, .RemoteHost = "db", .RemotePort = 5432}, "", refused},
      {{.LocalPort = port, .RemoteHost = "  ", .RemotePort = 5432}, "", refused},
      {{.LocalPort = port, .RemoteHost = " db ", .RemotePort = 5432},
       "L:127.0.0.1:" + std::to_string(port) + "->db:5432",
       ""},
      {{.LocalPort = port, .RemoteHost = "::1", .RemotePort = 22, .Label = "v6"}, "v6", ""},
  };
  for (const Case& c : cases) {
    auto got = manager_->AddForward(kHost, c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (RemoteForwardView{.ID = c.id,
                                       .HostID = kHost,
                                       .LocalPort = c.in.LocalPort,
                                       .RemoteHost = c.in.RemoteHost,
                                       .RemotePort = c.in.RemotePort,
                                       .Label = c.in.Label,
                                       .State = "active"}));
    ASSERT_FALSE(manager_->RemoveForward(kHost, got->ID));
  }
  // The target of the IPv6 forward went in brackets.
  auto v6 = manager_->AddForward(kHost, {.LocalPort = port, .RemoteHost = "::1", .RemotePort = 22});
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(v6->ID, "L:127.0.0.1:" + std::to_string(port) + "->[::1]:22");
  // The same local port twice: the forward set's own error.
  auto again =
      manager_->AddForward(kHost, {.LocalPort = port, .RemoteHost = "::1", .RemotePort = 22});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "forward: duplicate name");
  EXPECT_EQ(manager_->RemoveForward(kHost, "nope").Message(), "forward: no such forward: nope");
  EXPECT_EQ(
      manager_->AddForward("elsewhere", {.LocalPort = port, .RemoteHost = "db", .RemotePort = 1})
          .error()
          .Message(),
      "host \"elsewhere\" is not connected");
}

// A forward carries a request to a server on the host's side (here 127.0.0.1 too) and its answer
// back; the forward list is published on each change.
TEST_F(RemoteFiles, ForwardCarriesBytes) {
  httplib::Server server;
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi from the host", "text/plain");
  });
  const int target = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // A failed assertion returns early: the server still stops and its thread is joined.
  const base::Releaser stopServer([&] {
    server.stop();
    serving.join();
  });
  const int port = freeLocalPort();

  auto added = manager_->AddForward(
      kHost, {.LocalPort = port, .RemoteHost = "127.0.0.1", .RemotePort = target, .Label = "web"});
  ASSERT_TRUE(added) << added.error().Message();
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(10);
  auto res = cli.Get("/hello");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hi from the host");

  auto listed = manager_->Forwards(kHost);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<RemoteForwardView>{
                         {.ID = "web", .HostID = kHost, .Label = "web", .State = "active"}}));
  ASSERT_FALSE(manager_->RemoveForward(kHost, "web"));
  EXPECT_EQ(manager_->Forwards(kHost), std::vector<RemoteForwardView>{});
  const auto events = sink_->Forwards();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, *listed);
  EXPECT_EQ(events[1].second, std::vector<RemoteForwardView>{});
}

// What the window gets without a connection or before any server operation.
TEST_F(RemoteFiles, WithoutConnectionOrServer) {
  auto app = NewApp();
  app->remoteRuntime = manager_;
  Bridge bridge(1);
  bridge.SetAllowedOrigin("kestovan://app");
  app->BindOperations(bridge);
  EXPECT_THAT(
      bridge.Names(),
      ::testing::IsSupersetOf<std::vector<std::string>>(
          {"ListRemoteDir", "ReadRemoteFile", "WriteRemoteFile", "MkdirRemote", "RenameRemotePath",
           "DeleteRemotePath", "RemoteForwards", "AddRemoteForward", "RemoveRemoteForward",
           "EnsureRemoteServer", "StopRemoteServer", "RemoteServerStatus", "RemoteServerLogs"}));
  auto call = [&](const std::string& op, base::Json args) {
    base::Json msg = {{"op", op}, {"args", std::move(args)}};
    return bridge.Dispatch("kestovan://app", base::CompactJson(msg));
  };

  auto r = call("RemoteForwards", {"elsewhere"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "null");
  r = call("RemoteForwards", {kHost});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "[]");

  r = call("RemoteServerStatus", {"elsewhere"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"hostId":"elsewhere","workspace":"","state":"stopped"})");

  r = call("StopRemoteServer", {kHost});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "host \"box\" has no managed server workspace");
  r = call("RemoteServerLogs", {kHost, 10});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "host \"box\" has no managed server workspace");
  r = call("StopRemoteServer", {"elsewhere"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "host \"elsewhere\" is not connected");

  // The front end's forward object is decoded, and its errors come back.
  r = call("AddRemoteForward",
           {kHost, {{"localPort", 0}, {"remoteHost", "db"}, {"remotePort", 1}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "forward requires a remote host and ports between 1 and 65535");

  r = call("ReadRemoteFile", {kHost, Remote("missing")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->find("\"err\":"), std::string::npos) << *r;
  EXPECT_TRUE(sink_->Servers().empty());
  app->remoteRuntime.reset();
}

// Ensuring the server twice for one workspace: the second run adopts the running serve and its
// forward; the logs and the stop go to that serve.
TEST_F(RemoteFiles, EnsureReuseLogsStop) {
  fs::create_directories(Remote("proj"));
  auto first = manager_->EnsureServer(ctx_, kHost, "proj");
  ASSERT_TRUE(first) << first.error().Message();
  const std::string localURL = first->view.LocalURL;
  EXPECT_TRUE(localURL.starts_with("http://127.0.0.1:") && localURL.ends_with("/")) << localURL;
  EXPECT_NE(localURL, "http://127.0.0.1:0/");
  EXPECT_EQ(first->view,
            (RemoteServerView{
                .HostID = kHost, .Workspace = "proj", .State = "ready", .LocalURL = localURL}));
  EXPECT_EQ(first->token.size(), 64u);

  std::vector<std::string> states;
  for (const RemoteServerView& v : sink_->Servers()) states.push_back(v.State);
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "detect", "waiting_lock", "launch",
                                              "health_check", "ready", "ready"}));
  EXPECT_EQ(manager_->ServerStatus(kHost), first->view);
  const auto forwards = record_->client->Forwards().List();
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0].Spec.Name, "serve");
  EXPECT_EQ(forwards[0].Spec.TargetAddr, "127.0.0.1:4242");

  sink_->Clear();
  auto second = manager_->EnsureServer(ctx_, kHost, "proj");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->view, first->view);
  EXPECT_EQ(second->token, first->token);
  states.clear();
  for (const RemoteServerView& v : sink_->Servers()) states.push_back(v.State);
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "reuse", "ready"}));
  EXPECT_EQ(sink_->Servers().back().LocalURL, localURL);
  const auto after = record_->client->Forwards().List();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].BoundAddr, forwards[0].BoundAddr) << "no new forward";

  auto logs = manager_->ServerLogs(ctx_, kHost, 5);
  ASSERT_TRUE(logs) << logs.error().Message();
  EXPECT_NE(logs->find("started"), std::string::npos) << *logs;

  const auto state = remote::bootstrap::readState(
      ctx_, **record_->client->SFTP(),
      remote::bootstrap::pathsFor(rhome_.path(), Remote("proj")).StateJSON);
  ASSERT_TRUE(state) << state.error().Message();
  sink_->Clear();
  ASSERT_FALSE(manager_->StopServer(kHost));
  EXPECT_TRUE(bootstraptest::ProcessGone(state->PID));
  EXPECT_TRUE(record_->client->Forwards().List().empty());
  EXPECT_EQ(
      sink_->Servers(),
      (std::vector<RemoteServerView>{{.HostID = kHost, .Workspace = "proj", .State = "stopped"}}));
  EXPECT_EQ(manager_->ServerStatus(kHost).State, "stopped");

  // The token was never in what the window got.
  sink_->Clear();
  auto third = manager_->EnsureServer(ctx_, kHost, "proj");
  ASSERT_TRUE(third) << third.error().Message();
  for (const std::string& j : sink_->Json()) {
    EXPECT_EQ(j.find(third->token), std::string::npos) << j;
  }
  ASSERT_FALSE(manager_->StopServer(kHost));
}

// The bound operation returns at once; the outcome arrives as "remote:server" events.
TEST_F(RemoteFiles, EnsureRemoteServerRunsInTheBackground) {
  auto app = NewApp();
  app->remoteRuntime = manager_;
  Bridge bridge(1);
  bridge.SetAllowedOrigin("kestovan://app");
  app->bindRemoteFileOperations(bridge);
  auto r = bridge.Dispatch("kestovan://app", R"({"op":"EnsureRemoteServer","args":["box","~"]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "null");
  auto final = sink_->WaitFinalServerView();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->State, "ready") << final->Error;
  EXPECT_EQ(final->Workspace, "~");
  ASSERT_FALSE(manager_->StopServer(kHost));

  // A workspace that does not exist: the failure is an "error" view.
  sink_->Clear();
  r = bridge.Dispatch("kestovan://app", R"({"op":"EnsureRemoteServer","args":["box","nowhere"]})");
  ASSERT_TRUE(r);
  final = sink_->WaitFinalServerView();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->State, "error");
  EXPECT_NE(final->Error, "");
  app.reset();
}

// A record replaced while the bootstrap runs: the operation fails, and nothing it reports after
// the replacement reaches the new record or the window.
TEST_F(RemoteFiles, RecordReplacedDuringEnsure) {
  std::shared_ptr<managedHost> replacement;
  manager_->ensureServe =
      [&](const base::Context&, remote::bootstrap::Conn&,
          const remote::bootstrap::Options& o) -> base::Result<remote::bootstrap::Result> {
    replacement = std::make_shared<managedHost>();
    {
      std::lock_guard lock(manager_->mu);
      manager_->hosts[kHost] = replacement;
    }
    o.Progress("launch", "");
    return remote::bootstrap::Result{.State = {.PID = 1, .Addr = "127.0.0.1:4242"}, .Token = "t"};
  };
  auto r = manager_->EnsureServer(ctx_, kHost, "~");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "host \"box\" connection was replaced");
  std::vector<std::string> states;
  for (const RemoteServerView& v : sink_->Servers()) states.push_back(v.State);
  EXPECT_EQ(states, std::vector<std::string>{"starting"});
  EXPECT_EQ(manager_->ServerStatus(kHost), RemoteServerView{});
  EXPECT_TRUE(record_->client->Forwards().List().empty());
  {
    std::lock_guard lock(manager_->mu);
    manager_->hosts[kHost] = record_;
  }
}

// The log never shows the serve token, whatever the token file held: a short token that also
// occurs in the redaction mark still ends the scan.
TEST_F(RemoteFiles, LogsHideTheToken) {
  manager_->serveLogs = [](const base::Context&, remote::bootstrap::Conn&, std::string_view, int,
                           const std::function<base::Error(std::string_view)>& out) {
    return out("token=e and more e\n");
  };
  {
    std::lock_guard lock(manager_->mu);
    record_->server = {.HostID = kHost, .Workspace = "~", .State = "ready"};
    record_->token = "e";
  }
  auto logs = manager_->ServerLogs(ctx_, kHost, 10);
  ASSERT_TRUE(logs) << logs.error().Message();
  EXPECT_EQ(*logs, "tok[redacted]n=[redacted] and mor[redacted] [redacted]\n");
}

// A serve forward that cannot be opened: a server started by this call is stopped, an adopted one
// is left running; either way the failure is published.
TEST_F(RemoteFiles, FailedServeForwardStopsOnlyWhatItStarted) {
  for (bool reused : {false, true}) {
    std::vector<std::string> stopped;
    manager_->ensureServe = [reused](const base::Context&, remote::bootstrap::Conn&,
                                     const remote::bootstrap::Options&) {
      // An address the forward set refuses.
      return base::Result<remote::bootstrap::Result>(remote::bootstrap::Result{
          .State = {.PID = 1, .Addr = "no port"}, .Token = "t", .Reused = reused});
    };
    manager_->stopServe = [&](const base::Context&, remote::bootstrap::Conn&, std::string_view ws) {
      stopped.emplace_back(ws);
      return base::Error();
    };
    sink_->Clear();
    auto r = manager_->EnsureServer(ctx_, kHost, "ws");
    ASSERT_FALSE(r);
    EXPECT_EQ(stopped, reused ? std::vector<std::string>{} : std::vector<std::string>{"ws"});
    const RemoteServerView last = sink_->Servers().back();
    EXPECT_EQ(last.State, "error");
    EXPECT_EQ(last.Error, r.error().Message());
    EXPECT_EQ(manager_->ServerStatus(kHost), last);
  }
}

// The workbench program of the expected build is found on the host; another build is refused
// under the entry's "never".
TEST_F(RemoteFiles, EnsureWorkbenchCLIFindsTheExpectedBuild) {
  const remote::protocol::BuildID want =
      remote::protocol::NewBuildID("v1.19.3", "0123456789abcdef0123456789abcdef01234567").first;
  bootstraptest::WriteFakeProgram(bin_ / "kestovan",
                                  {.WorkbenchBuildLine = bootstraptest::BuildLine(want)});
  const config::RemoteHostEntry entry{.name = kHost, .serve_install = "never"};
  auto path = manager_->EnsureWorkbenchCLI(ctx_, kHost, entry, want);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, (bin_ / "kestovan").string());

  const remote::protocol::BuildID other =
      remote::protocol::NewBuildID("v1.19.3", "fedcba9876543210fedcba9876543210fedcba98").first;
  auto refused = manager_->EnsureWorkbenchCLI(ctx_, kHost, entry, other);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with(
      "workbench bootstrap: no compatible remote Kestovan CLI and serve_install = never"))
      << refused.error().Message();
  EXPECT_FALSE(fs::exists(Remote(".kestovan/remote/workbench")));

  EXPECT_EQ(manager_->EnsureWorkbenchCLI(ctx_, "elsewhere", entry, want).error().Message(),
            "host \"elsewhere\" is not connected");
}

}  // namespace
}  // namespace kestovan::desktop
