/*
 * Carries a tab's agent events to the front end and to the App's side state. tabEventSink::Emit is
 * the hub: it marks the turn, updates telemetry and metrics, queues the wire form, sets the
 * activity status, and then serves display, autosave and the bots. Front-end events pass through
 * asyncRuntimeEmitter, whose queue is drained by one task at a time, so they keep their order
 * without holding up the emitting task. The sink's own fields are guarded by mu_ and copied out
 * before other code is called.
 */
#include "desktop/tab_sink.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <utility>

#include "base/format.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/metrics_app.h"
#include "desktop/tab.h"

namespace kestovan::desktop {

namespace {

// Delivered events are dropped from the front of the queue once more than this many were
// delivered and they make up at least half of it.
constexpr size_t kCompactAfter = 64;

}  // namespace

// ---- the ordered emit queue ----

asyncRuntimeEmitter::asyncRuntimeEmitter(runtimeEventEmitFunc emit)
    : st_(std::make_shared<state>()) {
  st_->emit = std::move(emit);
}

// The queue is emptied first, so a drain still at work finds nothing more to deliver once its
// current event is done.
asyncRuntimeEmitter::~asyncRuntimeEmitter() {
  Clear();
  tasks_.close();
}

void asyncRuntimeEmitter::Emit(ShellContext ctx, std::string name, base::Json payload) {
  if (!ctx) return;
  {
    std::lock_guard lock(st_->mu);
    st_->queue.push_back({std::move(ctx), std::move(name), std::move(payload)});
    // A running drain will pick up the new event, because it tests for an empty queue and lowers
    // the flag under this same lock. Starting a second one could reorder events.
    if (st_->running) return;
    st_->running = true;
    ++st_->drainsStarted;
  }
  // running stays true only while a task exists: a closed set (the owner is ending) starts none,
  // and what was queued goes with it.
  if (!tasks_.go("runtimeEvents", [st = st_] { run(st); })) {
    std::lock_guard lock(st_->mu);
    st_->running = false;
    st_->queue = {};
    st_->head = 0;
  }
}

// running is left alone: if a drain is active, it sees head 0 and size 0 at its next pass and ends
// by itself.
void asyncRuntimeEmitter::Clear() {
  std::lock_guard lock(st_->mu);
  st_->queue = {};
  st_->head = 0;
}

asyncRuntimeEmitter::stats asyncRuntimeEmitter::statsSnapshot() const {
  std::lock_guard lock(st_->mu);
  return {st_->queue.size(), st_->head, st_->running, st_->drainsStarted};
}

// Works only on the shared state, which the task co-owns, and not on the emitter object. Each pass
// takes one event under the lock and delivers it after releasing the lock, so a slow receiver does
// not block Emit.
void asyncRuntimeEmitter::run(const std::shared_ptr<state>& st) {
  for (;;) {
    runtimeEventEnvelope next;
    runtimeEventEmitFunc emit;
    {
      std::lock_guard lock(st->mu);
      // The empty test and the lowering of running belong in one locked section. Between two
      // sections an Emit could see running still true and leave an event that no task delivers.
      if (st->head >= st->queue.size()) {
        st->queue = {};
        st->head = 0;
        st->running = false;
        return;
      }
      next = std::move(st->queue[st->head]);
      // The slot is emptied at once, so a delivered event does not hold on to its context and
      // payload until the queue is compacted.
      st->queue[st->head] = {};
      ++st->head;
      // With head 65 and size 130 the 65 waiting events move to a new queue; with size 200 this
      // waits until head is 100. A compaction thus moves no more events than were delivered since
      // the last one, which keeps the cost per event constant.
      if (st->head > kCompactAfter && st->queue.size() <= 2 * st->head) {
        std::vector<runtimeEventEnvelope> tail;
        tail.reserve(st->queue.size() - st->head);
        for (size_t i = st->head; i < st->queue.size(); ++i) {
          tail.push_back(std::move(st->queue[i]));
        }
        st->queue = std::move(tail);
        st->head = 0;
      }
      emit = st->emit;
    }
    // Without an emit function the event goes straight to the context it was queued with.
    if (emit) {
      emit(next.ctx, next.name, next.payload);
    } else {
      next.ctx->Emit(std::move(next.name), std::move(next.payload));
    }
  }
}

// ---- the wire form ----

base::Json ToJson(const wireEventTab& w) {
  base::Json j = eventwire::ToJson(w.Event);
  j["tabId"] = w.TabID;
  // Empty and zero values are left out, so the receiver must read a missing key as zero or empty;
  // tabId is written even when empty.
  if (!w.RuntimeEpoch.empty()) j["runtimeEpoch"] = w.RuntimeEpoch;
  if (w.SessionHitTokens != 0) j["sessionHitTokens"] = w.SessionHitTokens;
  if (w.SessionMissTokens != 0) j["sessionMissTokens"] = w.SessionMissTokens;
  if (w.SessionCost != 0) j["sessionCost"] = w.SessionCost;
  if (!w.SessionCurrency.empty()) j["sessionCurrency"] = w.SessionCurrency;
  if (w.SessionCostUsd != 0) j["sessionCostUsd"] = w.SessionCostUsd;
  return j;
}

wireEventTab toWireTab(std::string_view tabID, const event::Event& e, std::string_view epoch) {
  wireEventTab w;
  w.Event = eventwire::ToWire(e);
  w.TabID = std::string(tabID);
  w.RuntimeEpoch = std::string(epoch);
  // Only the token totals come from the event; the session cost and currency fields are not set
  // here.
  w.SessionHitTokens = e.SessionHit;
  w.SessionMissTokens = e.SessionMiss;
  return w;
}

// ---- activity statuses ----

bool isBackgroundJobLifecycleNotice(const event::Event& e) {
  if (e.Kind != event::Kind::Notice) return false;
  std::string_view text = base::TrimSpace(e.Text);
  // "background " is 11 characters long. "background job 3 finished: ok" matches, but "background
  // job 3 failed:" does not, because trimming removes the blank the mark ends with.
  if (text.size() < 11 || !text.starts_with("background ")) return false;
  for (std::string_view mark : {" started: ", " finished: ", " failed: ", " killed: "}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// An implied empty status clears the tab's activity, while the default result means the event says
// nothing about it and the current status stays.
impliedActivityStatus topicActivityStatusFromEvent(const event::Event& e) {
  using K = event::Kind;
  switch (e.Kind) {
    case K::TurnStarted:
    case K::Reasoning:
    case K::ToolDispatch:
    case K::ToolResult:
    case K::CompactionStarted:
    case K::CompactionDone:
    case K::ToolProgress:
    case K::Retrying:
      return {"thinking", true};
    case K::Text:
    case K::Message:
      return {"streaming", true};
    case K::ApprovalRequest:
    case K::AskRequest:
      return {"waiting_confirmation", true};
    case K::TurnDone:
      // The outcome is tested before the error, so a turn that ends paused with an error shows
      // "paused".
      if (e.Outcome == "final_readiness" || e.Outcome == "recovery_paused") return {"paused", true};
      if (e.Err) return {"error", true};
      return {"", true};
    case K::Notice:
      if (isBackgroundJobLifecycleNotice(e)) return {"", true};
      return {};
    default:
      return {};
  }
}

// ---- the tab sink ----

tabEventSink::tabEventSink(std::string tabID, App* app, ShellContext ctx)
    : tabID_(std::move(tabID)), app_(app), ctx_(std::move(ctx)) {}

std::pair<std::string, App*> tabEventSink::binding() const {
  std::shared_lock lock(mu_);
  return {tabID_, app_};
}

void tabEventSink::setBinding(std::string tabID, App* app) {
  std::unique_lock lock(mu_);
  tabID_ = std::move(tabID);
  // A null app keeps the present one, so a caller can change the ID alone.
  if (app != nullptr) app_ = app;
}

std::string tabEventSink::tabID() const {
  std::shared_lock lock(mu_);
  return tabID_;
}

void tabEventSink::setContext(ShellContext ctx) {
  std::unique_lock lock(mu_);
  ctx_ = std::move(ctx);
}

// The context goes first, so that later events are dropped in emitRuntimeEvent, and the queue is
// cleared once mu_ is released.
void tabEventSink::clearContext() {
  {
    std::unique_lock lock(mu_);
    ctx_.reset();
  }
  runtimeEvents_.Clear();
}

ShellContext tabEventSink::context() const {
  std::shared_lock lock(mu_);
  return ctx_;
}

void tabEventSink::setRuntimeEpoch(std::string epoch) {
  std::unique_lock lock(mu_);
  runtimeEpoch_ = std::move(epoch);
}

std::string tabEventSink::runtimeEpochSnapshot() const {
  std::shared_lock lock(mu_);
  return runtimeEpoch_;
}

void tabEventSink::emitRuntimeEvent(std::string name, base::Json payload) {
  ShellContext ctx = context();
  if (!ctx) return;
  runtimeEvents_.Emit(std::move(ctx), std::move(name), std::move(payload));
}

// Test and set share one exclusive lock, so of two callers starting a turn only one gets true. The
// flag falls again at TurnDone, or through cancelTurnStart if the turn does not start.
bool tabEventSink::tryBeginTurn() {
  std::unique_lock lock(mu_);
  if (turnInFlight_) return false;
  turnInFlight_ = true;
  return true;
}

void tabEventSink::cancelTurnStart() {
  std::unique_lock lock(mu_);
  turnInFlight_ = false;
}

bool tabEventSink::turnInFlightSnapshot() const {
  std::shared_lock lock(mu_);
  return turnInFlight_;
}

namespace {

void closeIfCloseable(const std::shared_ptr<event::Sink>& sink) {
  if (auto* c = dynamic_cast<closeableEventSink*>(sink.get())) c->Close();
}

}  // namespace

// Each call gives a new generation, even for the same sink, and the caller passes it to
// clearBotSink. The replaced sink is closed after the lock is released, and not at all if it is
// the one just installed.
uint64_t tabEventSink::SetBotSink(std::shared_ptr<event::Sink> sink) {
  std::shared_ptr<event::Sink> previous;
  uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    previous = botSink_;
    botSink_ = sink;
    gen = ++botSinkGen_;
  }
  if (previous && previous != sink) closeIfCloseable(previous);
  return gen;
}

std::pair<std::shared_ptr<event::Sink>, uint64_t> tabEventSink::botSinkSnapshot() const {
  std::shared_lock lock(mu_);
  return {botSink_, botSinkGen_};
}

void tabEventSink::clearBotSink(uint64_t gen) {
  std::shared_ptr<event::Sink> removed;
  {
    std::unique_lock lock(mu_);
    // If sink A got generation 1 and sink B then got 2, clearing 1 leaves B in place. The
    // increment below makes a second clear with the same number do nothing.
    if (gen != botSinkGen_) return;
    removed = std::move(botSink_);
    botSink_.reset();
    ++botSinkGen_;
  }
  if (removed) closeIfCloseable(removed);
}

std::pair<std::shared_ptr<WorkspaceTab>, std::shared_ptr<control::SessionAPI>>
tabEventSink::eventTabAndController() const {
  // The binding is copied before app->mu is taken, so the two locks are not held together here.
  auto [id, app] = binding();
  if (app == nullptr) return {};
  std::shared_lock lock(app->mu);
  std::shared_ptr<WorkspaceTab> tab = app->openOrDetachedTabLocked(id);
  if (!tab) return {};
  return {tab, tab->Ctrl};
}

std::pair<std::shared_ptr<WorkspaceTab>, std::string> tabEventSink::telemetryTab() const {
  auto [tab, ctrl] = eventTabAndController();
  if (!tab) return {};
  // SessionPath is asked after app->mu has been released; the shared_ptr keeps the controller
  // alive until then.
  return {tab, ctrl ? ctrl->SessionPath() : std::string()};
}

// The side-state hooks live with their state: telemetry.cpp (recordTelemetry,
// recordReadTelemetry), display_turns.cpp (resetDisplayTurn, recordDisplay, flushDisplay) and
// autosave.cpp (scheduleAutosave).
// Desktop metrics: counted on the emitting task; a finished turn adds the controller's recovery
// counters and moves the counts to the pending file.
void tabEventSink::observeMetrics(App* app, const event::Event& e) {
  auto agg = app->liveMetrics();
  if (!agg) return;
  agg->observe(e);
  if (e.Kind != event::Kind::TurnDone) return;
  auto [tab, ctrl] = eventTabAndController();
  observeControllerRecoveryMetrics(agg.get(), ctrl.get());
  agg->persist();
}
// The bots bridge: none exists yet.
void tabEventSink::observeBotBridge(App* app, const std::string& tabID, const event::Event& e) {
  if (app->botBridge) app->botBridge->observe(tabID, e);
}

void tabEventSink::Emit(event::Event e) {
  using K = event::Kind;
  if (e.Kind == K::TurnStarted) {
    std::unique_lock lock(mu_);
    // Raised here too, so a turn that did not go through tryBeginTurn still blocks a second start.
    turnInFlight_ = true;
  }
  // One copy serves the wire form, the status and the bots bridge, so a rebind halfway through
  // does not give them different tab IDs.
  auto [id, app] = binding();
  if (app != nullptr) {
    if (e.Kind == K::TurnStarted) resetDisplayTurn(app);
    recordTelemetry(app, e);
    observeMetrics(app, e);
    if (e.Kind == K::TurnDone) flushDisplay(app, e.Cancelled);
  }
  emitRuntimeEvent("agent:event",
                   base::Json::array({ToJson(toWireTab(id, e, runtimeEpochSnapshot()))}));
  if (app != nullptr) {
    impliedActivityStatus status = topicActivityStatusFromEvent(e);
    if (status.implied) {
      // The status is set first in either case. A background job notice refreshes the project tree
      // even when setTabActivityStatus returns false.
      if (app->setTabActivityStatus(id, status.status) || isBackgroundJobLifecycleNotice(e)) {
        app->emitProjectTreeChangedEvent();
      }
    }
  }
  if (app != nullptr) {
    if (e.Kind == K::ToolResult && e.Tool.Name == "read_file" && e.Tool.Err.empty()) {
      recordReadTelemetry(app, e);
    }
    recordDisplay(app, e);
    if (e.Kind == K::TurnDone) scheduleAutosave(app);
  }
  // The generation is read together with the sink, so clearing after TurnDone removes only this
  // sink and not one installed while it handled the event.
  auto [bot, gen] = botSinkSnapshot();
  if (bot) {
    bot->Emit(e);
    if (e.Kind == K::TurnDone) {
      clearBotSink(gen);
      // A bot sink may still be sending what the turn left (a forwarder waits for its queue
      // when it ends): its last reference is dropped on a task of the App's, never on the turn's
      // emitting task.
      if (app != nullptr) (void)app->goSafe("releaseBotSink", [done = std::move(bot)] {});
    }
  }
  if (app != nullptr) observeBotBridge(app, id, e);
  if (e.Kind == K::TurnDone) {
    // Lowered last, so tryBeginTurn refuses a new turn until the steps above have run for the old
    // one.
    std::unique_lock lock(mu_);
    turnInFlight_ = false;
  }
}

}  // namespace kestovan::desktop
