#include "remote/auth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "remote/agent.h"
#include "remote/keyfile.h"
#include "remote/keyfile_testutil.h"
#include "remote/sshsession.h"
#include "remote/target.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote {
namespace auth_test {

using testkeys::MakeEd25519;
using testkeys::MakePEM;
using testkeys::PemForm;
using testkeys::WriteFile;

// An agent on a Unix socket of the test's own, listing fixed identities (it never signs).
class SocketAgent {
 public:
  SocketAgent(const std::string& path, std::vector<AgentIdentity> ids)
      : path_(path), ids_(std::move(ids)) {
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    thread_ = std::jthread([this] {
      for (;;) {
        fileutil::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) return;
        ++dials_;
        for (;;) {
          auto msg = readAgentMessage(conn.get(), -1);
          if (!msg) break;
          std::string reply = static_cast<uint8_t>((*msg)[0]) == kAgentRequestIdentities
                                  ? encodeIdentitiesAnswer(ids_)
                                  : std::string(1, static_cast<char>(kAgentFailure));
          if (writeAgentMessage(conn.get(), reply, -1)) break;
        }
      }
    });
  }
  ~SocketAgent() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  int Dials() const { return dials_; }

 private:
  std::string path_;
  std::vector<AgentIdentity> ids_;
  fileutil::Fd listener_;
  std::atomic<int> dials_{0};
  std::jthread thread_;
};

// A session that records every attempt ("none", "key:<name>", "agent:<names>",
// "password:<pw>", "kbd:<answer>") and answers it through `decide`.
class FakeSession final : public SSHSession {
 public:
  std::map<std::string, std::string> names;  // key blob -> name
  std::vector<std::string> attempts;
  std::vector<std::string> allowed = {"publickey", "password", "keyboard-interactive"};
  std::string accept;  // the attempt that succeeds
  KeyboardChallenge challenge{"", "", {{"Password: ", false}}};
  // Further rounds the server sends after the first one.
  std::vector<KeyboardChallenge> more;

  base::Result<HostKey> Handshake(const base::Context&) override { return HostKey{}; }
  base::Result<AuthReply> AuthNone(const base::Context&) override { return reply("none"); }
  base::Result<AuthReply> AuthPublicKey(const base::Context&, const PrivateKey& key) override {
    return reply("key:" + name(key.Public().Blob));
  }
  base::Result<AuthReply> AuthAgent(const base::Context& ctx, fileutil::Fd agent) override {
    AgentClient client(std::move(agent));
    auto ids = client.List(ctx);
    if (!ids) return base::Fail(ids.error());
    std::string listed;
    for (const AgentIdentity& id : *ids) listed += (listed.empty() ? "" : ",") + name(id.Key.Blob);
    return reply("agent:" + listed);
  }
  base::Result<AuthReply> AuthPassword(const base::Context&, std::string_view pw) override {
    return reply("password:" + std::string(pw));
  }
  base::Result<AuthReply> AuthKeyboardInteractive(const base::Context&,
                                                  const KeyboardAnswerer& answer) override {
    std::string joined;
    for (size_t i = 0; i <= more.size(); ++i) {
      auto got = answer(i == 0 ? challenge : more[i - 1]);
      if (!got) return base::Fail(got.error());
      for (const std::string& a : *got) joined += a;
    }
    return reply("kbd:" + joined);
  }
  base::Result<fileutil::Fd> OpenDirectTCPIP(const base::Context&, const std::string&,
                                             int) override {
    return base::Fail(base::NewError("unused"));
  }
  base::Result<fileutil::Fd> OpenSubsystem(const base::Context&, const std::string&) override {
    return base::Fail(base::NewError("unused"));
  }
  base::Result<ExecOutcome> Exec(const base::Context&, const std::string&) override {
    return base::Fail(base::NewError("unused"));
  }
  base::Error Keepalive(const base::Context&) override { return base::NewError("unused"); }
  base::Result<int> ListenForward(const base::Context&, const std::string&, int) override {
    return base::Fail(base::NewError("unused"));
  }
  base::Error CancelForward(const base::Context&, const std::string&, int) override {
    return base::NewError("unused");
  }
  void SetForwardHandler(std::function<void(ForwardedChannel)>) override {}
  base::Context Lost() const override { return base::Background(); }
  void Close() override {}

