// The streaming reply renderer: one per turn, it turns the agent's events into chat messages
// (a live message edited in place where the adapter can edit, chunks elsewhere, progress notes,
// warnings, prompts and the error line).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "bot/model.h"
#include "event/event.h"

namespace kestovan::bot {

using approvalCallback = std::function<void(const event::Approval&)>;
using askCallback =
    std::function<void(const std::string& ask_id, const std::vector<event::AskQuestion>&)>;

// Byte position just after the last usable cut within the first max_runes runes of text, 0 when
// there is none: a line end or sentence end outside code fences, or white space after the first
// such end.
size_t lastSemanticBoundary(std::string_view text, long max_runes);
// Where the next chunk of text ends, 0 for "not yet": long texts are cut at a boundary (or hard
// after 1800 runes), shorter ones at their last boundary once elapsed reaches the edit interval.
size_t renderFlushIndex(std::string_view text, base::Duration elapsed);

// Every event of one turn passes through Emit. A mutex serialises Emit, so that an event arriving
// late from the runtime never runs beside the turn runner's own final "turn_done". Emit calls the
// adapter and the callbacks (which take the gateway's mu) under that mutex: never call it with the
// gateway's mu held.
class renderSink final : public event::Sink {
 public:
  // As newRenderSink.
  renderSink(const base::Context& ctx, std::shared_ptr<Adapter> adapter, std::string connection_id,
             std::string domain, Logger logger, std::string chat_id, ChatType chat_type,
             std::string user_id, std::string reply_to, approvalCallback on_approval,
             askCallback on_ask, base::Clock* clock);

  void Emit(event::Event e) override;
  // The turn runner's own final "turn_done": handled like any event, after which the renderer
  // takes no more (an event the runtime emitted just before the session sink was cleared may
  // still arrive; it must not open a live message nobody flushes).
  void finish(event::Event done);

 private:
  void handle(event::Event e);
  void handleKind(event::Event& e);
  base::Duration now() const;
  OutboundMessage message(std::string text) const;
  void send(OutboundMessage msg);
  void appendText(std::string_view text);
  void maybeStream();
  void flush();
  void flushPrefix(size_t n);
  base::Error editLive(std::string text);
  void cutBufPrefix(size_t n);
  void forgetLive();
  void sendProgress(std::string_view text, bool force);
  void sendApproval(const event::Approval& a);
  void sendAsk(const event::Ask& ask);

  std::mutex mu;
  bool finished = false;  // under mu
  base::Context ctx;
  std::shared_ptr<Adapter> adapter;
  messageEditor* editor = nullptr;  // the adapter seen through its edit capability
  std::string connID, domain, chatID;
  ChatType chatType;
  std::string userID, replyTo;
  Logger logger;
  approvalCallback onApproval;
  askCallback onAsk;
  base::Clock* clock;

  std::string buf;      // answer text not yet delivered
  size_t bufRunes = 0;  // runes of buf, kept up to date as deltas arrive
  std::map<std::string, std::string> toolNames;
  // Instants are readings of the clock's monotonic time.
  base::Duration lastFlush{0};
  std::optional<base::Duration> lastProgress;
  int progressCount = 0;
  std::string liveMsgID;
  size_t liveSentBytes = 0;
  base::Duration lastEdit{0};
  std::string errorLine;  // the error line sent in this turn
};

// clock null: the system clock.
std::shared_ptr<renderSink> newRenderSink(const base::Context& ctx,
                                          std::shared_ptr<Adapter> adapter,
                                          std::string connection_id, std::string domain,
                                          Logger logger, std::string chat_id, ChatType chat_type,
                                          std::string user_id, std::string reply_to,
                                          approvalCallback on_approval, askCallback on_ask,
                                          base::Clock* clock = nullptr);

// The same object as an event::Sink (it shares ownership, so identity comparisons hold).
std::shared_ptr<event::Sink> asEventSink(const std::shared_ptr<renderSink>& r);

}  // namespace kestovan::bot
