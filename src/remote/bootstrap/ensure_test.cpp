// The bootstrap's steps against the system's SFTP server on a socket pair, in a home of the
// test's own, with commands run by the local shell or answered by the test: the parsers, the
// command texts, the program's location, the serve lock, the port-file wait and whole
// EnsureServe runs with a stand-in program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/bootstrap_testing.h"
#include "remote/bootstrap/internal.h"
#include "remote/sftpfs/sftp_server_testing.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote::bootstrap {
namespace {

namespace fs = std::filesystem;
using bootstraptest::Alive;
using bootstraptest::FakeServe;
using bootstraptest::FileText;
using bootstraptest::LocalConn;
using bootstraptest::ModeOf;
using bootstraptest::ProcessGone;
using bootstraptest::WriteScript;

// Keeps moving a fake clock on while the code under test waits on it.
class ClockPusher {
 public:
  // ready (when given) holds the clock until it answers true, for at most 10 s of real time: a
  // wait that must not run out before the program under test got going.
  ClockPusher(base::FakeClock& clock, base::Duration step, std::function<bool()> ready = {})
      : thread_([&clock, step, ready = std::move(ready), this] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!stop_ && ready && !ready() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          while (!stop_) {
            if (clock.BlockUntilWaiters(1, std::chrono::milliseconds(20))) clock.Advance(step);
          }
        }) {}
  ~ClockPusher() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(BootstrapParse, Uname) {
  struct Case {
    std::string out, os, arch, err;
  } cases[] = {
      {"Linux x86_64\n", "linux", "amd64", ""},
      {"Darwin arm64", "darwin", "arm64", ""},
      {"Linux armv7l", "linux", "arm", ""},
      {" linux AARCH64 extra\n", "linux", "arm64", ""},
      {"Darwin amd64", "darwin", "amd64", ""},
      {"FreeBSD amd64", "", "",
       "bootstrap: unsupported remote OS \"FreeBSD\" (V1 supports Linux and macOS)"},
      {"Linux\n", "", "", "bootstrap: cannot parse `uname -sm` output \"Linux\\n\""},
      {"", "", "", "bootstrap: cannot parse `uname -sm` output \"\""},
      {"Linux riscv64", "", "", "bootstrap: unsupported remote architecture \"riscv64\""},
  };
  for (const Case& c : cases) {
    auto got = ParseUname(c.out);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.out << ": " << got.error().Message();
      EXPECT_EQ(got->first, c.os) << c.out;
      EXPECT_EQ(got->second, c.arch) << c.out;
    } else {
      ASSERT_FALSE(got) << c.out;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(BootstrapParse, VersionAndSemver) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"kestovan 1.19.3", "1.19.3"},
      {"kestovan v1.19.3\n", "1.19.3"},
      {"v2.0.0-rc.1 (commit abc)", "2.0.0-rc.1"},
      {"kestovan version 1.2", "1.2"},
      {"kestovan dev", ""},
      {"1.2.3+build 1.x vv1.2", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseVersion(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), "bootstrap: no version found in " + base::Quote(c.text));
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want);
    }
  }
  for (const char* ok : {"1.2", "1.19.3", "1.2.3-rc.1", "0.0", "10.20.30-"}) {
    EXPECT_TRUE(looksLikeSemver(ok)) << ok;
  }
  for (const char* bad : {"1", "1.2.3+build", "1.x", "1..2", ".1", "1.2.", "", "-1.2", "v1.2"}) {
    EXPECT_FALSE(looksLikeSemver(bad)) << bad;
  }
}

TEST(BootstrapParse, Tail) {
  EXPECT_EQ(tail("  short\n", 400), "short");
  EXPECT_EQ(tail("\nabcdef\n", 3), "...def");
  EXPECT_EQ(tail("abc", 3), "abc");
}

