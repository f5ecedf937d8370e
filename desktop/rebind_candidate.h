// The replacement runtime of a tab that switches to another saved session: a controller built for
// the target session (the tab's model, effort, root and shared MCP host; the session's saved
// collaboration profile; the session resumed; its telemetry loaded), not yet installed in the tab.
// Nothing here touches the tab's own fields: the switch installs a candidate under its locks, or
// closes it.
//
//   auto cand = app.buildSessionRebindCandidate(tab, path, session, ownRef, snap, profile);
//   if (!cand) return cand.error();
//   ... install: take (*cand)->ctrl and (*cand)->sink (cleared on the candidate) ...
//   (*cand)->close();   // gives back what the candidate still owns; safe twice
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/tab_profile.h"
#include "desktop/tab_runtime.h"
#include "desktop/telemetry.h"

namespace kestovan::control {
class SessionAPI;
}

namespace kestovan::desktop {

class App;
class tabEventSink;

struct sessionRebindCandidate {
  App* app = nullptr;                         // releases the shared-host reference
  std::shared_ptr<control::SessionAPI> ctrl;  // cleared when the tab takes it over
  std::shared_ptr<tabEventSink> sink;         // bound to the tab and app, no window context yet
  std::string model;                          // the reference given to runtime assembly
  normalizedTabRuntime runtime;               // the settings in force in ctrl
  tabTelemetrySnapshot telemetry;             // from the session's telemetry side file
  std::string sharedHostKey;                  // the tab's shared host key (may be empty)
  bool ownsSharedHostRef = false;             // the candidate took its own reference on it

  sessionRebindCandidate() = default;
  sessionRebindCandidate(const sessionRebindCandidate&) = delete;
  sessionRebindCandidate& operator=(const sessionRebindCandidate&) = delete;

  // Gives back what is still owned: the sink's context cleared, the controller closed, the own
  // shared-host reference released (once).
  void close();
};

// A null candidate is nothing to close.
void closeRebindCandidate(const std::shared_ptr<sessionRebindCandidate>& candidate);

// The runtime a session's saved profile gives a tab without a controller: applyTabSessionProfile
// on a transient tab, then its normalizedRuntime.
normalizedTabRuntime normalizedRuntimeForSessionProfile(const tabSessionProfile& profile);

}  // namespace kestovan::desktop
