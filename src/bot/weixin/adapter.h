// The WeChat adapter of the bot gateway over the iLink bot API: one task long-polls getupdates and
// queues what arrives as InboundMessage values; Send posts a text (sendmessage) and SendTyping a
// typing notice (sendtyping). Each chat's context token, handed out with its inbound messages, is
// returned with every reply and typing notice and kept in "<account>.context-tokens.json" beside
// the saved accounts so that it survives a restart.
//
//   auto a = weixin::NewAdapter(cfg.bot.weixin, &logger);   // not started
//   AdapterBinding{.ID = "weixin", .Platform = "weixin", .Adapter = a};
//   a->Start(ctx);   // token missing or a refused api_base: an error and nothing runs
//   ...
//   a->Stop();       // cancels the poll task and joins it; the long poll ends with its context
//
// Threads: the poll task is the only reader of the API's updates; Send and SendTyping come from
// the gateway's tasks at any time. mu guards the token map, the cursor and the heartbeat time and
// is never held across a request; saveMu serialises the writes of the token file (saveMu, then
// mu). lifeMu guards the start state and is never held with mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/model.h"
#include "config/config.h"

namespace kestovan::bot::weixin {

// A text member the API sends as a JSON string or a JSON number: null gives "", a string its
// value, a number its literal exactly as sent (never through floating point).
struct ilinkString {
  std::string value;
  bool operator==(const ilinkString&) const = default;
};
// Any other JSON value: "ilink string: expected string or number, got <the value as JSON>". v
// comes from base::ParseJsonKeepNumbers (numbers as raw JSON).
base::Result<ilinkString> ilinkStringFromJson(const base::Json& v);

// One update-style entry of a poll response.
struct ilinkUpdate {
  int64_t UpdateID = 0;
  std::string UpdateType;
  struct user {
    std::string UserID;
    std::string UserName;
  };
  struct message {
    ilinkString MessageID;
    std::string ChatID;
    std::string ChatType;
    user From;
    std::string Text;
    int64_t Timestamp = 0;
  } Message;
};

// One message-style entry of a poll response.
struct ilinkMessage {
  ilinkString MessageID;
  std::string FromUserID;
  std::string ToUserID;
  std::string RoomID;
  std::string ChatRoomID;
  std::string ContextToken;
  int64_t MsgType = 0;
  struct item {
    int64_t Type = 0;
    std::string Text;  // "text_item"."text"
  };
  std::vector<item> ItemList;
};

// The body of getupdates.
struct ilinkResponse {
  int64_t Ret = 0;
  int64_t Errcode = 0;
  std::string Errmsg;
  std::vector<ilinkUpdate> Updates;
  std::vector<ilinkMessage> Msgs;
  bool HasMore = false;
  std::string ContextToken;
  std::string GetUpdatesBuf;
  int64_t LongpollingTimeoutMs = 0;
};

// The answer of sendmessage ("message_id" only there) and sendtyping.
struct ilinkSendResponse {
  int64_t Ret = 0;
  int64_t Errcode = 0;
  std::string Errmsg;
  ilinkString MessageID;
};

// Decoders of the response bodies: unknown members are ignored, null reads as the empty value and
// a member of the wrong type fails the whole document.
base::Result<ilinkResponse> decodeIlinkResponse(std::string_view body);
base::Result<ilinkSendResponse> decodeIlinkSendResponse(std::string_view body);

// The text of a message: the non-empty texts of its items of type 1, joined by "\n" and trimmed.
std::string extractIlinkText(const ilinkMessage& m);

// The path of an account's context-token file, "" when the state folder is unknown or the key is
// no plain file name.
std::string contextTokenPath(std::string_view account_key);

// What the adapter is made with besides its settings.
struct AdapterOptions {
  // Every pause of the poll loop and every time reading; null: the system clock.
  base::Clock* clock = nullptr;
};

class adapter final : public Adapter {
 public:
  adapter(config::WeixinBotConfig cfg, const Logger* logger, AdapterOptions opts = {});
  ~adapter() override;
  adapter(const adapter&) = delete;
  adapter& operator=(const adapter&) = delete;

