// The callbacks a Remote V1 client reports through: session events become the remote tab's
// "agent:event" stream and keep the kernel's projection of the remote session current, resyncs
// and catalogue changes start refreshes, and the loss of the transport clears the remote state.
//
// Every callback set is bound to the generation of the client it serves and checks it against
// the kernel's before it changes or emits anything, so a replaced client's late reports are
// dropped. Session events arrive with the client's projection lock held: they never take
// transitionMu (its holder may be waiting for this client's answer) and never wait for the
// network; the refreshes run on tasks of their own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "desktop/app.h"
#include "desktop/workbench.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/workbench/client/client.h"
#include "remote/workbench/target/target.h"

namespace kestovan::desktop {

namespace protocol = remote::protocol;

namespace {

constexpr std::string_view kBackgroundActivity = "Remote session has background activity.";
constexpr std::string_view kTransportClosed =
    "Remote transport closed; reconnect to resume the Host session.";
// The live events the projection keeps, the newest ones: the host keeps as many (its runtime is
// not linked here). Without a bound a remote running turns in the background, with no refresh
// committing while the local target is active, would grow it for good.
constexpr size_t kMaxLiveEvents = 256;

std::string stringMember(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The prompt an "ask_request" or "approval_request" leaves pending; none without its payload.
std::optional<protocol::PendingPrompt> pendingPromptOf(std::string_view kind,
                                                       const base::Json& wire) {
  if (kind == "ask_request") {
    auto it = wire.find("ask");
    if (it == wire.end() || !it->is_object()) return std::nullopt;
    protocol::PendingPrompt p;
    p.Kind = protocol::PromptKind("ask");
    p.Ask = protocol::AskPrompt{.PromptID = protocol::PromptID(stringMember(*it, "id"))};
    return p;
  }
  if (kind == "approval_request") {
    auto it = wire.find("approval");
    if (it == wire.end() || !it->is_object()) return std::nullopt;
    const base::Json& a = *it;
    protocol::ApprovalPrompt ap;
    ap.PromptID = protocol::PromptID(stringMember(a, "id"));
    ap.Tool = stringMember(a, "tool");
    ap.Subject = stringMember(a, "subject");
    ap.Reason = stringMember(a, "reason");
    auto fresh = a.find("fresh");
    ap.Fresh = fresh != a.end() && fresh->is_boolean() && fresh->get<bool>();
    for (const char* d : {"allow_once", "allow_session", "allow_persistent", "deny"}) {
      ap.AllowedDecisions.push_back(protocol::PromptDecision(d));
    }
    protocol::PendingPrompt p;
    p.Kind = protocol::PromptKind("approval");
    p.Approval = std::move(ap);
    return p;
  }
  return std::nullopt;
}

// The projection as a writer may change it (mu held): in place while nobody else holds it,
// else a copy that replaces it.
protocol::SessionSnapshot& writableSnapshot(workbenchKernel& k) {
  if (!kProjectionInPlace || !k.snapshot || k.snapshot.use_count() != 1) {
    auto copy = k.snapshot ? std::make_shared<protocol::SessionSnapshot>(*k.snapshot)
                           : std::make_shared<protocol::SessionSnapshot>();
    k.snapshot = copy;
    return *copy;
  }
#if !defined(__SANITIZE_THREAD__)
  // The readers' releases of their copies happen before this write.
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  return const_cast<protocol::SessionSnapshot&>(*k.snapshot);
}

void onSessionEvent(App& app, uint64_t g, const std::string& fallbackTab,
                    const protocol::SessionEvent& e) {
  workbenchKernel& k = app.workbench();
  base::Json wire = base::Json::parse(e.Event.text, nullptr, false);
  if (!wire.is_object()) wire = base::Json::object();
  const std::string kind = stringMember(wire, "kind");

  std::optional<bool> busy;
  {
    std::lock_guard lock(k.mu);
    if (g != k.remoteGen) return;
    protocol::SessionSnapshot& s = writableSnapshot(k);
    s.BoundarySeq = e.Seq;
    std::vector<protocol::RawJSON>& live = s.Runtime.LiveEvents;
    if (live.size() >= kMaxLiveEvents) {
      live.erase(live.begin(), live.end() - static_cast<std::ptrdiff_t>(kMaxLiveEvents - 1));
    }
    live.push_back(e.Event);
    if (kind == "turn_started") {
      s.Runtime.Running = true;
      s.Runtime.CurrentTurn = protocol::TurnState{.TurnID = e.TurnID, .CancelRequested = false};
      busy = true;
    } else if (kind == "turn_done") {
      s.Runtime.Running = false;
      s.Runtime.CurrentTurn.reset();
      s.Runtime.CancelRequested = false;
      s.PendingPrompt.reset();
      busy = false;
    } else if (auto prompt = pendingPromptOf(kind, wire)) {
      s.PendingPrompt = std::move(prompt);
    }
  }
  // Bound to this generation's connected remote: a turn start applied after the connection's
  // loss (which clears the flag) must not leave the lost remote busy for good.
  if (busy) (void)k.targets.SetRemoteBusyFor(g, *busy);

  const wbtarget::ActiveTarget active = k.targets.Active();
  const wbtarget::Identity& id = active.Identity;
  if (id.Kind == wbtarget::kKindSSH && !id.HostID.empty() && !id.Workspace.empty()) {
    std::string tab;
    {
      std::lock_guard lock(k.mu);
      if (g != k.remoteGen) return;
      tab = k.remoteTabID.empty() ? fallbackTab : k.remoteTabID;
    }
    if (app.shellContext()) {
      base::Json payload = wire;
      payload["tabId"] = tab;
      app.emitRuntimeEvent("agent:event", base::Json::array({std::move(payload)}));
    }
    if (kind == "turn_done") app.workbenchRefreshSnapshotAsync(g, tab);
    return;
  }
  if (kind == "turn_done" || kind == "ask_request" || kind == "approval_request") {
    app.emitWorkbenchTarget("background_activity", id, active.IdentityGen, active.RequestSeq,
                            kBackgroundActivity);
  }
}

void onDisconnected(App& app, uint64_t g, const std::string& fallbackTab) {
  workbenchKernel& k = app.workbench();
  const wbtarget::DisconnectResult r = k.targets.MarkRemoteDisconnected(g);
  if (!r.Changed) return;
  // Dropped after mu is released: the last reference to the client joins its tasks.
  workbenchKernel::detachedRemote taken;
  {
    std::lock_guard lock(k.mu);
    if (g != k.remoteGen) return;
    taken = k.detachRemoteLocked();
  }
  taken.history.reset();
  taken.client.reset();
  app.emitWorkbenchTarget("disconnected", r.Active.Identity, r.Active.IdentityGen,
                          r.Active.RequestSeq, kTransportClosed);
  app.emitWorkbenchReady(taken.tabID.empty() ? fallbackTab : taken.tabID);
}

}  // namespace

wbclient::Callbacks App::workbenchClientCallbacks(uint64_t generation, std::string tabID) {
  wbclient::Callbacks cb;
  cb.OnSessionEvent = [this, generation, tabID](const protocol::SessionEvent& e) {
    onSessionEvent(*this, generation, tabID, e);
  };
  cb.OnResyncRequired = [this, generation, tabID](const protocol::SessionResyncRequired&) {
    workbenchRefreshSnapshotAsync(generation, tabID);
  };
  cb.OnCatalogChanged = [this, generation](const protocol::CatalogChanged&) {
    workbenchRefreshCatalogAsync(generation);
  };
  cb.OnDisconnected = [this, generation, tabID] { onDisconnected(*this, generation, tabID); };
  return cb;
}

}  // namespace kestovan::desktop