// The command texts, with a quote in every path: each value is one single-quoted word inside
// the script, and the script is one single-quoted word for /bin/sh.
TEST(BootstrapCommands, Texts) {
  const StatePaths p{.Dir = "/h/o'k/.kestovan/remote",
                     .TokenFile = "/h/o'k/t",
                     .LogFile = "/h/o'k/l",
                     .PortFile = "/h/o'k/p",
                     .PidFile = "/h/o'k/q"};
  auto sh = [](const std::string& script) { return "exec /bin/sh -c " + base::ShellQuote(script); };
  const std::string q = "'\\''";
  EXPECT_EQ(
      LaunchCommand("/b/it's/kestovan", "/w/it's", p),
      sh("mkdir -p '/h/o" + q + "k/.kestovan/remote' && cd '/w/it" + q + "s' && rm -f '/h/o" + q +
         "k/p' '/h/o" + q + "k/q' && umask 077 && : >>'/h/o" + q + "k/l' && chmod 600 '/h/o" + q +
         "k/l' && SX= || exit 1; command -v setsid >/dev/null 2>&1 && SX=setsid; $SX nohup '/b/it" +
         q + "s/kestovan' serve --addr 127.0.0.1:0 --auth token --token-file '/h/o" + q +
         "k/t' --port-file '/h/o" + q + "k/p' --pid-file '/h/o" + q + "k/q' </dev/null >>'/h/o" +
         q + "k/l' 2>&1 & echo $!"));
  const std::string cmdline =
      "if [ -r /proc/42/cmdline ]; then A=$(tr '\\000' ' ' </proc/42/cmdline 2>/dev/null); else "
      "A=$(ps -p 42 -o args= 2>/dev/null || ps -p 42 -o command= 2>/dev/null); fi";
  const std::string vars = "T='/h/o" + q + "k/t'; P='/h/o" + q + "k/p'; ";
  EXPECT_EQ(StopCommand(42, p),
            sh(vars + "ours() { " + cmdline +
               "; case \"$A\" in *kestovan*serve*\"$T\"*\"$P\"*) return 0;; *) return 1;; esac; "
               "}; ours || exit 0; kill -TERM 42 2>/dev/null; for i in 1 2 3 4 5; do kill -0 42 "
               "2>/dev/null || exit 0; ours || exit 0; sleep 1; done; ours && kill -KILL 42 "
               "2>/dev/null; exit 0"));
  EXPECT_EQ(ServeAliveCommand(42, p),
            sh(vars + "kill -0 42 2>/dev/null || { echo 0; exit 0; }; " + cmdline +
               "; case \"$A\" in *kestovan*serve*\"$T\"*\"$P\"*) echo 1;; *) echo 0;; esac"));
  const std::string absolute = "case \"$BIN\" in /*) ;; *) BIN=;; esac; ";
  EXPECT_EQ(
      LocateCommand("/h/o'k/bin/kestovan"),
      sh("BIN=\"$(command -v kestovan 2>/dev/null)\"; " + absolute +
         "if [ -z \"$BIN\" ] && [ -x '/h/o" + q + "k/bin/kestovan' ]; then BIN='/h/o" + q +
         "k/bin/kestovan'; fi; if [ -z \"$BIN\" ]; then P=\"$(npm prefix -g 2>/dev/null)\"; if [ "
         "-n \"$P\" ] && [ -x \"$P/bin/kestovan\" ]; then BIN=\"$P/bin/kestovan\"; fi; fi; " +
         absolute +
         "echo \"$BIN\"; if [ -n \"$BIN\" ]; then \"$BIN\" --version 2>/dev/null; if \"$BIN\" "
         "serve "
         "--help 2>&1 | grep -q -- 'port-file'; then echo portfile:yes; else echo portfile:no; "
         "fi; fi"));
  EXPECT_EQ(LogsCommand("/h/o'k/l", 0), sh("tail -n 200 '/h/o" + q + "k/l' 2>/dev/null || true"));
  EXPECT_EQ(LogsCommand("/l", -3), sh("tail -n 200 '/l' 2>/dev/null || true"));
  EXPECT_EQ(LogsCommand("/l", 7), sh("tail -n 7 '/l' 2>/dev/null || true"));
  EXPECT_EQ(NpmInstallCommand("1.2.3"), sh("npm i -g 'kestovan@1.2.3' 2>&1"));
}

class BootstrapSteps : public bootstraptest::LocalHostTest {
 protected:
  void SetUp() override {
    LocalHostTest::SetUp();
    fs::create_directories(bin_);
    conn_->Env = {"PATH=" + bin_.string() + ":/usr/bin:/bin", "HOME=" + home_.path(), "LANG=C"};
    // The machine's npm is never asked: an npm of the test's own has no global prefix.
    WriteScript(bin_ / "npm", "exit 1\n");
  }

  // What ensureBinary installs for: the caller's options on a host of this platform.
  InstallTarget Target(const Options& o, std::string os, std::string arch) {
    return InstallTarget{.conn = *conn_,
                         .fs = *server_->fs(),
                         .options = o,
                         .home = Home(),
                         .os = std::move(os),
                         .arch = std::move(arch),
                         .tag = releaseTagOf(o.ProductVersion)};
  }
  void ExpectNpmNotAsked() {
    for (const std::string& cmd : conn_->Commands()) {
      EXPECT_EQ(cmd.find("npm i -g"), std::string::npos) << cmd;
    }
  }

  // The stand-in program, noting each serve it starts in "launched" and writing no port file
  // while "no-port" exists.
  void WriteProgram(const fs::path& path, bool port_file_help = true) {
    bootstraptest::WriteFakeProgram(path, {.PortFileHelp = port_file_help,
                                           .NoPortMarker = home_ / "no-port",
                                           .LaunchLog = home_ / "launched"});
  }

  std::string Home() const { return home_.path(); }

  // The process id the stand-in program last started as serve (0 when none).
  int64_t LastLaunched() const {
    std::istringstream in(FileText(home_ / "launched"));
    int64_t pid = 0;
    for (int64_t next = 0; in >> next;) pid = next;
    return pid;
  }

  // The launch of p was undone: the process ended, its four files are gone (the log stays when
  // it ran) and the lock is free.
  void ExpectUndone(const StatePaths& p, int64_t pid) {
    for (const std::string& f : {p.StateJSON, p.TokenFile, p.PortFile, p.PidFile}) {
      EXPECT_FALSE(fs::exists(f)) << f;
    }
    EXPECT_FALSE(fs::exists(p.LockDir));
    if (pid <= 0) return;
    EXPECT_NE(FileText(p.LogFile).find("started"), std::string::npos);
    EXPECT_TRUE(ProcessGone(pid)) << "the launched process " << pid << " was not stopped";
    // pgrep: 1 is "no process matched" (0 found one, 2 and above are its own failures).
    auto ps = conn_->Exec(ctx_, "exec pgrep -f " + base::ShellQuote(p.PortFile));
    ASSERT_TRUE(ps);
    EXPECT_EQ(ps->ExitCode, 1) << ps->Stdout;
  }

  fs::path bin_ = home_ / "test-bin";
};

