// Event subscriptions: "session/subscribe" stores an inactive subscription and builds the
// session's snapshot in the same hold of mu, so the sink stamps every later event 1, 2, ... for
// it and holds them back until the answer is out; the after-write step then activates it, sends
// what was held back and has the controller report its open prompts again.
// "session/unsubscribe" removes a subscription of the caller's own connection. The sink that
// stamps and fans the events out is sessionSink::Emit (state.cpp).
#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "remote/protocol/errors.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/router.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/server.h"
#include "rpcwire/conn.h"
#include "rpcwire/value.h"

namespace kestovan::remote::workbench::runtime {

namespace errcode = protocol::errcode;

base::Result<protocol::HandlerResponse> Server::subscribe(
    uint64_t g, const protocol::SessionSubscribeParams& p) {
  // A subscribe is never refused for a changed runtime epoch: it is how a client catches up.
  auto found = sessionForQuery(p.ExpectedHostEpoch, p.Target, "");
  if (!found) return base::Fail(found.error());

  protocol::SessionSubscribeResult result;
  subscriptionPtr sub;
  subscriptionPtr replaced;  // let go of after mu
  {
    std::lock_guard l(mu);
    if (!p.ReplaceSubscriptionID.empty()) {
      // Only the caller's own: another connection's subscription of that ID stays.
      auto it = subs.find(p.ReplaceSubscriptionID);
      if (it != subs.end() && it->second->gen == g) {
        replaced = std::move(it->second);
        subs.erase(it);
      }
    }
    auto wire = wires.find(g);
    if (wire == wires.end())
      return base::Fail(protocol::MustRemoteError(errcode::kStaleConnection));
    // Looked up again: the session may have gone since the query (a shutdown, a lost lease).
    auto live = sessions.find(p.Target.SessionID);
    if (live == sessions.end())
      return base::Fail(protocol::MustRemoteError(errcode::kSessionNotFound));

    sub = std::make_shared<subscription>();
    sub->id = protocol::SubscriptionID("subscription_" + randomHex(10));
    sub->gen = g;
    sub->conn = wire->second;
    sub->sessionID = live->first;
    subs[sub->id] = sub;
    result.SubscriptionID = sub->id;
    // In the same hold of mu: the snapshot holds everything the sink recorded so far, and the
    // first event after it is stamped 1 for this subscription.
    result.Snapshot = snapshotLocked(*live->second, p.PageTurns);
  }
  return protocol::RespondThen(std::any(std::move(result)), [weak = weak_from_this(), id = sub->id,
                                                             sub](const base::Error& write_err) {
    if (auto srv = weak.lock()) srv->activateSubscription(id, sub, write_err);
  });
}

void Server::activateSubscription(const protocol::SubscriptionID& id, const subscriptionPtr& sub,
                                  const base::Error& write_err) {
  std::vector<protocol::SessionEvent> held;
  std::shared_ptr<rpcwire::Conn> conn;
  SessionControllerPtr ctrl;
  subscriptionPtr dropped;  // let go of after mu
  // The held-back events go out in order, and so do those stamped while they are being sent:
  // the subscription turns active once nothing is held back, so no newer event overtakes an
  // older one. An emitter faster than the reader could keep that going for ever (with the
  // request lock held): after a few rounds it turns active with what is left, and numbers alone
  // then carry the order of the few events that may overtake.
  constexpr int kDrainRounds = 4;
  bool activated = false;
  for (int round = 0; !activated; ++round) {
    const bool first = round == 0;
    {
      std::lock_guard l(mu);
      auto it = subs.find(id);
      if ((first && write_err) || it == subs.end() || it->second != sub) {
        if (it != subs.end() && it->second == sub) {
          dropped = std::move(it->second);
          subs.erase(it);
        }
        return;
      }
      conn = sub->conn;
      held.clear();
      held.swap(sub->pending);
      if (held.empty() || round + 1 == kDrainRounds) {
        sub->active = activated = true;
        if (auto s = sessions.find(sub->sessionID); s != sessions.end()) ctrl = s->second->ctrl;
      }
    }
    for (const protocol::SessionEvent& ev : held) sendSessionEvent(conn, ev);
  }
  // The open prompts come again as fresh events, to this and every other active subscriber.
  if (auto* replay = As<PromptReplaying>(ctrl)) replay->ReplayPendingPrompts();
}

base::Result<protocol::SessionUnsubscribeResult> Server::unsubscribe(
    uint64_t g, const protocol::SessionUnsubscribeParams& p) {
  subscriptionPtr gone;  // let go of after mu
  {
    std::lock_guard l(mu);
    auto it = subs.find(p.SubscriptionID);
    // Another connection's subscription is not found from here, and stays.
    if (it == subs.end() || it->second->gen != g) {
      return base::Fail(protocol::MustRemoteError(errcode::kSubscriptionNotFound));
    }
    gone = std::move(it->second);
    subs.erase(it);
  }
  return protocol::SessionUnsubscribeResult{.Unsubscribed = true};
}

void Server::sendSessionEvent(const std::shared_ptr<rpcwire::Conn>& conn,
                              const protocol::SessionEvent& ev) const {
  if (!conn) return;
  auto text = ev.MarshalJSON();
  if (!text) {
    logf("encode session event", text.error());
    return;
  }
  // A failed write ends the connection on its own; an event too large for a frame is not
  // delivered, and its sequence number stays used.
  (void)conn->Notify("session/event", rpcwire::Value::Raw(std::move(*text)));
}

}  // namespace kestovan::remote::workbench::runtime
