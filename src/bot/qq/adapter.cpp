// The QQ adapter's lifecycle and its gateway session: pre-flight in Start, the reconnect task,
// one WebSocket session (hello, identify, ready, the event loop with its heartbeat task) and the
// turning of dispatched message events into InboundMessage values.
#include "bot/qq/adapter.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "bot/model.h"
#include "bot/qq/ws.h"
#include "config/config.h"
#include "netclient/url.h"

namespace kestovan::bot::qq {
namespace {

namespace jd = base::jsondecode;

// Messages that may wait for the consumer; handleDispatch drops what arrives while the queue is
// full.
constexpr size_t kInboundQueue = 64;
// One limit for the token and the gateway URL together, not for each.
constexpr base::Duration kPreflightLimit = std::chrono::seconds(10);
constexpr int64_t kMinHeartbeatMs = 5'000;
constexpr int64_t kMaxHeartbeatMs = 60'000;

constexpr int kOpDispatch = 0;
constexpr int kOpHeartbeat = 1;
constexpr int kOpIdentify = 2;
constexpr int kOpReconnect = 7;
constexpr int kOpInvalidSession = 9;
constexpr int kOpHello = 10;

// One WebSocket connection's session state (the connection record).
struct wsClient {
  std::mutex mu;  // guards lastSeq
  // Shared by the event loop, which reads, and the heartbeat task, which writes.
  std::shared_ptr<wsConn> conn;
  int64_t heartbeatMs = 0;  // set before the heartbeat task starts, then only read
  int64_t lastSeq = 0;      // 0: none yet
  // Borrowed from the adapter, which outlives the session because Stop joins the task that runs
  // it.
  const Logger* logger = nullptr;
};

struct dispatchAuthor {
  std::string ID, UserOpenID, MemberOpenID, UnionOpenID, Username;
};

// Holds three possible chat IDs; which one counts depends on the event type, and handleDispatch
// chooses.
struct dispatchEvent {
  std::string ID;
  std::string Content;
  dispatchAuthor Author;
  std::string ChannelID;
  std::string GuildID;
  std::string GroupOpenID;
};

// raw decoded as an object (null reads as an empty one); "" is an unexpected end.
base::Result<base::Json> decodeObject(std::string_view raw, std::string_view what) {
  // A frame without "d" leaves its payload text empty, so it is reported here as an error, whereas
  // an explicit null passes as an object without fields.
  if (raw.empty()) return base::Fail(base::NewError("unexpected end of JSON input"));
  auto doc = base::ParseJsonKeepNumbers(raw);
  if (!doc) return base::Fail(doc.error());
  if (doc->is_null()) return base::Json::object();
  if (!doc->is_object()) {
    return base::Fail(jd::TypeError(*doc, "Go value", fmt::format("qq.{}", what)));
  }
  return doc;
}

base::Result<int64_t> decodeHello(std::string_view raw) {
  auto obj = decodeObject(raw, "helloData");
  if (!obj) return base::Fail(obj.error());
  // An interval that stays 0 is no special case for the caller: clampHeartbeatMs raises it to
  // 5000.
  int64_t interval = 0;
  if (auto err = jd::DecodeInt(jd::Field(*obj, "heartbeat_interval"), interval,
                               "helloData.heartbeat_interval")) {
    return base::Fail(err);
  }
  return interval;
}

base::Error decodeReady(std::string_view raw) {
  auto obj = decodeObject(raw, "readyData");
  if (!obj) return obj.error();
  // Decoded only to check its type and then discarded; each new session identifies afresh and does
  // not resume an old one.
  std::string session_id;
  return jd::DecodeString(jd::Field(*obj, "session_id"), session_id, "readyData.session_id");
}

base::Result<dispatchEvent> decodeDispatchEvent(std::string_view raw) {
  auto obj = decodeObject(raw, "dispatchEvent");
  if (!obj) return base::Fail(obj.error());
  dispatchEvent ev;
  const base::Json& o = *obj;
  // The list is built before FirstError looks at it, so all fields are decoded even if an early
  // one fails; the error reported is the first in this order.
  if (auto err = base::FirstError(
          {jd::DecodeString(jd::Field(o, "id"), ev.ID, "dispatchEvent.id"),
           jd::DecodeString(jd::Field(o, "content"), ev.Content, "dispatchEvent.content"),
           jd::DecodeString(jd::Field(o, "channel_id"), ev.ChannelID, "dispatchEvent.channel_id"),
           jd::DecodeString(jd::Field(o, "guild_id"), ev.GuildID, "dispatchEvent.guild_id"),
           jd::DecodeString(jd::Field(o, "group_openid"), ev.GroupOpenID,
                            "dispatchEvent.group_openid")})) {
    return base::Fail(err);
  }
  const base::Json* author = jd::Field(o, "author");
  // A missing or null author is accepted and leaves the IDs empty, while any other value that is
  // not an object rejects the whole event.
  if (author != nullptr && !author->is_null()) {
    if (!author->is_object()) {
      return base::Fail(jd::TypeError(*author, "Go struct field dispatchEvent.author",
                                      "qq.dispatchAuthor"));
    }
    dispatchAuthor& a = ev.Author;
    if (auto err = base::FirstError(
            {jd::DecodeString(jd::Field(*author, "id"), a.ID, "dispatchEvent.author.id"),
             jd::DecodeString(jd::Field(*author, "user_openid"), a.UserOpenID,
                              "dispatchEvent.author.user_openid"),
             jd::DecodeString(jd::Field(*author, "member_openid"), a.MemberOpenID,
                              "dispatchEvent.author.member_openid"),
             jd::DecodeString(jd::Field(*author, "union_openid"), a.UnionOpenID,
                              "dispatchEvent.author.union_openid"),
             jd::DecodeString(jd::Field(*author, "username"), a.Username,
                              "dispatchEvent.author.username")})) {
      return base::Fail(err);
    }
  }
  return ev;
}

// The first of the author's open IDs, then its ID, that is not blank; trimmed.
std::string qqAuthorID(const dispatchAuthor& a) {
  for (const std::string* id : {&a.UserOpenID, &a.MemberOpenID, &a.UnionOpenID, &a.ID}) {
    if (!botBlank(*id)) return botTrimmed(*id);
  }
  return "";
}

std::string identifyData(std::string_view token) {
  base::Json d = base::Json::object();
  // The same "QQBot " form that connectGateway puts in the Authorization header when it dials.
  d["token"] = "QQBot " + std::string(token);
  d["intents"] = kIntents;
  d["shard"] = base::Json::array({0, 1});
  base::Json props = base::Json::object();
  props["$os"] = "linux";
  props["$browser"] = "kestovan";
  props["$device"] = "kestovan-bot";
  d["properties"] = std::move(props);
  return base::CompactJson(d);
}

base::Result<gatewayPayload> readPayload(wsConn& c) {
  auto raw = c.ReadValue();
  // Read and decode failures look alike to the caller; connectGateway ends the session on either.
  if (!raw) return base::Fail(raw.error());
  return decodeGatewayPayload(*raw);
}

// Sends a heartbeat every heartbeatMs until ctx ends or a send fails.
void heartbeatLoop(const base::Context& ctx, wsClient& rec, base::Clock* clock) {
  const base::Duration every = std::chrono::milliseconds(rec.heartbeatMs);
  // The wait comes first, so the first heartbeat goes out one full interval after the task starts.
  // SleepCtx returning false is the normal way out.
  while (SleepCtx(ctx, every, clock)) {
    int64_t seq = 0;
    {
      std::lock_guard lock(rec.mu);
      seq = rec.lastSeq;
    }
    // Written outside the lock: the connection queues writes itself, and no lock of the adapter
    // is held across a network write.
    gatewayPayload beat{.Op = kOpHeartbeat, .D = seq == 0 ? "null" : std::to_string(seq)};
    if (base::Error err = rec.conn->WriteText(ctx, encodeGatewayPayload(beat))) {
      // A write that fails once ctx has ended is part of shutting down, so only failures during a
      // live session are logged.
      if (!ctx.Done()) rec.logger->Error("heartbeat failed", {{"err", err}});
      return;
    }
  }
}

}  // namespace

// ---- free helpers ----

int64_t clampHeartbeatMs(int64_t heartbeat_interval) {
  // Keeps the server's value within 5 to 60 seconds: 1000 becomes 5000, 41250 stays, and 90000
  // becomes 60000. A zero or negative interval would otherwise make the heartbeat loop spin.
  if (heartbeat_interval < kMinHeartbeatMs) return kMinHeartbeatMs;
  if (heartbeat_interval > kMaxHeartbeatMs) return kMaxHeartbeatMs;
  return heartbeat_interval;
}

// Zero and empty fields are left out, apart from op. D is JSON text and not a string value, so the
// first heartbeat with D "null" becomes {"op":1,"d":null}, while an empty D writes no "d" at all.
std::string encodeGatewayPayload(const gatewayPayload& p) {
  // Doubled braces are fmt's way of writing one literal brace.
  std::string out = fmt::format("{{\"op\":{}", p.Op);
  if (!p.D.empty()) {
    auto compact = base::CompactJsonText(p.D);
    out += ",\"d\":";
    out += compact ? *compact : p.D;
  }
  if (p.S != 0) out += fmt::format(",\"s\":{}", p.S);
  if (!p.T.empty()) {
    out += ",\"t\":";
    base::AppendJsonString(out, p.T);
  }
  out += "}";
  return out;
}

base::Result<gatewayPayload> decodeGatewayPayload(std::string_view text) {
  auto doc = base::ParseJsonKeepNumbers(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(jd::TypeError(*doc, "Go value", "qq.gatewayPayload"));
  }
  gatewayPayload p;
  int64_t op = 0;
  if (auto err = base::FirstError({jd::DecodeInt(jd::Field(*doc, "op"), op, "gatewayPayload.op"),
                             jd::DecodeInt(jd::Field(*doc, "s"), p.S, "gatewayPayload.s"),
                             jd::DecodeString(jd::Field(*doc, "t"), p.T, "gatewayPayload.t")})) {
    return base::Fail(err);
  }
  // op is read as 64 bits and checked here so that the narrowing cast below cannot change its
  // value.
  if (op < INT32_MIN || op > INT32_MAX) {
    return base::Fail(base::NewError(
        fmt::format("json: cannot unmarshal number {} into gatewayPayload.op of type int", op)));
  }
  p.Op = static_cast<int>(op);
  // The body stays as compact text, because its shape depends on op and t, which the caller
  // examines first. An absent "d" leaves D empty; a null one gives "null".
  if (const base::Json* d = jd::Field(*doc, "d")) p.D = base::CompactJson(*d);
  return p;
}

// ---- lifecycle ----

adapter::adapter(config::QQBotConfig settings, const Logger* log, AdapterOptions options)
    : cfg(std::move(settings)),
      logger((log ? *log : Logger()).With("platform", kPlatformQQ)),
      clock(options.clock ? options.clock : &base::RealClock()),
      opts(std::move(options)) {}

// The background task uses this adapter through a raw pointer, so it has to be joined before the
// members go away.
adapter::~adapter() { (void)Stop(); }

std::shared_ptr<adapter> New(config::QQBotConfig cfg, const Logger* logger, AdapterOptions opts) {
  return std::make_shared<adapter>(std::move(cfg), logger, std::move(opts));
}

std::shared_ptr<base::Chan<InboundMessage>> adapter::Messages() {
  // Start creates the channel under the same lock. Before that the pointer can be null, which
  // handleDispatch checks for.
  std::lock_guard lock(lifeMu);
  return msgCh;
}

// Does nothing and reports success, so callers need no special case for this platform.
base::Error adapter::SendTyping(const base::Context&, std::string_view) { return base::Error(); }

// Works in three steps: it claims the adapter under lifeMu, does the network pre-flight without
// the lock so that Stop can get in, then takes the lock again to start the task or undo the claim.
// Credential and address problems thus come back to the caller directly instead of appearing only
// in the retry loop's log.
base::Error adapter::Start(const base::Context& ctx) {
  base::Context run;
  {
    std::lock_guard life(lifeMu);
    // Guards against a second task. The flag is set before the pre-flight, so a concurrent Start
    // is refused as well; a failed Start clears it again.
    if (started) return base::NewError("qq adapter: already started");
    started = true;
    // A channel from an earlier failed Start is kept, so a consumer that already fetched it keeps
    // receiving from the right one.
    if (!msgCh) msgCh = base::MakeChan<InboundMessage>(kInboundQueue);
    base::CancelFunc cancel_run;
    std::tie(run, cancel_run) = base::WithCancel(ctx);
    cancel = cancel_run;  // a Stop during the pre-flight ends it
  }
  // Pre-flight, without the lock: a token and the gateway URL (which each session asks again).
  base::Error failed;
  {
    // Derived from run, so the pre-flight ends at whichever comes first: ten seconds, a Stop, or
    // the end of the caller's context.
    auto [pre, cancel_pre] = base::WithTimeout(run, kPreflightLimit, *clock);
    auto tok = getAccessToken(pre);
    if (!tok) {
      failed = tok.error();
    } else if (auto url = getGatewayURL(pre, *tok); !url) {
      failed = url.error();
    }
    cancel_pre();
  }
  std::lock_guard life(lifeMu);
  // A Stop that came during the pre-flight found no thread to join. Without this check the task
  // would be started after that Stop had already returned.
  if (!failed && run.Done()) failed = run.Err();  // stopped meanwhile
  if (failed) {
    cancel();
    started = false;
    return failed;
  }
  // Assigned while lifeMu is held, so Stop sees either no thread or a complete one. The lambda
  // copies run, since the local variable is gone once Start returns.
  loop = std::thread([this, run] {
    RunWithRetry(
        run, &logger, "qq gateway", RetryConfig{},
        [this](const base::Context& c) -> base::Error {
          // Asked for at each attempt rather than reusing the pre-flight token, which may have
          // expired by the time of a reconnect.
          auto tok = getAccessToken(c);
          if (!tok) return tok.error();
          return connectGateway(c, *tok);
        },
        clock);
  });
  return base::Error();
}

// The order matters: cancel first so that no new connection gets registered, then close the
// current one to wake a blocked read, then join.
base::Error adapter::Stop() {
  std::thread task;
  {
    std::lock_guard life(lifeMu);
    cancel();
    // Taken out under the lock but joined after it is released. The task calls Messages() for each
    // message, which needs lifeMu, so joining with the lock held could deadlock. A second Stop
    // finds an empty thread and skips the join.
    task = std::move(loop);
  }
  closeConn();  // the event loop's read fails at once
  if (task.joinable()) task.join();
  return base::Error();
}

// ---- the current connection ----

base::Error adapter::trackConn(const base::Context& ctx, const std::shared_ptr<wsConn>& c) {
  std::lock_guard lock(connMu);
  // Tested under connMu because Stop cancels before closeConn takes that lock. Either the
  // cancellation is seen here and the connection refused, or the connection is already registered
  // and closeConn finds it.
  if (base::Error err = ctx.Err()) return err;
  conn = c;
  return base::Error();
}

void adapter::dropConn(const std::shared_ptr<wsConn>& c) {
  std::lock_guard lock(connMu);
  // Clears the slot only if it still holds this connection, so a late release cannot unregister a
  // newer one.
  if (conn == c) conn.reset();
}

void adapter::closeConn() {
  std::shared_ptr<wsConn> c;
  {
    std::lock_guard lock(connMu);
    // Moved out under the lock and closed after it, so that closing does not hold up trackConn or
    // dropConn.
    c = std::move(conn);
    conn.reset();
  }
  if (c) c->Close();
}

// ---- one session ----

base::Error adapter::connectGateway(const base::Context& ctx, std::string_view token) {
  // Runs one session from dialing to its end. The handshake is strictly ordered: hello arrives,
  // identify is sent, ready arrives, and only then do the heartbeat task and the event loop run.
  auto url = getGatewayURL(ctx, token);
  if (!url) return url.error();
  // Parsed only to log the host and not the full URL; if parsing fails, the log shows an empty
  // host and dialing still goes ahead.
  auto parsed = netclient::ParseURL(*url);
  logger.Info("qq gateway endpoint resolved",
              {{"host", parsed ? parsed->host : std::string()}, {"sandbox", cfg.sandbox}});

  auto dialed = wsConn::Dial(
      ctx, *url, {{"Authorization", "QQBot " + std::string(token)}, {"X-Union-Appid", appID()}},
      opts.transport);
  if (!dialed) return base::Errorf("dial gateway: {}", dialed.error());
  std::shared_ptr<wsConn> c = std::move(*dialed);
  if (base::Error err = trackConn(ctx, c)) {
    // The guard below does not exist yet at this point, so a refused connection has to be closed
    // by hand.
    c->Close();
    return err;
  }
  // Whatever ends the session unregisters and closes the connection; so does the end of ctx,
  // whoever ends it.
  struct release {
    // Destroyed on each return path below, which is why none of them closes the connection itself.
    adapter* a;
    std::shared_ptr<wsConn> c;
    ~release() {
      a->dropConn(c);
      c->Close();
    }
  } on_end{this, c};
  // ReadValue takes no context, so closing the connection is what wakes a read when ctx ends. The
  // callback holds its own reference, which keeps the connection alive for it.
  base::CancelRegistration close_on_cancel = ctx.OnCancel([c] { c->Close(); });

  logger.Info("qq gateway connected", {{"sandbox", cfg.sandbox}});
  auto rec = std::make_shared<wsClient>();
  rec->conn = c;
  rec->logger = &logger;

  auto hello = readPayload(*c);
  if (!hello) return base::Errorf("read hello: {}", hello.error());
  // The hello brings the heartbeat interval, so a session that opens with anything else cannot go
  // on.
  if (hello->Op != kOpHello) {
    return base::NewError(fmt::format("expected op={} hello, got op={}", kOpHello, hello->Op));
  }
  auto interval = decodeHello(hello->D);
  if (!interval) return interval.error();
  rec->heartbeatMs = clampHeartbeatMs(*interval);
  int64_t latest_seq = hello->S;

  gatewayPayload identify{.Op = kOpIdentify, .D = identifyData(token)};
  if (base::Error err = c->WriteText(ctx, encodeGatewayPayload(identify))) {
    return base::Errorf("send identify: {}", err);
  }

  auto ready = readPayload(*c);
  if (!ready) return base::Errorf("read ready: {}", ready.error());
  // A sequence of 0 means the frame had none, so the number from the hello is kept.
  if (ready->S != 0) latest_seq = ready->S;
  // Only a READY that fails to decode ends the session; a different second frame is logged and the
  // event loop starts anyway.
  if (ready->Op == kOpDispatch && ready->T == "READY") {
    if (base::Error err = decodeReady(ready->D)) return base::Errorf("decode ready: {}", err);
    logger.Info("qq gateway ready", {{"sandbox", cfg.sandbox}, {"heartbeat_ms", rec->heartbeatMs}});
  } else {
    logger.Warn("qq gateway expected ready event", {{"op", ready->Op}, {"event", ready->T}});
  }

  // A context of its own, because a session can end by a reconnect request while ctx is still
  // live, and the heartbeat must stop then too.
  auto [beat_ctx, stop_beats] = base::WithCancel(ctx);
  // beat_ctx comes from a structured binding, so it is copied into a capture of its own. rec is
  // shared with the thread and the event loop.
  std::thread beats([beat_ctx = beat_ctx, rec, this] { heartbeatLoop(beat_ctx, *rec, clock); });
  // Declared after the connection guard and therefore destroyed before it: the heartbeat task is
  // stopped and joined first, then the connection is released. It also covers the early returns,
  // where destroying a thread that is still joinable would terminate the program.
  struct joiner {
    base::CancelFunc stop;
    std::thread& t;
    ~joiner() {
      stop();
      if (t.joinable()) t.join();
    }
  } await_beats{stop_beats, beats};

  while (true) {
    auto p = readPayload(*c);
    if (!p) {
      logger.Error("decode gateway message", {{"err", p.error()}});
      return p.error();
    }
    // Frames without a sequence leave the last one standing: after 41, a frame with 0 still makes
    // the next heartbeat report 41.
    if (p->S != 0) latest_seq = p->S;
    {
      // The heartbeat task reads this value from its own thread.
      std::lock_guard lock(rec->mu);
      rec->lastSeq = latest_seq;
    }
    switch (p->Op) {
      case kOpDispatch:
        handleDispatch(p->D, p->T);
        break;
      case kOpReconnect:
        logger.Info("gateway requested reconnect");
        // Returns no error, so a requested reconnect is not reported to RunWithRetry as a failure.
        // An invalidated session below ends the same way.
        return base::Error();
      case kOpInvalidSession:
        logger.Info("gateway session invalidated");
        return base::Error();
      // Other opcodes need no answer here; their sequence number has already been recorded above.
      default:
        break;
    }
  }
}

// ---- dispatched events ----

void adapter::handleDispatch(std::string_view d, std::string_view t) {
  auto ev = decodeDispatchEvent(d);
  // A malformed event is logged and skipped, so one bad message does not cost the whole session.
  if (!ev) {
    logger.Error("parse dispatch", {{"err", ev.error()}});
    return;
  }
  const std::string author = qqAuthorID(ev->Author);
  std::string_view chat_type;
  std::string chat_id;
  // The event type decides both the chat type and which ID names the chat. MESSAGE_CREATE and
  // C2C_MESSAGE_CREATE are both direct chats, but the first is addressed by its channel and the
  // second by its author.
  if (t == "MESSAGE_CREATE") {
    chat_type = kChatDM;
    chat_id = ev->ChannelID;
  } else if (t == "AT_MESSAGE_CREATE") {
    chat_type = kChatGuild;
    chat_id = ev->ChannelID;
  } else if (t == "C2C_MESSAGE_CREATE") {
    chat_type = kChatDM;
    chat_id = author;
  } else if (t == "DIRECT_MESSAGE_CREATE") {
    chat_type = kChatDirect;
    chat_id = ev->GuildID;
  } else if (t == "GROUP_AT_MESSAGE_CREATE") {
    chat_type = kChatGroup;
    chat_id = ev->GroupOpenID;
  } else {
    // An event without a name is passed over silently; a named but unhandled one leaves a log
    // line.
    if (!botBlank(t)) logger.Info("qq dispatch ignored", {{"event", t}});
    return;
  }
  InboundMessage msg;
  msg.Platform = std::string(kPlatformQQ);
  msg.ChatType = std::string(chat_type);
  msg.ChatID = std::move(chat_id);
  msg.UserID = author;
  msg.UserName = ev->Author.Username;
  msg.Text = ev->Content;
  msg.MessageID = ev->ID;
  logger.Info("qq dispatch received", {{"event", t}, {"chat_type", chat_type}});
  std::shared_ptr<base::Chan<InboundMessage>> ch = Messages();
  // TrySend does not wait: when the consumer falls 64 messages behind, the new one is dropped with
  // a warning, so the event loop keeps reading and Stop is not held up by a full queue.
  if (!ch || !ch->TrySend(std::move(msg))) {
    logger.Warn("message channel full, dropping message");
  }
}

}  // namespace kestovan::bot::qq
