// The chat message model that the gateway and the platform adapters share: inbound and outbound
// messages, send results, the adapter contract with its optional capabilities, the binding of a
// configured connection, the reconnect loop and the digest under which identifiers are logged.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"

namespace kestovan::bot {

// A chat platform: "qq", "feishu" (Feishu and Lark; the binding's domain tells them apart) or
// "weixin".
using Platform = std::string;
inline constexpr std::string_view kPlatformQQ = "qq";
inline constexpr std::string_view kPlatformFeishu = "feishu";
inline constexpr std::string_view kPlatformWeixin = "weixin";

// The kind of chat: "dm", "group", "guild", "direct" or "thread".
using ChatType = std::string;
inline constexpr std::string_view kChatDM = "dm";
inline constexpr std::string_view kChatGroup = "group";
inline constexpr std::string_view kChatGuild = "guild";
inline constexpr std::string_view kChatDirect = "direct";
inline constexpr std::string_view kChatThread = "thread";

// One attachment the adapter carries itself. When Load is set it is called instead of reading
// Data; the name it returns is used when Name is empty.
struct InboundMedia {
  struct Loaded {
    std::string Data;
    std::string Name;
  };
  std::string Name;
  std::string MIME;
  std::string Data;
  std::function<base::Result<Loaded>(const base::Context&)> Load;
  std::string FailureText;  // told to the model when the item cannot be stored
};

// The origin of a chat session; the session key is built from it.
struct SessionSource {
  bot::Platform Platform;
  std::string ConnectionID;
  std::string Domain;
  bot::ChatType ChatType;
  std::string ChatID;
  std::string UserID;
  std::string ThreadID;

  bool operator==(const SessionSource&) const = default;
};

// One message from a chat.
struct InboundMessage {
  bot::Platform Platform;
  std::string ConnectionID;
  std::string Domain;
  bot::ChatType ChatType;
  std::string ChatID;
  std::string UserID;
  std::string UserName;
  std::string OperatorID;  // who pressed a card button; takes UserID's place when set
  std::string Text;
  std::string MessageID;
  std::string ThreadID;
  std::vector<std::string> MediaURLs;
  std::vector<InboundMedia> Media;                                   // never serialised
  std::function<std::string(const base::Context&)> ResolveUserName;  // never serialised
  std::any Raw;                                                      // never serialised

  SessionSource Session() const;
};

struct InlineKeyboardButton {
  std::string ID;
  std::string Label;
  int Style = 0;  // 0 plain, 1 emphasised
  std::string CallbackID;

  bool operator==(const InlineKeyboardButton&) const = default;
};
struct InlineKeyboardRow {
  std::vector<InlineKeyboardButton> Buttons;
  bool operator==(const InlineKeyboardRow&) const = default;
};
struct InlineKeyboard {
  std::vector<InlineKeyboardRow> Rows;
  bool operator==(const InlineKeyboard&) const = default;
};

struct InteractiveCardElement {
  std::string Tag;      // "markdown" or "action"
  std::string Content;  // Markdown of a text element
  base::Json Extra = base::Json::object();  // further attributes copied as they stand
};
struct InteractiveCard {
  std::string Header;
  std::vector<InteractiveCardElement> Elements;
};

// One message the gateway wants sent.
struct OutboundMessage {
  std::string ConnectionID;
  std::string Domain;
  std::string ChatID;
  bot::ChatType ChatType;
  std::string Text;
  std::vector<std::string> MediaURLs;
  std::string ReplyToMsgID;
  std::optional<InlineKeyboard> Keyboard;
  std::optional<InteractiveCard> Card;
};

// What one send delivered. Adapters leave Err empty and report failure through Send's error.
struct SendResult {
  std::string MessageID;
  std::vector<std::string> MessageIDs;
  base::Error Err;

  std::vector<std::string> DeliveredMessageIDs() const;
  void Merge(const SendResult& other);
};

// Serialised forms (keys and omissions of the wire records).
base::Json ToJson(const InboundMessage& m);
base::Json ToJson(const InboundMedia& m);
base::Json ToJson(const SessionSource& s);
base::Json ToJson(const OutboundMessage& m);
base::Json ToJson(const InlineKeyboard& k);
base::Json ToJson(const InteractiveCard& c);
base::Json ToJson(const SendResult& r);

// A clean-up action returned by a pending reaction: removes the mark again.
using ReactionCleanup = std::function<void()>;

// One live connection to a chat platform. Send, SendTyping and the capabilities are called from
// many tasks at once; Messages has one reader, the binding's dispatch task.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // The receive end of the adapter's queue (room for 64, filled without blocking); closing it
  // ends the binding's dispatch. Null before Start.
  virtual std::shared_ptr<base::Chan<InboundMessage>> Messages() = 0;
  virtual std::string Name() = 0;
  virtual bot::Platform Platform() = 0;
  // Delivers one logical message; on failure the result lists what was delivered before it.
  virtual std::pair<SendResult, base::Error> Send(const base::Context& ctx,
                                                  const OutboundMessage& msg) = 0;
  virtual base::Error SendTyping(const base::Context& ctx, std::string_view chat_id) = 0;
  // Connects, starts the receive tasks (which end with ctx) and returns promptly.
  virtual base::Error Start(const base::Context& ctx) = 0;
  // Harmless on an adapter never started, and when repeated.
  virtual base::Error Stop() = 0;
};

