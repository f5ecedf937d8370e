// The Feishu/Lark adapter of the bot gateway ("feishu"; Lark is its second domain). Events arrive
// on an HTTP webhook ("/feishu/event", checked against the verification token); message events
// and card-button presses become InboundMessage values on the adapter's queue. Replies go out as
// schema-2.0 cards with one markdown element, edited in place (messageEditor); a message being
// worked on carries an "OnIt" reaction (pendingReactionAdapter); gateway cards keep their buttons;
// files from the configured outbound folders are uploaded and sent as images or files.
//
//   auto a = feishu::New(cfg.bot.feishu, &logger);  // nothing contacted
//   a->Start(ctx);   // webhook listening; the bot's identity fetched in the background
//   ...
//   a->Stop();
//
// Files: adapter.cpp (settings, lifecycle, webhook, events, card actions, names), content.cpp
// (inbound content and mentions), send.cpp (sending, cards, edits, reactions, retries), media.cpp
// (outbound files).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/feishu/client.h"
#include "bot/model.h"
#include "config/config.h"

namespace kestovan::bot::feishu {

inline constexpr size_t kMaxResourceBytes = 26214400;  // 25 MiB
inline constexpr size_t kMaxWebhookBody = 1048576;     // 1 MiB
inline constexpr size_t kMaxSeen = 10000;
inline constexpr size_t kMaxNames = 10000;

// What the adapter is made with besides its settings.
struct AdapterOptions {
  // Retry waits and the name cache's times; null: the system clock.
  base::Clock* clock = nullptr;
  // The API client's connections (trusted authorities; ConnectTo in test builds).
  netclient::TransportOptions transport;
};

struct mentionRef {
  std::string Key;
  std::string OpenID;
  std::string Name;
};

struct nameCacheEntry {
  std::string name;
  base::Time expires{};
};

// One outbound file.
struct outboundMedia {
  std::string name;
  std::string data;
};

// A reply refused by the platform (op "reply").
class feishuAPIError : public base::ErrorObject {
 public:
  feishuAPIError(std::string op, int64_t code, std::string msg);
  std::string Message() const override;
  const std::string& op() const { return op_; }
  int64_t code() const { return code_; }
  const std::string& msg() const { return msg_; }

