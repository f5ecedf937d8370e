// The workbench's SSH stream factory with the real system ssh client: against an OpenSSH server
// the test starts (keys, passphrases, host keys) and against the libssh test server (password and
// keyboard-interactive). Every question ssh asks goes through the built kestovan-desktop as its
// ask-pass program to the broker and the test's handler. The remote program is a small script,
// since the stream is plain bytes.
// The ssh client runs through the wrapper of openssh_testing.h; every host entry names an
// identity file of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/env.h"
#include "config/config.h"
#include "desktop/remote_askpass.h"
#include "desktop/remote_ssh_transport.h"
#include "desktop/workbench_ssh.h"
#include "openssh_testing.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "SHA256:<unpadded base64>" of a public key blob, as ssh prints it.
std::string fingerprint(const std::string& base64Blob) {
  auto blob = base::Base64Decode(base64Blob);
  EXPECT_TRUE(blob);
  std::string text = base::Base64Encode(base::Sha256(blob ? *blob : ""));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

// The handler: answers by prompt kind from a table and records every prompt it saw.
struct Answers {
  std::map<std::string, std::vector<std::string>> byKind;  // consumed in order; the last repeats
  std::mutex mu;
  std::vector<RemoteAskPassPrompt> seen;

  RemoteAskPassHandler handler() {
    return [this](const base::Context&,
                  const RemoteAskPassPrompt& p) -> base::Result<RemoteAskPassAnswer> {
      std::lock_guard lock(mu);
      seen.push_back(p);
      auto it = byKind.find(p.Kind);
      if (it == byKind.end() || it->second.empty()) return RemoteAskPassAnswer{false, ""};
      std::string value = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return RemoteAskPassAnswer{true, value};
    };
  }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& p : seen) out.push_back(p.Kind);
    return out;
  }
};

class SystemSSH : public ::testing::Test {
 protected:
  SystemSSH() {
    // The remote program: says it is ready, then echoes every line.
    std::ofstream(dir_ / "remote.sh")
        << "#!/bin/sh\necho \"ready $*\"\nwhile read l; do echo \"got:$l\"; done\n";
    fs::permissions(dir_ / "remote.sh", fs::perms::owner_all);
    setAskPassHelperPathLookup([] { return base::Result<std::string>(KESTOVAN_DESKTOP_PATH); });
  }
  ~SystemSSH() override { setAskPassHelperPathLookup(nullptr); }

  std::string knownHosts() const { return ssh_.KnownHostsPath(); }
  void trust(const std::string& name, const std::string& keyLine) { ssh_.Trust(name, keyLine); }
  // A throw-away key of the test, with a passphrase when given.
  std::string key(const std::string& name, const std::string& passphrase = "") {
    const std::string path = dir_ / name;
    testsupport::MakeKey(path, "ed25519", passphrase);
    return path;
  }

  // Opens the factory's stream with ssh against 127.0.0.1:port; the error when it fails.
  base::Result<std::unique_ptr<remote::workbench::transport::Stream>> open(
      workbenchSSHFactory** factory, Answers& answers, int port, const std::string& user,
      const std::string& identityFile, const std::string& binary) {
    config::RemoteHostEntry host{.name = "box",
                                 .host = "127.0.0.1",
                                 .port = port,
                                 .user = user,
                                 .identity_file = identityFile};
    auto made = newWorkbenchSSHFactoryForBinary(binary, answers.handler(), host);
    if (!made) return base::Fail(made.error());
    factory_ = *made;
    *factory = dynamic_cast<workbenchSSHFactory*>(made->get());
    return factory_->Open(ctx_);
  }

  // One line of the stream, or the stream's error text.
  static std::string readLine(remote::workbench::transport::Stream& s) {
    std::string out;
    char c;
    while (out.empty() || out.back() != '\n') {
      auto n = s.Read(std::span<char>(&c, 1));
      if (!n) return "error: " + n.error().Message();
      if (*n == 0) return out + "<eof>";
      out += c;
    }
    return out;
  }

  testing::OpenSSHClientFiles ssh_;
  const testsupport::TempDir& dir_ = ssh_.Dir();
  // A bound on every run: a hang ends the client (and the test fails instead of stalling).
  std::pair<base::Context, base::CancelFunc> timeout_ = base::WithTimeout(base::Background(), 90s);
  base::Context ctx_ = timeout_.first;
  std::shared_ptr<remote::workbench::transport::Factory> factory_;
};

TEST_F(SystemSSH, UnknownHostKeyAndKeyPassphraseGoThroughTheHandler) {
  testsupport::Sshd sshd(testsupport::SshdOptions{.ForceHome = dir_.path()});
  const std::string id = key("id_pass", "correct horse");
  std::ofstream(sshd.Dir() / "authorized_keys", std::ios::app) << readFile(id + ".pub");

  Answers answers;
  answers.byKind = {{kAskPassHostKeyConfirm, {"no, but forced to yes"}},
                    {kAskPassKeyPassphrase, {"correct horse"}}};
  workbenchSSHFactory* factory = nullptr;
  auto stream = open(&factory, answers, sshd.Port(), sshd.User(), id, dir_ / "remote.sh");
  ASSERT_TRUE(stream) << stream.error().Message();
  ASSERT_NE(factory, nullptr);

  EXPECT_EQ(readLine(**stream), "ready remote attach-workspace --stdio\n") << sshd.Output();
  ASSERT_FALSE((*stream)->Write("hello\n"));
  EXPECT_EQ(readLine(**stream), "got:hello\n");
  EXPECT_THAT(answers.kinds(), ElementsAre(kAskPassHostKeyConfirm, kAskPassKeyPassphrase));
  // The accepted key is now known, and is the one the server holds.
  EXPECT_THAT(readFile(knownHosts()), HasSubstr(sshd.HostKeyBase64()));
  auto peer = factory->PeerIdentity();
  EXPECT_TRUE(peer.Known);
  EXPECT_EQ(peer.Algorithm, sshd.HostKeyType());
  EXPECT_EQ(peer.Fingerprint, fingerprint(sshd.HostKeyBase64()));

  EXPECT_FALSE((*stream)->Close());
  EXPECT_FALSE((*stream)->Close());
  EXPECT_THAT(readLine(**stream), HasSubstr("error: "));
}

