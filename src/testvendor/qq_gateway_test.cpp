// The QQ gateway fake as a WebSocket peer (a minimal client over a plain socket written here),
// its setup, and its program mode with the control endpoints.
#include "testvendor/qq_gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "netclient/netclient.h"
#include "proc/command.h"
#include "testsupport/temp_dir.h"
#include "testvendor/program_testing.h"

namespace kestovan::testvendor {
namespace qqgatewayfaketest {
namespace {

// A WebSocket client of text frames on a plain socket: enough to talk to the fake.
class rawClient {
 public:
  // Connects, sends the upgrade request and reads the response head. A failure at any step just
  // returns with upgraded_ still false, so tests assert upgraded() before they talk. extra_headers
  // has to be whole lines, each ending in \r\n, because the blank line that ends the head is
  // appended straight after it.
  explicit rawClient(int port, std::string extra_headers = "", int wait_ms = 10000)
      : wait_ms_(wait_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string req = "GET /websocket HTTP/1.1\r\nHost: gw.api.qq.test\r\n"
                            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n" +
                            extra_headers + "\r\n";
    if (!writeAll(req)) return;
    std::string head;
    // Reads one byte at a time so that it stops exactly at the blank line. The hello may arrive
    // right behind the response, and bytes taken too far here would be missing from the first
    // Read().
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto b = readBytes(1);
      if (!b) return;
      head += *b;
    }
    // The status line alone decides; the accept key in the response is not compared.
    upgraded_ = head.starts_with("HTTP/1.1 101");
  }
  ~rawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  rawClient(const rawClient&) = delete;
  rawClient& operator=(const rawClient&) = delete;

  bool upgraded() const { return upgraded_; }

  // One masked text frame.
  bool Send(std::string_view text) {
    std::string frame;
    // FIN bit plus opcode 1: the whole text message travels in a single frame.
    frame += static_cast<char>(0x81);
    // Lengths under 126 fit beside the mask bit. Longer ones put 126 there and a 16-bit big-endian
    // length after it: 300 bytes give 0xFE 0x01 0x2C. The 64-bit form is not written, so text must
    // stay within 65535 bytes.
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>((text.size() >> 8) & 0xff);
      frame += static_cast<char>(text.size() & 0xff);
    }
    // The protocol requires client frames to be masked, and the server undoes the XOR with the key
    // sent in the frame, so a fixed key works. With this one a leading 'a' (0x61) goes out as
    // 0x60.
    const char mask[4] = {1, 2, 3, 4};
    frame.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return writeAll(frame);
  }

  // The payload of the next frame (none when the connection ended or nothing came in time).
  std::optional<std::string> Read() {
    auto head = readBytes(2);
    if (!head) return std::nullopt;
    // Server frames carry no mask, so the payload starts right after the length bytes.
    uint64_t len = static_cast<unsigned char>((*head)[1]) & 0x7f;
    if (len >= 126) {
      auto ext = readBytes(len == 126 ? 2 : 8);
      if (!ext) return std::nullopt;
      // The extended length replaces the marker 126 or 127 and is big-endian: 0x01 0x2C becomes
      // 300.
      len = 0;
      for (char c : *ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    // No other opcode is told apart: the payload of a ping, for instance, would be returned like a
    // text message.
    if ((static_cast<unsigned char>((*head)[0]) & 0x0f) == 0x8) return std::nullopt;  // close
    return readBytes(len);
  }

 private:
  // send() may take just part of the data, hence the loop. MSG_NOSIGNAL makes a write to a closed
  // peer return an error here instead of raising SIGPIPE, which would end the test process.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Gives exactly n bytes or nothing. The wait applies to each poll, so a payload that trickles in
  // can take longer than wait_ms_ in total. For n = 0 it returns an empty string without touching
  // the socket, so an empty frame differs from an ended connection.
  std::optional<std::string> readBytes(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms_) <= 0) return std::nullopt;
      // Asks for no more than is still missing: there is no buffer between calls, so bytes of the
      // next frame must stay in the socket.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return std::nullopt;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  int wait_ms_;
  int fd_ = -1;
  bool upgraded_ = false;
};

// Plays one session from hello to drop. Frames come in the order they were sent, so each Read()
// has to match the step just before it; a skipped Read() would shift all later comparisons.
TEST(QQGatewayFakeTest, GreetsIdentifiesAcknowledgesAndRecords) {
  QQGatewayFake gw({.heartbeat_interval = 30000});
  ASSERT_FALSE(gw.Err());
  rawClient c(gw.Port(), "Authorization: QQBot t1\r\n");
  ASSERT_TRUE(c.upgraded());
  // Compared as text, so the order of the members and the spacing count as well as the values.
  EXPECT_EQ(c.Read(), R"({"op":10,"d":{"heartbeat_interval":30000}})");
  ASSERT_TRUE(c.Send(R"({"op":2,"d":{"token":"QQBot t1","intents":1}})"));
  auto ready = c.Read();
  ASSERT_TRUE(ready);
  auto doc = base::ParseJson(*ready);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["t"], "READY");
  EXPECT_EQ((*doc)["s"], 1);
  EXPECT_EQ((*doc)["d"]["session_id"], kQQGatewaySessionID);
  ASSERT_TRUE(c.Send(R"({"op":1,"d":null})"));
  EXPECT_EQ(c.Read(), R"({"op":11})");
  ASSERT_TRUE(c.Send(R"({"op":1,"d":7})"));
  EXPECT_EQ(c.Read(), R"({"op":11})");

