// The event sink of one tab: the controller of the tab reports through it, and desktop code
// pushes its own notices to the tab through it. Each event reaches the front end as
// "agent:event" with one payload value, the wire event with the tab's id (and runtime epoch).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/rwmutex.h"
#include "desktop/shell.h"
#include "event/event.h"

namespace kestovan::desktop {

class App;

class tabEventSink final : public event::Sink {
 public:
  // app may be null; ctx may be null (events are then dropped).
  tabEventSink(std::string tabID, App* app, ShellContext ctx);

  void Emit(event::Event e) override;

  std::string tabID() const;
  void setContext(ShellContext ctx);
  void clearContext();
  ShellContext context() const;
  void setRuntimeEpoch(std::string epoch);
  std::string runtimeEpochSnapshot() const;
  // False when a turn is already in flight; otherwise marks one.
  bool tryBeginTurn();
  void cancelTurnStart();
  bool turnInFlightSnapshot() const;

 private:
  mutable base::RWMutex mu_;
  std::string tabID_;          // mu_
  [[maybe_unused]] App* app_;  // the owner; outlives its tabs
  ShellContext ctx_;           // mu_
  std::string runtimeEpoch_;   // mu_
  bool turnInFlight_ = false;  // mu_
};

// The payload of "agent:event": the wire event's members, then "tabId", "runtimeEpoch" (omitted
// when empty), "sessionHitTokens" and "sessionMissTokens" (omitted when 0).
base::Json toWireTab(std::string_view tabID, const event::Event& e, std::string_view epoch);

}  // namespace kestovan::desktop
