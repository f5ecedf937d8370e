// Tests of the local control endpoint over real HTTP on 127.0.0.1: the address check, start
// errors, the token check before the method check, the routes' replies (status, metrics text,
// sends through the fake adapter with their 200/207/502 and 400 cases, the body limit), and the
// endpoint's end (stop, stop again, the run context, a request still in flight at shutdown).
#include "bot/control.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/bot_testing.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "netclient/url.h"

namespace kestovan::bot {
namespace {

using testing::FakeAdapter;
using testing::NewFakeAdapter;

constexpr std::string_view kToken = "tok-secret";

struct reply {
  int status = 0;  // 0: no reply (the connection failed)
  std::string body;
  std::string type;
  std::string nosniff;
};

reply call(const std::string& addr, const std::string& method, const std::string& path,
           const std::string& auth, const std::string& body = "") {
  auto hp = netclient::SplitHostPort(addr);
  if (!hp) return {};
  httplib::Client cli(hp->first, std::stoi(hp->second));
  cli.set_read_timeout(std::chrono::seconds(20));
  httplib::Headers h;
  if (!auth.empty()) h.emplace("Authorization", auth);
  auto run = [&]() -> httplib::Result {
    if (method == "POST") return cli.Post(path, h, body, "application/json");
    if (method == "PUT") return cli.Put(path, h, body, "application/json");
    if (method == "DELETE") return cli.Delete(path, h, body, "application/json");
    if (method == "OPTIONS") return cli.Options(path, h);
    if (method == "HEAD") return cli.Head(path, h);
    return cli.Get(path, h);
  };
  httplib::Result r = run();
  if (!r) return {};
  return {r->status, r->body, r->get_header_value("Content-Type"),
          r->get_header_value("X-Content-Type-Options")};
}

std::string bearer() { return "Bearer " + std::string(kToken); }

GatewayConfig controlConfig(std::string addr = "127.0.0.1:0") {
  GatewayConfig cfg;
  cfg.Enabled = {{"qq", true}, {"feishu", true}};
  cfg.ControlEnabled = true;
  cfg.ControlAddr = std::move(addr);
  cfg.ControlToken = "  " + std::string(kToken) + "\n";  // compared trimmed
  return cfg;
}

// A gateway with its endpoint running on a port the system chose.
struct endpoint {
  explicit endpoint(std::vector<AdapterBinding> bindings = {}, GatewayConfig cfg = controlConfig(),
                    base::Clock* clk = nullptr) {
    gw = NewGatewayWithAdapterBindings(std::move(cfg), std::move(bindings), nullptr, clk);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    startErr = gw->Start(ctx);
    addr = gw->ControlAddr();
  }
  ~endpoint() {
    cancel();
    gw->Stop();
  }
  reply get(const std::string& path, const std::string& auth = bearer()) {
    return call(addr, "GET", path, auth);
  }
  reply send(const std::string& body, const std::string& auth = bearer()) {
    return call(addr, "POST", "/send", auth, body);
  }