 private:
  std::string name(const std::string& blob) {
    auto it = names.find(blob);
    return it == names.end() ? "?" : it->second;
  }
  base::Result<AuthReply> reply(std::string attempt) {
    attempts.push_back(attempt);
    if (attempt == accept) return AuthReply{AuthOutcome::kSuccess, {}};
    return AuthReply{AuthOutcome::kDenied, allowed};
  }
};

ResolvedHost hostWith(std::vector<std::string> files) {
  ResolvedHost h;
  h.Name = "box";
  h.HostName = "box.example";
  h.Port = 2222;
  h.User = "me";
  h.IdentityFiles = std::move(files);
  return h;
}

// Every test runs with a home of its own and no agent unless it sets one.
class Auth : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  base::env::ScopedOverride env{{{"HOME", dir.path()}, {"USER", "me"}}};

  base::Error run(AuthOptions& options, const ResolvedHost& host, FakeSession& session) {
    auto methods = buildAuthMethods(base::Background(), options, host);
    if (!methods) return methods.error();
    return authenticate(base::Background(), session, **methods);
  }
};

TEST_F(Auth, IdentityFileList) {
  std::string ssh = dir.path() + "/.ssh/";
  struct Case {
    std::string name;
    ResolvedHost host;
    std::vector<std::string> want;
  };
  ResolvedHost one;
  one.IdentityFile = "~/k";
  ResolvedHost many = hostWith({"a", "b"});
  many.IdentityFile = "a";
  ResolvedHost none;
  none.IdentityFileNone = true;
  std::vector<Case> cases = {
      {"defaults", ResolvedHost{}, {ssh + "id_ed25519", ssh + "id_ecdsa", ssh + "id_rsa"}},
      {"one", one, {"~/k"}},
      {"list wins", many, {"a", "b"}},
      {"none", none, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(identityFiles(c.host), c.want) << c.name;
}

TEST(AuthPure, ClassifyAndKindStrings) {
  EXPECT_FALSE(classifyDialError(base::Error()));
  struct Case {
    std::string text;
    bool auth;
  };
  std::vector<Case> cases = {
      {"ssh: unable to authenticate, attempted methods [none], no supported methods remain", true},
      {"ssh: No Supported Methods Remain", true},
      {"sftp: Permission denied", true},
      {"remote: password required but no prompt available", true},
      {"remote: key passphrase required but no prompt available", true},
      {"dial tcp: connection refused", false},
      {"decrypt key /k: bad passphrase", false},
  };
  for (const Case& c : cases) {
    base::Error in = base::NewError(c.text);
    base::Error out = classifyDialError(in);
    EXPECT_EQ(out.Message(), c.text);
    EXPECT_EQ(base::Is(out, ErrAuthenticationFailed), c.auth) << c.text;
    EXPECT_TRUE(base::Is(out, in)) << c.text;
  }
  EXPECT_EQ(SecretKindString(SecretKind::kPassword), "password");
  EXPECT_EQ(SecretKindString(SecretKind::kPassphrase), "passphrase");
  EXPECT_EQ(SecretKindString(static_cast<SecretKind>(7)), "passphrase");
}

TEST_F(Auth, SecretsComeFromFunctionThenPromptAndAreCached) {
  int prompts = 0;
  std::vector<std::string> asked;
  AuthOptions o;
  o.Password = []() -> base::Result<std::string> { return std::string(); };
  o.Prompt = [&](const base::Context&, SecretKind kind, const std::string& host,
                 const std::string& detail) -> base::Result<std::string> {
    ++prompts;
    asked.push_back(std::string(SecretKindString(kind)) + "|" + host + "|" + detail);
    return std::string(kind == SecretKind::kPassword ? "" : "pp");
  };
  // An empty prompt answer is still a value: asked once.
  EXPECT_EQ(resolvePassword(base::Background(), o, "me@box:2222").value(), "");
  EXPECT_EQ(resolvePassword(base::Background(), o, "me@box:2222").value(), "");
  EXPECT_EQ(resolvePassphrase(base::Background(), o, "me@box:2222", "/k").value(), "pp");
  EXPECT_EQ(resolvePassphrase(base::Background(), o, "me@box:2222", "/k").value(), "pp");
  EXPECT_EQ(prompts, 2);
  EXPECT_EQ(asked,
            (std::vector<std::string>{"password|me@box:2222|", "passphrase|me@box:2222|/k"}));
  // A copy shares the cache.
  AuthOptions copy = o;
  EXPECT_EQ(resolvePassphrase(base::Background(), copy, "x", "/k").value(), "pp");
  EXPECT_EQ(prompts, 2);

  AuthOptions fn;
  fn.Passphrase = []() -> base::Result<std::string> { return std::string("from-env"); };
  EXPECT_EQ(resolvePassphrase(base::Background(), fn, "h", "/k").value(), "from-env");

  AuthOptions nothing;
  EXPECT_EQ(resolvePassword(base::Background(), nothing, "h").error().Message(),
            "remote: password required but no prompt available");
  EXPECT_EQ(resolvePassphrase(base::Background(), nothing, "h", "/k").error().Message(),
            "remote: key passphrase required but no prompt available");

  AuthOptions failing;
  base::Error cancelled = base::NewError("prompt: cancelled");
  failing.Password = [&]() -> base::Result<std::string> { return base::Fail(cancelled); };
  EXPECT_EQ(resolvePassword(base::Background(), failing, "h").error(), cancelled);
}

TEST_F(Auth, OrderOfAttemptsAndFinalError) {
  auto k1 = MakeEd25519("k1"), k2 = MakeEd25519("k2"), f1 = MakeEd25519("f1");
  SocketAgent agent(dir / "agent.sock", {{k1.Public, "k1"}, {k2.Public, "k2"}});
  base::env::ScopedOverride env2({{"HOME", dir.path()}, {"SSH_AUTH_SOCK", dir / "agent.sock"}});
  WriteFile(dir / "f1", f1.OpenSSH);
  std::string f2_text = MakePEM("EC", PemForm::kPKCS8, "right");
  WriteFile(dir / "f2", f2_text);
  auto f2_pub = parsePrivateKeyWithPassphrase(f2_text, "right");
  ASSERT_TRUE(f2_pub);

  FakeSession session;
  session.names = {{k1.Public.Blob, "k1"},
                   {k2.Public.Blob, "k2"},
                   {f1.Public.Blob, "f1"},
                   {f2_pub->Public().Blob, "f2"}};
  int pw_calls = 0;
  AuthOptions o;
  o.Passphrase = []() -> base::Result<std::string> { return std::string("right"); };
  o.Password = [&]() -> base::Result<std::string> {
    ++pw_calls;
    return std::string("pw");
  };
  base::Error err = run(o, hostWith({dir / "f1", dir / "missing", dir / "f2"}), session);
  EXPECT_EQ(session.attempts,
            (std::vector<std::string>{"none", "agent:k1,k2", "key:f1", "key:f2", "password:pw",
                                      "password:pw", "password:pw", "kbd:pw"}));
  EXPECT_EQ(pw_calls, 1);
  EXPECT_EQ(err.Message(),
            "ssh: unable to authenticate, attempted methods [none publickey password "
            "keyboard-interactive], no supported methods remain");
  EXPECT_TRUE(base::Is(err, ErrAuthenticationFailed));

  // Success ends the run; a later handshake reuses the cached password.
  FakeSession again;
  again.names = session.names;
  again.accept = "password:pw";
  EXPECT_FALSE(run(o, hostWith({dir / "f1"}), again));
  EXPECT_EQ(again.attempts.back(), "password:pw");
  EXPECT_EQ(pw_calls, 1);
  EXPECT_EQ(agent.Dials(), 2);
}

TEST_F(Auth, MethodsTheServerDoesNotAllowAreSkipped) {
  auto f1 = MakeEd25519("f1"), f2 = MakeEd25519("f2");
  WriteFile(dir / "f1", f1.OpenSSH);
  WriteFile(dir / "f2", f2.OpenSSH);
  AuthOptions o;
  o.Password = []() -> base::Result<std::string> { return std::string("pw"); };

  FakeSession only_password;
  only_password.allowed = {"password"};
  base::Error err = run(o, hostWith({dir / "f1", dir / "f2"}), only_password);
  EXPECT_EQ(only_password.attempts,
            (std::vector<std::string>{"none", "password:pw", "password:pw", "password:pw"}));
  EXPECT_EQ(err.Message(),
            "ssh: unable to authenticate, attempted methods [none password], no supported "
            "methods remain");

  // No password function and no prompt: nothing but keys is offered.
  AuthOptions bare;
  FakeSession keys_then_nothing;
  keys_then_nothing.names = {{f1.Public.Blob, "f1"}, {f2.Public.Blob, "f2"}};
  err = run(bare, hostWith({dir / "f1", dir / "f2"}), keys_then_nothing);
  EXPECT_EQ(keys_then_nothing.attempts, (std::vector<std::string>{"none", "key:f1", "key:f2"}));
  EXPECT_TRUE(base::Is(err, ErrAuthenticationFailed));
}

TEST_F(Auth, IdentitiesOnlyOffersTheMatchingAgentKeyOnly) {
  auto k1 = MakeEd25519("k1"), k2 = MakeEd25519("k2");
  SocketAgent agent(dir / "agent.sock", {{k1.Public, "k1"}, {k2.Public, "k2"}});
  base::env::ScopedOverride env2({{"HOME", dir.path()}, {"SSH_AUTH_SOCK", dir / "agent.sock"}});
  WriteFile(dir / "k2.pub", k2.PubLine);
  ResolvedHost host = hostWith({dir / "k2.pub"});
  FakeSession session;
  session.names = {{k1.Public.Blob, "k1"}, {k2.Public.Blob, "k2"}};
  AuthOptions o;
  (void)run(o, host, session);
  EXPECT_EQ(session.attempts, (std::vector<std::string>{"none", "agent:k1,k2"}));

  host.IdentitiesOnly = true;
  FakeSession filtered;
  filtered.names = session.names;
  (void)run(o, host, filtered);
  EXPECT_EQ(filtered.attempts, (std::vector<std::string>{"none", "agent:k2"}));

  // No readable public key: the agent offers nothing.
  host.IdentityFiles = {dir / "missing"};
  FakeSession nothing;
  (void)run(o, host, nothing);
  EXPECT_EQ(nothing.attempts, (std::vector<std::string>{"none"}));

  // DisableAgent: the agent is never dialled.
  int before = agent.Dials();
  o.DisableAgent = true;
  FakeSession disabled;
  (void)run(o, hostWith({dir / "k2.pub"}), disabled);
  EXPECT_EQ(disabled.attempts, (std::vector<std::string>{"none"}));
  EXPECT_EQ(agent.Dials(), before);
}

TEST_F(Auth, UnreachableAgentEndsOnlyItsMethod) {
  base::env::ScopedOverride env2({{"HOME", dir.path()}, {"SSH_AUTH_SOCK", dir / "gone.sock"}});
  auto f1 = MakeEd25519("f1");
  WriteFile(dir / "f1", f1.OpenSSH);
  FakeSession session;
  session.names = {{f1.Public.Blob, "f1"}};
  AuthOptions o;
  base::Error err = run(o, hostWith({dir / "f1"}), session);
  EXPECT_EQ(session.attempts, (std::vector<std::string>{"none", "key:f1"}));
  EXPECT_TRUE(base::Is(err, ErrAuthenticationFailed)) << err.Message();
}

TEST_F(Auth, WrongPassphraseIsAskedOnceMore) {
  std::string text = MakePEM("RSA", PemForm::kTraditional, "right");
  WriteFile(dir / "enc", text);
  auto pub = parsePrivateKeyWithPassphrase(text, "right");
  ASSERT_TRUE(pub);
  auto f1 = MakeEd25519("f1");
  WriteFile(dir / "f1", f1.OpenSSH);

  std::vector<std::string> answers = {"right"};
  int prompts = 0;
  AuthOptions o;
  o.Passphrase = []() -> base::Result<std::string> { return std::string("wrong"); };
  o.Prompt = [&](const base::Context&, SecretKind kind, const std::string&,
                 const std::string& detail) -> base::Result<std::string> {
    EXPECT_EQ(kind, SecretKind::kPassphrase);
    EXPECT_EQ(detail, dir / "enc");
    return answers.at(static_cast<size_t>(prompts++));
  };
  FakeSession session;
  session.allowed = {"publickey"};
  session.names = {{pub->Public().Blob, "enc"}, {f1.Public.Blob, "f1"}};
  (void)run(o, hostWith({dir / "enc"}), session);
  EXPECT_EQ(session.attempts, (std::vector<std::string>{"none", "key:enc"}));
  EXPECT_EQ(prompts, 1);
  // The right answer is cached: the next handshake asks nobody.
  FakeSession again;
  again.allowed = {"publickey"};
  again.names = session.names;
  (void)run(o, hostWith({dir / "enc"}), again);
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(again.attempts, session.attempts);

  // Wrong twice: with several files the key is skipped, with one the run ends with the error.
  AuthOptions wrong;
  wrong.Passphrase = []() -> base::Result<std::string> { return std::string("wrong"); };
  wrong.Prompt = [&](const base::Context&, SecretKind, const std::string&,
                     const std::string&) -> base::Result<std::string> {
    return std::string("still wrong");
  };
  FakeSession several;
  several.allowed = {"publickey"};
  several.names = session.names;
  base::Error err = run(wrong, hostWith({dir / "enc", dir / "f1"}), several);
  EXPECT_EQ(several.attempts, (std::vector<std::string>{"none", "key:f1"}));
  EXPECT_TRUE(base::Is(err, ErrAuthenticationFailed));

  FakeSession single;
  single.allowed = {"publickey"};
  err = run(wrong, hostWith({dir / "enc"}), single);
  EXPECT_EQ(single.attempts, (std::vector<std::string>{"none"}));
  EXPECT_TRUE(err.Message().starts_with("decrypt key " + (dir / "enc") + ": ")) << err.Message();
  EXPECT_FALSE(base::Is(err, ErrAuthenticationFailed));

  // No passphrase anywhere: the resolution's error, an authentication failure.
  AuthOptions none;
  FakeSession no_prompt;
  no_prompt.allowed = {"publickey"};
  err = run(none, hostWith({dir / "enc"}), no_prompt);
  EXPECT_EQ(err.Message(), "remote: key passphrase required but no prompt available");
  EXPECT_TRUE(base::Is(err, ErrAuthenticationFailed));
}

TEST_F(Auth, KeyboardInteractiveAnswersOneHiddenQuestionOnly) {
  AuthOptions o;
  o.Password = []() -> base::Result<std::string> { return std::string("pw"); };
  ResolvedHost host = hostWith({});
  host.IdentityFileNone = true;
  using Q = KeyboardChallenge::Question;
  struct Case {
    std::string name;
    std::vector<Q> questions;
    bool ok;
    std::vector<std::vector<Q>> later = {};
  };
  std::vector<Case> cases = {
      {"one hidden", {{"Password: ", false}}, true},
      {"none", {}, false},
      {"echoed", {{"User: ", true}}, false},
      {"two", {{"Password: ", false}, {"Code: ", false}}, false},
      // A round without questions after the password (a server's closing round) is answered
      // with nothing; a question after it is still refused.
      {"then an empty round", {{"Password: ", false}}, true, {{}}},
      {"then an echoed one", {{"Password: ", false}}, false, {{{"User: ", true}}}},
  };
  for (const Case& c : cases) {
    FakeSession session;
    session.allowed = {"keyboard-interactive"};
    session.challenge.Questions = c.questions;
    for (const auto& q : c.later) session.more.push_back(KeyboardChallenge{"", "", q});
    session.accept = "kbd:pw";
    base::Error err = run(o, host, session);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(),
                "remote: unsupported keyboard-interactive challenge from me@box.example:2222")
          << c.name;
    }
  }
}

