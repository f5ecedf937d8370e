// Desktop notifications: tells the user through the desktop's notification service that a turn
// has ended or that an approval or an answer is awaited, so that someone working in another window
// notices. An event sink placed in front of the front end's own sink; the `notifications` settings
// decide what is announced. The texts are fixed English texts.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"

namespace kestovan::notify {

// Which events are announced: the `notifications` settings, filled in by the caller from the
// configuration.
struct Settings {
  bool enabled = false;
  bool turn_done = false;
  bool approval_request = false;
  bool ask_request = false;
};

struct Message {
  std::string Title;
  std::string Body;

  bool operator==(const Message&) const = default;
};

// Shows one message; gives up when ctx ends.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Error Send(const base::Context& ctx, const Message& msg) = 0;
};

// Shows messages through the desktop notification service (over the session bus, by the
// notify-send program) under the application name "Kestovan", with no
// actions, sound or icon of its own. Without a session bus, a notification service or the program
// itself, Send fails with an error; it never waits longer than its timeout, nor once ctx ends.
class PlatformSender final : public Sender {
 public:
  explicit PlatformSender(base::Duration timeout = std::chrono::seconds(5)) : timeout_(timeout) {}
  base::Error Send(const base::Context& ctx, const Message& msg) override;

 private:
  base::Duration timeout_;
};

std::shared_ptr<Sender> NewPlatformSender();

// The message for an event, when its kind is announced and its switch is on: approval requests,
// questions, and turn ends (failed or finished).
std::optional<Message> MessageFor(const Settings& settings, const event::Event& e);

// The notification decision: nothing when notifications are off or there is no sender; otherwise
// the event's message, if any, goes to the sender, whose error is ignored so that a failing
// notification never disturbs the turn.
void SendEvent(const base::Context& ctx, Sender* sender, const Settings& settings,
               const event::Event& e);

// Passes every event to the inner sink (when there is one) first, then notifies; readiness audits
// go on to the inner sink as through every other wrapper, so that a metrics sink inside still
// counts them. Its only state is whether it has announced a turn end; a slow notification delays
// the emitting task only up to the sender's timeout, and not at all once ctx (the life of the
// front end that owns the sink) has ended.
class Sink final : public event::Sink, public event::ReadinessAuditSink {
 public:
  Sink(base::Context ctx, std::shared_ptr<event::Sink> inner, std::shared_ptr<Sender> sender,
       Settings settings)
      : ctx_(std::move(ctx)),
        inner_(std::move(inner)),
        sender_(std::move(sender)),
        settings_(settings) {}
  void Emit(event::Event e) override;
  void RecordReadinessAudit(const event::ReadinessAudit& audit) override;

  // Whether a turn end has been announced (sent, whatever the sender answered); a front end that
  // makes its own closing decision skips it then, so that a turn's end is announced once.
  bool AnnouncedTurnDone() const { return announced_turn_done_.load(); }

 private:
  const base::Context ctx_;
  const std::shared_ptr<event::Sink> inner_;
  const std::shared_ptr<Sender> sender_;
  const Settings settings_;
  std::atomic<bool> announced_turn_done_{false};
};

// The closing decision of a one-shot run: SendEvent with the run's turn-done event, unless the
// run's notification sink (when it has one) has already announced a turn end, so that a run
// announces its end once.
void SendRunEnd(const base::Context& ctx, const Sink* sink, Sender* sender,
                const Settings& settings, const event::Event& turn_done);

std::shared_ptr<Sink> NewSink(const base::Context& ctx, std::shared_ptr<event::Sink> inner,
                              std::shared_ptr<Sender> sender, const Settings& settings);

}  // namespace kestovan::notify