  ASSERT_TRUE(gw.SendEvent("C2C_MESSAGE_CREATE", {{"id", "m1"}}, 2));
  EXPECT_EQ(c.Read(), R"({"op":0,"d":{"id":"m1"},"s":2,"t":"C2C_MESSAGE_CREATE"})");
  ASSERT_TRUE(gw.Reconnect());
  EXPECT_EQ(c.Read(), R"({"op":7})");
  ASSERT_TRUE(gw.InvalidSession());
  EXPECT_EQ(c.Read(), R"({"op":9,"d":false})");

  auto conns = gw.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].upgraded);
  EXPECT_EQ(conns[0].headers["authorization"], "QQBot t1");
  EXPECT_TRUE(conns[0].identified);
  EXPECT_EQ(base::CompactJson(conns[0].identify), R"({"token":"QQBot t1","intents":1})");
  // Both heartbeats got the same answer; the record is where a null "d" and a sequence number can
  // be told apart.
  EXPECT_EQ(conns[0].heartbeats, (std::vector<std::string>{"null", "7"}));
  // The identify and two heartbeats; what the gateway itself sent is not counted.
  EXPECT_EQ(conns[0].received.size(), 3u);

  ASSERT_TRUE(gw.Drop());
  EXPECT_FALSE(c.Read());
  // The last Send() must find no open connection, so the test first waits until the record is
  // marked closed.
  ASSERT_TRUE(gw.WaitClosed(0));
  EXPECT_FALSE(gw.Send("{}")) << "no open connection is left";
}

TEST(QQGatewayFakeTest, ScriptedHelloReadyAndHeldHandshake) {
  QQGatewayFake gw;
  // Two JSON values in one message: the client must get them back in a single frame, unsplit.
  gw.SetHello(R"({"op":10,"d":{"heartbeat_interval":1}}{"op":11})");
  gw.SetReady(R"({"op":11})");
  {
    // The block ends this client's life, which closes its socket; the WaitClosed(0) after it
    // depends on that.
    rawClient c(gw.Port());
    ASSERT_TRUE(c.upgraded());
    EXPECT_EQ(c.Read(), R"({"op":10,"d":{"heartbeat_interval":1}}{"op":11})");
    ASSERT_TRUE(c.Send(R"({"op":2,"d":{}})"));
    EXPECT_EQ(c.Read(), R"({"op":11})");
  }
  ASSERT_TRUE(gw.WaitClosed(0));

  gw.HoldHandshake(true);
  // This client is meant to run into its timeout, so it waits 300 ms instead of the default ten
  // seconds.
  rawClient held(gw.Port(), "", 300);
  EXPECT_FALSE(held.upgraded());  // nothing answered within the client's wait
  // The connection counts as the second one although its upgrade stays unanswered.
  ASSERT_TRUE(gw.WaitConnections(2));
  EXPECT_FALSE(gw.Connections()[1].upgraded);
}

TEST(QQGatewayFakeTest, SetupChecksItsMembers) {
  QQGatewayFake gw;
  struct Case {
    std::string json;
    std::string err;  // "" when accepted
  };
  const Case cases[] = {
      {R"({"heartbeat_interval": 5000, "hello": "", "ready": "{}", "hold": false})", ""},
      {"null", ""},
      {"[]", "testvendor: qq gateway setup: expected an object"},
      {R"({"heartbeat_interval": "5"})",
       "testvendor: qq gateway setup: \"heartbeat_interval\" must be an integer"},
      {R"({"hello": 1})", "testvendor: qq gateway setup: \"hello\" must be a string"},
      {R"({"hold": 1})", "testvendor: qq gateway setup: \"hold\" must be a boolean"},
      {R"({"other": 1})", "testvendor: qq gateway setup: unknown member \"other\""},
  };
  for (const Case& c : cases) {
    auto doc = base::ParseJsonKeepNumbers(c.json);
    ASSERT_TRUE(doc) << c.json;
    // An accepted setup has an empty message, so one comparison covers both outcomes. All cases
    // run on the same fake, one after another.
    EXPECT_EQ(gw.Setup(*doc).Message(), c.err) << c.json;
  }
}

