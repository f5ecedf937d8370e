// The Feishu/Lark adapter's settings, lifecycle, event webhook, message events, card-button
// presses and the display-name cache. The only source of the package that includes cpp-httplib
// (its header must be read with the compiled library's settings, see CMakeLists.txt).
#include "bot/feishu/adapter.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"

namespace kestovan::bot::feishu {
namespace {

namespace jd = base::jsondecode;

constexpr size_t kInboundQueue = 64;
constexpr int kDefaultWebhookPort = 8080;
constexpr std::string_view kDefaultWebhookHost = "127.0.0.1";
constexpr std::string_view kWebhookPath = "/feishu/event";
constexpr std::string_view kMessageEvent = "im.message.receive_v1";
// How much of a body over kMaxWebhookBody is read (and dropped) before the connection is ended.
constexpr size_t kWebhookDrainLimit = 4 * kMaxWebhookBody;
constexpr time_t kWebhookReadTimeoutSec = 5;  // a request's header (and each read of it)
constexpr base::Duration kBotInfoTimeout = std::chrono::seconds(15);
constexpr base::Duration kUserLookupTimeout = std::chrono::seconds(5);
constexpr base::Duration kNameKeep = std::chrono::hours(1);
constexpr base::Duration kNameFallbackKeep = std::chrono::minutes(5);

// ---- reading the platform's JSON (decoded as record fields: keys matched without letter case,
// null leaves a field empty, a member of the wrong type fails the whole record) ----

// The record at v: null is an empty record, anything but an object fails.
base::Result<const base::Json*> record(const base::Json* v, std::string_view path) {
  static const base::Json kEmpty = base::Json::object();
  if (v == nullptr || v->is_null()) return &kEmpty;
  if (!v->is_object()) return base::Fail(jd::TypeError(*v, path, "object"));
  return v;
}

// The string members of a record, in the order of keys; the first error.
base::Error readStrings(const base::Json& obj, std::string_view path,
                        std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  for (const auto& [key, out] : fields) {
    if (auto err = jd::DecodeString(jd::Field(obj, key), *out, fmt::format("{}.{}", path, key))) {
      return err;
    }
  }
  return base::Error();
}

struct idRecord {
  std::string userID, openID, unionID;
};

base::Error readIDs(const base::Json* v, std::string_view path, idRecord& out) {
  auto r = record(v, path);
  if (!r) return r.error();
  return readStrings(**r, path,
                     {{"user_id", &out.userID}, {"open_id", &out.openID}, {"union_id", &out.unionID}});
}

// An event envelope's header.
struct feishuHeader {
  std::string eventID, eventType, token, createTime;
};

base::Error readHeader(const base::Json* v, feishuHeader& out) {
  auto r = record(v, "header");
  if (!r) return r.error();
  return readStrings(**r, "header",
                     {{"event_id", &out.eventID},
                      {"event_type", &out.eventType},
                      {"token", &out.token},
                      {"create_time", &out.createTime}});
}

// The whole body as a JSON value (numbers kept as written), which must be an object.
base::Result<base::Json> parseBody(std::string_view body) {
  auto doc = base::ParseJsonKeepNumbers(body);
  if (!doc) return base::Fail(doc.error());
  auto r = record(&*doc, "body");
  if (!r) return base::Fail(r.error());
  return doc->is_null() ? base::Json::object() : std::move(*doc);
}

struct feishuEvent {
  std::string schema;
  feishuHeader header;
  base::Json event;  // as received; null when absent
};

base::Result<feishuEvent> decodeEnvelope(const base::Json& doc) {
  feishuEvent ev;
  if (auto err = jd::DecodeString(jd::Field(doc, "schema"), ev.schema, "schema")) {
    return base::Fail(err);
  }
  if (auto err = readHeader(jd::Field(doc, "header"), ev.header)) return base::Fail(err);
  if (const base::Json* e = jd::Field(doc, "event")) ev.event = *e;
  return ev;
}

// A message event as the webhook reads it: the flat layout (the message's members beside
// "sender", the type under "msg_type") or the nested one (a "message" object with
// "message_type", "sender" beside it).
struct feishuMsgEvent {
  std::string messageID, threadID, chatID, chatType, msgType, content;
  std::string senderOpenID;
  std::vector<mentionRef> mentions;
};

base::Result<feishuMsgEvent> decodeMessageEvent(const base::Json& event) {
  auto ev = record(&event, "event");
  if (!ev) return base::Fail(ev.error());
  const base::Json* msg = *ev;
  std::string path = "event";
  std::string_view type_key = "msg_type";
  if (const base::Json* nested = jd::Field(**ev, "message"); nested && !nested->is_null()) {
    auto m = record(nested, "event.message");
    if (!m) return base::Fail(m.error());
    msg = *m;
    path = "event.message";
    type_key = "message_type";
  }
  feishuMsgEvent out;
  if (auto err = readStrings(*msg, path,
                             {{"message_id", &out.messageID},
                              {"thread_id", &out.threadID},
                              {"chat_id", &out.chatID},
                              {"chat_type", &out.chatType},
                              {type_key, &out.msgType},
                              {"content", &out.content}})) {
    return base::Fail(err);
  }
  auto sender = record(jd::Field(**ev, "sender"), "event.sender");
  if (!sender) return base::Fail(sender.error());
  idRecord sender_id;
  if (auto err = readIDs(jd::Field(**sender, "sender_id"), "event.sender.sender_id", sender_id)) {
    return base::Fail(err);
  }
  out.senderOpenID = sender_id.openID;
  const base::Json* mentions = jd::Field(*msg, "mentions");
  if (mentions != nullptr && !mentions->is_null()) {
    const std::string mpath = path + ".mentions";
    if (!mentions->is_array()) return base::Fail(jd::TypeError(*mentions, mpath, "array"));
    for (const base::Json& m : *mentions) {
      auto one = record(&m, mpath);
      if (!one) return base::Fail(one.error());
      if (m.is_null()) continue;  // an absent entry
      mentionRef ref;
      if (auto err = readStrings(**one, mpath, {{"key", &ref.Key}, {"name", &ref.Name}})) {
        return base::Fail(err);
      }
      idRecord id;
      if (auto err = readIDs(jd::Field(**one, "id"), mpath + ".id", id)) return base::Fail(err);
      ref.OpenID = id.openID;
      out.mentions.push_back(std::move(ref));
    }
  }
  return out;
}

// A card-button press.
struct feishuCardAction {
  feishuHeader header;
  idRecord operatorOwn;
  idRecord operatorID;
  std::string openMessageID, openChatID;
  std::map<std::string, std::string> value;
};

base::Result<feishuCardAction> decodeCardAction(const base::Json& doc) {
  feishuCardAction a;
  if (auto err = readHeader(jd::Field(doc, "header"), a.header)) return base::Fail(err);
  auto ev = record(jd::Field(doc, "event"), "event");
  if (!ev) return base::Fail(ev.error());
  auto op = record(jd::Field(**ev, "operator"), "event.operator");
  if (!op) return base::Fail(op.error());
  if (auto err = readIDs(*op, "event.operator", a.operatorOwn)) return base::Fail(err);
  if (auto err = readIDs(jd::Field(**op, "operator_id"), "event.operator.operator_id",
                         a.operatorID)) {
    return base::Fail(err);
  }
  auto context = record(jd::Field(**ev, "context"), "event.context");
  if (!context) return base::Fail(context.error());
  if (auto err = readStrings(**context, "event.context",
                             {{"open_message_id", &a.openMessageID},
                              {"open_chat_id", &a.openChatID}})) {
    return base::Fail(err);
  }
  auto action = record(jd::Field(**ev, "action"), "event.action");
  if (!action) return base::Fail(action.error());
  if (auto err =
          jd::DecodeStringMap(jd::Field(**action, "value"), a.value, "event.action.value")) {
    return base::Fail(err);
  }
  return a;
}

std::string valueOf(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string firstNonEmpty(std::initializer_list<const std::string*> values) {
  for (const std::string* v : values) {
    if (!v->empty()) return *v;
  }
  return {};
}

bool isGroupChatType(std::string_view t) { return t == "group" || t == "topic_group"; }

// Whether a Content-Length header declares more than limit bytes (one that is no number is left
// to the library, which refuses it).
bool declaredLengthOver(std::string_view length, size_t limit) {
  if (length.empty() || length.size() > 18) return length.size() > 18;
  uint64_t n = 0;
  for (char ch : length) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  return n > limit;
}

}  // namespace

// ---- free helpers ----

std::string feishuDomain(std::string_view domain) {
  return botLowerWord(domain) == "lark" ? "lark" : "feishu";
}

std::string feishuCodeError(int64_t code, std::string_view msg) {
  std::string text = botTrimmed(msg);
  if (text.empty()) text = "unknown error";
  if (code == 0) return text;
  return fmt::format("{} (code {})", text, code);
}

std::string logHash(std::string_view text) { return hashID(text); }

// ---- the adapter ----

// The webhook's HTTP server: served on a task of its own, shut down by a watcher once the run
// context ends.
struct adapter::webhookServer {
  httplib::Server http;
  std::mutex mu;
  std::condition_variable cv;
  bool served = false;  // listen_after_bind returned
};

adapter::adapter(config::FeishuBotConfig settings, const Logger* log, AdapterOptions options)
    : cfg(std::move(settings)),
      logger((log ? *log : Logger()).With("platform", kPlatformFeishu)),
      clock(options.clock ? options.clock : &base::RealClock()),
      opts(std::move(options)) {}

adapter::~adapter() { (void)Stop(); }

std::shared_ptr<adapter> New(config::FeishuBotConfig cfg, const Logger* logger,
                             AdapterOptions opts) {
  return std::make_shared<adapter>(std::move(cfg), logger, std::move(opts));
}

std::shared_ptr<base::Chan<InboundMessage>> adapter::Messages() {
  std::lock_guard life(lifeMu);
  return msgCh;
}

base::Result<std::string> adapter::appSecret() const {
  std::string secret = cfg.app_secret_env.empty() ? std::string() : base::env::Get(cfg.app_secret_env);
  if (cfg.app_id.empty() || secret.empty()) {
    return base::Fail(base::NewError(
        fmt::format("feishu app_id or {} is not configured", cfg.app_secret_env)));
  }
  return secret;
}

base::Result<std::shared_ptr<apiClient>> adapter::sdkClient() {
  std::lock_guard lock(clientMu);
  if (client) return client;
  auto secret = appSecret();
  if (!secret) return base::Fail(secret.error());
  const std::string domain = feishuDomain(cfg.domain);
  ClientSettings s;
  s.appID = cfg.app_id;
  s.appSecret = std::move(*secret);
  s.baseURL = OpenBase(domain);
  if (domain == "lark") s.accountsBase = LarkAccountsBase();
  s.timeout = std::chrono::seconds(15);
  s.sourceTag = "kestovan";
  s.transport = opts.transport;
  s.clock = clock;
  client = std::make_shared<apiClient>(std::move(s));
  return client;
}

std::string adapter::botOpenID() {
  std::lock_guard lock(botMu);
  return botID;
}

int adapter::webhookPort() const { return listenPort.load(); }

base::Error adapter::Start(const base::Context& ctx) {
  std::lock_guard life(lifeMu);
  if (running) return base::NewError("feishu adapter: already started");
  msgCh = base::MakeChan<InboundMessage>(kInboundQueue);
  auto [run, cancel_run] = base::WithCancel(ctx);
  cancel = cancel_run;
  const bool webhook_mode = cfg.mode.empty() || cfg.mode == "webhook";
  if (webhook_mode) {
    if (botBlank(cfg.verification_token)) {
      cancel_run();
      return base::NewError(
          "feishu: webhook mode needs verification_token set — refusing to expose an "
          "unauthenticated event endpoint");
    }
    if (base::Error err = startWebhook(run)) {
      cancel_run();
      return err;
    }
  } else {
    if (auto secret = appSecret(); !secret) {
      cancel_run();
      return secret.error();
    }
    // The platform's event long connection is not part of this build.
    cancel_run();
    return base::NewError(
        "feishu: long-connection mode is not available in this build; set mode = \"webhook\"");
  }
  running = true;
  tasks.emplace_back([this, run = run] {
    try {
      fetchBotOpenID(run);
    } catch (const std::exception& e) {
      logger.Error("feishu bot info task failed", {{"err", e.what()}});
    } catch (...) {
      logger.Error("feishu bot info task failed", {{"err", "unknown exception"}});
    }
  });
  return base::Error();
}

base::Error adapter::Stop() {
  std::vector<std::thread> joins;
  std::unique_ptr<webhookServer> server;
  {
    std::lock_guard life(lifeMu);
    cancel();
    joins = std::move(tasks);
    tasks.clear();
    server = std::move(webhook);
    running = false;
  }
  // The watcher shuts the server down once the run context ends; the identity request ends
  // with it too.
  for (auto& t : joins) {
    if (t.joinable()) t.join();
  }
  listenPort.store(0);
  return base::Error();
}

// Binds the listening socket here, so that a port in use fails the start; serving and its
// shutdown run on tasks of their own.
base::Error adapter::startWebhook(const base::Context& run) {
  const int64_t port = cfg.webhook_port == 0 ? kDefaultWebhookPort : cfg.webhook_port;
  if (port < 1 || port > 65535) {
    return base::NewError(fmt::format("feishu webhook_port {} is out of range", cfg.webhook_port));
  }
  const std::string host = botBlank(cfg.webhook_host) ? std::string(kDefaultWebhookHost)
                                                      : botTrimmed(cfg.webhook_host);
  auto srv = std::make_unique<webhookServer>();
  httplib::Server& http = srv->http;
  // Only SO_REUSEADDR: a port another server holds must fail the bind.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_read_timeout(kWebhookReadTimeoutSec, 0);
  http.set_write_timeout(kWebhookReadTimeoutSec, 0);
  http.set_keep_alive_timeout(kWebhookReadTimeoutSec);
  // One request per connection: an idle connection never holds the shutdown up.
  http.set_keep_alive_max_count(1);

  auto answer = [](httplib::Response& res, int status, const std::string& type,
                   const std::string& body) {
    res.status = status;
    if (!body.empty() || !type.empty()) {
      res.set_content(body, type.empty() ? "text/plain; charset=utf-8" : type.c_str());
    }
  };
  auto badRequest = [answer](httplib::Response& res) {
    answer(res, 400, "", "bad request");
    res.set_header("Connection", "close");
  };
  // A body over the limit is still read to its end (and dropped) when it is not much larger, so
  // that the client gets the answer rather than a reset connection; a declared length beyond
  // that, or a multipart body (which the library would parse itself), is refused before any of
  // it is read.
  http.set_pre_routing_handler([badRequest](const httplib::Request& req, httplib::Response& res) {
    if (req.path != kWebhookPath) return httplib::Server::HandlerResponse::Unhandled;
    if (req.is_multipart_form_data() ||
        declaredLengthOver(req.get_header_value("Content-Length"), kWebhookDrainLimit)) {
      badRequest(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto withBody = [this, answer, badRequest](const httplib::Request&, httplib::Response& res,
                                              const httplib::ContentReader& read) {
    std::string body;
    size_t total = 0;
    const bool ok = read([&body, &total](const char* data, size_t n) {
      total += n;
      if (total > kWebhookDrainLimit) return false;
      if (total <= kMaxWebhookBody) body.append(data, n);
      return true;
    });
    if (!ok || total > kMaxWebhookBody) {
      badRequest(res);
      return;
    }
    auto [status, type, text] = handleWebhookRequest(body);
    answer(res, status, type, text);
  };
  // Methods whose body the library does not read: there is none to take.
  auto withoutBody = [this, answer](const httplib::Request&, httplib::Response& res) {
    auto [status, type, text] = handleWebhookRequest("");
    answer(res, status, type, text);
  };
  const std::string route(kWebhookPath);
  http.Post(route, withBody);
  http.Put(route, withBody);
  http.Patch(route, withBody);
  http.Delete(route, withBody);
  http.Get(route, withoutBody);
  http.Options(route, withoutBody);
  http.set_exception_handler(
      [this, badRequest](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        logger.Error("feishu webhook handler failed", {{"err", what}});
        res.headers.clear();
        badRequest(res);
      });

  if (!http.bind_to_port(host, static_cast<int>(port))) {
    const std::string addr = host.find(':') == std::string::npos
                                 ? fmt::format("{}:{}", host, port)
                                 : fmt::format("[{}]:{}", host, port);
    base::Error err = base::NewError(fmt::format("feishu webhook: cannot listen on {}", addr));
    logger.Error("feishu webhook server error", {{"err", err}});
    return err;
  }
  listenPort.store(static_cast<int>(port));
  logger.Info("feishu webhook listening", {{"host", host}, {"port", port}});

  webhookServer* s = srv.get();
  webhook = std::move(srv);
  tasks.emplace_back([this, s] {
    bool ok = false;
    try {
      ok = s->http.listen_after_bind();
    } catch (const std::exception& e) {
      logger.Error("feishu webhook server error", {{"err", e.what()}});
    }
    (void)ok;
    std::lock_guard lock(s->mu);
    s->served = true;
    s->cv.notify_all();
  });
  // The shutdown watcher. A stop that comes before the server runs would be lost, so it is
  // repeated until serving has ended.
  tasks.emplace_back([s, run] {
    run.Wait();
    std::unique_lock lock(s->mu);
    while (!s->served) {
      lock.unlock();
      s->http.stop();
      lock.lock();
      s->cv.wait_for(lock, std::chrono::milliseconds(20), [s] { return s->served; });
    }
  });
  return base::Error();
}

bool adapter::tokenMatches(std::string_view token) const {
  const std::string& want = cfg.verification_token;
  return !want.empty() && base::ConstantTimeEqual(token, want);
}

std::tuple<int, std::string, std::string> adapter::handleWebhookRequest(std::string_view body) {
  const std::tuple<int, std::string, std::string> bad{400, "", "bad request"};
  const std::tuple<int, std::string, std::string> forbidden{403, "", "forbidden"};
  auto doc = parseBody(body);
  if (doc) {
    // A URL verification request; its decoding errors leave the fields empty.
    std::string type, token, challenge;
    (void)jd::DecodeString(jd::Field(*doc, "type"), type, "type");
    if (type == "url_verification") {
      (void)jd::DecodeString(jd::Field(*doc, "token"), token, "token");
      (void)jd::DecodeString(jd::Field(*doc, "challenge"), challenge, "challenge");
      if (!tokenMatches(token)) return forbidden;
      base::Json out = base::Json::object();
      out["challenge"] = challenge;
      return {200, "application/json", base::CompactJson(out)};
    }
  }
  if (!doc) return bad;
  auto envelope = decodeEnvelope(*doc);
  if (!envelope) return bad;
  if (!tokenMatches(envelope->header.token)) return forbidden;
  if (!handleCardAction(body)) handleWSEvent(body);
  return {200, "", ""};
}

bool adapter::handleCardAction(std::string_view body) {
  auto doc = parseBody(body);
  if (!doc) return false;
  auto action = decodeCardAction(*doc);
  if (!action) return false;
  const std::string command = valueOf(action->value, "command");
  if (command.empty() || action->openChatID.empty()) return false;
  if (markSeen(action->header.eventID)) return true;

  const std::string wanted_type = valueOf(action->value, "chat_type");
  const ChatType chat_type =
      botWordIn(wanted_type, {kChatDM, kChatGroup, kChatGuild, kChatDirect, kChatThread})
          ? wanted_type
          : std::string(kChatGroup);
  // The presser, open ID first as for messages: the platform's operator_id record, then the
  // operator's own members.
  const idRecord& oi = action->operatorID;
  const idRecord& own = action->operatorOwn;
  const std::string operator_id = firstNonEmpty(
      {&oi.openID, &oi.unionID, &oi.userID, &own.openID, &own.unionID, &own.userID});
  std::string user_id = valueOf(action->value, "user_id");
  if (user_id.empty()) user_id = operator_id;

  InboundMessage msg;
  msg.Platform = std::string(kPlatformFeishu);
  msg.ChatType = chat_type;
  msg.ChatID = action->openChatID;
  msg.UserID = user_id;
  msg.UserName = user_id;
  msg.OperatorID = operator_id;
  msg.Text = command;
  msg.MessageID = action->openMessageID;
  const std::string chat = logHash(msg.ChatID), op = logHash(operator_id),
                    message = logHash(msg.MessageID);
  auto ch = Messages();
  if (!ch || !ch->TrySend(std::move(msg))) {
    logger.Warn("feishu card action channel full");
    return true;
  }
  logger.Info("feishu card action queued", {{"chat_type", chat_type},
                                            {"chat", chat},
                                            {"operator", op},
                                            {"message", message},
                                            {"text_chars", base::RuneCount(command)}});
  return true;
}

void adapter::handleWSEvent(std::string_view envelope) {
  auto doc = parseBody(envelope);
  if (!doc) return;
  auto ev = decodeEnvelope(*doc);
  if (!ev) return;
  if (markSeen(ev->header.eventID)) return;
  if (ev->header.eventType != kMessageEvent) return;
  handleMessage(ev->event);
}

void adapter::handleMessage(const base::Json& event) {
  auto decoded = decodeMessageEvent(event);
  if (!decoded) {
    logger.Info("feishu message ignored", {{"reason", "bad_event"}, {"err", decoded.error()}});
    return;
  }
  feishuMsgEvent& m = *decoded;
  ChatType chat_type = std::string(kChatDM);
  if (isGroupChatType(m.chatType)) {
    if (cfg.require_mention && !mentionsBot(m.mentions)) {
      logger.Info("feishu message ignored", {{"reason", "missing_mention"},
                                             {"chat", logHash(m.chatID)},
                                             {"message", logHash(m.messageID)}});
      return;
    }
    chat_type = std::string(kChatGroup);
  }
  auto [parsed, media, supported] = parseInboundContent(m.msgType, m.content, m.messageID);
  if (!supported) {
    logger.Info("feishu message ignored", {{"reason", "unsupported_type"},
                                           {"msg_type", m.msgType},
                                           {"chat_type", m.chatType},
                                           {"message", logHash(m.messageID)}});
    return;
  }
  std::string text = replaceMentionPlaceholders(parsed, m.mentions);
  if (botBlank(text) && media.empty()) {
    logger.Info("feishu message ignored", {{"reason", "empty_after_parse"},
                                           {"msg_type", m.msgType},
                                           {"message", logHash(m.messageID)}});
    return;
  }

  InboundMessage msg;
  msg.Platform = std::string(kPlatformFeishu);
  msg.ChatType = chat_type;
  msg.ChatID = m.chatID;
  msg.UserID = m.senderOpenID;
  msg.UserName = m.senderOpenID;
  msg.Text = std::move(text);
  msg.MessageID = m.messageID;
  msg.ThreadID = m.threadID;
  msg.Media = std::move(media);
  if (!m.senderOpenID.empty()) {
    // The message may outlive the adapter: then the ID stands in for the name.
    msg.ResolveUserName = [self = weak_from_this(), id = m.senderOpenID](const base::Context& ctx) {
      auto a = self.lock();
      return a ? a->resolveUserName(ctx, id) : botTrimmed(id);
    };
  }
  const size_t chars = base::RuneCount(msg.Text), items = msg.Media.size();
  auto ch = Messages();
  if (!ch || !ch->TrySend(std::move(msg))) {
    logger.Warn("feishu message channel full");
    return;
  }
  logger.Info("feishu inbound queued", {{"chat_type", chat_type},
                                        {"msg_type", m.msgType},
                                        {"chat", logHash(m.chatID)},
                                        {"user", logHash(m.senderOpenID)},
                                        {"message", logHash(m.messageID)},
                                        {"text_chars", chars},
                                        {"media_items", items}});
}

bool adapter::markSeen(std::string_view event_id) {
  if (event_id.empty()) return false;
  std::lock_guard lock(seenMu);
  std::string id(event_id);
  if (seen.contains(id)) return true;
  seen.insert(id);
  if (seen.size() > kMaxSeen) seen = {std::move(id)};
  return false;
}

void adapter::fetchBotOpenID(const base::Context& ctx) {
  auto c = sdkClient();
  if (!c) return;
  auto [req_ctx, cancel_req] = base::WithTimeout(ctx, kBotInfoTimeout, *clock);
  auto body = (*c)->RawGet(req_ctx, "/open-apis/bot/v3/info");
  cancel_req();
  if (!body) {
    if (!ctx.Done()) {
      logger.Warn("feishu bot info fetch failed; group mention gating stays permissive",
                  {{"err", body.error()}});
    }
    return;
  }
  int64_t code = 0;
  std::string msg, open_id;
  base::Error err;
  if (auto doc = parseBody(*body); !doc) {
    err = doc.error();
  } else if ((err = jd::DecodeInt(jd::Field(*doc, "code"), code, "code"))) {
  } else if ((err = jd::DecodeString(jd::Field(*doc, "msg"), msg, "msg"))) {
  } else if (auto bot = record(jd::Field(*doc, "bot"), "bot"); !bot) {
    err = bot.error();
  } else if ((err = jd::DecodeString(jd::Field(**bot, "open_id"), open_id, "bot.open_id"))) {
  } else if (code != 0) {
    err = base::NewError(feishuCodeError(code, msg));
  } else if (open_id.empty()) {
    err = base::NewError("the answer names no open_id");
  }
  if (err) {
    logger.Warn("feishu bot info unavailable; group mention gating stays permissive",
                {{"code", code}, {"err", err}});
    return;
  }
  {
    std::lock_guard lock(botMu);
    botID = open_id;
  }
  logger.Info("feishu bot identity resolved", {{"open_id", logHash(open_id)}});
}

std::string adapter::resolveUserName(const base::Context& ctx, std::string_view open_id) {
  const std::string id = botTrimmed(open_id);
  if (id.empty()) return "";
  const base::Time now = clock->Now();
  {
    std::lock_guard lock(nameMu);
    if (auto it = names.find(id); it != names.end() && now < it->second.expires) {
      return it->second.name;
    }
  }
  auto [name, keep] = lookupUserName(ctx, id);
  std::lock_guard lock(nameMu);
  if (names.size() > kMaxNames) names.clear();
  names[id] = nameCacheEntry{name, now + keep};
  return name;
}

std::pair<std::string, base::Duration> adapter::lookupUserName(const base::Context& ctx,
                                                               std::string_view open_id) {
  const std::pair<std::string, base::Duration> fallback{std::string(open_id), kNameFallbackKeep};
  auto c = sdkClient();
  if (!c) return fallback;
  auto [req_ctx, cancel_req] = base::WithTimeout(ctx, kUserLookupTimeout, *clock);
  Request req;
  req.method = "GET";
  req.path = "/open-apis/contact/v3/users/:user_id";
  req.pathParams = {{"user_id", std::string(open_id)}};
  req.query = {{"user_id_type", "open_id"}};
  auto resp = (*c)->Do(req_ctx, req);
  cancel_req();
  if (!resp || resp->code != 0 || !resp->data.is_object()) return fallback;
  auto user = record(jd::Field(resp->data, "user"), "data.user");
  if (!user) return fallback;
  std::string name;
  if (jd::DecodeString(jd::Field(**user, "name"), name, "data.user.name")) return fallback;
  name = botTrimmed(name);
  if (name.empty()) return fallback;
  return {name, kNameKeep};
}

}  // namespace kestovan::bot::feishu
