#include "bot/render.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/unicode.h"
#include "bot/model.h"
#include "bot/prompts.h"
#include "event/event.h"
#include "secrets/redact.h"

namespace kestovan::bot {
namespace {

// Least time before a live message is created and between two of its edits; also the elapsed
// time the end-of-turn chunker assumes.
constexpr base::Duration kRenderEditInterval = std::chrono::milliseconds(1200);
// The live message follows the whole buffer below this many runes; at it the front is frozen.
constexpr size_t kRenderLiveLimitRunes = 3500;
// Boundary search window when freezing and for mid-sized chunks; the hard cut without a boundary.
constexpr size_t kRenderChunkRunes = 1800;
constexpr int kRenderProgressCap = 3;
constexpr base::Duration kRenderProgressSpacing = std::chrono::seconds(2);

bool renderSentenceEnd(char32_t r) {
  switch (r) {
    case U'!':
    case U'.':
    case U';':
    case U'?':
    case U'\u2026':  // …
    case U'\u3002':  // 。
    case U'\uFF01':  // ！
    case U'\uFF1B':  // ；
    case U'\uFF1F':  // ？
      return true;
    default:
      return false;
  }
}

// Byte length of the first n runes of s (all of s when it has fewer).
size_t renderRunePrefixBytes(std::string_view s, size_t n) { return base::FirstRunes(s, n).size(); }

// Start of a trailing multi-byte sequence of s that later bytes may still complete; s.size() when
// none. Every rune before that position is decoded the same way whatever follows.
size_t renderOpenSequenceStart(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    if (c < 0xC0) break;
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return back < need ? s.size() - back : s.size();
  }
  return s.size();
}

std::string renderToolName(const event::Tool& tool) {
  std::string name = firstNonEmptyBot({tool.Name, tool.ID});
  return name.empty() ? std::string("tool") : name;
}

}  // namespace

size_t lastSemanticBoundary(std::string_view text, long max_runes) {
  if (max_runes < 1) return 0;
  bool fence = false;
  long count = 0;
  size_t last_strong = 0;
  size_t result = 0;
  for (size_t i = 0; i < text.size();) {
    // Checked at every rune, so a run of k >= 3 backticks flips the fence k - 2 times.
    if (text.size() - i >= 3 && text.compare(i, 3, "```") == 0) fence = !fence;
    size_t size = 1;
    const char32_t r = base::DecodeRune(text, i, size);
    if (++count > max_runes) break;
    const size_t end = i + size;
    if (r == U'\n' && !fence) {
      last_strong = result = end;
    } else if (base::IsUnicodeSpace(r)) {
      if (last_strong > 0) result = end;
    } else if (fence) {
      // Sentence ends inside code are not boundaries.
    } else if (renderSentenceEnd(r)) {
      last_strong = result = end;
    }
    i = end;
  }
  return result;
}

size_t renderFlushIndex(std::string_view text, base::Duration elapsed) {
  if (base::TrimUnicodeSpace(text).empty()) return 0;
  const size_t runes = base::RuneCount(text);
  if (runes >= kRenderLiveLimitRunes) {
    const size_t cut = lastSemanticBoundary(text, static_cast<long>(kRenderLiveLimitRunes));
    return cut > 0 ? cut : renderRunePrefixBytes(text, kRenderChunkRunes);
  }
  if (runes >= kRenderChunkRunes) {
    if (size_t cut = lastSemanticBoundary(text, static_cast<long>(kRenderChunkRunes)); cut > 0) {
      return cut;
    }
  }
  if (elapsed >= kRenderEditInterval) return lastSemanticBoundary(text, static_cast<long>(runes));
  return 0;
}

renderSink::renderSink(const base::Context& turn_ctx, std::shared_ptr<Adapter> chat_adapter,
                       std::string connection_id, std::string chat_domain, Logger chat_logger,
                       std::string chat_id, ChatType chat_type, std::string user_id,
                       std::string reply_to, approvalCallback on_approval, askCallback on_ask,
                       base::Clock* time_source)
    : ctx(turn_ctx),
      adapter(std::move(chat_adapter)),
      editor(adapter ? asMessageEditor(adapter.get()) : nullptr),
      connID(std::move(connection_id)),
      domain(std::move(chat_domain)),
      chatID(std::move(chat_id)),
      chatType(std::move(chat_type)),
      userID(std::move(user_id)),
      replyTo(std::move(reply_to)),
      logger(std::move(chat_logger)),
      onApproval(std::move(on_approval)),
      onAsk(std::move(on_ask)),
      clock(time_source ? time_source : &base::RealClock()) {
  lastFlush = now();
}

base::Duration renderSink::now() const { return clock->Monotonic(); }