TEST_F(SystemSSH, RefusedHostKeyIsNotLearnt) {
  testsupport::Sshd sshd(testsupport::SshdOptions{.ForceHome = dir_.path()});
  Answers answers;  // refuses everything
  workbenchSSHFactory* factory = nullptr;
  auto stream =
      open(&factory, answers, sshd.Port(), sshd.User(), sshd.ClientKeyPath(), dir_ / "remote.sh");
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ(readLine(**stream),
            "error: The SSH Host key changed. Verify and repair known_hosts before reconnecting.");
  EXPECT_THAT(answers.kinds(), ElementsAre(kAskPassHostKeyConfirm));
  EXPECT_THAT(readFile(knownHosts()), ::testing::Not(HasSubstr(sshd.HostKeyBase64())));
  EXPECT_FALSE(factory->PeerIdentity().Known);
}

TEST_F(SystemSSH, ChangedHostKeyAndMissingRemoteProgram) {
  testsupport::Sshd sshd(testsupport::SshdOptions{.ForceHome = dir_.path()});
  Answers answers;
  workbenchSSHFactory* factory = nullptr;
  {
    // A known_hosts line with another key for the server's name.
    std::string other = readFile(key("other_host") + ".pub");
    while (!other.empty() && other.back() == '\n') other.pop_back();
    trust(sshd.KnownHostsName(), other);
    auto stream =
        open(&factory, answers, sshd.Port(), sshd.User(), sshd.ClientKeyPath(), dir_ / "remote.sh");
    ASSERT_TRUE(stream) << stream.error().Message();
    EXPECT_EQ(readLine(**stream),
              "error: The SSH Host key changed. Verify and repair known_hosts before "
              "reconnecting.");
  }
  fs::remove(knownHosts());
  trust(sshd.KnownHostsName(), sshd.HostKeyLine());
  auto stream = open(&factory, answers, sshd.Port(), sshd.User(), sshd.ClientKeyPath(),
                     dir_ / "missing/kestovan");
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ(readLine(**stream), "error: The Kestovan CLI was not found on the remote Host.");
  EXPECT_TRUE(answers.kinds().empty());
}

TEST_F(SystemSSH, PasswordAndKeyboardInteractiveThroughTheHandler) {
  const std::string id = key("id_unused");
  {
    testsupport::SshTestServer server;
    trust("[127.0.0.1]:" + std::to_string(server.Port()), server.HostKeyLine());
    Answers answers;
    answers.byKind = {{kAskPassPassword, {"secret"}}};
    workbenchSSHFactory* factory = nullptr;
    auto stream = open(&factory, answers, server.Port(), "tester", id, "");
    ASSERT_TRUE(stream) << stream.error().Message();
    // The test server writes the command line it was asked to run, then exits.
    EXPECT_EQ(readLine(**stream), "kestovan remote attach-workspace --stdio\n");
    EXPECT_EQ(readLine(**stream), "<eof>");
    EXPECT_THAT(server.Received(), ElementsAre("password:secret"));
  }
  {
    testsupport::SshTestServer server(testsupport::TestServerOptions{
        .Questions = {{"One-time code: ", false}}, .Answers = {"424242"}, .OfferPassword = false});
    trust("[127.0.0.1]:" + std::to_string(server.Port()), server.HostKeyLine());
    Answers answers;
    answers.byKind = {{kAskPassVerificationCode, {"424242"}}, {kAskPassAuthentication, {"424242"}}};
    workbenchSSHFactory* factory = nullptr;
    auto stream = open(&factory, answers, server.Port(), "tester", id, "/opt/kestovan");
    ASSERT_TRUE(stream) << stream.error().Message();
    EXPECT_EQ(readLine(**stream), "'/opt/kestovan' remote attach-workspace --stdio\n");
    EXPECT_THAT(server.Received(), ElementsAre("answer:424242"));
  }
}

TEST_F(SystemSSH, WrongPasswordIsAnAuthenticationFailure) {
  testsupport::SshTestServer server;
  trust("[127.0.0.1]:" + std::to_string(server.Port()), server.HostKeyLine());
  Answers answers;
  answers.byKind = {{kAskPassPassword, {"wrong"}}};
  workbenchSSHFactory* factory = nullptr;
  auto stream = open(&factory, answers, server.Port(), "tester", key("id_unused"), "");
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ(readLine(**stream), "error: SSH authentication failed.");
  EXPECT_FALSE(answers.kinds().empty());
  for (const std::string& kind : answers.kinds()) EXPECT_EQ(kind, kAskPassPassword);
}

}  // namespace
}  // namespace kestovan::desktop
