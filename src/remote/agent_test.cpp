#include "remote/agent.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"
#include "remote/keyfile.h"
#include "remote/keyfile_testutil.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote {
namespace agent_test {

// An upstream agent in the test: lists its identities and signs anything with "sig:" + data,
// recording every request type it saw.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::vector<AgentIdentity> ids) : ids_(std::move(ids)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    own_.Reset(fds[0]);
    client_end_.Reset(fds[1]);
    thread_ = std::jthread([this] {
      for (;;) {
        auto msg = readAgentMessage(own_.get(), -1);
        if (!msg) return;
        uint8_t type = static_cast<uint8_t>((*msg)[0]);
        {
          std::lock_guard lock(mu_);
          seen_.push_back(type);
        }
        std::string reply;
        if (type == kAgentRequestIdentities) {
          reply = encodeIdentitiesAnswer(ids_);
        } else if (type == kAgentSignRequest) {
          WireReader r(std::string_view(*msg).substr(1));
          std::string_view blob, data;
          r.ReadString(blob);
          r.ReadString(data);
          reply = std::string(1, static_cast<char>(kAgentSignResponse));
          AppendString(reply, "sig:" + std::string(data));
        } else {
          reply = std::string(1, static_cast<char>(kAgentFailure));
        }
        if (writeAgentMessage(own_.get(), reply, -1)) return;
      }
    });
  }
  ~ScriptedAgent() {
    ::shutdown(own_.get(), SHUT_RDWR);
    thread_.join();
  }
  fileutil::Fd TakeClientEnd() { return std::move(client_end_); }
  std::vector<uint8_t> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::vector<AgentIdentity> ids_;
  fileutil::Fd own_, client_end_;
  std::mutex mu_;
  std::vector<uint8_t> seen_;
  std::jthread thread_;
};

std::string signRequest(const PublicKey& key, std::string_view data) {
  std::string req(1, static_cast<char>(kAgentSignRequest));
  AppendString(req, key.Blob);
  AppendString(req, data);
  AppendU32(req, 0);
  return req;
}

TEST(Agent, WindowsTextAndDialErrors) {
  EXPECT_EQ(windowsAgentError("\\\\.\\pipe\\openssh-ssh-agent").Message(),
            "remote: ssh-agent support on Windows is not yet implemented "
            "(SSH_AUTH_SOCK=\\\\.\\pipe\\openssh-ssh-agent)");
  testsupport::TempDir dir;
  auto r = dialAgent(dir / "nothing.sock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "remote: dial ssh-agent " + (dir / "nothing.sock") + ": no such file or directory");
  EXPECT_FALSE(dialAgent(std::string(200, 'x')));
}

TEST(Agent, FilteringAgentListsOnlyItsKeysAndSignsOnlyThose) {
  auto a = testkeys::MakeEd25519("a");
  auto b = testkeys::MakeEd25519("b");
  ScriptedAgent upstream({{a.Public, "a"}, {b.Public, "b"}});
  auto client = std::make_shared<AgentClient>(upstream.TakeClientEnd());

  auto all = client->List(base::Background());
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);

  fileutil::Fd session_end;
  auto filter = FilteringAgent::Start(client, {(*all)[1]}, session_end);
  ASSERT_TRUE(filter);
  AgentClient session(std::move(session_end));
  auto listed = session.List(base::Background());
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Key.Blob, b.Public.Blob);
  EXPECT_EQ((*listed)[0].Comment, "b");

  auto signed_b = session.Call(base::Background(), signRequest(b.Public, "data"));
  ASSERT_TRUE(signed_b);
  std::string want(1, static_cast<char>(kAgentSignResponse));
  AppendString(want, "sig:data");
  EXPECT_EQ(*signed_b, want);

  // A key it was not given, a broken request and an unknown one: FAILURE, never forwarded.
  std::string failure(1, static_cast<char>(kAgentFailure));
  for (const std::string& req :
       {signRequest(a.Public, "data"), std::string("\x0d\x00", 2), std::string(1, '\x11')}) {
    auto r = session.Call(base::Background(), req);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, failure);
  }
  std::vector<uint8_t> seen = upstream.Seen();
  EXPECT_EQ(seen, (std::vector<uint8_t>{kAgentRequestIdentities, kAgentSignRequest}));

  (*filter)->Stop();
  EXPECT_FALSE(session.List(base::Background()));
}

TEST(Agent, StopJoinsWhileTheSessionEndStaysOpen) {
  ScriptedAgent upstream({});
  auto client = std::make_shared<AgentClient>(upstream.TakeClientEnd());
  fileutil::Fd session_end;
  auto filter = FilteringAgent::Start(client, {}, session_end);
  ASSERT_TRUE(filter);
  (*filter)->Stop();
  (*filter)->Stop();
  filter->reset();
}

TEST(Agent, MessagesOverTheCapAndBrokenAnswersFail) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fileutil::Fd x(fds[0]), y(fds[1]);
  std::string frame;
  AppendU32(frame, kAgentMaxMessage + 1);
  ASSERT_EQ(fileutil::WriteAll(x.get(), frame), 0);
  auto r = readAgentMessage(y.get(), -1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "remote: ssh-agent: message of 262145 bytes is too long");
  EXPECT_TRUE(writeAgentMessage(x.get(), std::string(kAgentMaxMessage + 1, 'x'), -1));

  auto a = testkeys::MakeEd25519("a");
  std::string good = encodeIdentitiesAnswer({{a.Public, "a"}});
  ASSERT_TRUE(parseIdentitiesAnswer(good));
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(parseIdentitiesAnswer(good.substr(0, n))) << n;
  }
  EXPECT_FALSE(parseIdentitiesAnswer(good + "x"));
  EXPECT_FALSE(parseIdentitiesAnswer(std::string(1, static_cast<char>(kAgentFailure))));
}

TEST(Agent, CallEndsWhenTheContextIsCancelled) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fileutil::Fd silent(fds[0]);  // never answers
  AgentClient client{fileutil::Fd(fds[1])};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([&cancel] { cancel(); });
  auto r = client.List(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
}

TEST(Agent, RealAgentListsAndSigns) {
  testsupport::SshAgent agent;
  testsupport::TempDir dir;
  testsupport::MakeKey(dir / "k");
  agent.Add(dir / "k");
  auto stream = dialAgent(agent.SocketPath());
  ASSERT_TRUE(stream) << stream.error().Message();
  auto client = std::make_shared<AgentClient>(std::move(*stream));
  auto ids = client->List(base::Background());
  ASSERT_TRUE(ids) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0].Key.Type, "ssh-ed25519");
  EXPECT_EQ(identityPublicKeys({dir / "k"}).at(0).Blob, (*ids)[0].Key.Blob);

  fileutil::Fd session_end;
  auto filter = FilteringAgent::Start(client, *ids, session_end);
  ASSERT_TRUE(filter);
  AgentClient session(std::move(session_end));
  auto sig = session.Call(base::Background(), signRequest((*ids)[0].Key, "hello"));
  ASSERT_TRUE(sig) << sig.error().Message();
  ASSERT_FALSE(sig->empty());
  EXPECT_EQ(static_cast<uint8_t>((*sig)[0]), kAgentSignResponse);
}

}  // namespace agent_test
}  // namespace kestovan::remote
