// What the desktop's local views ask of the remote workbench: whether the active execution
// target is a remote host, and the connected client of that target with its latest session
// snapshot. The workbench client itself plugs in behind remoteWorkbenchSeam; without one the
// target is local.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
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
  bool ok = false;
};

class remoteWorkbenchSeam {
 public:
  virtual ~remoteWorkbenchSeam() = default;
  // The active target's kind is exactly "ssh".
  virtual bool targetIsRemote() const = 0;
  virtual activeRemoteWorkbenchView active() const = 0;
};

}  // namespace kestovan::desktop
