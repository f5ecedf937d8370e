// The QQ adapter of the bot gateway ("qq"). Inbound messages arrive over the platform's event
// gateway, a WebSocket connection on which the adapter identifies itself, sends heartbeats and
// receives dispatched events; replies leave through the v2 REST API as Markdown (with buttons when
// the message has a keyboard), or as plain text once Markdown delivery failed. Both sides use an
// app access token, cached until shortly before it expires.
//
//   auto a = qq::New(cfg.bot.qq, &logger);   // not started
//   a->Start(ctx);   // pre-flight: a token and the gateway URL within 10 s, else an error
//   ...
//   a->Stop();       // cancels, closes the connection, joins the gateway task
//
// Files: token.cpp (the HTTP client, the access token, the gateway URL and its check), adapter.cpp
// (lifecycle, the session loop, heartbeats, dispatch), ws.cpp (the WebSocket connection over TLS,
// Boost.Beast), send.cpp (message delivery).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/model.h"
#include "config/config.h"
#include "netclient/netclient.h"

namespace kestovan::bot::qq {

// Settings of the build: the token host, the API hosts and the allowed gateway domains.
std::string TokenHost();
std::string APIHost();
std::string SandboxAPIHost();
std::vector<std::string> AllowedGatewayDomains();

inline constexpr int kIntents = 100668931;
inline constexpr size_t kMaxChunkBytes = 1500;
inline constexpr int kPassiveReplyLimit = 5;

// What the adapter is made with besides its settings.
struct AdapterOptions {
  // Timers (heartbeats, token expiry, retry delays); null: the system clock.
  base::Clock* clock = nullptr;
  // Connections of the HTTP client and of the WebSocket (trusted authorities; in test builds
  // ConnectTo, which the WebSocket's resolver honours too).
  netclient::TransportOptions transport;
};

// One WebSocket message in either direction.
struct gatewayPayload {
  int Op = 0;
  std::string D;  // raw JSON; empty: left out
  int64_t S = 0;  // 0: left out
  std::string T;  // empty: left out
};

// A WebSocket connection to the event gateway (ws.cpp).
class wsConn;

class adapter final : public Adapter {
 public:
  adapter(config::QQBotConfig cfg, const Logger* logger, AdapterOptions opts = {});
  ~adapter() override;
  adapter(const adapter&) = delete;
  adapter& operator=(const adapter&) = delete;

  std::shared_ptr<base::Chan<InboundMessage>> Messages() override;
  std::string Name() override { return std::string(kPlatformQQ); }
  bot::Platform Platform() override { return std::string(kPlatformQQ); }
  std::pair<SendResult, base::Error> Send(const base::Context& ctx,
                                          const OutboundMessage& msg) override;  // send.cpp
  base::Error SendTyping(const base::Context& ctx, std::string_view chat_id) override;
  base::Error Start(const base::Context& ctx) override;
  base::Error Stop() override;

  // ---- token.cpp ----
  std::string appID() const;
  std::string appSecret() const;
  std::string apiBase() const;
  base::Result<std::string> getAccessToken(const base::Context& ctx);
  base::Result<std::string> getGatewayURL(const base::Context& ctx, std::string_view token);
  // (status, body) of one request through the adapter's HTTP client (30 s).
  base::Result<std::pair<int, std::string>> httpDo(const base::Context& ctx,
                                                   std::string_view method, std::string_view url,
                                                   netclient::Header headers, std::string body);
  // The one HTTP client of the token, gateway-URL and send requests, made on first use.
  const netclient::HTTPClient& httpClient();

  // ---- adapter.cpp ----
  // One gateway session; no error when the platform asked for a reconnect or invalidated it.
  base::Error connectGateway(const base::Context& ctx, std::string_view token);
  void handleDispatch(std::string_view d, std::string_view t);
  // Registers c as the current connection unless ctx has ended (then its error).
  base::Error trackConn(const base::Context& ctx, const std::shared_ptr<wsConn>& c);
  void dropConn(const std::shared_ptr<wsConn>& c);
  void closeConn();

