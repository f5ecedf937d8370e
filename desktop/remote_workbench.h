// What the desktop's local views ask of the remote workbench: whether the active execution
// target is a remote host, and the connected client of that target with its latest session
// snapshot, and the requests the local views send it. The workbench client itself plugs in
// behind remoteWorkbenchSeam; without one the target is local.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/records_events.h"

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

// The active remote workbench: the client, the remote tab id and a copy of the latest session
// snapshot; ok only while the active target is a remote host whose client is connected.
struct activeRemoteWorkbenchView {
  std::shared_ptr<workbenchHistoryClient> client;
  std::string remoteTabID;
  remote::protocol::SessionSnapshot snapshot;
  // The connection identity and remote workspace the snapshot came from (for a refresh).
  std::string connection;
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
  // Sends one Remote V1 request to the connected workbench, bounded by ctx; the raw result.
  virtual base::Result<base::Json> request(const base::Context& ctx, std::string_view method,
                                           const base::Json& params) {
    (void)ctx, (void)method, (void)params;
    return base::Fail(errWorkbenchTargetLocal());
  }
  // Fetches the committed session snapshot of that connection and workspace again and applies
  // it, while the connection is still the active one.
  virtual void refreshSnapshot(std::string_view connection, std::string_view workspace) {
    (void)connection, (void)workspace;
  }
};

}  // namespace kestovan::desktop
