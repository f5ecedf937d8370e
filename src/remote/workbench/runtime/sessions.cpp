// PLACEHOLDER: replaced by its owner.
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

base::Result<protocol::SessionCreateResult> Server::create(const base::Context&,
                                                           const protocol::SessionCreateParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::SessionCloseResult> Server::closeSession(
    const protocol::SessionCloseParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::SessionNewResult> Server::newSession(const protocol::SessionNewParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::SessionClearResult> Server::clearSession(
    const protocol::SessionClearParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<SessionControllerPtr> Server::buildController(const base::Context&, std::string_view,
                                                           const std::optional<std::string>&,
                                                           std::shared_ptr<event::Sink>,
                                                           std::string_view) {
  return base::Fail(capabilityUnavailable());
}
void applyControllerProfile(const SessionControllerPtr&, const protocol::CollaborationMode&,
                            const protocol::ToolApprovalMode&) {}
bool nilSessionController(const SessionControllerPtr& c) { return !c; }
protocol::RuntimeEpoch Server::commitSessionRotation(const sessionPtr&) { return {}; }

}  // namespace kestovan::remote::workbench::runtime
