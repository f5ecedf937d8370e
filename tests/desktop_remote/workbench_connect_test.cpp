// The road a desktop tab takes to a remote workbench, all real: client::Connect over the
// workbench's OpenSSH stream factory, the system ssh client (through the test's wrapper) against
// an OpenSSH server of the test's own on 127.0.0.1, a client key with a passphrase answered
// through the ask-pass broker by the built kestovan-desktop in its helper mode, the built
// kestovan-cli as the remote program in a home of the test's own, and the scripted vendor's
// model lent to the remote runtime through the desktop's provider broker. Then the failures the
// same factory reports: a wrong passphrase, a remote program that is not there, a changed host
// key.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/remote_askpass.h"
#include "desktop/remote_ssh_transport.h"
#include "desktop/workbench_ssh.h"
#include "proc/process.h"
#include "remote/broker/desktop.h"
#include "remote/broker/lending_testing.h"
#include "remote/protocol/records_events.h"
#include "remote/workbench/client/client.h"
#include "remote/workbench/transport/transport.h"
#include "openssh_testing.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

namespace client = remote::workbench::client;
namespace transport = remote::workbench::transport;
namespace protocol = remote::protocol;
using base::Json;
using namespace std::chrono_literals;

constexpr std::string_view kPassphrase = "correct horse battery staple";

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether process pid has ended (gone, or a zombie nobody reaped yet).
bool processGone(int pid) {
  if (pid <= 0) return true;
  auto rec = proc::ReadProcess(pid);
  return !rec || rec->Ended();
}

