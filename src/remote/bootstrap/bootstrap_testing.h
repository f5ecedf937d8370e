// For the package's tests: a connection whose commands run in the local shell (or are answered
// by a script of the test's), and a stand-in serve process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "proc/command.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/client.h"
#include "remote/hostkey.h"
#include "remote/sftpfs/fs.h"
#include "remote/sftpfs/sftp_server_testing.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::remote::bootstrap::bootstraptest {

// Exec runs the command with the local /bin/sh (in Env and Dir when set) unless an answer's key
// occurs in it; SFTP is the given FS (or an error).
class LocalConn : public Conn {
 public:
  using Answer = std::function<base::Result<ExecResult>(const std::string& cmd)>;

  explicit LocalConn(std::shared_ptr<sftpfs::FS> fs) : fs_(std::move(fs)) {}

  base::Result<std::shared_ptr<sftpfs::FS>> SFTP() override {
    if (!fs_) return base::Fail(base::Errorf("remote: not connected"));
    return fs_;
  }

  base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& cmd) override {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      commands_.push_back(cmd);
      for (const auto& [key, a] : answers_) {
        if (cmd.find(key) != std::string::npos) {
          answer = a;
          break;
        }
      }
    }
    if (answer) return answer(cmd);
    proc::Command c(ctx, "/bin/sh", {"-c", cmd});
    if (!Env.empty()) c.Env = Env;
    c.Dir = Dir;
    auto out = proc::Capture::New();
    auto err = proc::Capture::New();
    c.Stdout = out->AsStdio();
    c.Stderr = err->AsStdio();
    ExecResult r;
    if (base::Error e = c.Run()) {
      const auto* exit = base::As<proc::ExitError>(e);
      if (exit == nullptr) return base::Fail(e);
      r.ExitCode = exit->ExitCode();
    }
    r.Stdout = out->String();
    r.Stderr = err->String();
    return r;
  }

  // Commands seen, in order.
  std::vector<std::string> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

  // The answer for commands holding key (the first added that matches wins; "" matches all).
  void Respond(const std::string& key, Answer answer) {
    std::lock_guard lock(mu_);
    answers_.emplace_back(key, std::move(answer));
  }
  // A fixed answer for commands holding key.
  void Script(const std::string& key, std::string out, int exit_code = 0) {
    Respond(key, [out = std::move(out), exit_code](const std::string&) {
      return base::Result<ExecResult>(ExecResult{.Stdout = out, .ExitCode = exit_code});
    });
  }

  // The environment and working folder of the commands run (empty: this process's); set before
  // the first Exec.
  std::vector<std::string> Env;
  std::string Dir;

 private:
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<std::pair<std::string, LocalConn::Answer>> answers_;
  std::shared_ptr<sftpfs::FS> fs_;
};

