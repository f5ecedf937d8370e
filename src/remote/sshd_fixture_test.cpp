// The SSH test servers and agent themselves, checked with OpenSSH's own client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "proc/process.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::testsupport {
namespace {

// A file that cannot be opened gives an empty string, not an error. StateOf, CommOf and the wait
// for the marker file rely on this.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ssh to 127.0.0.1:port with nothing of the account's own configuration.
std::vector<std::string> SshArgs(const std::string& known_hosts, int port) {
  // Callers append their own options, the destination and the command, so the list ends before the
  // host. accept-new records an unknown host key but refuses a changed one. LogLevel=ERROR hides
  // the notice about the added key, which would otherwise mix with the command output that the
  // tests compare exactly.
  return {"/usr/bin/ssh",
          "-F",
          "/dev/null",
          "-o",
          "UserKnownHostsFile=" + known_hosts,
          "-o",
          "GlobalKnownHostsFile=/dev/null",
          "-o",
          "StrictHostKeyChecking=accept-new",
          "-o",
          "ConnectTimeout=10",
          "-o",
          "LogLevel=ERROR",
          "-p",
          std::to_string(port)};
}

// BatchMode turns any prompt into a failure, so a refused login cannot hang the test, and
// IdentitiesOnly keeps an agent's keys out. The known-hosts file lives in the server's folder and
// is shared by all calls for that server.
CommandResult SshKey(const Sshd& sshd, const std::string& command) {
  std::vector<std::string> argv = SshArgs(sshd.Dir() / "kh", sshd.Port());
  argv.insert(argv.end(), {"-i", sshd.ClientKeyPath(), "-o", "IdentitiesOnly=yes", "-o",
                           "BatchMode=yes", sshd.User() + "@127.0.0.1", command});
  return RunCommand(argv);
}

TEST(SshdFixture, RunsCommandsRecordsItsHostKeyAndComesBackAfterRestart) {
  Sshd sshd;
  CommandResult r = SshKey(sshd, "echo hi");
  ASSERT_EQ(r.Status, 0) << r.Output << sshd.Output();
  EXPECT_EQ(r.Output, "hi\n");
  // The client wrote this line itself on first contact, so it proves that the key the fixture
  // reports is the one the server presents.
  EXPECT_EQ(Slurp(sshd.Dir() / "kh"), sshd.KnownHostsName() + " " + sshd.HostKeyLine() + "\n");
  EXPECT_EQ(sshd.HostKeyType(), "ssh-ed25519");
  EXPECT_EQ(sshd.HostKeyLine(), sshd.HostKeyType() + " " + sshd.HostKeyBase64());
  EXPECT_EQ(sshd.Addr(), "127.0.0.1:" + std::to_string(sshd.Port()));

  const int port = sshd.Port();
  // The port must survive a restart. So must the host key: the client recorded it at the first
  // login and would refuse another one at the next.
  sshd.Restart();
  EXPECT_EQ(sshd.Port(), port);
  r = SshKey(sshd, "echo again");
  ASSERT_EQ(r.Status, 0) << r.Output << sshd.Output();
  EXPECT_EQ(r.Output, "again\n");

  sshd.Stop();
  r = SshKey(sshd, "echo gone");
  EXPECT_NE(r.Status, 0);
}

TEST(SshdFixture, RefusesAnUnauthorisedKey) {
  Sshd sshd;
  // A freshly made key that the server was not told about. It is the only one offered, so the
  // login has no other key to succeed with.
  const std::string other = sshd.Dir() / "other_key";
  MakeKey(other);
  std::vector<std::string> argv = SshArgs(sshd.Dir() / "kh", sshd.Port());
  argv.insert(argv.end(), {"-i", other, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                           sshd.User() + "@127.0.0.1", "echo hi"});
  const CommandResult r = RunCommand(argv);
  EXPECT_NE(r.Status, 0);
  // The text separates a refused key from a server that could not be reached, which would also
  // give a non-zero status.
  EXPECT_NE(r.Output.find("Permission denied"), std::string::npos) << r.Output;
}

TEST(SshdFixture, ForceHomeSetsHomeAndStartingFolder) {
  // Declared before the server, so the folder is destroyed after it.
  TempDir home("kestovan-home-");
  Sshd sshd(SshdOptions{.ForceHome = home.path()});
  // $HOME is expanded by the remote shell, so the first line shows the server's environment and
  // the second the folder the session starts in.
  const CommandResult r = SshKey(sshd, "echo \"$HOME\"; pwd");
  ASSERT_EQ(r.Status, 0) << r.Output << sshd.Output();
  EXPECT_EQ(r.Output, home.path() + "\n" + home.path() + "\n");
}

// sftp's rename uses the posix-rename extension when offered, which replaces an existing target;
// without it the plain rename fails on one.
TEST(SshdFixture, DenyPosixRenameLeavesOnlyThePlainRename) {
  for (const bool deny : {false, true}) {
    SCOPED_TRACE(deny);
    // New for each round, so "b" is the old file again. As the forced home it is also where the
    // relative names in the batch resolve.
    TempDir home("kestovan-home-");
    Sshd sshd(SshdOptions{.DenyPosixRename = deny, .ForceHome = home.path()});
    { std::ofstream(home / "a") << "new"; }
    { std::ofstream(home / "b") << "old"; }
    // The braces around each ofstream close it, so the contents are on disk before sftp reads
    // them.
    const std::string batch = sshd.Dir() / "batch";
    { std::ofstream(batch) << "rename a b\n"; }
    // SshArgs cannot be reused here because sftp takes the port as -P, not -p.
    std::vector<std::string> argv = {"/usr/bin/sftp",
                                     "-F",
                                     "/dev/null",
                                     "-o",
                                     "UserKnownHostsFile=" + (sshd.Dir() / "kh"),
                                     "-o",
                                     "StrictHostKeyChecking=accept-new",
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-o",
                                     "LogLevel=ERROR",
                                     "-i",
                                     sshd.ClientKeyPath(),
                                     "-P",
                                     std::to_string(sshd.Port()),
                                     "-b",
                                     batch,
                                     sshd.User() + "@127.0.0.1"};
    const CommandResult r = RunCommand(argv);
    if (deny) {
      // In batch mode sftp stops at the first failed command and exits non-zero. Both files must
      // be untouched, so a refused rename loses nothing.
      EXPECT_NE(r.Status, 0) << r.Output;
      EXPECT_EQ(Slurp(home / "a"), "new");
      EXPECT_EQ(Slurp(home / "b"), "old");
    } else {
      EXPECT_EQ(r.Status, 0) << r.Output << sshd.Output();
      EXPECT_EQ(Slurp(home / "b"), "new");
    }
  }
}

// The state letter and parent of a process from /proc/<pid>/stat ("" when it is gone), and its
// program name.
struct ProcState {
  std::string state;
  pid_t ppid = 0;
};

ProcState StateOf(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain blanks or ")", so the fields are
  // counted from the last one. From "12 (a) b) S 1 ..." the rest is " S 1 ...", giving state "S"
  // and parent 1.
  const size_t close = stat.rfind(')');
  ProcState out;
  // The process is gone: the state stays empty and the parent 0.
  if (close == std::string::npos) return out;
  std::istringstream rest(stat.substr(close + 1));
  rest >> out.state >> out.ppid;
  return out;
}

// The kernel ends the name with a line break, so callers compare with "sleep\n". A process that is
// gone gives an empty string.
std::string CommOf(pid_t pid) { return Slurp("/proc/" + std::to_string(pid) + "/comm"); }

template <typename Ready>
bool WaitFor(Ready ready) {
  for (int i = 0; i < 1000; ++i) {  // 10 s: generous for a loaded machine
    if (ready()) return true;
    ::usleep(10000);
  }
  // One last check, so a condition that became true during the final pause still counts.
  return ready();
}

// ssh as a direct child of the test, its output to /dev/null.
pid_t SpawnQuiet(const std::vector<std::string>& args) {
  // The pointers refer to the strings in args, which must stay alive until posix_spawn returns.
  // The casts only satisfy its signature.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Kept in a local variable because envp points into these strings.
  std::vector<std::string> env_s = base::env::Environ();
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: standard error is copied from descriptor 1 after
  // that one has been opened on /dev/null, so both are silenced.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno. -1 tells the caller that there
  // is no child; otherwise the caller has to reap the pid with waitpid.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(SshdFixture, PauseStopsTheConnectionProcessesAndStopEndsThem) {
  // Once a program has run a command through the process layer it adopts orphans (a subreaper):
  // Stop must then reap what its sessions left behind itself.
  proc::EnableSubreaper();
  Sshd sshd;
  // A connection that lasts: ssh in the background, the remote side sleeping (its pid written
  // first: the shell becomes the sleep).
  const std::string marker = sshd.Dir() / "marker";
  std::vector<std::string> argv = SshArgs(sshd.Dir() / "kh", sshd.Port());
  // `$$` is the shell's pid, and exec keeps it, so the marker names the later sleep. Writing to a
  // temporary name and moving it means the marker appears only with the complete number in it.
  argv.insert(argv.end(), {"-i", sshd.ClientKeyPath(), "-o", "IdentitiesOnly=yes", "-o",
                           "BatchMode=yes", sshd.User() + "@127.0.0.1",
                           "echo $$ > " + marker + ".tmp; mv " + marker + ".tmp " + marker +
                               "; exec sleep 60"});
  // Started without waiting, because the session has to stay open while the server is paused and
  // resumed.
  const pid_t ssh_pid = SpawnQuiet(argv);
  ASSERT_GT(ssh_pid, 0);
  ASSERT_TRUE(WaitFor([&] { return !Slurp(marker).empty(); })) << sshd.Output();
  const pid_t remote = std::stoi(Slurp(marker));
  // The shell waits for mv (sleeping too) before it becomes the sleep.
  ASSERT_TRUE(WaitFor([&] { return CommOf(remote) == "sleep\n" && StateOf(remote).state == "S"; }));

  sshd.PauseConnections();
  // "T" is the kernel's letter for a stopped process.
  EXPECT_EQ(StateOf(remote).state, "T");
  // The listener itself runs on: a new connection works.
  const CommandResult r = SshKey(sshd, "echo hi");
  EXPECT_EQ(r.Output, "hi\n");
  // Serving a new connection must not wake the ones that were paused before it.
  EXPECT_EQ(StateOf(remote).state, "T");
  sshd.ResumeConnections();
  EXPECT_NE(StateOf(remote).state, "T");
  // A process that had died would also differ from "T", so the empty state is ruled out
  // separately.
  EXPECT_NE(StateOf(remote).state, "");

  // The remote sleep outlives its connection (handed to a subreaper, this test or the system's
  // init); Stop ends it too, and it is gone (reaped) when Stop returns.
  ::kill(ssh_pid, SIGTERM);
  // Reaps the local client, which is this test's own child and not the fixture's.
  int status = 0;
  ASSERT_EQ(::waitpid(ssh_pid, &status, 0), ssh_pid);
  // Waits until the sleep has lost its sshd parent, so that Stop has to end a process that is no
  // longer below the server.
  ASSERT_TRUE(WaitFor([&] { return CommOf(StateOf(remote).ppid) != "sshd\n"; }));
  sshd.Stop();
  // An empty state means there is no /proc entry at all. A process that was killed but not reaped
  // would still show "Z".
  EXPECT_EQ(StateOf(remote).state, "");
}

// A test process that dies without running its destructors takes its server with it.
TEST(SshdFixture, ServerEndsWithTheProcessThatStartedIt) {
  // Carries the port number from the child to the parent.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    int port = 0;
    // An exception must not leave this block, or the child would go on running as a second copy of
    // the test program. On failure the port stays 0, which the parent's check rejects.
    try {
      auto* sshd = new Sshd();  // never freed: the process leaves without destructors
      port = sshd->Port();
    } catch (...) {
    }
    (void)!::write(fds[1], &port, sizeof port);
    ::_exit(0);
  }
  ::close(fds[1]);
  int port = 0;
  // The parent has closed its own write end, so a child that dies early makes this read return 0
  // bytes instead of blocking.
  ASSERT_EQ(::read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(fds[0]);
  int status = 0;
  // The server's end is looked for only once the process that started it has certainly exited.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_GT(port, 0);
  bool gone = false;
  // Up to 200 tries, 50 ms apart, about 10 seconds. A connection that succeeds means the server is
  // still listening; the first refusal ends the loop.
  for (int i = 0; i < 200 && !gone; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    gone = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    if (!gone) ::usleep(50 * 1000);
  }
  EXPECT_TRUE(gone) << "sshd on port " << port << " outlived the process that started it";
}

TEST(SshdFixture, AgentListsAnAddedKey) {
  SshAgent agent;
  TempDir dir("kestovan-keys-");
  const std::string key = dir / "k";
  MakeKey(key);
  CommandResult r = RunCommand({"/usr/bin/ssh-add", "-l"}, {agent.EnvEntry()});
  // ssh-add exits with 1 when the agent answers but holds no keys, and with 2 when it cannot be
  // reached, so this also proves that the agent is running.
  EXPECT_EQ(r.Status, 1) << r.Output;  // no identities
  agent.Add(key);
  r = RunCommand({"/usr/bin/ssh-add", "-L"}, {agent.EnvEntry()});
  ASSERT_EQ(r.Status, 0) << r.Output;
  const std::string pub = Slurp(key + ".pub");
  // -L prints the public keys in full with their comments, so the output equals the .pub file and
  // shows that exactly this one key is loaded.
  EXPECT_EQ(r.Output, pub) << r.Output;
  // A key that cannot be added is reported by an exception, not ignored.
  EXPECT_THROW(agent.Add(dir / "missing"), std::runtime_error);
}

// The libssh test server, logged into with OpenSSH's client through an askpass script.
CommandResult SshAskpass(const SshTestServer& server, const TempDir& dir, const std::string& user,
                         const std::string& answer, const std::string& method) {
  const std::string askpass = dir / "askpass";
  {
    std::ofstream out(askpass);
    // The answer is put between single quotes in the script, so it must not contain one itself.
    // The inner block closes the file before it is made executable and run.
    out << "#!/bin/sh\nprintf '%s\\n' '" << answer << "'\n";
  }
  ::chmod(askpass.c_str(), 0755);
  std::vector<std::string> argv = SshArgs(dir / "kh", server.Port());
  // One prompt only, so a wrong answer ends the login instead of being repeated. ssh joins the
  // last two words with a blank, and the server receives "echo hi there" as one command.
  argv.insert(argv.end(),
              {"-o", "PreferredAuthentications=" + method, "-o", "PubkeyAuthentication=no", "-o",
               "NumberOfPasswordPrompts=1", user + "@127.0.0.1", "echo", "hi there"});
  // "force" makes ssh call the script even when a terminal is available, so the test does not wait
  // for someone to type.
  return RunCommand(argv, {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY"});
}

TEST(SshdFixture, TestServerChecksThePassword) {
  SshTestServer server;
  TempDir dir("kestovan-client-");
  CommandResult r = SshAskpass(server, dir, "tester", "wrong", "password");
  EXPECT_NE(r.Status, 0) << r.Output;
  // The right password under an unknown name must be refused too.
  r = SshAskpass(server, dir, "someone", "secret", "password");
  EXPECT_NE(r.Status, 0) << r.Output;
  r = SshAskpass(server, dir, "tester", "secret", "password");
  ASSERT_EQ(r.Status, 0) << r.Output << server.Output();
  // The server sends the command text back instead of running it; a shell would have printed only
  // "hi there".
  EXPECT_EQ(r.Output, "echo hi there\n");
  // Every attempt is recorded, refused ones included and without the user name, so the wrong user
  // and the right one leave equal entries.
  EXPECT_EQ(server.Received(),
            (std::vector<std::string>{"password:wrong", "password:secret", "password:secret"}));
  // The host key is stored when the connection is made, even if the login then fails. Three
  // connections leave one line, so the server kept its key throughout. The brackets are OpenSSH's
  // form for a port other than 22.
  EXPECT_EQ(Slurp(dir / "kh"),
            "[127.0.0.1]:" + std::to_string(server.Port()) + " " + server.HostKeyLine() + "\n");
}

TEST(SshdFixture, TestServerAsksItsQuestions) {
  SshTestServer server(TestServerOptions{
      .Questions = {{"Code: ", false}}, .Answers = {"4711"}, .OfferPassword = false});
  TempDir dir("kestovan-client-");
  CommandResult r = SshAskpass(server, dir, "tester", "secret", "password");
  EXPECT_NE(r.Status, 0) << r.Output;  // password is not offered
  // The askpass script answers the server's question just as it answers a password prompt; only
  // the method differs.
  r = SshAskpass(server, dir, "tester", "4711", "keyboard-interactive");
  ASSERT_EQ(r.Status, 0) << r.Output << server.Output();
  EXPECT_EQ(r.Output, "echo hi there\n");
  // The earlier attempt left no entry: the client does not send a password when the server does
  // not offer that method.
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"answer:4711"}));
}

}  // namespace
}  // namespace kestovan::testsupport