OutboundMessage renderSink::message(std::string text) const {
  OutboundMessage m;
  m.ConnectionID = connID;
  m.Domain = domain;
  m.ChatID = chatID;
  m.ChatType = chatType;
  m.ReplyToMsgID = replyTo;
  m.Text = std::move(text);
  return m;
}

void renderSink::send(OutboundMessage msg) {
  if (adapter) (void)adapter->Send(ctx, msg);
}

void renderSink::Emit(event::Event e) {
  std::lock_guard lock(mu);
  if (finished) return;
  handle(std::move(e));
}

void renderSink::finish(event::Event done) {
  std::lock_guard lock(mu);
  if (finished) return;
  handle(std::move(done));
  finished = true;
}

// Runs under mu. Nothing an adapter or a callback throws may reach the controller that emitted
// the event (it emits on its own threads): the event is dropped with a warning.
void renderSink::handle(event::Event e) {
  try {
    handleKind(e);
  } catch (const std::exception& ex) {
    logger.Warn("bot render failed", {{"err", secrets::RedactError(base::NewError(ex.what()))}});
  } catch (...) {
    logger.Warn("bot render failed", {{"err", "unknown exception"}});
  }
}

void renderSink::handleKind(event::Event& e) {
  switch (e.Kind) {
    case event::Kind::TurnStarted:
      // One run may hold several agent turns (a goal continuing): what the one before left
      // undelivered goes out first instead of being dropped.
      flush();
      buf.clear();
      bufRunes = 0;
      toolNames.clear();
      progressCount = 0;
      lastProgress.reset();
      forgetLive();
      lastEdit = base::Duration{0};
      errorLine.clear();
      break;
    case event::Kind::Text:
      appendText(e.Text);
      maybeStream();
      break;
    case event::Kind::ToolDispatch: {
      if (e.Tool.Refreshed) break;
      std::string name = renderToolName(e.Tool);
      sendProgress("正在执行: " + name, false);
      toolNames[e.Tool.ID] = std::move(name);
      break;
    }
    case event::Kind::ToolResult: {
      if (e.Tool.Err.empty()) break;
      auto it = toolNames.find(e.Tool.ID);
      const std::string name = it != toolNames.end() ? it->second : renderToolName(e.Tool);
      sendProgress(name + " 执行失败，稍后会在结果中说明。", true);
      break;
    }
    case event::Kind::Notice:
      if (e.Level == event::Level::Warn) send(message("⚠️ " + e.Text));
      break;
    case event::Kind::ApprovalRequest:
      sendApproval(e.Approval);
      break;
    case event::Kind::AskRequest:
      sendAsk(e.Ask);
      break;
    case event::Kind::TurnDone:
      flush();
      // A stopped turn ends quietly. The line goes to a chat others may read: no credentials.
      // The controller's own "turn_done" and the turn runner's carry the same failure: it is
      // told once.
      if (e.Err && e.Err.Message().find("context canceled") == std::string::npos) {
        std::string line = "❌ 执行出错: " + secrets::RedactError(e.Err);
        if (line != errorLine) {
          errorLine = line;
          send(message(std::move(line)));
        }
      }
      break;
    case event::Kind::CompactionStarted:
      send(message("🔄 正在压缩上下文..."));
      break;
    default:
      break;
  }
}

void renderSink::appendText(std::string_view text) {
  if (text.empty()) return;
  // Only the tail from an unfinished multi-byte sequence on is counted again, so a delta costs
  // its own length, and a character split across two deltas still counts once.
  const size_t from = renderOpenSequenceStart(buf);
  const size_t before = base::RuneCount(std::string_view(buf).substr(from));
  buf.append(text);
  bufRunes = bufRunes - before + base::RuneCount(std::string_view(buf).substr(from));
}

void renderSink::maybeStream() {
  if (editor == nullptr) return;  // the answer goes out in chunks at the end of the turn
  if (bufRunes >= kRenderLiveLimitRunes) {
    size_t cut = lastSemanticBoundary(buf, static_cast<long>(kRenderChunkRunes));
    if (cut == 0) cut = renderRunePrefixBytes(buf, kRenderChunkRunes);
    flushPrefix(cut);
    return;
  }
  const base::Duration ref = liveMsgID.empty() ? lastFlush : lastEdit;
  if (now() - ref < kRenderEditInterval) return;
  const std::string_view text = base::TrimUnicodeSpace(buf);
  if (text.empty()) return;
  if (!liveMsgID.empty()) {
    if (base::Error err = editLive(std::string(text))) {
      logger.Warn("bot live message edit failed; rotating to new message", {{"err", err}});
      // The old message keeps what it showed; the rest goes into a new live message.
      cutBufPrefix(liveSentBytes);
      forgetLive();
      return;
    }
    liveSentBytes = buf.size();
    return;
  }
  auto [res, err] = adapter->Send(ctx, message(std::string(text)));
  if (err) {
    logger.Warn("bot live message create failed", {{"err", err}});
    lastFlush = now();
    return;
  }
  if (base::TrimUnicodeSpace(res.MessageID).empty()) {
    // Delivered, but it can never be edited: the rest of the turn goes out in chunks.
    editor = nullptr;
    cutBufPrefix(buf.size());
    return;
  }
  liveMsgID = res.MessageID;
  liveSentBytes = buf.size();
  lastEdit = now();
}

