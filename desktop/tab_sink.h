// Event delivery to the front end. asyncRuntimeEmitter is an ordered queue with at most one drain
// task: the emitting task only appends, the drain task hands the events to the shell one at a
// time in queue order. Each tab's sink has its own queue and the App one more for
// application-wide events; events of different queues are not ordered with respect to each other.
// An event queued while there is no shell context is dropped, not deferred: the page reads the
// tabs' state again when it starts.
//
// The event sink of one tab: the controller of the tab reports through it, and desktop code pushes
// its own notices to the tab through it. For every event it keeps the tab's side state (turn in
// flight, activity status), queues the event for the page as "agent:event" with the tab's id and
// runtime epoch, and forwards it to a bot sink attached for the turn.
//
// Lock order: a sink's mu and an emitter's mu are leaf locks; neither is held while anything is
// called out (the App's mu is taken by the tab lookups only after the sink's lock is released).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/rwmutex.h"
#include "desktop/safe_tasks.h"
#include "desktop/shell.h"
#include "event/event.h"
#include "eventwire/wire.h"

namespace kestovan::control {
class SessionAPI;
}

namespace kestovan::desktop {

class App;
struct WorkspaceTab;

// Delivers one event: (shell context, event name, payload as a JSON array of positional values).
using runtimeEventEmitFunc = std::function<void(const ShellContext& ctx, const std::string& name,
                                                const base::Json& payload)>;

// One queued event; payload is the caller's values, copied.
struct runtimeEventEnvelope {
  ShellContext ctx;
  std::string name;
  base::Json payload;
};

class asyncRuntimeEmitter {
 public:
  // emit unset: the shell context's own Emit.
  explicit asyncRuntimeEmitter(runtimeEventEmitFunc emit = {});
  // Drops what is undelivered and waits for the drain task (unless it runs on that task).
  ~asyncRuntimeEmitter();
  asyncRuntimeEmitter(const asyncRuntimeEmitter&) = delete;
  asyncRuntimeEmitter& operator=(const asyncRuntimeEmitter&) = delete;

  // Queues one event; nothing without a context. Starts the drain task when none runs.
  void Emit(ShellContext ctx, std::string name, base::Json payload = base::Json::array());
  // Drops everything undelivered; a running drain task ends on its next pass.
  void Clear();

  struct stats {
    size_t length = 0;  // queue length, delivered slots included
    size_t head = 0;    // index of the next event to deliver
    bool running = false;
    uint64_t drainsStarted = 0;
  };
  stats statsSnapshot() const;

 private:
  struct state {
    mutable std::mutex mu;
    runtimeEventEmitFunc emit;                // mu
    std::vector<runtimeEventEnvelope> queue;  // mu: entries before head delivered and zeroed
    size_t head = 0;                          // mu
    bool running = false;                     // mu: a drain task exists
    uint64_t drainsStarted = 0;               // mu
  };
  // The drain task: delivers from head until it finds the queue empty.
  static void run(const std::shared_ptr<state>& st);

  std::shared_ptr<state> st_;
  safeTaskSet tasks_;
};

// The payload of "agent:event": the wire event's members, then "tabId" (always), "runtimeEpoch"
// (omitted when empty), "sessionHitTokens", "sessionMissTokens", "sessionCost" (omitted when 0),
// "sessionCurrency" (omitted when empty) and "sessionCostUsd" (omitted when 0). The tab sink never
// fills the cost fields: the session's cost reaches the page through the context views.
struct wireEventTab {
  eventwire::Event Event;
  std::string TabID;
  std::string RuntimeEpoch;
  int64_t SessionHitTokens = 0;
  int64_t SessionMissTokens = 0;
  double SessionCost = 0;
  std::string SessionCurrency;
  double SessionCostUsd = 0;
};
base::Json ToJson(const wireEventTab& w);

// The wire form of an event of the tab; epoch "" leaves "runtimeEpoch" out.
wireEventTab toWireTab(std::string_view tabID, const event::Event& e, std::string_view epoch = {});

// The activity status an event implies for its tab (shown in the project tree): implied false
// when the event says nothing about it.
struct impliedActivityStatus {
  std::string status;
  bool implied = false;
};
impliedActivityStatus topicActivityStatusFromEvent(const event::Event& e);
// A "notice" reporting that a background job started, finished, failed or was killed.
bool isBackgroundJobLifecycleNotice(const event::Event& e);

// A bot sink that wants to know when it is replaced or detached.
class closeableEventSink {
 public:
  virtual ~closeableEventSink() = default;
  virtual void Close() = 0;
};

class tabEventSink final : public event::Sink {
 public:
  // app may be null; ctx may be null (events are then dropped).
  tabEventSink(std::string tabID, App* app, ShellContext ctx);

  void Emit(event::Event e) override;

  std::pair<std::string, App*> binding() const;
  // Sets the tab id; replaces the application only when one is given.
  void setBinding(std::string tabID, App* app);
  std::string tabID() const;
  void setContext(ShellContext ctx);
  // Drops the context and every event still queued for the page.
  void clearContext();
  ShellContext context() const;
  void setRuntimeEpoch(std::string epoch);
  std::string runtimeEpochSnapshot() const;
  // Queues an event on the tab's own queue; nothing without a context.
  void emitRuntimeEvent(std::string name, base::Json payload = base::Json::array());

  // False when a turn is already in flight; otherwise marks one.
  bool tryBeginTurn();
  void cancelTurnStart();
  bool turnInFlightSnapshot() const;

  // Attaches a bot's sink for one turn and returns the attachment's generation; a different sink
  // attached before is closed.
  uint64_t SetBotSink(std::shared_ptr<event::Sink> sink);
  std::pair<std::shared_ptr<event::Sink>, uint64_t> botSinkSnapshot() const;
  // Detaches the bot sink when gen is still the current attachment (and closes it).
  void clearBotSink(uint64_t gen);

  // The bound tab (open, else detached) and its controller; null without an App or a tab.
  std::pair<std::shared_ptr<WorkspaceTab>, std::shared_ptr<control::SessionAPI>>
  eventTabAndController() const;
  // The bound tab and its controller's session path ("" without a controller).
  std::pair<std::shared_ptr<WorkspaceTab>, std::string> telemetryTab() const;

 private:
  // Hooks of the tab's other side state; each does nothing until its service exists.
  void resetDisplayTurn(App* app);
  void recordTelemetry(App* app, const event::Event& e);
  void observeMetrics(App* app, const event::Event& e);
  void recordDisplay(App* app, const event::Event& e);
  void flushDisplay(App* app, bool cancelled);
  void recordReadTelemetry(App* app, const event::Event& e);
  void scheduleAutosave(App* app);
  void observeBotBridge(App* app, const std::string& tabID, const event::Event& e);

  mutable base::RWMutex mu_;
  std::string tabID_;                     // mu_
  App* app_;                              // mu_: the owner; outlives its tabs
  ShellContext ctx_;                      // mu_
  std::string runtimeEpoch_;              // mu_
  std::shared_ptr<event::Sink> botSink_;  // mu_
  uint64_t botSinkGen_ = 0;               // mu_
  bool turnInFlight_ = false;             // mu_
  asyncRuntimeEmitter runtimeEvents_;     // its own lock
};

}  // namespace kestovan::desktop