TEST_F(Auth, BuildFailsOnlyForASingleBadFile) {
  WriteFile(dir / "junk", "not a key\n");
  auto f1 = MakeEd25519("f1");
  WriteFile(dir / "f1.pub", f1.PubLine);
  AuthOptions o;
  auto single = buildAuthMethods(base::Background(), o, hostWith({dir / "junk"}));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().Message(), "parse key " + (dir / "junk") + ": ssh: no key found");
  EXPECT_TRUE(o.cache);

  auto folder = buildAuthMethods(base::Background(), o, hostWith({dir.path()}));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + dir.path() + ": not a regular file");

  EXPECT_TRUE(buildAuthMethods(base::Background(), o, hostWith({dir / "junk", dir / "f1"})));
  EXPECT_TRUE(buildAuthMethods(base::Background(), o, hostWith({dir / "missing"})));
  EXPECT_TRUE(buildAuthMethods(base::Background(), o, hostWith({dir / "f1.pub"})));
  // The missing defaults are skipped.
  ResolvedHost defaults = hostWith({});
  EXPECT_TRUE(buildAuthMethods(base::Background(), o, defaults));
}

// Against real servers on 127.0.0.1: OpenSSH for keys and the agent, the libssh test server for
// passwords and keyboard-interactive.
class AuthLive : public ::testing::Test {
 protected:
  testsupport::TempDir home{"kestovan-auth-home-"};
  base::env::ScopedOverride env{{{"HOME", home.path()}, {"USER", "me"}}};

