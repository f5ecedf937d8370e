// "remote test" of the built program against SSH servers the test starts on 127.0.0.1 with keys
// it makes: the host-key question, key passphrases and passwords asked on a pseudo-terminal (the
// program's controlling terminal), the same secrets from the credentials file, the agent, and
// what happens without a terminal. The program's homes are the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/child.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"
#include "tui/vterm_testing.h"

namespace kestovan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tui::termtest::PtyScreen;

// Runs the built program's remote commands as child processes and checks their exit codes,
// standard output and terminal text. The tests register a server with ok(), then connect either
// through run(), which has no terminal, or through startOnPty() and finish(), which let the test
// answer prompts. Both ways go through spawn() and waitExit() and share one temporary directory,
// so what one run records is there for the next. Host keys, client keys and extra_env_ must be in
// place before the run that needs them.
std::string hostsE2eRead(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// code stays -1 when the program could not be started; waitExit() gives the other values.
struct hostsE2eResult {
  int code = -1;
  std::string out, err;  // err: the pty's output for a run on a pty
};

// One program run on a pty: standard input and error on the terminal, output into a file.
struct hostsE2ePtyRun {
  // Kept past the child's exit: finish() reads its output, and tests look at the echo flag after
  // that.
  std::unique_ptr<PtyScreen> term;
  pid_t pid = -1;
  std::string out_path;
};

// gtest builds a new fixture for each test, so hosts, recorded keys and credentials do not pass
// from one test to the next.
class RemoteHostsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    // Must exist before trustHostKey(), since opening an ofstream does not create directories;
    // spawn() likewise needs work() to change into.
    fs::create_directories(user() + "/.ssh");
    fs::create_directories(work());
  }

  std::string home() const { return dir_ / "home"; }
  std::string user() const { return dir_ / "user"; }
  std::string work() const { return dir_ / "work"; }

  // Builds the child's whole environment instead of adding to the test's own, so an agent socket
  // or locale of the user running the tests cannot change the outcome.
  std::vector<std::string> envLines() const {
    std::map<std::string, std::string> env{{"KESTOVAN_HOME", home()},
                                           {"KESTOVAN_STATE_HOME", home()},
                                           {"HOME", user()},
                                           {"KESTOVAN_LANG", "en"},
                                           {"LANG", "C"},
                                           {"TERM", "xterm"},
                                           {"PATH", "/usr/bin:/bin"}};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
    // Applied last, so a test's value replaces a default of the same name.
    for (const auto& [k, v] : extra_env_) env[k] = v;
    std::vector<std::string> lines;
    for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
    return lines;
  }

  // The pointers refer to the strings' own buffers, so v must outlive the result and stay
  // unchanged while it is used. The closing null is how posix_spawn finds the end.
  static std::vector<char*> cstrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  // Returns the child's pid, or -1 with a test failure recorded. The streams callback adds the
  // redirections of descriptors 0 to 2; own_session is needed when the child must gain a
  // controlling terminal.
  pid_t spawn(const std::vector<std::string>& args,
              const std::function<void(posix_spawn_file_actions_t*)>& streams, bool own_session) {
    std::vector<std::string> argv_text{KESTOVAN_CLI_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = envLines();
    std::vector<char*> argv = cstrings(argv_text), envp = cstrings(env_text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added, so the redirections are opened before the
    // change of directory.
    streams(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The new session is made before the file actions run. That order lets the terminal opened by
    // startOnPty() become the controlling one.
    if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // posix_spawn reports an error by its return value and may leave pid unspecified, so it is set
    // back to -1.
    if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    EXPECT_GT(pid, 0) << "cannot start " << argv[0];
    return pid;
  }

  // Gives the exit code, or 128 plus the signal number as a shell does: death by SIGINT (2) gives
  // 130. A pid of -1 from a failed spawn gives -1 without waiting.
  int waitExit(pid_t pid) {
    if (pid <= 0) return -1;
    // After 60000 ms the child is killed, so that the waitpid below cannot block the test run.
    if (!testsupport::WaitForExit(pid, 60000)) {
      ADD_FAILURE() << "the program did not end in time; killed";
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Standard input from /dev/null.
  hostsE2eResult run(const std::vector<std::string>& args) {
    // The counter gives each run its own files: the first writes out1 and out1.err.
    const std::string out = dir_ / ("out" + std::to_string(++runs_));
    const std::string err = out + ".err";
    const pid_t pid = spawn(
        args,
        [&](posix_spawn_file_actions_t* a) {
          // Reads end of file at once, so a question cannot hang the run.
          posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0);
          posix_spawn_file_actions_addopen(a, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          posix_spawn_file_actions_addopen(a, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        },
        false);
    hostsE2eResult r;
    r.code = waitExit(pid);
    // Read only after waitExit(), when the program has written all it will.
    r.out = hostsE2eRead(out);
    r.err = hostsE2eRead(err);
    return r;
  }
  // Returns void because ASSERT_EQ needs it. A failure leaves only this helper; the calling test
  // goes on with the failure recorded.
  void ok(const std::vector<std::string>& args) {
    const hostsE2eResult r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Returns while the program still runs, so the test can wait for a prompt and type. Each start
  // needs a finish(), which reaps the child. Standard output goes to a file, which keeps it apart
  // from prompts and echoed typing.
  hostsE2ePtyRun startOnPty(const std::vector<std::string>& args) {
    hostsE2ePtyRun p;
    p.term = std::make_unique<PtyScreen>(24, 100);
    EXPECT_FALSE(p.term->Err());
    char slave[128] = {0};
    // The child opens the slave by its path instead of inheriting a descriptor, as it is the
    // opening that makes it the controlling terminal.
    EXPECT_EQ(ptsname_r(p.term->MasterFd(), slave, sizeof slave), 0);
    p.out_path = dir_ / ("pty-out" + std::to_string(++runs_));
    p.pid = spawn(
        args,
        [&](posix_spawn_file_actions_t* a) {
          // A session of its own: the slave becomes its controlling terminal.
          posix_spawn_file_actions_addopen(a, 0, slave, O_RDWR, 0);
          posix_spawn_file_actions_adddup2(a, 0, 2);
          posix_spawn_file_actions_addopen(a, 1, p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0600);
        },
        true);
    return p;
  }
  // err receives the terminal's whole output, typed text included if it was echoed. The text
  // waited for below is not expected, so that wait just gives late output up to 200 ms.
  hostsE2eResult finish(hostsE2ePtyRun& p) {
    hostsE2eResult r;
    r.code = waitExit(p.pid);
    r.out = hostsE2eRead(p.out_path);
    // The output may still be on its way through the pump.
    p.term->WaitForOutput("\x01never", 0, 200ms);
    r.err = p.term->Output();
    return r;
  }

  // Whether the terminal echoes typed input.
  static bool echoing(const PtyScreen& term) {
    termios t{};
    // A failed tcgetattr counts as not echoing.
    return ::tcgetattr(term.SlaveFd(), &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // Polls every 10 ms for about 10 s. The condition is tested before the clock, so it runs at
  // least once.
  static bool eventually(const std::function<bool()>& cond) {
    for (auto end = std::chrono::steady_clock::now() + 10s; !cond();) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Spares a test the host-key question; appending keeps earlier entries.
  void trustHostKey(const std::string& known_name, const std::string& key_line) {
    std::ofstream(user() + "/.ssh/known_hosts", std::ios::app)
        << known_name << " " << key_line << "\n";
  }
  void authorize(const testsupport::Sshd& sshd, const std::string& pub_path) {
    std::ofstream(sshd.Dir() / "authorized_keys", std::ios::app) << hostsE2eRead(pub_path);
  }
  // The tests also expect this exact text in the program's prompts.
  std::string boxTarget(const testsupport::Sshd& sshd) {
    return sshd.User() + "@127.0.0.1:" + std::to_string(sshd.Port());
  }

  testsupport::TempDir dir_;
  std::map<std::string, std::string> extra_env_;
  // Shared by run() and startOnPty(), so numbers do not repeat within a test: ok() and then
  // startOnPty() give out1 and pty-out2.
  int runs_ = 0;
};

// trustHostKey() is not called here, so the first connection meets an unknown key.
TEST_F(RemoteHostsE2E, UnknownHostKeyIsAskedOnceAndRecorded) {
  testsupport::Sshd sshd;
  ok({"remote", "add", "box", boxTarget(sshd), "--identity", sshd.ClientKeyPath()});

  hostsE2ePtyRun asked = startOnPty({"remote", "test", "box"});
  ASSERT_TRUE(asked.term->WaitForOutput("Accept and continue? [y/N] ", 0, 30s))
      << asked.term->Output();
  // A carriage return is what the Enter key sends.
  asked.term->Type("y\r");
  hostsE2eResult first = finish(asked);
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.err.find("unknown host key for " + boxTarget(sshd)), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("  type:        ssh-ed25519"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("  fingerprint: SHA256:"), std::string::npos) << first.err;
  EXPECT_TRUE(first.out.starts_with("connection OK\n")) << first.out;
  // The leading newline checks that the user's name is a line of its own, not the tail of another.
  EXPECT_TRUE(first.out.ends_with("\n" + sshd.User() + "\n")) << first.out;
  EXPECT_NE(first.out.find("Linux "), std::string::npos) << first.out;

  // Recorded: the next test asks nothing, even without a terminal.
  hostsE2eResult second = run({"remote", "test", "box"});
  EXPECT_EQ(second.code, 0) << second.err;
  // run() collects prompts in err as well, so an empty err shows that nothing was asked.
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, first.out);
}

TEST_F(RemoteHostsE2E, DeclinedOrUnansweredHostKeyFails) {
  testsupport::Sshd sshd;
  ok({"remote", "add", "box", boxTarget(sshd), "--identity", sshd.ClientKeyPath()});

  hostsE2ePtyRun asked = startOnPty({"remote", "test", "box"});
  ASSERT_TRUE(asked.term->WaitForOutput("Accept and continue? [y/N] ", 0, 30s));
  asked.term->Type("n\r");
  hostsE2eResult declined = finish(asked);
  EXPECT_EQ(declined.code, 1);
  EXPECT_NE(declined.err.find("error: "), std::string::npos) << declined.err;
  EXPECT_EQ(declined.out, "");

  // End of input declines too; nothing was recorded, so it is asked again.
  hostsE2eResult closed = run({"remote", "test", "box"});
  EXPECT_EQ(closed.code, 1);
  // The question is still printed without a terminal; /dev/null then answers it with end of file.
  EXPECT_NE(closed.err.find("Accept and continue? [y/N] "), std::string::npos) << closed.err;
  EXPECT_NE(closed.err.find("error: "), std::string::npos) << closed.err;
}

TEST_F(RemoteHostsE2E, KeyPassphraseAskedOnATerminalOrTakenFromTheCredentials) {
  testsupport::Sshd sshd;
  // With the host key known, the passphrase is the first thing asked.
  trustHostKey(sshd.KnownHostsName(), sshd.HostKeyLine());
  const std::string key = dir_ / "locked_key";
  // This key is encrypted, and authorize() adds its public half to the server's list.
  testsupport::MakeKey(key, "ed25519", "right horse");
  authorize(sshd, key + ".pub");
  ok({"remote", "add", "box", boxTarget(sshd), "--identity", key});

  hostsE2ePtyRun asked = startOnPty({"remote", "test", "box"});
  // The prompt names the key by its file name, not its full path.
  const std::string prompt = "passphrase for " + boxTarget(sshd) + ": (locked_key) ";
  ASSERT_TRUE(asked.term->WaitForOutput(prompt, 0, 30s)) << asked.term->Output();
  // The prompt can show before echo is off; typing too early would put the passphrase on the
  // screen and fail the check below.
  ASSERT_TRUE(eventually([&] { return !echoing(*asked.term); }));
  asked.term->Type("right horse\r");
  hostsE2eResult typed = finish(asked);
  EXPECT_EQ(typed.code, 0) << typed.err;
  EXPECT_TRUE(typed.out.starts_with("connection OK\n")) << typed.out;
  EXPECT_EQ(typed.err.find("right horse"), std::string::npos) << "the passphrase was echoed";
  // Terminal settings outlive the program, so it must have restored echo before it ended.
  EXPECT_TRUE(echoing(*asked.term));

  // From the credentials file: no prompt, no terminal needed.
  std::ofstream(home() + "/.env") << "BOX_KEY_PASSPHRASE=right horse\n";
  // Adds box again under the same name, which must succeed. The option carries the variable's
  // name, not the secret.
  ok({"remote", "add", "box", boxTarget(sshd), "--identity", key, "--passphrase-env",
      "BOX_KEY_PASSPHRASE"});
  hostsE2eResult stored = run({"remote", "test", "box"});
  EXPECT_EQ(stored.code, 0) << stored.err;
  EXPECT_EQ(stored.err, "");
  EXPECT_TRUE(stored.out.starts_with("connection OK\n")) << stored.out;
}

TEST_F(RemoteHostsE2E, PasswordPromptNeedsATerminalAndSurvivesAnInterrupt) {
  testsupport::SshTestServer server;
  // known_hosts writes a host on a port other than 22 as [host]:port.
  trustHostKey("[127.0.0.1]:" + std::to_string(server.Port()), server.HostKeyLine());
  const std::string target = "tester@127.0.0.1:" + std::to_string(server.Port());
  ok({"remote", "add", "pw", target});

  hostsE2eResult no_tty = run({"remote", "test", "pw"});
  EXPECT_EQ(no_tty.code, 1);
  // The prompt comes first in err, and the complaint about the missing terminal follows it.
  EXPECT_TRUE(no_tty.err.starts_with("password for " + target + ": ")) << no_tty.err;
  EXPECT_NE(no_tty.err.find("cannot prompt for password: not a terminal"), std::string::npos)
      << no_tty.err;
  EXPECT_NE(no_tty.err.find("error: "), std::string::npos) << no_tty.err;

  // An interrupt while the password is typed ends the program with echo back on.
  hostsE2ePtyRun interrupted = startOnPty({"remote", "test", "pw"});
  ASSERT_TRUE(interrupted.term->WaitForOutput("password for " + target + ": ", 0, 30s))
      << interrupted.term->Output();
  ASSERT_TRUE(eventually([&] { return !echoing(*interrupted.term); }));
  // \x03 is Ctrl-C, which the terminal turns into SIGINT for its foreground processes; this works
  // only because the pty is the program's controlling terminal.
  interrupted.term->Type("sec\x03");
  hostsE2eResult ended = finish(interrupted);
  // 128 + 2 = 130, whether the signal killed the program or it exited with that code.
  EXPECT_EQ(ended.code, 128 + SIGINT) << ended.err;
  EXPECT_TRUE(echoing(*interrupted.term));

  hostsE2ePtyRun asked = startOnPty({"remote", "test", "pw"});
  ASSERT_TRUE(asked.term->WaitForOutput("password for " + target + ": ", 0, 30s));
  ASSERT_TRUE(eventually([&] { return !echoing(*asked.term); }));
  asked.term->Type("secret\r");
  hostsE2eResult typed = finish(asked);
  EXPECT_EQ(typed.code, 0) << typed.err;
  // The test server echoes the command line it was asked to run.
  EXPECT_EQ(typed.out, "connection OK\nuname -sm && whoami\n");

  // The host's password variable in the credentials file: no prompt.
  std::ofstream(home() + "/.env") << "PW_LOGIN=secret\n";
  ok({"remote", "add", "pw", target, "--password-env", "PW_LOGIN"});
  hostsE2eResult stored = run({"remote", "test", "pw"});
  EXPECT_EQ(stored.code, 0) << stored.err;
  EXPECT_EQ(stored.err, "");
  EXPECT_EQ(stored.out, "connection OK\nuname -sm && whoami\n");
}

TEST_F(RemoteHostsE2E, AgentKeysAndUnreachableHosts) {
  testsupport::Sshd sshd;
  trustHostKey(sshd.KnownHostsName(), sshd.HostKeyLine());
  testsupport::SshAgent agent;
  agent.Add(sshd.ClientKeyPath());
  // envLines() does not pass on the test's own SSH_AUTH_SOCK, so this agent is the only one the
  // program is told of.
  extra_env_["SSH_AUTH_SOCK"] = agent.SocketPath();
  // No identity file: the agent's key is the one that works.
  ok({"remote", "add", "box", boxTarget(sshd)});
  hostsE2eResult r = run({"remote", "test", "box"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("connection OK\n")) << r.out;

  // Host key and agent stay as they were, so the stopped server is all that differs from the run
  // that worked.
  sshd.Stop();
  hostsE2eResult down = run({"remote", "test", "box"});
  EXPECT_EQ(down.code, 1);
  EXPECT_TRUE(down.err.starts_with("error: ")) << down.err;
  EXPECT_EQ(down.out, "");
}

}  // namespace
}  // namespace kestovan
