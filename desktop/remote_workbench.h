// What the desktop's local views ask of the remote workbench: whether the active execution
// target is a remote host, and the connected client of that target with its latest session
// snapshot, and the requests the local views send it. The application's workbench state
// (workbench.h) is the real one; tests put a scripted one in App::remoteWorkbench.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_host.h"
#include "remote/workbench/target/target.h"

namespace kestovan::remote::workbench::client {
class Client;
}

namespace kestovan::desktop {

// The history requests of a connected workbench client.
class workbenchHistoryClient {
 public:
  virtual ~workbenchHistoryClient() = default;
  // "session/history" before turnBound (0 or less: the newest page), pageSize turns (0 or less:
  // 200).
  virtual base::Result<remote::protocol::HistoryPage> HistoryBefore(const base::Context& ctx,
                                                                    int64_t turnBound,
                                                                    int64_t pageSize) = 0;
};

// The active remote workbench: the client, the remote tab id and the latest session snapshot and
// workspace catalogue; ok only while the active target is a remote host whose client is
// connected (and of the committed generation).
struct activeRemoteWorkbenchView {
  std::shared_ptr<workbenchHistoryClient> client;
  // The connected Remote V1 client itself; null for a scripted workbench.
  std::shared_ptr<remote::workbench::client::Client> remote;
  std::string remoteTabID;
  // Immutable shared copies: never changed once handed out, never null while ok.
  std::shared_ptr<const remote::protocol::SessionSnapshot> snapshot;
  std::shared_ptr<const remote::protocol::WorkspaceCatalogResult> catalog;
  // The attach generation of the client (for a snapshot refresh).
  uint64_t generation = 0;
  // The active target's host and workspace.
  std::string hostID;
  std::string workspace;
  bool ok = false;
};

// The refusal of a remote request while no remote workbench is connected.
inline base::Error errWorkbenchTargetLocal() {
  return base::NewError("CAPABILITY_UNAVAILABLE: active target is local");
}

class remoteWorkbenchSeam {
 public:
  virtual ~remoteWorkbenchSeam() = default;
  // The active target's kind is exactly "ssh".
  virtual bool targetIsRemote() const = 0;
  virtual activeRemoteWorkbenchView active() const = 0;
  // The active target with its counters (a scripted workbench: its kind, counters 0).
  virtual remote::workbench::target::ActiveTarget activeTarget() const {
    remote::workbench::target::ActiveTarget t;
    t.Identity = remote::workbench::target::LocalIdentity();
    if (targetIsRemote()) t.Identity.Kind = std::string(remote::workbench::target::kKindSSH);
    return t;
  }
  // A connect attempt is in progress.
  virtual bool connecting() const { return false; }
  // Sends one Remote V1 request to the connected workbench, bounded by ctx; the raw result.
  virtual base::Result<base::Json> request(const base::Context& ctx, std::string_view method,
                                           const base::Json& params) {
    (void)ctx, (void)method, (void)params;
    return base::Fail(errWorkbenchTargetLocal());
  }
  // Fetches the session snapshot of the client of that generation again and commits it while
  // that client is still the connected one; the refreshed tab is tabID (the remote tab when one
  // is chosen). Runs on the caller's task.
  virtual void refreshSnapshot(uint64_t generation, std::string_view tabID) {
    (void)generation, (void)tabID;
  }
  // The remote session's catalogue (commands, MCP servers, skills, plugins) while connected.
  virtual std::optional<remote::protocol::SessionCatalogResult> sessionCatalog() const {
    return std::nullopt;
  }
};

}  // namespace kestovan::desktop