  static fileutil::Fd dialLoopback(int port) {
    fileutil::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  static ResolvedHost loopbackHost(const std::string& user, int port) {
    ResolvedHost h;
    h.Name = "test";
    h.HostName = "127.0.0.1";
    h.Port = port;
    h.User = user;
    h.IdentityFileNone = true;
    return h;
  }

  // One handshake and authentication; on success a command proves the login.
  base::Error login(AuthOptions& options, const ResolvedHost& host) {
    auto loop = SSHLoop::Start();
    if (!loop) return loop.error();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    auto session = (*loop)->NewSession(dialLoopback(host.Port),
                                       SessionOptions{host.User, host.HostName, host.Port, {}});
    if (!session) return session.error();
    if (auto key = (*session)->Handshake(ctx); !key) return key.error();
    auto methods = buildAuthMethods(ctx, options, host);
    if (!methods) return methods.error();
    base::Error err = authenticate(ctx, **session, **methods);
    methods->reset();
    if (!err) {
      auto out = (*session)->Exec(ctx, "echo logged-in");
      if (!out) return out.error();
      EXPECT_NE(out->Stdout.find("logged-in"), std::string::npos);
    }
    (*session)->Close();
    (*loop)->Stop();
    return err;
  }
};

TEST_F(AuthLive, AgentKeyIdentityFileAndIdentitiesOnly) {
  testsupport::Sshd sshd;
  testsupport::SshAgent agent;
  std::string other = sshd.Dir() / "other";
  testsupport::MakeKey(other);
  agent.Add(other);
  agent.Add(sshd.ClientKeyPath());
  base::env::ScopedOverride with_agent(
      {{"HOME", home.path()}, {"USER", "me"}, {"SSH_AUTH_SOCK", agent.SocketPath()}});

  AuthOptions o;
  ResolvedHost host = loopbackHost(sshd.User(), sshd.Port());
  EXPECT_FALSE(login(o, host)) << sshd.Output();

  // IdentitiesOnly with the authorised key's .pub: only that agent key is offered.
  host.IdentitiesOnly = true;
  host.IdentityFiles = {sshd.ClientKeyPath() + ".pub"};
  EXPECT_FALSE(login(o, host)) << sshd.Output();
  // With only the other key's file the authorised agent key is filtered out.
  host.IdentityFiles = {other + ".pub"};
  base::Error err = login(o, host);
  EXPECT_TRUE(base::Is(err, ErrAuthenticationFailed)) << err.Message();
  EXPECT_NE(err.Message().find("unable to authenticate"), std::string::npos) << err.Message();

  // An identity file, no agent.
  AuthOptions no_agent;
  no_agent.DisableAgent = true;
  ResolvedHost file_host = loopbackHost(sshd.User(), sshd.Port());
  file_host.IdentityFiles = {sshd.ClientKeyPath()};
  EXPECT_FALSE(login(no_agent, file_host)) << sshd.Output();
}

TEST_F(AuthLive, EncryptedKeyWithPassphraseFunction) {
  testsupport::Sshd sshd;
  std::string enc = sshd.Dir() / "enc";
  auto text = fileutil::ReadFile(sshd.ClientKeyPath());
  ASSERT_TRUE(text);
  WriteFile(enc, *text);
  ASSERT_EQ(::chmod(enc.c_str(), 0600), 0);
  auto changed = testsupport::RunCommand(
      {"/usr/bin/ssh-keygen", "-p", "-q", "-P", "", "-N", "open sesame", "-f", enc});
  ASSERT_EQ(changed.Status, 0) << changed.Output;

  int asked = 0;
  AuthOptions o;
  o.DisableAgent = true;
  o.Passphrase = [&]() -> base::Result<std::string> {
    ++asked;
    return std::string("open sesame");
  };
  ResolvedHost host = loopbackHost(sshd.User(), sshd.Port());
  host.IdentityFiles = {enc};
  EXPECT_FALSE(login(o, host)) << sshd.Output();
  EXPECT_FALSE(login(o, host)) << sshd.Output();
  EXPECT_EQ(asked, 1);
}

TEST_F(AuthLive, PasswordKeyboardInteractiveAndWrongPassword) {
  {
    testsupport::SshTestServer server;
    AuthOptions o;
    o.Password = []() -> base::Result<std::string> { return std::string("secret"); };
    EXPECT_FALSE(login(o, loopbackHost("tester", server.Port()))) << server.Output();
    EXPECT_EQ(server.Received(), (std::vector<std::string>{"password:secret"}));
  }
  {
    testsupport::TestServerOptions opts;
    opts.OfferPassword = false;
    opts.Questions = {{"Password: ", false}};
    testsupport::SshTestServer server(opts);
    AuthOptions o;
    o.Prompt = [port = server.Port()](const base::Context&, SecretKind kind,
                                      const std::string& host,
                                      const std::string&) -> base::Result<std::string> {
      EXPECT_EQ(kind, SecretKind::kPassword);
      EXPECT_EQ(host, "tester@127.0.0.1:" + std::to_string(port));
      return std::string("secret");
    };
    EXPECT_FALSE(login(o, loopbackHost("tester", server.Port()))) << server.Output();
    EXPECT_EQ(server.Received(), (std::vector<std::string>{"answer:secret"}));
  }
  {
    testsupport::SshTestServer server;
    int prompts = 0;
    AuthOptions o;
    o.Prompt = [&](const base::Context&, SecretKind, const std::string&,
                   const std::string&) -> base::Result<std::string> {
      ++prompts;
      return std::string("wrong");
    };
    base::Error err = login(o, loopbackHost("tester", server.Port()));
    EXPECT_TRUE(base::Is(err, ErrAuthenticationFailed)) << err.Message();
    EXPECT_NE(err.Message().find("unable to authenticate"), std::string::npos) << err.Message();
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(server.Received(),
              (std::vector<std::string>{"password:wrong", "password:wrong", "password:wrong"}));
  }
}

}  // namespace auth_test
}  // namespace kestovan::remote
