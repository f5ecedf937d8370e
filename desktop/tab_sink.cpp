#include "desktop/tab_sink.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <utility>

#include "eventwire/wire.h"

namespace kestovan::desktop {

tabEventSink::tabEventSink(std::string tabID, App* app, ShellContext ctx)
    : tabID_(std::move(tabID)), app_(app), ctx_(std::move(ctx)) {}

std::string tabEventSink::tabID() const {
  std::shared_lock lock(mu_);
  return tabID_;
}

void tabEventSink::setContext(ShellContext ctx) {
  std::unique_lock lock(mu_);
  ctx_ = std::move(ctx);
}

void tabEventSink::clearContext() {
  std::unique_lock lock(mu_);
  ctx_.reset();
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

void tabEventSink::Emit(event::Event e) {
  if (e.Kind == event::Kind::TurnStarted) {
    std::unique_lock lock(mu_);
    turnInFlight_ = true;
  }
  std::string id;
  std::string epoch;
  ShellContext ctx;
  {
    std::shared_lock lock(mu_);
    id = tabID_;
    epoch = runtimeEpoch_;
    ctx = ctx_;
  }
  // The telemetry, display-turn, activity, autosave and bot steps of app_ join here as they
  // arrive; the event itself always goes to the page.
  if (ctx) ctx->Emit("agent:event", base::Json::array({toWireTab(id, e, epoch)}));
  if (e.Kind == event::Kind::TurnDone) {
    std::unique_lock lock(mu_);
    turnInFlight_ = false;
  }
}

base::Json toWireTab(std::string_view tabID, const event::Event& e, std::string_view epoch) {
  base::Json j = eventwire::ToJson(eventwire::ToWire(e));
  j["tabId"] = std::string(tabID);
  if (!epoch.empty()) j["runtimeEpoch"] = std::string(epoch);
  if (e.SessionHit != 0) j["sessionHitTokens"] = e.SessionHit;
  if (e.SessionMiss != 0) j["sessionMissTokens"] = e.SessionMiss;
  return j;
}

}  // namespace kestovan::desktop