TEST_F(BootstrapSteps, LocateCountsOnlyAProgramWithThePortFile) {
  const fs::path uploaded = uploadedBinPath(Home());
  // Nothing anywhere.
  EXPECT_FALSE(locate(ctx_, *conn_, uploaded.string()));

  // At the explicit location.
  WriteProgram(uploaded);
  auto found = locate(ctx_, *conn_, uploaded.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, uploaded.string());
  EXPECT_EQ(found->Version, "1.19.3");

  // One on the search path wins, and without the port file it counts as absent.
  WriteProgram(bin_ / "kestovan", false);
  EXPECT_FALSE(locate(ctx_, *conn_, uploaded.string()));
  WriteProgram(bin_ / "kestovan");
  found = locate(ctx_, *conn_, uploaded.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, (bin_ / "kestovan").string());
  fs::remove(bin_ / "kestovan");

  // A relative entry of the search path is passed over (its program would run from the
  // workspace): the explicit one counts, and without it nothing does.
  WriteProgram(home_ / "rel/kestovan");
  conn_->Dir = Home();
  const std::string path_env = conn_->Env[0];
  conn_->Env[0] = "PATH=rel:" + bin_.string() + ":/usr/bin:/bin";
  found = locate(ctx_, *conn_, uploaded.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, uploaded.string());
  auto none = locate(ctx_, *conn_, Home() + "/absent");
  EXPECT_FALSE(none) << none->Path;
  conn_->Env[0] = path_env;
  // Whatever the host prints, a path that is not absolute is not a program.
  for (const char* printed : {"rel/kestovan", "-n/kestovan", "kestovan", "/x/kestovan"}) {
    LocalConn scripted(server_->fs());
    scripted.Script("", std::string(printed) + "\nkestovan v1.19.3\nportfile:yes\n");
    EXPECT_EQ(locate(ctx_, scripted, uploaded.string()).has_value(), printed[0] == '/') << printed;
  }

  // Under the npm global prefix.
  const fs::path prefix = home_ / "npm-prefix";
  WriteProgram(prefix / "bin/kestovan");
  WriteScript(bin_ / "npm", "[ \"$1 $2\" = \"prefix -g\" ] && echo " + prefix.string() + "\n");
  found = locate(ctx_, *conn_, "");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, (prefix / "bin/kestovan").string());

  // A command that cannot be run finds nothing.
  LocalConn broken(server_->fs());
  broken.Respond("", [](const std::string&) {
    return base::Result<ExecResult>(base::Fail(base::NewError("remote: gone")));
  });
  EXPECT_FALSE(locate(ctx_, broken, uploaded.string()));
}

TEST_F(BootstrapSteps, StopCommandEndsOnlyThisWorkspacesServe) {
  const StatePaths p = pathsFor(Home(), Home() + "/it's");
  FakeServe other({"serve", p.TokenFile});
  FakeServe ours({"serve", "--token-file", p.TokenFile, "--port-file", p.PortFile});
  auto r = conn_->Exec(ctx_, StopCommand(other.Pid(), p));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, 0);
  r = conn_->Exec(ctx_, StopCommand(ours.Pid(), p));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_TRUE(ours.Ended());
  EXPECT_TRUE(Alive(other.Pid())) << "an unrelated process was signalled";
}

TEST_F(BootstrapSteps, LockStaleness) {
  const StatePaths p = pathsFor(Home(), Home() + "/ws");
  base::FakeClock clock(std::chrono::system_clock::now());
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  struct Case {
    std::string name;
    std::optional<int64_t> stamp_age;  // empty: no owner file
    int64_t dir_age;
    bool taken;
  } cases[] = {
      {"stamp 61 s old", 61, 0, true},
      {"stamp 59 s old", 59, 0, false},
      {"stamp without a time", std::nullopt, 120, false},
      {"no owner, folder 61 s old", std::nullopt, 61, true},
      {"no owner, folder 59 s old", std::nullopt, 59, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(p.LockDir);
    fs::create_directories(p.LockDir);
    std::string stale_owner;
    if (c.stamp_age) {
      stale_owner = std::to_string(now - *c.stamp_age) + ":" + std::string(64, 'a');
      std::ofstream(p.LockOwner) << stale_owner << "\n";
    } else if (c.name == "stamp without a time") {
      // An owner that reads but has no time is never stale by the folder's age.
      stale_owner = "garbage";
      std::ofstream(p.LockOwner) << stale_owner;
    }
    const struct utimbuf t { .actime = now - c.dir_age, .modtime = now - c.dir_age };
    ASSERT_EQ(::utime(p.LockDir.c_str(), &t), 0);

    auto [ctx, cancel] = base::WithCancel(ctx_);
    // A lock that is waited for is given up once the wait has begun.
    std::thread canceller([&clock, cancel, wait = !c.taken] {
      if (wait && clock.BlockUntilWaiters(1)) cancel();
    });
    auto lock = acquireServeLock(ctx, server_->fs(), p, clock);
    cancel();
    canceller.join();
    if (c.taken) {
      ASSERT_TRUE(lock) << lock.error().Message();
      EXPECT_EQ(base::Trimmed(FileText(p.LockOwner)), (*lock)->owner());
      EXPECT_TRUE((*lock)->owner().starts_with(std::to_string(now) + ":"));
      EXPECT_EQ((*lock)->owner().size(), std::to_string(now).size() + 65);
      EXPECT_EQ(ModeOf(p.LockOwner), 0600u);
      (*lock)->release();
      EXPECT_FALSE(fs::exists(p.LockDir));
    } else {
      ASSERT_FALSE(lock);
      EXPECT_TRUE(lock.error().Message().starts_with("bootstrap: wait for serve lock: "))
          << lock.error().Message();
      EXPECT_TRUE(base::Is(lock.error(), base::Canceled));
      EXPECT_EQ(FileText(p.LockOwner).find(stale_owner), 0u);
    }
  }
}

TEST_F(BootstrapSteps, ReleaseLeavesAnotherHoldersLock) {
  const StatePaths p = pathsFor(Home(), Home() + "/ws");
  base::FakeClock clock;
  auto lock = acquireServeLock(ctx_, server_->fs(), p, clock);
  ASSERT_TRUE(lock) << lock.error().Message();
  // Taken over by someone else meanwhile: their lock stays.
  std::ofstream(p.LockOwner) << "1:other\n";
  (*lock)->release();
  EXPECT_TRUE(fs::exists(p.LockOwner));
  // A lock path that is a file is an error, not a wait.
  fs::remove_all(p.LockDir);
  std::ofstream(p.LockDir) << "x";
  auto refused = acquireServeLock(ctx_, server_->fs(), p, clock);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("bootstrap: create serve lock: "))
      << refused.error().Message();
}

