#include "cli/remote_hosts.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "cli/remote.h"
#include "cli/remote_client.h"
#include "cli/remote_testing.h"
#include "config/edit/remote.h"
#include "config/load/load.h"
#include "i18n/i18n.h"
#include "remote/auth.h"
#include "remote/client.h"
#include "remote/target.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FileText;

using hostsCapture = testing::remoteCapturedStream;

struct hostsRun {
  int code = -1;
  std::string out, err;
};

// "remote" over a private program home and user home, the working folder inside them.
class RemoteHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "user/.ssh");
    env_.emplace(std::map<std::string, std::string>{{"KESTOVAN_HOME", dir_ / "home"},
                                                    {"KESTOVAN_STATE_HOME", dir_ / "home"},
                                                    {"HOME", dir_ / "user"},
                                                    {"KESTOVAN_LANG", "en"}});
    i18n::DetectLanguage("en");
    saved_cwd_ = fs::current_path();
    fs::current_path(work());
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    for (const auto& name : {"web", "box", "a", "b"}) {
      base::env::Unset(config::RemotePasswordCredentialEnvName(name));
    }
    base::env::Unset("OTHER");
  }

  std::string work() const { return dir_ / "work"; }
  std::string userFile() const { return dir_ / "home/config.toml"; }
  std::string credentialsFile() const { return dir_ / "home/.env"; }

  hostsRun run(const ArgList& args) {
    hostsCapture out, err;
    hostsRun r;
    r.code = remoteCommandWith(args, "1.2.3", out.get(), err.get());
    r.out = out.Text();
    r.err = err.Text();
    return r;
  }
  // Runs args and expects success.
  void ok(const ArgList& args) {
    const hostsRun r = run(args);
    ASSERT_EQ(r.code, 0) << ::testing::PrintToString(args) << "\n" << r.err;
  }
  std::vector<config::RemoteHostEntry> hosts() {
    auto cfg = config::LoadForRootReadOnly(work());
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? cfg->remote.hosts : std::vector<config::RemoteHostEntry>{};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& h : hosts()) out.push_back(h.name);
    return out;
  }
  void writeSSHConfig(const std::string& text) { std::ofstream(dir_ / "user/.ssh/config") << text; }

  testsupport::TempDir dir_;

 private:
  std::optional<base::env::ScopedOverride> env_;
  fs::path saved_cwd_;
};

TEST_F(RemoteHostsTest, AddThenListShowsTheRegistryAsATable) {
  hostsRun empty = run({"list"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, std::string(i18n::English().RemoteNoHostsHint) + "\n");

  hostsRun added = run({"add", "web", "alice@example.com:2222", "--workspace", "/srv/app"});
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "added remote host \"web\" (alice@example.com:2222)\n");
  ok({"add", "box", "example.org:22", "--use-ssh-config"});
  ok({"add", "b", "[::1]", "-serve-install=never", "--password-env", "PW"});

  const auto stored = hosts();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].user, "alice");
  EXPECT_EQ(stored[0].host, "example.com");
  EXPECT_EQ(stored[0].port, 2222);
  EXPECT_EQ(stored[0].workspace, "/srv/app");
  EXPECT_EQ(stored[0].serve_install, "auto");
  EXPECT_EQ(stored[2].host, "::1");
  EXPECT_EQ(stored[2].serve_install, "never");
  EXPECT_EQ(stored[2].password_env, "PW");

  hostsRun list = run({"ls", "ignored"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out,
            "NAME  TARGET                  WORKSPACE  FORWARDS  SSH-CONFIG\n"
            "web   alice@example.com:2222  /srv/app   0         false\n"
            "box   example.org             -          0         true\n"
            "b     ::1                     -          0         false\n");
}

