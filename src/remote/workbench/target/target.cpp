#include "remote/workbench/target/target.h"

#include <utility>

namespace kestovan::remote::workbench::target {

std::string Identity::String() const {
  if (Kind == kKindSSH) return "ssh:" + HostID + ":" + Workspace;
  return std::string(kKindLocal);
}

Identity LocalIdentity() { return Identity{std::string(kKindLocal), "", ""}; }

Manager::Manager() : active_(LocalIdentity()) {}

ActiveTarget Manager::activeLocked() const {
  return ActiveTarget{active_, identityGen_.load(), requestSeq_.load()};
}

void Manager::activateLocked(Identity id) {
  active_ = std::move(id);
  identityGen_.fetch_add(1);
  requestSeq_.fetch_add(1);
}

ActiveTarget Manager::Active() const {
  std::lock_guard lock(mu_);
  return activeLocked();
}

bool Manager::Connecting() const {
  std::lock_guard lock(mu_);
  return connecting_.has_value();
}

RemoteHint Manager::LastRemoteHint() const {
  std::lock_guard lock(mu_);
  return lastRemote_;
}

void Manager::RememberRemote(std::string_view hostID, std::string_view workspace,
                             std::string_view label) {
  std::lock_guard lock(mu_);
  lastRemote_ = RemoteHint{std::string(hostID), std::string(workspace), std::string(label)};
}

ActiveTarget Manager::SwitchLocal() {
  std::lock_guard lock(mu_);
  activateLocked(LocalIdentity());
  return activeLocked();
}

base::Result<ConnectAttempt> Manager::BeginRemoteConnect(std::string_view hostID,
                                                         std::string_view workspace) {
  std::lock_guard lock(mu_);
  if (connecting_) return base::Fail(ErrConnectInProgress);
  // A busy flag without a remote does not block.
  if (remote_ && busyRemote_) return base::Fail(ErrRemoteBusy);
  uint64_t gen = attachGen_.fetch_add(1) + 1;
  Identity id{std::string(kKindSSH), std::string(hostID), std::string(workspace)};
  connecting_ = RemoteState{id, false, gen};
  return ConnectAttempt{std::move(id), gen};
}

base::Error Manager::MarkRemoteConnected(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!connecting_ || connecting_->Generation != generation) return ErrStaleGeneration;
  connecting_->Connected = true;
  return {};
}

bool Manager::AbortRemoteConnect(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!connecting_ || connecting_->Generation != generation) return false;
  connecting_.reset();
  return true;
}

base::Result<ActiveTarget> Manager::ActivateRemote(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (connecting_ && connecting_->Generation == generation && connecting_->Connected) {
    remote_ = std::move(*connecting_);
    connecting_.reset();
    lastRemote_ = RemoteHint{remote_->Identity.HostID, remote_->Identity.Workspace, ""};
  } else if (!remote_ || remote_->Generation != generation || !remote_->Connected) {
    return base::Fail(ErrNotConnected);
  }
  activateLocked(remote_->Identity);
  return activeLocked();
}

void Manager::SetRemoteBusy(bool busy) {
  std::lock_guard lock(mu_);
  busyRemote_ = busy;
}

bool Manager::SetRemoteBusyFor(uint64_t generation, bool busy) {
  std::lock_guard lock(mu_);
  if (!remote_ || remote_->Generation != generation || !remote_->Connected) return false;
  busyRemote_ = busy;
  return true;
}

DisconnectResult Manager::MarkRemoteDisconnected(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!remote_ || remote_->Generation != generation || !remote_->Connected) {
    return DisconnectResult{activeLocked(), false};
  }
  remote_->Connected = false;
  busyRemote_ = false;
  if (active_.Kind == kKindSSH) activateLocked(LocalIdentity());
  return DisconnectResult{activeLocked(), true};
}

std::optional<RemoteState> Manager::Remote() const {
  std::lock_guard lock(mu_);
  return remote_;
}

base::Error Manager::DetachRemote() {
  std::lock_guard lock(mu_);
  if (busyRemote_) return ErrDisconnectBusy;
  if (active_.Kind == kKindSSH) activateLocked(LocalIdentity());
  remote_.reset();
  connecting_.reset();
  return {};
}

bool Manager::IsStale(uint64_t identityGen, uint64_t requestSeq) const {
  return identityGen != identityGen_.load() || requestSeq != requestSeq_.load();
}

std::optional<RemoteState> Manager::RemoteBackground() const {
  std::lock_guard lock(mu_);
  if (!remote_) return std::nullopt;
  if (active_.Kind == kKindSSH && active_.String() == remote_->Identity.String())
    return std::nullopt;
  return remote_;
}

}  // namespace kestovan::remote::workbench::target