 private:
  std::string op_;
  int64_t code_;
  std::string msg_;
};

// Made by New (shared ownership): what a queued message carries refers to it weakly.
class adapter final : public Adapter,
                      public messageEditor,
                      public pendingReactionAdapter,
                      public std::enable_shared_from_this<adapter> {
 public:
  adapter(config::FeishuBotConfig cfg, const Logger* logger, AdapterOptions opts = {});
  ~adapter() override;
  adapter(const adapter&) = delete;
  adapter& operator=(const adapter&) = delete;

  // ---- the Adapter contract ----
  std::shared_ptr<base::Chan<InboundMessage>> Messages() override;
  std::string Name() override { return std::string(kPlatformFeishu); }
  bot::Platform Platform() override { return std::string(kPlatformFeishu); }
  std::pair<SendResult, base::Error> Send(const base::Context& ctx,
                                          const OutboundMessage& msg) override;  // send.cpp
  base::Error SendTyping(const base::Context& ctx, std::string_view chat_id) override;
  base::Error Start(const base::Context& ctx) override;
  base::Error Stop() override;
  base::Error EditMessage(const base::Context& ctx, std::string_view message_id,
                          const OutboundMessage& msg) override;  // send.cpp
  base::Result<ReactionCleanup> AddPendingReaction(const base::Context& ctx,
                                                   std::string_view message_id) override;

  // ---- adapter.cpp: settings, client, identity, webhook, events ----
  base::Result<std::shared_ptr<apiClient>> sdkClient();
  base::Result<std::string> appSecret() const;
  std::string botOpenID();
  void fetchBotOpenID(const base::Context& ctx);
  // The port the webhook listens on, 0 when it does not listen.
  int webhookPort() const;
  // Binds the webhook's socket (a failure fails Start) and starts its server and shutdown tasks.
  base::Error startWebhook(const base::Context& run);
  // Whether token is the configured verification token (constant time; never for an empty one).
  bool tokenMatches(std::string_view token) const;
  // One webhook request: (status, content type, body).
  std::tuple<int, std::string, std::string> handleWebhookRequest(std::string_view body);
  bool handleCardAction(std::string_view body);
  void handleWSEvent(std::string_view envelope);
  // A decoded "im.message.receive_v1" event ("event" of the envelope), either layout.
  void handleMessage(const base::Json& event);
  bool markSeen(std::string_view event_id);
  std::string resolveUserName(const base::Context& ctx, std::string_view open_id);
  // (name, keeping time)
  std::pair<std::string, base::Duration> lookupUserName(const base::Context& ctx,
                                                        std::string_view open_id);

  // ---- content.cpp: inbound content and mentions ----
  bool mentionsBot(const std::vector<mentionRef>& mentions);
  std::string replaceMentionPlaceholders(std::string_view text,
                                         const std::vector<mentionRef>& mentions);
  // (text, media, supported)
  std::tuple<std::string, std::vector<InboundMedia>, bool> parseInboundContent(
      std::string_view msg_type, std::string_view content, std::string_view message_id);
  std::tuple<std::string, std::vector<InboundMedia>, bool> parsePostContent(
      std::string_view content, std::string_view message_id);
  // The Load function of a media item.
  std::function<base::Result<InboundMedia::Loaded>(const base::Context&)> deferredMedia(
      std::string message_id, std::string key, std::string resource_type,
      std::string preferred_name);
  // (bytes, file name)
  base::Result<std::pair<std::string, std::string>> sdkFetchResource(const base::Context& ctx,
                                                                     std::string_view message_id,
                                                                     std::string_view key,
                                                                     std::string_view type);

  // ---- send.cpp: sending, cards, edits, reactions ----
  std::pair<SendResult, base::Error> sendMessage(const base::Context& ctx,
                                                 const OutboundMessage& msg);
  std::pair<SendResult, base::Error> sendRenderedText(const base::Context& ctx,
                                                      const OutboundMessage& msg);
  std::pair<SendResult, base::Error> sendCard(const base::Context& ctx, const OutboundMessage& msg);
  std::pair<SendResult, base::Error> sendSDKContent(const base::Context& ctx,
                                                    std::string_view msg_type,
                                                    std::string_view content,
                                                    const OutboundMessage& msg);
  std::pair<SendResult, base::Error> replySDKContent(const base::Context& ctx,
                                                     const std::shared_ptr<apiClient>& client,
                                                     std::string_view msg_type,
                                                     std::string_view content,
                                                     const OutboundMessage& msg);

  // ---- media.cpp: outbound files ----
  base::Result<std::vector<outboundMedia>> loadOutboundMedia(const std::vector<std::string>& refs);
  // (bytes, bare name)
  base::Result<std::pair<std::string, std::string>> readOutboundFile(std::string_view ref);
  std::pair<SendResult, base::Error> sendMedia(const base::Context& ctx,
                                               const std::vector<outboundMedia>& files,
                                               const OutboundMessage& msg);
  std::pair<SendResult, base::Error> sendOneMedia(const base::Context& ctx, std::string_view name,
                                                  std::string_view data,
                                                  const OutboundMessage& msg);
  base::Result<std::string> uploadImage(const base::Context& ctx, std::string_view data);
  base::Result<std::string> uploadFile(const base::Context& ctx, std::string_view name,
                                       std::string_view data);

  // ---- state ----
  config::FeishuBotConfig cfg;
  Logger logger;
  base::Clock* clock;  // never null
  AdapterOptions opts;

  std::mutex lifeMu;  // the start state; never held with another of the adapter's locks
  std::shared_ptr<base::Chan<InboundMessage>> msgCh;
  base::CancelFunc cancel;
  struct webhookServer;
  std::unique_ptr<webhookServer> webhook;
  std::vector<std::thread> tasks;  // joined by Stop
  bool running = false;            // started and not stopped since
  std::atomic<int> listenPort{0};

  // When set, replaces the resource download (tests).
  std::function<base::Result<std::pair<std::string, std::string>>(
      const base::Context&, std::string_view message_id, std::string_view key,
      std::string_view type)>
      fetchResource;

  std::mutex clientMu;
  std::shared_ptr<apiClient> client;
  std::mutex seenMu;
  std::set<std::string> seen;
  std::mutex botMu;
  std::string botID;
  std::mutex nameMu;
  std::map<std::string, nameCacheEntry> names;
};

std::shared_ptr<adapter> New(config::FeishuBotConfig cfg, const Logger* logger,
                             AdapterOptions opts = {});

// "feishu" or "lark".
std::string feishuDomain(std::string_view domain);
// The platform's message (or "unknown error"), with " (code N)" unless the code is 0.
std::string feishuCodeError(int64_t code, std::string_view msg);
// The first 12 hex digits of the SHA-256 of text; "" for "".
std::string logHash(std::string_view text);

// ---- send.cpp ----
// One plain text to a chat, for the desktop's connection test: an adapter made from cfg (not
// started; the process's default logger, tagged "platform" "feishu") sends a message that carries
// only the chat ID and the text. opts as for New.
std::pair<SendResult, base::Error> SendText(const base::Context& ctx, std::string_view chat_id,
                                            std::string_view text, config::FeishuBotConfig cfg,
                                            AdapterOptions opts = {});
using attemptFn = std::function<base::Error(const base::Context&)>;
base::Error withTransientRetry(const base::Context& ctx, const Logger* logger, base::Clock* clock,
                               std::string_view op, const attemptFn& attempt);
bool isTransientError(const base::Error& err);
bool isCardLimitError(const base::Error& err);
std::string newIdempotencyKey();
// The schema-2.0 reply card of a text.
base::Result<std::string> buildMarkdownCard(std::string_view text);
// The trimmed text member key of an answer's data; "" when data or the member is missing.
std::string dataString(const base::Json& data, std::string_view key);
// The failure of one call in the operation's words ("feishu <what> error: ..."): its transport
// error, an empty answer or the platform's code; no error for a code of 0.
base::Error answerError(const base::Result<Response>& resp, std::string_view what);

// ---- media.cpp ----
std::string feishuFileType(std::string_view name);

}  // namespace kestovan::bot::feishu