// A lock folder as a holder leaves it: owner (none when empty) and the folder's time.
void ensureMakeLock(const StatePaths& p, const std::string& owner, int64_t changed) {
  fs::remove_all(p.LockDir);
  fs::create_directories(p.LockDir);
  if (!owner.empty()) std::ofstream(p.LockOwner) << owner << "\n";
  const struct utimbuf t { .actime = changed, .modtime = changed };
  ASSERT_EQ(::utime(p.LockDir.c_str(), &t), 0);
}

// Two waiters judged the same lock stale and one has already taken it over and holds it anew:
// the other moves that fresh lock aside, finds another stamp and gives it back.
TEST_F(BootstrapSteps, StaleTakeoverLeavesAFreshHoldersLock) {
  const StatePaths p = pathsFor(Home(), Home() + "/ws");
  fs::create_directories(p.Dir);
  const int64_t now = 1'700'000'000;
  const std::string stale = std::to_string(now - 61) + ":" + std::string(64, 'a');
  const std::string fresh = std::to_string(now) + ":" + std::string(64, 'b');
  const std::string aside = p.LockDir + ".stale-test";
  struct Case {
    std::string name;
    std::string judged;  // the stamp found stale ("" for an unreadable owner)
    std::string owner;   // what the folder holds at the takeover ("" none; "-" no folder)
    int64_t changed;
    bool taken;
  } cases[] = {
      {"the stale lock itself", stale, stale, now - 61, true},
      {"a fresh holder's lock", stale, fresh, now, false},
      {"a fresh holder that has not written its owner yet", "", "", now, false},
      {"the old folder without an owner", "", "", now - 61, true},
      {"a fresh holder's lock after an unreadable owner", "", fresh, now - 61, false},
      {"nothing there any more", stale, "-", now, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(p.LockDir);
    if (c.owner != "-") ensureMakeLock(p, c.owner, c.changed);
    EXPECT_EQ(takeOverStaleLock(ctx_, *server_->fs(), p, aside, c.judged, now), c.taken);
    EXPECT_FALSE(fs::exists(aside));
    if (c.taken || c.owner == "-") {
      EXPECT_FALSE(fs::exists(p.LockDir));
    } else {
      ASSERT_TRUE(fs::is_directory(p.LockDir));
      EXPECT_EQ(fs::exists(p.LockOwner), !c.owner.empty());
      if (!c.owner.empty()) {
        EXPECT_EQ(FileText(p.LockOwner), c.owner + "\n");
      }
    }
  }
}

// A stale lock that cannot be removed (the host refuses every change) is waited on, not retried
// at once without end.
TEST_F(BootstrapSteps, UnremovableStaleLockIsWaitedFor) {
  const StatePaths p = pathsFor(Home(), Home() + "/ws");
  fs::create_directories(p.Dir);
  base::FakeClock clock;
  const int64_t now = unixSeconds(clock);
  ensureMakeLock(p, std::to_string(now - 120) + ":" + std::string(64, 'a'), now - 120);
  auto read_only = sftpfs::testing::SftpServer::Start(
      {.StartDir = home_.path(), .Home = home_.path(), .ReadOnly = true});
  ASSERT_TRUE(read_only) << read_only.error().Message();

  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::atomic<bool> waited{false};
  std::thread canceller([&clock, &waited, cancel] {
    // Bounded only so that a lock retried without pause fails instead of hanging.
    waited = clock.BlockUntilWaiters(1);
    cancel();
  });
  auto lock = acquireServeLock(ctx, (*read_only)->fs(), p, clock);
  canceller.join();
  EXPECT_TRUE(waited) << "the lock was retried without a pause";
  ASSERT_FALSE(lock);
  EXPECT_TRUE(base::Is(lock.error(), base::Canceled)) << lock.error().Message();
  EXPECT_TRUE(fs::exists(p.LockOwner));
}

// Two callers taking and giving back the lock over and over: a caller whose mkdir is refused
// may find the folder already gone again (its holder let go), and then tries again.
TEST_F(BootstrapSteps, LockGivenBackBetweenARefusalAndTheLookIsTakenAgain) {
  const StatePaths p = pathsFor(Home(), Home() + "/ws");
  std::vector<std::string> failures;
  std::mutex mu;
  const auto takeAndGiveBack = [&] {
    for (int i = 0; i < 200; ++i) {
      auto lock = acquireServeLock(ctx_, server_->fs(), p, base::RealClock());
      if (!lock) {
        std::lock_guard guard(mu);
        failures.push_back(lock.error().Message());
        return;
      }
      (*lock)->release();
    }
  };
  std::thread a(takeAndGiveBack);
  std::thread b(takeAndGiveBack);
  a.join();
  b.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_FALSE(fs::exists(p.LockDir));
}

// The stamp is the time the lock was taken, not the time the wait began.
TEST_F(BootstrapSteps, OwnerStampIsTheTimeTaken) {
  const StatePaths p = pathsFor(Home(), Home() + "/ws");
  base::FakeClock clock;
  const int64_t start = unixSeconds(clock);
  auto held = acquireServeLock(ctx_, server_->fs(), p, clock);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_TRUE((*held)->owner().starts_with(std::to_string(start) + ":"));

  base::Result<std::unique_ptr<serveLock>> waiter;
  std::thread t([&] { waiter = acquireServeLock(ctx_, server_->fs(), p, clock); });
  // Half a minute of waiting (the held lock is never stale meanwhile), then it is given back.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  (*held)->release();
  clock.Advance(std::chrono::milliseconds(100));
  t.join();
  ASSERT_TRUE(waiter) << waiter.error().Message();
  EXPECT_TRUE((*waiter)->owner().starts_with(std::to_string(start + 30) + ":"))
      << (*waiter)->owner();
  EXPECT_EQ(base::Trimmed(FileText(p.LockOwner)), (*waiter)->owner());
  (*waiter)->release();
}

TEST_F(BootstrapSteps, PortFileWaitSkipsUnusableAddressesAndEndsAtItsDeadline) {
  const std::string port = home_ / "port";
  base::FakeClock clock;
  std::ofstream(port) << "0.0.0.0:8080\n";
  // Two waiters: the wait's deadline and its pause.
  std::thread writer([&] {
    ASSERT_TRUE(clock.BlockUntilWaiters(2));
    std::ofstream(port) << "127.0.0.1:0\n";
    clock.Advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(clock.BlockUntilWaiters(2));
    std::ofstream(port) << " 127.0.0.1:5151\n";
    clock.Advance(std::chrono::milliseconds(250));
  });
  auto addr = pollPortFile(ctx_, *server_->fs(), port, clock);
  writer.join();
  ASSERT_TRUE(addr) << addr.error().Message();
  EXPECT_EQ(*addr, "127.0.0.1:5151");

  // Once the wait pauses (its deadline and its pause pending), the clock passes the deadline.
  auto expire = [&clock](int waiters) {
    return std::thread([&clock, waiters] {
      EXPECT_TRUE(clock.BlockUntilWaiters(waiters));
      clock.Advance(std::chrono::seconds(21));
    });
  };
  fs::remove(port);
  std::thread expiring = expire(2);
  auto late = pollPortFile(ctx_, *server_->fs(), port, clock);
  expiring.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "bootstrap: timed out waiting for serve to report its port");

  // An unreadable port file (a folder in its place) is waited for the same way.
  fs::create_directories(port);
  expiring = expire(2);
  auto unreadable = pollPortFile(ctx_, *server_->fs(), port, clock);
  expiring.join();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(),
            "bootstrap: timed out waiting for serve to report its port");

  // A read that gets no answer ends with the deadline too (only the deadline is pending).
  server_->Pause();
  expiring = expire(1);
  auto unanswered = pollPortFile(ctx_, *server_->fs(), port, clock);
  expiring.join();
  server_->Resume();
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().Message(),
            "bootstrap: timed out waiting for serve to report its port");

  // The check (about once a second) ends the wait with its error.
  int checks = 0;
  auto ended = pollPortFile(
      ctx_, *server_->fs(), port, base::RealClock(),
      [&](const base::Context&) { return ++checks == 2 ? base::NewError("gone") : base::Error(); });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "gone");
  EXPECT_EQ(checks, 2);
}