base::Error renderSink::editLive(std::string text) {
  base::Error err = editor->EditMessage(ctx, liveMsgID, message(std::move(text)));
  if (!err) lastEdit = now();
  return err;
}

void renderSink::flushPrefix(size_t n) {
  if (n == 0 || n > buf.size()) n = buf.size();
  const std::string_view front = base::TrimUnicodeSpace(std::string_view(buf).substr(0, n));
  if (front.empty()) {
    cutBufPrefix(n);
    lastFlush = now();
    return;
  }
  if (!liveMsgID.empty()) {
    if (base::Error err = editLive(std::string(front))) {
      logger.Warn("bot live message final edit failed; sending tail as new message",
                  {{"err", err}});
      // What the live message already shows is not sent again; what it never showed is.
      const size_t from = std::min(n, liveSentBytes);
      const std::string_view tail =
          base::TrimUnicodeSpace(std::string_view(buf).substr(from, n - from));
      if (!tail.empty()) send(message(std::string(tail)));
      n = std::max(n, liveSentBytes);
    }
    forgetLive();
  } else {
    send(message(std::string(front)));
  }
  cutBufPrefix(std::min(n, buf.size()));
  lastFlush = now();
}

void renderSink::cutBufPrefix(size_t n) {
  if (n == 0) return;
  n = std::min(n, buf.size());
  buf.erase(0, n);
  bufRunes = base::RuneCount(buf);
  // A live message that stays keeps pointing at the same bytes.
  liveSentBytes = liveSentBytes > n ? liveSentBytes - n : 0;
  lastFlush = now();
}

void renderSink::forgetLive() {
  liveMsgID.clear();
  liveSentBytes = 0;
}

void renderSink::flush() {
  while (!base::TrimUnicodeSpace(buf).empty()) {
    if (editor != nullptr && !liveMsgID.empty() && bufRunes < kRenderLiveLimitRunes) {
      flushPrefix(buf.size());  // the live message receives the final text
      continue;
    }
    size_t cut = renderFlushIndex(buf, kRenderEditInterval);
    if (cut == 0) cut = renderRunePrefixBytes(buf, kRenderChunkRunes);
    flushPrefix(std::min(cut, buf.size()));
  }
  buf.clear();
  bufRunes = 0;
  forgetLive();
}

void renderSink::sendProgress(std::string_view text, bool force) {
  const std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty()) return;
  const base::Duration at = now();
  if (progressCount >= kRenderProgressCap) return;
  if (!force && lastProgress && at - *lastProgress < kRenderProgressSpacing) return;
  send(message(std::string(t)));
  ++progressCount;
  lastProgress = at;
}

void renderSink::sendApproval(const event::Approval& a) {
  if (onApproval) onApproval(a);
  OutboundMessage msg = message(renderApprovalText(a));
  const Platform platform = adapter ? adapter->Platform() : Platform();
  const bool recovery = isRecoveryApproval(a);
  if (platform == kPlatformQQ) {
    msg.Keyboard = recovery ? recoveryKeyboard(a) : approvalKeyboard(a);
  } else if (platform == kPlatformFeishu) {
    msg.Card = recovery ? recoveryCard(chatType, userID, a) : approvalCard(chatType, userID, a);
  }
  send(std::move(msg));
}

void renderSink::sendAsk(const event::Ask& ask) {
  if (onAsk) onAsk(ask.ID, ask.Questions);
  std::string text = renderAskText(ask.ID, ask.Questions);
  OutboundMessage msg = message(text);
  if (adapter && adapter->Platform() == kPlatformFeishu) {
    msg.Card = askCard(ask.ID, ask.Questions, text, chatType, userID);
  }
  send(std::move(msg));
}

std::shared_ptr<renderSink> newRenderSink(
    const base::Context& ctx, std::shared_ptr<Adapter> adapter, std::string connection_id,
    std::string domain, Logger logger, std::string chat_id, ChatType chat_type, std::string user_id,
    std::string reply_to, approvalCallback on_approval, askCallback on_ask, base::Clock* clock) {
  return std::make_shared<renderSink>(ctx, std::move(adapter), std::move(connection_id),
                                      std::move(domain), std::move(logger), std::move(chat_id),
                                      std::move(chat_type), std::move(user_id), std::move(reply_to),
                                      std::move(on_approval), std::move(on_ask), clock);
}

std::shared_ptr<event::Sink> asEventSink(const std::shared_ptr<renderSink>& r) { return r; }

}  // namespace kestovan::bot