// Optional capability: replaces the content of a message the bot sent earlier.
class messageEditor {
 public:
  virtual ~messageEditor() = default;
  virtual base::Error EditMessage(const base::Context& ctx, std::string_view message_id,
                                  const OutboundMessage& msg) = 0;
};

// Optional capability: marks an inbound message as being worked on; the clean-up removes it.
class pendingReactionAdapter {
 public:
  virtual ~pendingReactionAdapter() = default;
  virtual base::Result<ReactionCleanup> AddPendingReaction(const base::Context& ctx,
                                                           std::string_view message_id) = 0;
};

inline messageEditor* asMessageEditor(Adapter* a) { return dynamic_cast<messageEditor*>(a); }
inline pendingReactionAdapter* asPendingReactionAdapter(Adapter* a) {
  return dynamic_cast<pendingReactionAdapter*>(a);
}

// One configured connection handed to the gateway.
struct AdapterBinding {
  std::string ID;      // runtime identifier, unique among the gateway's bindings
  std::string Domain;  // "feishu" or "lark" for Feishu/Lark; may be empty
  bot::Platform Platform;
  std::shared_ptr<bot::Adapter> Adapter;
};

// A logger with fixed fields ("component", "platform", ...) written before each record's own.
class Logger {
 public:
  Logger() = default;
  Logger With(std::string_view key, std::string_view value) const;
  void Debug(std::string_view msg, base::log::Fields fields = {}) const {
    write(base::log::Level::kDebug, msg, fields);
  }
  void Info(std::string_view msg, base::log::Fields fields = {}) const {
    write(base::log::Level::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, base::log::Fields fields = {}) const {
    write(base::log::Level::kWarn, msg, fields);
  }
  void Error(std::string_view msg, base::log::Fields fields = {}) const {
    write(base::log::Level::kError, msg, fields);
  }

 private:
  void write(base::log::Level level, std::string_view msg, base::log::Fields fields) const;
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> fixed_;
};

// Pauses of the reconnect loop; zero or negative values take the defaults (1 s, 30 s, 60 s).
struct RetryConfig {
  base::Duration Initial{0};
  base::Duration Max{0};
  base::Duration ResetAfter{0};

  RetryConfig withDefaults() const;
};

// Keeps a connection up: calls connect again after a growing pause until ctx ends. Pauses run on
// clock (null: the system clock).
void RunWithRetry(const base::Context& ctx, const Logger* logger, std::string_view name,
                  RetryConfig cfg, const std::function<base::Error(const base::Context&)>& connect,
                  base::Clock* clock = nullptr);
base::Duration nextDelay(base::Duration current, base::Duration max);

// True when d passed, false when ctx ended first (at once when it has ended already).
bool SleepCtx(const base::Context& ctx, base::Duration d, base::Clock* clock = nullptr);

// Runs fn (an adapter's or connection's operation); an exception it throws becomes the error,
// with the exception's text ("unknown exception" for one that is no std::exception).
base::Error callCatching(const std::function<base::Error()>& fn);

// The log digest of an identifier: empty for an empty text, else 12 lowercase hex digits.
std::string hashID(std::string_view id);

// Text without the Unicode white space at its ends; blank when nothing else is left.
std::string botTrimmed(std::string_view s);
bool botBlank(std::string_view s);
// A word as it is compared: trimmed and in lower case.
std::string botLowerWord(std::string_view s);
// A session key as the logs show it: its first 8 characters.
std::string sessionLogKey(std::string_view key);
// The words of a command from index from on, joined by single spaces and trimmed ("" when there
// are none).
std::string botJoinWords(const std::vector<std::string>& words, size_t from);
// Whether word is one of words (exact comparison).
bool botWordIn(std::string_view word, std::initializer_list<std::string_view> words);
// How many entries a listing in a chat reply shows at most.
inline constexpr int kBotListLimit = 20;

}  // namespace kestovan::bot