  // ---- send.cpp ----
  std::pair<SendResult, base::Error> sendMessage(const base::Context& ctx,
                                                 const OutboundMessage& msg);
  base::Result<SendResult> sendMessageChunk(const base::Context& ctx, const OutboundMessage& msg,
                                            std::string_view chunk, int64_t seq);
  base::Result<SendResult> sendPlainMessageChunk(const base::Context& ctx,
                                                 const OutboundMessage& msg, std::string_view chunk,
                                                 int64_t seq);
  base::Result<SendResult> sendMessagePayload(const base::Context& ctx, const OutboundMessage& msg,
                                              base::Json body, int64_t seq);
  int64_t nextMessageSeq(const OutboundMessage& msg);
  // Passive replies still allowed for msg's incoming message, at most want of them taken now
  // (want itself when msg is no passive reply to a "dm" or "group" chat).
  int reservePassiveReplies(const OutboundMessage& msg, int want);
  // Gives back reservations that were not delivered.
  void releasePassiveReplies(const OutboundMessage& msg, int unused);
  bool markdownDeliveryDisabled();
  void disableMarkdownDelivery();

  // ---- state ----
  config::QQBotConfig cfg;
  Logger logger;
  base::Clock* clock;  // never null
  AdapterOptions opts;

  std::mutex lifeMu;  // the start state; never held with another of the adapter's locks
  bool started = false;
  std::shared_ptr<base::Chan<InboundMessage>> msgCh;
  base::CancelFunc cancel;
  std::thread loop;  // the gateway task (loopWG)

  std::mutex connMu;
  std::shared_ptr<wsConn> conn;

  std::once_flag httpOnce;
  netclient::HTTPClient http;

  std::mutex tokenMu;
  std::string token;
  base::Time tokenExpiry{};

  std::mutex sendMu;
  int64_t nextOutboundMsgSeq = 0;
  bool markdownDisabled = false;
  // Passive replies sent per incoming message ID, forgotten an hour after the first.
  struct passiveCount {
    int sent = 0;
    base::Time first{};
  };
  std::map<std::string, passiveCount> passiveReplies;
};

std::shared_ptr<adapter> New(config::QQBotConfig cfg, const Logger* logger,
                             AdapterOptions opts = {});

// ---- token.cpp ----
// "expires_in" as seconds.
base::Result<int64_t> qqExpiresInSeconds(const base::Json& v);
base::Result<std::string> validateGatewayURL(std::string_view raw);
bool allowedGatewayHost(std::string_view host);

// ---- adapter.cpp ----
// The heartbeat interval in milliseconds after clamping to 5 s .. 60 s.
int64_t clampHeartbeatMs(int64_t heartbeat_interval);
std::string encodeGatewayPayload(const gatewayPayload& p);
// One received message; "d" kept as compact raw JSON ("null" when null, "" when absent).
base::Result<gatewayPayload> decodeGatewayPayload(std::string_view text);

// ---- send.cpp ----
std::string normalizeQQMarkdownReply(std::string_view text);
std::vector<std::string> splitQQMessage(std::string_view text, size_t limit = kMaxChunkBytes);
// The chunks to send and whether the cap applied. limit is how many passive replies are still
// allowed for the incoming message (5 for a fresh one); when fewer remain than there are chunks,
// the last one kept carries the truncation notice.
std::pair<std::vector<std::string>, bool> capQQPassiveReplyChunks(const OutboundMessage& msg,
                                                                  std::vector<std::string> chunks,
                                                                  int limit = kPassiveReplyLimit);
std::string fitQQChunkWithSuffix(std::string_view chunk, std::string_view suffix,
                                 size_t limit = kMaxChunkBytes);
size_t pickNaturalSplit(std::string_view prefix);
std::string qqSendURL(std::string_view api_base, const OutboundMessage& msg);

}  // namespace kestovan::bot::qq