TEST_F(BootstrapSteps, PidFileValues) {
  const std::string pid = home_ / "pid";
  for (const char* bad : {"", "0", "-4", "+4", "12x", "abc"}) {
    std::ofstream(pid) << bad;
    auto got = readPIDFile(ctx_, *server_->fs(), pid);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "bootstrap: invalid serve pid file");
  }
  std::ofstream(pid) << " 4711\n";
  EXPECT_EQ(readPIDFile(ctx_, *server_->fs(), pid).value_or(0), 4711);
}

TEST_F(BootstrapSteps, NeverFailsBeforeTheLock) {
  conn_->Script("uname -sm", "Linux x86_64\n");
  std::vector<std::string> stages;
  Options o{.Workspace = "ws", .Install = "never"};
  o.Progress = [&](std::string_view stage, std::string_view detail) {
    stages.push_back(std::string(stage) + "/" + std::string(detail));
  };
  auto r = EnsureServe(ctx_, *conn_, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "bootstrap: kestovan not found on remote and serve_install = never");
  EXPECT_EQ(stages, (std::vector<std::string>{"detect/", "install/never"}));
  EXPECT_FALSE(fs::exists(pathsFor(Home(), Home() + "/ws").LockDir));
}

TEST_F(BootstrapSteps, InstallFailuresAreCollected) {
  conn_->Script("uname -sm", "Linux x86_64\n");
  struct Case {
    Options o;
    std::string want;
  } cases[] = {
      {{.Install = "", .ProductVersion = "dev"},
       "bootstrap: automatic install failed: bootstrap: no local Kestovan CLI is available for "
       "upload\nbootstrap: npm install needs a released version, got \"dev\""},
      {{.Install = "auto",
        .LocalBinary = "/x",
        .LocalGOOS = "darwin",
        .LocalGOARCH = "arm64",
        .ProductVersion = "v1.2.3"},
       "bootstrap: automatic install failed: bootstrap: local binary is darwin/arm64 but remote "
       "is linux/amd64\nbootstrap: fetch official linux/amd64 CLI: no release\nbootstrap: npm "
       "install failed: npm ERR! E404"},
      {{.Install = "upload"}, "bootstrap: upload strategy needs the local kestovan binary path"},
      {{.Install = "upload", .LocalBinary = "/x", .LocalGOOS = "linux", .LocalGOARCH = "arm"},
       "bootstrap: cannot upload: local binary is linux/arm but remote is linux/amd64; use "
       "serve_install = npm"},
      {{.Install = "npm", .ProductVersion = "v1.2.3-beta.1"},
       "bootstrap: npm install needs a released version, got \"v1.2.3-beta.1\""},
      // A version without its "v": npm pins it as it is, the download gets the tag.
      {{.ProductVersion = "1.2.3"},
       "bootstrap: automatic install failed: bootstrap: no local Kestovan CLI is available for "
       "upload\nbootstrap: downloaded binary is empty\nbootstrap: npm install failed: npm ERR! "
       "E404"},
  };
  conn_->Script("npm i -g", "npm ERR! E404\n", 1);
  cases[1].o.FetchBinary = [](const base::Context&, std::string_view version, std::string_view os,
                              std::string_view arch) -> base::Result<std::string> {
    EXPECT_EQ(version, "v1.2.3");
    EXPECT_EQ(os, "linux");
    EXPECT_EQ(arch, "amd64");
    return base::Fail(base::NewError("no release"));
  };
  cases[5].o.FetchBinary = [](const base::Context&, std::string_view version, std::string_view,
                              std::string_view) -> base::Result<std::string> {
    EXPECT_EQ(version, "v1.2.3");
    return std::string();
  };
  for (Case& c : cases) {
    c.o.Workspace = "ws";
    auto r = EnsureServe(ctx_, *conn_, c.o);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The pin: the released version without its "v", as one quoted word.
  bool pinned = false;
  for (const std::string& cmd : conn_->Commands()) {
    if (cmd.find("npm i -g") != std::string::npos) {
      pinned = true;
      EXPECT_NE(cmd.find(base::ShellQuote("npm i -g 'kestovan@1.2.3' 2>&1")), std::string::npos)
          << cmd;
    }
  }
  EXPECT_TRUE(pinned);
  EXPECT_FALSE(fs::exists(pathsFor(Home(), Home() + "/ws").LockDir));
}

// The official binary (npm failing, nothing to upload) lands at the upload location, runnable.
TEST_F(BootstrapSteps, FetchedBinaryIsInstalled) {
  conn_->Script("npm i -g", "npm ERR! E404\n", 1);
  WriteProgram(home_ / "fetched");
  const std::string bytes = FileText(home_ / "fetched");
  fs::remove(home_ / "fetched");
  Options o{.ProductVersion = "v1.19.3"};
  o.FetchBinary = [&](const base::Context&, std::string_view version, std::string_view os,
                      std::string_view arch) -> base::Result<std::string> {
    EXPECT_EQ(std::string(version) + " " + std::string(os) + "/" + std::string(arch),
              "v1.19.3 linux/arm64");
    return bytes;
  };
  const InstallTarget t = Target(o, "linux", "arm64");
  auto found = ensureBinary(ctx_, t);
  ASSERT_TRUE(found) << found.error().Message();
  const std::string dest = uploadedBinPath(Home());
  EXPECT_EQ(found->Path, dest);
  EXPECT_EQ(found->Version, "1.19.3");
  EXPECT_EQ(FileText(dest), bytes);
  EXPECT_EQ(ModeOf(dest), 0755u);
  // The download comes before the registry: npm was not asked.
  ExpectNpmNotAsked();
}

// The automatic install takes the caller's own program for the host's platform first: neither
// the download nor npm is asked.
TEST_F(BootstrapSteps, AutomaticInstallUploadsTheLocalProgramFirst) {
  conn_->Script("npm i -g", "npm ERR! E404\n", 1);
  WriteProgram(home_ / "local-kestovan");
  bool fetched = false;
  Options o{.LocalBinary = home_ / "local-kestovan",
            .LocalGOOS = "linux",
            .LocalGOARCH = "amd64",
            .ProductVersion = "v1.19.3"};
  o.FetchBinary = [&](const base::Context&, std::string_view, std::string_view,
                      std::string_view) -> base::Result<std::string> {
    fetched = true;
    return base::Fail(base::NewError("not wanted"));
  };
  const InstallTarget t = Target(o, "linux", "amd64");
  auto found = ensureBinary(ctx_, t);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Path, uploadedBinPath(Home()));
  EXPECT_EQ(FileText(found->Path), FileText(home_ / "local-kestovan"));
  EXPECT_FALSE(fetched);
  ExpectNpmNotAsked();
}

