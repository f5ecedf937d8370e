// QQ message delivery: a reply that is one fenced Markdown block is unwrapped, long text is split
// into chunks at natural boundaries, passive replies are capped per incoming message, and each
// chunk goes out as Markdown (with buttons when the message has a keyboard), or as plain text once
// Markdown delivery failed.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_decode.h"
#include "bot/qq/adapter.h"
#include "netclient/http.h"
#include "netclient/url.h"
#include "textutil/grapheme.h"

namespace kestovan::bot::qq {

// Helpers of this file (a namespace of its own: the package's sources compile in one batch).
namespace sendfile {
namespace {

// The 5 is written out here, so it must be changed together with kPassiveReplyLimit. The leading
// blank line sets the notice off from the chunk's text.
constexpr std::string_view kTruncationNotice =
    "\n\n[Truncated: QQ allows at most 5 passive replies for one incoming message.]";
constexpr std::string_view kChunkSpace = " \t\r\n";
// How long the passive replies to one incoming message are counted.
constexpr base::Duration kPassiveWindow = std::chrono::hours(1);

// The longest prefix of whole clusters within budget bytes; empty when even the first cluster is
// longer (FitGraphemeBytes hands that one back whole).
std::string fitWithin(std::string_view s, size_t budget) {
  std::string out = textutil::FitGraphemeBytes(s, static_cast<long>(budget));
  // An empty result keeps the size promise: with a budget of 5 and a 25-byte emoji first, the
  // cluster is dropped instead of overrunning.
  if (out.size() > budget) out.clear();
  return out;
}

// Returns a view into s, so the string behind it must outlive the result; trimRight works the same
// way.
std::string_view trimLeft(std::string_view s) {
  const size_t i = s.find_first_not_of(kChunkSpace);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view trimRight(std::string_view s) {
  const size_t i = s.find_last_not_of(kChunkSpace);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

// A passive reply whose count the platform limits.
bool countedPassiveReply(const OutboundMessage& msg) {
  // The cap, the reservation and the release all ask this one question, so they agree on which
  // messages count. An ID of spaces only is no reply.
  return !botBlank(msg.ReplyToMsgID) && (msg.ChatType == kChatDM || msg.ChatType == kChatGroup);
}

base::Json keyboardJSON(const InlineKeyboard& kb) {
  base::Json rows = base::Json::array();
  for (const InlineKeyboardRow& row : kb.Rows) {
    base::Json buttons = base::Json::array();
    for (const InlineKeyboardButton& b : row.Buttons) {
      base::Json button = base::Json::object();
      button["id"] = botTrimmed(b.ID);
      button["render_data"] = base::Json{{"label", b.Label}, {"style", b.Style}};
      button["action"] = base::Json{{"type", 2}, {"data", b.CallbackID}};
      buttons.push_back(std::move(button));
    }
    rows.push_back(base::Json{{"buttons", std::move(buttons)}});
  }
  return base::Json{{"content", std::move(rows)}};
}

}  // namespace
}  // namespace sendfile

// ---- text shaping ----

std::string normalizeQQMarkdownReply(std::string_view text) {
  // Without the m flag, ^ and $ match only at the ends of the whole text, so a block followed by
  // more text stays wrapped. The lazy group still runs on to the closing fence at the very end: a
  // fence line inside the block belongs to the content.
  static const RE2 fenced(R"((?is)^```(?:markdown|md)\s*\r?\n([\s\S]*?)\r?\n```$)");
  const std::string trimmed = botTrimmed(text);
  std::string inner;
  if (RE2::PartialMatch(trimmed, fenced, &inner)) return inner;
  // The untrimmed text goes back, so a reply that is no single Markdown block keeps its outer
  // spaces.
  return std::string(text);
}

size_t pickNaturalSplit(std::string_view prefix) {
  // A cut before 60% of the prefix would leave a needlessly short chunk: for 1500 bytes, a
  // separator has to start at byte 900 or later.
  const size_t floor = prefix.size() * 6 / 10;
  // The kind of separator outranks its position: a blank line at 950 wins over a line break at
  // 1400. Checking the last occurrence is enough, since earlier ones lie even further from the
  // end.
  for (std::string_view sep :
       {std::string_view("\n\n"), std::string_view("\n"), std::string_view(" ")}) {
    const size_t pos = prefix.rfind(sep);
    if (pos != std::string_view::npos && pos >= floor) return pos + sep.size();
  }
  return prefix.size();
}

std::vector<std::string> splitQQMessage(std::string_view text, size_t limit) {
  if (limit == 0) limit = kMaxChunkBytes;
  std::vector<std::string> chunks;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (rest.size() <= limit) {
      chunks.emplace_back(rest);
      break;
    }
    // May be longer than limit when the first cluster alone is, so a chunk can exceed the limit
    // but a cluster is never cut apart.
    const std::string prefix = textutil::FitGraphemeBytes(rest, static_cast<long>(limit));
    // At least one byte is taken each round, otherwise an empty prefix would loop forever. With
    // "abcd efgh" and limit 6 the prefix is "abcd e", the floor 3 and the space at 4, so the cut
    // is 5: "abcd " and "efgh".
    const size_t cut = std::max<size_t>(pickNaturalSplit(prefix), 1);
    chunks.emplace_back(rest.substr(0, cut));
    // If only white space is left, rest becomes empty and the loop ends without a blank last
    // chunk.
    rest = sendfile::trimLeft(rest.substr(cut));
  }
  // Callers rely on at least one chunk: an empty text is still sent as one message, and
  // sendMessage can read a grant of 0 as a used-up limit.
  if (chunks.empty()) chunks.emplace_back();
  return chunks;
}

std::string fitQQChunkWithSuffix(std::string_view chunk, std::string_view suffix, size_t limit) {
  if (limit == 0) limit = kMaxChunkBytes;
  // Also guards the unsigned subtraction below, which would wrap around for a suffix longer than
  // limit.
  if (suffix.size() >= limit) return sendfile::fitWithin(suffix, limit);
  const std::string head = sendfile::fitWithin(chunk, limit - suffix.size());
  // The suffix brings its own spacing, so white space at the end of the head goes. "hello world"
  // with "[x]" and limit 10 leaves 7 bytes for the head, giving "hello w[x]".
  const std::string_view kept = sendfile::trimRight(head);
  if (!kept.empty()) return std::string(kept) + std::string(suffix);
  // Nothing of the chunk is left, so the suffix stands alone without its leading white space. The
  // temporary that trimLeft views lives until the string has been built from it.
  return std::string(sendfile::trimLeft(sendfile::fitWithin(suffix, limit)));
}

std::pair<std::vector<std::string>, bool> capQQPassiveReplyChunks(const OutboundMessage& msg,
                                                                  std::vector<std::string> chunks,
                                                                  int limit) {
  // At least one chunk must stay, because chunks.back() below is undefined on an empty vector.
  if (limit < 1) limit = 1;
  const auto keep = static_cast<size_t>(limit);
  if (!sendfile::countedPassiveReply(msg) || chunks.size() <= keep) {
    return {std::move(chunks), false};
  }
  chunks.resize(keep);
  // The last kept chunk gives up its tail to make room for the notice. Of seven chunks with limit
  // 5, four stay as they are, the fifth is fitted and two are dropped.
  chunks.back() = fitQQChunkWithSuffix(chunks.back(), sendfile::kTruncationNotice);
  return {std::move(chunks), true};
}

std::string qqSendURL(std::string_view api_base, const OutboundMessage& msg) {
  // Escaped so that a slash or question mark in the ID cannot change the path: "a/b" becomes
  // "a%2Fb".
  const std::string id = netclient::PathEscape(msg.ChatID);
  // The users path serves kChatDM and also any chat type not matched below.
  std::string_view format = "{}/v2/users/{}/messages";
  if (msg.ChatType == kChatGroup) {
    format = "{}/v2/groups/{}/messages";
  } else if (msg.ChatType == kChatGuild || msg.ChatType == kChatThread) {
    format = "{}/v2/channels/{}/messages";
  } else if (msg.ChatType == kChatDirect) {
    format = "{}/v2/dms/{}/messages";
  }
  return fmt::format(fmt::runtime(format), api_base, id);
}

// ---- delivery state ----

int64_t adapter::nextMessageSeq(const OutboundMessage& msg) {
  // 0 tells sendMessagePayload to leave "msg_seq" out, which is why the counter below starts at 1.
  if (botBlank(msg.ReplyToMsgID)) return 0;
  std::lock_guard lock(sendMu);
  if (nextOutboundMsgSeq <= 0) nextOutboundMsgSeq = 1;
  return nextOutboundMsgSeq++;
}

bool adapter::markdownDeliveryDisabled() {
  std::lock_guard lock(sendMu);
  return markdownDisabled;
}

void adapter::disableMarkdownDelivery() {
  std::lock_guard lock(sendMu);
  // Applies to the whole adapter: after one failure, later messages to any chat without a keyboard
  // skip Markdown.
  markdownDisabled = true;
}

// Takes the allowance before anything is sent, under the lock, so that concurrent replies to one
// message cannot both claim the same slots. Whatever is not delivered has to be handed back
// through releasePassiveReplies.
int adapter::reservePassiveReplies(const OutboundMessage& msg, int want) {
  if (!sendfile::countedPassiveReply(msg)) return want;
  const std::string key = botTrimmed(msg.ReplyToMsgID);
  const base::Time now = clock->Now();
  std::lock_guard lock(sendMu);
  // Expired entries of all messages are swept on each call, which keeps the map from growing
  // without end.
  for (auto it = passiveReplies.begin(); it != passiveReplies.end();) {
    it = now - it->second.first >= sendfile::kPassiveWindow ? passiveReplies.erase(it)
                                                            : std::next(it);
  }
  // An existing entry keeps its time, so the window runs from the first reply and later ones do
  // not extend it.
  auto it = passiveReplies.try_emplace(key, passiveCount{0, now}).first;
  // With three of five sent and four wanted, two are granted. want must not be negative, since
  // std::clamp needs its bounds in order.
  const int granted = std::clamp(kPassiveReplyLimit - it->second.sent, 0, want);
  it->second.sent += granted;
  return granted;
}

void adapter::releasePassiveReplies(const OutboundMessage& msg, int unused) {
  if (unused <= 0 || !sendfile::countedPassiveReply(msg)) return;
  std::lock_guard lock(sendMu);
  auto it = passiveReplies.find(botTrimmed(msg.ReplyToMsgID));
  // The entry may have expired, or been started afresh, since the reservation; hence the lookup
  // without insertion and the floor at 0.
  if (it != passiveReplies.end()) it->second.sent = std::max(0, it->second.sent - unused);
}

// ---- sending ----

std::pair<SendResult, base::Error> adapter::Send(const base::Context& ctx,
                                                 const OutboundMessage& msg) {
  return sendMessage(ctx, msg);
}

std::pair<SendResult, base::Error> adapter::sendMessage(const base::Context& ctx,
                                                        const OutboundMessage& msg) {
  // Unwrapping comes before splitting, otherwise the two fences of a long block would land in
  // different chunks.
  std::vector<std::string> chunks = splitQQMessage(normalizeQQMarkdownReply(msg.Text));
  const size_t total = chunks.size();
  const int granted = reservePassiveReplies(msg, static_cast<int>(total));
  if (granted == 0) {
    logger.Warn("qq passive reply limit reached", {{"chat_type", msg.ChatType}});
    return {SendResult{}, base::NewError("qq passive reply limit reached for this message")};
  }
  bool capped = false;
  // Cut to what was granted, not to the full limit, so replies spread over several calls share one
  // allowance. For uncounted messages granted equals total and nothing is cut.
  std::tie(chunks, capped) = capQQPassiveReplyChunks(msg, std::move(chunks), granted);
  if (capped) {
    logger.Warn("qq passive reply truncated",
                {{"chat_type", msg.ChatType}, {"chunks", total}, {"limit", chunks.size()}});
  }

  const bool keyboard = msg.Keyboard.has_value();
  SendResult result;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::string& chunk = chunks[i];
    int64_t seq = nextMessageSeq(msg);
    // Keyboard messages take the first path even with Markdown off, because the plain body has no
    // place for buttons.
    auto sent = keyboard || !markdownDeliveryDisabled()
                    ? sendMessageChunk(ctx, msg, chunk, seq)
                    : sendPlainMessageChunk(ctx, msg, chunk, seq);
    // Any error leads here, be it a token failure, an HTTP error or an unreadable answer, and also
    // one from a plain-text attempt. A chunk without a keyboard therefore gets at most two
    // attempts.
    if (!sent && !keyboard) {
      disableMarkdownDelivery();
      logger.Warn("qq markdown delivery failed, retrying plain text",
                  {{"chat_type", msg.ChatType}, {"err", sent.error()}});
      // The retry takes a new number instead of reusing that of the failed attempt: 1 fails, 2 is
      // sent.
      seq = nextMessageSeq(msg);
      sent = sendPlainMessageChunk(ctx, msg, chunk, seq);
    }
    if (!sent) {
      logger.Error("qq message send failed", {{"chat_type", msg.ChatType}, {"err", sent.error()}});
      // Returns the slots of the failed chunk and those after it: with five chunks and a failure
      // at i = 1, four go back and one stays counted.
      releasePassiveReplies(msg, static_cast<int>(chunks.size() - i));
      // The result still holds what was delivered before the failure, so an error does not mean
      // that nothing arrived.
      return {std::move(result), sent.error()};
    }
    logger.Info("qq message sent",
                {{"chat_type", msg.ChatType}, {"message_id_set", !botBlank(sent->MessageID)}});
    result.Merge(*sent);
  }
  return {std::move(result), base::Error()};
}

base::Result<SendResult> adapter::sendMessageChunk(const base::Context& ctx,
                                                   const OutboundMessage& msg,
                                                   std::string_view chunk, int64_t seq) {
  base::Json body = base::Json::object();
  // With a keyboard the text sits in the top-level "content"; without one it is nested under
  // "markdown". Both use the same msg_type.
  if (msg.Keyboard) {
    body["content"] = chunk;
    body["msg_type"] = 2;
    body["keyboard"] = sendfile::keyboardJSON(*msg.Keyboard);
  } else {
    body["markdown"] = base::Json{{"content", chunk}};
    body["msg_type"] = 2;
  }
  return sendMessagePayload(ctx, msg, std::move(body), seq);
}

base::Result<SendResult> adapter::sendPlainMessageChunk(const base::Context& ctx,
                                                        const OutboundMessage& msg,
                                                        std::string_view chunk, int64_t seq) {
  base::Json body = base::Json::object();
  body["content"] = chunk;
  body["msg_type"] = 0;
  return sendMessagePayload(ctx, msg, std::move(body), seq);
}

base::Result<SendResult> adapter::sendMessagePayload(const base::Context& ctx,
                                                     const OutboundMessage& msg, base::Json body,
                                                     int64_t seq) {
  auto access = getAccessToken(ctx);
  if (!access) return base::Fail(access.error());
  // Tests for empty, not blank: an ID of spaces is sent as written, though nextMessageSeq gave it
  // no number.
  if (!msg.ReplyToMsgID.empty()) body["msg_id"] = msg.ReplyToMsgID;
  if (seq > 0) body["msg_seq"] = seq;
  netclient::Header headers{{"Authorization", "QQBot " + *access},
                            {"Content-Type", "application/json"},
                            {"X-Union-Appid", appID()}};
  auto resp =
      httpDo(ctx, "POST", qqSendURL(apiBase(), msg), std::move(headers), base::CompactJson(body));
  if (!resp) return base::Fail(resp.error());
  const auto& [status, text] = *resp;
  if (status >= 400) {
    return base::Fail(base::NewError(fmt::format("qq api error {}: {}", status, text)));
  }
  // A status below 400 is not enough: an answer that is not a JSON object is an error too, and
  // sendMessage treats it like a failed delivery.
  auto doc = base::ParseJsonKeepNumbers(text);
  base::Error err;
  std::string id;
  if (!doc) {
    err = doc.error();
  } else if (!doc->is_object()) {
    err = base::jsondecode::TypeError(*doc, "Go value", "qq.sendResponse");
  } else {
    err = base::jsondecode::DecodeString(base::jsondecode::Field(*doc, "id"), id,
                                         "Go struct field .id");
  }
  if (err) return base::Fail(base::Errorf("decode send response: {}", err));
  SendResult r;
  r.MessageID = std::move(id);
  return r;
}

}  // namespace kestovan::bot::qq
