#include "bot/weixin/adapter.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "bot/weixin/ilink.h"
#include "bot/weixin/login.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "netclient/http.h"

namespace kestovan::bot::weixin {
namespace {

namespace fs = std::filesystem;

constexpr size_t kInboundQueue = 64;
constexpr base::Duration kFirstPollDelay = std::chrono::seconds(2);
constexpr base::Duration kFailureDelay = std::chrono::seconds(5);
constexpr base::Duration kEmptyPollDelay = std::chrono::milliseconds(500);
constexpr base::Duration kHeartbeatEvery = std::chrono::seconds(300);
constexpr std::string_view kDefaultAccountKey = "default";
constexpr std::string_view kTokenFileSuffix = ".context-tokens.json";

// ---- reading the API's JSON (numbers arrive as raw JSON, see ParseJsonKeepNumbers) ----

// Where a failure names a member: ilink field "key".
std::string fieldPath(std::string_view key) { return fmt::format("ilink field \"{}\"", key); }

base::Error typeError(const base::Json& v, std::string_view key, std::string_view want) {
  return base::jsondecode::TypeError(v, fieldPath(key), want);
}

// The member key of obj, null when it is absent or JSON null.
const base::Json* member(const base::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Error readString(const base::Json& obj, std::string_view key, std::string& out) {
  return base::jsondecode::DecodeString(member(obj, key), out, fieldPath(key));
}

base::Error readInt(const base::Json& obj, std::string_view key, int64_t& out) {
  return base::jsondecode::DecodeInt(member(obj, key), out, fieldPath(key));
}

base::Error readBool(const base::Json& obj, std::string_view key, bool& out) {
  return base::jsondecode::DecodeBool(member(obj, key), out, fieldPath(key));
}

base::Error readIlinkString(const base::Json& obj, std::string_view key, ilinkString& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return base::Error();
  auto s = ilinkStringFromJson(*it);
  if (!s) return s.error();
  out = std::move(*s);
  return base::Error();
}

// The object member key, null when absent or null; an error when it is no object.
base::Result<const base::Json*> readObject(const base::Json& obj, std::string_view key) {
  const base::Json* v = member(obj, key);
  if (v != nullptr && !v->is_object()) return base::Fail(typeError(*v, key, "object"));
  return v;
}

base::Result<const base::Json*> readArray(const base::Json& obj, std::string_view key) {
  const base::Json* v = member(obj, key);
  if (v != nullptr && !v->is_array()) return base::Fail(typeError(*v, key, "array"));
  return v;
}

// The list member key decoded entry by entry into out; absent or null: nothing. A null entry is
// an empty record (a missing sender, no text: the handlers skip it), never a failure of the
// whole answer, which would hold the cursor on it for good.
template <typename T, typename Decode>
base::Error readList(const base::Json& obj, std::string_view key, Decode decode,
                     std::vector<T>& out) {
  auto list = readArray(obj, key);
  if (!list) return list.error();
  if (*list == nullptr) return base::Error();
  for (const base::Json& v : **list) {
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    auto one = decode(v);
    if (!one) return one.error();
    out.push_back(std::move(*one));
  }
  return base::Error();
}

base::Result<ilinkMessage::item> decodeItem(const base::Json& v) {
  if (!v.is_object()) return base::Fail(typeError(v, "item_list", "object"));
  ilinkMessage::item item;
  if (auto err = readInt(v, "type", item.Type)) return base::Fail(err);
  auto text = readObject(v, "text_item");
  if (!text) return base::Fail(text.error());
  if (*text != nullptr) {
    if (auto err = readString(**text, "text", item.Text)) return base::Fail(err);
  }
  return item;
}

base::Result<ilinkUpdate> decodeUpdate(const base::Json& v) {
  if (!v.is_object()) return base::Fail(typeError(v, "updates", "object"));
  ilinkUpdate u;
  if (auto err = base::FirstError(
          {readInt(v, "update_id", u.UpdateID), readString(v, "update_type", u.UpdateType)})) {
    return base::Fail(err);
  }
  auto msg = readObject(v, "message");
  if (!msg) return base::Fail(msg.error());
  if (*msg == nullptr) return u;
  const base::Json& m = **msg;
  if (auto err = base::FirstError({readIlinkString(m, "message_id", u.Message.MessageID),
                             readString(m, "chat_id", u.Message.ChatID),
                             readString(m, "chat_type", u.Message.ChatType),
                             readString(m, "text", u.Message.Text),
                             readInt(m, "timestamp", u.Message.Timestamp)})) {
    return base::Fail(err);
  }
  auto from = readObject(m, "from");
  if (!from) return base::Fail(from.error());
  if (*from != nullptr) {
    if (auto err = base::FirstError({readString(**from, "user_id", u.Message.From.UserID),
                               readString(**from, "user_name", u.Message.From.UserName)})) {
      return base::Fail(err);
    }
  }
  return u;
}

base::Result<ilinkMessage> decodeMessage(const base::Json& v) {
  if (!v.is_object()) return base::Fail(typeError(v, "msgs", "object"));
  ilinkMessage m;
  if (auto err = base::FirstError(
          {readIlinkString(v, "message_id", m.MessageID),
           readString(v, "from_user_id", m.FromUserID), readString(v, "to_user_id", m.ToUserID),
           readString(v, "room_id", m.RoomID), readString(v, "chat_room_id", m.ChatRoomID),
           readString(v, "context_token", m.ContextToken), readInt(v, "msg_type", m.MsgType)})) {
    return base::Fail(err);
  }
  if (auto err = readList(v, "item_list", decodeItem, m.ItemList)) return base::Fail(err);
  return m;
}

base::Result<base::Json> parseObject(std::string_view body) {
  auto doc = base::ParseJsonKeepNumbers(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(base::NewError(
        fmt::format("json: cannot unmarshal {} into an ilink response",
                    base::JsonTypeName(base::JsonKindOf(*doc), base::JsonTypeWords::Go))));
  }
  return doc;
}

base::Json baseInfo() { return base::Json{{"channel_version", "2.2.0"}}; }

}  // namespace

// ---- records ----

base::Result<ilinkString> ilinkStringFromJson(const base::Json& v) {
  if (v.is_null()) return ilinkString{};
  if (v.is_string()) return ilinkString{v.get<std::string>()};
  if (base::IsRawJson(v)) return ilinkString{base::RawJsonText(v)};
  if (v.is_number()) return ilinkString{base::CompactJson(v)};
  return base::Fail(
      base::NewError("ilink string: expected string or number, got " + base::CompactJson(v)));
}

base::Result<ilinkResponse> decodeIlinkResponse(std::string_view body) {
  auto doc = parseObject(body);
  if (!doc) return base::Fail(doc.error());
  const base::Json& d = *doc;
  ilinkResponse r;
  if (auto err = base::FirstError({readInt(d, "ret", r.Ret), readInt(d, "errcode", r.Errcode),
                             readString(d, "errmsg", r.Errmsg), readBool(d, "has_more", r.HasMore),
                             readString(d, "context_token", r.ContextToken),
                             readString(d, "get_updates_buf", r.GetUpdatesBuf),
                             readInt(d, "longpolling_timeout_ms", r.LongpollingTimeoutMs)})) {
    return base::Fail(err);
  }
  if (auto err = base::FirstError({readList(d, "updates", decodeUpdate, r.Updates),
                             readList(d, "msgs", decodeMessage, r.Msgs)})) {
    return base::Fail(err);
  }
  return r;
}

base::Result<ilinkSendResponse> decodeIlinkSendResponse(std::string_view body) {
  auto doc = parseObject(body);
  if (!doc) return base::Fail(doc.error());
  ilinkSendResponse r;
  if (auto err = base::FirstError({readInt(*doc, "ret", r.Ret), readInt(*doc, "errcode", r.Errcode),
                             readString(*doc, "errmsg", r.Errmsg),
                             readIlinkString(*doc, "message_id", r.MessageID)})) {
    return base::Fail(err);
  }
  return r;
}

std::string extractIlinkText(const ilinkMessage& m) {
  std::string out;
  bool first = true;
  for (const auto& item : m.ItemList) {
    if (item.Type != 1 || item.Text.empty()) continue;
    if (!first) out += '\n';
    out += item.Text;
    first = false;
  }
  return std::string(base::TrimUnicodeSpace(out));
}

std::string contextTokenPath(std::string_view account_key) {
  const std::string dir = ilinkAccountsDir();
  if (dir.empty() || account_key.empty() || checkAccountID(account_key)) return {};
  return (fs::path(dir) / (std::string(account_key) + std::string(kTokenFileSuffix))).string();
}

// ---- the adapter ----

adapter::adapter(config::WeixinBotConfig settings, const Logger* log, AdapterOptions opts)
    : cfg(std::move(settings)),
      logger((log ? *log : Logger()).With("platform", kPlatformWeixin)),
      clock(opts.clock ? opts.clock : &base::RealClock()) {
  tokenFile = contextTokenPath(accountKey());
}

adapter::~adapter() { (void)Stop(); }

std::shared_ptr<adapter> NewAdapter(config::WeixinBotConfig cfg, const Logger* logger,
                                    AdapterOptions opts) {
  return std::make_shared<adapter>(std::move(cfg), logger, opts);
}

std::pair<SendResult, base::Error> SendText(const base::Context& ctx, bool enabled,
                                            std::string_view account_id,
                                            std::string_view token_env,
                                            std::string_view api_base, std::string_view chat_id,
                                            std::string_view text) {
  config::WeixinBotConfig cfg;
  cfg.enabled = enabled;
  cfg.account_id = std::string(account_id);
  cfg.token_env = std::string(token_env);
  cfg.api_base = std::string(api_base);
  const Logger logger;
  // Never started, so the context tokens of the account's file are not read: the table is empty.
  std::shared_ptr<adapter> a = NewAdapter(std::move(cfg), &logger);
  if (base::Error err = a->refusedBaseError()) return {SendResult{}, err};
  OutboundMessage msg;
  msg.ChatID = std::string(chat_id);
  msg.Text = std::string(text);
  return a->Send(ctx, msg);
}

std::shared_ptr<base::Chan<InboundMessage>> adapter::Messages() {
  std::lock_guard lock(lifeMu);
  return msgCh;
}

std::string adapter::accountKey() const {
  return cfg.account_id.empty() ? std::string(kDefaultAccountKey) : cfg.account_id;
}

base::Error adapter::tokenMissingError() const {
  if (!base::TrimSpace(cfg.token_env).empty()) {
    return base::NewError(cfg.token_env + " not set and no saved weixin account is available");
  }
  return base::NewError("weixin token is not configured and no saved weixin account is available");
}

base::Error adapter::refusedBaseError() const {
  // The bot token goes to this base: a plain-http base is accepted only on this machine.
  if (cfg.api_base.empty() || IsAllowedConfiguredBase(cfg.api_base)) return base::Error();
  return base::NewError(
      fmt::format("weixin api_base {} refused: it must be an https URL, or http to a loopback "
                  "host, without user information, query or fragment",
                  base::Quote(netclient::RedactURL(cfg.api_base))));
}

base::Result<adapter::credential> adapter::resolveCredential() const {
  credential c;
  c.selfID = accountKey();
  std::optional<savedAccount> own;
  if (auto acc = loadSavedAccount(accountKey())) own = std::move(*acc);
  if (own && !own->IlinkBotID.empty()) c.selfID = own->IlinkBotID;

  if (!cfg.token_env.empty()) c.token = base::env::Get(cfg.token_env);
  if (c.token.empty() && own) c.token = own->Token;
  if (c.token.empty() && cfg.account_id.empty()) {
    if (auto any = loadAnySavedAccount(); any && !any->Token.empty()) {
      c.token = any->Token;
      if (!any->IlinkBotID.empty()) c.selfID = any->IlinkBotID;
    }
  }
  if (c.token.empty()) return base::Fail(tokenMissingError());
  // It goes into a header line: a line break in it would add headers of the variable's or the
  // file's choosing to every request.
  if (std::any_of(c.token.begin(), c.token.end(),
                  [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; })) {
    return base::Fail(base::NewError("weixin bot token holds a control character"));
  }
  return c;
}

std::string adapter::apiBase() const {
  if (!cfg.api_base.empty()) return cfg.api_base;
  if (auto acc = loadSavedAccount(accountKey()); acc && !acc->BaseURL.empty()) {
    std::string base = acc->BaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The bot token goes wherever this points, and the file is only as trustworthy as the state
    // folder: a base the login itself would not have kept is not used.
    if (!base.empty() && IsAllowedAccountBase(base)) return base;
    if (!base.empty() && !baseRefusalLogged.exchange(true)) {
      logger.Warn("weixin saved base url refused; using the default",
                  {{"account", hashID(accountKey())}});
    }
  }
  return DefaultAPIBase();
}

base::Result<std::string> adapter::post(const base::Context& ctx, std::string_view path,
                                        std::string_view token, base::Json body) {
  body["base_info"] = baseInfo();
  std::string bytes = base::CompactJson(body);
  netclient::Request req;
  req.method = "POST";
  req.url = apiBase() + std::string(path);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("AuthorizationType", "ilink_bot_token");
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  req.headers.Set("Content-Length", std::to_string(bytes.size()));
  req.headers.Set("X-WECHAT-UIN", randomWechatUIN());
  req.headers.Set("iLink-App-Id", std::string(kIlinkAppID));
  req.headers.Set("iLink-App-ClientVersion", std::string(kIlinkClientVersion));
  req.body = std::move(bytes);
  // The status is not looked at: the API answers failures in the body.
  auto reply = ilinkRoundTrip(ctx, std::move(req));
  if (!reply) return base::Fail(reply.error());
  return std::move(reply->Body);
}

base::Error adapter::Start(const base::Context& ctx) {
  std::lock_guard life(lifeMu);
  if (started) return base::NewError("weixin adapter: already started");
  if (base::Error err = refusedBaseError()) return err;
  msgCh = base::MakeChan<InboundMessage>(kInboundQueue);
  loadContextTokens();
  if (auto c = resolveCredential(); !c) return c.error();
  auto [run, cancel_run] = base::WithCancel(ctx);
  cancel = cancel_run;
  started = true;
  logger.Info("weixin polling started",
              {{"account", hashID(accountKey())}, {"api_base", apiBase()}});
  pollThread = std::thread([this, run = run] {
    try {
      pollLoop(run);
    } catch (const std::exception& e) {
      logger.Error("weixin poll task failed", {{"err", e.what()}});
    } catch (...) {
      logger.Error("weixin poll task failed", {{"err", "unknown exception"}});
    }
  });
  return base::Error();
}

base::Error adapter::Stop() {
  std::thread poll;
  {
    std::lock_guard life(lifeMu);
    cancel();
    poll = std::move(pollThread);
  }
  // The request in flight ends with the context, and every pause wakes on it. (The task holds
  // no reference to the adapter, so this never runs on the task itself.)
  if (poll.joinable()) poll.join();
  return base::Error();
}

void adapter::pollLoop(const base::Context& ctx) {
  if (!SleepCtx(ctx, kFirstPollDelay, clock)) return;
  while (!ctx.Done()) {
    auto updates = getUpdates(ctx);
    if (!updates) {
      if (ctx.Done()) return;
      logger.Error("getupdates failed", {{"err", updates.error()}});
      if (!SleepCtx(ctx, kFailureDelay, clock)) return;
      continue;
    }
    for (const auto& u : *updates) handleUpdate(u);
    if (updates->empty() && !SleepCtx(ctx, kEmptyPollDelay, clock)) return;
  }
}

base::Result<std::vector<ilinkUpdate>> adapter::getUpdates(const base::Context& ctx) {
  auto cred = resolveCredential();
  if (!cred) return base::Fail(cred.error());
  base::Json body = base::Json::object();
  {
    std::lock_guard lock(mu);
    body["get_updates_buf"] = syncBuf;
  }
  auto text = post(ctx, "/ilink/bot/getupdates", cred->token, std::move(body));
  if (!text) return base::Fail(text.error());
  auto resp = decodeIlinkResponse(*text);
  if (!resp) return base::Fail(resp.error());
  if (resp->Ret != 0 || resp->Errcode != 0) {
    return base::Fail(base::NewError(fmt::format("getupdates error ret={} errcode={}: {}",
                                                 resp->Ret, resp->Errcode, resp->Errmsg)));
  }
  std::call_once(pollReadyOnce, [&] {
    logger.Info("weixin getupdates ready",
                {{"account", hashID(accountKey())}, {"api_base", apiBase()}});
  });
  logPollHealth(*resp);
  {
    std::lock_guard lock(mu);
    if (!resp->GetUpdatesBuf.empty()) syncBuf = resp->GetUpdatesBuf;
  }
  for (const auto& m : resp->Msgs) handleIlinkMessage(m, cred->selfID);
  return std::move(resp->Updates);
}

void adapter::logPollHealth(const ilinkResponse& resp) {
  bool log = false;
  {
    std::lock_guard lock(mu);
    const base::Time now = clock->Now();
    log = !resp.Updates.empty() || !resp.Msgs.empty() || !lastPollLog ||
          now - *lastPollLog >= kHeartbeatEvery;
    if (log) lastPollLog = now;
  }
  if (!log) return;
  logger.Info("weixin getupdates heartbeat", {{"updates", resp.Updates.size()},
                                              {"msgs", resp.Msgs.size()},
                                              {"has_more", resp.HasMore},
                                              {"timeout_ms", resp.LongpollingTimeoutMs}});
}

void adapter::handleUpdate(const ilinkUpdate& u) {
  if (u.UpdateType != "message") {
    logger.Info("weixin update ignored",
                {{"reason", "non_message"}, {"update_type", u.UpdateType}});
    return;
  }
  InboundMessage msg;
  msg.Platform = std::string(kPlatformWeixin);
  msg.ChatType = std::string(u.Message.ChatType == "group" ? kChatGroup : kChatDM);
  msg.ChatID = u.Message.ChatID;
  msg.UserID = u.Message.From.UserID;
  msg.UserName = u.Message.From.UserName;
  msg.Text = u.Message.Text;
  msg.MessageID = u.Message.MessageID.value;
  enqueue(std::move(msg), "update");
}

void adapter::handleIlinkMessage(const ilinkMessage& m, std::string_view self_id) {
  const std::string key = accountKey();
  // The bot itself under its account key or its platform ID.
  auto isSelf = [&](std::string_view id) { return id == key || id == self_id; };
  if (m.FromUserID.empty() || isSelf(m.FromUserID)) {
    logger.Info("weixin message ignored", {{"reason", "self_or_missing_sender"},
                                           {"from", hashID(m.FromUserID)},
                                           {"message", hashID(m.MessageID.value)}});
    return;
  }
  std::string text = extractIlinkText(m);
  if (text.empty()) {
    logger.Info("weixin message ignored", {{"reason", "empty_text"},
                                           {"from", hashID(m.FromUserID)},
                                           {"message", hashID(m.MessageID.value)}});
    return;
  }
  ChatType chat_type = std::string(kChatGroup);
  std::string chat_id = !m.RoomID.empty() ? m.RoomID : m.ChatRoomID;
  if (chat_id.empty()) {
    if (!m.ToUserID.empty() && !isSelf(m.ToUserID) && m.MsgType == 1) {
      chat_id = m.ToUserID;
    } else {
      chat_type = std::string(kChatDM);
      chat_id = m.FromUserID;
    }
  }
  if (!m.ContextToken.empty()) setContextToken(chat_id, m.ContextToken);
  InboundMessage msg;
  msg.Platform = std::string(kPlatformWeixin);
  msg.ChatType = std::move(chat_type);
  msg.ChatID = std::move(chat_id);
  msg.UserID = m.FromUserID;
  msg.UserName = m.FromUserID;
  msg.Text = std::move(text);
  msg.MessageID = m.MessageID.value;
  enqueue(std::move(msg), "message");
}

void adapter::enqueue(InboundMessage msg, std::string_view source) {
  std::shared_ptr<base::Chan<InboundMessage>> ch = Messages();
  const std::string chat_type = msg.ChatType, chat = hashID(msg.ChatID), user = hashID(msg.UserID),
                    id = hashID(msg.MessageID);
  const size_t chars = base::RuneCount(msg.Text);
  if (!ch || !ch->TrySend(std::move(msg))) {
    logger.Warn("weixin message channel full");
    return;
  }
  logger.Info("weixin inbound queued", {{"source", source},
                                        {"chat_type", chat_type},
                                        {"chat", chat},
                                        {"user", user},
                                        {"message", id},
                                        {"text_chars", chars}});
}

std::string adapter::nextClientID() {
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count();
  std::lock_guard lock(mu);
  if (ns <= lastClientID) ns = lastClientID + 1;
  lastClientID = ns;
  return "kestovan-" + std::to_string(ns);
}

std::pair<SendResult, base::Error> adapter::Send(const base::Context& ctx,
                                                 const OutboundMessage& msg) {
  auto r = sendMessage(ctx, msg.ChatID, msg.Text);
  if (!r) return {SendResult{}, r.error()};
  return {std::move(*r), base::Error()};
}

base::Result<SendResult> adapter::sendMessage(const base::Context& ctx, std::string_view chat_id,
                                              std::string_view text) {
  // Each failure with a stored token drops that token, so the rounds end once the store holds
  // none for the chat (or the platform accepts the message).
  for (;;) {
    auto cred = resolveCredential();
    if (!cred) return base::Fail(cred.error());
    base::Json item = {{"type", 1}, {"text_item", {{"text", std::string(text)}}}};
    base::Json m = {{"from_user_id", ""},          {"to_user_id", std::string(chat_id)},
                    {"client_id", nextClientID()}, {"message_type", 2},
                    {"message_state", 2},          {"item_list", base::Json::array({item})}};
    if (std::string token = contextToken(chat_id); !token.empty()) m["context_token"] = token;
    base::Json body = base::Json::object();
    body["msg"] = std::move(m);
    auto answer = post(ctx, "/ilink/bot/sendmessage", cred->token, std::move(body));
    if (!answer) return base::Fail(answer.error());
    auto resp = decodeIlinkSendResponse(*answer);
    if (!resp) return base::Fail(resp.error());
    if (resp->Ret == 0 && resp->Errcode == 0) {
      SendResult out;
      out.MessageID = resp->MessageID.value;
      return out;
    }
    if (contextToken(chat_id).empty()) {
      return base::Fail(base::NewError(fmt::format("sendmessage error ret={} errcode={}: {}",
                                                   resp->Ret, resp->Errcode, resp->Errmsg)));
    }
    // A stale token is the likely cause: forget it and send once more without one.
    setContextToken(chat_id, "");
  }
}

base::Error adapter::SendTyping(const base::Context& ctx, std::string_view chat_id) {
  return sendTyping(ctx, chat_id);
}

base::Error adapter::sendTyping(const base::Context& ctx, std::string_view chat_id) {
  auto cred = resolveCredential();
  if (!cred) return cred.error();
  base::Json body = {{"ilink_user_id", std::string(chat_id)}, {"status", 1}};
  if (std::string token = contextToken(chat_id); !token.empty()) body["context_token"] = token;
  auto answer = post(ctx, "/ilink/bot/sendtyping", cred->token, std::move(body));
  if (!answer) return answer.error();
  auto resp = decodeIlinkSendResponse(*answer);
  if (!resp) return resp.error();
  if (resp->Ret != 0 || resp->Errcode != 0) {
    return base::NewError(fmt::format("sendtyping error ret={} errcode={}: {}", resp->Ret,
                                      resp->Errcode, resp->Errmsg));
  }
  return base::Error();
}

// ---- the context-token store ----

std::string adapter::contextToken(std::string_view chat_id) {
  std::lock_guard lock(mu);
  auto it = contextTokens.find(std::string(chat_id));
  return it == contextTokens.end() ? std::string() : it->second;
}

void adapter::setContextToken(std::string_view chat_id, std::string_view token) {
  {
    std::lock_guard lock(mu);
    const std::string id(chat_id);
    auto it = contextTokens.find(id);
    if (token.empty()) {
      if (it == contextTokens.end()) return;  // nothing changes: the file stays as it is
      contextTokens.erase(it);
    } else {
      if (it != contextTokens.end() && it->second == token) return;
      contextTokens[id] = std::string(token);
    }
  }
  saveContextTokens();
}

std::map<std::string, std::string> adapter::contextTokensSnapshot() {
  std::lock_guard lock(mu);
  return contextTokens;
}

std::string adapter::syncCursor() {
  std::lock_guard lock(mu);
  return syncBuf;
}

void adapter::loadContextTokens() {
  if (tokenFile.empty()) return;
  auto text = fileutil::encoding::ReadFileUTF8(tokenFile);
  if (!text) return;
  auto doc = base::ParseJson(*text);
  base::Error err;
  std::map<std::string, std::string> loaded;
  if (!doc) {
    err = doc.error();
  } else if (!doc->is_object()) {
    err = base::NewError("context tokens: not a JSON object");
  } else {
    for (const auto& [chat, token] : doc->items()) {
      if (!token.is_string()) {
        err = base::NewError("context tokens: the token of a chat is not a string");
        break;
      }
      loaded[chat] = token.get<std::string>();
    }
  }
  if (err) {
    logger.Warn("failed to load weixin context tokens", {{"err", err}});
    return;
  }
  std::lock_guard lock(mu);
  contextTokens = std::move(loaded);
}

void adapter::saveContextTokens() {
  if (tokenFile.empty()) return;
  // One save at a time, each writing the map as it stands once it has the file: the last save
  // writes the latest state, and no two writers interleave.
  std::lock_guard save(saveMu);
  if (base::Error err = fileutil::MkdirAll(fs::path(tokenFile).parent_path().string(), 0700)) {
    logger.Warn("failed to create weixin token dir", {{"err", err}});
    return;
  }
  base::Json doc = base::Json::object();
  {
    std::lock_guard lock(mu);
    for (const auto& [chat, token] : contextTokens) doc[chat] = token;
  }
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.sort_keys = true;
  if (base::Error err = fileutil::AtomicWriteFile(base::Background(), tokenFile,
                                                  base::WriteJson(doc, opts), 0600)) {
    logger.Warn("failed to save weixin context tokens", {{"err", err}});
  }
}

}  // namespace kestovan::bot::weixin