// What npm leaves counts only when it is the caller's own release; "npm" mode and the automatic
// chain's last step alike.
TEST_F(BootstrapSteps, NpmInstalledProgramOnlyOfTheCallersVersion) {
  // An npm of the test's own: "install" puts the stand-in (version 1.19.3) under its prefix.
  const fs::path prefix = home_ / "npm-prefix";
  WriteProgram(home_ / "registry-kestovan");
  WriteScript(bin_ / "npm", "case \"$1\" in prefix) echo " + prefix.string() +
                                ";; i) mkdir -p " + (prefix / "bin").string() + " && cp " +
                                (home_ / "registry-kestovan") + " " +
                                (prefix / "bin/kestovan").string() + ";; esac\n");
  const std::string installed = prefix / "bin/kestovan";
  struct Case {
    std::string install;
    std::string version;
    std::string want;  // "" for success
  } cases[] = {
      {"npm", "v1.19.3", ""},
      {"", "1.19.3", ""},
      {"npm", "v1.20.0",
       "bootstrap: kestovan at " + installed +
           " after npm install is version \"1.19.3\", not \"1.20.0\""},
      {"auto", "v1.20.0",
       "bootstrap: automatic install failed: bootstrap: no local Kestovan CLI is available for "
       "upload\nbootstrap: kestovan at " +
           installed + " after npm install is version \"1.19.3\", not \"1.20.0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install + " " + c.version);
    fs::remove_all(prefix);
    const Options o{.Install = c.install, .ProductVersion = c.version};
    const InstallTarget t = Target(o, "linux", "amd64");
    auto found = ensureBinary(ctx_, t);
    ASSERT_TRUE(fs::exists(installed));
    if (c.want.empty()) {
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_EQ(found->Path, installed);
      EXPECT_EQ(found->Version, "1.19.3");
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().Message(), c.want);
    }
  }
}