TEST_F(RemoteHostsTest, AddRefusals) {
  struct Case {
    ArgList args;
    int code;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {{"add"}, 2, "usage: kestovan remote add <name> [user@]host[:port] [flags]\n"},
      {{"add", "web"}, 2, "usage: kestovan remote add <name> [user@]host[:port] [flags]\n"},
      {{"add", "web", "[::1"}, 2, "error: invalid ssh target \"[::1\": unclosed '['\n"},
      {{"add", "web", "h:99999"}, 2, "error: invalid ssh port \"99999\"\n"},
      {{"add", "web", "h", "--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"add", "web", "h", "-h"}, 2, "Usage of remote add:"},
      {{"add", "a/b", "h"},
       1,
       "error: remote host \"a/b\": name must not contain spaces, '/', ':' or '@'\n"},
      {{"add", "web", "h", "--serve-install", "pip"},
       1,
       "error: remote host \"web\": serve_install must be one of auto|npm|upload|never\n"},
  };
  for (const Case& c : cases) {
    const hostsRun r = run(c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(r.err.starts_with(c.err)) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(userFile())) << ::testing::PrintToString(c.args);
  }
}

TEST_F(RemoteHostsTest, ReAddKeepsThePlaceDropsForwardsAndUnusedGeneratedSecrets) {
  const std::string generated = config::RemotePasswordCredentialEnvName("b");
  ok({"add", "a", "a.example"});
  ok({"add", "b", "old@b.example:2200", "--password-env", generated, "--workspace", "/w"});
  ok({"add", "web", "web.example"});
  ok({"forward", "add", "b", "-L", "8080"});
  std::ofstream(credentialsFile()) << generated << "=hunter2\nOTHER=kept\n";

  ok({"add", "b", "b2.example"});
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "web"}));
  const auto b = hosts()[1];
  EXPECT_EQ(b.host, "b2.example");
  EXPECT_EQ(b.user, "");
  EXPECT_EQ(b.port, 0);
  EXPECT_EQ(b.workspace, "");
  EXPECT_EQ(b.password_env, "");
  EXPECT_TRUE(b.forwards.empty());
  const std::string creds = FileText(credentialsFile());
  EXPECT_EQ(creds.find(generated + "="), std::string::npos) << creds;
  EXPECT_NE(creds.find("OTHER=kept"), std::string::npos) << creds;

  // A new entry that names the old entry's generated variable keeps it and its secret.
  const std::string generated_web = config::RemotePasswordCredentialEnvName("web");
  ok({"add", "web", "web.example", "--password-env", generated_web});
  std::ofstream(credentialsFile(), std::ios::app) << generated_web << "=s3cret\n";
  ok({"add", "web", "u@web2.example:2201", "--password-env", generated_web});
  EXPECT_EQ(hosts()[2].host, "web2.example");
  EXPECT_EQ(hosts()[2].password_env, generated_web);
  EXPECT_NE(FileText(credentialsFile()).find(generated_web + "=s3cret\n"), std::string::npos)
      << FileText(credentialsFile());
}