  std::shared_ptr<BotGateway> gw;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Error startErr;
  std::string addr;
};

// Delivers the first part of a message, then fails.
class partialAdapter : public FakeAdapter {
 public:
  partialAdapter() : FakeAdapter({.platform = "qq"}) {}
  std::pair<SendResult, base::Error> Send(const base::Context& ctx,
                                          const OutboundMessage& msg) override {
    (void)FakeAdapter::Send(ctx, msg);
    SendResult r;
    r.MessageID = "part-1";
    r.MessageIDs = {"part-1"};
    return {r, base::NewError("media upload failed")};
  }
};

TEST(ControlAddrTest, OnlyLoopbackHostPortIsAccepted) {
  for (const char* ok : {"localhost:9000", "LOCALHOST:9000", "127.0.0.2:80", "[::1]:9000",
                         "127.0.0.1:0", "[::ffff:127.0.0.1]:80"}) {
    EXPECT_FALSE(validateLoopbackAddr(ok)) << ok << ": " << validateLoopbackAddr(ok).Message();
  }
  struct refused {
    std::string addr;
    std::string message;
  };
  for (const refused& c : std::vector<refused>{
           {"0.0.0.0:37913", R"(bot control addr must bind to loopback, got "0.0.0.0:37913")"},
           {"[::]:1", R"(bot control addr must bind to loopback, got "[::]:1")"},
           {"10.0.0.1:80", R"(bot control addr must bind to loopback, got "10.0.0.1:80")"},
           {"example.test:80", R"(bot control addr must bind to loopback, got "example.test:80")"},
           {":37913", R"(bot control addr must bind to loopback, got ":37913")"},
       }) {
    EXPECT_EQ(validateLoopbackAddr(c.addr).Message(), c.message) << c.addr;
  }
  for (const char* bad : {"127.0.0.1", "localhost", "::1"}) {
    EXPECT_TRUE(validateLoopbackAddr(bad).Message().starts_with(
        "bot control addr must be host:port on loopback: "))
        << bad << ": " << validateLoopbackAddr(bad).Message();
  }
}

TEST(ControlStartTest, ErrorsFailStartAndStopTheAdapters) {
  endpoint taken;  // holds a port for the "in use" case
  ASSERT_FALSE(taken.startErr);
  struct startCase {
    std::string name;
    std::string addr;
    std::string token;
    std::string message;  // a prefix when prefix is set
    bool prefix = false;
  };
  for (const startCase& c : std::vector<startCase>{
           {"blank token", "127.0.0.1:0", " \t",
            "bot control is enabled but control token is empty"},
           {"not loopback", "0.0.0.0:0", "t",
            R"(bot control addr must bind to loopback, got "0.0.0.0:0")"},
           {"no port", "127.0.0.1", "t", "bot control addr must be host:port on loopback: ", true},
           {"bad port", "127.0.0.1:99999", "t",
            "start bot control server: listen tcp 127.0.0.1:99999: address 99999: invalid port"},
           {"in use", taken.addr, "t", "start bot control server: listen tcp " + taken.addr + ": ",
            true},
       }) {
    auto qq = NewFakeAdapter({.platform = "qq"});
    GatewayConfig cfg = controlConfig(c.addr);
    cfg.ControlToken = c.token;
    auto gw = NewGatewayWithAdapterBindings(cfg, {AdapterBinding{"qq", "", "qq", qq}}, nullptr);
    const std::string got = gw->Start(base::Background()).Message();
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.message)) << c.name << ": " << got;
      EXPECT_GT(got.size(), c.message.size()) << c.name;
    } else {
      EXPECT_EQ(got, c.message) << c.name;
    }
    EXPECT_EQ(qq->Stops(), 1) << c.name;
    EXPECT_EQ(gw->ControlAddr(), "") << c.name;
    gw->Stop();
  }

  // Disabled: nothing is started, whatever the other settings say.
  GatewayConfig off = controlConfig("0.0.0.0:1");
  off.ControlEnabled = false;
  auto gw = NewGatewayWithAdapterBindings(off, {}, nullptr);
  EXPECT_FALSE(gw->Start(base::Background()));
  EXPECT_EQ(gw->ControlAddr(), "");
  gw->Stop();
}

TEST(ControlAuthTest, TokenCheckComesBeforeEverythingButUnknownPaths) {
  endpoint ep;
  ASSERT_FALSE(ep.startErr);
  struct authCase {
    std::string method;
    std::string path;
    std::string auth;
    int status;
    std::string body;
  };
  const std::string tok(kToken);
  for (const authCase& c : std::vector<authCase>{
           {"GET", "/status", "", 401, "unauthorized\n"},
           {"GET", "/status", "Bearer " + tok, 200, ""},
           {"GET", "/status", "   Bearer    " + tok + "   ", 200, ""},
           {"GET", "/status", "bearer " + tok, 401, "unauthorized\n"},
           {"GET", "/status", "BEARER " + tok, 401, "unauthorized\n"},
           {"GET", "/status", "Bearer " + tok + "x", 401, "unauthorized\n"},
           {"GET", "/status", "Bearer " + tok.substr(1), 401, "unauthorized\n"},
           {"GET", "/status", "Bearer", 401, "unauthorized\n"},
           {"GET", "/status", tok, 401, "unauthorized\n"},
           {"GET", "/metrics", "Basic " + tok, 401, "unauthorized\n"},
           // The token check precedes the method check.
           {"POST", "/status", "", 401, "unauthorized\n"},
           {"POST", "/status", "Bearer " + tok, 405, "method not allowed\n"},
           {"HEAD", "/health", "Bearer " + tok, 405, ""},  // a HEAD reply has no body
           {"PUT", "/metrics", "Bearer " + tok, 405, "method not allowed\n"},
           {"DELETE", "/send", "", 401, "unauthorized\n"},
           {"GET", "/send", "Bearer " + tok, 405, "method not allowed\n"},
           {"OPTIONS", "/send", "Bearer " + tok, 405, "method not allowed\n"},
           // Unknown paths: the router's 404, token or none.
           {"GET", "/nope", "", 404, "404 page not found\n"},
           {"POST", "/status/", "", 404, "404 page not found\n"},
           {"GET", "/", "Bearer " + tok, 404, "404 page not found\n"},
       }) {
    const reply r = call(ep.addr, c.method, c.path, c.auth, c.method == "GET" ? "" : "{}");
    const std::string name = c.method + " " + c.path + " [" + c.auth + "]";
    EXPECT_EQ(r.status, c.status) << name;
    if (c.status != 200) {
      if (c.method != "HEAD") {
        EXPECT_EQ(r.body, c.body) << name;
      }
      EXPECT_EQ(r.type, "text/plain; charset=utf-8") << name;
      EXPECT_EQ(r.nosniff, "nosniff") << name;
    }
  }
}