// Whole runs with the stand-in program at the upload location: launch, reuse, a record of
// another workspace replaced, stop.
TEST_F(BootstrapSteps, LaunchReuseAndStop) {
  conn_->Script("uname -sm", "Linux x86_64\n");
  WriteProgram(uploadedBinPath(Home()));
  fs::create_directories(home_ / "ws");
  const std::string ws = Home() + "/ws";
  const StatePaths p = pathsFor(Home(), ws);
  // A live serve recorded for another workspace in this workspace's file is not adopted.
  FakeServe stranger({"serve", p.TokenFile, p.PortFile});
  fs::create_directories(p.Dir);
  std::ofstream(p.StateJSON) << base::IndentJson(ToJson(ServeState{.PID = stranger.Pid(),
                                                                   .Addr = "127.0.0.1:1",
                                                                   .Workspace = Home() + "/other",
                                                                   .TokenFile = p.TokenFile}));
  std::ofstream(p.TokenFile) << "old\n";

  std::vector<std::string> stages;
  std::string details;
  Options o{.Workspace = "~/ws"};
  o.Progress = [&](std::string_view stage, std::string_view detail) {
    stages.emplace_back(stage);
    details += std::string(detail) + "\n";
  };
  auto r = EnsureServe(ctx_, *conn_, o);
  ASSERT_TRUE(r) << r.error().Message() << FileText(p.LogFile);
  EXPECT_FALSE(r->Reused);
  EXPECT_EQ(stages, (std::vector<std::string>{"detect", "waiting_lock", "launch", "health_check",
                                              "ready"}));
  // The token is only in the result: no progress report and no remote command carries it.
  EXPECT_EQ(details.find(r->Token), std::string::npos) << details;
  for (const std::string& cmd : conn_->Commands()) {
    EXPECT_EQ(cmd.find(r->Token), std::string::npos) << cmd;
  }
  EXPECT_EQ(r->State.Addr, "127.0.0.1:4242");
  EXPECT_EQ(r->State.Workspace, ws);
  EXPECT_EQ(r->State.Version, "1.19.3");
  EXPECT_EQ(r->State.TokenFile, p.TokenFile);
  EXPECT_EQ(r->State.LogFile, p.LogFile);
  EXPECT_NE(r->State.PID, stranger.Pid());
  EXPECT_GT(r->State.StartedAt, 0);
  EXPECT_EQ(r->Token.size(), 64u);
  EXPECT_EQ(r->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(FileText(p.TokenFile), r->Token + "\n");
  for (const std::string& f : {p.StateJSON, p.TokenFile, p.LogFile}) {
    EXPECT_EQ(ModeOf(f), 0600u) << f;
  }
  auto saved = UnmarshalState(FileText(p.StateJSON));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, r->State);
  EXPECT_NE(FileText(p.StateJSON).find("\n  \"pid\": "), std::string::npos);
  EXPECT_FALSE(fs::exists(p.LockDir));
  EXPECT_NE(FileText(p.LogFile).find("started"), std::string::npos);

  stages.clear();
  const size_t before = conn_->Commands().size();
  auto again = EnsureServe(ctx_, *conn_, o);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Reused);
  EXPECT_EQ(again->Token, r->Token);
  EXPECT_EQ(again->State, r->State);
  EXPECT_EQ(stages, std::vector<std::string>{"reuse"});
  EXPECT_EQ(conn_->Commands().size(), before + 1) << "a reuse runs the liveness check only";

  std::string logs;
  ASSERT_FALSE(Logs(ctx_, *conn_, "ws", 1, [&](std::string_view s) {
    logs += s;
    return base::Error();
  }));
  EXPECT_EQ(logs, "started\n");

  ASSERT_FALSE(Stop(ctx_, *conn_, "ws"));
  EXPECT_TRUE(ProcessGone(r->State.PID));
  for (const std::string& f : {p.StateJSON, p.TokenFile, p.PortFile, p.PidFile}) {
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  EXPECT_TRUE(fs::exists(p.LogFile));
  EXPECT_TRUE(Alive(stranger.Pid()));
  // Nothing recorded: nothing to do.
  const size_t stopped = conn_->Commands().size();
  EXPECT_FALSE(Stop(ctx_, *conn_, "ws"));
  EXPECT_EQ(conn_->Commands().size(), stopped);
}

