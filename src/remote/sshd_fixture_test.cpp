// The SSH test servers and agent themselves, checked with OpenSSH's own client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::testsupport {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ssh to 127.0.0.1:port with nothing of the account's own configuration.
std::vector<std::string> SshArgs(const std::string& known_hosts, int port) {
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
  EXPECT_EQ(Slurp(sshd.Dir() / "kh"), sshd.KnownHostsName() + " " + sshd.HostKeyLine() + "\n");
  EXPECT_EQ(sshd.HostKeyType(), "ssh-ed25519");
  EXPECT_EQ(sshd.HostKeyLine(), sshd.HostKeyType() + " " + sshd.HostKeyBase64());
  EXPECT_EQ(sshd.Addr(), "127.0.0.1:" + std::to_string(sshd.Port()));

  const int port = sshd.Port();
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
  const std::string other = sshd.Dir() / "other_key";
  MakeKey(other);
  std::vector<std::string> argv = SshArgs(sshd.Dir() / "kh", sshd.Port());
  argv.insert(argv.end(), {"-i", other, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                           sshd.User() + "@127.0.0.1", "echo hi"});
  const CommandResult r = RunCommand(argv);
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Output.find("Permission denied"), std::string::npos) << r.Output;
}

TEST(SshdFixture, ForceHomeSetsHomeAndStartingFolder) {
  TempDir home("kestovan-home-");
  Sshd sshd(SshdOptions{.ForceHome = home.path()});
  const CommandResult r = SshKey(sshd, "echo \"$HOME\"; pwd");
  ASSERT_EQ(r.Status, 0) << r.Output << sshd.Output();
  EXPECT_EQ(r.Output, home.path() + "\n" + home.path() + "\n");
}

// sftp's rename uses the posix-rename extension when offered, which replaces an existing target;
// without it the plain rename fails on one.
TEST(SshdFixture, DenyPosixRenameLeavesOnlyThePlainRename) {
  for (const bool deny : {false, true}) {
    SCOPED_TRACE(deny);
    TempDir home("kestovan-home-");
    Sshd sshd(SshdOptions{.DenyPosixRename = deny, .ForceHome = home.path()});
    { std::ofstream(home / "a") << "new"; }
    { std::ofstream(home / "b") << "old"; }
    const std::string batch = sshd.Dir() / "batch";
    { std::ofstream(batch) << "rename a b\n"; }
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
      EXPECT_NE(r.Status, 0) << r.Output;
      EXPECT_EQ(Slurp(home / "a"), "new");
      EXPECT_EQ(Slurp(home / "b"), "old");
    } else {
      EXPECT_EQ(r.Status, 0) << r.Output << sshd.Output();
      EXPECT_EQ(Slurp(home / "b"), "new");
    }
  }
}

TEST(SshdFixture, PauseStopsTheConnectionProcessesAndStopEndsThem) {
  Sshd sshd;
  // A connection that lasts: ssh in the background, the remote side sleeping (its pid written
  // first: the shell becomes the sleep).
  const std::string marker = sshd.Dir() / "marker";
  std::vector<std::string> argv = SshArgs(sshd.Dir() / "kh", sshd.Port());
  argv.insert(argv.end(), {"-i", sshd.ClientKeyPath(), "-o", "IdentitiesOnly=yes", "-o",
                           "BatchMode=yes", sshd.User() + "@127.0.0.1",
                           "echo $$ > " + marker + ".tmp; mv " + marker + ".tmp " + marker +
                               "; exec sleep 30"});
  std::string cmd;
  for (const std::string& a : argv) cmd += "'" + a + "' ";
  const CommandResult started = RunCommand({"/bin/sh", "-c", cmd + ">/dev/null 2>&1 & echo $!"});
  ASSERT_EQ(started.Status, 0);
  const pid_t ssh_pid = std::stoi(started.Output);
  for (int i = 0; i < 500 && Slurp(marker).empty(); ++i) ::usleep(20000);
  ASSERT_FALSE(Slurp(marker).empty()) << sshd.Output();
  const std::string remote_pid = std::to_string(std::stoi(Slurp(marker)));
  const auto state = [&remote_pid] {
    return RunCommand({"/bin/ps", "-o", "stat=", "-p", remote_pid}).Output.substr(0, 1);
  };
  for (int i = 0; i < 100 && state() != "S"; ++i) ::usleep(20000);  // exec done

  sshd.PauseConnections();
  EXPECT_EQ(state(), "T");
  // The listener itself runs on: a new connection works.
  const CommandResult r = SshKey(sshd, "echo hi");
  EXPECT_EQ(r.Output, "hi\n");
  sshd.ResumeConnections();
  EXPECT_EQ(state(), "S");

  // The remote sleep outlives its connection; Stop ends it too.
  ::kill(ssh_pid, SIGTERM);
  sshd.Stop();
  for (int i = 0; i < 100 && !state().empty(); ++i) ::usleep(20000);
  EXPECT_EQ(state(), "");
}