// The Remote V1 lines the client wrote and read, as the test saw them pass.
class Wire {
 public:
  void Sent(std::string_view data) {
    std::lock_guard l(mu_);
    out_.append(data);
  }
  void Received(std::string_view data) {
    std::lock_guard l(mu_);
    in_.append(data);
  }
  // The requests of method sent (or received) so far.
  std::vector<Json> Requests(std::string_view method, bool sent = true) const {
    std::vector<Json> out;
    for (const Json& m : lines(sent)) {
      if (m.is_object() && m.value("method", "") == method && m.contains("id")) out.push_back(m);
    }
    return out;
  }
  // The notifications of method sent so far.
  std::vector<Json> Notifications(std::string_view method) const {
    std::vector<Json> out;
    for (const Json& m : lines(true)) {
      if (m.is_object() && m.value("method", "") == method && !m.contains("id")) out.push_back(m);
    }
    return out;
  }
  // The result of the first answered request of method.
  std::optional<Json> Answer(std::string_view method) const {
    const std::vector<Json> received = lines(false);
    for (const Json& req : Requests(method)) {
      for (const Json& m : received) {
        if (m.is_object() && !m.contains("method") && m.value("id", Json()) == req["id"] &&
            m.contains("result")) {
          return m["result"];
        }
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<Json> lines(bool sent) const {
    std::lock_guard l(mu_);
    std::vector<Json> out;
    std::string_view rest = sent ? out_ : in_;
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      Json j = Json::parse(rest.substr(0, nl), nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  mutable std::mutex mu_;
  std::string out_, in_;
};

class TapStream final : public transport::Stream {
 public:
  TapStream(std::unique_ptr<transport::Stream> inner, std::shared_ptr<Wire> wire)
      : inner_(std::move(inner)), wire_(std::move(wire)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    base::Result<size_t> n = inner_->Read(buf);
    if (n) wire_->Received(std::string_view(buf.data(), *n));
    return n;
  }
  base::Error Write(std::string_view data) override {
    wire_->Sent(data);
    return inner_->Write(data);
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<transport::Stream> inner_;
  std::shared_ptr<Wire> wire_;
};

// The workbench's factory, its streams tapped; keeps the pid of every ssh client it started.
class TapFactory final : public transport::Factory {
 public:
  explicit TapFactory(std::shared_ptr<transport::Factory> inner) : inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<transport::Stream>> Open(const base::Context& ctx) override {
    base::Result<std::unique_ptr<transport::Stream>> s = inner_->Open(ctx);
    if (!s) return s;
    if (auto* owned = dynamic_cast<askPassOwnedStream*>(s->get())) {
      std::lock_guard l(mu_);
      pids_.push_back(owned->Transport()->Pid());
    }
    return std::unique_ptr<transport::Stream>(std::make_unique<TapStream>(std::move(*s), wire));
  }
  std::vector<int> Pids() const {
    std::lock_guard l(mu_);
    return pids_;
  }
  const std::shared_ptr<Wire> wire = std::make_shared<Wire>();

 private:
  std::shared_ptr<transport::Factory> inner_;
  mutable std::mutex mu_;
  std::vector<int> pids_;
};

// One delivered session event.
struct Delivered {
  uint64_t seq = 0;
  std::string turn, kind;
  Json event;
};

class WorkbenchConnect : public ::testing::Test {
 protected:
  WorkbenchConnect() {
    setAskPassHelperPathLookup([] { return base::Result<std::string>(KESTOVAN_DESKTOP_PATH); });
    auto p = remote::broker::testing::VendorProvider(vendor_.URL());
    EXPECT_TRUE(p) << p.error().Message();
    models_ = p ? *p : nullptr;
  }
  ~WorkbenchConnect() override { setAskPassHelperPathLookup({}); }

  // The test's ask-pass handler: records each prompt; answers the passphrase with passphrase_,
  // confirms an unknown host key, refuses anything else.
  RemoteAskPassHandler handler() {
    return [this](const base::Context&,
                  const RemoteAskPassPrompt& p) -> base::Result<RemoteAskPassAnswer> {
      std::lock_guard l(mu_);
      prompts_.push_back(p);
      if (p.Kind == kAskPassKeyPassphrase) return RemoteAskPassAnswer{true, passphrase_};
      if (p.Kind == kAskPassHostKeyConfirm) return RemoteAskPassAnswer{true, "yes"};
      return RemoteAskPassAnswer{false, ""};
    };
  }
  std::vector<std::string> promptKinds() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& p : prompts_) out.push_back(p.Kind);
    return out;
  }

  // The test's server as a configured host, direct mode: user@127.0.0.1 and its port.
  std::unique_ptr<TapFactory> factory(std::string_view binary) {
    config::RemoteHostEntry host;
    host.name = "test";
    host.host = "127.0.0.1";
    host.port = sshd_.Port();
    host.user = sshd_.User();
    host.identity_file = keyPath_;
    auto f = newWorkbenchSSHFactoryForBinary(binary, handler(), host);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? std::make_unique<TapFactory>(*f) : nullptr;
  }

  base::Result<std::shared_ptr<client::Client>> connect(TapFactory& f) {
    remote::broker::CatalogSource catalog =
        [](const base::Context&, const std::set<std::string>&)
        -> base::Result<std::vector<protocol::BrokerProviderDescriptor>> {
      return std::vector{remote::broker::testing::LentModel()};
    };
    remote::broker::StreamOpener open = [models = models_](const base::Context& ctx,
                                                           const std::string&, const std::string&,
                                                           const provider::Request& req) {
      return models->Stream(ctx, req);
    };
    client::Callbacks cb;
    cb.OnSessionEvent = [this](const protocol::SessionEvent& ev) {
      Json e = Json::parse(ev.Event.text, nullptr, false);
      std::lock_guard l(mu_);
      events_.push_back(
          {ev.Seq, ev.TurnID, e.is_object() ? e.value("kind", "") : std::string(), e});
    };
    cb.OnDisconnected = [this] {
      std::lock_guard l(mu_);
      ++disconnects_;
    };
    return client::Connect(base::Background(), &f, 1, std::move(catalog), std::move(open), {}, 0,
                           buildIdentity(), home_, std::move(cb));
  }

  // The built program's identity, as "remote workbench-build-id" prints it.
  static std::map<std::string, std::string> buildIdentity() {
    const auto r = testsupport::RunCommand({KESTOVAN_CLI_PATH, "remote", "workbench-build-id"});
    EXPECT_EQ(r.Status, 0) << r.Output;
    std::map<std::string, std::string> out;
    Json j = Json::parse(r.Output, nullptr, false);
    if (!j.is_object()) return out;
    for (const auto& [k, v] : j.items()) {
      if (v.is_string()) out[k] = v.get<std::string>();
    }
    return out;
  }

  // A connect through f that must fail: its error text. No ssh client is left afterwards.
  std::string connectFailure(TapFactory& f) {
    auto c = connect(f);
    EXPECT_FALSE(c) << "connected";
    for (int pid : f.Pids()) EXPECT_TRUE(eventually([&] { return processGone(pid); })) << pid;
    if (c) (*c)->Close();
    return c ? std::string() : c.error().Message();
  }

  std::vector<Delivered> events() {
    std::lock_guard l(mu_);
    return events_;
  }

  static testsupport::SshdOptions sshdOptions(const std::string& home) {
    std::filesystem::create_directories(home);
    testsupport::SshdOptions o;
    o.ForceHome = home;
    o.ForceEnv = {"KESTOVAN_HOME=" + home + "/.kestovan", "KESTOVAN_STATE_HOME=" + home + "/state"};
    return o;
  }
  // A client key with a passphrase, authorised for the server.
  std::string passphraseKey() {
    const std::string path = ssh_.Dir() / "id_pass";
    testsupport::MakeKey(path, "ed25519", std::string(kPassphrase));
    std::ofstream(sshd_.Dir() / "authorized_keys", std::ios::app) << readFile(path + ".pub");
    return path;
  }

  testing::OpenSSHClientFiles ssh_;
  testsupport::TempDir remote_{"kestovan-wbhome-"};
  const std::string home_ = remote_ / "home";
  testsupport::Sshd sshd_{sshdOptions(home_)};
  const std::string keyPath_ = passphraseKey();
  testvendor::Vendor vendor_;
  std::shared_ptr<provider::Provider> models_;

  std::mutex mu_;
  std::string passphrase_{kPassphrase};
  std::vector<RemoteAskPassPrompt> prompts_;
  std::vector<Delivered> events_;
  int disconnects_ = 0;
};

TEST_F(WorkbenchConnect, PassphraseThenATurnThroughTheBrokerThenDetach) {
  ssh_.Trust(sshd_.KnownHostsName(), sshd_.HostKeyLine());
  vendor_.Enqueue(testvendor::kChatPath,
                  testvendor::ChatStream().Text("Hello from the vendor.").Finish("stop").Done());
  auto f = factory(KESTOVAN_CLI_PATH);
  ASSERT_TRUE(f);
  auto c = connect(*f);
  ASSERT_TRUE(c) << c.error().Message() << "\n" << sshd_.Output();
  const base::Context ctx = base::Background();

  // ssh asked for the passphrase once: ssh -> kestovan-desktop as ask-pass helper -> broker ->
  // handler, and the sealed answer back.
  EXPECT_EQ(promptKinds(), std::vector<std::string>{kAskPassKeyPassphrase});
  EXPECT_EQ(ssh_.KnownHosts(), sshd_.KnownHostsName() + " " + sshd_.HostKeyLine() + "\n");

  // Initialised on the workspace the host lists for the remote home.
  const client::State st = (*c)->State();
  EXPECT_TRUE(st.Initialized);
  EXPECT_FALSE(st.HostEpoch.empty());
  EXPECT_FALSE(st.LeaseID.empty());
  auto listed = (*c)->Request(ctx, "workspace/list", Json::object());
  ASSERT_TRUE(listed) << listed.error().Message();
  const Json items = Json::parse(*listed)["items"];
  ASSERT_EQ(items.size(), 1u) << *listed;
  EXPECT_EQ(items[0]["workspaceId"], std::string(st.WorkspaceID));
  EXPECT_TRUE(client::FilepathEquivalent(items[0].value("displayPath", ""), home_)) << *listed;
  const std::optional<Json> init = f->wire->Answer("remote/initialize");
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["lease"]["pingIntervalMs"], 10000) << init->dump();

  // A session on the lent model; its turn's reply streams from the vendor through the broker.
  auto created = (*c)->CreateSession(ctx, "acme/m1", "");
  ASSERT_TRUE(created) << created.error().Message();
  auto sub = (*c)->Subscribe(ctx, 50);
  ASSERT_TRUE(sub) << sub.error().Message();
  auto submitted = (*c)->Submit(ctx, "say hello");
  ASSERT_TRUE(submitted) << submitted.error().Message();
  const std::string turn = submitted->TurnID;
  ASSERT_FALSE(turn.empty());
  const auto turnDone = [&] {
    for (const Delivered& d : events()) {
      if (d.kind == "turn_done" && d.turn == turn) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(turnDone)) << events().size() << " events";
  const std::vector<Delivered> seen = events();
  std::string all;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(seen[i].seq, seen[i - 1].seq + 1) << "delivered out of order";
    }
    all += seen[i].event.dump();
  }
  // Nothing of the turn after its turn_done.
  std::string lastOfTurn;
  for (const Delivered& d : seen) {
    if (d.turn == turn) lastOfTurn = d.kind;
  }
  EXPECT_EQ(lastOfTurn, "turn_done");
  EXPECT_NE(all.find("Hello from the vendor."), std::string::npos) << all;
  const auto chats = vendor_.Requests(testvendor::kChatPath);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_NE(chats[0].body.find("say hello"), std::string::npos) << chats[0].body;
  // The host opened the stream on the desktop's broker, which sent the chunks and the end.
  EXPECT_EQ(f->wire->Requests("broker/stream/open", false).size(), 1u);
  EXPECT_FALSE(f->wire->Notifications("broker/stream/chunk").empty());
  EXPECT_EQ(f->wire->Notifications("broker/stream/end").size(), 1u);

  // The lease task renews on the host's interval; the host answers with its epoch.
  ASSERT_TRUE(eventually([&] { return f->wire->Answer("remote/ping").has_value(); }));
  const Json pong = *f->wire->Answer("remote/ping");
  EXPECT_EQ(pong["hostEpoch"], std::string(st.HostEpoch));
  EXPECT_EQ(f->wire->Requests("remote/ping")[0]["params"]["leaseId"], std::string(st.LeaseID));

  // Close detaches the lease; no ssh client is left.
  (*c)->Close();
  const std::vector<Json> detach = f->wire->Requests("remote/detach");
  ASSERT_EQ(detach.size(), 1u);
  EXPECT_EQ(detach[0]["params"]["leaseId"], std::string(st.LeaseID));
  c->reset();
  const std::vector<int> pids = f->Pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(eventually([&] { return processGone(pids[0]); }));
  std::lock_guard l(mu_);
  EXPECT_EQ(disconnects_, 0);
}

TEST_F(WorkbenchConnect, UnknownHostKeyConfirmedThenPassphrase) {
  // known_hosts left empty: ssh asks to confirm the key first, and records it.
  auto f = factory(KESTOVAN_CLI_PATH);
  ASSERT_TRUE(f);
  auto c = connect(*f);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(promptKinds(),
            (std::vector<std::string>{kAskPassHostKeyConfirm, kAskPassKeyPassphrase}));
  EXPECT_NE(ssh_.KnownHosts().find(sshd_.HostKeyBase64()), std::string::npos);
  EXPECT_TRUE((*c)->State().Initialized);
  (*c)->Close();
}

TEST_F(WorkbenchConnect, WrongPassphraseThreeTimesFailsAuthentication) {
  ssh_.Trust(sshd_.KnownHostsName(), sshd_.HostKeyLine());
  passphrase_ = "not the passphrase";
  auto f = factory(KESTOVAN_CLI_PATH);
  ASSERT_TRUE(f);
  const std::string err = connectFailure(*f);
  EXPECT_NE(err.find(kRemoteSSHAuthFailedMessage), std::string::npos) << err;
  EXPECT_EQ(promptKinds(), std::vector<std::string>(3, kAskPassKeyPassphrase));
}

TEST_F(WorkbenchConnect, MissingRemoteProgram) {
  ssh_.Trust(sshd_.KnownHostsName(), sshd_.HostKeyLine());
  auto f = factory("/nonexistent/bin/kestovan");
  ASSERT_TRUE(f);
  const std::string err = connectFailure(*f);
  EXPECT_NE(err.find(kRemoteSSHCLIMissingMessage), std::string::npos) << err;
}

TEST_F(WorkbenchConnect, ChangedHostKey) {
  testsupport::TempDir other("kestovan-otherkey-");
  testsupport::MakeKey(other / "host");
  std::string line = readFile(other / "host.pub");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  ssh_.Trust(sshd_.KnownHostsName(), line);
  auto f = factory(KESTOVAN_CLI_PATH);
  ASSERT_TRUE(f);
  const std::string err = connectFailure(*f);
  EXPECT_NE(err.find(kRemoteSSHHostKeyChangedMessage), std::string::npos) << err;
  // Neither a question nor a passphrase reached the handler.
  EXPECT_EQ(promptKinds(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestovan::desktop