// A stand-in serve process: a shell sleeping, its command line naming the program, "serve" and
// the given files.
class FakeServe {
 public:
  explicit FakeServe(const std::vector<std::string>& tail)
      : cmd_(base::Background(), "/bin/sh", {"-c", "sleep 30; :", kProgramName.data()}) {
    cmd_.Args.insert(cmd_.Args.end(), tail.begin(), tail.end());
    EXPECT_FALSE(cmd_.Start());
    // Start may return before the child has replaced its program: wait for its command line.
    const std::string cmdline = "/proc/" + std::to_string(cmd_.Pid()) + "/cmdline";
    for (int i = 0; i < 500; ++i) {
      if (testsupport::FileText(cmdline).find(kProgramName) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the stand-in serve did not start";
  }
  ~FakeServe() {
    if (cmd_.Proc()) cmd_.Proc()->SignalGroup(SIGKILL);
    (void)cmd_.Wait();
  }
  int64_t Pid() const { return cmd_.Pid(); }
  // Waits for the process to end (reaping it); true when it ended within about 10 s.
  bool Ended() {
    for (int i = 0; i < 1000; ++i) {
      if (cmd_.Proc() && cmd_.Proc()->TryCollectExit()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  proc::Command cmd_;
};

using testsupport::FileText;

// An executable shell script at path (its folder made when missing).
inline void WriteScript(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// What the stand-in program of WriteFakeProgram does.
struct FakeProgram {
  // Whether "serve --help" mentions the port file.
  bool PortFileHelp = true;
  // What serve writes to its port file.
  std::string Addr = "127.0.0.1:4242";
  // When set: no port file is written while this file exists.
  std::string NoPortMarker;
  // When set: each serve appends its process id to this file.
  std::string LaunchLog;
};

// A stand-in program: "--version" prints "kestovan v1.19.3", "serve --help" a help line, and as
// serve it prints "started", writes its port and pid files and runs until terminated (its command
// line names the program, "serve" and the files, as the bootstrap checks).
inline void WriteFakeProgram(const std::filesystem::path& path, const FakeProgram& o = {}) {
  std::string body =
      std::string(
          "case \"$1\" in --version) echo \"kestovan v1.19.3\"; exit 0;; serve) ;; *) "
          "exit 2;; esac\n") +
      "if [ \"$2\" = --help ]; then echo \"  " +
      (o.PortFileHelp ? "--port-file string" : "--addr string") +
      "\"; exit 0; fi\n"
      "shift; while [ $# -gt 0 ]; do case \"$1\" in --port-file) port=\"$2\"; shift;; "
      "--pid-file) pidf=\"$2\"; shift;; esac; shift; done\n"
      "echo started\n";
  const std::string writePort = "echo " + base::ShellQuote(o.Addr) + " >\"$port\"\n";
  body += o.NoPortMarker.empty()
              ? writePort
              : "[ -e " + base::ShellQuote(o.NoPortMarker) + " ] || " + writePort;
  body += "echo $$ >\"$pidf\"\n";
  if (!o.LaunchLog.empty()) body += "echo $$ >>" + base::ShellQuote(o.LaunchLog) + "\n";
  body += "trap 'exit 0' TERM\nwhile :; do sleep 0.1; done\n";
  WriteScript(path, body);
}

// Permission bits; 0 for a missing file.
inline unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Running (a zombie has an empty command line).
inline bool Alive(int64_t pid) {
  return !FileText("/proc/" + std::to_string(pid) + "/cmdline").empty();
}

// Waits (about 10 s at most) for pid to end; true when it did.
inline bool ProcessGone(int64_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 || !Alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// This machine's architecture as ParseUname names it ("amd64", "arm64", ...), for hosts that are
// this machine.
inline std::string LocalArch() {
  auto out = testsupport::RunCommand({"/bin/uname", "-m"});
  auto platform = ParseUname("Linux " + out.Output);
  return platform ? platform->second : "";
}

// A "host" of the test's own: the SFTP server in a temporary home and a LocalConn on it.
class LocalHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server =
        sftpfs::testing::SftpServer::Start({.StartDir = home_.path(), .Home = home_.path()});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    conn_ = std::make_unique<LocalConn>(server_->fs());
  }

  base::Context ctx_ = base::Background();
  testsupport::TempDir home_{"kestovan-home-"};
  std::unique_ptr<sftpfs::testing::SftpServer> server_;
  std::unique_ptr<LocalConn> conn_;
};

// The supervised client started against sshd as its user with its client key, trusting the host
// key at first sight (known_hosts files under local_dir).
inline std::shared_ptr<remote::Client> StartClient(const testsupport::Sshd& sshd,
                                                   const std::string& local_dir) {
  std::ofstream(local_dir + "/empty_known_hosts").close();
  auto policy = std::make_shared<HostKeyPolicy>();
  policy->SystemKnownHosts = {local_dir + "/empty_known_hosts"};
  policy->ManagedPath = local_dir + "/known_hosts";
  policy->Prompt = [](const base::Context&, HostKeyQuestion) { return base::Result<bool>(true); };
  remote::Options o;
  o.Host.Name = "box";
  o.Host.HostName = "127.0.0.1";
  o.Host.Port = sshd.Port();
  o.Host.User = sshd.User();
  o.Host.IdentityFile = sshd.ClientKeyPath();
  o.Host.IdentityFiles = {sshd.ClientKeyPath()};
  o.Auth.DisableAgent = true;
  o.HostKeys = policy;
  auto client = Client::New(std::move(o));
  EXPECT_TRUE(client) << client.error().Message();
  if (!client) return nullptr;
  if (base::Error err = (*client)->Start(base::Background())) {
    ADD_FAILURE() << err.Message() << sshd.Output();
    return nullptr;
  }
  return *client;
}

}  // namespace kestovan::remote::bootstrap::bootstraptest