TEST(SshdFixture, AgentListsAnAddedKey) {
  SshAgent agent;
  TempDir dir("kestovan-keys-");
  const std::string key = dir / "k";
  MakeKey(key);
  CommandResult r = RunCommand({"/usr/bin/ssh-add", "-l"}, {agent.EnvEntry()});
  EXPECT_EQ(r.Status, 1) << r.Output;  // no identities
  agent.Add(key);
  r = RunCommand({"/usr/bin/ssh-add", "-L"}, {agent.EnvEntry()});
  ASSERT_EQ(r.Status, 0) << r.Output;
  const std::string pub = Slurp(key + ".pub");
  EXPECT_EQ(r.Output, pub) << r.Output;
  EXPECT_THROW(agent.Add(dir / "missing"), std::runtime_error);
}

// The libssh test server, logged into with OpenSSH's client through an askpass script.
CommandResult SshAskpass(const SshTestServer& server, const TempDir& dir, const std::string& user,
                         const std::string& answer, const std::string& method) {
  const std::string askpass = dir / "askpass";
  {
    std::ofstream out(askpass);
    out << "#!/bin/sh\nprintf '%s\\n' '" << answer << "'\n";
  }
  ::chmod(askpass.c_str(), 0755);
  std::vector<std::string> argv = SshArgs(dir / "kh", server.Port());
  argv.insert(argv.end(),
              {"-o", "PreferredAuthentications=" + method, "-o", "PubkeyAuthentication=no", "-o",
               "NumberOfPasswordPrompts=1", user + "@127.0.0.1", "echo", "hi there"});
  return RunCommand(argv, {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY"});
}

TEST(SshdFixture, TestServerChecksThePassword) {
  SshTestServer server;
  TempDir dir("kestovan-client-");
  CommandResult r = SshAskpass(server, dir, "tester", "wrong", "password");
  EXPECT_NE(r.Status, 0) << r.Output;
  r = SshAskpass(server, dir, "someone", "secret", "password");
  EXPECT_NE(r.Status, 0) << r.Output;
  r = SshAskpass(server, dir, "tester", "secret", "password");
  ASSERT_EQ(r.Status, 0) << r.Output << server.Output();
  EXPECT_EQ(r.Output, "echo hi there\n");
  EXPECT_EQ(server.Received(),
            (std::vector<std::string>{"password:wrong", "password:secret", "password:secret"}));
  EXPECT_EQ(Slurp(dir / "kh"),
            "[127.0.0.1]:" + std::to_string(server.Port()) + " " + server.HostKeyLine() + "\n");
}

TEST(SshdFixture, TestServerAsksItsQuestions) {
  SshTestServer server(TestServerOptions{
      .Questions = {{"Code: ", false}}, .Answers = {"4711"}, .OfferPassword = false});
  TempDir dir("kestovan-client-");
  CommandResult r = SshAskpass(server, dir, "tester", "secret", "password");
  EXPECT_NE(r.Status, 0) << r.Output;  // password is not offered
  r = SshAskpass(server, dir, "tester", "4711", "keyboard-interactive");
  ASSERT_EQ(r.Status, 0) << r.Output << server.Output();
  EXPECT_EQ(r.Output, "echo hi there\n");
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"answer:4711"}));
}

}  // namespace
}  // namespace kestovan::testsupport
