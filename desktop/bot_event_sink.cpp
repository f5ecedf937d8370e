/*
 * Turns the events of one turn into chat texts and leaves the sending to a single worker thread.
 * Answer text gathers in a buffer under one lock; whatever is ready to go out passes through
 * sendToAll, which counts it as pending and tries to queue it without blocking. The worker takes
 * texts in queue order, sends each to the targets one after another, then lowers the count that
 * waitDrained waits on. Closing flushes the buffer before it shuts the queue, so the last answer
 * text can still get in.
 */
#include "desktop/bot_event_sink.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "bot/model.h"
#include "secrets/redact.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kApprovalHead = "\u26a0\ufe0f 需要在 Kestovan 桌面端批准操作: ";
constexpr std::string_view kQuestionHead = "\u2753 需要在 Kestovan 桌面端回答问题:\n";
constexpr std::string_view kBackToDesktop = "\n请回到桌面窗口处理。";
constexpr std::string_view kCompacting = "\U0001f504 正在压缩上下文...";
constexpr std::string_view kWarnSign = "\u26a0\ufe0f ";

}  // namespace

// runner_ is the last member declared, so run() starts with the queue, locks and counter already
// constructed.
botEventForwarder::botEventForwarder(std::shared_ptr<botMessageSender> runtime,
                                     std::vector<botForwardTarget> targets)
    : runtime_(std::move(runtime)),
      targets_(std::move(targets)),
      queue_(std::make_shared<base::Chan<std::string>>(kQueueCapacity)),
      runner_([this] { run(); }) {}

botEventForwarder::~botEventForwarder() {
  // run() ends only when Recv yields nothing, which takes a closed queue; joining first would wait
  // forever.
  Close();
  if (runner_.joinable()) runner_.join();
}

void botEventForwarder::Emit(event::Event e) {
  if (!runtime_ || targets_.empty()) return;
  using K = event::Kind;
  switch (e.Kind) {
    case K::TurnStarted: {
      std::lock_guard lock(mu);
      buf_.clear();
      return;
    }
    case K::Text: {
      bool full = false;
      {
        std::lock_guard lock(mu);
        buf_ += e.Text;
        full = buf_.size() >= kFlushBytes;
      }
      // Called after the lock is released because flush takes mu itself. The whole buffer goes
      // out, not a 400-byte slice: 399 bytes wait, and a 10-byte delta then sends 409.
      if (full) flush();
      return;
    }
    case K::Notice:
      if (e.Level == event::Level::Warn) sendToAll(std::string(kWarnSign) + e.Text);
      return;
    case K::ApprovalRequest:
      // A command line may carry a credential: the chat platform gets it masked.
      sendToAll(fmt::format("{}{} \u2014 {}{}", kApprovalHead, e.Approval.Tool,
                            secrets::Redact(e.Approval.Subject), kBackToDesktop));
      return;
    case K::AskRequest: {
      std::string text(kQuestionHead);
      for (size_t i = 0; i < e.Ask.Questions.size(); ++i) {
        if (i > 0) text += '\n';
        text += e.Ask.Questions[i].Prompt;
      }
      text += kBackToDesktop;
      sendToAll(text);
      return;
    }
    case K::CompactionStarted:
      sendToAll(kCompacting);
      return;
    case K::TurnDone:
      flush();
      Close();
      return;
    default:
      return;
  }
}

void botEventForwarder::flush() {
  std::string text;
  {
    std::lock_guard lock(mu);
    text = base::Trimmed(buf_);
    if (text.empty()) return;
    buf_.clear();
  }
  sendToAll(text);
}

void botEventForwarder::sendToAll(std::string_view text) {
  text = base::TrimSpace(text);
  if (!runtime_ || targets_.empty() || text.empty()) return;
  // The closed_ check and TrySend share one hold of queueMu, so Close cannot shut the queue
  // between them.
  std::lock_guard lock(queueMu);
  if (closed_) return;
  {
    // Counted before the drain task can take it, so that waitDrained sees it.
    std::lock_guard drain(drainMu);
    ++pending_;
  }
  if (queue_->TrySend(std::string(text))) return;
  {
    std::lock_guard drain(drainMu);
    // Takes back the count of a text that never entered the queue; the worker will not count it
    // down.
    --pending_;
  }
  base::log::Warn(fmt::format("[bot-forward] send queue full; dropping message for {} target(s)",
                              targets_.size()));
}

void botEventForwarder::sendToAllNow(const std::string& text) {
  for (const botForwardTarget& t : targets_) {
    // A fresh deadline per target, so a slow chat does not use up the next one's time.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kSendTimeout);
    bot::OutboundMessage msg;
    msg.ChatID = t.ChatID;
    msg.ChatType = t.ChatType;
    msg.Text = text;
    auto [result, err] = runtime_->SendToAdapter(ctx, t.ConnID, t.Domain, std::move(msg));
    cancel();
    if (err) {
      base::log::Warn(
          fmt::format("[bot-forward] send to {}/{} failed: {}", t.ConnID, t.ChatType, err.Message()));
    }
  }
}

void botEventForwarder::run() {
  while (std::optional<std::string> text = queue_->Recv()) {
    sendToAllNow(*text);
    std::lock_guard lock(drainMu);
    // Counted down after the sends, so zero means delivered or failed, not merely dequeued.
    if (--pending_ == 0) drained_.notify_all();
  }
}

void botEventForwarder::Close() {
  std::call_once(closeOnce_, [this] {
    // Must precede closed_, since sendToAll drops texts once that is set, and must run outside
    // queueMu, which sendToAll locks.
    flush();
    std::lock_guard lock(queueMu);
    closed_ = true;
    queue_->Close();
  });
}

void botEventForwarder::waitDrained() {
  std::unique_lock lock(drainMu);
  drained_.wait(lock, [this] { return pending_ == 0; });
}

std::shared_ptr<botEventForwarder> newBotEventForwarder(std::shared_ptr<botMessageSender> runtime,
                                                        std::vector<botForwardTarget> targets) {
  return std::make_shared<botEventForwarder>(std::move(runtime), std::move(targets));
}

}  // namespace kestovan::desktop