  std::shared_ptr<base::Chan<InboundMessage>> Messages() override;
  std::string Name() override { return std::string(kPlatformWeixin); }
  bot::Platform Platform() override { return std::string(kPlatformWeixin); }
  std::pair<SendResult, base::Error> Send(const base::Context& ctx,
                                          const OutboundMessage& msg) override;
  base::Error SendTyping(const base::Context& ctx, std::string_view chat_id) override;
  base::Error Start(const base::Context& ctx) override;
  // Cancels the poll task and waits for it; harmless before Start and when repeated.
  base::Error Stop() override;

  // ---- the pieces, public for the package's tests ----

  // What one request is made with, resolved afresh each time (a new login takes effect at once).
  struct credential {
    std::string token;
    // The bot's own user ID: the saved account's "ilink_bot_id", else the account key.
    std::string selfID;
  };
  // The bot token: the variable named by token_env, the saved account of the account key, and
  // (only when account_id is empty) the first usable saved account; the token-missing error when
  // none gives one, and an error for a token with a control character (it goes into a header).
  base::Result<credential> resolveCredential() const;
  base::Error tokenMissingError() const;
  // The refusal of a configured api_base the bot token must not go to: one that is neither https
  // nor http to a loopback host, or carries user information, a query or a fragment.
  base::Error refusedBaseError() const;
  // account_id as written, "default" when empty.
  std::string accountKey() const;
  // The configured api_base as written; else the saved account's base URL (trailing "/" removed)
  // when it passes the platform's host check; else the default base.
  std::string apiBase() const;

  // One poll: the updates of the response (its "msgs" are queued before this returns).
  base::Result<std::vector<ilinkUpdate>> getUpdates(const base::Context& ctx);
  void pollLoop(const base::Context& ctx);
  void handleUpdate(const ilinkUpdate& u);
  void handleIlinkMessage(const ilinkMessage& m, std::string_view self_id);
  void logPollHealth(const ilinkResponse& resp);
  base::Result<SendResult> sendMessage(const base::Context& ctx, std::string_view chat_id,
                                       std::string_view text);
  base::Error sendTyping(const base::Context& ctx, std::string_view chat_id);

  std::string contextToken(std::string_view chat_id);
  // A non-empty token replaces the chat's entry, an empty one removes it; the file is saved.
  void setContextToken(std::string_view chat_id, std::string_view token);
  void loadContextTokens();
  void saveContextTokens();
  std::map<std::string, std::string> contextTokensSnapshot();
  std::string syncCursor();

 private:
  // POSTs body to the API base followed by path with the iLink headers; the whole answer body.
  base::Result<std::string> post(const base::Context& ctx, std::string_view path,
                                 std::string_view token, base::Json body);
  void enqueue(InboundMessage msg, std::string_view source);
  // "kestovan-<ns>", strictly increasing within the adapter even when the clock stands still.
  std::string nextClientID();

  config::WeixinBotConfig cfg;
  Logger logger;
  base::Clock* clock;     // never null
  std::string tokenFile;  // "" when there is none

  std::mutex lifeMu;
  bool started = false;
  std::shared_ptr<base::Chan<InboundMessage>> msgCh;
  base::CancelFunc cancel;
  std::thread pollThread;

  std::mutex mu;
  std::map<std::string, std::string> contextTokens;
  std::string syncBuf;
  std::optional<base::Time> lastPollLog;
  int64_t lastClientID = 0;

  std::mutex saveMu;
  mutable std::atomic<bool> baseRefusalLogged{false};  // warned once of a refused saved base
  std::once_flag pollReadyOnce;  // the "ready" line, once in the adapter's life
};

// The adapter for a copy of the "bot.weixin" settings, not started.
std::shared_ptr<adapter> NewAdapter(config::WeixinBotConfig cfg, const Logger* logger,
                                    AdapterOptions opts = {});

// One plain text to a chat, for the desktop's connection test: an adapter made from these
// settings (not started; the process's default logger, tagged "platform" "weixin"; no chat's
// context token) sends a message that carries only the chat ID and the text. The token comes
// from the variable or a saved login as for a running adapter; an api_base the adapter would
// refuse at its start is refused here too, before anything is sent.
std::pair<SendResult, base::Error> SendText(const base::Context& ctx, bool enabled,
                                            std::string_view account_id,
                                            std::string_view token_env,
                                            std::string_view api_base, std::string_view chat_id,
                                            std::string_view text);

}  // namespace kestovan::bot::weixin
