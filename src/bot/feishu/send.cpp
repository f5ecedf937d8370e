// The outbound half of the Feishu/Lark adapter: replies as schema-2.0 cards (plain text when a
// card cannot be built or is too large), gateway cards with their buttons, edits in place, the
// "OnIt" reaction, and the call discipline every platform call shares: one idempotency key per
// request and at most three attempts for transient network failures.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "base/unicode.h"
#include "bot/feishu/adapter.h"
#include "bot/feishu/client.h"
#include "bot/model.h"
#include "netclient/http.h"

namespace kestovan::bot::feishu {
// Helpers of this file (in a namespace of its own: the package's sources compile in one batch).
namespace sendcpp {
namespace {

// Turns an outgoing message into platform calls. Send leads to sendMessage, which picks a gateway
// card, a rendered text or files; all of them end in sendSDKContent, which replies or creates.
// Create and reply bodies are built once, outside the retry loop, so that every attempt carries
// the same uuid. withTransientRetry repeats just the failures isTransientError recognises; other
// errors go back to the callers, some of which switch to another form: card to text, reply to
// create. Adding and removing a reaction is tried once, without the retry.
constexpr int kMaxAttempts = 3;
constexpr int64_t kReplyTargetGone = 230011;  // the message replied to was withdrawn or deleted

// The wait before attempt n + 1 after attempt n failed.
base::Duration retryBase(int failed_attempt) {
  // Three attempts leave two waits. With the jitter they come to 500 to 625 ms after the first
  // failure and 1 to 1.25 s after the second.
  return failed_attempt == 1 ? base::Duration(std::chrono::milliseconds(500))
                             : base::Duration(std::chrono::seconds(1));
}

// 0 to a quarter of base, uniform in nanoseconds. Spreading retries needs no secret randomness.
base::Duration retryJitter(base::Duration base) {
  // A random engine must not be used by several threads at once, so each thread has its own,
  // seeded on first use.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are included: a base of 500 ms draws from 0 to 125,000,000 ns.
  return base::Duration(std::uniform_int_distribution<int64_t>(0, base.count() / 4)(rng));
}

// The answer of one message-creating call (create, reply): its message ID, or the failure the
// operation's words give it.
base::Result<SendResult> sentMessage(const base::Result<Response>& resp, std::string_view what) {
  if (base::Error err = answerError(resp, what)) return base::Fail(err);
  SendResult r;
  // An answer without a message_id still counts as sent, with an empty MessageID.
  r.MessageID = dataString(resp->data, "message_id");
  return r;
}

}  // namespace
}  // namespace sendcpp

// Turns an answer into an error or none, and callers may read resp->data only after it returned
// none. A failed call comes first, as there is no response to look into, and its error is passed
// on unwrapped so that isTransientError can still find the errno or transport error. A platform
// refusal becomes plain text with its code in it, which isCardLimitError searches.
base::Error answerError(const base::Result<Response>& resp, std::string_view what) {
  if (!resp) return resp.error();
  if (resp->empty) return base::Errorf("feishu {} error: empty response", what);
  if (resp->code != 0) {
    return base::Errorf("feishu {} error: {}", what, feishuCodeError(resp->code, resp->msg));
  }
  return base::Error();
}

// A missing member, one that is no string and data that is no object all give "", so callers have
// a single test for "not there".
std::string dataString(const base::Json& data, std::string_view key) {
  if (!data.is_object()) return "";
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return "";
  return botTrimmed(it->get<std::string>());
}

// ---- errors ----

feishuAPIError::feishuAPIError(std::string op, int64_t code, std::string msg)
    : op_(std::move(op)), code_(code), msg_(std::move(msg)) {}

// Worded like answerError, so log lines and text searches see no difference; what the type adds is
// code().
std::string feishuAPIError::Message() const {
  return fmt::format("feishu {} error: {}", op_, feishuCodeError(code_, msg_));
}

// ---- call discipline ----

base::Error withTransientRetry(const base::Context& ctx, const Logger* logger, base::Clock* clock,
                               std::string_view op, const attemptFn& attempt) {
  // Stands in when the caller passes no logger, so the loop below can log without a check.
  const Logger fallback;
  const Logger& log = logger ? *logger : fallback;
  // The loop has no condition because each way out is a return inside it: success, a failure not
  // worth repeating, or an interrupted wait.
  for (int n = 1;; ++n) {
    base::Error err = attempt(ctx);
    if (!err) return base::Error();
    // Checked before the wait, so the last failure returns at once. A call that keeps failing
    // goes: attempt 1, wait, attempt 2, wait, attempt 3, return.
    if (n >= sendcpp::kMaxAttempts || ctx.Done() || !isTransientError(err)) return err;
    const base::Duration base = sendcpp::retryBase(n);
    const base::Duration wait = base + sendcpp::retryJitter(base);
    log.Warn("feishu transient error; retrying",
             {{"op", op}, {"attempt", n}, {"wait", base::FormatDuration(wait)}, {"err", err}});
    // When the wait is cut short the caller gets the failure of the last attempt, which says more
    // than the cancellation would.
    if (!SleepCtx(ctx, wait, clock)) return err;
  }
}

// Looks at the error's type first and falls back to its text for failures that carry no usable
// code or type. No error is not transient.
bool isTransientError(const base::Error& err) {
  if (!err) return false;
  const int code = base::ErrnoOf(err);
  const auto* transport = base::As<netclient::TransportError>(err);
  if (code == ECONNRESET || code == EPIPE || base::Is(err, netclient::ErrUnexpectedEOF) ||
      (transport && (transport->Timeout() || transport->ConnReset()))) {
    return true;
  }
  // The text is lowered before the search, so "TLS handshake timeout" matches; a new entry in the
  // list has to be in lower case.
  const std::string text = base::ToLowerASCII(err.Message());
  for (std::string_view needle :
       {"connection reset", "broken pipe", "i/o timeout", "tls handshake timeout",
        "connection refused", "unexpected eof"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Works on the message text because sends report refusals through answerError, which leaves the
// code only there, as in "(code 11310)".
bool isCardLimitError(const base::Error& err) {
  if (!err) return false;
  const std::string text = err.Message();
  return text.find("11310") != std::string::npos || text.find("11325") != std::string::npos;
}

// Without random bytes the result is empty, and the callers then leave uuid out and send all the
// same. Call it once per request and not per attempt, or the platform could not tell a retry from
// a new message.
std::string newIdempotencyKey() {
  auto key = base::RandomHex(16);
  return key ? *key : std::string();
}

base::Result<std::string> buildMarkdownCard(std::string_view text) {
  base::Json element = base::Json::object();
  element["tag"] = "markdown";
  element["content"] = std::string(text);
  base::Json card = base::Json::object();
  card["schema"] = "2.0";
  // The JSON library reads a braced list of name and value pairs as an object, so this is
  // {"update_multi":true}. The elements below are wrapped in array() to stay a list even with one
  // entry.
  card["config"] = base::Json{{"update_multi", true}};
  card["body"] = base::Json{{"elements", base::Json::array({std::move(element)})}};
  // An exception while writing the JSON is turned into an error value, so callers handle it like
  // any other failure.
  try {
    return base::CompactJson(card);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("feishu markdown card: {}", e.what()));
  }
}

// ---- sending ----

std::pair<SendResult, base::Error> SendText(const base::Context& ctx, std::string_view chat_id,
                                            std::string_view text, config::FeishuBotConfig cfg,
                                            AdapterOptions opts) {
  // The adapter lives for this one message. Its logger is declared first and so is destroyed after
  // the local handle to it.
  const Logger logger;
  std::shared_ptr<adapter> a = New(std::move(cfg), &logger, std::move(opts));
  OutboundMessage msg;
  msg.ChatID = std::string(chat_id);
  msg.Text = std::string(text);
  return a->Send(ctx, msg);
}

std::pair<SendResult, base::Error> adapter::Send(const base::Context& ctx,
                                                 const OutboundMessage& msg) {
  return sendMessage(ctx, msg);
}

// Does nothing and reports success.
base::Error adapter::SendTyping(const base::Context&, std::string_view) { return base::Error(); }

std::pair<SendResult, base::Error> adapter::sendMessage(const base::Context& ctx,
                                                        const OutboundMessage& msg) {
  // A card goes before everything else: text and files in the same message are not sent.
  if (msg.Card) return sendCard(ctx, msg);
  if (msg.MediaURLs.empty()) return sendRenderedText(ctx, msg);

  // Every file is read before anything goes out: a bad reference sends nothing at all.
  auto files = loadOutboundMedia(msg.MediaURLs);
  if (!files) return {SendResult{}, files.error()};
  SendResult result;
  // Only with files can a blank text be left out; a message without files has gone to
  // sendRenderedText above, blank or not.
  if (!botBlank(msg.Text)) {
    auto [sent, err] = sendRenderedText(ctx, msg);
    result.Merge(sent);
    if (err) return {std::move(result), err};
  }
  auto [sent, err] = sendMedia(ctx, *files, msg);
  // Merged before the error is returned, because files posted before the failing one are already
  // in the chat. If the second of three fails, the result still names the first.
  result.Merge(sent);
  return {std::move(result), err};
}

std::pair<SendResult, base::Error> adapter::sendRenderedText(const base::Context& ctx,
                                                             const OutboundMessage& msg) {
  // Prepared up front because both fallbacks below send it.
  const std::string text_content = base::CompactJson(base::Json{{"text", msg.Text}});
  auto card = buildMarkdownCard(msg.Text);
  if (!card) {
    logger.Warn("build markdown card failed, falling back to text", {{"err", card.error()}});
    return sendSDKContent(ctx, "text", text_content, msg);
  }
  auto [result, err] = sendSDKContent(ctx, "interactive", *card, msg);
  // Only a card over the limits is tried again as text; for other failures, such as a bot that is
  // not in the chat, the error is returned. The second send draws its own idempotency key, so it
  // is not taken for a repeat of the card.
  if (err && isCardLimitError(err)) {
    logger.Warn("card send failed (size limit), retrying as text", {{"err", err}});
    return sendSDKContent(ctx, "text", text_content, msg);
  }
  return {std::move(result), err};
}

std::pair<SendResult, base::Error> adapter::sendCard(const base::Context& ctx,
                                                     const OutboundMessage& msg) {
  // The caller must have checked that Card is set, as sendMessage does.
  const InteractiveCard& card = *msg.Card;
  base::Json elements = base::Json::array();
  for (const InteractiveCardElement& el : card.Elements) {
    base::Json item = base::Json::object();
    item["tag"] = el.Tag;
    if (!el.Content.empty()) item["content"] = el.Content;
    // An "action" element takes just the "actions" member of its Extra. Otherwise all members are
    // copied, and as this comes last they replace a tag or content of the same name. Tag "img"
    // with Extra {"img_key":"k"} gives {"img_key":"k","tag":"img"}.
    if (el.Extra.is_object()) {
      auto actions = el.Extra.find("actions");
      if (el.Tag == "action" && actions != el.Extra.end()) {
        item["actions"] = *actions;
      } else {
        for (auto it = el.Extra.begin(); it != el.Extra.end(); ++it) item[it.key()] = it.value();
      }
    }
    elements.push_back(std::move(item));
  }
  base::Json doc = base::Json::object();
  doc["header"] =
      base::Json{{"title", base::Json{{"tag", "plain_text"}, {"content", card.Header}}}};
  // The elements sit at the top level here, whereas buildMarkdownCard puts them in a body under
  // schema 2.0.
  doc["elements"] = std::move(elements);
  return sendSDKContent(ctx, "interactive", base::CompactJson(doc), msg);
}

std::pair<SendResult, base::Error> adapter::sendSDKContent(const base::Context& ctx,
                                                           std::string_view msg_type,
                                                           std::string_view content,
                                                           const OutboundMessage& msg) {
  auto client = sdkClient();
  if (!client) return {SendResult{}, client.error()};
  const std::string chat_id = botTrimmed(msg.ChatID);
  if (chat_id.empty()) return {SendResult{}, base::NewError("feishu chat_id is empty")};

  // A reply is tried first, and only a target that is gone leads on to a new message. After any
  // other failure the error is returned: a reply lost on the network may have arrived, and
  // creating a message then could post the content twice.
  if (!botBlank(msg.ReplyToMsgID)) {
    auto [result, err] = replySDKContent(ctx, *client, msg_type, content, msg);
    if (!err) return {std::move(result), base::Error()};
    const auto* api = base::As<feishuAPIError>(err);
    if (!api || api->code() != sendcpp::kReplyTargetGone) return {SendResult{}, err};
    logger.Warn("feishu reply failed; falling back to create",
                {{"message", logHash(botTrimmed(msg.ReplyToMsgID))}, {"err", err}});
  }

  // Drawn after the reply attempt, so the new message does not share the reply's key.
  const std::string key = newIdempotencyKey();
  base::Json body = base::Json::object();
  body["receive_id"] = chat_id;
  body["msg_type"] = std::string(msg_type);
  body["content"] = std::string(content);
  if (!key.empty()) body["uuid"] = key;
  const Request req{.method = "POST",
                    .path = "/open-apis/im/v1/messages",
                    .query = {{"receive_id_type", "chat_id"}},
                    .body = std::move(body)};
  SendResult result;
  // The attempts share req by reference and so send the same body and uuid. result is filled only
  // by the attempt that succeeds.
  base::Error err = withTransientRetry(
      ctx, &logger, clock, "create message", [&](const base::Context& c) -> base::Error {
        auto sent = sendcpp::sentMessage((*client)->Do(c, req), "send");
        if (!sent) return sent.error();
        result = std::move(*sent);
        return base::Error();
      });
  if (err) return {SendResult{}, err};
  return {std::move(result), base::Error()};
}

std::pair<SendResult, base::Error> adapter::replySDKContent(
    const base::Context& ctx, const std::shared_ptr<apiClient>& client, std::string_view msg_type,
    std::string_view content, const OutboundMessage& msg) {
  const std::string key = newIdempotencyKey();
  base::Json body = base::Json::object();
  body["content"] = std::string(content);
  body["msg_type"] = std::string(msg_type);
  if (!key.empty()) body["uuid"] = key;
  // The path names the message answered, so the body carries no chat ID.
  const Request req{.method = "POST",
                    .path = "/open-apis/im/v1/messages/:message_id/reply",
                    .pathParams = {{"message_id", botTrimmed(msg.ReplyToMsgID)}},
                    .body = std::move(body)};
  SendResult result;
  base::Error err = withTransientRetry(
      ctx, &logger, clock, "reply message", [&](const base::Context& c) -> base::Error {
        auto resp = client->Do(c, req);
        if (!resp) return resp.error();
        if (resp->empty) return base::NewError("feishu reply error: empty response");
        // Unlike answerError this keeps the code in a typed error, which sendSDKContent needs to
        // recognise a target that is gone.
        if (resp->code != 0) return base::MakeError<feishuAPIError>("reply", resp->code, resp->msg);
        result = SendResult{};
        result.MessageID = dataString(resp->data, "message_id");
        return base::Error();
      });
  if (err) return {SendResult{}, err};
  return {std::move(result), base::Error()};
}

// ---- edits and reactions ----

base::Error adapter::EditMessage(const base::Context& ctx, std::string_view message_id,
                                 const OutboundMessage& msg) {
  const std::string id = botTrimmed(message_id);
  if (id.empty()) return base::NewError("feishu edit: empty message id");
  auto card = buildMarkdownCard(msg.Text);
  // An edit has no plain text version: a card that cannot be built ends it with the error, before
  // any call.
  if (!card) return card.error();
  auto client = sdkClient();
  if (!client) return client.error();
  // No uuid is needed, as a repeated PATCH sets the same content again. The card goes in as a
  // string holding JSON and not as a nested object.
  const Request req{.method = "PATCH",
                    .path = "/open-apis/im/v1/messages/:message_id",
                    .pathParams = {{"message_id", id}},
                    .body = base::Json{{"content", *card}}};
  return withTransientRetry(
      ctx, &logger, clock, "patch message", [&](const base::Context& c) -> base::Error {
        return answerError((*client)->Do(c, req), "patch");
      });
}

base::Result<ReactionCleanup> adapter::AddPendingReaction(const base::Context& ctx,
                                                          std::string_view message_id) {
  const std::string id = botTrimmed(message_id);
  // Success with nothing to undo; an answer without a reaction ID gives the same below. Callers
  // must expect a cleanup that holds no function.
  if (id.empty()) return ReactionCleanup();
  auto client = sdkClient();
  if (!client) return base::Fail(client.error());
  const Request req{.method = "POST",
                    .path = "/open-apis/im/v1/messages/:message_id/reactions",
                    .pathParams = {{"message_id", id}},
                    .body = base::Json{{"reaction_type", base::Json{{"emoji_type", "OnIt"}}}}};
  // Called directly, so even a transient failure is returned after one attempt.
  auto resp = (*client)->Do(ctx, req);
  if (base::Error err = answerError(resp, "reaction")) return base::Fail(err);
  const std::string reaction_id = dataString(resp->data, "reaction_id");
  if (reaction_id.empty()) return ReactionCleanup();

  // The removal runs when the turn is over, often after the turn's context ended: it gets a
  // context of its own, bounded only by the client's request time-out.
  return ReactionCleanup([client = *client, log = logger, id, reaction_id] {
    // The function holds its own copies of the client handle, the logger and both IDs and no
    // pointer to the adapter, so it can still run once the adapter is gone.
    const Request del{.method = "DELETE",
                      .path = "/open-apis/im/v1/messages/:message_id/reactions/:reaction_id",
                      .pathParams = {{"message_id", id}, {"reaction_id", reaction_id}}};
    auto resp = client->Do(base::Background(), del);
    // The cleanup returns nothing to its caller, so a call that got no answer shows up only in the
    // log.
    if (!resp) {
      log.Warn("feishu reaction cleanup failed", {{"message", logHash(id)}, {"err", resp.error()}});
    }
  });
}

}  // namespace kestovan::bot::feishu