TEST_F(RemoteHostsTest, RemoveDeletesTheHostAndItsGeneratedSecretUnlessStillNamed) {
  const std::string generated_a = config::RemotePasswordCredentialEnvName("a");
  const std::string generated_b = config::RemotePasswordCredentialEnvName("b");
  ok({"add", "a", "a.example", "--password-env", generated_a});
  ok({"add", "b", "b.example", "--password-env", generated_b});
  // web shares b's variable: removing b must keep it.
  ok({"add", "web", "web.example", "--password-env", generated_b});
  std::ofstream(credentialsFile()) << generated_a << "=one\n" << generated_b << "=two\n";

  const std::string before = FileText(userFile());
  hostsRun missing = run({"rm", "nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "no remote host named \"nope\"\n");
  EXPECT_EQ(FileText(userFile()), before);

  hostsRun removed = run({"remove", "a"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed remote host \"a\"\n");
  ok({"rm", "b"});
  EXPECT_EQ(names(), (std::vector<std::string>{"web"}));
  const std::string creds = FileText(credentialsFile());
  EXPECT_EQ(creds.find(generated_a + "="), std::string::npos) << creds;
  EXPECT_NE(creds.find(generated_b + "=two"), std::string::npos) << creds;

  for (const ArgList& args : {ArgList{"rm"}, ArgList{"rm", "a", "b"}}) {
    const hostsRun r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "usage: kestovan remote remove <name>\n");
  }
}

TEST_F(RemoteHostsTest, ADamagedUserFileIsNeverOverwritten) {
  std::ofstream(userFile()) << "[[remote.hosts]\nname = \"broken\n";
  const std::string before = FileText(userFile());
  for (const ArgList& args : {ArgList{"add", "web", "h"}, ArgList{"rm", "web"},
                              ArgList{"forward", "add", "web", "-L", "1"}}) {
    const hostsRun r = run(args);
    EXPECT_EQ(r.code, 1) << ::testing::PrintToString(args);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(FileText(userFile()), before);
  }
}

TEST_F(RemoteHostsTest, ImportChoosesAliasesByName) {
  hostsRun none = run({"import", "--all"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "no importable aliases found in ~/.ssh/config\n");

  writeSSHConfig("Host web db\n  HostName real.example\nHost *.corp !x\n  User u\nHost db\n");
  hostsRun nothing = run({"import", "ghost"});
  EXPECT_EQ(nothing.code, 0);
  EXPECT_EQ(nothing.out,
            "nothing imported; pass alias names or --all\navailable aliases:\n  web\n  db\n");
  EXPECT_TRUE(names().empty());

  // Parsing stops at "web": "--all" is one more alias name, and no alias has it.
  hostsRun one = run({"import", "web", "--all"});
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out, "imported 1 host(s) from ~/.ssh/config\n");
  ASSERT_EQ(names(), (std::vector<std::string>{"web"}));
  EXPECT_EQ(hosts()[0].host, "web");
  EXPECT_TRUE(hosts()[0].use_ssh_config);
}

TEST_F(RemoteHostsTest, ReImportClearsTheAddressButKeepsTheUsersChoices) {
  ok({"add", "web", "u@web.example:2200", "--identity", "~/.ssh/k", "--jump", "bastion",
      "--workspace", "/srv", "--serve-install", "upload", "--password-env", "PW",
      "--passphrase-env", "PP"});
  ok({"forward", "add", "web", "-R", "9000"});
  writeSSHConfig("Host web\n");
  ok({"import", "--all"});
  const auto got = hosts();
  ASSERT_EQ(got.size(), 1u);
  config::RemoteHostEntry want;
  want.name = want.host = "web";
  want.use_ssh_config = true;
  want.workspace = "/srv";
  want.serve_install = "upload";
  want.password_env = "PW";
  want.passphrase_env = "PP";
  want.forwards = {{"remote", "127.0.0.1:9000", "127.0.0.1:9000"}};
  EXPECT_EQ(got[0], want);
}

TEST_F(RemoteHostsTest, ABadAliasAbortsTheWholeImport) {
  ok({"add", "keep", "k.example"});
  const std::string before = FileText(userFile());
  writeSSHConfig("Host good\nHost bad:alias\nHost later\n");
  hostsRun r = run({"import", "--all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: remote host \"bad:alias\": name must not contain spaces, '/', ':' or '@'\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(FileText(userFile()), before);
  EXPECT_EQ(run({"import", "--nope"}).code, 2);
}

TEST_F(RemoteHostsTest, ForwardEdits) {
  ok({"add", "web", "web.example"});
  struct Step {
    ArgList args;
    int code;
    std::string out, err;
  };
  const Step steps[] = {
      {{"forward", "ls", "web"}, 0, "no forwards configured\n", ""},
      {{"forward", "add", "web", "-L", "8080"},
       0,
       "added local forward 127.0.0.1:8080 -> 127.0.0.1:8080 to \"web\" (takes effect on next "
       "connect)\n",
       ""},
      {{"forward", "add", "web", "local", "8080"},
       1,
       "",
       "error: remote host \"web\": duplicate local forward bind \"127.0.0.1:8080\"\n"},
      {{"forward", "add", "web", "-R", "8080:db:5432"},
       0,
       "added remote forward 127.0.0.1:8080 -> db:5432 to \"web\" (takes effect on next "
       "connect)\n",
       ""},
      {{"forward", "add", "web", "-L", "0.0.0.0:9000:localhost:3000"},
       0,
       "added local forward 0.0.0.0:9000 -> localhost:3000 to \"web\" (takes effect on next "
       "connect)\n",
       "warning: bind address is not loopback; the forward will be reachable off-machine\n"},
      {{"forward", "add", "web", "x", "8080"},
       2,
       "",
       "error: forward: direction must be local (-L) or remote (-R), got \"x\"\n"},
      {{"forward", "add", "web", "-L", "a:b"},
       2,
       "",
       "error: forward: cannot parse spec \"a:b\"\n"},
      {{"forward", "add", "nope", "-L", "1"}, 1, "", "error: no remote host named \"nope\"\n"},
      {{"forward", "ls", "web", "ignored"},
       0,
       "local\t127.0.0.1:8080 -> 127.0.0.1:8080\nremote\t127.0.0.1:8080 -> db:5432\n"
       "local\t0.0.0.0:9000 -> localhost:3000\n",
       ""},
      // The bare port matches both forwards bound to 127.0.0.1:8080.
      {{"forward", "rm", "web", "8080"}, 0, "removed forward 8080 from \"web\"\n", ""},
      {{"forward", "rm", "web", "8080"}, 1, "", "no forward bound to \"8080\" on \"web\"\n"},
      {{"forward", "rm", "nope", "1"}, 1, "", "error: no remote host named \"nope\"\n"},
      {{"forward", "ls", "web"}, 0, "local\t0.0.0.0:9000 -> localhost:3000\n", ""},
      {{"forward", "rm", "web", "0.0.0.0:9000"},
       0,
       "removed forward 0.0.0.0:9000 from \"web\"\n",
       ""},
      {{"forward", "ls", "nope"}, 1, "", "no remote host named \"nope\"\n"},
      {{"forward"},
       2,
       "",
       "usage: kestovan remote forward add <host> (-L|-R) <spec> | rm <host> <name> | ls <host>\n"},
      {{"forward", "ls"},
       2,
       "",
       "usage: kestovan remote forward add <host> (-L|-R) <spec> | rm <host> <name> | ls <host>\n"},
      {{"forward", "add", "web", "-L"},
       2,
       "",
       "usage: kestovan remote forward add <host> (-L|-R) <spec>\n"},
      {{"forward", "rm", "web"}, 2, "", "usage: kestovan remote forward rm <host> <bind>\n"},
      {{"forward", "mv", "web"}, 2, "", "unknown forward action \"mv\"\n"},
  };
  for (const Step& s : steps) {
    const std::string before = FileText(userFile());
    const hostsRun r = run(s.args);
    EXPECT_EQ(r.code, s.code) << ::testing::PrintToString(s.args);
    EXPECT_EQ(r.out, s.out) << ::testing::PrintToString(s.args);
    EXPECT_EQ(r.err, s.err) << ::testing::PrintToString(s.args);
    if (s.code == 2) {
      EXPECT_EQ(FileText(userFile()), before);
    }
  }
  EXPECT_TRUE(hosts()[0].forwards.empty());
}

TEST_F(RemoteHostsTest, TestCommandRefusals) {
  struct Case {
    ArgList args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"test"}, 2, "usage: kestovan remote test <name|user@host>\n"},
      {{"test", "a", "b"}, 2, "usage: kestovan remote test <name|user@host>\n"},
      {{"test", "[::1"}, 1, "error: invalid ssh target \"[::1\": unclosed '['\n"},
  };
  for (const Case& c : cases) {
    const hostsRun r = run(c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(RemoteHostsTest, BuildRefusalsNameTheirCause) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string prefix;  // of the error
  };
  const Case cases[] = {
      {"proxy", [&] { std::ofstream(userFile()) << "[network]\nproxy_mode = \"custom\"\n"; },
       "remote: network proxy is misconfigured: "},
      // Not a regular file: the SSH configuration cannot be read.
      {"ssh config", [&] { fs::create_directories(dir_ / "user/.ssh/config"); },
       "load SSH config: "},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "user/.ssh/config");
    fs::remove(userFile());
    c.setup();
    auto built = buildRemoteClient("u@127.0.0.1:1");
    ASSERT_FALSE(built) << c.name;
    EXPECT_TRUE(built.error().Message().starts_with(c.prefix))
        << c.name << ": " << built.error().Message();
  }
}

using remoteSecretPromptFn = base::Result<std::string> (*)(const base::Context&, remote::SecretKind,
                                                           const std::string&, const std::string&);

// Whether auth asks the terminal for the secrets it is not given.
bool promptsOnTheTerminal(const remote::AuthOptions& auth) {
  const auto* fn = auth.Prompt.target<remoteSecretPromptFn>();
  return fn != nullptr && *fn == &terminalSecretPrompt;
}

TEST_F(RemoteHostsTest, SecretSuppliersReadTheHostsOwnVariables) {
  base::env::Set(config::RemotePasswordCredentialEnvName("web"), "from-env");
  remote::ResolvedHost host;
  host.PasswordEnv = config::RemotePasswordCredentialEnvName("web");
  host.PassphraseEnv = "KESTOVAN_TEST_UNSET_PASSPHRASE";
  remote::AuthOptions auth = remoteAuthForHost(host);
  EXPECT_EQ(auth.Password().value_or("?"), "from-env");
  EXPECT_EQ(auth.Passphrase().value_or("?"), "");
  EXPECT_FALSE(auth.DisableAgent);
  EXPECT_TRUE(promptsOnTheTerminal(auth));
  EXPECT_EQ(remoteAuthForHost(remote::ResolvedHost{}).Password().value_or("?"), "");
}

TEST_F(RemoteHostsTest, AJumpHostGetsItsOwnSecrets) {
  const std::string target_pw = config::RemotePasswordCredentialEnvName("web");
  const std::string jump_pw = config::RemotePasswordCredentialEnvName("box");
  base::env::Set(target_pw, "target-secret");
  base::env::Set(jump_pw, "jump-secret");
  base::env::Set("OTHER", "jump-passphrase");
  ok({"add", "box", "j@bastion.example:2022", "--password-env", jump_pw, "--passphrase-env",
      "OTHER"});
  ok({"add", "web", "u@web.example", "--jump", "box", "--password-env", target_pw});

  auto built = buildRemoteClient("web");
  ASSERT_TRUE(built) << built.error().Message();
  auto hop = built->client->resolveHop("box");
  ASSERT_TRUE(hop) << hop.error().Message();
  EXPECT_EQ(hop->Host.HostName, "bastion.example");
  EXPECT_EQ(hop->Host.User, "j");
  EXPECT_EQ(hop->Host.Port, 2022);
  ASSERT_NE(hop->Auth, nullptr);
  EXPECT_EQ(hop->Auth->Password().value_or("?"), "jump-secret");
  EXPECT_EQ(hop->Auth->Passphrase().value_or("?"), "jump-passphrase");
  EXPECT_TRUE(promptsOnTheTerminal(*hop->Auth));
  EXPECT_FALSE(hop->Auth->DisableAgent);
}

// Standard input and error on a pseudo-terminal (not a controlling one) while a command runs.
class promptTerminal {
 public:
  promptTerminal() : term_(24, 100) {
    EXPECT_FALSE(term_.Err()) << term_.Err().Message();
    std::fflush(stderr);
    saved_in_ = ::dup(0);
    saved_err_ = ::dup(2);
    ::dup2(term_.SlaveFd(), 0);
    ::dup2(term_.SlaveFd(), 2);
  }
  ~promptTerminal() {
    std::fflush(stderr);
    ::dup2(saved_in_, 0);
    ::dup2(saved_err_, 2);
    ::close(saved_in_);
    ::close(saved_err_);
  }
  promptTerminal(const promptTerminal&) = delete;
  promptTerminal& operator=(const promptTerminal&) = delete;

  tui::termtest::PtyScreen& term() { return term_; }
  bool Echoing() const {
    termios t{};
    return ::tcgetattr(term_.SlaveFd(), &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

 private:
  tui::termtest::PtyScreen term_;
  int saved_in_ = -1, saved_err_ = -1;
};

TEST_F(RemoteHostsTest, TheDeadlineEndsAnUnansweredPasswordPrompt) {
  testsupport::SshTestServer server;
  std::ofstream(dir_ / "user/.ssh/known_hosts")
      << "[127.0.0.1]:" << server.Port() << " " << server.HostKeyLine() << "\n";
  const std::string target = "tester@127.0.0.1:" + std::to_string(server.Port());
  ok({"add", "pw", target});

  promptTerminal terminal;
  hostsCapture out;
  int code = -1;
  // Its error goes to the terminal too, so that its place after the prompt shows.
  std::jthread test([&] { code = remoteTestCLIWith({"pw"}, out.get(), stderr, 3s); });
  const std::string prompt = "password for " + target + ": ";
  EXPECT_TRUE(terminal.term().WaitForOutput(prompt, 0, 30s)) << terminal.term().Output();
  bool hidden = false;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !hidden && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
    hidden = !terminal.Echoing();
  }
  EXPECT_TRUE(hidden) << "echo was never switched off";
  test.join();

  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.Text(), "");
  const std::string error = "error: context deadline exceeded\r\n";
  EXPECT_TRUE(terminal.term().WaitForOutput(error, 0, 10s)) << terminal.term().Output();
  // The prompt's line ends before the error.
  EXPECT_NE(terminal.term().Output().find(prompt + "\r\n" + error), std::string::npos)
      << terminal.term().Output();
  EXPECT_TRUE(terminal.Echoing());
  EXPECT_TRUE(server.Received().empty());
}

// Standard input from text and standard error into a file while a prompt runs.
class promptStreams {
 public:
  explicit promptStreams(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    std::fflush(stderr);
    saved_in_ = ::dup(0);
    saved_err_ = ::dup(2);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::dup2(::fileno(err_.get()), 2);
  }
  ~promptStreams() { restore(); }
  // Puts the streams back; what the prompt wrote.
  std::string Written() {
    restore();
    return err_.Text();
  }

 private:
  void restore() {
    if (saved_in_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_in_, 0);
    ::dup2(saved_err_, 2);
    ::close(saved_in_);
    ::close(saved_err_);
    saved_in_ = saved_err_ = -1;
  }
  hostsCapture err_;
  int saved_in_ = -1, saved_err_ = -1;
};

TEST(RemotePromptTest, HostKeyAnswers) {
  i18n::DetectLanguage("en");
  const std::pair<std::string, bool> cases[] = {
      {"y\n", true},       {"Y\n", true},     {"  yes  \n", true},  {"YES\n", true},
      {"yes sir\n", true}, {"\n", false},     {"n\n", false},       {"no\n", false},
      {"", false},         {"yess\n", false}, {"maybe y\n", false},
  };
  remote::HostKeyQuestion q{"u@box:2200", "127.0.0.1:2200", "ssh-ed25519", "SHA256:abc"};
  for (const auto& [input, want] : cases) {
    promptStreams streams(input);
    auto got = terminalHostKeyPrompt(base::Background(), q);
    const std::string written = streams.Written();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << ::testing::PrintToString(input);
    EXPECT_EQ(written,
              "unknown host key for u@box:2200\n  type:        ssh-ed25519\n  fingerprint: "
              "SHA256:abc\nAccept and continue? [y/N] ");
  }
}

TEST(RemotePromptTest, HostKeyPromptEndsItsLineWhenItsContextEnds) {
  i18n::DetectLanguage("en");
  remote::HostKeyQuestion q{"u@box:2200", "127.0.0.1:2200", "ssh-ed25519", "SHA256:abc"};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  promptStreams streams("y\n");  // an answer is there, but the read has already been cut off
  auto got = terminalHostKeyPrompt(ctx, q);
  const std::string written = streams.Written();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(written,
            "unknown host key for u@box:2200\n  type:        ssh-ed25519\n  fingerprint: "
            "SHA256:abc\nAccept and continue? [y/N] \n");
}

TEST(RemotePromptTest, SecretPromptWithoutATerminal) {
  i18n::DetectLanguage("en");
  struct Case {
    remote::SecretKind kind;
    std::string key, prompt, error;
  };
  const Case cases[] = {
      {remote::SecretKind::kPassword, "",
       "password for u@h:2200: ", "cannot prompt for password: not a terminal"},
      {remote::SecretKind::kPassphrase, "/home/u/.ssh/id_ed25519",
       "passphrase for u@h:2200: (id_ed25519) ", "cannot prompt for passphrase: not a terminal"},
      {remote::SecretKind::kPassphrase, "",
       "passphrase for u@h:2200: ", "cannot prompt for passphrase: not a terminal"},
  };
  for (const Case& c : cases) {
    promptStreams streams("secret\n");
    auto got = terminalSecretPrompt(base::Background(), c.kind, "u@h:2200", c.key);
    EXPECT_EQ(streams.Written(), c.prompt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace kestovan::cli
