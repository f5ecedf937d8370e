/*
 * Exercises event-to-message selection, the order in which a sink forwards and notifies, and the
 * closing decision at the end of a run. Most tests put a recording sender, and often a recording
 * inner sink, on one shared log, so that comparing the log checks order as well as content. Later
 * tests run the real notify-send program: first where it has to fail, then against a private
 * display and session bus whose notification daemon is asked what it received. Those tests replace
 * environment variables before sending, because the child program finds its bus and display there.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "proc/command.h"
#include "testsupport/xvfb.h"

namespace kestovan::notify {
namespace {

// Records what happens, in order: "inner:<kind>" for the inner sink, "send:<body>" for a send.
struct Recorder {
  // One vector serves both the inner sink and the sender; two separate logs could not show which
  // of them ran first.
  std::vector<std::string> log;
};

// Holds a plain pointer, so the Recorder has to outlive the sender; the tests declare the Recorder
// first.
class RecordingSender : public Sender {
 public:
  explicit RecordingSender(Recorder* rec, bool fail = false) : rec_(rec), fail_(fail) {}
  base::Error Send(const base::Context& ctx, const Message& msg) override {
    EXPECT_EQ(msg.Title, "Kestovan");
    // An already ended context changes the prefix, which lets a test see which context the sink
    // handed over.
    rec_->log.push_back(std::string(ctx.Done() ? "send(ended):" : "send:") + msg.Body);
    // The entry is logged before the failure is returned, so a failed send still appears in the
    // log.
    return fail_ ? base::NewError("notify: no service") : base::Error();
  }

 private:
  Recorder* rec_;
  bool fail_;
};

// Logs the numeric value of the kind. The expectations below therefore depend on the enumerator
// values: Text is 2, ApprovalRequest 9, AskRequest 10 and TurnDone 11. Inserting a kind ahead of
// these breaks them without any fault in the sink.
std::shared_ptr<event::Sink> recordingInner(Recorder* rec) {
  return std::make_shared<event::FuncSink>([rec](event::Event e) {
    rec->log.push_back("inner:" + std::to_string(static_cast<int>(e.Kind)));
  });
}

event::Event ev(event::Kind kind, base::Error err = {}, bool cancelled = false) {
  event::Event e;
  e.Kind = kind;
  e.Err = err;
  e.Cancelled = cancelled;
  return e;
}

// Filled by position: enabled, turn_done, approval_request, ask_request. Reordering the fields of
// Settings would still compile but would change what the brace lists in these tests mean.
constexpr Settings kAllOn{true, true, true, true};

TEST(MessageFor, KindsAndSwitches) {
  struct Case {
    Settings cfg;
    event::Event e;
    std::optional<std::string> body;
  };
  const base::Error boom = base::NewError("boom");
  // The ToolResult row carries an error and still yields nothing, because the kind is looked at
  // before the error. The last three rows each turn off just the switch of their own event, so a
  // switch wired to the wrong kind would show up.
  const Case cases[] = {
      {kAllOn, ev(event::Kind::ApprovalRequest), "Approval needed"},
      {kAllOn, ev(event::Kind::AskRequest), "Question needs your answer"},
      {kAllOn, ev(event::Kind::TurnDone, boom), "Turn failed"},
      {kAllOn, ev(event::Kind::TurnDone), "Turn finished"},
      {kAllOn, ev(event::Kind::TurnDone, {}, true), "Turn finished"},  // cancelled, no error
      {kAllOn, ev(event::Kind::Text), std::nullopt},
      {kAllOn, ev(event::Kind::ToolResult, boom), std::nullopt},
      {{true, false, true, true}, ev(event::Kind::TurnDone), std::nullopt},
      {{true, true, false, true}, ev(event::Kind::ApprovalRequest), std::nullopt},
      {{true, true, true, false}, ev(event::Kind::AskRequest), std::nullopt},
  };
  for (const auto& c : cases) {
    auto msg = MessageFor(c.cfg, c.e);
    // Stops the test on a mismatch, so that inside the branch below c.body is known to hold a
    // value.
    ASSERT_EQ(msg.has_value(), c.body.has_value()) << static_cast<int>(c.e.Kind);
    if (msg) {
      EXPECT_EQ(*msg, (Message{"Kestovan", *c.body}));
    }
  }
}

// Three events give five entries: Text has no message and leaves only "inner:2", while the other
// two each leave an inner entry followed directly by a send.
TEST(Sink, InnerSeesEveryEventFirst) {
  Recorder rec;
  auto sink = NewSink(base::Background(), recordingInner(&rec),
                      std::make_shared<RecordingSender>(&rec), kAllOn);
  sink->Emit(ev(event::Kind::Text));
  sink->Emit(ev(event::Kind::ApprovalRequest));
  sink->Emit(ev(event::Kind::TurnDone));
  EXPECT_EQ(rec.log, (std::vector<std::string>{"inner:2", "inner:9", "send:Approval needed",
                                               "inner:11", "send:Turn finished"}));
}

TEST(Sink, DisabledNeverSends) {
  Recorder rec;
  Settings off = kAllOn;
  // The switches for the single kinds stay on, so only this flag can silence the sink. MessageFor
  // does not look at it; Emit has to test it before asking for a message.
  off.enabled = false;
  auto sink = NewSink(base::Background(), recordingInner(&rec),
                      std::make_shared<RecordingSender>(&rec), off);
  sink->Emit(ev(event::Kind::ApprovalRequest));
  sink->Emit(ev(event::Kind::TurnDone));
  EXPECT_EQ(rec.log, (std::vector<std::string>{"inner:9", "inner:11"}));
}

// Either end of the sink may be null, and the other must go on working.
TEST(Sink, WithoutInnerOrSender) {
  Recorder rec;
  NewSink(base::Background(), nullptr, std::make_shared<RecordingSender>(&rec), kAllOn)
      ->Emit(ev(event::Kind::AskRequest));
  EXPECT_EQ(rec.log, (std::vector<std::string>{"send:Question needs your answer"}));

  // The next sink writes to the same recorder, so the earlier entry has to go first.
  rec.log.clear();
  NewSink(base::Background(), recordingInner(&rec), nullptr, kAllOn)
      ->Emit(ev(event::Kind::AskRequest));
  EXPECT_EQ(rec.log, (std::vector<std::string>{"inner:10"}));
  // There is nothing to compare here: SendEvent has to return before it dereferences the null
  // sender.
  SendEvent(base::Background(), nullptr, kAllOn, ev(event::Kind::TurnDone));
}

// Emit drops the error that Send returns, so the second event still reaches both the inner sink
// and the sender. Its own error selects "Turn failed".
TEST(Sink, FailingSenderDoesNotStopLaterEvents) {
  Recorder rec;
  auto sink = NewSink(base::Background(), recordingInner(&rec),
                      std::make_shared<RecordingSender>(&rec, true), kAllOn);
  sink->Emit(ev(event::Kind::ApprovalRequest));
  sink->Emit(ev(event::Kind::TurnDone, base::NewError("x")));
  EXPECT_EQ(rec.log, (std::vector<std::string>{"inner:9", "send:Approval needed", "inner:11",
                                               "send:Turn failed"}));
}

// Readiness audits go through to an inner sink that wants them, as through the other wrappers;
// an inner sink that does not want them, or none, is fine.
TEST(Sink, PassesReadinessAuditsOn) {
  // Takes both interfaces, as Sink itself does, so that an audit can be passed from one wrapper to
  // the next.
  struct AuditInner : event::Sink, event::ReadinessAuditSink {
    std::vector<event::ReadinessAudit> audits;
    void Emit(event::Event) override {}
    void RecordReadinessAudit(const event::ReadinessAudit& a) override { audits.push_back(a); }
  };
  auto inner = std::make_shared<AuditInner>();
  Recorder rec;
  auto sink = NewSink(base::Background(), inner, std::make_shared<RecordingSender>(&rec), kAllOn);
  event::ReadinessAudit audit;
  audit.Result = "blocked";
  audit.MissingReview = 2;
  // Enters through the free function with the sink seen only as an event::Sink, the way an outer
  // wrapper would call it. The audit then has to pass through the sink's own method and on to the
  // inner sink exactly once.
  event::RecordReadinessAudit(std::shared_ptr<event::Sink>(sink), audit);
  EXPECT_EQ(inner->audits, std::vector<event::ReadinessAudit>{audit});
  EXPECT_TRUE(rec.log.empty());

  // The inner sink here has no part that takes audits, and the next line has no inner sink at all;
  // both calls must simply do nothing.
  NewSink(base::Background(), recordingInner(&rec), nullptr, kAllOn)->RecordReadinessAudit(audit);
  NewSink(base::Background(), nullptr, nullptr, kAllOn)->RecordReadinessAudit(audit);
  EXPECT_TRUE(rec.log.empty());
}

TEST(Sink, RemembersAnnouncedTurnEnd) {
  Recorder rec;
  Settings no_turn_done = kAllOn;
  no_turn_done.turn_done = false;
  // With its switch off, the turn end produces no message and so leaves the flag alone. The
  // approval request is sent, but it is not a turn end and must not set the flag either.
  auto quiet =
      NewSink(base::Background(), nullptr, std::make_shared<RecordingSender>(&rec), no_turn_done);
  quiet->Emit(ev(event::Kind::TurnDone));
  quiet->Emit(ev(event::Kind::ApprovalRequest));
  EXPECT_FALSE(quiet->AnnouncedTurnDone());

  // The flag is set before Send is called and the result is ignored, so a failed attempt counts as
  // announced.
  auto failing =
      NewSink(base::Background(), nullptr, std::make_shared<RecordingSender>(&rec, true), kAllOn);
  failing->Emit(ev(event::Kind::TurnDone));
  EXPECT_TRUE(failing->AnnouncedTurnDone());
}

TEST(SendEvent, OneShotRunEnd) {
  Recorder rec;
  RecordingSender sender(&rec);
  SendEvent(base::Background(), &sender, kAllOn,
            ev(event::Kind::TurnDone, base::NewError("run failed")));
  // Here enabled is false while the three other switches are on, so only the first call reaches
  // the log.
  SendEvent(base::Background(), &sender, {false, true, true, true}, ev(event::Kind::TurnDone));
  EXPECT_EQ(rec.log, (std::vector<std::string>{"send:Turn failed"}));
}

// The run's closing decision after a turn whose end the sink already announced sends nothing more;
// after a run whose sink announced nothing (no turn ended, or none with its switch on), it sends.
TEST(SendRunEnd, AnnouncesTheRunEndOnce) {
  Recorder rec;
  auto sender = std::make_shared<RecordingSender>(&rec);
  auto sink = NewSink(base::Background(), nullptr, sender, kAllOn);
  sink->Emit(ev(event::Kind::TurnDone));
  // Emit has already set the sink's flag, so SendRunEnd returns before it looks at the event, and
  // the log keeps its single entry.
  SendRunEnd(base::Background(), sink.get(), sender.get(), kAllOn, ev(event::Kind::TurnDone));
  EXPECT_EQ(rec.log, (std::vector<std::string>{"send:Turn finished"}));

  rec.log.clear();
  auto idle = NewSink(base::Background(), nullptr, sender, kAllOn);
  // Something is announced, but not a turn end, so the closing decision below still has to send.
  idle->Emit(ev(event::Kind::ApprovalRequest));
  SendRunEnd(base::Background(), idle.get(), sender.get(), kAllOn,
             ev(event::Kind::TurnDone, base::NewError("build failed")));
  // A run without a notification sink passes null, which counts as nothing announced yet.
  SendRunEnd(base::Background(), nullptr, sender.get(), kAllOn, ev(event::Kind::TurnDone));
  EXPECT_EQ(rec.log, (std::vector<std::string>{"send:Approval needed", "send:Turn failed",
                                               "send:Turn finished"}));
}

TEST(PlatformSender, FailsWithoutSessionBus) {
  // A session bus address that leads nowhere and no display: the notification cannot be shown,
  // and the sender must say so rather than hang or succeed.
  auto vars = base::env::Snapshot();
  vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/kestovan-test-bus";
  vars.erase("DISPLAY");
  vars.erase("WAYLAND_DISPLAY");
  // Without a runtime folder, a display or a usable bus address, the child has no pointer left to
  // the desktop session of whoever runs the test.
  vars.erase("XDG_RUNTIME_DIR");
  base::env::ScopedOverride env(vars);
  // The limit is long, so a prompt error comes from the program itself and not from the deadline.
  PlatformSender sender(std::chrono::seconds(30));
  base::Error err = sender.Send(base::Background(), {"Kestovan", "Turn finished"});
  ASSERT_TRUE(err);
  // Each error path in Send starts its text with this prefix, so the check holds whatever
  // notify-send itself complains about.
  EXPECT_TRUE(err.Message().starts_with("notify: ")) << err.Message();

  // No program at all is an error too.
  vars["PATH"] = "/nonexistent";
  // The map still carries the changes made above and now lacks a usable PATH too. This override is
  // declared after env and is therefore destroyed before it.
  base::env::ScopedOverride no_path(vars);
  EXPECT_TRUE(sender.Send(base::Background(), {"Kestovan", "Turn finished"}));
}

TEST(PlatformSender, GivesUpWithTheCallersContext) {
  auto [ended, cancel] = base::WithCancel(base::Background());
  // Ended before Send is called, so the context that Send derives from it has ended as well.
  cancel();
  PlatformSender sender(std::chrono::seconds(30));
  base::Error err = sender.Send(ended, {"Kestovan", "Turn finished"});
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  // Both the caller's context and the derived one have ended. Send asks the caller's first, which
  // gives this text and not the one about notify-send not finishing within 30s.
  EXPECT_EQ(err.Message(), "notify: context canceled");

  // The sink hands its owner's context to the sender.
  Recorder rec;
  // The sink does not test the context itself: it still calls the sender, and giving up is left to
  // that.
  NewSink(ended, nullptr, std::make_shared<RecordingSender>(&rec), kAllOn)
      ->Emit(ev(event::Kind::TurnDone));
  EXPECT_EQ(rec.log, (std::vector<std::string>{"send(ended):Turn finished"}));
}

// The real notification service: a display and a session bus of the test's own with dunst on
// them, the test's environment pointing there, and what dunst received read back.
class ShownNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::XvfbOptions options;
    options.notifications = true;
    std::string why;
    x_ = testsupport::Xvfb::Start(&why, options);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use x_
    // without checking it.
    ASSERT_TRUE(x_) << why;
    std::map<std::string, std::string> vars = base::env::Snapshot();
    // The loop below only adds or overwrites variables, so one inherited from the surrounding
    // session has to be erased explicitly.
    vars.erase("WAYLAND_DISPLAY");
    for (const std::string& e : x_->Environ()) {
      // Splits at the first '=' only, because a value may contain more of them: "A=unix:path=/x"
      // becomes the name "A" and the value "unix:path=/x".
      vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    }
    // The override is optional because its contents are known only once the display has started.
    env_.emplace(vars);
  }

  // Reports a failed read without ending the test, since the fatal ASSERT macros need a function
  // that returns void. The empty list returned then also fails the caller's comparison.
  std::vector<testsupport::ShownNotification> shown() {
    std::string why;
    auto got = x_->Notifications(&why);
    EXPECT_TRUE(got) << why;
    return got.value_or(std::vector<testsupport::ShownNotification>{});
  }

  // Declared before env_ and so destroyed after it: the override goes away while the display
  // object still exists.
  std::unique_ptr<testsupport::Xvfb> x_;
  std::optional<base::env::ScopedOverride> env_;
};

using Shown = testsupport::ShownNotification;

// Title and body arrive exactly as given, including texts that look like options or markup; a
// repeated message is shown again, not merged into the first.
TEST_F(ShownNotifications, PlatformSenderDeliversTitleAndBody) {
  // The title "-u critical" would raise the urgency if it were read as an option, and "--help"
  // would print the usage text. The expected urgency "normal" and the unchanged texts show that
  // both were taken as plain arguments.
  const Message sent[] = {
      {"Kestovan", "Turn finished"},
      {"-u critical", "--help"},
      {"Kestovan ✓ <b>&amp;</b>", "two\nlines & \"quotes\" <i>x</i>"},
      {"Kestovan", "Turn finished"},
  };
  auto sender = NewPlatformSender();
  std::vector<Shown> want;
  for (const Message& m : sent) {
    const base::Error err = sender->Send(base::Background(), m);
    ASSERT_FALSE(err) << err.Message();
    want.push_back({m.Title, m.Body, "Kestovan", "normal"});
  }
  // Compares the whole history in the order of sending, so a lost, merged or reordered message
  // fails too.
  EXPECT_EQ(shown(), want);
  // Reading does not use the history up.
  EXPECT_EQ(shown(), want);
}

// The sink announces a turn's end (and an approval request) through the service itself.
TEST_F(ShownNotifications, SinkAnnouncesTurnEnd) {
  auto sink = NewSink(base::Background(), nullptr, NewPlatformSender(), kAllOn);
  sink->Emit(ev(event::Kind::ApprovalRequest));
  sink->Emit(ev(event::Kind::TurnDone, base::NewError("build failed")));
  // A second turn end is shown as well. The announced flag is read only by the closing decision
  // and does not hold back later events in Emit.
  sink->Emit(ev(event::Kind::TurnDone));
  EXPECT_TRUE(sink->AnnouncedTurnDone());
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Kestovan", "Approval needed", "Kestovan", "normal"},
                                         {"Kestovan", "Turn failed", "Kestovan", "normal"},
                                         {"Kestovan", "Turn finished", "Kestovan", "normal"}}));
}

// Urgencies other than the sender's normal one read back as sent.
TEST_F(ShownNotifications, ReadsBackUrgency) {
  for (const char* urgency : {"low", "critical"}) {
    // Runs the program directly, because PlatformSender has a fixed application name and passes no
    // urgency.
    proc::Command cmd("notify-send", {"--app-name=other", "--urgency", urgency, "--", "s", "b"});
    const base::Error err = cmd.Run();
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(shown(),
            (std::vector<Shown>{{"s", "b", "other", "low"}, {"s", "b", "other", "critical"}}));
}

// A missing daemon is reported as no value plus a reason, which keeps it apart from a daemon that
// has shown nothing yet.
TEST(ShownNotificationsDaemon, NoneWithoutTheOption) {
  std::string why;
  auto x = testsupport::Xvfb::Start(&why);
  ASSERT_TRUE(x) << why;
  EXPECT_FALSE(x->Notifications(&why));
  EXPECT_EQ(why, "no notification daemon on this display");
}

}  // namespace
}  // namespace kestovan::notify