TEST(ControlStatusTest, DocumentOfAGatewayWithoutAdapters) {
  endpoint ep;
  ASSERT_FALSE(ep.startErr);
  const reply r = ep.get("/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "application/json");
  // Port 0: the reply names the port the system chose.
  ASSERT_TRUE(ep.addr.starts_with("127.0.0.1:"));
  EXPECT_NE(ep.addr, "127.0.0.1:0");
  EXPECT_EQ(r.body, R"({"status":"running","control_addr":")" + ep.addr +
                        R"(","active_sessions":0,"retained_sessions":0,"adapters":[]})" + "\n");
  EXPECT_EQ(ep.get("/health").body, r.body);
}

TEST(ControlStatusTest, DegradedWithStartErrorsEscapedAndSecretsRedacted) {
  auto good = NewFakeAdapter({.platform = "qq"});
  auto broken = NewFakeAdapter({.platform = "feishu"});
  broken->FailStart(base::NewError("refused <token> & co"));
  const std::string secret = "sk-live-ABCdef0123456789ABCdef0123456789";
  good->FailSend(0, base::NewError("send: Authorization: Bearer " + secret));
  endpoint ep(
      {AdapterBinding{"main", "", "qq", good}, AdapterBinding{"fs", "lark", "feishu", broken}});
  ASSERT_FALSE(ep.startErr);
  {
    std::lock_guard l(ep.gw->mu);
    ep.gw->controllers["k1"] = std::make_shared<sessionState>();
  }
  // The failed send reports 502 without the credential, and so does the status afterwards.
  const reply sent = ep.send(R"({"connection_id":"main","chat_id":"c1","text":"hi"})");
  EXPECT_EQ(sent.status, 502);
  EXPECT_EQ(sent.body.find(secret), std::string::npos) << sent.body;
  EXPECT_TRUE(sent.body.starts_with("send: ")) << sent.body;

  const reply r = ep.get("/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"(refused \u003ctoken\u003e \u0026 co)"), std::string::npos) << r.body;
  auto doc = base::ParseJson(r.body);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ((*doc)["status"], "degraded");
  EXPECT_EQ((*doc)["retained_sessions"], 1);
  EXPECT_EQ((*doc)["start_errors"],
            base::Json::parse(R"(["start adapter fs: refused <token> & co"])"));
  ASSERT_EQ((*doc)["adapters"].size(), 2u);
  const base::Json& fs = (*doc)["adapters"][0];
  EXPECT_EQ(fs["id"], "fs");
  EXPECT_EQ(fs["status"], "error");
  EXPECT_EQ(fs["last_message_at"], "0001-01-01T00:00:00Z");
  const base::Json& main = (*doc)["adapters"][1];
  EXPECT_EQ(main["id"], "main");
  EXPECT_EQ(main["send_errors"], 1);
  EXPECT_TRUE(main["last_error"].get<std::string>().starts_with("send: ")) << main;
}

TEST(ControlSendTest, RepliesByOutcome) {
  auto qq = NewFakeAdapter({.platform = "qq"});
  qq->ScriptIDs({"out-1", ""});
  auto part = std::make_shared<partialAdapter>();
  endpoint ep({AdapterBinding{"main", "", "qq", qq}, AdapterBinding{"half", "", "qq", part}});
  ASSERT_FALSE(ep.startErr);

  // Every field is handed on as given; unknown keys are ignored.
  reply r = ep.send(R"({"connection_id":"main","domain":"","chat_id":" c1 ","chat_type":"group",)"
                    R"("text":"a <b>","media_urls":["https://x.test/a.png"],)"
                    R"("reply_to_msg_id":"in-9","keyboard":{"rows":[]}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "application/json");
  EXPECT_EQ(r.body, R"({"message_id":"out-1","message_ids":["out-1"]})"
                    "\n");
  ASSERT_EQ(qq->CallsOf("send").size(), 1u);
  const OutboundMessage out = qq->CallsOf("send")[0].msg;
  EXPECT_EQ(out.ConnectionID, "main");
  EXPECT_EQ(out.ChatID, " c1 ");
  EXPECT_EQ(out.ChatType, "group");
  EXPECT_EQ(out.Text, "a <b>");
  EXPECT_EQ(out.MediaURLs, std::vector<std::string>{"https://x.test/a.png"});
  EXPECT_EQ(out.ReplyToMsgID, "in-9");
  EXPECT_FALSE(out.Keyboard);

  struct sendCase {
    std::string name;
    std::string body;
    int status;
    std::string reply;
  };
  for (
      const sendCase& c : std::vector<sendCase>{
          {"a send without IDs", R"({"connection_id":"main","chat_id":"c1"})", 200, "{}\n"},
          {"partial", R"({"connection_id":"half","chat_id":"c1","text":"x"})", 207,
           R"({"message_id":"part-1","message_ids":["part-1"],"partial":true,"error":"media upload failed"})"
           "\n"},
          {"unknown connection", R"({"connection_id":"nope","domain":"lark","chat_id":"c1"})", 502,
           R"(SendToAdapter: no adapter found for connection "nope" (domain "lark"))"
           "\n"},
          {"blank chat", R"({"connection_id":"main","chat_id":" "})", 400,
           "connection_id and chat_id are required\n"},
          {"no connection", R"({"chat_id":"c1"})", 400, "connection_id and chat_id are required\n"},
          {"null body", "null", 400, "connection_id and chat_id are required\n"},
          {"wrong type", R"({"connection_id":7,"chat_id":"c1"})", 400,
           "invalid json: json: cannot unmarshal number into controlSendRequest.connection_id of "
           "type string\n"},
          {"not an object", R"(["main"])", 400,
           "invalid json: json: cannot unmarshal array into value of type "
           "bot.controlSendRequest\n"},
      }) {
    r = ep.send(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  // Broken JSON: the decoder's message after the prefix.
  for (const char* bad : {"{", "", "{\"connection_id\":\"main\",}"}) {
    r = ep.send(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("invalid json: json: ")) << bad << ": " << r.body;
  }
}

TEST(ControlSendTest, BodyLimitIsOneMebibyte) {
  auto qq = NewFakeAdapter({.platform = "qq"});
  endpoint ep({AdapterBinding{"main", "", "qq", qq}});
  ASSERT_FALSE(ep.startErr);
  std::string body = R"({"connection_id":"main","chat_id":"c1","text":"hi"})";
  body.resize(kControlMaxBody, ' ');  // white space after the value: exactly at the limit
  EXPECT_EQ(ep.send(body).status, 200);
  body += ' ';
  reply r = ep.send(body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid json: http: request body too large\n");
  // Far beyond the limit the reply still arrives (unauthenticated too).
  body.resize(3 * kControlMaxBody, ' ');
  EXPECT_EQ(ep.send(body).status, 400);
  EXPECT_EQ(ep.send(body, "").status, 401);
  EXPECT_EQ(qq->CallsOf("send").size(), 1u);
}

TEST(ControlMetricsTest, ExactTextWithEscapedLabels) {
  {
    endpoint ep;
    ASSERT_FALSE(ep.startErr);
    const reply r = ep.get("/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.type, "text/plain; version=0.0.4");
    EXPECT_EQ(r.body,
              "# TYPE kestovan_bot_active_sessions gauge\nkestovan_bot_active_sessions 0\n"
              "# TYPE kestovan_bot_retained_sessions gauge\nkestovan_bot_retained_sessions 0\n"
              "# TYPE kestovan_bot_adapter_messages_total counter\n"
              "# TYPE kestovan_bot_adapter_sends_total counter\n"
              "# TYPE kestovan_bot_adapter_send_errors_total counter\n"
              "# TYPE kestovan_bot_adapter_status gauge\n");
  }

  endpoint ep;
  ASSERT_FALSE(ep.startErr);
  {
    std::lock_guard l(ep.gw->mu);
    ep.gw->adapterHealth["a"] = AdapterHealthSnapshot{.ID = "a\\1",
                                                      .Platform = "feishu",
                                                      .Domain = "la\"rk\n",
                                                      .Status = "running",
                                                      .Messages = 3,
                                                      .Sends = 2,
                                                      .SendErrors = 1};
    ep.gw->adapterHealth["b"] =
        AdapterHealthSnapshot{.ID = "b", .Platform = "qq", .Status = "err\"or"};
    ep.gw->controllers["k1"] = std::make_shared<sessionState>();
    ep.gw->controllers["k2"] = std::make_shared<sessionState>();
  }
  InboundMessage m;
  ASSERT_TRUE(ep.gw->sessions.TryAcquireWithQueue("busy", {"followup", 0, ""}, m).Acquired);
  EXPECT_EQ(
      ep.get("/metrics").body,
      "# TYPE kestovan_bot_active_sessions gauge\nkestovan_bot_active_sessions 1\n"
      "# TYPE kestovan_bot_retained_sessions gauge\nkestovan_bot_retained_sessions 2\n"
      "# TYPE kestovan_bot_adapter_messages_total counter\n"
      "kestovan_bot_adapter_messages_total{id=\"a\\\\1\",platform=\"feishu\",domain="
      "\"la\\\"rk\\n\"} 3\n"
      "kestovan_bot_adapter_messages_total{id=\"b\",platform=\"qq\",domain=\"\"} 0\n"
      "# TYPE kestovan_bot_adapter_sends_total counter\n"
      "kestovan_bot_adapter_sends_total{id=\"a\\\\1\",platform=\"feishu\",domain=\"la\\\"rk\\n\"} "
      "2\n"
      "kestovan_bot_adapter_sends_total{id=\"b\",platform=\"qq\",domain=\"\"} 0\n"
      "# TYPE kestovan_bot_adapter_send_errors_total counter\n"
      "kestovan_bot_adapter_send_errors_total{id=\"a\\\\1\",platform=\"feishu\",domain="
      "\"la\\\"rk\\n\"} 1\n"
      "kestovan_bot_adapter_send_errors_total{id=\"b\",platform=\"qq\",domain=\"\"} 0\n"
      "# TYPE kestovan_bot_adapter_status gauge\n"
      "kestovan_bot_adapter_status{id=\"a\\\\1\",platform=\"feishu\",domain=\"la\\\"rk\\n\",status="
      "\"running\"} 1\n"
      "kestovan_bot_adapter_status{id=\"b\",platform=\"qq\",domain=\"\",status=\"err\\\"or\"} 1\n");
  ep.gw->sessions.ForceRelease("busy");
}

TEST(ControlLifecycleTest, StopsOnceAndWithTheRunContext) {
  endpoint ep;
  ASSERT_FALSE(ep.startErr);
  const std::string addr = ep.addr;
  EXPECT_EQ(ep.get("/status").status, 200);
  ep.gw->stopControlServer();
  ep.gw->stopControlServer();  // nothing left to stop
  EXPECT_EQ(ep.gw->ControlAddr(), "");
  EXPECT_EQ(call(addr, "GET", "/status", bearer()).status, 0);

  // The run context's end stops the endpoint without Stop.
  endpoint other;
  ASSERT_FALSE(other.startErr);
  other.cancel();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!other.gw->ControlAddr().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(other.gw->ControlAddr(), "");
}

TEST(ControlLifecycleTest, ShutdownGivesUpOnARequestAfterItsGrace) {
  base::FakeClock clock;
  auto qq = NewFakeAdapter({.platform = "qq"});
  qq->BlockSends();
  endpoint ep({AdapterBinding{"main", "", "qq", qq}}, controlConfig(), &clock);
  ASSERT_FALSE(ep.startErr);
  reply r;
  std::thread client([&] { r = ep.send(R"({"connection_id":"main","chat_id":"c1","text":"x"})"); });
  ASSERT_TRUE(qq->WaitCalls("send", 1));
  const int before = clock.Waiters();
  std::thread stopper([&] { ep.gw->stopControlServer(); });
  ASSERT_TRUE(clock.BlockUntilWaiters(before + 1));
  EXPECT_EQ(ep.gw->ControlAddr(), "");
  clock.Advance(std::chrono::seconds(2));
  stopper.join();
  client.join();
  // The send saw its context end; the reply still went out.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "context canceled\n");
}

}  // namespace
}  // namespace kestovan::bot
