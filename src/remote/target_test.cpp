#include "remote/target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "config/config.h"
#include "remote/sshconfig.h"

namespace kestovan::remote {
namespace {

TEST(ParseTarget, Splits) {
  struct Case {
    std::string text;
    Target want;
  };
  const std::vector<Case> cases = {
      {"deploy@buildhost:2222", {"deploy", "buildhost", 2222}},
      {"  buildhost  ", {"", "buildhost", 0}},
      {"a@b@host:22", {"a@b", "host", 22}},
      {"[2001:db8::1]:2200", {"", "2001:db8::1", 2200}},
      {"root@[2001:db8::1]", {"root", "2001:db8::1", 0}},
      {"2001:db8::1", {"", "2001:db8::1", 0}},
      {"host:65535", {"", "host", 65535}},
      {"u@host:1", {"u", "host", 1}},
  };
  for (const auto& c : cases) {
    auto got = ParseTarget(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseTarget, Refuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", "empty ssh target"},
      {"@host", R"(invalid ssh target "host")"},
      {"user@", R"(invalid ssh target "")"},
      {"host:", R"(invalid ssh port "")"},
      {"host:0", R"(invalid ssh port "0")"},
      {"host:65536", R"(invalid ssh port "65536")"},
      {"host:+22", R"(invalid ssh port "+22")"},
      {"host:22x", R"(invalid ssh port "22x")"},
      {"u@[2001:db8::1", R"(invalid ssh target "[2001:db8::1": unclosed '[')"},
      {"[]", R"(invalid ssh target "[]": empty host)"},
      {"[]:22", R"(invalid ssh target "[]:22": empty host)"},
      {"u@:22", R"(invalid ssh target ":22": empty host)"},
      {"[::1]x", R"(invalid ssh target "[::1]x")"},
      {"[::1]:", R"(invalid ssh port "")"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseTarget(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), want) << text;
  }
}

TEST(ResolvedHost, AddrAndLabel) {
  struct Case {
    std::string host, user;
    int port;
    std::string addr, label;
  };
  const std::vector<Case> cases = {
      {"h", "", 2222, "h:2222", "h:2222"},
      {"h", "deploy", 22, "h:22", "deploy@h"},
      {"h", "deploy", 2222, "h:2222", "deploy@h:2222"},
      {"h", "", 0, "h:0", "h"},
      {"2001:db8::1", "u", 22, "[2001:db8::1]:22", "u@2001:db8::1"},
      {"2001:db8::1", "", 2200, "[2001:db8::1]:2200", "2001:db8::1:2200"},
  };
  for (const auto& c : cases) {
    ResolvedHost h;
    h.HostName = c.host;
    h.User = c.user;
    h.Port = c.port;
    EXPECT_EQ(h.Addr(), c.addr) << c.host;
    EXPECT_EQ(h.Label(), c.label) << c.host;
  }
}

TEST(SplitJumpChain, DropsEmptyAndNone) {
  EXPECT_EQ(splitJumpChain(" a , , NONE ,b "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitJumpChain("none").empty());
  EXPECT_TRUE(splitJumpChain("").empty());
  EXPECT_EQ(splitJumpChain("j1,u@j2:2200"), (std::vector<std::string>{"j1", "u@j2:2200"}));
}

// Sets HOME for one test and restores it.
class HomeGuard {
 public:
  explicit HomeGuard(std::optional<std::string> value) : old_(base::env::Lookup("HOME")) {
    set(value);
  }
  ~HomeGuard() { set(old_); }

 private:
  static void set(const std::optional<std::string>& v) {
    if (v) {
      base::env::Set("HOME", *v);
    } else {
      base::env::Unset("HOME");
    }
  }
  std::optional<std::string> old_;
};

TEST(ExpandHome, OnlyTildeForms) {
  HomeGuard home("/home/tester");
  EXPECT_EQ(expandHome("~"), "/home/tester");
  EXPECT_EQ(expandHome("~/.ssh/id_ed25519"), "/home/tester/.ssh/id_ed25519");
  EXPECT_EQ(expandHome("~other/x"), "~other/x");
  EXPECT_EQ(expandHome("/abs/~/x"), "/abs/~/x");
  EXPECT_EQ(expandHome("rel"), "rel");
}

TEST(ApplyHostDefaults, FillsOnlyGaps) {
  ResolvedHost empty;
  applyHostDefaults(empty);
  EXPECT_EQ(empty.Port, 22);
  EXPECT_FALSE(empty.User.empty());  // the account running the tests has a name
  EXPECT_EQ(empty.ServeInstall, "auto");

  ResolvedHost set;
  set.Port = 2200;
  set.User = "deploy";
  set.ServeInstall = "npm";
  ResolvedHost want = set;
  applyHostDefaults(set);
  EXPECT_EQ(set, want);
}

config::Config configWith(std::vector<config::RemoteHostEntry> hosts) {
  config::Config cfg;
  cfg.remote.hosts = std::move(hosts);
  return cfg;
}

// A source whose `ssh -G` answers from a table and counts its runs.
struct FakeSSH {
  std::map<std::string, std::string> outputs;
  int runs = 0;

  std::shared_ptr<SSHConfigSource> Source() {
    auto source = std::make_shared<SSHConfigSource>();
    source->resolveOpenSSH = [this](const base::Context&, const std::string&,
                                    const std::string& alias) -> base::Result<std::string> {
      ++runs;
      auto it = outputs.find(alias);
      if (it == outputs.end()) return base::Fail(base::NewError("exit status 255"));
      return it->second;
    };
    return source;
  }
};

TEST(ResolveHost, ConfiguredEntry) {
  config::RemoteHostEntry e;
  e.name = "Build";
  e.host = "  build.example.test ";
  e.port = 2200;
  e.user = " deploy ";
  e.identity_file = " ~/.ssh/build ";
  e.passphrase_env = " PASS ";
  e.password_env = " PW ";
  e.proxy_jump = "j1, none ,j2";
  e.workspace = " /srv/app ";
  e.serve_install = " NPM ";
  e.forwards = {{"local", "8080", "127.0.0.1:80"}};
  auto cfg = configWith({e});
  FakeSSH ssh;
  auto source = ssh.Source();

  auto got = ResolveHost(&cfg, "Build", source.get());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, "Build");
  EXPECT_EQ(got->HostName, "build.example.test");
  EXPECT_EQ(got->Port, 2200);
  EXPECT_EQ(got->User, "deploy");
  EXPECT_EQ(got->IdentityFile, "~/.ssh/build");
  EXPECT_TRUE(got->IdentityFiles.empty());
  EXPECT_EQ(got->PassphraseEnv, "PASS");
  EXPECT_EQ(got->PasswordEnv, "PW");
  EXPECT_EQ(got->ProxyJump, (std::vector<std::string>{"j1", "j2"}));
  EXPECT_EQ(got->Workspace, "/srv/app");
  EXPECT_EQ(got->ServeInstall, "npm");
  EXPECT_EQ(got->Forwards, e.forwards);
  EXPECT_EQ(ssh.runs, 0);  // without use_ssh_config the SSH configuration is never asked

  // Names compare exactly: "build" is not the entry, so it is a target (and is looked up).
  ssh.outputs["build"] = "hostname build\n";
  auto target = ResolveHost(&cfg, "build", source.get());
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(target->HostName, "build");
  EXPECT_EQ(target->ServeInstall, "auto");
  EXPECT_EQ(ssh.runs, 1);
}

TEST(ResolveHost, EntryWinsOverTargetSyntax) {
  config::RemoteHostEntry e;
  e.name = "u@h:2222";
  e.host = "real.test";
  auto cfg = configWith({e});
  auto got = ResolveHost(&cfg, "u@h:2222", nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->HostName, "real.test");
  EXPECT_EQ(got->Port, 22);
}

TEST(ResolveHost, EntryWithSSHConfig) {
  config::RemoteHostEntry e;
  e.name = "prod";
  e.host = "prod-alias";
  e.use_ssh_config = true;
  auto cfg = configWith({e});
  FakeSSH ssh;
  ssh.outputs["prod-alias"] =
      "hostname 10.0.0.5\nport 2022\nuser ops\nidentityfile /k/one\nidentityfile /k/two\n"
      "proxyjump bastion, none\nidentitiesonly yes\n";
  auto source = ssh.Source();
  auto got = ResolveHost(&cfg, "prod", source.get());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->HostName, "10.0.0.5");
  EXPECT_EQ(got->Port, 2022);
  EXPECT_EQ(got->User, "ops");
  EXPECT_EQ(got->IdentityFile, "/k/one");
  EXPECT_EQ(got->IdentityFiles, (std::vector<std::string>{"/k/one", "/k/two"}));
  EXPECT_EQ(got->ProxyJump, (std::vector<std::string>{"bastion"}));
  EXPECT_TRUE(got->IdentitiesOnly);

  // Configured values win; a configured identity file becomes the whole list.
  e.port = 2200;
  e.user = "me";
  e.identity_file = "/k/mine";
  e.proxy_jump = "j";
  cfg = configWith({e});
  got = ResolveHost(&cfg, "prod", source.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->HostName, "10.0.0.5");
  EXPECT_EQ(got->Port, 2200);
  EXPECT_EQ(got->User, "me");
  EXPECT_EQ(got->IdentityFiles, (std::vector<std::string>{"/k/mine"}));
  EXPECT_FALSE(got->IdentityFileNone);
  EXPECT_EQ(got->ProxyJump, (std::vector<std::string>{"j"}));
  EXPECT_EQ(ssh.runs, 1);  // cached per alias
}

TEST(ResolveHost, Errors) {
  config::RemoteHostEntry blank;
  blank.name = "blank";
  blank.host = "  ";
  auto cfg = configWith({blank});
  auto got = ResolveHost(&cfg, "blank", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(remote host "blank": empty hostname after resolution)");

  got = ResolveHost(&cfg, "host:99999", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(invalid ssh port "99999")");

  FakeSSH ssh;  // knows no alias: every `ssh -G` fails
  auto source = ssh.Source();
  got = ResolveHost(nullptr, "u@nowhere", source.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(resolve OpenSSH config for "nowhere": exit status 255)");
}

TEST(ResolveHost, BareIPv6TargetDials) {
  auto got = ResolveHost(nullptr, "2001:db8::1", nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "2001:db8::1");
  EXPECT_EQ(got->Addr(), "[2001:db8::1]:22");
}

TEST(ResolveJumpHosts, InOrderWithoutNesting) {
  config::RemoteHostEntry j;
  j.name = "bastion";
  j.host = "bastion.test";
  j.proxy_jump = "outer";
  auto cfg = configWith({j});
  auto got = ResolveJumpHosts(&cfg, {"bastion", "ops@edge:2200"}, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].HostName, "bastion.test");
  EXPECT_TRUE((*got)[0].ProxyJump.empty());
  EXPECT_EQ((*got)[1].Label(), "ops@edge:2200");

  auto bad = ResolveJumpHosts(&cfg, {"bastion", "edge:0"}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(proxy jump 2 ("edge:0"): invalid ssh port "0")");
}

}  // namespace
}  // namespace kestovan::remote
