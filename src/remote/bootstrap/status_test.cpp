// The serve bookkeeping and the status query, against the system's SFTP server on a socket pair
// in a home of the test's own and commands run by the local shell.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "proc/command.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/bootstrap_testing.h"
#include "remote/client.h"
#include "remote/hostkey.h"
#include "remote/sftpfs/sftp_server_testing.h"
#include "store/naming.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote::bootstrap {
namespace {

namespace fs = std::filesystem;

using bootstraptest::FakeServe;
using bootstraptest::LocalConn;

}  // namespace

void PrintTo(const ServeState& s, std::ostream* os) { *os << base::CompactJson(ToJson(s)); }

namespace {

class ServeStatus : public bootstraptest::LocalHostTest {
 protected:
  void WriteState(const std::string& workspace_text, const std::string& text) {
    const std::string resolved = resolveWorkspace(ctx_, nullptr, workspace_text, home_.path());
    const StatePaths p = pathsFor(home_.path(), resolved);
    fs::create_directories(p.Dir);
    std::ofstream(p.StateJSON) << text;
  }

  ServeState Record(const std::string& workspace, int64_t pid, const std::string& addr) {
    const StatePaths p = pathsFor(home_.path(), workspace);
    return ServeState{.PID = pid,
                      .Addr = addr,
                      .Workspace = workspace,
                      .TokenFile = p.TokenFile,
                      .StartedAt = 1700000000};
  }
};

TEST_F(ServeStatus, NothingRecordedIsAnEmptyRecordNotAnError) {
  for (const std::string text : {"", "not json", "[1]", "{\"pid\":\"12\"}"}) {
    SCOPED_TRACE(text);
    if (!text.empty()) WriteState("proj", text);
    auto st = Status(ctx_, *conn_, "proj");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_FALSE(st->Running);
    EXPECT_EQ(st->State, ServeState{});
  }
  EXPECT_TRUE(conn_->commands.empty());
}

TEST_F(ServeStatus, AnotherWorkspaceOrAnUnusableAddressRunsNoCommand) {
  const std::string ws = home_.path() + "/proj";
  FakeServe serve(
      {"serve", pathsFor(home_.path(), ws).TokenFile, pathsFor(home_.path(), ws).PortFile});
  struct Case {
    std::string recorded_workspace, addr;
  } cases[] = {
      {home_.path() + "/other", "127.0.0.1:4000"},
      {home_.path() + "/proj/", "127.0.0.1:4000"},
      {ws, "0.0.0.0:4000"},
      {ws, "127.0.0.1"},
      {ws, "127.0.0.1:0"},
      {ws, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded_workspace + " " + c.addr);
    const ServeState rec = Record(c.recorded_workspace, serve.Pid(), c.addr);
    WriteState("proj", base::IndentJson(ToJson(rec)));
    auto st = Status(ctx_, *conn_, "proj");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_FALSE(st->Running);
    EXPECT_EQ(st->State, rec);
  }
  EXPECT_TRUE(conn_->commands.empty());
}

TEST_F(ServeStatus, RunningOnlyWhileTheRecordedProcessIsThatServe) {
  // A quote in the workspace reaches the file names: the check must quote them.
  const std::string ws = home_.path() + "/it's here";
  const StatePaths p = pathsFor(home_.path(), ws);
  {
    FakeServe serve({"serve", "--token-file", p.TokenFile, "--port-file", p.PortFile});
    const ServeState rec = Record(ws, serve.Pid(), " 127.0.0.1:4711 ");
    WriteState("~/it's here", base::IndentJson(ToJson(rec)));
    auto st = Status(ctx_, *conn_, "  ~/it's here ");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(st->Running);
    EXPECT_EQ(st->State, rec);
    ASSERT_EQ(conn_->commands.size(), 1u);
    EXPECT_TRUE(pidIsServe(ctx_, *conn_, serve.Pid(), p));
  }
  struct Case {
    std::string name;
    std::vector<std::string> tail;
  } cases[] = {
      {"no port file", {"serve", "--token-file", p.TokenFile}},
      {"files out of order", {"serve", p.PortFile, p.TokenFile}},
      {"another workspace's files",
       {"serve", pathsFor(home_.path(), ws + "2").TokenFile,
        pathsFor(home_.path(), ws + "2").PortFile}},
      {"not serve", {"run", p.TokenFile, p.PortFile}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServe other(c.tail);
    WriteState(ws, base::IndentJson(ToJson(Record(ws, other.Pid(), "127.0.0.1:4711"))));
    auto st = Status(ctx_, *conn_, ws);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_FALSE(st->Running);
    EXPECT_EQ(st->State.PID, other.Pid());
  }
  // A process that has exited.
  proc::Command gone("/bin/true");
  ASSERT_FALSE(gone.Run());
  EXPECT_FALSE(pidIsServe(ctx_, *conn_, gone.Pid(), p));
  EXPECT_FALSE(pidIsServe(ctx_, *conn_, 0, p));
  EXPECT_FALSE(pidIsServe(ctx_, *conn_, -1, p));
}

TEST_F(ServeStatus, OnlyTheFileLayerAndTheHomeFail) {
  LocalConn unconnected(nullptr);
  auto st = Status(ctx_, unconnected, "proj");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "remote: not connected");

  server_->Kill();
  st = Status(ctx_, *conn_, "proj");
  EXPECT_FALSE(st);
}

TEST(ServeBookkeeping, StateJsonKeysAndOmissions) {
  ServeState s{.PID = 42, .Addr = "127.0.0.1:9", .Workspace = "/w", .TokenFile = "/t"};
  EXPECT_EQ(base::CompactJson(ToJson(s)),
            R"({"pid":42,"addr":"127.0.0.1:9","workspace":"/w","token_file":"/t"})");
  s.Version = "1.2.3";
  s.LogFile = "/l";
  s.StartedAt = 1700000000;
  const std::string full = base::CompactJson(ToJson(s));
  EXPECT_EQ(
      full,
      R"({"pid":42,"addr":"127.0.0.1:9","workspace":"/w","version":"1.2.3","token_file":"/t","log_file":"/l","started_at":1700000000})");
  auto back = UnmarshalState(full);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  auto bad = UnmarshalState(R"({"pid":"7"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal string into Go struct field ServeState.pid of type int");
  EXPECT_FALSE(UnmarshalState(R"({"pid":7} x)"));
  auto extra = UnmarshalState(R"({"pid":7,"other":true})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->PID, 7);
}

TEST(ServeBookkeeping, ResolveWorkspace) {
  const base::Context ctx = base::Background();
  struct Case {
    std::string in, home, want;
  } cases[] = {
      {"", "/home/u", "/home/u"},
      {"  ~ ", "/home/u/", "/home/u/"},
      {"~/src/app", "/home/u/", "/home/u/src/app"},
      {"~/", "/home/u", "/home/u/"},
      {"/srv/app/", "/home/u", "/srv/app/"},
      {" src ", "/home/u//", "/home/u/src"},
      {"~user/x", "/home/u", "/home/u/~user/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveWorkspace(ctx, nullptr, c.in, c.home), c.want) << c.in;
  }
}

TEST(ServeBookkeeping, PathsFor) {
  const StatePaths p = pathsFor("/home/u/", "/home/u/app");
  const std::string slug = store::RemoteWorkspaceSlug("/home/u/app");
  const std::string base = "/home/u/.kestovan/remote/serve-" + slug;
  EXPECT_EQ(p, (StatePaths{.Dir = "/home/u/.kestovan/remote",
                           .StateJSON = base + ".json",
                           .TokenFile = base + ".token",
                           .LogFile = base + ".log",
                           .PortFile = base + ".port",
                           .PidFile = base + ".pid",
                           .LockDir = base + ".lock",
                           .LockOwner = base + ".lock/owner"}));
}

TEST(ServeBookkeeping, ValidServeAddr) {
  for (const char* ok : {"127.0.0.1:1", " 127.0.0.1:65535\n", "[127.0.0.1]:80", "127.0.0.1:080"}) {
    EXPECT_TRUE(validServeAddr(ok)) << ok;
  }
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                          "127.0.0.1:+80", "127.0.0.1:8o", "0.0.0.0:80", "localhost:80", "[::1]:80",
                          "::1:80", "127.0.0.1:80:81", "127.0.0.1:99999999"}) {
    EXPECT_FALSE(validServeAddr(bad)) << bad;
  }
}

// A home from the server reaches the check's paths: whatever it holds, it never becomes shell
// text, and one with a zero byte (which would cut the command) runs nothing.
TEST_F(ServeStatus, HostilePathsStayWords) {
  const std::string canary = home_ / "ran";
  const std::string hostile[] = {
      home_.path() + "/x'; touch " + canary + "; echo '",
      home_.path() + "/$(touch " + canary + ")",
      home_.path() + "/`touch " + canary + "`\n",
  };
  for (const std::string& home : hostile) {
    SCOPED_TRACE(home);
    const StatePaths p = pathsFor(home, home + "/ws");
    FakeServe serve({"serve", p.TokenFile, p.PortFile});
    EXPECT_TRUE(pidIsServe(ctx_, *conn_, serve.Pid(), p));
    EXPECT_FALSE(fs::exists(canary));
  }
  const size_t before = conn_->commands.size();
  const StatePaths cut = pathsFor(home_.path() + std::string("/a\0'; touch ", 12) + canary, "/ws");
  FakeServe serve({"serve"});
  EXPECT_FALSE(pidIsServe(ctx_, *conn_, serve.Pid(), cut));
  EXPECT_EQ(conn_->commands.size(), before);
  EXPECT_FALSE(fs::exists(canary));
}

// The status query end to end: the supervised client against an OpenSSH server whose sessions
// run in a home of the test's own, with a stand-in serve running on this machine.
TEST(ServeStatusOverSSH, TheClientReadsTheRecordAndChecksTheProcess) {
  testsupport::TempDir home("kestovan-serve-home-");
  testsupport::Sshd sshd({.ForceHome = home.path()});
  testsupport::TempDir local("kestovan-serve-local-");
  auto client = bootstraptest::StartClient(sshd, local.path());
  ASSERT_TRUE(client);
  const base::Context ctx = base::Background();
  ClientConn conn(client);

  auto none = Status(ctx, conn, "app");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->Running);
  EXPECT_EQ(none->State.PID, 0);

  const std::string workspace = home.path() + "/app";
  const StatePaths p = pathsFor(home.path(), workspace);
  FakeServe serve({"serve", "--token-file", p.TokenFile, "--port-file", p.PortFile});
  fs::create_directories(p.Dir);
  const ServeState rec{.PID = serve.Pid(),
                       .Addr = "127.0.0.1:4100",
                       .Workspace = workspace,
                       .TokenFile = p.TokenFile};
  std::ofstream(p.StateJSON) << base::CompactJson(ToJson(rec));
  auto st = Status(ctx, conn, "app");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->Running) << sshd.Output();
  EXPECT_EQ(st->State, rec);
  client->Close();
}

}  // namespace
}  // namespace kestovan::remote::bootstrap