struct answer {
  int status = 0;
  base::Json json;
};

// A null body means no body and no Content-Type, as the GETs need; a POST without arguments passes
// an empty object instead.
answer exchange(const netclient::HTTPClient& client, std::string method, std::string url,
                base::Json body = nullptr) {
  netclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!body.is_null()) {
    req.headers.Add("Content-Type", "application/json");
    req.body = base::CompactJson(body);
  }
  auto resp = client.Do(base::Background(), std::move(req));
  // No response at all is reported as status -1, with the error text in json. A body that can't be
  // read or parsed leaves json null but keeps the real status.
  if (!resp) return {-1, resp.error().Message()};
  auto text = resp->body->ReadAll(base::Background(), 1 << 20);
  answer a{resp->status, nullptr};
  if (text) {
    if (auto j = base::ParseJson(*text)) a.json = *j;
  }
  return a;
}

TEST(QQGatewayFakeTest, ProgramModeIsDrivenThroughItsControlEndpoints) {
  testsupport::TempDir dir;
  const std::string setup = dir / "setup.json";
  std::ofstream(setup) << R"({"heartbeat_interval": 20000})";
  auto cmd = std::make_shared<proc::Command>(
      KESTOVAN_TESTVENDOR_PROGRAM, std::vector<std::string>{"--qq-gateway", setup});
  cmd->Stdout = proc::Stdio::Pipe();
  cmd->Stderr = proc::Stdio::Inherit();
  ASSERT_FALSE(cmd->Start());
  fileutil::Fd out = cmd->TakeStdoutPipe();
  // The first line on stdout is the port. Reading it also makes the test wait until the program
  // has got that far.
  const std::string port_line = ReadPipeLine(out.get());
  ASSERT_FALSE(port_line.empty());
  const int port = std::stoi(port_line);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/testvendor/qq/gateway/";
  auto client = netclient::NewHTTPClient({}, netclient::ProxySpec{.Mode = "off"});
  ASSERT_TRUE(client);

  // No WebSocket client has connected yet, so the event has nowhere to go.
  EXPECT_EQ(exchange(*client, "POST", url + "event", {{"t", "X"}}).status, 404);
  {
    rawClient c(port);
    ASSERT_TRUE(c.upgraded());
    EXPECT_EQ(c.Read(), R"({"op":10,"d":{"heartbeat_interval":20000}})");
    ASSERT_TRUE(c.Send(R"({"op":2,"d":{"token":"QQBot p"}})"));
    // Takes READY off the stream; otherwise the next Read() would return it instead of the event.
    ASSERT_TRUE(c.Read());  // READY
    EXPECT_EQ(exchange(*client, "POST", url + "event",
                       {{"t", "AT_MESSAGE_CREATE"}, {"d", {{"id", "m"}}}, {"s", 4}})
                  .status,
              200);
    EXPECT_EQ(c.Read(), R"({"op":0,"d":{"id":"m"},"s":4,"t":"AT_MESSAGE_CREATE"})");
    EXPECT_EQ(exchange(*client, "POST", url + "send", {{"raw", "{\"op\":11}"}}).status, 200);
    EXPECT_EQ(c.Read(), R"({"op":11})");
    EXPECT_EQ(exchange(*client, "POST", url + "reconnect", base::Json::object()).status, 200);
    EXPECT_EQ(c.Read(), R"({"op":7})");
    EXPECT_EQ(exchange(*client, "POST", url + "drop", base::Json::object()).status, 200);
    EXPECT_FALSE(c.Read());
  }
  // The record outlives its connection: the dropped one is still listed, with "open" now false.
  answer listed = exchange(*client, "GET", url + "connections");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.json["connections"].size(), 1u);
  EXPECT_EQ(listed.json["connections"][0]["identify"]["token"], "QQBot p");
  EXPECT_EQ(listed.json["connections"][0]["open"], false);
  EXPECT_EQ(exchange(*client, "POST", url + "setup", {{"hold", "yes"}}).status, 400);
  EXPECT_EQ(exchange(*client, "GET", url + "nothing").status, 404);

  ASSERT_TRUE(cmd->Proc()->Signal(SIGTERM));
  EXPECT_FALSE(cmd->Wait());
}

}  // namespace
}  // namespace qqgatewayfaketest
}  // namespace kestovan::testvendor
