#include "notify/notify.h"

#include "base/context.h"
#include "proc/command.h"

namespace kestovan::notify {

namespace {

constexpr const char* kAppName = "Kestovan";

// The first line of a program's complaint, for the error message.
std::string firstLine(std::string s) {
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

}  // namespace

base::Error PlatformSender::Send(const base::Context& ctx, const Message& msg) {
  auto [send_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  // "--" keeps a title or body that starts with "-" from being read as an option.
  proc::Command cmd(send_ctx, "notify-send",
                    {"--app-name=" + std::string(kAppName), "--", msg.Title, msg.Body});
  auto errors = proc::Capture::New(4096);
  cmd.Stderr = errors->AsStdio();
  // Bounds the wait for the streams should the program leave something holding them.
  cmd.WaitDelay = std::chrono::seconds(1);
  base::Error err = cmd.Run();
  cancel();
  if (!err) return {};
  if (base::Error gave_up = ctx.Err()) return base::Errorf("notify: {}", gave_up);
  if (send_ctx.Err() && !base::Is(err, proc::ErrNotFound)) {
    return base::Errorf("notify: notify-send did not finish within {}s: {}",
                        std::chrono::duration_cast<std::chrono::seconds>(timeout_).count(), err);
  }
  std::string detail = firstLine(errors->String());
  if (detail.empty()) return base::Errorf("notify: notify-send: {}", err);
  return base::Errorf("notify: notify-send: {}: {}", err, detail);
}

std::shared_ptr<Sender> NewPlatformSender() { return std::make_shared<PlatformSender>(); }

std::optional<Message> MessageFor(const Settings& settings, const event::Event& e) {
  switch (e.Kind) {
    case event::Kind::ApprovalRequest:
      if (settings.approval_request) return Message{kAppName, "Approval needed"};
      break;
    case event::Kind::AskRequest:
      if (settings.ask_request) return Message{kAppName, "Question needs your answer"};
      break;
    case event::Kind::TurnDone:
      // A cancelled turn without an error counts as finished.
      if (settings.turn_done) return Message{kAppName, e.Err ? "Turn failed" : "Turn finished"};
      break;
    default:
      break;
  }
  return std::nullopt;
}

void SendEvent(const base::Context& ctx, Sender* sender, const Settings& settings,
               const event::Event& e) {
  if (!settings.enabled || sender == nullptr) return;
  if (auto msg = MessageFor(settings, e)) (void)sender->Send(ctx, *msg);
}

void Sink::Emit(event::Event e) {
  // Decided before the event moves on, sent after the inner sink has seen it.
  std::optional<Message> msg;
  if (settings_.enabled && sender_) msg = MessageFor(settings_, e);
  const bool turn_done = e.Kind == event::Kind::TurnDone;
  if (inner_) inner_->Emit(std::move(e));
  if (msg) {
    if (turn_done) announced_turn_done_.store(true);
    (void)sender_->Send(ctx_, *msg);
  }
}

void Sink::RecordReadinessAudit(const event::ReadinessAudit& audit) {
  event::RecordReadinessAudit(inner_, audit);
}

void SendRunEnd(const base::Context& ctx, const Sink* sink, Sender* sender,
                const Settings& settings, const event::Event& turn_done) {
  if (sink != nullptr && sink->AnnouncedTurnDone()) return;
  SendEvent(ctx, sender, settings, turn_done);
}

std::shared_ptr<Sink> NewSink(const base::Context& ctx, std::shared_ptr<event::Sink> inner,
                              std::shared_ptr<Sender> sender, const Settings& settings) {
  return std::make_shared<Sink>(ctx, std::move(inner), std::move(sender), settings);
}

}  // namespace kestovan::notify