// A serve that never reports its port: after 20 s (of the clock) the launch is undone, the log
// kept for diagnosis.
TEST_F(BootstrapSteps, AFailedLaunchLeavesOnlyTheLog) {
  conn_->Script("uname -sm", "Linux x86_64\n");
  WriteProgram(uploadedBinPath(Home()));
  std::ofstream(home_ / "no-port").close();
  const StatePaths p = pathsFor(Home(), Home());
  base::FakeClock clock;
  Options o{.Workspace = "~", .Clock = &clock};
  base::Result<Result> r;
  {
    // The wait runs out once the stand-in is running (a busy machine may start it late).
    ClockPusher pusher(clock, std::chrono::seconds(1), [&] { return LastLaunched() > 0; });
    r = EnsureServe(ctx_, *conn_, o);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bootstrap: timed out waiting for serve to report its port");
  for (const std::string& f : {p.StateJSON, p.TokenFile, p.PortFile, p.PidFile}) {
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  EXPECT_NE(FileText(p.LogFile).find("started"), std::string::npos);
  EXPECT_FALSE(fs::exists(p.LockDir));
  // The launched process was stopped: no stand-in is left running its loop.
  const int64_t pid = LastLaunched();
  EXPECT_GT(pid, 0);
  ExpectUndone(p, pid);
}

// A serve that ends before reporting its port fails the launch at once with the end of its log,
// not after the whole wait; the launch is undone.
TEST_F(BootstrapSteps, AServeThatExitsAtOnceFailsWithItsLog) {
  conn_->Script("uname -sm", "Linux x86_64\n");
  fs::create_directories(fs::path(uploadedBinPath(Home())).parent_path());
  WriteScript(uploadedBinPath(Home()),
              "case \"$1\" in --version) echo \"kestovan v1.19.3\"; exit 0;; serve) ;; *) "
              "exit 2;; esac\n"
              "if [ \"$2\" = --help ]; then echo \"  --port-file string\"; exit 0; fi\n"
              "echo started\necho $$ >>" +
                  (home_ / "launched") + "\necho 'fatal: no model configured'\nexit 3\n");
  const StatePaths p = pathsFor(Home(), Home());
  // The real clock: the whole wait would be 20 s.
  auto r = EnsureServe(ctx_, *conn_, Options{.Workspace = "~"});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      "bootstrap: serve exited before reporting its port\nstarted\nfatal: no model configured");
  ExpectUndone(p, LastLaunched());
}

// The other ways a launch fails are undone the same way: a process that is not the serve
// expected, a launch that cannot be run, and the caller giving up while the port is awaited
// (the clean-up does not depend on the caller's context).
TEST_F(BootstrapSteps, FailedLaunchesAreUndone) {
  WriteProgram(uploadedBinPath(Home()));
  enum class Fault { kNotTheServe, kLaunchNotRunnable, kCancelledAwaitingPort };
  struct Case {
    std::string name;
    Fault fault;
    std::string want;
  } cases[] = {
      {"not the serve", Fault::kNotTheServe,
       "bootstrap: launched process did not become the expected kestovan serve"},
      {"launch not runnable", Fault::kLaunchNotRunnable, "bootstrap: launch: remote: gone"},
      {"cancelled awaiting the port", Fault::kCancelledAwaitingPort, "context canceled"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ws = "ws" + std::to_string(++n);
    const StatePaths p = pathsFor(Home(), Home() + "/" + ws);
    fs::create_directories(home_ / ws);
    LocalConn conn(server_->fs());
    conn.Env = conn_->Env;
    conn.Script("uname -sm", "Linux x86_64\n");
    if (c.fault == Fault::kNotTheServe) conn.Script("echo 1;;", "0\n");
    if (c.fault == Fault::kLaunchNotRunnable) {
      conn.Respond("nohup", [](const std::string&) {
        return base::Result<ExecResult>(base::Fail(base::NewError("remote: gone")));
      });
    }
    fs::remove(home_ / "no-port");
    if (c.fault == Fault::kCancelledAwaitingPort) std::ofstream(home_ / "no-port").close();
    const int64_t before = LastLaunched();

    // The fake clock only where the test drives it: elsewhere the port file may take a poll.
    base::FakeClock clock;
    auto [ctx, cancel] = base::WithCancel(ctx_);
    std::atomic<bool> awaiting_port{false};
    Options o{.Workspace = ws};
    if (c.fault == Fault::kCancelledAwaitingPort) o.Clock = &clock;
    o.Progress = [&](std::string_view stage, std::string_view) {
      if (stage == "health_check") awaiting_port = true;
    };
    std::thread canceller([&, cancel = cancel] {
      if (c.fault != Fault::kCancelledAwaitingPort) return;
      while (!awaiting_port) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The wait's deadline and its pause.
      EXPECT_TRUE(clock.BlockUntilWaiters(2));
      cancel();
    });
    auto r = EnsureServe(ctx, conn, o);
    canceller.join();
    cancel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    const int64_t launched = LastLaunched();
    if (c.fault == Fault::kLaunchNotRunnable) {
      EXPECT_EQ(launched, before);
      ExpectUndone(p, 0);
    } else {
      EXPECT_NE(launched, before);
      ExpectUndone(p, launched);
    }
  }
}

// A workspace that is not there fails the launch at once: no serve starts (in the login folder
// or anywhere), the token goes, and a process named in an earlier pid file is left alone.
TEST_F(BootstrapSteps, AMissingWorkspaceStartsNothing) {
  conn_->Script("uname -sm", "Linux x86_64\n");
  WriteProgram(uploadedBinPath(Home()));
  const StatePaths p = pathsFor(Home(), Home() + "/gone");
  FakeServe earlier({"serve", p.TokenFile, p.PortFile});
  fs::create_directories(p.Dir);
  std::ofstream(p.PidFile) << earlier.Pid() << "\n";
  auto r = EnsureServe(ctx_, *conn_, Options{.Workspace = "gone"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("bootstrap: launch failed: ")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("gone"), std::string::npos) << r.error().Message();
  EXPECT_EQ(LastLaunched(), 0);
  ExpectUndone(p, 0);
  EXPECT_TRUE(Alive(earlier.Pid()));
}

// A call waiting for the lock while the holder starts the serve adopts that serve.
TEST_F(BootstrapSteps, AWaiterAdoptsTheServeStartedMeanwhile) {
  conn_->Script("uname -sm", "Linux x86_64\n");
  WriteProgram(uploadedBinPath(Home()));
  const std::string ws = Home() + "/ws";
  fs::create_directories(ws);
  const StatePaths p = pathsFor(Home(), ws);
  base::FakeClock clock;
  auto held = acquireServeLock(ctx_, server_->fs(), p, clock);
  ASSERT_TRUE(held) << held.error().Message();

  std::vector<std::string> stages;
  Options o{.Workspace = "ws", .Clock = &clock};
  o.Progress = [&](std::string_view stage, std::string_view) { stages.emplace_back(stage); };
  base::Result<Result> r;
  std::thread waiter([&] { r = EnsureServe(ctx_, *conn_, o); });
  // Waiting on the lock (the only thing the call sleeps on before the launch).
  const bool waiting = clock.BlockUntilWaiters(1);
  FakeServe serve({"serve", "--token-file", p.TokenFile, "--port-file", p.PortFile});
  std::ofstream(p.TokenFile) << "holders-token\n";
  std::ofstream(p.StateJSON) << base::IndentJson(ToJson(ServeState{
      .PID = serve.Pid(), .Addr = "127.0.0.1:4343", .Workspace = ws, .TokenFile = p.TokenFile}));
  (*held)->release();
  clock.Advance(std::chrono::milliseconds(100));
  waiter.join();
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Reused);
  EXPECT_EQ(r->Token, "holders-token");
  EXPECT_EQ(r->State.PID, serve.Pid());
  EXPECT_EQ(stages, (std::vector<std::string>{"detect", "waiting_lock", "reuse"}));
  EXPECT_EQ(LastLaunched(), 0) << "a second serve was launched";
  EXPECT_FALSE(fs::exists(p.LockDir));
}

}  // namespace
}  // namespace kestovan::remote::bootstrap
