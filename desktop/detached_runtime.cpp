// Detached session runtimes: a session whose controller still works is not stopped when its tab
// goes away or is pointed at another session. Its runtime (controller, sink, lease, registry
// entry, settings, telemetry and display state) lives on in a tab object kept in detachedSessions
// under the session key, and moves into the next tab that opens the session, so the session file
// keeps one writer.
#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/format.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/display_turns.h"
#include "desktop/session_runtime.h"
#include "desktop/tab.h"
#include "desktop/tab_build.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_sink.h"
#include "desktop/telemetry.h"

namespace kestovan::desktop {

namespace {

// The runtime fields that travel with a runtime from one tab object to another (the caller
// holds mu exclusively).
void copyRuntimeSettings(WorkspaceTab& to, const WorkspaceTab& from) {
  to.ActivityStatus = from.ActivityStatus;
  to.model = from.model;
  to.tokenMode = from.tokenMode;
  to.mode = from.mode;
  to.goal = from.goal;
  to.toolApprovalMode = from.toolApprovalMode;
  to.effort = cloneStringPtr(from.effort);
  to.mcpOrder = from.mcpOrder;
  to.disabledMCP = from.disabledMCP;
}

// A tab's telemetry, copied under its telemMu (the caller holds mu: mu before telemMu).
struct telemetryCopy {
  std::vector<readFileRecord> reads;
  sessionUsageStats usage;  // its per-source maps are copied with it
  std::string sessionKey;
};

telemetryCopy copyTelemetry(const WorkspaceTab& from) {
  std::lock_guard lock(from.telemMu);
  return {from.readTelemetry, from.usageTelemetry, from.telemetrySessionKey};
}

void installTelemetry(WorkspaceTab& to, telemetryCopy copy) {
  std::lock_guard lock(to.telemMu);
  to.readTelemetry = std::move(copy.reads);
  to.usageTelemetry = std::move(copy.usage);
  to.telemetrySessionKey = std::move(copy.sessionKey);
}

}  // namespace

std::string detachedRuntimeTabID(std::string_view sessionKey) {
  return "detached_" + base::Sha256Hex(sessionKey, 8);
}

bool App::detachSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return false;
  std::string path;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::shared_ptr<tabEventSink> sink;
  {
    std::shared_lock lock(mu);
    path = std::string(base::TrimSpace(tab->SessionPath));
    ctrl = tab->Ctrl;
    sink = tab->sink;
  }
  if (ctrl) {
    if (std::string own(base::TrimSpace(ctrl->SessionPath())); !own.empty()) path = own;
  }
  const std::string key = sessionRuntimeKey(path);
  if (key.empty()) return false;
  // Nothing the runtime does from now on reaches the page until a tab takes it over.
  if (sink) sink->clearContext();
  std::unique_lock lock(mu);
  tab->SessionPath = canonicalTabSessionPath(path);
  (void)bindSessionRuntimeKeyLocked(tab, path);
  detachedSessions[key] = tab;
  return true;
}

bool App::detachRuntimeForReplacementLocked(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab || tab->removed || !tabRegisteredLocked(tab)) return false;
  const std::string path = tab->currentSessionPath();
  const std::string key = sessionRuntimeKey(path);
  if (key.empty()) return false;
  auto clone = cloneDetachedRuntimeTab(tab, key, path);
  // Handed over without a release in between: the session never loses its writer's lease.
  clone->adoptSessionLease(tab->takeSessionLease());
  if (runtimePtr rt = runtimeForTabLocked(tab)) {
    rt->Owner = clone;
    clone->runtimeID = rt->ID;
    tab->runtimeID.clear();
  }
  if (clone->sink) {
    clone->sink->setBinding(clone->ID, nullptr);
    clone->sink->clearContext();
  }
  detachedSessions[key] = clone;
  return true;
}

std::shared_ptr<WorkspaceTab> App::cloneDetachedRuntimeTab(
    const std::shared_ptr<WorkspaceTab>& source, std::string_view sessionKey,
    std::string_view sessionPath) {
  if (!source) return nullptr;
  telemetryCopy telemetry = copyTelemetry(*source);
  auto clone = std::make_shared<WorkspaceTab>(detachedRuntimeTabID(sessionKey));
  clone->SessionPath = canonicalTabSessionPath(sessionPath);
  clone->Scope = source->Scope;
  clone->WorkspaceRoot = source->WorkspaceRoot;
  clone->SharedHostKey = source->SharedHostKey;
  clone->TopicID = source->TopicID;
  clone->TopicTitle = source->TopicTitle;
  clone->topicTitleSource = source->topicTitleSource;
  clone->Ctrl = source->Ctrl;
  clone->Label = source->Label;
  clone->Ready = source->Ready;
  clone->StartupErr = source->StartupErr;
  clone->StartupErrLeaseHeld = source->StartupErrLeaseHeld;
  clone->runtimeID = source->runtimeID;
  clone->sink = source->sink;
  copyRuntimeSettings(*clone, *source);
  installTelemetry(*clone, std::move(telemetry));
  // The clone records into the very buffers of its source: a turn running while the runtime
  // moves keeps one display.
  clone->adoptDisplayState(source->displayBufferState());
  return clone;
}

