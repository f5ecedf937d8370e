// Temporary stand-ins for the manager's connection and host-list operations, so the package links
// until those land. Removed once they are merged.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "desktop/app.h"
#include "desktop/remote_app.h"

namespace kestovan::desktop {

namespace {
// The one source of this error, so the operations that use it all report the same text.
base::Error placeholderUnavailable() { return base::NewError("remote: not available yet"); }
}  // namespace

base::Error desktopRemoteManager::Connect(const std::string&) { return placeholderUnavailable(); }

// The record is taken out of the map under the lock and closed after the lock is released, so a
// slow close does not hold up other users of mu. The local pointer keeps the record alive after
// the erase. An unknown or already disconnected host is ignored.
void desktopRemoteManager::Disconnect(const std::string& hostID) {
  std::shared_ptr<managedHost> record;
  {
    std::lock_guard lock(mu);
    auto it = hosts.find(hostID);
    if (it == hosts.end()) return;
    record = it->second;
    hosts.erase(it);
  }
  closeManagedHost(record);
}

// Copies the statuses under the lock, so the caller holds a snapshot that later changes do not
// touch.
std::vector<RemoteConnectionStatusView> desktopRemoteManager::Statuses() {
  std::lock_guard lock(mu);
  std::vector<RemoteConnectionStatusView> out;
  for (const auto& [id, record] : hosts) out.push_back(record->status);
  return out;
}

base::Error desktopRemoteManager::ResolveHostKey(const std::string&, bool) {
  return placeholderUnavailable();
}

base::Error desktopRemoteManager::ResolveSecret(const std::string&, const std::string&,
                                                std::string, bool) {
  return placeholderUnavailable();
}

void desktopRemoteManager::Close() {
  std::map<std::string, std::shared_ptr<managedHost>> taken;
  {
    std::lock_guard lock(mu);
    // The swap empties hosts in one step, so a second Close finds nothing to do and no record is
    // closed by both Close and Disconnect. The closing itself again runs without the lock.
    taken.swap(hosts);
  }
  for (auto& [id, record] : taken) closeManagedHost(record);
}

base::Result<std::vector<RemoteHostView>> desktopRemoteManager::Hosts() {
  return base::Fail(placeholderUnavailable());
}
base::Result<RemoteHostView> desktopRemoteManager::AddHost(const RemoteHostInput&) {
  return base::Fail(placeholderUnavailable());
}
base::Result<RemoteHostView> desktopRemoteManager::UpdateHost(const std::string&,
                                                              const RemoteHostInput&) {
  return base::Fail(placeholderUnavailable());
}
base::Error desktopRemoteManager::RemoveHost(const std::string&) { return placeholderUnavailable(); }
base::Result<std::vector<RemoteHostInput>> desktopRemoteManager::ScanSSHConfig() {
  return base::Fail(placeholderUnavailable());
}

void desktopRemoteManager::emitForwardsFor(const std::string& hostID,
                                           const std::shared_ptr<managedHost>& record) {
  if (!record || !record->client) return;
  // The list is fetched before mu is taken. The host may have been disconnected or replaced
  // meanwhile, so the record is checked again under the lock and an outdated list is dropped. The
  // sink is called with mu still held.
  const std::vector<remote::forward::Entry> entries = record->client->Forwards().List();
  std::lock_guard lock(mu);
  if (!isCurrentLocked(hostID, record.get())) return;
  if (sink) sink->onForwards(hostID, forwardEntriesToViews(hostID, entries));
}

// The spec's default name serves as both ID and label. An entry that is not up counts as "error"
// even when it carries no LastErr; its Error text is then empty.
std::vector<RemoteForwardView> forwardEntriesToViews(
    const std::string& hostID, const std::vector<remote::forward::Entry>& entries) {
  std::vector<RemoteForwardView> out;
  for (const auto& e : entries) {
    const std::string name = e.Spec.DefaultName();
    out.push_back(RemoteForwardView{.ID = name,
                                    .HostID = hostID,
                                    .Label = name,
                                    .State = e.Up ? "active" : "error",
                                    .Error = e.LastErr ? e.LastErr.Message() : ""});
  }
  return out;
}

}  // namespace kestovan::desktop
