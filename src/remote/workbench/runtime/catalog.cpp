// PLACEHOLDER: replaced by its owner.
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

base::Result<protocol::WorkspaceListResult> Server::workspaceList(
    const protocol::WorkspaceListParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::WorkspaceCatalogResult> Server::workspaceCatalog(
    const base::Context&, const protocol::WorkspaceCatalogParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::SessionListResult> Server::list(const base::Context&,
                                                       const protocol::SessionListParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::SessionCatalogResult> Server::sessionCatalog(
    const base::Context&, const protocol::SessionCatalogParams&) {
  return base::Fail(capabilityUnavailable());
}
protocol::SessionSummary Server::summaryLocked(const session&) const { return {}; }

}  // namespace kestovan::remote::workbench::runtime