void App::applyRuntimeTab(const std::shared_ptr<WorkspaceTab>& target,
                          const std::shared_ptr<WorkspaceTab>& source, std::string_view sessionPath,
                          const ShellContext& ctx, App* app) {
  if (!target || !source) return;
  telemetryCopy telemetry = copyTelemetry(*source);
  target->adoptDisplayState(source->displayBufferState());
  if (source->sink) {
    source->sink->setBinding(target->ID, app);
    source->sink->setContext(ctx);
  }
  target->Ctrl = source->Ctrl;
  target->sink = source->sink;
  target->adoptSessionLease(source->takeSessionLease());
  target->SessionPath = canonicalTabSessionPath(sessionPath);
  target->SharedHostKey = source->SharedHostKey;
  target->Label = source->Label;
  target->Ready = source->Ready && source->Ctrl != nullptr;
  clearTabStartupError(target.get());
  copyRuntimeSettings(*target, *source);
  installTelemetry(*target, std::move(telemetry));
  if (app == nullptr) return;

  // The registry entry moves with the runtime and keeps its id and epoch.
  const std::string key = sessionRuntimeKey(sessionPath);
  runtimePtr own = app->runtimeForTabLocked(target);
  runtimePtr rt = app->runtimeForTabLocked(source);
  if (!rt) rt = own;
  if (!rt) rt = app->newSessionRuntimeLocked(source, key);
  if (own && own != rt) {
    app->removeSessionRuntimeMappingsLocked(own);
    target->runtimeID.clear();
  }
  if (source->Ctrl && source->Ready) {
    rt->Phase = std::string(kRuntimeReady);
    rt->Issue = nullptr;
    if (rt->readyCh) {
      rt->readyCh->Raise();
      rt->readyCh.reset();
    }
  }
  rt->Owner = target;
  if (!rt->Key.empty() && rt->Key != key) {
    if (auto it = app->runtimeBySessionKey.find(rt->Key);
        it != app->runtimeBySessionKey.end() && it->second == rt) {
      app->runtimeBySessionKey.erase(it);
    }
  }
  rt->Key = key;
  if (!key.empty()) app->runtimeBySessionKey[key] = rt;
  target->runtimeID = rt->ID;
  source->runtimeID.clear();
  if (target->sink) target->sink->setRuntimeEpoch(rt->Epoch);
}

namespace {

// A runtime that may be moved: it has a controller, and its registry entry is ready (or,
// without an entry, the tab says it is).
bool movableRuntimeLocked(const App& app, const std::shared_ptr<WorkspaceTab>& candidate) {
  if (!candidate || !candidate->Ctrl) return false;
  if (auto rt = app.runtimeForTabLocked(candidate)) return rt->Phase == kRuntimeReady;
  return candidate->Ready;
}

}  // namespace

bool App::attachExistingSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab,
                                       std::string_view sessionPath, const base::Context&) {
  const std::string key = sessionRuntimeKey(sessionPath);
  if (!tab || key.empty()) return false;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::unique_lock lock(mu);
    if (tab->removed || !tabRegisteredLocked(tab)) return false;
    // A leftover of a closed tab is dropped; the tab itself is registered, so its own entry stays.
    runtimePtr rt = liveSessionRuntimeForKeyLocked(key, tab);
    // Another tab is still starting the session: the claim waits for it.
    if (rt && rt->Phase == kRuntimeStarting && !rt->ownedBy(tab)) return false;
    const std::shared_ptr<WorkspaceTab> owner = rt ? rt->Owner.lock() : nullptr;

    std::shared_ptr<WorkspaceTab> source;
    std::shared_ptr<WorkspaceTab> detached;
    if (auto it = detachedSessions.find(key); it != detachedSessions.end() && it->second) {
      detached = it->second;
    } else if (owner && owner != tab && !tabRegisteredLocked(owner)) {
      // A runtime detached under another key that now writes this session.
      detached = owner;
    }
    if (detached && movableRuntimeLocked(*this, detached)) {
      std::erase_if(detachedSessions, [&](const auto& kv) { return kv.second == detached; });
      source = detached;
    } else {
      std::shared_ptr<WorkspaceTab> visible;
      if (owner && owner != tab && tabRegisteredLocked(owner)) {
        visible = owner;
      } else {
        for (const auto& [id, other] : tabs) {
          if (other && other != tab && sessionRuntimeKey(other->currentSessionPath()) == key) {
            visible = other;
            break;
          }
        }
      }
      if (!visible || !movableRuntimeLocked(*this, visible)) return false;
      tabs.erase(visible->ID);
      removeTabOrderLocked(visible->ID);
      if (activeTabID == visible->ID) activeTabID = tab->ID;
      source = visible;
    }
    applyRuntimeTab(tab, source, sessionPath, shellContext(), this);
    saveTabsLocked();
    ctrl = tab->Ctrl;
  }
  // The approvals and questions still open are asked again, now in this tab.
  if (ctrl) ctrl->ReplayPendingPrompts();
  return true;
}

}  // namespace kestovan::desktop
